#include "navigators/LibraryNavigatorViewController.h"

#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "model/ContextOperations.h"
#include "model/MOFolder.h"
#include "model/MOSmartAlbum.h"
#include "model/MOVersion.h"
#include "navigators/FolderSymbols.h"
#include "navigators/SizeKeepingDelegate.h"
#include "platform/DeveloperLog.h"
#include "platform/graph/Context.h"
#include "widgets/OutlineState.h"
#include "widgets/SharedViews.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <QApplication>
#include <QCollator>
#include <QFont>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QPalette>
#include <QTimer>

namespace nl::navigators {

namespace events = nl::document::events;

using document::Notification;
using document::NotificationCenter;
namespace n = document::notifications;

namespace {

constexpr int LibraryGroup = 0;
constexpr int AlbumsGroup = 1;

// The sections a folder is listed in, as the predicate of each would choose them:
//   albums     "folderState == 1 OR folderState == 4"
//   system     "folderState == 2 OR folderState == 3"
//   favorites  "folderState == 4 OR folderState == 6 OR favoriteVersions > 0"
//   archive    "folderState == 8 OR folderState == 10 OR archivedVersions > 0"
//   trash      "folderState == 16 OR folderState == 18 OR deletedVersions > 0"
// Tested in memory on the folders of one fetch, in one pass, so a rebuild fetches the folders
// once and reads each folder's state once.
enum SectionIndex {
    AlbumsSection,
    SystemSection,
    FavoritesSection,
    ArchiveSection,
    TrashSection,
    SectionCount
};

// Each section lists the indexes of its folders in `folders`; `listed` (empty: every folder)
// leaves out the folders a filter does not match.
template <typename Sections>
void sortIntoSections(const std::vector<std::shared_ptr<MOFolder>>& folders, const std::vector<bool>& listed,
                      Sections& sections) {
    for (auto& section : sections)
        section.reserve(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (!listed.empty() && !listed[i])
            continue;
        const MOFolder& folder = *folders[i];
        const int index = int(i);
        const int folderState = folder.folderState();
        if (folderState == 1 || folderState == 4)
            sections[AlbumsSection].push_back(index);
        if (folderState == 2 || folderState == 3)
            sections[SystemSection].push_back(index);
        if (folderState == 4 || folderState == 6 || folder.favoriteVersions() > 0)
            sections[FavoritesSection].push_back(index);
        if (folderState == 8 || folderState == 10 || folder.archivedVersions() > 0)
            sections[ArchiveSection].push_back(index);
        if (folderState == 16 || folderState == 18 || folder.deletedVersions() > 0)
            sections[TrashSection].push_back(index);
    }
}

// The version state an inbox folder of Favorites, Archive or Trash collects (0 for others).
int inboxVersionState(int subtype) {
    switch (subtype) {
    case 6:
        return 4;
    case 7:
        return 8;
    case 8:
        return 16;
    default:
        return 0;
    }
}

// Every node of the tree that represents an object represents a folder (reloadNodes makes
// them from the fetched folders and their parents): no cast to check at each of the outline's
// many questions.
MOFolder* folderOf(const TreeNode& node) {
    graph::ManagedObject* object = node.representedObject().get();
    Q_ASSERT(!object || dynamic_cast<MOFolder*>(object));
    return static_cast<MOFolder*>(object);
}

} // namespace

LibraryNavigatorViewController::LibraryNavigatorViewController(const app::PaneContext& context,
                                                               QObject* parent)
    : NavigatorViewController(context, parent) {
    setObjectName(QStringLiteral("LibraryNavigatorViewController"));
    view()->setObjectName(QStringLiteral("libraryNavigatorView"));
    OutlineView* outline = outlineView();
    outline->setItemDelegate(new SizeKeepingDelegate<ColorLabelRowDelegate>(ColorLabelRole, outline));
    outline->header()->setStretchLastSection(false);
    outline->header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    outline->header()->setSectionResizeMode(CountColumn, QHeaderView::ResizeToContents);
    connect(outline->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selectionDidChange(); });
    // Folders move by drag inside the tree; versions come from the browser (NavigatorDragDrop.cpp).
    outline->setDragEnabled(true);
    outline->setAcceptDrops(true);
    outline->setDropIndicatorShown(true);
    outline->setDragDropMode(QAbstractItemView::DragDrop);
    outline->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(outline, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { showContextMenu(position); });

