// Stacks and stack versions: forming, dissolving, filling, emptying, copying and tidying stacks,
// the automatic stacking of frames, and the album counters that follow moved versions.

#include "model/AlbumCounters.h"

#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/PendingFileRemovals.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

namespace nl {

using graph::ContextPtr;

namespace {

VersionSet setOf(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    return VersionSet(versions.begin(), versions.end());
}

// Stack versions replaced by the members of their stacks; other versions as they are.
VersionSet expanded(const VersionSet& versions) {
    VersionSet result;
    for (const auto& version : versions) {
        if (auto stackVersion = std::dynamic_pointer_cast<MOStackVersion>(version)) {
            if (auto stack = stackVersion->versionStack())
                for (const auto& member : stack->versions())
                    result.insert(member);
        } else {
            result.insert(version);
        }
    }
    return result;
}

// The earliest member becomes the pick of an explicit stack that has none.
void choosePickIfMissing(MOStack& stack) {
    if (stack.isImplicit() || stack.objectID(MOStack::Key::pickVersion))
        return;
    auto sorted = MOVersion::sortVersions(setOf(stack.versions()));
    if (!sorted.empty())
        stack.setPickVersion(sorted.front());
}

// What autostack compares between a frame and the one before it.
struct FrameValues {
    QString imageType;
    QSize canvasSize;
    QString filterName;
    double exposureDuration = 0;
    double isoSpeed = 0;
    double pedestal = 0;
    double gain = 0;
    double temperature = 0;
    QSize binningSize;
    double rightAscension = 0;
    double declination = 0;
    double rotatorAngle = 0;

    static FrameValues of(const MOVersion& v) {
        return {v.imageType(),   v.canvasSize(),     v.filterName(),  v.exposureDuration(),
                v.isoSpeed(),    v.pedestal(),       v.gain(),        v.temperature(),
                v.binningSize(), v.rightAscension(), v.declination(), v.rotatorAngle()};
    }

    // A NaN difference fails its test.
    static bool within(double a, double b, double tolerance) { return std::abs(a - b) <= tolerance; }

