#pragma once

// Reference owners of the observation, organize and note sources: what an inspector does with
// them. The inspectors of the inspector pane follow the same contract.
//
// - Filling never counts as an edit: the owner cuts its own connection to a source, loads it
//   (setDictionary, then needsDisplay) and connects again. Every other observer (the rows) still
//   hears the source; nothing blocks its signals.
// - An edit (a valueChanged whose new value differs from the old one) is written to every
//   selected version, or to the folder, as one undo step (undoableAction); notes are written
//   through the note manager without one. Versions are then announced with
//   WillUpdateVersionsNotification naming the changed key, a folder with DidUpdateFolderNotification.
// - Unset numbers: a version's -999 is left out of the dictionary, and a cleared number row writes
//   -999 (a cleared binning writes 1 × 1, a cleared pixel size -999 to both dimensions).
// - Selections: a value common to every item, a MultiValue when two differ (one with a value and
//   one without count as differing), nothing when no item has one.

#include "attributes/owners/CommonValue.h"
#include "attributes/sources/ObservationAttributesDataSources.h"
#include "attributes/sources/TagsAttributesDataSource.h"
#include "document/LibraryDocument.h"
#include "widgets/ViewController.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace nl::test {

using Versions = std::vector<std::shared_ptr<MOVersion>>;

// The selection rules every inspector shares (attributes/owners/CommonValue.h).
using owners::commonValue;
using owners::numberOrNone;
using owners::textOrNone;

// Observes sources, fills them quietly and turns their edits into undoable writes.
class SourceOwner : public ViewController {
    Q_OBJECT
public:
    explicit SourceOwner(const std::shared_ptr<document::LibraryDocument>& document);
    ~SourceOwner() override;

    std::shared_ptr<document::LibraryDocument> libraryDocument() { return m_document.lock(); }

    // The undoable edit: sender is {"key": key, "old": old value, "value": new value}.
    Q_INVOKABLE void updateAttribute(QVariant sender);

protected:
    void observe(AttributesDataSource* source);
    // Loads a source without the owner hearing it.
    void fill(AttributesDataSource* source, const QVariantMap& dictionary);

    // Writes an edit; false when nothing was written (no undo step, no notification).
    virtual bool write(const QString& key, const QVariant& oldValue, const QVariant& value) = 0;
    virtual bool recordsUndo(const QString& key) const {
        Q_UNUSED(key);
        return true;
    }
    virtual void announce(const QString& key) = 0;
    // Fills the sources again from the model (after an undo or a redo).
    virtual void reload() = 0;

private:
    void connectSource(AttributesDataSource* source);
    void sourceChanged(const QString& key, const QVariant& oldValue, const QVariant& newValue);

    std::weak_ptr<document::LibraryDocument> m_document;
    std::map<AttributesDataSource*, QMetaObject::Connection> m_connections;
};

// The version inspector: Observation, Instrument and Location over one dictionary.
class VersionInspectorOwner : public SourceOwner {
    Q_OBJECT
public:
    explicit VersionInspectorOwner(const std::shared_ptr<document::LibraryDocument>& document);

    static QVariantMap dictionaryForVersions(const Versions& versions, bool alternateLaunch);
    void setVersions(Versions versions);
    const Versions& versions() const { return m_versions; }

    ImageAttributesDataSource observation;
    EquipmentAttributesDataSource instrument;
    ObservatoryAttributesDataSource location;
    bool alternateLaunch = false;

protected:
    bool write(const QString& key, const QVariant& oldValue, const QVariant& value) override;
    void announce(const QString& key) override;
    void reload() override { setVersions(m_versions); }

private:
    Versions m_versions;
};

// The overview inspector: Overview, Organize (version tags) and Note over one dictionary.
class OverviewInspectorOwner : public SourceOwner {
    Q_OBJECT
public:
    explicit OverviewInspectorOwner(const std::shared_ptr<document::LibraryDocument>& document);

    static QVariantMap dictionaryForVersions(const Versions& versions, const NoteManager* notes);
    void setVersions(Versions versions);

    OverviewAttributesDataSource overview;
    TagsAttributesDataSource organize{TagsAttributesDataSource::TagKind::Version};
    NotesAttributesDataSource note;

protected:
    bool write(const QString& key, const QVariant& oldValue, const QVariant& value) override;
    bool recordsUndo(const QString& key) const override { return key != QLatin1String("notes"); }
    void announce(const QString& key) override;
    void reload() override { setVersions(m_versions); }

private:
    Versions m_versions;
};

// The folder inspector: Organize (folder tags) and Note of one folder.
class FolderInspectorOwner : public SourceOwner {
    Q_OBJECT
public:
    explicit FolderInspectorOwner(const std::shared_ptr<document::LibraryDocument>& document);

    // Nothing at all for a system folder.
    static QVariantMap dictionaryForFolder(const std::shared_ptr<MOFolder>& folder, const NoteManager* notes);
    void setFolder(std::shared_ptr<MOFolder> folder);

    TagsAttributesDataSource organize{TagsAttributesDataSource::TagKind::Folder};
    NotesAttributesDataSource note;

protected:
    bool write(const QString& key, const QVariant& oldValue, const QVariant& value) override;
    bool recordsUndo(const QString& key) const override { return key != QLatin1String("notes"); }
    void announce(const QString& key) override;
    void reload() override { setFolder(m_folder); }

private:
    std::shared_ptr<MOFolder> m_folder;
};

} // namespace nl::test