    document::subscribe<document::events::WillSelectFolder>(
        this, libraryDocument(), [this](const document::events::WillSelectFolder& event, const void* sender) {
            if (sender != this)
                willSelectFolder(event.uuid);
        });
    subscribe<document::events::DidUpdateFolder>([this](const auto&) { reloadData(); });
}

LibraryNavigatorViewController::~LibraryNavigatorViewController() = default;

TreeNode* LibraryNavigatorViewController::systemNode() {
    if (!m_systemNode)
        reloadNodes();
    return m_systemNode;
}

TreeNode* LibraryNavigatorViewController::albumsNode() {
    if (!m_albumsNode)
        reloadNodes();
    return m_albumsNode;
}

TreeNode* LibraryNavigatorViewController::allNode() {
    if (!m_allNode)
        reloadNodes();
    return m_allNode;
}

// ---- Building ----

LibraryNavigatorViewController::BuiltTree LibraryNavigatorViewController::buildTree() {
    const auto ctx = context();
    const bool flat = filterPredicate() != nullptr;
    BuiltTree built;
    built.root = std::make_unique<TreeNode>();
    TreeNode* root = built.root.get();
    m_rows.clear();
    m_rowIndex.clear();
    m_sectionStamp = 0; // the rows start with none
    m_childAlbums.clear();
    m_fetched.clear();
    TreeNode* system = root->appendChild(TreeNode::group(tr("Library"), LibraryGroup));
    TreeNode* albums = root->appendChild(TreeNode::group(tr("Albums"), AlbumsGroup));
    if (ctx) {
        // Every folder once; the filter, when set, applies in memory. Each folder's parent and
        // the number of albums right below it come from the same fetch, read once per folder.
        m_fetched = contextops::fetchObjectsForEntity<MOFolder>(ctx, graph::PredicatePtr());
        const int count = int(m_fetched.size());
        m_rows.resize(m_fetched.size());
        m_rowIndex.reserve(count);
        // By the key of the folders' table (every folder and every parent is a folder).
        QHash<qint64, int> byKey;
        byKey.reserve(count);
        for (int i = 0; i < count; ++i) {
            m_rowIndex.insert(m_fetched[std::size_t(i)].get(), i);
            byKey.insert(m_fetched[std::size_t(i)]->objectID().key(), i);
        }
        const QString parentKey = MOFolder::Key::parent.name();
        for (int i = 0; i < count; ++i) {
            const auto& folder = m_fetched[std::size_t(i)];
            const graph::ObjectID parentID = folder->objectID(parentKey);
            if (!parentID)
                continue;
            FolderRow& row = m_rows[std::size_t(i)];
            // A parent outside the fetch (deleted, not yet processed) is read as the model has it.
            const int parent = byKey.value(parentID.key(), -1);
            if (parent >= 0 && m_fetched[std::size_t(parent)]->objectID() == parentID) {
                row.parentIndex = parent;
                row.parent = m_fetched[std::size_t(parent)];
            } else {
                row.parent = folder->parent();
            }
            if (folder->folderType() == 1) {
                if (row.parentIndex >= 0)
                    ++m_rows[std::size_t(row.parentIndex)].childAlbums;
                else
                    ++m_childAlbums[parentID];
            }
        }
        // What each folder's rows show, read once for all of them (a folder can have rows in
        // several sections), now that the parents and counts are known.
        for (int i = 0; i < count; ++i) {
            FolderRow& row = m_rows[std::size_t(i)];
            const MOFolder& folder = *m_fetched[std::size_t(i)];
            row.uuid = folder.uuid();
            row.shown = shownOf(folder, lockedAbove(i));
        }
        std::vector<bool> listed;
        if (filterPredicate()) {
            listed.resize(m_fetched.size());
            for (int i = 0; i < count; ++i)
                listed[std::size_t(i)] = filterPredicate()->evaluate(*m_fetched[std::size_t(i)]);
        }
        std::array<Section, SectionCount> sections;
        sortIntoSections(m_fetched, listed, sections);
        addNodesTo(*albums, sections[AlbumsSection], false, flat);
        addNodesTo(*system, sections[SystemSection], true, flat);
        for (const auto& child : system->children()) {
            const MOFolder* folder = folderOf(*child);
            switch (folder ? folder->folderSubtype() : 0) {
            case 3:
                addNodesTo(*child, sections[TrashSection], false, true);
                break;
            case 2:
                addNodesTo(*child, sections[ArchiveSection], false, flat);
                break;
            case 1:
                addNodesTo(*child, sections[FavoritesSection], false, true);
                break;
            default:
                break;
            }
        }
        // A top-level folder of subtype 24 leads the albums.
        for (int i = 1; i < albums->childCount(); ++i) {
            const MOFolder* folder = folderOf(*albums->child(i));
            if (folder && folder->folderSubtype() == 24) {
                albums->insertChild(0, albums->takeChild(i));
                break;
            }
        }
    }
    built.all = system->appendChild(std::make_unique<TreeNode>());
    built.system = system;
    built.albums = albums;
    return built;
}

