// Albums: creation along paths, lookups below a parent, the album's versions and membership,
// grouping versions by album, moving and copying versions in with the state counters, removing
// them, copying an album with its stacks and merging one album into another.

#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/graph/Context.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace nl {

namespace {

const char* const albumCategory = "MOAlbum";

void logError(const QString& message) {
    devlog::error(devlog::Subsystem::Nightloom, albumCategory, message);
}

VersionSet setOf(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    return VersionSet(versions.begin(), versions.end());
}

// Adds the versions not yet in the list.
void unite(MOFolder::Versions& into, std::unordered_set<graph::ObjectID>& seen,
           const MOFolder::Versions& more) {
    // The caller keeps `seen` alongside `into` across calls, so a version reached a second time
    // through another stack or relationship is dropped by its object ID. The first occurrence
    // decides the place in the list.
    for (const auto& version : more)
        if (version && seen.insert(version->objectID()).second)
            into.push_back(version);
}

void addOnce(MOAlbum::Albums& albums, const std::shared_ptr<MOAlbum>& album) {
    // Null pointers are passed over and albums are compared by pointer, which is what keeps an
    // Albums vector a set.
    if (album && std::find(albums.begin(), albums.end(), album) == albums.end())
        albums.push_back(album);
}

// The album's implicit stack; one is made (with a log line) for an album that lost it, so that
// its loose versions always have a place.
std::shared_ptr<MOStack> ensureImplicitStack(MOAlbum& album) {
    // Returns null only when the context cannot make a stack, so callers have to test the result
    // before they move versions into it.
    if (auto stack = album.implicitStack())
        return stack;
    logError(QStringLiteral("Album '%1' has no stack of loose versions; making one").arg(album.uuid()));
    auto stack = contextops::newObject<MOStack>(album.managedObjectContext());
    if (stack)
        stack->setAlbum(std::static_pointer_cast<MOAlbum>(album.shared_from_this()));
    return stack;
}

// Whether `candidate` lies above the folder. A damaged store could link parents in a circle; no
// real tree is this deep.
bool isAncestor(const MOFolder& folder, const MOFolder* candidate) {
    // The walk starts at the parent, so a folder does not count as its own ancestor; mergeAlbum
    // tests that case separately. After 4096 steps the answer is false, which ends the loop even
    // if the parents form a circle.
    int depth = 0;
    for (auto above = folder.parent(); above && depth < 4096; above = above->parent(), ++depth)
        if (above.get() == candidate)
            return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Making and finding albums

std::shared_ptr<MOAlbum>
MOAlbum::albumWithManagedObjectContext(const std::shared_ptr<graph::Context>& context) {
    auto album = contextops::newObject<MOAlbum>(context);
    auto stack = contextops::newObject<MOStack>(context);
    if (!album || !stack)
        return nullptr;
    // albumsWithParent fetches only folders whose type is 1, so an album without this value would
    // not be found by it, nor by albumWithPath when it looks for existing components.
    album->setFolderType(1);
    stack->setAlbum(album);
    return album;
}

std::shared_ptr<MOAlbum> MOAlbum::albumWithPath(const QString& path,
                                                const std::shared_ptr<graph::Context>& context) {
    // Leading, trailing and doubled slashes vanish here: "/A//B/" gives the components A and B,
    // and "//" gives none.
    const QStringList components = path.split(u'/', Qt::SkipEmptyParts);
    if (components.isEmpty()) {
        logError(QStringLiteral("No album can be made for the empty path '%1'").arg(path));
        return nullptr;
    }
    std::shared_ptr<MOAlbum> parent;
    // Stops one short of the end. For "A/B/C" the loop finds or makes A, then B below it, and
    // leaves C to the code after the loop. For "A" it does not run at all, so the parent stays
    // null and the new album becomes a root album.
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        const QString& component = components[i];
        std::shared_ptr<MOAlbum> found;
        // The comparison is case-sensitive and the first match wins. Siblings of the same name
        // come in no fixed order, so which of them is taken is not defined.
        for (const auto& candidate : albumsWithParent(parent, context))
            if (candidate->name() == component) {
                found = candidate;
                break;
            }
        if (!found) {
            found = albumWithManagedObjectContext(context);
            if (!found)
                return nullptr;
            found->setParent(parent);
            found->setFolderState(1);
            found->setName(component);
        }
        parent = std::move(found);
    }
    auto album = albumWithManagedObjectContext(context);
    if (!album)
        return nullptr;
    album->setParent(parent);
    // The parent has to be set before the name is chosen, because uniqueness is judged among the
    // siblings. If the parent already holds an album "M31", the new one becomes "M31 2".
    album->setName(album->uniqueNameWithPrefix(components.last()));
    return album;
}

MOAlbum::Albums MOAlbum::albumsWithParent(const std::shared_ptr<MOFolder>& parent,
                                          const std::shared_ptr<graph::Context>& context) {
    // A node that is a folder but no album ends here. It must not be treated like null, which
    // would answer with the root albums.
    if (parent && !std::dynamic_pointer_cast<MOAlbum>(parent))
        return {};
    // The two cases need separate predicates, since a missing parent is tested with nil and has no
    // object ID to pass as an argument.
    const auto found = parent ? contextops::fetchObjectsForEntity<MOAlbum>(
                                    context, QStringLiteral("%K == %@ AND %K == %@"),
                                    {MOFolder::Key::parent.name(), QVariant::fromValue(parent->objectID()),
                                     MOFolder::Key::folderType.name(), 1})
                              : contextops::fetchObjectsForEntity<MOAlbum>(
                                    context, QStringLiteral("%K == nil AND %K == %@"),
                                    {MOFolder::Key::parent.name(), MOFolder::Key::folderType.name(), 1});
    Albums albums;
    for (const auto& album : found)
        addOnce(albums, album);
    return albums;
}

MOAlbum::Albums MOAlbum::albumsWithParent(const std::shared_ptr<MOFolder>& parent, bool recursive,
                                          const std::shared_ptr<graph::Context>& context) {
    if (!recursive)
        return albumsWithParent(parent, context);
    if (parent && !std::dynamic_pointer_cast<MOAlbum>(parent))
        return {};
    Albums albums;
    // Each album visited adds its direct child albums. With A above B above C, a walk from A adds
    // B when it visits A and C when it visits B, and nothing when it visits C. The starting album
    // itself is therefore not in the result.
    MOFolder::enumerateFolder(parent, context, [&](const std::shared_ptr<MOFolder>& folder, bool&) {
        if (!std::dynamic_pointer_cast<MOAlbum>(folder))
            return;
        for (const auto& child : albumsWithParent(folder, context))
            addOnce(albums, child);
    });
    return albums;
}

void MOAlbum::enumerateVersions(const VersionSet& versions, const AlbumGroupBlock& block) {
    if (versions.empty())
        return;
    // Each version's album is read once, all before the first block runs.
    std::vector<std::pair<std::shared_ptr<MOAlbum>, VersionSet>> groups;
    // `index` maps an album to its position in `groups`. Versions in the albums A, B, A give group
    // 0 with the first and third version and group 1 with the second. Versions without an album
    // share the group under the null key. The key is taken before `album` is moved into its group.
    auto read = [&] {
        std::unordered_map<const MOAlbum*, std::size_t> index;
        for (const auto& version : versions) {
            auto album = version->album();
            const auto [slot, added] = index.try_emplace(album.get(), groups.size());
            if (added)
                groups.emplace_back(std::move(album), VersionSet{});
            groups[slot->second].second.insert(version);
        }
    };
    // The first version's context stands for all of them, so the set has to come from a single
    // context. Versions without a context are read directly on the calling thread.
    if (auto context = (*versions.begin())->managedObjectContext())
        context->performAndWait(read);
    else
        read();
    // `stop` is looked at after each call, so the first group is delivered in any case.
    bool stop = false;
    for (const auto& [album, group] : groups) {
        block(album, group, stop);
        if (stop)
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// The album's versions

MOFolder::Versions MOAlbum::versions() const {
    // Members come first, stack by stack, each stack's own stack version after its members, and
    // what the base class finds comes last. `seen` spans all three sources, so a version reachable
    // in two ways is listed once.
    Versions result;
    std::unordered_set<graph::ObjectID> seen;
    for (const auto& stack : stacks()) {
        unite(result, seen, stack->versions());
        if (auto stackVersion = stack->stackVersion())
            unite(result, seen, {stackVersion});
    }
    unite(result, seen, MOFolder::versions());
    return result;
}

MOFolder::Versions MOAlbum::filteredVersions(const Versions& candidates) const {
    (void)candidates;
    return versions();
}

bool MOAlbum::containsVersions(const VersionSet& versions) const {
    if (versions.empty())
        return false;
    for (const auto& version : versions) {
        std::shared_ptr<MOStack> stack;
        if (auto stackVersion = std::dynamic_pointer_cast<MOStackVersion>(version))
            stack = stackVersion->versionStack();
        else
            stack = version->stack();
        // Compares the album ID held in the stack's relationship with this album's. One version
        // without a stack, or with a stack elsewhere, makes the whole answer false.
        if (!stack || stack->objectID(MOStack::Key::album) != objectID())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Moving, copying and removing versions

VersionSet MOAlbum::moveVersions(const VersionSet& versions, bool duplicate) {
    // Works in two passes. Stack versions are dealt with in the first loop, because their stacks
    // move as units, while all other versions are gathered in `loose` and handed to the implicit
    // stack together.
    const auto self = std::static_pointer_cast<MOAlbum>(shared_from_this());
    const auto context = managedObjectContext();
    VersionSet result;
    VersionSet loose;
    for (const auto& version : versions) {
        const auto stackVersion = std::dynamic_pointer_cast<MOStackVersion>(version);
        if (!stackVersion) {
            loose.insert(version);
            continue;
        }
        // A stack version stands for its stack: the stack comes whole, members and all.
        const auto stack = stackVersion->versionStack();
        if (!stack) {
            logError(QStringLiteral("Stack version '%1' has no stack to move").arg(stackVersion->uuid()));
            continue;
        }
        if (duplicate) {
            const auto copy = stack->duplicateStack();
            if (!copy)
                continue;
            // The album is set before the counters are adjusted, because adjust() is given no
            // album and works from the one the versions are in. Nothing is subtracted elsewhere,
            // since the original stack stays where it is.
            copy->setAlbum(self);
            album_counters::adjust(setOf(copy->versions()), +1);
            if (auto copied = copy->stackVersion())
                result.insert(copied);
            continue;
        }
        // A stack already in this album is left alone and its counters stay untouched, but its
        // stack version is still answered.
        if (stack->album() != self) {
            // The members are read once, so the same set is taken off the old album and added to
            // the new one. When a stack with two versions in state 4 moves from A to B,
            // favoriteVersions falls by 2 in A and rises by 2 in B.
            const VersionSet members = setOf(stack->versions());
            album_counters::adjust(members, -1);
            stack->setAlbum(self);
            album_counters::adjust(members, +1);
        }
        result.insert(stackVersion);
    }
    // Stacks that moved whole leave no half-empty stack behind, so nothing needs compacting, and
    // no implicit stack is made needlessly.
    if (loose.empty())
        return result;

    // Explicit stacks that versions leave may end up empty or without pick: their albums are
    // tidied afterwards (null stands for the stacks in no album).
    std::vector<std::shared_ptr<MOAlbum>> left;
    bool leftStacksWithoutAlbum = false;
    if (!duplicate)
        for (const auto& version : loose) {
            // This has to be read before moveStackVersions runs, since afterwards version->stack()
            // names the implicit stack of this album. Copying takes nothing out of a stack, so the
            // loop is skipped when duplicating.
            const auto stack = version->stack();
            if (!stack || stack->isImplicit())
                continue;
            if (auto album = stack->album())
                addOnce(left, album);
            else
                leftStacksWithoutAlbum = true;
        }
    const auto implicit = ensureImplicitStack(*this);
    if (!implicit)
        return result;
    for (const auto& added : album_counters::moveStackVersions(implicit, loose, duplicate))
        result.insert(added);
    for (const auto& album : left)
        MOStack::compactStacks(album, context);
    if (leftStacksWithoutAlbum)
        MOStack::compactStacks(nullptr, context);
    return result;
}

void MOAlbum::removeVersions(const VersionSet& versions) {
    const graph::ObjectID own = objectID();
    VersionSet members;
    for (const auto& version : versions) {
        if (const auto stackVersion = std::dynamic_pointer_cast<MOStackVersion>(version)) {
            const auto stack = stackVersion->versionStack();
            // The relationship is tested first, so a stack version whose stack lies in another
            // album leaves that album unchanged.
            if (stack && stack->objectID(MOStack::Key::album) == own)
                stack->setAlbum(nullptr);
            continue;
        }
        members.insert(version);
    }
    // stacks() is read after the loop above. A stack taken out whole is no longer among them, so
    // it keeps its members even when some of these were passed along with its stack version.
    for (const auto& stack : stacks())
        stack->removeStackVersions(members);
    MOStack::compactStacks(std::static_pointer_cast<MOAlbum>(shared_from_this()), managedObjectContext());
}

// ---------------------------------------------------------------------------------------------
// Copying and merging albums

std::shared_ptr<MOAlbum> MOAlbum::duplicateAlbum() {
    const auto context = managedObjectContext();
    // The clone brings the attributes, the state counters among them, which is why nothing adjusts
    // the counters while the members are copied below. Relationships are not part of it, so parent
    // and stacks are set by hand.
    const auto copy =
        std::dynamic_pointer_cast<MOAlbum>(nl::objectops::shallowCloneAttributes(shared_from_this()));
    if (!copy)
        return nullptr;
    // The clone carries the original's uuid until it is replaced here.
    copy->setUuid(newUUIDString());
    copy->setParent(parent());
    for (const auto& stack : stacks()) {
        const auto twin = contextops::newObject<MOStack>(context);
        if (!twin)
            continue;
        twin->setAlbum(copy);
        // Copies keep their originals' creation dates, so the pick's copy is known only by the
        // member it was made from.
        std::unordered_map<std::shared_ptr<MOVersion>, std::shared_ptr<MOVersion>> copies;
        for (const auto& member : stack->versions()) {
            auto duplicate = member->duplicateVersionIntoStack(twin);
            if (!duplicate)
                continue;
            copies.emplace(member, std::move(duplicate));
        }
        if (const auto pick = stack->pickVersion())
            if (const auto found = copies.find(pick); found != copies.end())
                twin->setPickVersion(found->second);
        // The copy's stack version is the stack version's own copy: what the user put on the
        // stack (name, rating, label, tags, note, render options) comes along, as it does for
        // every member.
        if (const auto own = stack->stackVersion()) {
            // The twin needs a stack version either way, because a stack without one is taken for
            // the implicit stack. If the copy fails, a newly made stack version keeps the twin
            // explicit.
            if (const auto duplicate = std::dynamic_pointer_cast<MOStackVersion>(own->duplicateVersion()))
                twin->setStackVersion(duplicate);
            else
                MOStackVersion::stackVersionWithStack(twin);
        }
    }
    return copy;
}

bool MOAlbum::mergeAlbum(const std::shared_ptr<MOAlbum>& other) {
    if (!other || other.get() == this) {
        logError(QStringLiteral("An album cannot be merged into itself"));
        return false;
    }
    // The other album's children are hung below this one at the end. With X above Y, merging X
    // into Y would put Y below itself. The opposite case, taking in an album from below this one,
    // makes no circle and is allowed.
    if (isAncestor(*this, other.get())) {
        logError(QStringLiteral("Album '%1' cannot be merged into '%2', which lies below it")
                     .arg(other->name(), name()));
        return false;
    }
    const auto self = std::static_pointer_cast<MOAlbum>(shared_from_this());
    const auto implicit = ensureImplicitStack(*this);
    if (!implicit)
        return false;
    for (const auto& stack : other->stacks()) {
        // Only the loose versions change stacks here. The emptied implicit stack stays with the
        // other album and is deleted with it by the cascade.
        if (stack->isImplicit()) {
            for (const auto& version : stack->versions())
                version->setStack(implicit);
        } else {
            stack->setAlbum(self);
        }
    }
    // The other album's albums and smart albums stay in the tree, below this one.
    for (const auto& child : other->children())
        child->setParent(self);
    // The deletion has to come last. Stacks still attached would be deleted by the cascade,
    // leaving their versions without a stack, and children still attached would lose their parent
    // and turn into root folders.
    managedObjectContext()->deleteObject(other);
    return true;
}

} // namespace nl
