// Questions about a selection of versions: tri-states, common albums, weights, expansion of
// stack versions, completeness of stacks and the selection's state bits. Nothing here changes
// the model.

#include "model/LibrarySchema.h"
#include "platform/graph/Context.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace nl {

namespace {

// 0 for none or all NO, 1 for all YES, 2 when they differ; the first version is the reference.
template <typename Test>
std::int64_t triState(const VersionSet& versions, Test test) {
    if (versions.empty())
        return 0;
    // The loop tests the first version again, so `test` must answer the same each time it is asked
    // about a version. YES, YES, NO stops at the third version with 2.
    const bool reference = test(**versions.begin());
    for (const auto& version : versions)
        if (test(*version) != reference)
            return 2;
    return reference ? 1 : 0;
}

// Whether an album above the version is locked, asked once per stack: the members of a stack
// (and its stack version) share its album, and the walk up makes the stack and album objects.
class LockedAncestors {
public:
    bool of(const MOVersion& version) {
        const graph::ObjectID stack = stackOf(version);
        // Without a stack there is no key to share an answer under, so such a version is asked
        // directly each time.
        if (!stack)
            return version.hasLockedAncestor();
        // The `false` is only a placeholder: the first version of a stack overwrites it with the
        // real answer, and later ones find the entry and skip the walk.
        const auto [entry, added] = m_byStack.try_emplace(stack, false);
        if (added)
            entry->second = version.hasLockedAncestor();
        return entry->second;
    }

private:
    static graph::ObjectID stackOf(const MOVersion& version) {
        // A member's stack, or the stack a stack version stands for (none for other entities).
        if (const graph::ObjectID member = version.objectID(MOVersion::Key::stack))
            return member;
        const auto* stackVersion = dynamic_cast<const MOStackVersion*>(&version);
        return stackVersion ? stackVersion->objectID(MOStackVersion::Key::versionStack) : graph::ObjectID();
    }
    // Entries are never refreshed, so an instance should live no longer than one query. The
    // tri-state methods each make their own, and a lock changed between calls is seen.
    std::unordered_map<graph::ObjectID, bool> m_byStack;
};

bool isExplicitMember(const MOVersion& version) {
    // A version without a stack counts as NO, the same as a member of an implicit stack.
    auto stack = version.stack();
    return stack && !stack->isImplicit();
}

} // namespace

std::int64_t MOVersion::triLockedVersions(const VersionSet& versions) {
    return triState(versions, [](const MOVersion& v) { return v.isLockedOrHasLockedAncestor(); });
}

std::int64_t MOVersion::triEditableVersions(const VersionSet& versions) {
    LockedAncestors above;
    // The version's own lock is read for each version because members of one stack can differ in
    // it; only the answer from above is shared. A locked version ends the test before the
    // ancestors are asked.
    return triState(versions, [&](const MOVersion& v) { return !v.locked() && !above.of(v); });
}

std::int64_t MOVersion::triEditableVersionsLock(const VersionSet& versions) {
    LockedAncestors above;
    // The version's own lock is left out on purpose: one locked and one unlocked version under
    // unlocked ancestors give 1 here but 2 in triEditableVersions.
    return triState(versions, [&](const MOVersion& v) { return !above.of(v); });
}

std::int64_t MOVersion::triStackVersions(const VersionSet& versions) {
    return triState(versions, [](const MOVersion& v) { return !v.objectID(MOVersion::Key::master); });
}

std::int64_t MOVersion::triExplicitVersions(const VersionSet& versions) {
    return triState(versions, isExplicitMember);
}

std::int64_t MOVersion::triSubVersions(const VersionSet& versions) {
    return triState(versions, [](const MOVersion& v) { return v.isSubVersion(); });
}

bool MOVersion::isEqualAlbumForVersions(const VersionSet& versions) {
    if (versions.empty())
        return true;
    // Versions without an album are equal to each other here, but one without an album differs
    // from one that has one.
    const auto reference = (*versions.begin())->album();
    return std::all_of(versions.begin(), versions.end(),
                       [&](const auto& v) { return v->album() == reference; });
}

bool MOVersion::isEqualOrNilAlbumForVersions(const VersionSet& versions) {
    std::shared_ptr<MOAlbum> common;
    for (const auto& version : versions) {
        auto album = version->album();
        // A missing album neither sets nor breaks the common one: none, A, A is true, and A, none,
        // B is false.
        if (!album)
            continue;
        if (!common)
            common = album;
        else if (album != common)
            return false;
    }
    return true;
}