std::unique_ptr<TreeNode> LibraryNavigatorViewController::makeNode(int index) const {
    const FolderRow& row = m_rows[std::size_t(index)];
    auto node = std::make_unique<TreeNode>(m_fetched[std::size_t(index)], row.uuid);
    node->setShown(row.shown);
    return node;
}

std::unique_ptr<TreeNode>
LibraryNavigatorViewController::makeNode(const std::shared_ptr<MOFolder>& folder) const {
    if (const int index = m_rowIndex.value(folder.get(), -1); index >= 0)
        return makeNode(index);
    // Outside the fetch: its locked ancestors as the model has them.
    bool lockedAbove = false;
    int depth = 0;
    for (auto above = folder->parent(); above && !lockedAbove && depth < 4096;
         above = above->parent(), ++depth)
        lockedAbove = above->locked();
    auto node = std::make_unique<TreeNode>(folder, folder->uuid());
    node->setShown(shownOf(*folder, lockedAbove));
    return node;
}

bool LibraryNavigatorViewController::lockedAbove(int index) {
    // Up the parents until a locked one, the top, or a folder already answered; the answer holds
    // for every folder on the way.
    std::vector<FolderRow*> chain;
    bool locked = false;
    for (int depth = 0; depth < 4096; ++depth) { // a damaged store could link parents in a circle
        FolderRow& row = m_rows[std::size_t(index)];
        if (row.lockedAbove >= 0) {
            locked = row.lockedAbove > 0;
            break;
        }
        chain.push_back(&row);
        const MOFolder* parent = row.parent.get();
        if (!parent)
            break;
        if (parent->locked()) {
            locked = true;
            break;
        }
        if (row.parentIndex < 0) {
            // A parent outside the fetch: up its parents as the model has them.
            int up = 0;
            for (auto above = parent->parent(); above && !locked && up < 4096; above = above->parent(), ++up)
                locked = above->locked();
            break;
        }
        index = row.parentIndex;
    }
    for (FolderRow* row : chain)
        row->lockedAbove = locked;
    return locked;
}

TreeNode::Shown LibraryNavigatorViewController::shownOf(const MOFolder& folder, bool lockedAbove) const {
    // The row's name, colour label and count, and what its picture (the symbol of its type and
    // subtype, the lock) and its greying under a filter follow.
    TreeNode::Shown shown;
    shown.text = folder.name();
    const bool lockShown = !folder.isSystemFolder() && (folder.locked() || lockedAbove);
    shown.values = {qint64(folder.colorLabel()),
                    folder.folderType(),
                    folder.folderSubtype(),
                    lockShown,
                    !filterPredicate() || filterPredicate()->evaluate(folder),
                    childAlbumsOf(folder)};
    return shown;
}

void LibraryNavigatorViewController::reloadNodes() {
    BuiltTree built = m_pendingTree ? std::move(*m_pendingTree) : buildTree();
    m_pendingTree.reset();
    m_allNode = built.all;
    m_systemNode = built.system;
    m_albumsNode = built.albums;
    setRootNode(std::move(built.root));
    // Group rows have no UUID: they keep their own expansion across rebuilds.
    for (const auto& [type, expanded] : m_groupExpanded)
        if (TreeNode* group = type == LibraryGroup ? m_systemNode : m_albumsNode)
            outlineView()->setExpanded(model()->indexOf(group), expanded);
}

