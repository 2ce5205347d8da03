#pragma once

// The note sheet of a folder or a set of versions: what the note belongs to (title, icon, name; one
// image shows its thumbnail), the note as
// rich text with find and time stamps, Save and Cancel. It stores nothing: the command that opened
// it reads attributedString() when it ends saved and writes it through the library's note manager.
// When the versions' notes differ and the text was never edited, Save ends the sheet as not saved,
// so an untouched "Multiple Values…" text never replaces them all with nothing. Stored colours are
// shown in the view's own colours; the other formatting is kept. Its window is a window-modal
// dialog over the parent, opened with open(), never a nested loop; the controller owns it (the
// command that opened the sheet owns the controller). A library that closes while the sheet is
// open ends it as saved first (saveWhenClosing). Main thread only.

#include "browser/EditSheets.h"

#include <memory>
#include <vector>

#include <QDialog>
#include <QPointer>

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

namespace nl {
class NoteManager;
}
namespace nl::render {
class RenderEngine;
}

namespace nl::inspectors {

class NoteController : public QObject, public browser::NoteSheet {
    Q_OBJECT
public:
    // The responses that end the sheet.
    enum Response { Save = -1000, Cancel = -1001 };

    // The engine gives one version's thumbnail as the sheet's picture (read off the main thread;
    // the generic picture shows until it comes); without one the generic picture stays.
    NoteController(const std::shared_ptr<NoteManager>& notes, const browser::NoteTarget& target,
                   QWidget* parent, std::shared_ptr<render::RenderEngine> engine = nullptr);
    ~NoteController() override;

    // browser::NoteSheet
    void open(std::function<void(bool saved)> ended) override;
    AttributedString attributedString() const override;

    QDialog* window() const { return m_window; }
    QLabel* titleTextField() const { return m_title; }
    QLabel* typeImageView() const { return m_icon; }
    QLineEdit* nameTextField() const { return m_name; }
    QTextEdit* noteTextView() const { return m_text; }
    QLineEdit* findField() const { return m_findField; }
    QPushButton* saveButton() const { return m_save; }
    // True when the versions' notes differ (the text starts empty with "Multiple Values…").
    bool hasMultipleNotes() const { return m_multipleNotes; }

    // While the sheet is open, closing the library (a quit, a termination signal) ends it with
    // save(): what the user typed is written as its Save would write it.
    void saveWhenClosing(const std::shared_ptr<document::LibraryDocument>& document);

    void save();
    void cancel();
    // Selects the next match of the find field's text, wrapping round; false without one.
    bool findNext();
    // Replaces the note's selection with the date and time in the style of the tag (0–4).
    void insertTimeStamp(int tag);

private:
    void fill(const browser::NoteTarget& target);
    void fillVersions(const std::vector<std::shared_ptr<MOVersion>>& versions);
    void showNote(const AttributedString& note);
    void finish(int response);
    void forgetPendingEdit();

    std::shared_ptr<NoteManager> m_notes;
    std::shared_ptr<render::RenderEngine> m_engine;
    QPointer<QDialog> m_window;
    QLabel* m_title = nullptr;
    QLabel* m_icon = nullptr;
    QLineEdit* m_name = nullptr;
    QTextEdit* m_text = nullptr;
    QLineEdit* m_findField = nullptr;
    QPushButton* m_save = nullptr;
    bool m_multipleNotes = false;
    std::function<void(bool)> m_ended;
    std::weak_ptr<document::LibraryDocument> m_document;
    int m_pendingEdit = 0; // the document's token while the sheet is open
};

// The factory the browser's and the navigator's note commands call (installed by installPanes()).
std::unique_ptr<browser::NoteSheet> makeNoteSheet(const std::shared_ptr<document::LibraryDocument>& document,
                                                  const browser::NoteTarget& target, QWidget* parent);

} // namespace nl::inspectors
