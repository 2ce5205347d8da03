#include "navigators/TagNavigatorViewController.h"

#include "browser/VersionDragPayload.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ContextOperations.h"
#include "model/MOFolder.h"
#include "model/MOVersion.h"
#include "model/MOVersionTag.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"
#include "widgets/OutlineState.h"
#include "widgets/WindowController.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <QApplication>
#include <QCollator>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QTimer>

namespace nl::navigators {

namespace events = nl::document::events;

using document::Notification;
using document::NotificationCenter;
namespace n = document::notifications;

namespace {

const QString tagsKey = QStringLiteral("tags");
const QString documentKey = QStringLiteral("document");
const QString tagUUIDKey = QStringLiteral("uuid");
const QString versionsKey = QStringLiteral("versions");

bool carries(const MOVersion& version, const std::shared_ptr<MOVersionTag>& tag) {
    const auto tags = version.tags();
    return std::ranges::find(tags, tag) != tags.end();
}

MOVersionTag* tagOf(const TreeNode& node) {
    return dynamic_cast<MOVersionTag*>(node.representedObject().get());
}

// The leaf tags that label a version that is shown (version number above 0, in the library or
// the favourites, outside any album or in an album of the library or the favourites): one fetch.
std::optional<std::unordered_set<graph::ObjectID>> tagsInUse(const graph::ContextPtr& context) {
    static const graph::PredicatePtr inUse = *graph::Predicate::parse(
        QStringLiteral("SUBQUERY(versions, $v, $v.versionNumber > 0 AND $v.versionState IN {1, 4} "
                       "AND ($v.album == nil OR $v.album.folderState IN {1, 4})).@count > 0"));
    auto request = graph::FetchRequest::forEntity(MOVersionTag::entityName());
    request.predicate = inUse;
    const auto found = context->fetch(request);
    if (!found) {
        devlog::error(
            devlog::Subsystem::Nightloom, "navigators",
            QStringLiteral("Cannot find the tags in use: %1").arg(found.error().localizedDescription()));
        return std::nullopt;
    }
    std::unordered_set<graph::ObjectID> ids;
    for (const auto& object : *found)
        ids.insert(object->objectID());
    return ids;
}

// The tags that label a version that cannot be edited (locked, or in an album that is locked, is
// a system folder or lies below a locked folder): one fetch of the folders and one of the tags.
std::optional<std::unordered_set<graph::ObjectID>> tagsOfLockedVersions(const graph::ContextPtr& context) {
    QVariantList albums;
    for (const auto& folder : contextops::fetchObjectsForEntity<MOFolder>(context, graph::PredicatePtr()))
        if (folder->isLockedOrHasLockedAncestor())
            albums << QVariant::fromValue(folder->objectID());
    const auto predicate =
        albums.isEmpty()
            ? graph::Predicate::parse(QStringLiteral("SUBQUERY(versions, $v, $v.locked == YES).@count > 0"))
            : graph::Predicate::parse(
                  QStringLiteral("SUBQUERY(versions, $v, $v.locked == YES OR $v.album IN %@).@count > 0"),
                  {QVariant(albums)});
    if (!predicate)
        return std::nullopt;
    auto request = graph::FetchRequest::forEntity(MOVersionTag::entityName());
    request.predicate = *predicate;
    const auto found = context->fetch(request);
    if (!found) {
        devlog::error(devlog::Subsystem::Nightloom, "navigators",
                      QStringLiteral("Cannot find the tags of locked versions: %1")
                          .arg(found.error().localizedDescription()));
        return std::nullopt;
    }
    std::unordered_set<graph::ObjectID> ids;
    for (const auto& object : *found)
        ids.insert(object->objectID());
    return ids;
}

} // namespace

TagNavigatorViewController::TagNavigatorViewController(const app::PaneContext& context, QObject* parent)
    : NavigatorViewController(context, parent) {
    setObjectName(QStringLiteral("TagNavigatorViewController"));
    view()->setObjectName(QStringLiteral("tagNavigatorView"));
    OutlineView* outline = outlineView();
    outline->header()->setStretchLastSection(false);
    outline->header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    outline->header()->setSectionResizeMode(CountColumn, QHeaderView::ResizeToContents);
    outline->setDragEnabled(true);
    outline->setAcceptDrops(true);
    outline->setDropIndicatorShown(true);
    outline->setDragDropMode(QAbstractItemView::DragDrop);
    outline->setDefaultDropAction(Qt::MoveAction);
    connect(outline->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selectionDidChange(); });
    outline->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(outline, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { showContextMenu(position); });