int LibraryNavigatorViewController::childAlbumsOf(const MOFolder& folder) const {
    if (const int index = m_rowIndex.value(&folder, -1); index >= 0)
        return m_rows[std::size_t(index)].childAlbums;
    const auto albums = m_childAlbums.find(folder.objectID());
    return albums != m_childAlbums.end() ? albums->second : 0;
}

std::shared_ptr<MOFolder> LibraryNavigatorViewController::parentOf(const MOFolder& folder) const {
    const int index = m_rowIndex.value(&folder, -1);
    return index >= 0 ? m_rows[std::size_t(index)].parent : folder.parent();
}

bool LibraryNavigatorViewController::isEditableRow(const MOFolder& folder) const {
    // MOFolder::isEditableFolder with the parents of the last rebuild: the outline asks for the
    // flags of every row whenever it looks at one. A move of a folder rebuilds the tree.
    if (folder.locked() || folder.isSystemFolder())
        return false;
    int depth = 0; // a damaged store could link parents in a circle
    for (auto above = parentOf(folder); above && depth < 4096; above = parentOf(*above), ++depth)
        if (above->locked())
            return false;
    return true;
}

bool LibraryNavigatorViewController::hasVersions(const std::shared_ptr<MOFolder>& inbox) const {
    // One fetch of at most one version instead of every displayable version on each rebuild.
    const auto smart = std::dynamic_pointer_cast<MOSmartAlbum>(inbox);
    const auto ctx = context();
    if (!smart || !ctx)
        return !inbox->versions().empty();
    const auto fetchOne = [&](const graph::PredicatePtr& predicate) {
        graph::FetchRequest request = graph::FetchRequest::forEntity(MOVersion::entityName());
        request.predicate = predicate;
        request.fetchLimit = 1;
        const auto found = ctx->fetch(request);
        if (!found)
            devlog::error(devlog::Subsystem::Nightloom, "navigators",
                          QStringLiteral("Cannot look into the inbox '%1': %2")
                              .arg(inbox->name(), found.error().localizedDescription()));
        return found && !found->empty();
    };
    // The inboxes of Favorites, Archive and Trash hold versions of their state only: without any
    // version of that state (counted by the store on its own, no object made) the whole
    // predicate, which is evaluated in memory, need not run.
    if (const int state = inboxVersionState(inbox->folderSubtype()); state != 0) {
        if (const auto ofState =
                graph::Predicate::parse(QStringLiteral("versionState == %@"), {qint64(state)})) {
            graph::FetchRequest request = graph::FetchRequest::forEntity(MOVersion::entityName());
            request.predicate = *ofState;
            if (const auto count = ctx->count(request); count && *count == 0)
                return false;
        }
    }
    return fetchOne(graph::Predicate::andPredicate({MOVersion::versionsPredicate(), smart->predicate()}));
}

