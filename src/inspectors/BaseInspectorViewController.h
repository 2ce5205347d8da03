#pragma once

// BaseInspectorViewController: the base of the inspector column's inspectors. It turns the
// inspector's data sources into a column of sections, keeps the inspector in step with the
// library, and records edits as undo steps.
//
// - Sections: setDataSources, then loadSections, make one AttributesViewController per source
//   (editable), in order, with their key views linked, and start observing the sources.
// - Observing: the inspector hears each source through its own connection. fill() loads a source
//   with that connection cut (setDictionary, then needsDisplay and the section's switch), so a
//   fill is never an edit while the rows still hear it. An edit (a value that differs from the old one)
//   reaches attributeChanged.
// - Refresh rule: on DidUpdateFolder, DidUpdateVersions, DidSelectVersions, DidReadImage,
//   DidUpdateImage and DidChangeDocumentLock of its own document the inspector reloads while its
//   view is placed in a window and not hidden. A hidden inspector remembers that it missed one and
//   reloads when its view is shown again. A subclass that shows nothing of the images overrides
//   imageDidChange (the read and the re-rendered image) instead of reloading.
// - Coalescing: the events of one turn of the event loop make one reload, on the next turn. The
//   reads of a large selection's images come one by one as their renders end: a reload for them
//   waits until four times as long as the last reload took has passed since it ended, so that
//   the main thread spends at most a fifth of its time on them however many arrive. Any other
//   event reloads on the next turn.
// - Undo: after writing an edit to the model, undoableVersionsUpdate (or undoableFolderUpdate)
//   records one step "Edit Version"/"Edit Versions" (or "Edit <folder type>") in the same group as
//   the model change. Undo and redo post WillUpdateVersionsNotification for the edited versions
//   (DidUpdateFolderNotification for the folder) and reload, also when the selection has moved on
//   in the meantime, so that no pane keeps showing a value the undo took back.
//
// Main thread only.

#include "app/Panes.h"
#include "attributes/AttributesViewController.h"
#include "model/MOObject.h"
#include "widgets/SharedViews.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace nl {
class MOFolder;
class MOVersion;
class VersionRenderer;
} // namespace nl

namespace nl::document {
class LibraryDocument;
struct Notification;
} // namespace nl::document

namespace nl::inspectors {

class BaseInspectorViewController : public app::DocumentPane, public AttributesDelegate {
    Q_OBJECT
public:
    explicit BaseInspectorViewController(const app::PaneContext& context, QObject* parent = nullptr);
    ~BaseInspectorViewController() override;

    // Shows the selection anew (reload), and counts it.
    Q_INVOKABLE void reloadData();
    int reloadCount() const { return m_reloadCount; }

    std::shared_ptr<VersionRenderer> renderEngine() const;
    // The window's selected folder (null without a library window).
    std::shared_ptr<MOFolder> folder();
    virtual VersionSet selectedVersions() const;
    std::shared_ptr<MOVersion> focusedVersion() const;

    const QList<AttributesDataSource*>& dataSources() const { return m_dataSources; }
    const std::vector<AttributesViewController*>& sections() const { return m_sections; }
    // The section showing the source; null when none does.
    AttributesViewController* sectionWithDataSource(const AttributesDataSource* source) const;
    NoSelection* noSelection() const { return m_noSelection; }
    // 0 read-only, 2 editable; passed to every section.
    void setViewState(int state);
    int viewState() const { return m_viewState; }

    // Records the undo step of an edit already written to these versions (or this folder).
    void undoableVersionsUpdate(const VersionSet& versions);
    void undoableFolderUpdate(const std::shared_ptr<MOFolder>& folder);
    // The undo manager's re-entry: the sender holds the versions' UUIDs (the folder's UUID).
    Q_INVOKABLE void undoableVersionsUpdate(QVariant sender);
    Q_INVOKABLE void undoableFolderUpdate(QVariant sender);

    void removeObservers() override;

protected:
    // Fills the sections from the model.
    virtual void reload() = 0;
    // A version's image was read or rendered again (DidReadImage, DidUpdateImage): a reload, by
    // the coalescing rule above.
    virtual void imageDidChange(const QString& versionUUID);

    // A user edit of `key` in `source`.
    virtual void attributeChanged(AttributesDataSource* source, const QString& key, const QVariant& oldValue,
                                  const QVariant& newValue) {
        Q_UNUSED(source);
        Q_UNUSED(key);
        Q_UNUSED(oldValue);
        Q_UNUSED(newValue);
    }

    void setDataSources(QList<AttributesDataSource*> sources) { m_dataSources = std::move(sources); }
    // Builds the sections of the data sources and starts observing.
    void loadSections();
    // Loads a source without hearing it (the rows still do), with setDictionary or with `load`;
    // then the rows rebuild and the section's switch shows the loaded state.
    void fill(AttributesDataSource* source, const QVariantMap& dictionary);
    void fill(AttributesDataSource* source, const std::function<void()>& load);
    void setNoSelectionShown(bool shown);
    // The column above the sections (a header of the subclass goes there).
    QVBoxLayout* headerLayout() const { return m_headerLayout; }

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void observeSource(AttributesDataSource* source);
    bool isPlacedAndShown() const;
    // Reloads on a later turn (refresh), when placed and shown; `image` for the reads and
    // renders of images.
    void scheduleReload(bool image = false);
    // Reloads now when placed and shown; else remembers the miss.
    void refresh();
    void postVersionsUpdate(const QStringList& uuids);

    QList<AttributesDataSource*> m_dataSources;
    std::vector<AttributesViewController*> m_sections;
    std::map<AttributesDataSource*, QMetaObject::Connection> m_connections;
    QPointer<NoSelection> m_noSelection;
    QPointer<QScrollArea> m_scroll;
    QPointer<QVBoxLayout> m_headerLayout;
    QPointer<QVBoxLayout> m_sectionsLayout;
    int m_viewState = 2;
    int m_reloadCount = 0;
    QTimer* m_reloadTimer = nullptr;
    QElapsedTimer m_sinceReload; // since the last reload ended
    qint64 m_reloadCost = 0;     // ms the last reload took
    bool m_missedRefresh = true;
    bool m_observing = false;
};

} // namespace nl::inspectors