std::shared_ptr<MOAlbum> MOVersion::albumForVersions(const VersionSet& versions) {
    // Null can mean an empty selection, differing albums or versions that all lack an album;
    // callers cannot tell these apart.
    return !versions.empty() && isEqualAlbumForVersions(versions) ? (*versions.begin())->album() : nullptr;
}

bool MOVersion::isEqualWeight(double weight, const VersionSet& versions) {
    // The comparison is exact, without a tolerance, and an empty selection gives true.
    return std::all_of(versions.begin(), versions.end(),
                       [&](const auto& v) { return v->weight() == weight; });
}

double MOVersion::minWeight(const VersionSet& versions) {
    // The starting value is also the answer for an empty selection and the highest result
    // possible, so an empty selection has a minimum of 1.0 and a maximum of 0.0.
    double result = 1.0;
    for (const auto& version : versions)
        result = std::min(result, version->weight());
    return result;
}

double MOVersion::maxWeight(const VersionSet& versions) {
    double result = 0.0;
    for (const auto& version : versions)
        result = std::max(result, version->weight());
    return result;
}

bool MOVersion::isMasterAvailableForVersions(const VersionSet& versions) {
    // The check for emptiness is needed because all_of is true for an empty range.
    return !versions.empty() && std::all_of(versions.begin(), versions.end(),
                                            [](const auto& v) { return v->isMasterAvailable(); });
}

VersionSet MOVersion::expandVersions(const VersionSet& versions,
                                     const std::shared_ptr<graph::Context>& context) {
    VersionSet result;
    // The block fills `result` by reference, which works because the call waits for it to finish.
    // `context` must not be null.
    context->performAndWait([&] {
        for (const auto& version : versions) {
            if (version->objectID(MOVersion::Key::master)) {
                result.insert(version);
            } else if (auto stackVersion = std::dynamic_pointer_cast<MOStackVersion>(version)) {
                // The stack version itself is not added, only its members; without a stack it adds
                // nothing. Selecting member A and the stack version of A and B gives A and B.
                if (auto stack = stackVersion->versionStack())
                    for (const auto& member : stack->versions())
                        result.insert(member);
            } else {
                result.insert(version); // no master and no stack of its own to stand for
            }
        }
    });
    return result;
}

bool MOVersion::isCompleteVersions(const VersionSet& versions) {
    std::unordered_set<std::shared_ptr<MOStack>> seen;
    for (const auto& version : versions) {
        auto stack = version->stack();
        // A failed insert means the stack was already dealt with, so its members are walked once
        // however many of them are selected.
        if (!stack || !seen.insert(stack).second)
            continue;
        if (stack->isImplicit())
            continue;
        // With A and B selected from an explicit stack of A, B and C, C is missing and the answer
        // is false.
        for (const auto& member : stack->versions())
            if (!versions.contains(member))
                return false;
    }
    return true;
}

VersionSet MOVersion::masterVersions(const VersionSet& versions) {
    VersionSet result;
    // Versions without a master, or whose master has no master version, drop out, and versions
    // sharing a master give one entry, so the result can be smaller than the selection.
    for (const auto& version : versions)
        if (auto master = version->master())
            if (auto masterVersion = master->masterVersion())
                result.insert(masterVersion);
    return result;
}

bool MOVersion::canMatchVersions(const VersionSet& versions) {
    // One suitable version is enough, so a mixed selection can satisfy both this and
    // canUnmatchVersions.
    return std::any_of(versions.begin(), versions.end(), [](const auto& v) {
        return v->isEditableVersion() && !v->isMatch() &&
               (v->isStackMasterVersion() || v->isMasterAvailable());
    });
}

bool MOVersion::canUnmatchVersions(const VersionSet& versions) {
    return std::any_of(versions.begin(), versions.end(),
                       [](const auto& v) { return v->isEditableVersion() && v->isMatch(); });
}

std::uint64_t MOVersion::selectedVersionsState(const VersionSet& versions) {
    std::uint64_t state = 0;
    for (const auto& version : versions) {
        // Going through 16 unsigned bits keeps a negative state from spreading its sign into the
        // upper bits: -1 adds 0xFFFF, not all 64 bits.
        state |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(version->versionState()));
        if (auto album = version->album()) {
            const int folderState = album->folderState();
            // Only these exact values pass; 12, for instance, adds nothing. They share the word
            // with the version bits: states 1 and 2 with a folder state of 4 give 7.
            if (folderState == 4 || folderState == 8 || folderState == 16)
                state |= static_cast<std::uint64_t>(folderState);
        }
    }
    return state;
}

} // namespace nl