void LibraryNavigatorViewController::addNodesTo(TreeNode& node, const Section& folders, bool bySequence,
                                                bool flat) {
    // The nodes below `node` (itself included) by folder, so that each folder is found without a
    // search: a fetched folder's in its row (while the row names this call), a parent outside
    // the fetch in a table.
    const int stamp = ++m_sectionStamp;
    QHash<const graph::ManagedObject*, TreeNode*> outside;
    const auto mark = [&](TreeNode& each) {
        const MOFolder* folder = folderOf(each);
        if (!folder)
            return;
        if (const int index = m_rowIndex.value(folder, -1); index >= 0) {
            m_rows[std::size_t(index)].node = &each;
            m_rows[std::size_t(index)].section = stamp;
        } else {
            outside.insert(folder, &each);
        }
    };
    node.enumerate([&](TreeNode& each, bool&) { mark(each); });
    const auto placed = [&](const MOFolder* folder) -> TreeNode* {
        if (const int index = m_rowIndex.value(folder, -1); index >= 0) {
            const FolderRow& row = m_rows[std::size_t(index)];
            return row.section == stamp ? row.node : nullptr;
        }
        return outside.value(folder, nullptr);
    };
    for (const int index : folders) {
        const std::shared_ptr<MOFolder>& folder = m_fetched[std::size_t(index)];
        if (folder->isInboxFolder() && folder->folderSubtype() != 5 && !hasVersions(folder))
            continue;
        if (flat) {
            node.appendChild(makeNode(index));
            continue;
        }
        if (m_rows[std::size_t(index)].section == stamp)
            continue;
        // The folder under its whole chain of parents, matched or not: new nodes up the chain
        // until a parent that already has one.
        auto pending = makeNode(index);
        const auto attach = [&](TreeNode* found) {
            if (!found->childRepresenting(pending->representedObject().get()))
                found->appendChild(std::move(pending));
            pending.reset();
        };
        const auto placeInFetch = [&](int at) {
            FolderRow& row = m_rows[std::size_t(at)];
            row.node = pending.get();
            row.section = stamp;
        };
        placeInFetch(index);
        // Up the fetched parents by their index, then any parent outside the fetch by its own.
        int up = index;
        for (int parent = m_rows[std::size_t(up)].parentIndex; pending && parent >= 0;
             up = parent, parent = m_rows[std::size_t(up)].parentIndex) {
            const FolderRow& row = m_rows[std::size_t(parent)];
            if (row.section == stamp) {
                attach(row.node);
                break;
            }
            auto parentNode = makeNode(parent);
            parentNode->appendChild(std::move(pending));
            pending = std::move(parentNode);
            placeInFetch(parent);
        }
        for (auto parent = pending ? m_rows[std::size_t(up)].parent : nullptr; pending && parent;
             parent = parentOf(*parent)) {
            if (TreeNode* found = placed(parent.get())) {
                attach(found);
                break;
            }
            auto parentNode = makeNode(parent);
            mark(*parentNode);
            parentNode->appendChild(std::move(pending));
            pending = std::move(parentNode);
        }
        if (pending)
            node.appendChild(std::move(pending));
    }

    // Each node's key read once (a node without a folder keeps its place).
    if (bySequence) {
        node.sortRecursivelyBy(
            [](const TreeNode& each) {
                const MOFolder* folder = folderOf(each);
                return std::pair<bool, int>(folder != nullptr, folder ? folder->sequence() : 0);
            },
            [](const auto& x, const auto& y) { return x.first && y.first && x.second < y.second; });
    } else {
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        // A folder's row shows its name (read once per folder, in shownOf).
        node.sortRecursivelyBy(
            [](const TreeNode& each) {
                return std::pair<bool, QString>(folderOf(each) != nullptr, each.shown().text);
            },
            [&collator](const auto& x, const auto& y) {
                return x.first && y.first && collator.compare(x.second, y.second) < 0;
            });
    }
}

// ---- Reloading and filtering ----

QVariantMap LibraryNavigatorViewController::systemState() const {
    QVariantMap state;
    if (!m_systemNode)
        return state;
    const OutlineView* outline = outlineView();
    m_systemNode->enumerate([&](TreeNode& node, bool&) {
        if (!node.uuid().isEmpty() && !node.wasDeleted())
            state.insert(node.uuid(), outline->isExpanded(model()->indexOf(&node)));
    });
    return state;
}

void LibraryNavigatorViewController::restoreSystemState(const QVariantMap& state) {
    if (!m_systemNode)
        return;
    m_systemNode->enumerate([&](TreeNode& node, bool&) {
        if (node.uuid().isEmpty())
            return;
        const auto entry = state.constFind(node.uuid());
        if (entry == state.constEnd())
            return;
        // Only rows whose state differs: collapsing a closed row still costs the view work.
        const QModelIndex index = model()->indexOf(&node);
        if (const bool expanded = entry->toBool(); expanded != outlineView()->isExpanded(index))
            outlineView()->setExpanded(index, expanded);
    });
}

