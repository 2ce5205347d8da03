#pragma once

// The reset sheet: three pop-ups choosing what happens to the tags, the note and the metadata of
// the versions (ResetRules.h), a slider for the faintest magnitude that becomes a tag (shown
// "%.1f" beside it, enabled only with tag rule 1) and a check box that reads the master files
// again first.
//
// It opens window-modal over the library window with open() and ends with done(1) for OK or
// done(-1001) for Cancel; nothing changes until the command asks it to apply. It keeps the
// versions' UUIDs and fetches them again when it applies. Applying without master sync runs in
// the main context's undo (the command names the step) and records each written note before and
// after, for the step to put back; with master sync everything runs with undo registration off.
// A version whose master has no master version is skipped and counted; the sheet then tells the
// user how many were skipped. Main thread only.

#include "browser/ResetRules.h"
#include "model/MOObject.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QDialog>
#include <QSet>
#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;

namespace nl::document {
class LibraryDocument;
}

namespace nl::browser {

class ResetWindowController : public QDialog {
    Q_OBJECT
public:
    static constexpr int OKResponse = 1;
    static constexpr int CancelResponse = -1001;

    ResetWindowController(const std::shared_ptr<document::LibraryDocument>& document,
                          const VersionSet& versions, QWidget* parent = nullptr);
    ~ResetWindowController() override;

    const QSet<QString>& versionUUIDs() const { return m_versions; }
    QComboBox* tagPopupButton() const { return m_tags; }
    QComboBox* notesPopupButton() const { return m_notes; }
    QComboBox* metadataPopupButton() const { return m_metadata; }
    QSlider* tagMagnitudeLimitSlider() const { return m_slider; }
    QLabel* tagMagnitudeLimitTextField() const { return m_sliderLabel; }
    QCheckBox* syncMasterButton() const { return m_sync; }
    // The choices as the controls show them (the slider's own value, in tenths).
    ResetChoices choices() const;

    // The controls' actions.
    void selectTagUpdate();
    void selectMagnitudeLimit();
    void ok() { done(OKResponse); }
    void cancel() { done(CancelResponse); }

    // Applies the choices to the versions (the ones still there); `completion` gets true when the
    // changes went through the undo manager, false when master sync made them without undo.
    using Completion = std::function<void(bool undoable)>;
    void applyWithCompletionHandler(Completion completion);
    // Resets one version; false (nothing changed) when it is not editable or its master has no
    // master version.
    bool resetVersion(const std::shared_ptr<MOVersion>& version);

    // What the last apply wrote as notes: UUID → note before and after (none: no note).
    struct NoteChange {
        std::optional<AttributedString> before;
        std::optional<AttributedString> after;
    };
    const std::map<QString, NoteChange>& noteChanges() const { return m_noteChanges; }
    // Versions of the last apply skipped because their master has no master version.
    int skippedCount() const { return m_skipped; }

private:
    VersionSet versions() const;
    void resetAll(const VersionSet& versions);
    void reportSkipped();
    void syncMasters(std::function<void()> then);

    std::weak_ptr<document::LibraryDocument> m_document;
    QSet<QString> m_versions;
    QComboBox* m_tags = nullptr;
    QComboBox* m_notes = nullptr;
    QComboBox* m_metadata = nullptr;
    QSlider* m_slider = nullptr;
    QLabel* m_sliderLabel = nullptr;
    QCheckBox* m_sync = nullptr;
    std::map<QString, NoteChange> m_noteChanges;
    int m_skipped = 0;
};

} // namespace nl::browser
