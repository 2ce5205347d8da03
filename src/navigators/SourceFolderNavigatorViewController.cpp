/*
 * Shows the library's source folders as a tree in the navigator, nested by their paths on disk,
 * with the number of masters beside the names. reloadNodes builds the tree at once from the stored
 * bookmarks and the location cache, then probe checks the real locations on a worker queue. The
 * results come back to probed on the main queue, which updates the cache, stores the new place of
 * folders that moved and rebuilds if something changed. Master counts are kept between rebuilds,
 * and observers of the context decide whether they still hold. Selection runs both ways between
 * the outline and the library window.
 */
#include "navigators/SourceFolderNavigatorViewController.h"

#include "app/Preferences.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "foundation/system/FileBookmark.h"
#include "foundation/system/NativeNames.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOSourceFolder.h"
#include "navigators/FolderSymbols.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/graph/Context.h"
#include "widgets/OutlineState.h"

#include <mutex>
#include <unistd.h>

#include <QCollator>
#include <QEvent>
#include <QFile>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPalette>
#include <QPointer>

namespace nl::navigators {

using document::Notification;
using document::NotificationCenter;
namespace n = document::notifications;

namespace {

// The path one level up ("/" above a top-level item); empty above "/".
QString parentPath(const QString& path) {
    if (path.isEmpty() || path == QLatin1String("/"))
        return {};
    const qsizetype slash = path.lastIndexOf(u'/');
    // A path without a slash has nothing above it, so the climb in reloadNodes ends here.
    if (slash < 0)
        return {};
    // For "/a" the slash is at 0 and left(0) would be empty, which callers read as the end, so "/"
    // is returned by hand. Climbing from "/a/b" gives "/a", then "/", then empty.
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// "/a/b" gives "b" and a path without a slash is returned whole. "/" gives an empty string, for
// which dataForNode shows a question mark.
QString lastComponent(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// The path below `ancestor`, without the separating "/".
QString relativePath(const QString& path, const QString& ancestor) {
    // "/" already ends in the separator, so one character is dropped: "/a/b" below "/" is "a/b".
    // Below "/a" three characters go, leaving "b".
    if (ancestor == QLatin1String("/"))
        return path.mid(1);
    return path.mid(ancestor.size() + 1);
}

// The folder picture with the eye drawn over it.
QImage watchedFolderImage(QImage image) {
    const QImage eye = folderSymbolImage(QStringLiteral("eye.fill"));
    if (eye.isNull())
        return image;
    // QPainter cannot draw on every image format, indexed ones for instance, so the picture is
    // first brought to one that it can blend on.
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // On a 100 by 100 picture the eye is 40 by 40 with its corner at (30, 45): 60 pixels of height
    // are free and a quarter of them, 15, stay below it.
    const QSizeF size(image.width() / 2.5, image.height() / 2.5);
    // Centred across, a quarter of the free height above the bottom.
    const QPointF origin((image.width() - size.width()) * 0.5,
                         image.height() - size.height() - (image.height() - size.height()) * 0.25);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QRectF(origin, size), eye);
    return image;
}

} // namespace

// Looks at the disk, so it may block on a slow volume and is run by the worker. A bookmark that
// cannot be parsed gives a default Location; one that parses but does not resolve gives its
// recorded path, marked unavailable.
SourceFolderNavigatorViewController::Location
SourceFolderNavigatorViewController::probeBookmark(const QByteArray& bookmark) {
    const auto parsed = FileBookmark::fromData(bookmark);
    if (!parsed)
        return {};
    const auto resolved = parsed->resolve();
    if (!resolved)
        return {parsed->absolutePath(), false};
    // A folder that exists but may not be read counts as unavailable, and its row then looks the
    // same as that of a missing one.
    const bool readable = ::access(nativeName(resolved->path).constData(), R_OK) == 0;
    return {resolved->path, readable};
}

// The probe function is held in a member, so probe() can copy it into the worker's task without
// touching this object there.
SourceFolderNavigatorViewController::SourceFolderNavigatorViewController(const app::PaneContext& context,
                                                                         QObject* parent)
    : NavigatorViewController(context, parent), m_probe(&probeBookmark),
      m_worker(dispatch::Queue::serial(QStringLiteral("source folder locations"))) {
    setObjectName(QStringLiteral("SourceFolderNavigatorViewController"));
    view()->setObjectName(QStringLiteral("sourceFolderNavigatorView"));
    OutlineView* outline = outlineView();
    outline->header()->setStretchLastSection(false);
    outline->header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    outline->header()->setSectionResizeMode(CountColumn, QHeaderView::ResizeToContents);
    outline->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(outline->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selectionDidChange(); });
    outline->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(outline, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { showContextMenu(position); });
    registerImportDefaults(*app::preferenceStore(preferences()));