void LibraryNavigatorViewController::reloadData() {
    // A rebuild that finds the rows under the same parents (rows may come and go only in lists
    // without children, and never the chosen row) keeps the tree: rows that moved among their
    // siblings are put in place, rows come and gone inserted and removed, only rows that show
    // something new are redrawn, and the view keeps its open rows and its selection, and where
    // no row moved its layout and scroll position. A filter just cleared always rebuilds,
    // bringing back the open rows and the choice from before it.
    const bool filterCleared = !filterPredicate() && prefilterOutlineViewState();
    if (rootNode() && !filterCleared) {
        BuiltTree built = buildTree();
        OutlineView* outline = outlineView();
        outline->setReloading(true);
        // The chosen row stays: a rebuild without it chooses again in the new tree.
        const QModelIndex chosenBefore = outline::selectedTreeNode(*outline);
        std::vector<const TreeNode*> reordered;
        const bool kept = model()->updateRowsInPlace(
            *built.root, chosenBefore.isValid() ? model()->nodeOf(chosenBefore) : nullptr, &reordered);
        // Rows that moved (a rename), came or went above the chosen row, among its siblings or
        // its ancestors': it is brought into view, as choosing it again in a new tree does. Rows
        // that changed elsewhere leave it where it is.
        const QModelIndex chosen = reordered.empty() ? QModelIndex() : outline::selectedTreeNode(*outline);
        if (chosen.isValid() && outline->isVisible()) {
            bool moved = false;
            for (const TreeNode* above = model()->nodeOf(chosen)->parent(); above && !moved;
                 above = above->parent())
                moved = std::ranges::find(reordered, above) != reordered.end();
            if (moved)
                outline->scrollTo(chosen);
        }
        outline->setReloading(false);
        if (kept)
            return;
        m_pendingTree = std::move(built);
    }
    // "All Images" has no UUID for the outline's state to name: chosen before, chosen again.
    const auto* selection = outlineView()->selectionModel();
    const bool allChosen = m_allNode && selection && selection->isSelected(model()->indexOf(m_allNode));
    const QVariantMap system = systemState();
    m_groupExpanded.clear();
    for (TreeNode* group : {m_systemNode, m_albumsNode})
        if (group)
            m_groupExpanded[group->groupType()] = outlineView()->isExpanded(model()->indexOf(group));
    NavigatorViewController::reloadData();
    outlineView()->setReloading(true);
    restoreSystemState(system);
    outlineView()->setReloading(false);
    // Chosen again as the outline's state chooses a row again: quietly, and neither opening the
    // group the user closed nor scrolling the rows the user scrolled.
    if (allChosen && m_allNode && outlineView()->isExpanded(model()->indexOf(m_systemNode))) {
        outlineView()->setReloading(true);
        outlineView()->selectionModel()->setCurrentIndex(
            model()->indexOf(m_allNode), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        outlineView()->setReloading(false);
    }
}

void LibraryNavigatorViewController::setFilterPredicate(graph::PredicatePtr predicate) {
    const bool filtered = predicate != nullptr;
    NavigatorViewController::setFilterPredicate(std::move(predicate));
    if (filtered)
        outlineView()->expandAll();
}

void LibraryNavigatorViewController::viewWillAppear() {
    const bool initialized = isInitialized();
    NavigatorViewController::viewWillAppear();
    if (initialized)
        return;
    outlineView()->setExpanded(model()->indexOf(m_systemNode), true);
    outlineView()->setExpanded(model()->indexOf(m_albumsNode), true);
    app::LibraryWindow* window = libraryWindow();
    if (selectFolder(window ? window->selectedFolder() : nullptr))
        publishSelection();
}

void LibraryNavigatorViewController::removeObservers() {
    NavigatorViewController::removeObservers();
    m_allNode = m_systemNode = m_albumsNode = nullptr;
    m_pendingTree.reset();
    m_rows.clear();
    m_rowIndex.clear();
    m_childAlbums.clear();
    m_fetched.clear();
}

// ---- The outline's questions ----

bool LibraryNavigatorViewController::isNodeExpandable(const TreeNode* node) const {
    if (node->isGroup())
        return node->childCount() > 0;
    // A row without children answers before its folder's type is read.
    if (node->childCount() == 0)
        return false;
    const MOFolder* folder = folderOf(*node);
    return folder && folder->folderType() == 1;
}

QVariant LibraryNavigatorViewController::dataForNode(const TreeNode& node, int column, int role) const {
    if (node.isGroup()) {
        if (column != NameColumn)
            return {};
        switch (role) {
        case Qt::DisplayRole:
            return node.title();
        case Qt::FontRole: {
            QFont font = outlineView()->font();
            font.setBold(true);
            return font;
        }
        case GroupTypeRole:
            return node.groupType();
        default:
            return {};
        }
    }
    // The roles a row answers; the views ask for several more at every measure and paint.
    switch (role) {
    case ColorLabelRole:
    case Qt::DisplayRole:
    case Qt::EditRole:
    case Qt::DecorationRole:
    case Qt::ForegroundRole:
    case Qt::AccessibleDescriptionRole:
        break;
    default:
        return {};
    }
    const MOFolder* folder = folderOf(node);
    if (role == ColorLabelRole)
        return column == NameColumn && folder ? int(folder->colorLabel()) : 0;
    if (column == CountColumn) {
        if (role != Qt::DisplayRole || !folder)
            return {};
        // Counted when the tree was built, which every change of the folders rebuilds.
        const int albums = childAlbumsOf(*folder);
        return albums > 0 ? QString::number(albums) : QString();
    }
    if (column != NameColumn)
        return {};
    if (!folder) { // "All Images"
        switch (role) {
        case Qt::DisplayRole:
            return tr("All Images");
        case Qt::DecorationRole:
            return outlineView()->rowIcon(folderSymbolImage(QStringLiteral("photo.on.rectangle")));
        case Qt::AccessibleDescriptionRole:
            return tr("All Images");
        default:
            return {};
        }
    }
    const bool matches = !filterPredicate() || filterPredicate()->evaluate(*folder);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return folder->name();
    case Qt::DecorationRole: {
        const QIcon icon = outlineView()->rowIcon(folder->image());
        if (matches)
            return icon;
        const int extent = OutlineView::iconExtent(outlineView()->rowSizeStyle());
        return QIcon(icon.pixmap(QSize(extent, extent), QIcon::Disabled));
    }
    case Qt::ForegroundRole:
        return matches ? QVariant() : QVariant(outlineView()->palette().brush(QPalette::PlaceholderText));
    case Qt::AccessibleDescriptionRole:
        return folder->symbol().accessibilityDescription;
    default:
        return {};
    }
}

