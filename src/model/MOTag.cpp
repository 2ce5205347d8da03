/*
 * Keeps named tags in a tree, finds or creates them by name, fills a new library with built-in
 * tags and counts the tags in use. The two linking methods, setParent and addToChildren, first
 * walk upwards with hasAncestor and refuse a link that would close a loop, and the tree builders
 * attach children through addToChildren. Walks over the stored tree still carry a set of visited
 * object IDs, because a loop may already be in the data. The count walks down to the leaves and
 * asks one ShownLeafTest, shared by the whole walk, about each leaf it reaches. No method here
 * saves the context, so that stays with the caller.
 */
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/PropertyList.h"
#include "platform/graph/Context.h"

#include <unordered_set>

#include <QFile>

namespace nl {

using graph::ObjectID;

namespace {

const char* const tagCategory = "MOTag";
// The built-in version tag tree, compiled into the program from resources/Tag.plist.
const QString tagTreeResource = QStringLiteral(":/model/Tag.plist");

// Only writes the log entry; the callers return false themselves and leave both tags as they were.
void refuseMove(const MOTag& tag, const MOTag& parent) {
    devlog::error(devlog::Subsystem::Nightloom, tagCategory,
                  QStringLiteral("Refusing to move tag '%1' below '%2': it would become its own ancestor")
                      .arg(tag.name(), parent.name()));
}

} // namespace

// ---- Tree ----

bool MOTag::hasAncestor(const MOTag& tag) const {
    // The visited set ends the walk in a tree that was stored with a loop.
    std::unordered_set<ObjectID> visited{objectID()};
    // The walk starts at the parent, so a tag is not its own ancestor unless the stored tree has a
    // loop through it.
    for (ObjectID id = objectID(MOTag::Key::parent); id;) {
        if (id == tag.objectID())
            return true;
        // This comes after the comparison with the wanted tag: in a loop that leads back to the
        // start, the start is still recognised when it is the tag asked for.
        if (!visited.insert(id).second)
            return false;
        auto above = std::dynamic_pointer_cast<MOTag>(managedObjectContext()->objectWithID(id));
        if (!above)
            return false;
        id = above->objectID(MOTag::Key::parent);
    }
    return false;
}

std::shared_ptr<MOTag> MOTag::parent() const {
    return object<MOTag>(Key::parent);
}
std::vector<std::shared_ptr<MOTag>> MOTag::children() const {
    return related<MOTag>(Key::children);
}
// Needs no ancestor check, since taking a link away cannot close a loop.
void MOTag::removeFromChildren(const std::shared_ptr<MOTag>& object) {
    removeObject(Key::children, object);
}

// A null parent passes the check and makes the tag a root. With A above B above C, A.setParent(C)
// is refused: the walk from C meets B, then A. False means nothing was changed.
bool MOTag::setParent(const std::shared_ptr<MOTag>& object) {
    if (object && (object->objectID() == objectID() || object->hasAncestor(*this))) {
        refuseMove(*this, *object);
        return false;
    }
    setObject(MOTag::Key::parent.name(), object);
    return true;
}

// The same rule as in setParent seen from the other end: here this tag is the new parent, so it is
// this tag's ancestors that must not include the object. Unlike setParent, null is refused,
// without a log entry.
bool MOTag::addToChildren(const std::shared_ptr<MOTag>& object) {
    if (!object)
        return false;
    if (object->objectID() == objectID() || hasAncestor(*object)) {
        refuseMove(*object, *this);
        return false;
    }
    addObject(MOTag::Key::children.name(), object);
    return true;
}

// Collects the tags below this one with an explicit stack instead of recursion. The last child
// pushed is taken first, so callers should not rely on an order among siblings. This tag's own ID
// is in the seen set from the start, which keeps it out of the result even when a stored loop
// leads back to it.
std::vector<std::shared_ptr<MOTag>> MOTag::descendents() const {
    std::vector<std::shared_ptr<MOTag>> result;
    std::unordered_set<ObjectID> seen{objectID()};
    std::vector<std::shared_ptr<MOTag>> pending = children();
    while (!pending.empty()) {
        std::shared_ptr<MOTag> tag = std::move(pending.back());
        pending.pop_back();
        if (!seen.insert(tag->objectID()).second)
            continue;
        // The children are pushed before the tag is moved into the result, because the move leaves
        // the local pointer empty.
        for (auto& child : tag->children())
            pending.push_back(std::move(child));
        result.push_back(std::move(tag));
    }
    return result;
}

// ---- Lookups ----

std::shared_ptr<MOTag> MOTag::findTag(const QString& entity, const QString& key, const QString& value,
                                      const std::shared_ptr<graph::Context>& context) {
    // Names match regardless of case and diacritics, so "cafe" finds "Café"; values of other keys
    // must be equal exactly. When several tags match, the first one fetched is returned.
    const QString format =
        key == QLatin1String("name") ? QStringLiteral("%K ==[cd] %@") : QStringLiteral("%K == %@");
    const auto found = contextops::fetchObjectsForEntityName(context, entity, format, {key, value});
    return found.empty() ? nullptr : std::dynamic_pointer_cast<MOTag>(found.front());
}

QString MOTag::uniqueNameWithPrefix(const QString& entity, const QString& prefix,
                                    const std::shared_ptr<graph::Context>& context) {
    // The names in use, folded as the lookup by name compares them; the candidates are the
    // prefix and the prefix with a number appended (never a format made from the prefix).
    constexpr int folding = graph::caseInsensitive | graph::diacriticInsensitive;
    // One fetch collects the names that begin with the prefix, and the candidates are then tested
    // in memory. With "Tag" and "tag2" in use, the prefix "Tag" gives "Tag3".
    QSet<QString> taken;
    for (const auto& object : contextops::fetchObjectsForEntityName(
             context, entity, QStringLiteral("%K BEGINSWITH[cd] %@"), {MOTag::Key::name.name(), prefix}))
        taken.insert(graph::foldText(object->value(MOTag::Key::name.name()).toString(), folding));
    if (!taken.contains(graph::foldText(prefix, folding)))
        return prefix;
    // Numbering starts at 2, the bare prefix standing for the first. The loop ends because the set
    // of taken names is finite. The name is not reserved: it stays free only until some tag takes
    // it.
    for (int n = 2;; ++n) {
        const QString candidate = prefix + QString::number(n);
        if (!taken.contains(graph::foldText(candidate, folding)))
            return candidate;
    }
}

QStringList MOTag::allNames(const QString& entity, const std::shared_ptr<graph::Context>& context) {
    QStringList names;
    context->performAndWait([&] {
        auto request = graph::FetchRequest::forEntity(entity);
        request.sortDescriptors = {{MOTag::Key::name.name(), true}};
        auto found = context->fetch(request);
        if (!found) {
            devlog::error(
                QStringLiteral("Fetch of %1 failed: %2").arg(entity, found.error().localizedDescription()));
            // Leaves only the block, so a failed fetch gives the caller an empty list, the same as
            // an entity without named tags.
            return;
        }
        for (const auto& tag : *found) {
            const QVariant name = tag->value(MOTag::Key::name.name());
            if (!name.isNull())
                names << name.toString();
        }
    });
    return names;
}

// Finds or creates one tag per name, in the order of the names. The type is given only to tags
// created here; a tag that was found keeps its own. The match ignores case but not diacritics,
// which is stricter than findTag.
std::vector<std::shared_ptr<MOTag>> MOTag::tagsWithNames(const QString& entity, const QStringList& names,
                                                         const std::shared_ptr<graph::Context>& context,
                                                         int type) {
    std::vector<std::shared_ptr<MOTag>> result;
    std::unordered_set<ObjectID> seen;
    for (const QString& name : names) {
        const auto found = contextops::fetchObjectsForEntityName(context, entity, QStringLiteral("%K ==[c] %@"),
                                                              {MOTag::Key::name.name(), name});
        std::shared_ptr<MOTag> tag =
            found.empty() ? nullptr : std::dynamic_pointer_cast<MOTag>(found.front());
        if (!tag) {
            tag = std::dynamic_pointer_cast<MOTag>(contextops::newObject(context, entity));
            // A name whose tag cannot be made is skipped, so the result can be shorter than the
            // list of names.
            if (!tag)
                continue;
            tag->setName(name);
            tag->setType(type);
        }
        // Names that lead to the same tag yield it once, at the place of the first of them.
        if (seen.insert(tag->objectID()).second)
            result.push_back(std::move(tag));
    }
    return result;
}

// ---- Folder tags ----

void MOFolderTag::initLibrary(const std::shared_ptr<graph::Context>& context) {
    // A new library has no built-in folder tags; descriptions added here are made with type 2.
    static const QVariantList builtIn;
    for (const QVariant& description : builtIn)
        newTag(context, description.toMap(), 2);
}

// Builds the tag and, by recursion, the tags of its "children" list, all with the same type. No
// lookup by name takes place: calling this twice with one description makes two sets of tags,
// unlike MOVersionTag::newTag. A child that cannot be made is left out and its siblings are still
// added.
std::shared_ptr<MOFolderTag> MOFolderTag::newTag(const std::shared_ptr<graph::Context>& context,
                                                 const QVariantMap& description, int type) {
    auto tag = contextops::newObject<MOFolderTag>(context);
    if (!tag)
        return nullptr;
    tag->setName(description.value(QStringLiteral("name")).toString());
    tag->setType(type);
    for (const QVariant& child : description.value(QStringLiteral("children")).toList())
        if (auto made = newTag(context, child.toMap(), type))
            tag->addToChildren(made);
    return tag;
}

std::vector<std::shared_ptr<MOFolderTag>>
MOFolderTag::tagWithNames(const QStringList& names, const std::shared_ptr<graph::Context>& context,
                          int type) {
    std::vector<std::shared_ptr<MOFolderTag>> result;
    for (auto& tag : tagsWithNames(entityName(), names, context, type))
        result.push_back(std::dynamic_pointer_cast<MOFolderTag>(tag));
    return result;
}

// ---- Version tags ----

Expected<QVariantMap> MOVersionTag::initialTagTree() {
    QFile file(tagTreeResource);
    if (!file.open(QIODevice::ReadOnly))
        return fail(
            Error::cocoa(Error::fileReadNoSuchFile, QStringLiteral("The tag tree resource is missing.")));
    auto tree = property_list::readXML(file.readAll());
    if (!tree)
        return fail(tree.error());
    // Checked before the conversion because toMap() gives an empty map for a value such as a list
    // or a string, which would pass for a valid tree without tags.
    if (tree->typeId() != QMetaType::QVariantMap)
        return fail(Error::cocoa(Error::fileReadCorruptFile,
                                 QStringLiteral("The tag tree resource is not a dictionary.")));
    return tree->toMap();
}

void MOVersionTag::initLibrary(const std::shared_ptr<graph::Context>& context) {
    auto tree = initialTagTree();
    // The failure ends in the log and is not passed on; the library then simply gets no tags from
    // the tree.
    if (!tree) {
        devlog::error(devlog::Subsystem::Nightloom, tagCategory,
                      QStringLiteral("Failed to read the initial tag tree: %1")
                          .arg(tree.error().localizedDescription()));
        return;
    }
    initLibrary(context, *tree);
}

// Each key is a tag name and its value the map of the tags below it. A name may occur both below
// another tag and at the top level; clearing the parent afterwards makes the top level win. With
// {A: {B}, B}, B is first put below A and then made a root.
void MOVersionTag::initLibrary(const std::shared_ptr<graph::Context>& context, const QVariantMap& tree) {
    for (auto it = tree.begin(); it != tree.end(); ++it)
        if (auto tag = newTag(context, it.key(), 2, it.value().toMap()))
            tag->setParent(nullptr);
}

// Reuses a tag whose name matches apart from case and overwrites its name and type with the ones
// given. Each child is built with its whole subtree before it is linked to this tag.
std::shared_ptr<MOVersionTag> MOVersionTag::newTag(const std::shared_ptr<graph::Context>& context,
                                                   const QString& name, int type,
                                                   const QVariantMap& children) {
    const auto found = contextops::fetchObjectsForEntityName(
        context, entityName(), QStringLiteral("%K ==[c] %@"), {MOTag::Key::name.name(), name});
    auto tag = found.empty() ? contextops::newObject<MOVersionTag>(context)
                             : std::dynamic_pointer_cast<MOVersionTag>(found.front());
    if (!tag)
        return nullptr;
    tag->setName(name);
    tag->setType(type);
    // A name met again is the same tag: it moves below the parent built last, unless that parent
    // lies below it (then the move is refused and the tree stays a tree).
    for (auto it = children.begin(); it != children.end(); ++it)
        if (auto child = newTag(context, it.key(), type, it.value().toMap()))
            tag->addToChildren(child);
    return tag;
}

std::vector<std::shared_ptr<MOVersionTag>>
MOVersionTag::tagWithNames(const QStringList& names, const std::shared_ptr<graph::Context>& context,
                           int type) {
    std::vector<std::shared_ptr<MOVersionTag>> result;
    for (auto& tag : tagsWithNames(entityName(), names, context, type))
        result.push_back(std::dynamic_pointer_cast<MOVersionTag>(tag));
    return result;
}

namespace {

// A version the badge counts: visible (number above 0), in the library or the favorites, and in
// an album of the library or the favorites (or in none, which counts as the library).
bool isShownVersion(const MOVersion& version) {
    if (version.versionNumber() <= 0)
        return false;
    const int state = version.versionState();
    if (state != 1 && state != 4)
        return false;
    const auto album = version.album();
    const int folderState = album ? album->folderState() : 1;
    return folderState == 1 || folderState == 4;
}

// Whether a leaf tag labels a shown version. Over an unchanged chain of contexts the store answers
// with one EXISTS query per leaf, driven by the join table's index on the tag; while changes are
// pending (which the stored rows do not show) the leaf's own versions are read until the first
// shown one.
class ShownLeafTest {
public:
    // Looks at the context and its parents in turn, each on its own queue, and stops at the first
    // with pending changes. This happens once, at construction, so the test is meant for a single
    // count and not for keeping while the context is edited.
    explicit ShownLeafTest(const graph::ContextPtr& context) : m_context(context) {
        for (graph::Context* c = context.get(); c && m_useStore; c = c->parent().get())
            c->performAndWait([&] { m_useStore = !c->hasChanges(); });
    }