    document::subscribe<document::events::WillSelectSourceFolder>(
        this, libraryDocument(),
        [this](const document::events::WillSelectSourceFolder& event, const void* sender) {
            // Events sent by this controller are skipped, so a selection it published itself does
            // not come back as a request to select.
            if (sender != this)
                willSelectSourceFolder(event.uuid);
        });
    subscribe<document::events::DidUpdateFolder>([this](const auto&) { didUpdateFolder(); });
    if (const auto ctx = this->context()) {
        // Remembered so that the observer tokens are later given back to the context that issued
        // them, whatever context() returns by then.
        m_observedContext = ctx;
        m_changeObserver =
            ctx->addObserver(graph::ContextEvent::ObjectsDidChange,
                             [this](const graph::Changeset& changes) { changesProcessed(changes); });
        m_saveObserver = ctx->addObserver(graph::ContextEvent::DidSave,
                                          [this](const graph::Changeset&) { contextSaved(); });
    }
}

SourceFolderNavigatorViewController::~SourceFolderNavigatorViewController() {
    // The context observers capture this as a plain pointer, so they must be gone before the
    // members are.
    stopObservingContext();
    if (m_panel)
        m_panel->close();
}

void SourceFolderNavigatorViewController::removeObservers() {
    stopObservingContext();
    NavigatorViewController::removeObservers();
}

void SourceFolderNavigatorViewController::stopObservingContext() {
    // Held weakly: if the context has already gone there is nothing to unregister, and just the
    // local state is cleared.
    if (const auto ctx = m_observedContext.lock()) {
        for (int token : {m_changeObserver, m_saveObserver})
            if (token >= 0)
                ctx->removeObserver(token);
    }
    // -1 means no observer. Resetting the tokens lets this run twice, from removeObservers and
    // again from the destructor.
    m_changeObserver = m_saveObserver = -1;
    m_observedContext.reset();
    // Without the observers nothing would report a master changing folders, so the counts cannot
    // be kept.
    m_kept = {};
}

// ---- Master counts ----

const SourceFolderNavigatorViewController::MasterCounts*
SourceFolderNavigatorViewController::masterCounts(const std::shared_ptr<graph::Context>& ctx) {
    // The kept counts serve as long as the context is the same and its change count equals the one
    // noted with them. The returned pointer leads into m_kept, so it must not be used after m_kept
    // is reset.
    if (m_kept.valid && m_kept.context.lock() == ctx && m_kept.at == ctx->changeCount())
        return &m_kept.counts;
    // Dropped before counting, so that a failed count leaves nothing behind that looks valid.
    m_kept = {};
    // Goes up for real counts alone, not when the kept ones are returned.
    ++m_masterCountings;
    auto counts = ctx->countByDestination(graph::FetchRequest::forEntity(MOMaster::entityName()),
                                          MOMaster::Key::sourceFolder.name());
    if (!counts) {
        devlog::error(QStringLiteral("Unable to count the masters of the source folders: %1")
                          .arg(counts.error().localizedDescription()));
        return nullptr;
    }
    m_kept.context = ctx;
    m_kept.counts = std::move(*counts);
    m_kept.at = ctx->changeCount();
    // Only changes made since the last save can be rolled back unannounced.
    m_kept.followsChanges = !ctx->hasChanges();
    m_kept.valid = true;
    return &m_kept.counts;
}

// Decides whether the kept counts survive a batch of changes. Say they were taken at change count
// 10 with nothing unsaved and a folder is then renamed, making it 11: the mark moves to 11 and the
// counts still match. Had there been unsaved changes when counting, followsChanges would be false,
// the mark would stay at 10 and masterCounts would count again.
void SourceFolderNavigatorViewController::changesProcessed(const graph::Changeset& changes) {
    if (!m_kept.valid)
        return;
    const auto ctx = m_kept.context.lock();
    if (!ctx) {
        m_kept = {};
        return;
    }
    const graph::EntityDescription* masters = ctx->model().entity(MOMaster::entityName());
    const QString folderKey = MOMaster::Key::sourceFolder.name();
    for (const graph::ObjectChange& change : changes.changes) {
        // isKindOf also accepts entities derived from the master's. Changes to other entities
        // cannot alter a count of masters.
        if (!change.id.entity() || !masters || !change.id.entity()->isKindOf(masters))
            continue;
        // A master given another folder names it among the changed keys; one added (or brought
        // back by undo) or deleted may not.
        if (change.operation != graph::ChangeOperation::Update || change.keys.contains(folderKey)) {
            // One such change is enough. The new count is left to the next masterCounts call, so a
            // run of changes does not cause a run of queries.
            m_kept = {};
            return;
        }
    }
    // Every change up to here was announced (processing announces them all at once) and moved
    // no master.
    if (m_kept.followsChanges)
        m_kept.at = ctx->changeCount();
}

// Counts taken amid unsaved changes become able to follow later changes once those are saved. If
// the change count has moved on since, they are left alone and masterCounts replaces them.
void SourceFolderNavigatorViewController::contextSaved() {
    // Unchanged since they were counted and now written: nothing left to roll back.
    const auto ctx = m_kept.context.lock();
    if (m_kept.valid && ctx && m_kept.at == ctx->changeCount() && !ctx->hasChanges())
        m_kept.followsChanges = true;
}

// ---- Building ----

void SourceFolderNavigatorViewController::reloadNodes() {
    // Works in passes: fetch and filter the folders, make a row per path, create the nodes, hang
    // them under their nearest ancestor, sort, and hand over the tree. The locations are checked
    // last, so the tree never waits for the disk.
    auto root = std::make_unique<TreeNode>();
    // Rows are keyed by node address and belong to the tree about to be replaced. Until the new
    // rows are in, dataForNode finds none for the old nodes and returns empty values.
    m_rows.clear();
    m_bookmarks.clear();
    const auto ctx = context();
    if (!ctx) {
        setRootNode(std::move(root));
        return;
    }
    auto folders = contextops::fetchObjectsForEntity<MOSourceFolder>(ctx, graph::PredicatePtr());
    // With a filter set, the rows stand side by side without nesting, since a match's ancestors
    // may have been filtered out.
    const bool flat = filterPredicate() != nullptr;
    if (flat)
        std::erase_if(folders, [this](const auto& folder) { return !filterPredicate()->evaluate(*folder); });

    // Each folder at its cached place, or at the path its bookmark records until the worker has
    // looked (reading the stored bookmark touches no disk). Every folder's count of masters from
    // one grouped count (pending changes included), kept between rebuilds while it holds; should
    // it fail, each folder counts its own.
    const MasterCounts* counts = masterCounts(ctx);
    struct Made {
        std::shared_ptr<MOSourceFolder> folder;
        QString uuid;
        Row row;
    };
    // One row per path: the last folder at a path, in the place of the first.
    std::vector<Made> made;
    made.reserve(folders.size());
    std::unordered_map<QString, std::size_t> byPath;
    byPath.reserve(folders.size());
    m_bookmarks.reserve(folders.size());
    for (const auto& folder : folders) {
        QString uuid = folder->uuid();
        const QByteArray bookmark = folder->bookmarkData();
        // Noted before a folder can be skipped or replaced below, so one without a known path is
        // still probed and can get its row in a later rebuild.
        m_bookmarks.emplace_back(uuid, bookmark);
        Row row;
        const auto cached = m_cache.find(uuid);
        // A cached location counts only for the bookmark it was found with. Once the bookmark has
        // changed, the path recorded in the new one is used until the next check.
        if (cached != m_cache.end() && cached->second.bookmark == bookmark) {
            row.path = cached->second.location.path;
            row.available = cached->second.location.available;
        } else if (const auto parsed = FileBookmark::fromData(bookmark)) {
            row.path = parsed->absolutePath();
        }
        if (row.path.isEmpty())
            continue;
        row.watched = folder->autoImportDate().isValid();
        if (counts) {
            const auto found = counts->find(folder->objectID());
            // The grouped count has no entry for a folder without masters, so a missing entry
            // means zero.
            row.masters = found == counts->end() ? 0 : static_cast<std::size_t>(found->second);
        } else {
            row.masters = folder->objectIDs(MOSourceFolder::Key::masters.name()).size();
        }
        // With folders A at "/x", B at "/y" and C at "/x", made ends up as C, B. The count shown
        // for "/x" is that of C alone, not a sum.
        const auto [at, added] = byPath.try_emplace(row.path, made.size());
        if (added)
            made.push_back({folder, std::move(uuid), std::move(row)});
        else
            made[at->second] = {folder, std::move(uuid), std::move(row)};
    }

    // Ownership and plain pointers are kept apart: the owners are moved into their parents one by
    // one, while the pointers stay good. A child can therefore be attached to a parent that has
    // not been placed itself yet.
    std::vector<std::unique_ptr<TreeNode>> owned;
    std::vector<TreeNode*> nodes;
    owned.reserve(made.size());
    nodes.reserve(made.size());
    for (Made& each : made) {
        owned.push_back(std::make_unique<TreeNode>(each.folder, std::move(each.uuid)));
        nodes.push_back(owned.back().get());
    }
    m_rows.reserve(made.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        Row& row = made[i].row;
        TreeNode* owner = root.get();
        QString ancestor;
        if (!flat) {
            // Climbs until a path with a row turns up. With rows for "/a" and "/a/b/c", the climb
            // from the latter tries "/a/b", finds nothing, then stops at "/a", and the title
            // becomes "b/c". A folder with no such ancestor goes under the root.
            for (QString above = parentPath(row.path); !above.isEmpty(); above = parentPath(above)) {
                if (const auto found = byPath.find(above); found != byPath.end()) {
                    owner = nodes[found->second];
                    ancestor = above;
                    break;
                }
            }
        }
        row.title = ancestor.isEmpty() ? lastComponent(row.path) : relativePath(row.path, ancestor);
        m_rows.emplace(nodes[i], std::move(row));
        owner->appendChild(std::move(owned[i]));
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Sorted by the last path component and not by the title, so "b/c" is placed under "c". The
    // lookup uses at(), which throws for a missing key, so the rows must be filled in before this.
    root->sortRecursivelyBy(
        [this](const TreeNode& node) { return lastComponent(m_rows.at(&node).path); },
        [&collator](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
    setRootNode(std::move(root));
    probe();
}

void SourceFolderNavigatorViewController::probe() {
    // One check runs at a time. Further requests meanwhile collapse into a single repeat, which
    // takes the bookmarks as they are by then.
    if (m_probing) {
        m_probeAgain = true; // after the check under way (the worker may be waiting on a volume)
        return;
    }
    m_probing = true;
    m_probeAgain = false;
    // The task works on copies, as m_bookmarks may be rebuilt while it runs. The QPointer is
    // tested back on the main queue, so results that arrive after the controller has gone are
    // dropped.
    m_worker->async(
        [self = QPointer<SourceFolderNavigatorViewController>(this), asked = m_bookmarks, probe = m_probe] {
            std::vector<Location> found;
            found.reserve(asked.size());
            for (const auto& [uuid, bookmark] : asked)
                found.push_back(probe ? probe(bookmark) : Location());
            dispatch::Queue::main()->async([self, asked, found = std::move(found)] {
                if (self)
                    self->probed(asked, found);
            });
        });
}

void SourceFolderNavigatorViewController::probed(const std::vector<std::pair<QString, QByteArray>>& asked,
                                                 const std::vector<Location>& found) {
    // Cleared first, because probe() is called again further down and would otherwise just note
    // another request.
    m_probing = false;
    // A member and not a local: when another check follows at once, this call returns before
    // rebuilding, and the change must be remembered until the last check is done.
    bool& changed = m_cacheChanged;
    std::vector<std::pair<QString, QByteArray>> moved;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto& [uuid, bookmark] = asked[i];
        // A uuid not seen before gets a default entry here, which then normally differs from what
        // was found and counts as a change.
        Cached& entry = m_cache[uuid];
        const bool same = entry.bookmark == bookmark && entry.location.path == found[i].path &&
                          entry.location.available == found[i].available;
        if (same)
            continue;
        // Unchanged entries were skipped above, so a moved folder is followed when its new place
        // is first found and not after every check.
        entry = {bookmark, found[i]};
        changed = true;
        if (const auto recorded = FileBookmark::fromData(bookmark);
            recorded && found[i].available && recorded->absolutePath() != found[i].path)
            moved.emplace_back(uuid, bookmark);
    }
    if (!moved.empty())
        followMovedFolders(moved);
    if (m_probeAgain) {
        // The rebuild waits for this newer check, since the bookmarks may have changed after the
        // finished one was started.
        probe();
        return;
    }
    // A folder moved or came and went: rebuild with what the worker found.
    if (std::exchange(m_cacheChanged, false) && rootNode())
        reloadData();
}

void SourceFolderNavigatorViewController::followMovedFolders(
    const std::vector<std::pair<QString, QByteArray>>& found) {
    // With a locked document nothing is written, but the tree still shows the new place, because
    // probed has already put it in the cache.
    const auto document = libraryDocument();
    const auto ctx = context();
    if (!document || !ctx || document->isLocked())
        return;
    // Resolving a moved folder in the document's context stores its new place and takes its
    // masters along (unless something resolved it there first); the browser then finds them
    // where they are.
    bool stored = false;
    // Folders are looked up afresh by uuid, as one may have been deleted while the worker was
    // busy.
    for (const auto& [uuid, asked] : found)
        if (const auto folder = MOSourceFolder::sourceFolderWithUUID(uuid, ctx)) {
            (void)folder->resolveURL();
            // Compared with the bookmark the worker was given, so a new place stored by something
            // else in the meantime also leads to the update below.
            stored = stored || folder->bookmarkData() != asked;
        }
    if (!stored)
        return;
    document->updateChangeCount(LibraryOwner::ChangeType::Done);
    // The watches follow the folders to their new places.
    document->initWatchSourceFolders();
    app::LibraryWindow* window = libraryWindow();
    document->post(
        document::events::DidUpdateFolder{document::folderUUID(window ? window->selectedFolder() : nullptr)},
        this);
}

SourceFolderNavigatorViewController::Location
SourceFolderNavigatorViewController::cachedLocation(const QString& uuid) const {
    // Answers from the cache without touching the disk; a uuid not yet checked gives a default
    // Location.
    const auto found = m_cache.find(uuid);
    return found == m_cache.end() ? Location() : found->second.location;
}

// Null for a node without a row, such as the root. The pointer holds until the next rebuild clears
// the rows.
const SourceFolderNavigatorViewController::Row*
SourceFolderNavigatorViewController::rowOfNode(const TreeNode* node) const {
    const auto found = m_rows.find(node);
    return found == m_rows.end() ? nullptr : &found->second;
}

// ---- Cells ----

QImage SourceFolderNavigatorViewController::folderImage(bool watched, bool available) {
    // Being missing outranks being watched: an unavailable folder gets the question mark with no
    // eye. The spoken description in dataForNode follows the same order.
    if (!available)
        return folderSymbolImage(QStringLiteral("questionmark.folder"));
    QImage image = folderSymbolImage(QStringLiteral("folder"));
    if (!watched || image.isNull())
        return image;
    // Drawn once: the same image every time lets the outline keep the row icon made of it.
    static std::mutex mutex;
    static QImage drawn;
    // Guards the first drawing. Later calls return copies that share the image data and its cache
    // key.
    const std::lock_guard lock(mutex);
    if (drawn.isNull())
        drawn = watchedFolderImage(image);
    return drawn;
}

QVariant SourceFolderNavigatorViewController::dataForNode(const TreeNode& node, int column, int role) const {
    const Row* row = rowOfNode(&node);
    if (!row)
        return {};
    // A count of zero is shown as an empty cell.
    if (column == CountColumn) {
        if (role == Qt::DisplayRole)
            return row->masters > 0 ? QString::number(row->masters) : QString();
        if (role == Qt::TextAlignmentRole)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    if (column != NameColumn)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        // The title is empty for a folder at "/", which has no last component.
        return row->title.isEmpty() ? QStringLiteral("?") : row->title;
    case Qt::ToolTipRole:
        return row->path;
    case Qt::DecorationRole:
        return outlineView()->rowIcon(folderImage(row->watched, row->available));
    case Qt::ForegroundRole:
        // An invalid QVariant leaves the view's normal text colour in place.
        return row->available ? QVariant() : QVariant(outlineView()->palette().brush(QPalette::Highlight));
    case Qt::AccessibleDescriptionRole:
        if (!row->available)
            return tr("Missing Source Folder");
        return row->watched ? tr("Watch Source Folder") : tr("Source Folder");
    default:
        return {};
    }
}

// ---- Selection ----

std::shared_ptr<MOSourceFolder> SourceFolderNavigatorViewController::selectedSourceFolder() const {
    const QModelIndex index = outline::selectedTreeNode(*outlineView());
    const TreeNode* node = index.isValid() ? model()->nodeOf(index) : nullptr;
    // A node can outlive its folder, so a deleted one is treated as no selection.
    if (!node || node->wasDeleted())
        return nullptr;
    return node->objectAs<MOSourceFolder>();
}

TreeNode* SourceFolderNavigatorViewController::findNodeWithSourceFolderUUID(const QString& uuid) const {
    return findNodeWithUUID(uuid);
}

// Builds the tree first if it has not been shown yet. Null also comes back for a folder without a
// node, for instance one filtered out or one whose path was taken over by a later folder.
TreeNode*
SourceFolderNavigatorViewController::selectSourceFolder(const std::shared_ptr<MOSourceFolder>& folder) {
    if (!folder)
        return nullptr;
    if (!rootNode())
        reloadData();
    TreeNode* node = findNodeWithSourceFolderUUID(folder->uuid());
    if (!node)
        return nullptr;
    selectNode(node);
    return node;
}

void SourceFolderNavigatorViewController::selectionDidChange() {
    // Replacing the tree disturbs the selection by itself. Publishing that would tell the window
    // that the user had chosen something else.
    if (outlineView()->reloading())
        return;
    publishSelection();
}

void SourceFolderNavigatorViewController::publishSelection() {
    // Passes this as the sender. With nothing selected the window is given a null folder.
    if (app::LibraryWindow* window = libraryDocument() ? libraryWindow() : nullptr)
        window->selectSourceFolder(selectedSourceFolder(), this);
}

void SourceFolderNavigatorViewController::willSelectSourceFolder(const QString& sourceFolderUUID) {
    const auto document = libraryDocument();
    if (!document)
        return;
    // If the lookup yields no folder, selectSourceFolder returns at once and the selection stays
    // as it was.
    selectSourceFolder(document::lookUpSourceFolder(document, sourceFolderUUID));
}

void SourceFolderNavigatorViewController::didUpdateFolder() {
    // With no tree built yet there is nothing to refresh; the first build reads the current
    // folders anyway.
    if (!rootNode())
        return;
    // While hidden (another navigator shown, the sidebar collapsed) the next showing rebuilds.
    if (view()->isHidden() || !view()->isVisibleTo(view()->window())) {
        m_stale = true;
        return;
    }
    reloadData();
}

bool SourceFolderNavigatorViewController::eventFilter(QObject* watched, QEvent* event) {
    const bool handled = NavigatorViewController::eventFilter(watched, event);
    // Makes up for the rebuild that didUpdateFolder put off while the view was hidden. The base
    // class has already handled the event, and its answer is returned unchanged.
    if (watched == view() && event->type() == QEvent::Show && m_stale && rootNode()) {
        m_stale = false;
        reloadData();
    }
    return handled;
}

void SourceFolderNavigatorViewController::refreshSourceFolderNavigator(QVariant) {
    // Asked after changes written to the store by another context, which this one does not
    // announce: the masters are counted again.
    m_kept = {};
    reloadData();
}

} // namespace nl::navigators