Qt::ItemFlags LibraryNavigatorViewController::flagsForNode(const TreeNode& node, int column) const {
    Qt::ItemFlags flags = NavigatorViewController::flagsForNode(node, column);
    const MOFolder* folder = folderOf(node);
    // Names change only in user folders, and only while the library is unlocked.
    const bool editable = folder && isEditableRow(*folder) && isDocumentUnlocked();
    if (column == NameColumn && editable)
        flags |= Qt::ItemIsEditable;
    // Every row but the group rows takes drops (validateDrop decides); user folders are dragged.
    if (!node.isGroup())
        flags |= Qt::ItemIsDropEnabled;
    if (editable)
        flags |= Qt::ItemIsDragEnabled;
    return flags;
}

bool LibraryNavigatorViewController::setDataForNode(TreeNode& node, int column, const QVariant& value) {
    if (column != NameColumn || !folderOf(node))
        return false;
    return renameFolder(node, value.toString());
}

// ---- Renaming ----

bool LibraryNavigatorViewController::renameFolder(TreeNode& node, const QString& name) {
    const auto folder = node.objectAs<MOFolder>();
    if (!folder || !folder->isEditableFolder() || !isDocumentUnlocked())
        return false;
    const QString old = folder->name();
    if (name == old)
        return true;
    if (folder->renameTo(name)) {
        undoableFolderUpdate(folder->uuid());
        return true;
    }
    devlog::error(devlog::Subsystem::Nightloom, "navigators",
                  QStringLiteral("Folder cannot be renamed from '%1' to '%2' because the new name "
                                 "conflicts with one of its siblings")
                      .arg(old, name));
    QApplication::beep();
    // The editor opens again on the row (the rename ended it), so the user can go on typing.
    QTimer::singleShot(0, this, [this, uuid = node.uuid()] {
        if (!rootNode())
            return;
        if (TreeNode* again = rootNode()->findNodeWithUUID(uuid))
            outlineView()->edit(model()->indexOf(again));
    });
    return false;
}

void LibraryNavigatorViewController::undoableFolderUpdate(QVariant sender) {
    const QString uuid = sender.toString();
    const auto post = [this, uuid] {
        const auto document = libraryDocument();
        if (!document)
            return;
        document->post(events::DidUpdateFolder{nl::document::folderUUID(MOFolder::folderWithUUID(uuid, context()))}, this);
    };
    const auto folder = MOFolder::folderWithUUID(uuid, context());
    const QString typeName = MOFolder::folderTypeName(folder ? folder->folderType() : 1);
    undoableAction("undoableFolderUpdate", sender, tr("Edit %1").arg(typeName), NoReloadOnFirstRun, post,
                   [post] {
                       post();
                       return true;
                   });
}

