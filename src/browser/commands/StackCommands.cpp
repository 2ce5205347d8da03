/*
 * Builds, dissolves and reviews stacks of versions for the browser, and answers whether each of
 * these commands applies to the selection. stack and unstack change the graph with undo
 * registration off, sync the render engine inside the same block, then clear the undo manager and
 * post the events that refresh and reselect. The review commands and the drop go through
 * runVersionStep instead: a StackStep holds the uuids and options that its refresh part needs when
 * undo or redo replays it. Two tables at the end tie action names to the tests and to the methods.
 */
#include "browser/commands/StackCommands.h"

#include "app/Preferences.h"
#include "browser/BrowserController.h"
#include "browser/SelectionAnswers.h"
#include "browser/commands/CommandHost.h"
#include "document/LibraryDocument.h"
#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "model/PendingFileRemovals.h"
#include "model/StackJoin.h"
#include "model/VersionRenderer.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"
#include "render/options/RenderOptionKeys.h"

namespace nl::browser {

namespace {

namespace key = renderoptions::key;

// Written only by stack(), and only to a stack version whose stackEnable is still off; one that
// has stacking on already keeps its own threshold.
constexpr double StackThreshold = 3.0;

// Turns a stack's member list into a set, so pickVersion can add the stack version to it and hand
// both on as the changed versions.
VersionSet setOf(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    return VersionSet(versions.begin(), versions.end());
}

} // namespace

// ---- Stack and Unstack ----

bool StackCommands::canStack() const {
    // The lock is asked before the selection's facts, so a locked library disables the item
    // without working them out.
    if (m_host.isLibraryLocked())
        return false;
    // MOStackVersion::validate of the expanded versions, which expanding again leaves as they are,
    // and an album to hold the stack: versions in no album (the Inbox) cannot be stacked.
    const auto answers = m_host.selectionAnswers();
    const VersionSet& versions = answers->expanded();
    const VersionFacts& facts = answers->expandedFacts();
    // A stack needs two versions or more, all editable and all in the same album. triEditable()
    // must be exactly 1, so a selection that is only partly editable is refused.
    if (versions.size() < 2 || facts.triEditable() != 1 || !facts.equalAlbum || !facts.album)
        return false;
    // Exactly the members of one explicit stack already are a stack.
    const auto existing = (*versions.begin())->stack();
    // Looking at one version is enough: if it is in no explicit stack, the selection cannot be
    // exactly the members of one, and stacking changes something.
    if (!existing || existing->isImplicit())
        return true;
    // Different counts prove different sets: with three of a stack's five members selected, 3 != 5
    // and the three can be split off into a stack of their own.
    const auto members = existing->versions();
    if (members.size() != versions.size())
        return true;
    // With equal counts, one member outside the selection shows the sets differ. For a stack of A,
    // B, C and a selection of A, B, D, C is not found and Stack stays enabled; if all three are
    // found, the answer is false.
    for (const auto& member : members)
        if (!versions.contains(member))
            return true;
    return false;
}

bool StackCommands::canUnstack() const {
    if (m_host.isLibraryLocked())
        return false;
    // One member of an explicit stack among the versions is enough, as triExplicit() need only
    // differ from 0. Unlike canStack, this does not ask for an album, so stacks in the Inbox can
    // be dissolved too. The count test keeps an empty selection out.
    const VersionFacts& facts = m_host.selectionAnswers()->expandedFacts();
    return facts.count > 0 && facts.triEditable() == 1 && facts.equalAlbum && facts.triExplicit() != 0;
}

// Stacks the expanded selection album by album, one new stack for each album group. It cannot be
// undone; stackWithTargetVersion is the undoable way to make a stack.
void StackCommands::stack(const QVariant&) {
    m_host.track(QStringLiteral("Stack"), QStringLiteral("Stack"));
    const auto document = m_host.libraryDocument();
    const auto ctx = m_host.context();
    if (!document || !ctx)
        return;
    // The engine may be null. The graph is stacked all the same and the new stacks are selected;
    // only the render options and syncs are left out.
    const auto engine = document->renderEngine();
    const qint64 stackType =
        app::preferenceValue(m_host.preferences(), app::Preference::StackType).toLongLong();
    const VersionSet versions = m_host.expandedSelection();
    VersionSet stackVersions;
    // The block is waited for: stackVersions is filled inside it by reference and read right after
    // it.
    contextops::disableUndoRegistrationUsingBlockAndWait(ctx, [&] {
        MOAlbum::enumerateVersions(
            versions, [&](const std::shared_ptr<MOAlbum>& album, const VersionSet& group, bool&) {
                if (!album)
                    return;
                // The others join the stack of the new pick, or the largest stack among them,
                // whose version hands its settings and solution to the new one.
                const VersionSet joining = stack_join::joiningVersions(group);
                // Read before MOStack::stack regroups the versions, since the stacks whose
                // settings are wanted may be gone afterwards.
                const auto replaced = engine ? stack_join::joinedStackVersionSettings(*engine, group)
                                             : stack_join::StackVersionSettings{};
                // A group that gives no stack is passed over, and the remaining albums still get
                // theirs.
                const auto made = MOStack::stack(group, album, ctx);
                if (!made)
                    return;
                // Noted before the engine is tested, so that the new stacks are selected even when
                // there is no engine.
                const auto stackVersion = made->stackVersion();
                if (stackVersion)
                    stackVersions.insert(stackVersion);
                if (!engine)
                    return;
                // The null argument is where the drop passes a map for the members' earlier
                // options. Nothing here can be undone, so they are not kept.
                stack_join::joinStack(*engine, made, joining, stackType, nullptr, document->console());
                stack_join::giveStackVersionSettings(*engine, replaced, stackVersion);
                const auto pick = made->pickVersion();
                const QString pickUUID = pick ? pick->uuid() : QString();
                if (!stackVersion)
                    return;
                // Asked after the replaced settings were handed over: if those turned stacking on,
                // the pick, type and threshold they brought are left alone. Otherwise stacking is
                // switched on with the new pick, the preferred type and the default threshold.
                if (!engine->renderOptions(stackVersion).value(key::stackEnable.name).toBool())
                    engine->sync(stackVersion, QVariantMap{{key::pickUUID.name, pickUUID},
                                                           {key::stackEnable.name, true},
                                                           {key::stackType.name, stackType},
                                                           {key::stackThreshold.name, StackThreshold}});
                // Needed in both cases: the attributes are synced whether or not the options above
                // were written.
                engine->syncAttributes(stackVersion);
            });
    });
    document->updateChangeCount(LibraryOwner::ChangeType::Done);
    // The graph changed without undo: an older step would be undone over another graph.
    if (const auto undo = ctx->undoManager())
        undo->removeAllActions();
    document->post(document::events::WillUpdateVersions{document::versionUUIDs(m_host.clickedOrSelection())},
                   m_host.browserObject());
    document->post(document::events::WillUpdateImages{document::versionUUIDs(stackVersions),
                                                      QStringList{document::propertyKeys::stackType}},
                   m_host.browserObject());
    // The stacks the selection held may be gone: the new stacks are selected and shown, so the
    // next command acts on them. A stack version shows in its album, not inside a focused stack.
    if (!stackVersions.empty()) {
        // The folder is selected before the versions, so that the view has left the focused stack
        // by the time the new stack versions are to be selected in it.
        if (m_host.stack())
            document->post(document::events::WillSelectFolder{document::uuidOf(m_host.folder())},
                           m_host.browserObject());
        document->post(document::events::WillSelectVersions{document::versionUUIDs(stackVersions)},
                       m_host.browserObject());
    }
}

// Takes the expanded selection out of its stacks, again without undo. Versions that end up in no
// explicit stack also lose the render options that tied them to one.
void StackCommands::unstack(const QVariant&) {
    m_host.track(QStringLiteral("Stack"), QStringLiteral("Unstack"));
    const auto document = m_host.libraryDocument();
    const auto ctx = m_host.context();
    if (!document || !ctx)
        return;
    const auto engine = document->renderEngine();
    const VersionSet versions = m_host.expandedSelection();
    // The focused stack and whether it had an album are noted before the change, to be compared
    // with its state afterwards. A stack that had no album to begin with must not count as having
    // lost it.
    const auto focused = m_host.stack();
    const bool focusedInAlbum = focused && focused->album();
    contextops::disableUndoRegistrationUsingBlockAndWait(ctx, [&] {
        // The stacks of versions in no album (the Inbox, where a watched folder's frames may be
        // stacked on import) dissolve as an album's do: their members stay in no album.
        MOAlbum::enumerateVersions(
            versions, [&](const std::shared_ptr<MOAlbum>& album, const VersionSet& group, bool&) {
                // The stacks the versions leave render without them at once.
                VersionSet left;
                // Collected before MOStack::unstack, because afterwards version->stack() no longer
                // leads to the stack that was left. As a set, it names a stack version once
                // however many of its members leave.
                for (const auto& version : MOVersion::expandVersions(group, ctx))
                    if (const auto stack = version->stack(); stack && !stack->isImplicit())
                        if (const auto stackVersion = stack->stackVersion())
                            left.insert(stackVersion);
                const VersionSet changed = MOStack::unstack(group, album, ctx);
                // Taking two of five members out may leave a stack standing, and its version is
                // synced to render the rest. The version of a dissolved stack is deleted and must
                // be skipped.
                for (const auto& stackVersion : left)
                    if (engine && !stackVersion->isDeleted())
                        engine->syncAttributes(stackVersion);
                for (const auto& version : changed) {
                    if (!engine)
                        break;
                    engine->syncAttributes(version);
                    const auto stack = version->stack();
                    // Only versions now outside every explicit stack are reset. One that still
                    // belongs to an explicit stack needs its pick and alignment options, and a
                    // stack's own master version is left alone.
                    if ((!stack || stack->isImplicit()) && !version->isStackMasterVersion()) {
                        QVariantMap options = engine->renderOptions(version);
                        // Without this test a version with no options would be given two explicit
                        // false values it never had. The continue skips this version only; its
                        // attributes are already synced.
                        if (options.isEmpty())
                            continue;
                        // For example, options holding pickUUID, alignEnable true and some colour
                        // settings come out without pickUUID, with alignEnable and normalizeEnable
                        // false, and with the colour settings unchanged.
                        options.remove(key::pickUUID.name);
                        options.insert(key::alignEnable.name, false);
                        options.insert(key::normalizeEnable.name, false);
                        engine->sync(version, options);
                        // The flag is worked out from the trimmed options, so a version whose
                        // adjustments were only those of the stack does not keep the old answer.
                        version->setHasAdjustments(renderoptions::hasAdjustments(options));
                    }
                }
                document->post(document::events::WillUpdateVersions{document::versionUUIDs(changed)},
                               m_host.browserObject());
            });
    });
    document->updateChangeCount(LibraryOwner::ChangeType::Done);
    if (const auto undo = ctx->undoManager())
        undo->removeAllActions();
    // The stack shown is gone, or no longer in its album: its folder is shown instead.
    if (focused && (objectops::wasDeleted(*focused) || (focusedInAlbum && !focused->album())))
        document->post(document::events::WillSelectFolder{document::uuidOf(m_host.folder())},
                       m_host.browserObject());
    // Selects all the versions the command was given, not just those it changed. They were
    // expanded beforehand, so a selected stack version comes back as its former members.
    document->post(document::events::WillSelectVersions{document::versionUUIDs(versions)},
                   m_host.browserObject());
}

// ---- Review ----

bool StackCommands::canPickVersion() const {
    if (m_host.isLibraryLocked())
        return false;
    // Uses the expanded selection, as pickVersion() does, so that test and command see the same
    // version. A stack version with a single member passes; one with three members expands to
    // three and is refused.
    const auto answers = m_host.selectionAnswers();
    const VersionSet& versions = answers->expanded();
    if (versions.size() != 1)
        return false;
    const auto& version = *versions.begin();
    // A version of weight 0, the value reject() sets, cannot become the pick until its weight is
    // raised.
    if (!version->isEditableVersion() || version->weight() == 0)
        return false;
    const auto stack = version->stack();
    if (!stack || stack->isImplicit())
        return false;
    // A stack in no album passes this test; only an album that is not editable forbids the pick.
    if (const auto album = stack->album(); album && !album->isEditableFolder())
        return false;
    // Choosing the present pick again would change nothing, so the item is disabled for it.
    return stack->pickVersion() != version;
}

namespace {

// Editable, one album, some member of an explicit stack, not every weight at the limit (1 or 0).
bool canStep(const VersionFacts& facts, bool everyWeightAtLimit) {
    // A selection only partly in explicit stacks passes, since stepMembers leaves the other
    // versions out.
    return facts.triEditable() == 1 && facts.equalAlbum && facts.triExplicit() != 0 && !everyWeightAtLimit;
}

} // namespace

bool StackCommands::canPromote() const {
    if (m_host.isLibraryLocked())
        return false;
    // Takes the facts of the selection as it stands, not expanded, because promote() and demote()
    // also work on unexpanded versions.
    const VersionFacts& facts = m_host.selectionAnswers()->facts();
    // Disabled only when every weight is already 1. With weights 1 and 0.5 the second can still
    // rise, so Promote stays enabled.
    return canStep(facts, facts.allWeightOne);
}

bool StackCommands::canDemote() const {
    if (m_host.isLibraryLocked())
        return false;
    const VersionFacts& facts = m_host.selectionAnswers()->facts();
    // The mirror of canPromote: weights 0 and 0.5 leave Demote enabled, 0 and 0 disable it.
    return canStep(facts, facts.allWeightZero);
}

bool StackCommands::canAccept() const {
    if (m_host.isLibraryLocked())
        return false;
    const VersionFacts& facts = m_host.selectionAnswers()->facts();
    // Asks for neither a stack nor a common album, since accept() sets weights directly on the
    // versions. One weight below 1 is enough.
    return facts.triEditable() == 1 && facts.anyWeightBelowOne;
}

bool StackCommands::canReject() const {
    if (m_host.isLibraryLocked())
        return false;
    // The pick of an explicit stack stays accepted.
    const VersionFacts& facts = m_host.selectionAnswers()->facts();
    // Stricter than canAccept: triStack() must be 0, and a single explicit pick in the selection
    // disables the item for all of it. Weights 0 and 0.5 pass, as the second can still drop.
    return facts.triEditable() == 1 && facts.triStack() == 0 && !facts.anyExplicitPick &&
           facts.anyWeightAboveZero;
}

namespace {

// Promotes or demotes the members of explicit stacks among the versions, stack by stack; answers
// the members it acted on.
VersionSet stepMembers(const VersionSet& versions, void (MOStack::*step)(const VersionSet&)) {
    // Groups twice, by album and then by stack, because MOStack's step takes the members of one
    // stack at a time.
    VersionSet changed;
    MOAlbum::enumerateVersions(
        versions, [&](const std::shared_ptr<MOAlbum>&, const VersionSet& group, bool&) {
            MOStack::enumerateVersions(group,
                                       [&](const std::shared_ptr<MOStack>& stack, const VersionSet& members) {
                                           // Versions that come without a stack are neither
                                           // stepped nor reported, so they are not synced or
                                           // recorded in the step either.
                                           if (!stack)
                                               return;
                                           (*stack.*step)(members);
                                           // Every member handed to the step is reported,
                                           // including one whose weight was already at the limit.
                                           changed.insert(members.begin(), members.end());
                                       });
        });
    return changed;
}

// Gives the versions whose weight `differs` picks the weight; answers those it changed.
VersionSet setWeights(const VersionSet& versions, double weight, bool (*differs)(double weight)) {
    // Accepting versions of weight 0.5 and 1 changes and reports only the first. The second stays
    // out of the step and is not synced.
    VersionSet changed;
    for (const auto& version : versions)
        if (differs(version->weight())) {
            version->setWeight(weight);
            changed.insert(version);
        }
    return changed;
}

} // namespace

// One review step: `change` answers the versions it changed (none: the step is refused); they
// and, on undo and redo, the same versions found again are synced to the render engine, and the
// images are told which property changed.
void StackCommands::reviewCommand(const QByteArray& name, const QVariant& sender, const QString& actionName,
                                  const QString& changedKey,
                                  const std::function<std::optional<VersionSet>(StackStep& step)>& change) {
    // Looks the document and engine up at each call instead of holding them, and does nothing when
    // either is missing. Both parts of the step below get their own copy.
    auto sync = [this](const VersionSet& versions) {
        if (const auto document = m_host.libraryDocument(); document && document->renderEngine())
            for (const auto& version : versions)
                document->renderEngine()->syncAttributes(version);
    };
    runVersionStep<StackStep>(
        m_host, name, sender, actionName, 0,
        [this, changedKey, sync](const StackStep& step, bool replay) {
            const auto document = m_host.libraryDocument();
            if (!document)
                return;
            // The step keeps uuids and not pointers, so the versions are looked up again in the
            // present context.
            const VersionSet changed = MOVersion::versionsWithUUIDs(step.versions, m_host.context());
            // Undo and redo put the model back; the live renders hear of it here.
            if (replay)
                sync(changed);
            document->post(
                document::events::WillUpdateImages{document::versionUUIDs(changed), QStringList{changedKey}},
                m_host.browserObject());
        },
        [&change, sync](StackStep& step) {
            // `change` is held by reference and callers pass a temporary, so it must run before
            // reviewCommand returns. An empty set is still a completed step; only nullopt refuses
            // it.
            const std::optional<VersionSet> changed = change(step);
            if (!changed)
                return false;
            // This sync serves the first run, and the one under `replay` serves undo and redo. The
            // uuids are stored here because the refresh part reads them from the step.
            sync(*changed);
            step.versions = MOVersion::uuidsFromVersions(*changed);
            return true;
        });
}

void StackCommands::promote(const QVariant& sender) {
    m_host.track(QStringLiteral("Stack"), QStringLiteral("Promote"));
    // MOStack::promote decides the new weights. This command supplies the members by stack and
    // names "weight" as the changed property.
    reviewCommand("promote", sender, tr("Promote"), QStringLiteral("weight"),
                  [this](StackStep&) { return stepMembers(m_host.clickedOrSelection(), &MOStack::promote); });
}

void StackCommands::demote(const QVariant& sender) {
    m_host.track(QStringLiteral("Stack"), QStringLiteral("Demote"));
    reviewCommand("demote", sender, tr("Demote"), QStringLiteral("weight"),
                  [this](StackStep&) { return stepMembers(m_host.clickedOrSelection(), &MOStack::demote); });
}

void StackCommands::accept(const QVariant& sender) {
    m_host.track(QStringLiteral("Stack"), QStringLiteral("Accept"));
    // Sets weight 1 outright, with or without a stack, where promote() leaves the new weight to
    // the stack.
    reviewCommand("accept", sender, tr("Accept"), QStringLiteral("weight"), [this](StackStep&) {
        return setWeights(m_host.clickedOrSelection(), 1, [](double weight) { return weight < 1; });
    });
}

void StackCommands::reject(const QVariant& sender) {
    m_host.track(QStringLiteral("Stack"), QStringLiteral("Reject"));
    // Only the weight is tested here; whether the selection may be rejected at all, picks
    // included, is decided by canReject.
    reviewCommand("reject", sender, tr("Reject"), QStringLiteral("weight"), [this](StackStep&) {
        return setWeights(m_host.clickedOrSelection(), 0, [](double weight) { return weight > 0; });
    });
}

void StackCommands::pickVersion(const QVariant& sender) {
    m_host.track(QStringLiteral("Stack"), QStringLiteral("Pick Version"));
    reviewCommand("pickVersion", sender, tr("Pick"), QStringLiteral("pickVersion"),
                  [this](StackStep& step) -> std::optional<VersionSet> {
                      // The version the test validated: the clicked or selected one, a stack version
                      // standing for its only member.
                      const VersionSet versions = m_host.expandedSelection();
                      // Repeats the conditions that matter to the change, as the selection is read
                      // afresh. Returning nullopt refuses the step before anything is touched.
                      if (versions.size() != 1)
                          return std::nullopt;
                      const auto version = *versions.begin();
                      const auto stack = version->stack();
                      if (!stack || stack->isImplicit())
                          return std::nullopt;
                      stack->setPickVersion(version);
                      // All members are reported, not just the new pick, because the former pick
                      // changes its state too. The stack version is added as it stands for the
                      // stack as a whole.
                      VersionSet changed = setOf(stack->versions());
                      if (const auto stackVersion = stack->stackVersion())
                          changed.insert(stackVersion);
                      step.target = version->uuid();
                      return changed;
                  });
}

// ---- Stacking a drop ----

void StackCommands::stackDrop(const VersionSet& versions, const std::shared_ptr<MOVersion>& target,
                              bool duplicate) {
    // An empty drop, or one without a target, ends here and leaves no step behind.
    if (!target || versions.empty())
        return;
    // The drop is packed as a StackStep and passed as the sender, the same form in which
    // stackWithTargetVersion takes its input. It holds uuids, which the command resolves when it
    // runs.
    auto step = std::make_shared<StackStep>();
    step->dropped = MOVersion::uuidsFromVersions(versions);
    step->target = target->uuid();
    step->duplicate = duplicate;
    stackWithTargetVersion(QVariant::fromValue(step));
}

// Joins the dropped versions with the target into one stack for each album. The first lambda
// refreshes after the change and after each replay; the second makes the change and fills the step
// with what a replay needs.
void StackCommands::stackWithTargetVersion(const QVariant& sender) {
    runVersionStep<StackStep>(
        m_host, "stackWithTargetVersion", sender, tr("Stack"), 0,
        [this](const StackStep& step, bool replay) {
            // Undo and redo put the stacks back, not the render options the joining versions
            // took: a version in the stack the drop made has them, any other its earlier ones.
            const auto document = m_host.libraryDocument();
            const auto engine = document ? document->renderEngine() : nullptr;
            if (replay && engine) {
                // The stacks as they stand again (the made one, or those it replaced) render the
                // members they hold.
                VersionSet standing = MOVersion::versionsWithUUIDs(step.versions, m_host.context());
                // Walks a copy, because the body inserts the stack versions into `standing`
                // itself, which could invalidate the iterators of a loop over it.
                for (const auto& version : VersionSet(standing))
                    if (const auto stack = version->stack(); stack && !stack->isImplicit())
                        if (const auto stackVersion = stack->stackVersion())
                            standing.insert(stackVersion);
                for (const auto& version : standing)
                    engine->syncAttributes(version);
                for (const auto& [uuid, options] : step.joinedOptions) {
                    const auto version = MOVersion::versionWithUUID(uuid, m_host.context());
                    const auto stack = version ? version->stack() : nullptr;
                    // Tells undo from redo for each version. After redo, A is in a stack listed in
                    // madeStacks and gets its joined options; after undo it is in another stack or
                    // none and gets its prior ones.
                    const bool joined = stack && step.madeStacks.contains(stack->uuid());
                    const auto prior = step.priorOptions.find(uuid);
                    // Lets `prior` be dereferenced below only when it was found: a version outside
                    // the made stack with no recorded earlier options is skipped, as is one that
                    // no longer exists.
                    if (!version || (!joined && prior == step.priorOptions.end()))
                        continue;
                    engine->sync(version, joined ? options : prior->second);
                }
            }
            m_host.reloadData();
        },
        [this](StackStep& step) {
            const auto ctx = m_host.context();
            VersionSet versions = MOVersion::versionsWithUUIDs(step.dropped, ctx);
            const auto target = MOVersion::versionWithUUID(step.target, ctx);
            // Refuses the step when the target or all the dropped versions are gone. Some missing
            // dropped versions do not stop it; the rest are stacked.
            if (!ctx || !target || versions.empty())
                return false;
            if (step.duplicate) {
                // The copies stay in the stacks and albums of the versions they copy.
                VersionSet copies;
                for (const auto& version : versions)
                    if (auto copy = version->duplicateVersion()) {
                        // The album's counters are raised by one for each copy, except for a copy
                        // that is a stack's master version.
                        if (!copy->isStackMasterVersion())
                            album_counters::adjust(copy, +1);
                        copies.insert(std::move(copy));
                    }
                // The copies take the place of the originals, which stay where they were. Dropping
                // A and B on T as duplicates goes on with A', B' and T.
                versions = std::move(copies);
            }
            versions.insert(target);
            // Expanded after the target is added, so a stack version is replaced by its members on
            // either side: T, if it stands for a stack, brings that stack's members into the new
            // one.
            versions = MOVersion::expandVersions(versions, ctx);
            const auto document = m_host.libraryDocument();
            const auto engine = document ? document->renderEngine() : nullptr;
            const qint64 stackType =
                app::preferenceValue(m_host.preferences(), app::Preference::StackType).toLongLong();
            MOAlbum::enumerateVersions(
                versions, [&](const std::shared_ptr<MOAlbum>& album, const VersionSet& group, bool&) {
                    if (!album)
                        return;
                    // As in stack(), the joining versions and the old settings are read before
                    // MOStack::stack changes the grouping.
                    const VersionSet joining = stack_join::joiningVersions(group);
                    const auto replaced = engine ? stack_join::joinedStackVersionSettings(*engine, group)
                                                 : stack_join::StackVersionSettings{};
                    if (const auto made = MOStack::stack(group, album, ctx)) {
                        // The undo of the drop takes the new stack version away again: its render
                        // files go once that is saved for good.
                        PendingFileRemovals::removeRenderFilesWhenDeletionIsSaved(made->stackVersion());
                        // The made stack's uuid is what the replay compares against. Members and
                        // stack version are both recorded, since either may need a sync once undo
                        // or redo has moved the stacks.
                        step.madeStacks.insert(made->uuid());
                        for (const auto& member : made->versions())
                            step.versions.insert(member->uuid());
                        if (const auto stackVersion = made->stackVersion())
                            step.versions.insert(stackVersion->uuid());
                        if (!engine)
                            return;
                        stack_join::PriorOptions prior;
                        // joinStack fills `prior` with the earlier options and answers the
                        // versions it changed. Their new options are read back from the engine
                        // afterwards, so redo can restore them without joining again.
                        for (const auto& changed : stack_join::joinStack(*engine, made, joining, stackType,
                                                                         &prior, document->console()))
                            step.joinedOptions[changed->uuid()] = engine->renderOptions(changed);
                        step.priorOptions.merge(prior);
                        stack_join::giveStackVersionSettings(*engine, replaced, made->stackVersion());
                    }
                });
            return true;
        });
}

// ---- Validation ----

namespace {

using B = BrowserController;
using In = ValidationInput;
using P = BrowserActionValidator::PersonaRule;

// Pairs each menu action with its test, under the Library persona rule. stackWithTargetVersion has
// no row here, though it is among the actions below.
const BrowserActionValidator::Row stackRows[]{
    {"stack", P::Library, [](B& b, const In&) { return b.stackCommands().canStack(); }},
    {"unstack", P::Library, [](B& b, const In&) { return b.stackCommands().canUnstack(); }},
    {"pickVersion", P::Library, [](B& b, const In&) { return b.stackCommands().canPickVersion(); }},
    {"promote", P::Library, [](B& b, const In&) { return b.stackCommands().canPromote(); }},
    {"demote", P::Library, [](B& b, const In&) { return b.stackCommands().canDemote(); }},
    {"accept", P::Library, [](B& b, const In&) { return b.stackCommands().canAccept(); }},
    {"reject", P::Library, [](B& b, const In&) { return b.stackCommands().canReject(); }},
};

} // namespace

std::span<const BrowserActionValidator::Row> StackCommands::validationRows() {
    return stackRows;
}

namespace {

// The names are the ones the undoable commands pass to runVersionStep, so a renamed action has to
// be changed in both places. stackWithTargetVersion is listed although its sender is a step and
// not a menu item.
constexpr UnitAction<StackCommands> kStackActions[] = {
    {"stack", &StackCommands::stack},
    {"unstack", &StackCommands::unstack},
    {"pickVersion", &StackCommands::pickVersion},
    {"promote", &StackCommands::promote},
    {"demote", &StackCommands::demote},
    {"accept", &StackCommands::accept},
    {"reject", &StackCommands::reject},
    {"stackWithTargetVersion", &StackCommands::stackWithTargetVersion},
};

} // namespace

// The span points at a constant table that lives as long as the program, so callers may keep it.
std::span<const UnitAction<StackCommands>> StackCommands::actions() {
    return kStackActions;
}

} // namespace nl::browser
