// The browser's refresh: the library's processed changes applied to the shown list, reading only
// the versions they concern.

#include "browser/BrowserController.h"
#include "browser/PopUpButton.h"
#include "browser/VersionListModel.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOSmartAlbum.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "platform/graph/Context.h"
#include "platform/graph/PredicateEvaluator.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <QLocale>
#include <QRegularExpression>
#include <QSet>

namespace nl::browser {

namespace {
namespace refresh {

using graph::ChangeOperation;
using graph::ObjectChange;
using graph::ObjectID;

// Keys of a folder whose change can change which versions show or where: the folder state (the
// versions' derived one), the name (the album column), the stacks, the place in the tree and
// the kind. Counters, dates, labels and the rest change no row.
bool touchesVersions(const QStringList& keys) {
    static const QSet<QString> relevant{QStringLiteral("name"),          QStringLiteral("folderType"),
                                        QStringLiteral("folderSubtype"), QStringLiteral("folderState"),
                                        QStringLiteral("parent"),        QStringLiteral("children"),
                                        QStringLiteral("stacks")};
    for (const QString& key : keys)
        if (relevant.contains(key))
            return true;
    return false;
}

// The derived key of the entity or of one of its subentities, or null.
const graph::DerivedKeyDescription* derivedKey(const graph::EntityDescription& entity, const QString& name) {
    if (const auto* key = entity.derivedKey(name))
        return key;
    for (const graph::EntityDescription* sub : entity.subentities())
        if (const auto* key = derivedKey(*sub, name))
            return key;
    return nullptr;
}

// The keys of the versions that decide whether the query takes them and where the order puts
// them. Every key of the predicates' paths goes in (those of other objects too, which only adds
// to the set); a derived key adds the keys of the version's own row it reads, told by its SQL
// form (which agrees with its value): the row's columns it and its joins name. Unknown (`add`
// false) when a derived key has no SQL form or joins objects other than stacks and folders,
// whose changes the refresh does not trace to their versions.
struct KeysRead {
    const graph::Model& model;
    const graph::EntityDescription& versions;
    QSet<QString> keys;