// ---- Selection ----

TreeNode* LibraryNavigatorViewController::selectedRow() const {
    const QModelIndex index = outline::selectedTreeNode(*outlineView());
    TreeNode* node = index.isValid() ? model()->nodeOf(index) : nullptr;
    return node && !node->isGroup() ? node : nullptr;
}

std::shared_ptr<MOFolder> LibraryNavigatorViewController::selectedRowFolder() const {
    const TreeNode* node = selectedRow();
    return node ? node->objectAs<MOFolder>() : nullptr;
}

TreeNode* LibraryNavigatorViewController::selectedItem() const {
    if (!m_contextMenu)
        return selectedRow();
    // A rebuild while the menu is open invalidates the row: then the commands have none, rather
    // than acting on another folder than the one the menu was opened on.
    TreeNode* node = m_clickedIndex.isValid() ? model()->nodeOf(m_clickedIndex) : nullptr;
    return node && !node->isGroup() ? node : nullptr;
}

std::shared_ptr<MOFolder> LibraryNavigatorViewController::selectedFolder() const {
    const TreeNode* node = selectedItem();
    return node ? node->objectAs<MOFolder>() : nullptr;
}

TreeNode* LibraryNavigatorViewController::findFolder(const MOFolder* folder, TreeNode* parent) {
    if (!folder || !parent)
        return nullptr;
    const QString uuid = folder->uuid();
    TreeNode* found = nullptr;
    parent->enumerate([&](TreeNode& node, bool& stop) {
        if (found) {
            stop = true;
            return;
        }
        if (node.representedObject().get() == folder || (!uuid.isEmpty() && node.uuid() == uuid)) {
            found = &node;
            stop = true;
        }
    });
    return found;
}

std::shared_ptr<MOFolder> LibraryNavigatorViewController::containerFolder(const TreeNode* node) {
    std::shared_ptr<MOFolder> highest;
    for (; node; node = node->parent())
        if (auto folder = node->objectAs<MOFolder>())
            highest = std::move(folder);
    if (highest && highest->folderSubtype() >= 1 && highest->folderSubtype() <= 3)
        return highest;
    return nullptr;
}

TreeNode* LibraryNavigatorViewController::findFolder(const std::shared_ptr<MOFolder>& folder) {
    if (!folder)
        return allNode();
    if (!m_containerFolderUUID.isEmpty()) {
        const auto container = MOFolder::folderWithUUID(m_containerFolderUUID, context());
        if (TreeNode* containerNode = findFolder(container.get(), systemNode()))
            if (TreeNode* node = findFolder(folder.get(), containerNode))
                return node;
    }
    if (TreeNode* node = findFolder(folder.get(), albumsNode()))
        return node;
    return findFolder(folder.get(), systemNode());
}

TreeNode* LibraryNavigatorViewController::selectFolder(const std::shared_ptr<MOFolder>& folder) {
    TreeNode* node = findFolder(folder);
    if (!node)
        return nullptr;
    selectNode(node, SelectionChange::Quiet);
    return node;
}

void LibraryNavigatorViewController::selectionDidChange() {
    if (outlineView()->reloading())
        return;
    // The user's choice: remember whether it lies inside Favorites, Archive or Trash.
    const auto container = containerFolder(selectedRow());
    m_containerFolderUUID = container ? container->uuid() : QString();
    publishSelection();
}

void LibraryNavigatorViewController::publishSelection() {
    const auto document = libraryDocument();
    if (!document)
        return;
    const auto folder = selectedRowFolder();
    if (app::LibraryWindow* window = libraryWindow())
        window->selectFolder(folder, this);
}

void LibraryNavigatorViewController::willSelectFolder(const QString& folderUUID) {
    const auto document = libraryDocument();
    if (!document)
        return;
    const auto folder = document::lookUpFolder(document, folderUUID);
    if (!selectFolder(folder))
        return;
    if (selectedRowFolder() == folder)
        publishSelection();
}

} // namespace nl::navigators
