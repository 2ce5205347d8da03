// Stacks and stack versions: forming, dissolving, filling, emptying, copying and tidying stacks,
// the automatic stacking of frames, and the album counters that follow moved versions.

#include "model/AlbumCounters.h"

#include "model/ContextOperations.h"
#include "model/LibraryOwner.h"
#include "model/LibrarySchema.h"
#include "model/NoteManager.h"
#include "model/PendingFileRemovals.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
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

// A stack version is dated by its earliest member: once members left or came, the date of a
// frame no longer in the stack would show it in Info and sort it in the browser. Undated members
// do not count; a stack of undated members keeps the date it has. Answers whether it changed.
bool followEarliestMember(MOStack& stack) {
    const auto stackVersion = stack.stackVersion();
    if (!stackVersion || stackVersion->isDeleted())
        return false;
    QDateTime earliest;
    for (const auto& member : stack.versions())
        if (const QDateTime date = member->exposureDate();
            date.isValid() && (!earliest.isValid() || date < earliest))
            earliest = date;
    if (!earliest.isValid() || stackVersion->exposureDate() == earliest)
        return false;
    stackVersion->setExposureDate(earliest);
    return true;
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

// An explicit stack that versions leave for a new stack, its members from before, and how many
// of them move (in the order of their earliest members).
struct LeftStack {
    std::shared_ptr<MOStack> stack;
    VersionSet members;
    std::size_t moving = 0;
};

std::vector<LeftStack> stacksLeft(const VersionSet& moving) {
    std::vector<LeftStack> left;
    for (const auto& version : MOVersion::sortVersions(moving)) {
        auto stack = version->stack();
        if (!stack || stack->isImplicit() || !stack->stackVersion())
            continue;
        auto found =
            std::find_if(left.begin(), left.end(), [&](const LeftStack& l) { return l.stack == stack; });
        if (found == left.end()) {
            left.push_back({stack, setOf(stack->versions()), 0});
            found = std::prev(left.end());
        }
        ++found->moving;
    }
    return left;
}

// The names stacking gives a stack version: "Stack", or "Stack of" a member's name.
bool isStackingName(const QString& name, const VersionSet& members) {
    if (name.isEmpty() || name == QLatin1String("Stack"))
        return true;
    for (const auto& member : members)
        if (const QString own = member->name();
            !own.isEmpty() && name == QStringLiteral("Stack of %1").arg(own))
            return true;
    return false;
}

// Two notes as one: the first, a blank line, the second.
AttributedString joinedNotes(const AttributedString& first, const AttributedString& second) {
    if (first.length() == 0)
        return second;
    const QString separator = QStringLiteral("\n\n");
    QList<AttributeRun> runs = first.runs();
    const qsizetype offset = first.length() + separator.size();
    for (AttributeRun run : second.runs()) {
        run.start += offset;
        runs.push_back(std::move(run));
    }
    return AttributedString(first.string() + separator + second.string(), runs);
}

// The notes of the replaced stack versions become the new stack version's: one is copied as it
// is, several are joined in order. A note the undo of the stacking takes away again leaves the
// disk once that is saved for good.
void carryOverNotes(const std::shared_ptr<MOStackVersion>& stackVersion,
                    const std::vector<std::shared_ptr<MOVersion>>& replaced) {
    const auto document = objectops::libraryDocument(*stackVersion);
    const auto notes = document ? document->noteManager() : nullptr;
    if (!notes)
        return;
    std::vector<QString> withNotes;
    for (const auto& version : replaced)
        if (notes->hasNote(version->uuid()))
            withNotes.push_back(version->uuid());
    if (withNotes.empty())
        return;
    const QString target = stackVersion->uuid();
    bool written = false;
    if (withNotes.size() == 1) {
        written = notes->duplicateNote(withNotes.front(), target).has_value();
    } else {
        AttributedString joined;
        bool complete = true;
        for (const QString& uuid : withNotes) {
            auto note = notes->readNote(uuid);
            if (!note) {
                complete = false; // logged by the note manager
                continue;
            }
            joined = joinedNotes(joined, *note);
        }
        written = notes->writeNote(joined, target).has_value();
        if (!complete)
            devlog::error(QStringLiteral("The note of stack version %1 lacks a note that could not be read")
                              .arg(target));
    }
    if (!written)
        return;
    if (const QUrl url = notes->noteURL(target); !url.isEmpty())
        PendingFileRemovals::removeWhenDeletionIsSaved(stackVersion->managedObjectContext(),
                                                       stackVersion->objectID(), {url});
}

// What the user gave the stack versions of the stacks a new stack replaces goes on to its stack
// version: from the stack that holds the new pick (else the one most versions came from) its
// rating and colour label, a name the user gave (else the first such name of the others), and
// from all of them their tags, attachments, notes (joined in order) and a place in Favorites.
void carryOver(const std::shared_ptr<MOStackVersion>& stackVersion, const std::vector<LeftStack>& left,
               const std::shared_ptr<MOVersion>& pick) {
    if (!stackVersion || left.empty())
        return;
    std::size_t base = 0;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (left[i].moving > left[base].moving)
            base = i;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (pick && left[i].members.contains(pick))
            base = i;
    std::vector<std::size_t> order{base};
    for (std::size_t i = 0; i < left.size(); ++i)
        if (i != base)
            order.push_back(i);
    std::vector<std::shared_ptr<MOVersion>> replaced;
    for (const LeftStack& l : left)
        replaced.push_back(l.stack->stackVersion());
    const auto& own = replaced[base];
    stackVersion->setRating(own->rating());
    stackVersion->setColorLabel(own->colorLabel());
    for (const std::size_t i : order)
        if (const QString name = replaced[i]->name(); !isStackingName(name, left[i].members)) {
            stackVersion->setName(name);
            break;
        }
    std::vector<graph::ManagedObjectPtr> tags;
    std::set<graph::ObjectID> seen;
    for (const auto& version : replaced) {
        for (const auto& tag : version->tags())
            if (seen.insert(tag->objectID()).second)
                tags.push_back(tag);
        for (const auto& attachment : version->attachments())
            attachment->addToVersions(stackVersion);
        if (version->state() == VersionState::favorites)
            stackVersion->setState(VersionState::favorites);
    }
    stackVersion->setObjects(MOVersion::Key::tags.name(), tags);
    // Stacks are ordered by their earliest members; the notes follow that order.
    carryOverNotes(stackVersion, replaced);
}

// A stack version being deleted lets go of its files: its attachments (deleted with their copies
// once nothing else has them) and its note file, which leaves the disk once the deletion is saved
// for good.
void letGoOfFiles(const std::shared_ptr<MOStackVersion>& stackVersion) {
    for (const auto& attachment : stackVersion->attachments())
        attachment->removeAttachmentFromVersions({stackVersion});
    const auto document = objectops::libraryDocument(*stackVersion);
    const auto notes = document ? document->noteManager() : nullptr;
    if (!notes || !notes->hasNote(stackVersion->uuid()))
        return;
    if (const QUrl url = notes->noteURL(stackVersion->uuid()); !url.isEmpty())
        PendingFileRemovals::removeWhenDeletionIsSaved(stackVersion->managedObjectContext(),
                                                       stackVersion->objectID(), {url});
}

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
        auto duplicate = member->duplicateVersionIntoStack(copy);
        if (!duplicate)
            continue;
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
    std::set<std::shared_ptr<MOStack>> left;
    for (const auto& version : versions) {
        auto previous = version->stack();
        // A member stays as it is; copying one makes a second member beside it.
        if (previous == self && !duplicate)
            continue;
        auto member = duplicate ? version->duplicateVersionIntoStack(self) : version;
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
        if (!duplicate && previous && previous != self)
            left.insert(previous);
    }
    for (const auto& stack : lostTheirPick)
        choosePickIfMissing(*stack);
    choosePickIfMissing(*this);
    for (const auto& stack : left)
        followEarliestMember(*stack);
    followEarliestMember(*this);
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
    followEarliestMember(*this);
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
    const VersionSet members = expanded(versions);
    std::vector<LeftStack> left = stacksLeft(members);
    for (const auto& version : members) {
        version->setStack(stack);
        if (version->pickStack())
            version->setPickStack(nullptr);
    }
    for (const LeftStack& l : left)
        followEarliestMember(*l.stack);
    const auto stackVersion = MOStackVersion::stackVersionWithStack(stack);
    // The stacks left without members are replaced by this one: what the user gave them stays.
    std::erase_if(left,
                  [](const LeftStack& l) { return !l.stack->objectIDs(MOStack::Key::versions).empty(); });
    carryOver(stackVersion, left, stack->pickVersion());
    compactStacks(album, context);
    return stack;
}

VersionSet MOStack::unstack(const VersionSet& versions, const std::shared_ptr<MOAlbum>& album,
                            const ContextPtr& context) {
    auto implicitStack = album ? album->implicitStack() : nullptr;
    VersionSet changed;
    std::set<std::shared_ptr<MOStack>> left;
    // A stack version in the selection stands for its members: the whole stack dissolves.
    for (const auto& version : expanded(versions)) {
        auto current = version->stack();
        if (current && current->isImplicit())
            continue;
        if (current)
            left.insert(current);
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
    for (const auto& stack : left)
        if (!stack->isDeleted() && followEarliestMember(*stack))
            changed.insert(stack->stackVersion());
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
        if (stackVersion)
            letGoOfFiles(stackVersion);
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