    bool continues(const FrameValues& p) const {
        return imageType == p.imageType && canvasSize == p.canvasSize && filterName == p.filterName &&
               within(exposureDuration, p.exposureDuration, 0.01) && within(isoSpeed, p.isoSpeed, 0.01) &&
               within(pedestal, p.pedestal, 0.01) && within(gain, p.gain, 0.01) &&
               within(temperature, p.temperature, 0.5) && binningSize == p.binningSize &&
               within(rightAscension, p.rightAscension, 0.1) && within(declination, p.declination, 0.1) &&
               within(rotatorAngle, p.rotatorAngle, 0.1);
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Stack versions

std::shared_ptr<MOStackVersion> MOStackVersion::stackVersionWithStack(const std::shared_ptr<MOStack>& stack) {
    auto context = stack ? stack->managedObjectContext() : nullptr;
    if (!context)
        return nullptr;
    auto stackVersion = context->insertNewObject<MOStackVersion>(entityName());
    if (!stackVersion)
        return nullptr;
    stack->setStackVersion(stackVersion);
    auto pick = stack->pickVersion();
    if (!pick) {
        auto sorted = MOVersion::sortVersions(setOf(stack->versions()));
        if (!sorted.empty()) {
            pick = sorted.front();
            stack->setPickVersion(pick);
        }
    }
    stackVersion->setLocked(false);
    stackVersion->setVersionNumber(0);
    stackVersion->setMaster(nullptr);
    stackVersion->setWcs(QString());
    stackVersion->setHasAdjustments(false);
    if (!pick) {
        stackVersion->setName(QStringLiteral("Stack"));
        return stackVersion;
    }
    const QString pickName = pick->name();
    stackVersion->setName(pickName.isEmpty() ? QStringLiteral("Stack")
                                             : QStringLiteral("Stack of %1").arg(pickName));
    for (int i = 0; i < MOVersion::Index::count; ++i)
        if (MOVersion::ownAttributeFlags[i] & schema::picked)
            stackVersion->setValue(i, pick->value(i));
    stackVersion->setObjects(MOVersion::Key::tags.name(), pick->objects(MOVersion::Key::tags.name()));
    return stackVersion;
}

bool MOStackVersion::validate(const VersionSet& versions, const ContextPtr& context) {
    if (versions.empty())
        return false;
    const VersionSet all = MOVersion::expandVersions(versions, context);
    bool valid = false;
    context->performAndWait(
        [&] { valid = MOVersion::triEditableVersions(all) == 1 && MOVersion::isEqualAlbumForVersions(all); });
    return valid;
}

MOStackVersion::Integration MOStackVersion::integration() const {
    Integration total;
    const auto stack = versionStack();
    for (const auto& member : stack ? stack->versions() : std::vector<std::shared_ptr<MOVersion>>{}) {
        const double duration = member->exposureDuration();
        if (member->weight() == 0 || !(duration > 0))
            continue;
        total.each = total.count == 0 || total.each == duration ? duration : -2;
        ++total.count;
        total.seconds += duration;
    }
    if (total.each < 0)
        total.each = -1;
    return total;
}

// ---------------------------------------------------------------------------------------------
// Members and weights

void MOStack::promote(const VersionSet& versions) {
    const double n = static_cast<double>(objectIDs(MOStack::Key::versions).size());
    const bool implicit = isImplicit();
    for (const auto& version : versions)
        version->setWeight(implicit ? 1.0 : std::min(version->weight() + 1.0 / n, 1.0));
}

void MOStack::demote(const VersionSet& versions) {
    const double n = static_cast<double>(objectIDs(MOStack::Key::versions).size());
    const bool implicit = isImplicit();
    for (const auto& version : versions)
        version->setWeight(implicit ? 0.0 : std::max(version->weight() - 1.0 / n, 0.0));
}

std::shared_ptr<MOStack> MOStack::duplicateStack() {
    auto context = managedObjectContext();
    if (!context)
        return nullptr;
    auto copy = context->insertNewObject<MOStack>(entity()->name());
    const auto pick = pickVersion();
    for (const auto& member : versions()) {
        auto duplicate = member->duplicateVersion();
        if (!duplicate)
            continue;
        duplicate->setStack(copy);
        if (member == pick)
            copy->setPickVersion(duplicate);
    }
    if (auto own = stackVersion())
        copy->setStackVersion(std::dynamic_pointer_cast<MOStackVersion>(own->duplicateVersion()));
    copy->setAlbum(album());
    return copy;
}

VersionSet MOStack::moveStackVersions(const VersionSet& versions, bool duplicate) {
    auto self = std::static_pointer_cast<MOStack>(shared_from_this());
    VersionSet added;
    std::vector<std::shared_ptr<MOStack>> lostTheirPick;
    for (const auto& version : versions) {
        auto previous = version->stack();
        // A member stays as it is; copying one makes a second member beside it.
        if (previous == self && !duplicate)
            continue;
        auto member = duplicate ? version->duplicateVersion() : version;
        if (!member)
            continue;
        // A pick that leaves its stack stops being its pick; the stack takes its earliest member
        // left, so it never renders around a version outside it.
        if (!duplicate && previous && version->pickStack() == previous) {
            version->setPickStack(nullptr);
            lostTheirPick.push_back(previous);
        }
        addToVersions(member);
        added.insert(member);
    }
    for (const auto& stack : lostTheirPick)
        choosePickIfMissing(*stack);
    choosePickIfMissing(*this);
    return added;
}

void MOStack::removeStackVersions(const VersionSet& versions) {
    auto self = std::static_pointer_cast<MOStack>(shared_from_this());
    const auto pick = pickVersion();
    for (const auto& version : versions) {
        if (version->stack() != self)
            continue;
        removeFromVersions(version);
        if (version == pick)
            setPickVersion(nullptr);
    }
    choosePickIfMissing(*this);
}

// ---------------------------------------------------------------------------------------------
// Class operations

void MOStack::enumerateVersions(const VersionSet& versions, const StackGroupBlock& block) {
    std::unordered_map<std::shared_ptr<MOStack>, VersionSet> groups;
    for (const auto& version : versions)
        groups[version->stack()].insert(version);
    for (const auto& [stack, group] : groups)
        block(stack, group);
}

std::shared_ptr<MOStack> MOStack::stackWithUUID(const QString& uuid, const ContextPtr& context) {
    auto found = contextops::fetchObjectsForEntity<MOStack>(context, QStringLiteral("%K == %@"),
                                                         {MOStack::Key::uuid.name(), uuid});
    return found.empty() ? nullptr : found.front();
}

std::shared_ptr<MOStack> MOStack::stack(const VersionSet& versions, const std::shared_ptr<MOAlbum>& album,
                                        const ContextPtr& context) {
    auto stack = context->insertNewObject<MOStack>(entityName());
    if (!stack)
        return nullptr;
    stack->setAlbum(album);
    // A stack version in the selection brings its members: it has no place in another stack.
    for (const auto& version : expanded(versions)) {
        version->setStack(stack);
        if (version->pickStack())
            version->setPickStack(nullptr);
    }
    MOStackVersion::stackVersionWithStack(stack);
    compactStacks(album, context);
    return stack;
}

VersionSet MOStack::unstack(const VersionSet& versions, const std::shared_ptr<MOAlbum>& album,
                            const ContextPtr& context) {
    auto implicitStack = album ? album->implicitStack() : nullptr;
    VersionSet changed;
    // A stack version in the selection stands for its members: the whole stack dissolves.
    for (const auto& version : expanded(versions)) {
        auto current = version->stack();
        if (current && current->isImplicit())
            continue;
        if (version->pickStack()) {
            version->setPickStack(nullptr);
            if (current)
                for (const auto& member : current->versions())
                    changed.insert(member);
        }
        version->setStack(implicitStack);
        changed.insert(version);
        if (version->weight() != 0)
            version->setWeight(1.0);
    }
    for (const auto& version : compactStacks(album, context))
        changed.insert(version);
    std::erase_if(changed, [](const std::shared_ptr<MOVersion>& version) { return version->isDeleted(); });
    return changed;
}

std::vector<std::shared_ptr<MOStack>> MOStack::autostack(const VersionSet& versions,
                                                         const std::shared_ptr<MOAlbum>& album,
                                                         const ContextPtr& context) {
    std::vector<std::shared_ptr<MOStack>> stacks;
    context->performAndWait([&] {
        std::vector<std::shared_ptr<MOVersion>> group;
        auto close = [&] {
            if (group.size() >= 2)
                if (auto made = stack(setOf(group), album, context))
                    stacks.push_back(std::move(made));
            group.clear();
        };
        // No previous frame at first: the first frame never continues a group.
        std::optional<FrameValues> previous;
        for (const auto& version : MOVersion::sortVersions(versions)) {
            FrameValues values = FrameValues::of(*version);
            if (!previous || !values.continues(*previous))
                close();
            group.push_back(version);
            previous = std::move(values);
        }
        close();
    });
    return stacks;
}

VersionSet MOStack::compactStacks(const std::shared_ptr<MOAlbum>& album, const ContextPtr& context) {
    const auto stacks = album ? album->stacks()
                              : contextops::fetchObjectsForEntity<MOStack>(context, QStringLiteral("%K == nil"),
                                                                        {MOStack::Key::album.name()});
    VersionSet picked;
    std::vector<std::shared_ptr<MOStack>> empty;
    for (const auto& stack : stacks) {
        if (stack->isImplicit())
            continue;
        if (stack->objectIDs(MOStack::Key::versions).empty()) {
            empty.push_back(stack);
        } else if (!stack->objectID(MOStack::Key::pickVersion)) {
            choosePickIfMissing(*stack);
            for (const auto& member : stack->versions())
                picked.insert(member);
            picked.insert(stack->stackVersion());
        }
    }
    for (const auto& stack : empty) {
        auto stackVersion = stack->stackVersion();
        if (album)
            album->removeFromStacks(stack);
        stack->setStackVersion(nullptr);
        context->deleteObject(stackVersion);
        context->deleteObject(stack);
        PendingFileRemovals::removeRenderFilesWhenDeletionIsSaved(stackVersion);
    }
    return picked;
}

// ---------------------------------------------------------------------------------------------
// Album counters

namespace album_counters {

QString counterKey(int versionState) {
    switch (versionState) {
    case 4:
        return MOFolder::Key::favoriteVersions.name();
    case 8:
        return MOFolder::Key::archivedVersions.name();
    case 16:
        return MOFolder::Key::deletedVersions.name();
    default:
        return {};
    }
}

void adjust(const std::shared_ptr<MOVersion>& version, int delta) {
    const QString key = counterKey(version->versionState());
    if (key.isEmpty())
        return;
    if (auto album = version->album())
        album->setValue(key, album->value(key).toLongLong() + delta);
}

void adjust(const VersionSet& versions, int delta) {
    for (const auto& version : versions)
        adjust(version, delta);
}

VersionSet moveStackVersions(const std::shared_ptr<MOStack>& stack, const VersionSet& versions,
                             bool duplicate) {
    if (!duplicate)
        for (const auto& version : versions)
            if (version->stack() != stack)
                adjust(version, -1);
    VersionSet added = stack->moveStackVersions(versions, duplicate);
    adjust(added, +1);
    return added;
}

Counts stored(const MOAlbum& album) {
    return {album.favoriteVersions(), album.archivedVersions(), album.deletedVersions()};
}

Counts recount(const MOAlbum& album) {
    Counts counts;
    for (const auto& stack : album.stacks())
        for (const auto& member : stack->versions())
            switch (member->versionState()) {
            case 4:
                ++counts.favorite;
                break;
            case 8:
                ++counts.archived;
                break;
            case 16:
                ++counts.deleted;
                break;
            default:
                break;
            }
    return counts;
}

} // namespace album_counters

} // namespace nl