    document::subscribe<document::events::WillSelectTag>(
        this, libraryDocument(), [this](const document::events::WillSelectTag& event, const void* sender) {
            if (sender != this)
                willSelectTag(event.uuid);
        });
    document::subscribe<document::events::WillUpdateVersions>(
        this, libraryDocument(), [this](const document::events::WillUpdateVersions& event) {
            willUpdateVersions(event.propertyKeys);
        });
    // Any change (a lock, a version moved or tagged) may change which rows can be edited.
    if (const auto ctx = this->context()) {
        m_observedContext = ctx;
        m_changeObserver = ctx->addObserver(graph::ContextEvent::ObjectsDidChange,
                                            [this](const graph::Changeset&) { m_lockedTags.reset(); });
    }
}

TagNavigatorViewController::~TagNavigatorViewController() {
    if (const auto ctx = m_observedContext.lock(); ctx && m_changeObserver >= 0)
        ctx->removeObserver(m_changeObserver);
}

// ---- Building ----

void TagNavigatorViewController::reloadNodes() {
    auto root = std::make_unique<TreeNode>();
    m_counts.clear();
    m_lockedTags.reset();
    const auto ctx = context();
    if (!ctx) {
        setRootNode(std::move(root));
        return;
    }
    const auto tags = contextops::fetchObjectsForEntity<MOVersionTag>(ctx, graph::PredicatePtr());
    const QString parentKey = MOTag::Key::parent.name();

    // The tree by identity: each tag under the node of its own parent object.
    std::unordered_map<graph::ObjectID, const MOVersionTag*> byID;
    std::unordered_map<graph::ObjectID, graph::ObjectID> parentOf;
    std::unordered_map<graph::ObjectID, std::vector<graph::ObjectID>> childrenOf;
    for (const auto& tag : tags) {
        byID.emplace(tag->objectID(), tag.get());
        const graph::ObjectID parent = tag->objectID(parentKey);
        parentOf.emplace(tag->objectID(), parent);
        if (parent)
            childrenOf[parent].push_back(tag->objectID());
    }

    // Counts for every tag, each subtree added up once.
    const auto inUse = tagsInUse(ctx);
    std::unordered_map<graph::ObjectID, std::uint64_t> counts;
    std::unordered_set<graph::ObjectID> visiting;
    std::function<std::uint64_t(const graph::ObjectID&)> countOf = [&](const graph::ObjectID& id) {
        if (const auto known = counts.find(id); known != counts.end())
            return known->second;
        std::uint64_t total = 0;
        if (!inUse) {
            total = byID.at(id)->count();
        } else if (visiting.insert(id).second) { // a loop stored in the tree counts once
            for (const auto& child : childrenOf[id]) {
                const auto grandchildren = childrenOf.find(child);
                if (grandchildren != childrenOf.end() && !grandchildren->second.empty())
                    total += countOf(child);
                else
                    total += inUse->contains(child) ? 1 : 0;
            }
            visiting.erase(id);
        }
        counts.emplace(id, total);
        return total;
    };

    // A tag is rooted when its chain of parents ends at the top within the fetched tags.
    std::unordered_map<graph::ObjectID, bool> rooted;
    const auto isRooted = [&](graph::ObjectID id) {
        std::vector<graph::ObjectID> chain;
        bool result = false;
        for (std::size_t steps = 0; steps <= byID.size(); ++steps) {
            if (const auto known = rooted.find(id); known != rooted.end()) {
                result = known->second;
                break;
            }
            chain.push_back(id);
            const graph::ObjectID parent = parentOf.at(id);
            if (!parent) {
                result = true;
                break;
            }
            if (!byID.contains(parent))
                break; // a parent of another kind: left out
            id = parent;
        }
        for (const auto& each : chain)
            rooted[each] = result;
        return result;
    };

    const bool flat = filterPredicate() != nullptr;
    std::unordered_map<graph::ObjectID, TreeNode*> nodes;
    std::vector<std::pair<graph::ObjectID, std::unique_ptr<TreeNode>>> made;
    std::unordered_map<const TreeNode*, QString> names;
    for (const auto& tag : tags) {
        const QString name = tag->name();
        if (name.isNull())
            continue;
        if (flat && !filterPredicate()->evaluate(*tag))
            continue;
        if (!flat && !isRooted(tag->objectID()))
            continue;
        auto node = std::make_unique<TreeNode>(tag, tag->uuid());
        nodes.emplace(tag->objectID(), node.get());
        names.emplace(node.get(), name);
        m_counts.emplace(node.get(), countOf(tag->objectID()));
        made.emplace_back(flat ? graph::ObjectID() : parentOf.at(tag->objectID()), std::move(node));
    }
    for (auto& [parent, node] : made) {
        TreeNode* owner = root.get();
        if (parent) {
            const auto found = nodes.find(parent);
            if (found == nodes.end())
                continue; // below a tag without a name
            owner = found->second;
        }
        owner->appendChild(std::move(node));
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    root->sortRecursively(
        [&](const TreeNode& a, const TreeNode& b) { return collator.compare(names[&a], names[&b]) < 0; });
    setRootNode(std::move(root));
}

void TagNavigatorViewController::reloadData() {
    const bool hadSelection = rootNode() && selectedTag();
    NavigatorViewController::reloadData();
    // The chosen tag is gone (removed, or filtered out): the window and the browser follow.
    if (hadSelection && !selectedTag())
        selectionDidChange();
}

std::uint64_t TagNavigatorViewController::countOfNode(const TreeNode* node) const {
    const auto found = m_counts.find(node);
    return found == m_counts.end() ? 0 : found->second;
}

// ---- The outline's questions ----

QVariant TagNavigatorViewController::dataForNode(const TreeNode& node, int column, int role) const {
    const MOVersionTag* tag = tagOf(node);
    if (!tag || node.wasDeleted())
        return {};
    if (column == NameColumn) {
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return tag->name();
        return {};
    }
    if (column == CountColumn) {
        if (role == Qt::DisplayRole) {
            const std::uint64_t count = countOfNode(&node);
            return count > 0 ? QString::number(count) : QString();
        }
        if (role == Qt::TextAlignmentRole)
            return int(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
}

Qt::ItemFlags TagNavigatorViewController::flagsForNode(const TreeNode& node, int column) const {
    Qt::ItemFlags flags = NavigatorViewController::flagsForNode(node, column);
    const MOVersionTag* tag = tagOf(node);
    if (!tag || node.wasDeleted())
        return flags;
    flags |= Qt::ItemIsDropEnabled;
    if (isDocumentUnlocked())
        flags |= Qt::ItemIsDragEnabled;
    if (column == NameColumn && isDocumentUnlocked() && tag->type() == 0 && isEditableRow(*tag))
        flags |= Qt::ItemIsEditable;
    return flags;
}

Qt::ItemFlags TagNavigatorViewController::flagsForRoot() const {
    return Qt::ItemIsDropEnabled;
}

bool TagNavigatorViewController::setDataForNode(TreeNode& node, int column, const QVariant& value) {
    if (column != NameColumn || !tagOf(node))
        return false;
    return renameTag(node, value.toString());
}

// ---- Selection ----

std::shared_ptr<MOVersionTag> TagNavigatorViewController::selectedTag() const {
    if (m_contextMenu) {
        const auto clicked =
            m_clickedTagUUID.isEmpty() ? nullptr : MOVersionTag::tagWithUUID(m_clickedTagUUID, context());
        return clicked && !clicked->isDeleted() ? clicked : nullptr;
    }
    return selectedRowTag();
}

std::shared_ptr<MOVersionTag> TagNavigatorViewController::selectedRowTag() const {
    const QModelIndex index = outline::selectedTreeNode(*outlineView());
    const TreeNode* node = index.isValid() ? model()->nodeOf(index) : nullptr;
    if (!node || node->wasDeleted())
        return nullptr;
    return node->objectAs<MOVersionTag>();
}

TreeNode* TagNavigatorViewController::findNodeWithTagUUID(const QString& uuid) const {
    return findNodeWithUUID(uuid);
}

TreeNode* TagNavigatorViewController::selectTag(const std::shared_ptr<MOTag>& tag) {
    if (!tag)
        return nullptr;
    if (!rootNode())
        reloadData();
    TreeNode* node = findNodeWithTagUUID(tag->uuid());
    if (!node)
        return nullptr;
    selectNode(node);
    return node;
}

void TagNavigatorViewController::selectionDidChange() {
    if (outlineView()->reloading())
        return;
    const auto document = libraryDocument();
    if (!document)
        return;
    track(QStringLiteral("Select Tag"));
    publishSelection();
}

void TagNavigatorViewController::publishSelection() {
    if (app::LibraryWindow* window = libraryDocument() ? libraryWindow() : nullptr)
        window->selectTag(selectedRowTag(), this);
}

void TagNavigatorViewController::showContextMenu(const QPoint& position) {
    OutlineView* outline = outlineView();
    const QModelIndex index = outline->indexAt(position);
    const TreeNode* node = index.isValid() ? model()->nodeOf(index) : nullptr;
    const auto clicked = node && !node->wasDeleted() ? node->objectAs<MOVersionTag>() : nullptr;
    auto* menu = new QMenu(outline);
    menu->setObjectName(QStringLiteral("tagNavigatorContextMenu"));
    // Deleted only after a chosen command has run; until then the commands act on the clicked row.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_contextMenu = menu;
    m_clickedTagUUID = clicked ? clicked->uuid() : QString();
    const std::pair<const char*, QByteArray> items[] = {{QT_TR_NOOP("New Tag"), "addTag"},
                                                        {QT_TR_NOOP("Rename Tag"), "editTag"},
                                                        {QT_TR_NOOP("Remove Tag"), "removeTag"}};
    for (const auto& [title, name] : items) {
        QAction* action = menu->addAction(tr(title));
        action->setProperty(WindowController::ActionNameProperty, name);
        action->setEnabled(validateAction(name, action));
        connect(action, &QAction::triggered, this, [self = QPointer<TagNavigatorViewController>(this), name] {
            if (self)
                performAction(self, name, QVariant());
        });
    }
    menu->popup(outline->viewport()->mapToGlobal(position));
}

void TagNavigatorViewController::willSelectTag(const QString& tagUUID) {
    const auto document = libraryDocument();
    if (!document)
        return;
    selectTag(document::lookUpTag(document, tagUUID));
}

void TagNavigatorViewController::willUpdateVersions(const QVariant& keys) {
    if (!libraryDocument() || !rootNode())
        return;
    if (keys.isNull() || keys.toStringList().contains(tagsKey))
        reloadData();
}

// ---- Commands ----

void TagNavigatorViewController::track(const QString& action) {
    app::LibraryWindow* window = libraryWindow();
    if (window && window->analyticsClient())
        window->analyticsClient()->track(QStringLiteral("View"), action);
}

bool TagNavigatorViewController::isEditable(const MOVersionTag& tag) const {
    const auto versions = tag.versions();
    if (versions.empty())
        return true;
    return MOVersion::triEditableVersions(VersionSet(versions.begin(), versions.end())) == 1;
}

bool TagNavigatorViewController::isEditableRow(const MOVersionTag& tag) const {
    if (!m_lockedTags)
        if (const auto ctx = context())
            m_lockedTags = tagsOfLockedVersions(ctx);
    return m_lockedTags ? !m_lockedTags->contains(tag.objectID()) : isEditable(tag);
}

bool TagNavigatorViewController::canEditTag(const MOVersionTag& tag) const {
    return isDocumentUnlocked() && tag.type() == 0 && isEditable(tag);
}

bool TagNavigatorViewController::canRemoveTag(const MOVersionTag& tag) const {
    return isDocumentUnlocked() && tag.type() != 2 && isEditable(tag);
}

bool TagNavigatorViewController::validateAction(const QByteArray& name, QObject*) {
    if (name == "addTag")
        return isDocumentUnlocked();
    if (name == "editTag") {
        const auto tag = selectedTag();
        return tag && canEditTag(*tag);
    }
    if (name == "removeTag") {
        const auto tag = selectedTag();
        return tag && canRemoveTag(*tag);
    }
    return false;
}

void TagNavigatorViewController::refreshTagNavigator(QVariant) {
    reloadData();
}

void TagNavigatorViewController::addTag(QVariant sender) {
    track(QStringLiteral("Add Tag"));
    const auto ctx = context();
    if (!ctx)
        return;
    const auto manager = undoManager();
    const bool replaying = manager && (manager->isUndoing() || manager->isRedoing());
    if (!replaying && !isDocumentUnlocked())
        return;
    auto created = std::make_shared<std::shared_ptr<MOVersionTag>>();
    const auto refresh = [this, created] {
        reloadData();
        if (!*created)
            return;
        if (TreeNode* node = selectTag(*created))
            outlineView()->edit(model()->indexOf(node, NameColumn));
        created->reset();
    };
    undoableAction("addTag", sender, tr("New Tag"), ReloadLaterOnUndo | ReloadLaterOnRedo, refresh, [&] {
        auto tag = contextops::newObject<MOVersionTag>(ctx);
        if (!tag)
            return false;
        tag->setName(MOVersionTag::uniqueNameWithPrefix(tr("untitled"), ctx));
        tag->setType(0);
        *created = std::move(tag);
        return true;
    });
}

void TagNavigatorViewController::editTag(QVariant) {
    const auto tag = selectedTag();
    if (!tag || !canEditTag(*tag))
        return;
    if (TreeNode* node = findNodeWithTagUUID(tag->uuid()))
        outlineView()->edit(model()->indexOf(node, NameColumn));
}

bool TagNavigatorViewController::renameTag(TreeNode& node, const QString& name) {
    const auto tag = node.objectAs<MOVersionTag>();
    if (!tag || node.wasDeleted() || !canEditTag(*tag))
        return false;
    const QString old = tag->name();
    if (name == old)
        return true;
    // A blank name could never be found again by name; any name a version tag bears (the tag
    // itself included, so a change of letter case only) is taken.
    if (name.trimmed().isEmpty() || MOVersionTag::hasTagWithName(name, context())) {
        devlog::error(
            devlog::Subsystem::Nightloom, "navigators",
            QStringLiteral("Tag cannot be renamed from '%1' to '%2' because the new name already exists")
                .arg(old, name));
        QApplication::beep();
        QTimer::singleShot(0, this, [this, uuid = node.uuid()] {
            if (TreeNode* again = findNodeWithTagUUID(uuid))
                outlineView()->edit(model()->indexOf(again, NameColumn));
        });
        return false;
    }
    tag->setName(name);
    undoableTagUpdate(tag->uuid());
    return true;
}

void TagNavigatorViewController::undoableTagUpdate(QVariant sender) {
    const QString uuid = sender.toString();
    const auto refresh = [this, uuid] {
        if (TreeNode* node = findNodeWithTagUUID(uuid))
            model()->nodeChanged(node);
        const auto tag = MOVersionTag::tagWithUUID(uuid, context());
        if (!tag)
            return;
        const auto versions = tag->versions();
        if (!versions.empty())
            announce(MOVersion::uuidsFromVersions(VersionSet(versions.begin(), versions.end())));
    };
    undoableAction("undoableTagUpdate", sender, tr("Edit Tag"), NoReloadOnFirstRun, refresh, [refresh] {
        refresh();
        return true;
    });
}

void TagNavigatorViewController::announce(const QSet<QString>& versionUUIDs) {
    const auto document = libraryDocument();
    if (!document || versionUUIDs.isEmpty())
        return;
    const VersionSet versions = MOVersion::versionsWithUUIDs(versionUUIDs, context());
    if (!versions.empty())
        document->post(events::DidUpdateVersions{nl::document::versionUUIDs(versions), QVariant(QStringList{tagsKey})}, this);
}

void TagNavigatorViewController::removeTag(QVariant sender) {
    track(QStringLiteral("Remove Tag"));
    const auto ctx = context();
    if (!ctx)
        return;
    const auto manager = undoManager();
    const bool replaying = manager && (manager->isUndoing() || manager->isRedoing());
    // The step keeps the tag's UUID and the versions it had, so that undo and redo announce those
    // whatever is selected then.
    QVariantMap step;
    std::shared_ptr<MOVersionTag> tag;
    if (replaying) {
        step = sender.toMap();
    } else {
        tag = selectedTag();
        if (!tag || !canRemoveTag(*tag))
            return;
        const auto versions = tag->versions();
        const QSet<QString> uuids =
            MOVersion::uuidsFromVersions(VersionSet(versions.begin(), versions.end()));
        step.insert(tagUUIDKey, tag->uuid());
        step.insert(versionsKey, QStringList(uuids.begin(), uuids.end()));
    }
    const QStringList list = step.value(versionsKey).toStringList();
    const QSet<QString> versions(list.begin(), list.end());
    const auto refresh = [this, versions] {
        reloadData();
        announce(versions);
    };
    undoableAction("removeTag", step, tr("Remove Tag"), ReloadLaterOnUndo | ReloadLaterOnRedo, refresh, [&] {
        // The children stay, under the tag's parent, in the same step (deleting a tag deletes its
        // children).
        const auto parent = tag->parent();
        for (const auto& child : tag->children())
            child->setParent(parent);
        ctx->deleteObject(tag);
        return true;
    });
}

// ---- Moving ----

bool TagNavigatorViewController::moveTag(const std::shared_ptr<MOVersionTag>& tag,
                                         const std::shared_ptr<MOVersionTag>& parent) {
    if (!tag)
        return false;
    const auto manager = undoManager();
    const auto former = std::dynamic_pointer_cast<MOVersionTag>(tag->parent());
    const auto registerBack = [this, manager, uuid = tag->uuid(),
                               formerUUID = former ? former->uuid() : QString()] {
        if (!manager)
            return;
        manager->registerUndo(this, [self = QPointer<TagNavigatorViewController>(this), uuid, formerUUID] {
            if (!self)
                return;
            const auto ctx = self->context();
            self->moveTag(MOVersionTag::tagWithUUID(uuid, ctx),
                          formerUUID.isEmpty() ? nullptr : MOVersionTag::tagWithUUID(formerUUID, ctx));
        });
    };
    // The rebuild waits for the next turn: during undo and redo the context puts the parent back
    // after this call.
    const auto reloadLater = [this] {
        dispatch::Queue::main()->async([self = QPointer<TagNavigatorViewController>(this)] {
            if (self)
                self->reloadData();
        });
    };
    if (manager && (manager->isUndoing() || manager->isRedoing())) {
        registerBack();
        reloadLater();
        return true;
    }
    if (!tag->setParent(parent))
        return false;
    registerBack();
    if (manager)
        manager->setActionName(tr("Move Tag"));
    reloadLater();
    return true;
}

// ---- Dragging ----

QMimeData* TagNavigatorViewController::dragDataForNodes(const std::vector<TreeNode*>& nodes) {
    const auto ctx = context();
    if (!ctx || nodes.empty() || !isDocumentUnlocked())
        return nullptr;
    const MOVersionTag* tag = tagOf(*nodes.front());
    if (!tag || nodes.front()->wasDeleted())
        return nullptr;
    const QJsonObject payload{{documentKey, contextops::libraryURL(ctx).toLocalFile()},
                              {tagUUIDKey, tag->uuid()}};
    auto* data = new QMimeData;
    data->setData(kDragType, QJsonDocument(payload).toJson(QJsonDocument::Compact));
    return data;
}

std::shared_ptr<MOVersionTag> TagNavigatorViewController::tagFromDragData(const QMimeData* data) const {
    const auto ctx = context();
    if (!ctx || !data || !data->hasFormat(kDragType))
        return nullptr;
    const QJsonDocument json = QJsonDocument::fromJson(data->data(kDragType));
    if (!json.isObject())
        return nullptr;
    const QJsonObject payload = json.object();
    if (payload.value(documentKey).toString() != contextops::libraryURL(ctx).toLocalFile())
        return nullptr;
    const QString uuid = payload.value(tagUUIDKey).toString();
    if (uuid.isEmpty())
        return nullptr;
    auto tag = MOVersionTag::tagWithUUID(uuid, ctx);
    return tag && !tag->isDeleted() ? tag : nullptr;
}

QStringList TagNavigatorViewController::dragTypes() const {
    return {kDragType, browser::VersionUUIDsMimeType};
}

bool TagNavigatorViewController::canDropData(const QMimeData* data, TreeNode* target) const {
    if (!isDocumentUnlocked() || !target)
        return false;
    if (const VersionSet versions = droppedVersions(data); !versions.empty()) {
        const auto tag = target->objectAs<MOVersionTag>();
        return tag && !target->wasDeleted() && MOVersion::triEditableVersions(versions) == 1 &&
               std::ranges::any_of(versions, [&](const auto& version) { return !carries(*version, tag); });
    }
    const auto tag = tagFromDragData(data);
    if (!tag)
        return false;
    const auto parent = target->objectAs<MOVersionTag>();
    if (target->representedObject() && (!parent || target->wasDeleted()))
        return false;
    // Not onto the tag itself or into its subtree, and not where it is already.
    if (parent && (parent->objectID() == tag->objectID() || parent->hasAncestor(*tag)))
        return false;
    const auto current = tag->parent();
    return (current ? current->objectID() : graph::ObjectID()) !=
           (parent ? parent->objectID() : graph::ObjectID());
}

bool TagNavigatorViewController::dropData(const QMimeData* data, TreeNode* target) {
    // Checked again: the library or the tree may have changed since the drag was checked.
    if (!canDropData(data, target))
        return false;
    if (const VersionSet versions = droppedVersions(data); !versions.empty())
        return tagVersions(target->objectAs<MOVersionTag>(), versions);
    return moveTag(tagFromDragData(data), target->objectAs<MOVersionTag>());
}

// ---- Tagging versions ----

bool TagNavigatorViewController::tagVersions(const std::shared_ptr<MOVersionTag>& tag,
                                             const VersionSet& versions) {
    if (!tag || versions.empty() || !isDocumentUnlocked() || MOVersion::triEditableVersions(versions) != 1)
        return false;
    QStringList uuids;
    for (const auto& version : versions)
        if (!carries(*version, tag))
            uuids << version->uuid();
    if (uuids.isEmpty())
        return false;
    track(QStringLiteral("Tag Versions"));
    tagVersions(QVariantMap{{tagUUIDKey, tag->uuid()}, {versionsKey, uuids}});
    return true;
}

void TagNavigatorViewController::tagVersions(QVariant sender) {
    // The step keeps UUIDs: undo and redo (the context puts the tags back) announce those versions.
    const QVariantMap step = sender.toMap();
    const QStringList list = step.value(versionsKey).toStringList();
    const QSet<QString> uuids(list.begin(), list.end());
    const auto refresh = [this, uuids] {
        reloadData();
        announce(uuids);
    };
    undoableAction("tagVersions", step, tr("Add Tag"), ReloadLaterOnUndo | ReloadLaterOnRedo, refresh, [&] {
        const auto ctx = context();
        const auto tag = MOVersionTag::tagWithUUID(step.value(tagUUIDKey).toString(), ctx);
        if (!tag)
            return false;
        for (const auto& version : MOVersion::versionsWithUUIDs(uuids, ctx))
            version->addToTags(tag);
        return true;
    });
}

} // namespace nl::navigators