    bool operator()(const MOVersionTag& leaf) {
        if (m_useStore) {
            if (auto stored = storeAnswer(leaf))
                return *stored;
            // After one failed query the remaining leaves are read directly too, so the failure is
            // logged once and not for every leaf.
            m_useStore = false;
        }
        for (const auto& version : leaf.versions())
            if (isShownVersion(*version))
                return true;
        return false;
    }

private:
    // An empty optional means the store gave no answer, which is different from false, a leaf
    // without shown versions.
    std::optional<bool> storeAnswer(const MOVersionTag& leaf) const {
        // States the same conditions as isShownVersion; a change to one must be made in the other,
        // or the count would depend on whether changes are pending. The query is parsed once and
        // bound to a leaf on each call.
        static const graph::PredicatePtr query = *graph::Predicate::parse(QStringLiteral(
            "SELF == $tag AND SUBQUERY(versions, $v, $v.versionNumber > 0 AND $v.versionState IN {1, 4} "
            "AND ($v.album == nil OR $v.album.folderState IN {1, 4})).@count > 0"));
        auto bound =
            query->withSubstitutionVariables({{QStringLiteral("tag"), QVariant::fromValue(leaf.objectID())}});
        if (!bound)
            return std::nullopt;
        auto request = graph::FetchRequest::forEntity(MOVersionTag::entityName(), false);
        request.predicate = *bound;
        auto counted = m_context->count(request);
        if (!counted) {
            devlog::error(devlog::Subsystem::Nightloom, tagCategory,
                          QStringLiteral("Count of tagged versions failed: %1")
                              .arg(counted.error().localizedDescription()));
            return std::nullopt;
        }
        return *counted > 0;
    }

    graph::ContextPtr m_context;
    // Goes from true to false and never back during the life of the test.
    bool m_useStore = true;
};

// Counts tags, not versions: a leaf with fifty shown versions adds 1. A tag with children adds
// only what lies below it, even if it labels versions itself. For a root with A (leaves x and y)
// and leaf z, where x and z have shown versions, the total is 2.
std::uint64_t countBelow(const MOTag& tag, std::unordered_set<ObjectID>& visited, ShownLeafTest& shown) {
    std::uint64_t total = 0;
    for (const auto& child : tag.children()) {
        if (!visited.insert(child->objectID()).second)
            continue; // a tree stored with a loop: each tag counts once
        if (!child->objectIDs(MOTag::Key::children).empty())
            total += countBelow(*child, visited, shown);
        else if (auto leaf = std::dynamic_pointer_cast<MOVersionTag>(child); leaf && shown(*leaf))
            ++total;
    }
    return total;
}

} // namespace

// Covers the tags below this one only, so a tag without children answers 0 whatever versions it
// labels.
std::uint64_t MOVersionTag::count() const {
    ShownLeafTest shown(managedObjectContext());
    std::unordered_set<ObjectID> visited{objectID()};
    return countBelow(*this, visited, shown);
}

} // namespace nl