    bool add(const QString& name) {
        keys.insert(name);
        const graph::DerivedKeyDescription* derived = derivedKey(versions, name);
        if (!derived)
            return true;
        if (derived->sqlExpression.isEmpty())
            return false;
        static const QRegularExpression column(QStringLiteral(R"re(\$t\."([^"]+)")re"));
        auto addColumns = [&](const QString& sql) {
            for (const QRegularExpressionMatch& match : column.globalMatch(sql))
                keys.insert(match.captured(1));
        };
        addColumns(derived->sqlExpression);
        for (const graph::DerivedKeyJoin& join : derived->sqlJoins) {
            const graph::EntityDescription* to = join.resolved;
            if (!to || !(to->isKindOf(model.entity(MOStack::entityName())) ||
                         to->isKindOf(model.entity(MOFolder::entityName()))))
                return false;
            addColumns(join.condition);
        }
        return true;
    }
    bool add(const graph::PredicateNode& node) {
        if (!add(node.left.get()) || !add(node.right.get()))
            return false;
        for (const auto& child : node.children)
            if (!add(*child))
                return false;
        return true;
    }
    bool add(const graph::PredicateExpression* e) {
        if (!e)
            return true;
        for (const QString& key : e->keys)
            if (!add(key))
                return false;
        if (!add(e->operand.get()) || (e->predicate && !add(*e->predicate)))
            return false;
        for (const auto& member : e->members)
            if (!add(member.get()))
                return false;
        return true;
    }
};

// The keys the candidates' and the query's predicates and the order (its column, then the
// exposure date, name, number and UUID) read of a version; none when not known.
std::optional<QSet<QString>> keysRead(const std::vector<const graph::Predicate*>& predicates,
                                      const VersionSortOrder& order, const graph::Model& model) {
    KeysRead read{model,
                  *model.entity(MOVersion::entityName()),
                  {QStringLiteral("exposureDate"), QStringLiteral("name"), QStringLiteral("versionNumber"),
                   QStringLiteral("uuid")}};
    if (!read.add(order.keyPath().section(u'.', 0, 0)))
        return std::nullopt;
    for (const graph::Predicate* predicate : predicates)
        if (predicate && !read.add(*predicate->root()))
            return std::nullopt;
    return std::move(read.keys);
}

// The versions of the changes: changed versions themselves, the members and stack version of a
// changed stack, those of every stack of an album whose relevant keys changed. `fetch` turns on
// for a change whose versions cannot be told: a smart album or a plain folder that changed (a
// predicate, a subtree), and any other object while the query reads more than versions, stacks
// and albums (an editor's filter, a smart album or folder shown, the tag or source-folder
// navigator, a column through the master).
//
// Each version is kept with whether the query must answer for it again: not when every change
// was an update of the version's own keys that the query and the order do not read (`readKeys`,
// when known), which leaves it where it is, shown or not.
struct Tracer {
    const graph::ContextPtr& context;
    const graph::Model& model;
    bool readsOtherObjects = false;
    const std::optional<QSet<QString>>& readKeys;
    std::unordered_map<ObjectID, bool> versions; // the ID, and whether to evaluate it
    bool fetch = false;

    const graph::EntityDescription* entity(const QString& name) const { return model.entity(name); }

    void evaluate(const ObjectID& id) { versions.insert_or_assign(id, true); }

    // The changes of one kind (an undo of thousands of versions) name the same keys: the last
    // list's answer is kept.
    QStringList lastKeys;
    bool lastReadsAny = true;

    bool readsAny(const QStringList& keys) {
        if (!readKeys || keys.isEmpty())
            return true;
        if (keys != lastKeys) {
            lastKeys = keys;
            lastReadsAny =
                std::ranges::any_of(keys, [&](const QString& key) { return readKeys->contains(key); });
        }
        return lastReadsAny;
    }

    void stackVersions(const ObjectID& stackID) {
        const auto stack = context->existingObjectWithID(stackID);
        if (!stack || (*stack)->isDeleted())
            return;
        for (const ObjectID& id : (*stack)->objectIDs(MOStack::Key::versions.index))
            evaluate(id);
        if (const ObjectID stackVersion = (*stack)->objectID(MOStack::Key::stackVersion.index))
            evaluate(stackVersion);
    }

    void trace(const ObjectChange& change) {
        const graph::EntityDescription* kind = change.id.entity();
        if (!kind) {
            fetch = true;
        } else if (kind->isKindOf(entity(MOVersion::entityName()))) {
            if (change.operation != ChangeOperation::Update || readsAny(change.keys))
                evaluate(change.id);
            else
                versions.try_emplace(change.id, false);
        } else if (kind->isKindOf(entity(MOStack::entityName()))) {
            if (change.operation != ChangeOperation::Delete) // its versions changed their own stack
                stackVersions(change.id);
        } else if (kind->isKindOf(entity(MOFolder::entityName()))) {
            if (!touchesVersions(change.keys) && !readsOtherObjects)
                return;
            if (!kind->isKindOf(entity(MOAlbum::entityName())) || readsOtherObjects) {
                fetch = true;
                return;
            }
            if (change.operation == ChangeOperation::Delete)
                return; // its stacks went with it, and their versions changed
            if (const auto album = context->existingObjectWithID(change.id); album && !(*album)->isDeleted())
                for (const ObjectID& stack : (*album)->objectIDs(MOAlbum::Key::stacks.index))
                    stackVersions(stack);
        } else if (readsOtherObjects) {
            fetch = true;
        }
    }
};

// The query reads objects other than versions, stacks and albums, whose changes a refresh
// cannot trace to versions.
bool readsOtherObjects(const BrowserQueryState& query, const VersionSortOrder& order) {
    if (query.filterPredicate || query.navigatorType != app::NavigatorType::Library)
        return true;
    // A smart album, or a folder whose subtree the candidates follow (the system folders select
    // by state).
    if (const auto& folder = query.folder; folder && !std::dynamic_pointer_cast<MOAlbum>(folder)) {
        const int subtype = folder->folderSubtype();
        if (subtype != 1 && subtype != 2 && subtype != 3)
            return true;
    }
    return order.keyPath().startsWith(QLatin1String("master."));
}

} // namespace refresh
} // namespace

void BrowserController::noteChanges(const graph::Changeset& changes) {
    if (const auto context = m_observedContext.lock())
        m_seenChangeCount = context->changeCount();
    // A renamed or deleted folder, tag or stack shown here is named anew.
    refreshFocusText();
    if (!m_fetch || m_changesNeedFetch)
        return; // the next reload fetches anyway
    m_changes.insert(m_changes.end(), changes.changes.begin(), changes.changes.end());
    // Past a size a fetch is cheaper than tracing, and the list stops growing.
    if (m_changes.size() > std::max<std::size_t>(100'000, 4 * m_model->versions().size())) {
        m_changes.clear();
        m_changesNeedFetch = true;
    }
}

bool BrowserController::applyChanges(const std::shared_ptr<graph::Context>& context) {
    // Changes no changeset told (objects refreshed from the store, a rollback) need a fetch.
    if (m_changesNeedFetch || context->changeCount() != m_seenChangeCount)
        return false;
    if (m_changes.empty() && m_shownOrder == currentOrder()) {
        showVersions(m_model->versions(), {}); // nothing changed: the views draw their badges again
        return true;
    }
    const auto* versionEntity = context->model().entity(MOVersion::entityName());
    const graph::PredicatePtr candidatePredicate =
        BrowserQuery::candidatePredicate(m_fetch->query, *versionEntity);
    const graph::PredicatePtr filterPredicate = BrowserQuery::predicate(m_fetch->query, context);
    // Versions whose changes the query and the order do not read stay as they are: only when the
    // order is the one shown (a new order places every version again).
    std::optional<QSet<QString>> readKeys;
    if (m_shownOrder == currentOrder())
        readKeys = refresh::keysRead({candidatePredicate.get(), filterPredicate.get()}, m_sortOrder,
                                     context->model());
    refresh::Tracer tracer{context, context->model(), refresh::readsOtherObjects(m_fetch->query, m_sortOrder),
                           readKeys};
    tracer.versions.reserve(m_changes.size()); // most changes are of versions
    for (const graph::ObjectChange& change : m_changes) {
        tracer.trace(change);
        if (tracer.fetch)
            return false;
    }
    m_changes.clear();

    // The shown versions without the changed ones, then those of the changed ones the query
    // takes now, put into the order.
    std::optional<graph::PredicateEvaluator> candidates;
    if (candidatePredicate)
        candidates.emplace(candidatePredicate);
    const graph::PredicateEvaluator filter(filterPredicate);
    std::vector<std::shared_ptr<MOVersion>> kept, added, changed;
    kept.reserve(m_model->versions().size());
    auto evaluate = [&](std::shared_ptr<MOVersion> version) {
        if ((!candidates || candidates->evaluate(*version)) && filter.evaluate(*version))
            added.push_back(version);
        changed.push_back(std::move(version));
    };
    // A changed version the list shows is at hand; a fault is left to the look-up below, which
    // tells whether its row is still there.
    for (const auto& version : m_model->versions()) {
        const auto traced = tracer.versions.find(version->objectID());
        if (traced == tracer.versions.end()) {
            kept.push_back(version);
        } else if (version->isFault()) {
            traced->second = true; // shown: the look-up below tells whether it is still there
        } else {
            const bool again = traced->second;
            tracer.versions.erase(traced);
            if (version->isDeleted()) {
                continue;
            } else if (again) {
                evaluate(version);
            } else { // in its place, its texts drawn again
                kept.push_back(version);
                changed.push_back(version);
            }
        }
    }
    // The rest is not shown: only those the query must answer for again.
    for (const auto& [id, again] : tracer.versions) {
        if (!again)
            continue;
        const auto object = context->existingObjectWithID(id);
        if (!object)
            continue; // deleted
        auto version = std::dynamic_pointer_cast<MOVersion>(*object);
        if (!version || version->isDeleted())
            continue;
        evaluate(std::move(version));
    }
    if (m_shownOrder == currentOrder()) {
        m_sortOrder.merge(kept, std::move(added), m_nameKeys);
    } else {
        kept.insert(kept.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        m_sortOrder.sort(kept, m_nameKeys);
    }
    showVersions(std::move(kept), changed);
    return true;
}

std::pair<VersionSortOrder, QString> BrowserController::currentOrder() const {
    return {m_sortOrder, QLocale().name()};
}

void BrowserController::showVersions(std::vector<std::shared_ptr<MOVersion>> versions,
                                     const std::vector<std::shared_ptr<MOVersion>>& changed) {
    m_shownOrder = currentOrder();
    handOrderToWindow();
    m_model->applyVersions(std::move(versions), changed);
    updateLabel();
    m_filterPopup->selectItemWithTag(m_query.filterType);
    emit reloaded();
    selectFirstIfFocusHidden();
}

} // namespace nl::browser
