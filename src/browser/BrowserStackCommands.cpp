// The browser's stacking commands (Stack, Unstack) and the review commands on stack members
// (pick, promote, demote, accept, reject).

#include "app/Preferences.h"
#include "browser/BrowserCommandStep.h"
#include "browser/BrowserController.h"
#include "browser/SelectionAnswers.h"
#include "document/LibraryDocument.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"
#include "render/options/RenderOptionKeys.h"

namespace nl::browser {

namespace {

namespace key = renderoptions::key;

// Written into the options of a stack version when stack() first enables stacking on it; other
// code here does not read it.
constexpr double StackThreshold = 3.0;

// The result is a set, so a version listed twice in the vector appears once and the vector's order
// is lost.
VersionSet setOf(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    return VersionSet(versions.begin(), versions.end());
}

} // namespace

// ---- Stack and Unstack ----

bool BrowserController::canStack() const {
    if (isLibraryLocked())
        return false;
    // MOStackVersion::validate of the expanded versions, which expanding again leaves as they are.
    const auto answers = selectionAnswers();
    // The expanded answers are used, not the plain selection, because stack() also works on
    // expandedSelection(); the test and the command then look at the same kind of set.
    const VersionSet& versions = answers->expanded();
    const VersionFacts& facts = answers->expandedFacts();
    // Stacking needs at least two versions, all of them editable and sharing one album.
    if (versions.size() < 2 || facts.triEditable() != 1 || !facts.equalAlbum)
        return false;
    // Exactly the members of one explicit stack already are a stack.
    const auto existing = (*versions.begin())->stack();
    // Looking at one version is enough here: if the selection were exactly one explicit stack, any
    // of its versions would lead to that stack. A version with no stack, or only an implicit one,
    // means stacking would change something.
    if (!existing || existing->isImplicit())
        return true;
    // Equal sizes plus every member found means the two sets are identical. With a stack of A, B,
    // C and a selection of A, B, D the sizes match, but C is not found, so stacking is still
    // offered.
    const auto members = existing->versions();
    if (members.size() != versions.size())
        return true;
    for (const auto& member : members)
        if (!versions.contains(member))
            return true;
    return false;
}

// One member of an explicit stack among the expanded versions is enough, so loose versions may be
// selected along with it. The count test turns down an empty selection.
bool BrowserController::canUnstack() const {
    if (isLibraryLocked())
        return false;
    const VersionFacts& facts = selectionAnswers()->expandedFacts();
    return facts.count > 0 && facts.triEditable() == 1 && facts.equalAlbum && facts.triExplicit() != 0;
}

// Makes one stack per album group of the expanded selection, then brings the render engine in line
// with the model. Members get their options before the stack version is enabled. Undo recording is
// off throughout, so the command cannot be undone and the undo history is emptied afterwards.
void BrowserController::stack(QVariant) {
    track(QStringLiteral("Stack"), QStringLiteral("Stack"));
    const auto document = libraryDocument();
    const auto ctx = context();
    if (!document || !ctx)
        return;
    const auto engine = document->renderEngine();
    const qint64 stackType = app::preferenceValue(preferences(), app::Preference::StackType).toLongLong();
    const VersionSet versions = expandedSelection();
    VersionSet stackVersions;
    // The block fills stackVersions by reference, and the image notification after it reads that
    // set, so the block has to be finished before execution goes on.
    contextops::disableUndoRegistrationUsingBlockAndWait(ctx, [&] {
        MOAlbum::enumerateVersions(
            versions, [&](const std::shared_ptr<MOAlbum>& album, const VersionSet& group, bool&) {
                // A return inside this callback leaves only the current album's group; the other
                // groups are still handled.
                if (!album)
                    return;
                const auto made = MOStack::stack(group, album, ctx);
                if (!made)
                    return;
                const auto stackVersion = made->stackVersion();
                const auto members = made->versions();
                // Collected before the engine test, so the notification at the end names the new
                // stack versions even when there is no engine to sync.
                if (stackVersion)
                    stackVersions.insert(stackVersion);
                if (!engine)
                    return;
                // Model attributes of the members and the stack version go to the engine first;
                // the render options are read and changed after that.
                for (const auto& member : members)
                    engine->syncAttributes(member);
                if (stackVersion)
                    engine->syncAttributes(stackVersion);

                // With no pick the UUID is an empty string, and that is what the options below
                // receive.
                const auto pick = made->pickVersion();
                const QString pickUUID = pick ? pick->uuid() : QString();
                // Ends as the type common to all members, or empty when they differ. Light, Light,
                // Flat sets it to "Light" and clears it at the third member, so neither flat nor
                // light holds and no alignment or normalization is switched on.
                QString imageType;
                for (std::size_t i = 0; i < members.size(); ++i) {
                    const QString type = members[i]->imageType();
                    if (i == 0) {
                        imageType = type;
                    } else if (type != imageType) {
                        imageType.clear();
                        break;
                    }
                }
                const bool flat = imageType == QStringLiteral("Flat");
                const bool light = imageType == QStringLiteral("Light");
                for (const auto& member : members) {
                    // A member the engine returns no options for is skipped, so it gets no pick
                    // UUID and its adjustments flag stays as it was.
                    QVariantMap options = engine->renderOptions(member);
                    if (options.isEmpty())
                        continue;
                    options.insert(key::pickUUID.name, pickUUID);
                    // With a stack type preference of 0 members only receive the pick UUID.
                    // Otherwise Light members are aligned and normalized, while Flat members are
                    // only normalized, with mode 0 instead of 1.
                    if (stackType != 0) {
                        if (light) {
                            options.insert(key::alignEnable.name, true);
                            options.insert(key::alignInterpolation.name, 1);
                            options.insert(key::alignFitType.name, 3);
                        }
                        if (flat || light) {
                            options.insert(key::normalizeEnable.name, true);
                            options.insert(key::normalizeMode.name, flat ? 0 : 1);
                        }
                        // Computed from the changed options before they are synced, so the model's
                        // flag agrees with what the engine is given.
                        member->setHasAdjustments(renderoptions::hasAdjustments(options));
                    }
                    engine->sync(member, options);
                }
                if (!stackVersion)
                    return;
                // Only a stack version not yet enabled gets these values. One that already has
                // stacking enabled keeps its type and threshold, even if the preference has
                // changed since.
                if (!engine->renderOptions(stackVersion).value(key::stackEnable.name).toBool())
                    engine->sync(stackVersion, QVariantMap{{key::pickUUID.name, pickUUID},
                                                           {key::stackEnable.name, true},
                                                           {key::stackType.name, stackType},
                                                           {key::stackThreshold.name, StackThreshold}});
                engine->syncAttributes(stackVersion);
            });
    });
    document->updateChangeCount(LibraryOwner::ChangeType::Done);
    // The graph changed without undo: an older step would be undone over another graph.
    if (const auto undo = ctx->undoManager())
        undo->removeAllActions();
    // The model and the engine are both up to date by now, so listeners that read either one find
    // the finished stacks.
    document->postWillUpdateVersionsNotification(this, clickedOrSelection(), std::nullopt);
    document->postWillUpdateImagesNotification(this, stackVersions, QStringList{QStringLiteral("stackType")});
}

// Reverses stack(): the model is unstacked album by album, and each changed version has its
// stack-related render options withdrawn unless it is still part of an explicit stack. As in
// stack(), nothing is recorded for undo and the history is cleared.
void BrowserController::unstack(QVariant) {
    track(QStringLiteral("Stack"), QStringLiteral("Unstack"));
    const auto document = libraryDocument();
    const auto ctx = context();
    if (!document || !ctx)
        return;
    const auto engine = document->renderEngine();
    // Taken before the model changes and used again at the end to select the same versions once
    // they are unstacked.
    const VersionSet versions = expandedSelection();
    contextops::disableUndoRegistrationUsingBlockAndWait(ctx, [&] {
        MOAlbum::enumerateVersions(
            versions, [&](const std::shared_ptr<MOAlbum>& album, const VersionSet& group, bool&) {
                if (!album)
                    return;
                const VersionSet changed = MOStack::unstack(group, album, ctx);
                for (const auto& version : changed) {
                    // Without an engine there is nothing to sync, but the group's notification
                    // below is still posted.
                    if (!engine)
                        break;
                    const auto stack = version->stack();
                    // Asked after unstacking, so it describes the new state. Versions still in an
                    // explicit stack, and stack master versions, keep their options and only have
                    // their attributes synced.
                    if ((!stack || stack->isImplicit()) && !version->isStackMasterVersion()) {
                        QVariantMap options = engine->renderOptions(version);
                        if (options.isEmpty())
                            continue;
                        // The pick UUID is removed, while alignment and normalization are switched
                        // off explicitly. The interpolation, fit type and mode values that stack()
                        // wrote stay in the options.
                        options.remove(key::pickUUID.name);
                        options.insert(key::alignEnable.name, false);
                        options.insert(key::normalizeEnable.name, false);
                        engine->sync(version, options);
                        version->setHasAdjustments(renderoptions::hasAdjustments(options));
                    } else {
                        engine->syncAttributes(version);
                    }
                }
                document->postWillUpdateVersionsNotification(this, changed, std::nullopt);
            });
    });
    document->updateChangeCount(LibraryOwner::ChangeType::Done);
    if (const auto undo = ctx->undoManager())
        undo->removeAllActions();
    // If the stack returned by stack() no longer belongs to an album, it cannot stay the place
    // being shown, so folder() is selected instead. This comes before the versions are selected
    // again.
    if (const auto focused = stack(); focused && !focused->album())
        document->postWillSelectFolderNotification(this, folder());
    document->postWillSelectVersionsNotification(this, versions);
}

// ---- Review ----

bool BrowserController::canPickVersion() const {
    if (isLibraryLocked())
        return false;
    const auto answers = selectionAnswers();
    const VersionSet& versions = answers->expanded();
    // A pick is a single version, so several expanded versions are refused even when they belong
    // to different stacks.
    if (versions.size() != 1)
        return false;
    const auto& version = *versions.begin();
    // A version of weight 0, the value reject() sets, cannot become the pick.
    if (!version->isEditableVersion() || version->weight() == 0)
        return false;
    const auto stack = version->stack();
    if (!stack || stack->isImplicit())
        return false;
    // A stack without an album passes; an album only blocks the pick when it is not editable.
    if (const auto album = stack->album(); album && !album->isEditableFolder())
        return false;
    // False for the current pick, since picking it again would change nothing.
    return stack->pickVersion() != version;
}

namespace {

// Editable, one album, some member of an explicit stack, not every weight at the limit (1 or 0).
bool canStep(const VersionFacts& facts, bool everyWeightAtLimit) {
    // The limit blocks a step only when all weights have reached it. For promotion, weights 1 and
    // 1 are refused, but 1 and 0.5 are allowed because one version can still rise.
    return facts.triEditable() == 1 && facts.equalAlbum && facts.triExplicit() != 0 && !everyWeightAtLimit;
}

} // namespace

bool BrowserController::canPromote() const {
    if (isLibraryLocked())
        return false;
    const VersionFacts& facts = selectionAnswers()->facts();
    return canStep(facts, facts.allWeightOne);
}

bool BrowserController::canDemote() const {
    if (isLibraryLocked())
        return false;
    const VersionFacts& facts = selectionAnswers()->facts();
    return canStep(facts, facts.allWeightZero);
}

bool BrowserController::canAccept() const {
    if (isLibraryLocked())
        return false;
    const VersionFacts& facts = selectionAnswers()->facts();
    // Uses the same limit as accept(), which changes only weights below 1. No stack is required.
    return facts.triEditable() == 1 && facts.anyWeightBelowOne;
}

bool BrowserController::canReject() const {
    if (isLibraryLocked())
        return false;
    // The pick of an explicit stack stays accepted.
    const VersionFacts& facts = selectionAnswers()->facts();
    return facts.triEditable() == 1 && facts.triStack() == 0 && !facts.anyExplicitPick &&
           facts.anyWeightAboveZero;
}

namespace {

// Promotes or demotes the members of explicit stacks among the versions, stack by stack; answers
// the members it acted on.
VersionSet stepMembers(const VersionSet& versions, void (MOStack::*step)(const VersionSet&)) {
    // The step is passed as a pointer to a MOStack method, so promote and demote share this walk:
    // first by album, then by stack within the album.
    VersionSet changed;
    MOAlbum::enumerateVersions(
        versions, [&](const std::shared_ptr<MOAlbum>&, const VersionSet& group, bool&) {
            MOStack::enumerateVersions(group,
                                       [&](const std::shared_ptr<MOStack>& stack, const VersionSet& members) {
                                           // Versions that come without a stack are left alone and
                                           // are not part of the answer.
                                           if (!stack)
                                               return;
                                           (*stack.*step)(members);
                                           // Members are added whether or not the step moved their
                                           // weight, so the answer can include versions that
                                           // stayed the same.
                                           changed.insert(members.begin(), members.end());
                                       });
        });
    return changed;
}

// Gives the versions whose weight `differs` picks the weight; answers those it changed.
VersionSet setWeights(const VersionSet& versions, double weight, bool (*differs)(double weight)) {
    // Versions already at the target are neither written nor reported. Accepting weights 1, 0.5
    // and 0 sets the last two to 1 and answers just those two.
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
void BrowserController::reviewCommand(
    const QByteArray& name, const QVariant& sender, const QString& actionName, const QString& changedKey,
    const std::function<std::optional<VersionSet>(CommandStep& step)>& change) {
    // Copied into both callbacks below, because the first one runs again on undo and redo, after
    // this method has returned.
    auto sync = [this](const VersionSet& versions) {
        if (const auto document = libraryDocument(); document && document->renderEngine())
            for (const auto& version : versions)
                document->renderEngine()->syncAttributes(version);
    };
    versionCommand(
        name, sender, actionName, 0,
        [this, changedKey, sync](const CommandStep& step, bool replay) {
            const auto document = libraryDocument();
            if (!document)
                return;
            // The step holds UUIDs, not version pointers, so the versions are looked up afresh
            // each time, including on replay.
            const VersionSet changed = MOVersion::versionsWithUUIDs(step.versions, context());
            // Undo and redo put the model back; the live renders hear of it here.
            if (replay)
                sync(changed);
            document->postWillUpdateImagesNotification(this, changed, QStringList{changedKey});
        },
        [&change, sync](CommandStep& step) {
            // `change` is captured by reference and must therefore run before this method returns.
            // Only an empty optional refuses the step; an empty set counts as done, with no
            // versions recorded.
            const std::optional<VersionSet> changed = change(step);
            if (!changed)
                return false;
            sync(*changed);
            // Recorded after the change, for the callback above to find the versions by.
            step.versions = MOVersion::uuidsFromVersions(*changed);
            return true;
        });
}

// stepMembers() returns a plain set, which always becomes a filled optional, so this command never
// refuses its step itself. The same holds for demote, accept and reject.
void BrowserController::promote(QVariant sender) {
    track(QStringLiteral("Stack"), QStringLiteral("Promote"));
    reviewCommand("promote", sender, tr("Promote"), QStringLiteral("weight"),
                  [this](CommandStep&) { return stepMembers(clickedOrSelection(), &MOStack::promote); });
}

void BrowserController::demote(QVariant sender) {
    track(QStringLiteral("Stack"), QStringLiteral("Demote"));
    reviewCommand("demote", sender, tr("Demote"), QStringLiteral("weight"),
                  [this](CommandStep&) { return stepMembers(clickedOrSelection(), &MOStack::demote); });
}

void BrowserController::accept(QVariant sender) {
    track(QStringLiteral("Stack"), QStringLiteral("Accept"));
    reviewCommand("accept", sender, tr("Accept"), QStringLiteral("weight"), [this](CommandStep&) {
        return setWeights(clickedOrSelection(), 1, [](double weight) { return weight < 1; });
    });
}

// Sets weights above 0 to 0. The rule that protects an explicit stack's pick is in canReject(),
// not here.
void BrowserController::reject(QVariant sender) {
    track(QStringLiteral("Stack"), QStringLiteral("Reject"));
    reviewCommand("reject", sender, tr("Reject"), QStringLiteral("weight"), [this](CommandStep&) {
        return setWeights(clickedOrSelection(), 0, [](double weight) { return weight > 0; });
    });
}

void BrowserController::pickVersion(QVariant sender) {
    track(QStringLiteral("Stack"), QStringLiteral("Pick Version"));
    reviewCommand("pickVersion", sender, tr("Pick"), QStringLiteral("pickVersion"),
                  [this](CommandStep& step) -> std::optional<VersionSet> {
                      // The version the test validated: the clicked or selected one, a stack version
                      // standing for its only member.
                      const VersionSet versions = expandedSelection();
                      // Checked again here because the command acts on the selection as it is when
                      // the change runs; returning nothing refuses the step before the model is
                      // touched.
                      if (versions.size() != 1)
                          return std::nullopt;
                      const auto version = *versions.begin();
                      const auto stack = version->stack();
                      if (!stack || stack->isImplicit())
                          return std::nullopt;
                      stack->setPickVersion(version);
                      // A new pick concerns more than the picked version: the former pick, the
                      // other members and the stack version are all reported, so all of them are
                      // synced and announced.
                      VersionSet changed = setOf(stack->versions());
                      if (const auto stackVersion = stack->stackVersion())
                          changed.insert(stackVersion);
                      // Names the picked version alone, while step.versions will hold the whole
                      // stack.
                      step.target = version->uuid();
                      return changed;
                  });
}

} // namespace nl::browser
