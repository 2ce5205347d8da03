// New Version from Master, Duplicate Version and New Master, and the helpers the browser's
// commands share: usage events and the versions an undoable command refreshes.

#include "app/VersionImagePairs.h"
#include "browser/BrowserController.h"
#include "browser/SelectionAnswers.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ActivityService.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOVersion.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "platform/UndoManager.h"

#include <set>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nl::browser {

namespace {

// Keys of the map that wraps a command's sender; written by carryingVersions, and the UUID list is
// read back by commandVersions.
const QString CommandSenderKey = QStringLiteral("commandSender");
const QString VersionUUIDsKey = QStringLiteral("versionUUIDs");

// The sender an undoable command registers: the original one with the UUIDs of the versions its
// undo and redo refresh.
QVariant carryingVersions(const QVariant& sender, const VersionSet& versions) {
    QStringList uuids;
    for (const auto& version : versions)
        uuids << version->uuid();
    // The original sender is nested whole. If it was itself such a map, the outer UUID list is the
    // one commandVersions reads.
    return QVariantMap{{CommandSenderKey, sender}, {VersionUUIDsKey, uuids}};
}

// Removes what a new master wrote into the package: its file and its container folder.
void removeMasterFiles(const std::shared_ptr<MOVersion>& version) {
    const auto context = version ? version->managedObjectContext() : nullptr;
    if (!context)
        return;
    QString file;
    QString container;
    // The model objects are read inside the context's block and only path strings leave it, so the
    // file work below runs without holding the context.
    context->performAndWait([&] {
        if (const auto master = version->master()) {
            file = master->managedMasterURL().toLocalFile();
            container = master->masterContainerURL().toLocalFile();
        }
    });
    // A file that can't be removed is logged and the cleanup goes on.
    if (!file.isEmpty() && QFile::exists(file) && !QFile::remove(file))
        devlog::error(QStringLiteral("Failed to remove new master file '%1'").arg(file));
    // rmdir removes only an empty folder, so the file has to go first, and a container that still
    // holds something stays. The group folder is tried only once its container is gone.
    if (!container.isEmpty() && QDir().rmdir(container))
        QDir().rmdir(QFileInfo(container).path()); // the group folder, when it held only this one
}

} // namespace

// Sends one usage event, choosing the overload by which of name and value are given. Without a
// document or its analytics it does nothing, so commands can call it before their own checks.
void BrowserController::track(const QString& category, const QString& action,
                              std::optional<std::int64_t> value, const QString& name) const {
    const auto document = libraryDocument();
    const auto analytics = document ? document->analytics() : nullptr;
    if (!analytics)
        return;
    if (!name.isEmpty() && value)
        analytics->track(category, action, name, *value);
    else if (!name.isEmpty())
        analytics->track(category, action, name);
    else if (value)
        analytics->track(category, action, *value);
    else
        analytics->track(category, action);
}

// Gives the versions a command works on. A plain sender means the clicked or selected ones; a
// sender wrapped by carryingVersions means the recorded ones, whatever is selected by then.
VersionSet BrowserController::commandVersions(const QVariant& sender) const {
    const QVariantMap carried = sender.toMap();
    if (!carried.contains(VersionUUIDsKey))
        return clickedOrSelection();
    const auto document = libraryDocument();
    if (!document)
        return {};
    // The UUIDs are looked up afresh in the document's context instead of keeping object pointers
    // in the sender.
    const QStringList uuids = carried.value(VersionUUIDsKey).toStringList();
    return MOVersion::versionsWithUUIDs(QSet<QString>(uuids.begin(), uuids.end()),
                                        document->managedObjectContext());
}

// ---- Enabling ----

bool BrowserController::canNewVersion() const {
    const auto document = libraryDocument();
    if (!document || document->isLocked())
        return false;
    const auto answers = selectionAnswers();
    // New versions need all three: an editable-lock answer of exactly 1, a stack answer of exactly
    // 0, and available masters. canNewMaster below shares the first but has no stack condition of
    // its own and asks a different availability question.
    return answers->facts().triEditableLock() == 1 && answers->facts().triStack() == 0 &&
           answers->allMastersAvailable();
}

bool BrowserController::canNewMaster() const {
    const auto document = libraryDocument();
    if (!document || document->isLocked())
        return false;
    const auto answers = selectionAnswers();
    return answers->facts().triEditableLock() == 1 && answers->allStackVersionsOrAvailable();
}

// Derives the type of a new master from the type of its source. "DARK" becomes "MasterDark",
// "master dark" is returned unchanged, and a blank type gives "Master".
QString BrowserController::masterImageType(const QString& imageType) {
    const QString type = imageType.trimmed();
    if (type.isEmpty())
        return QStringLiteral("Master");
    // A master's type stays as it is: a master of a master dark is a master dark.
    if (type.startsWith(QLatin1String("Master"), Qt::CaseInsensitive))
        return type;
    // Each word capitalized, as the type's display form.
    QString capitalized = type.toLower();
    // True at the start and after each space. A word that begins with a digit keeps its letters
    // lowercase, because the flag is cleared by the digit: "2x flat" becomes "2x Flat".
    bool wordStart = true;
    for (QChar& c : capitalized) {
        if (wordStart && c.isLetter())
            c = c.toUpper();
        wordStart = c.isSpace();
    }
    return QStringLiteral("Master") + capitalized;
}

// ---- New Version from Master and Duplicate Version ----

void BrowserController::newMasterVersion(QVariant sender) {
    // Makes one new version per master among the chosen versions, as an undoable action. `change`
    // does the work and `reload` announces the refresh; both are handed to undoableAction together
    // with a sender that carries the versions.
    track(QStringLiteral("Image"), QStringLiteral("New Master Version"));
    // Resolved once and copied into both closures, so the change and the refresh concern the same
    // versions even if the selection moves in between.
    const VersionSet versions = commandVersions(sender);
    // Holds the controller through a QPointer, so a call that comes after the controller is gone
    // does nothing.
    auto reload = [self = QPointer<BrowserController>(this), versions] {
        if (!self)
            return;
        if (const auto document = self->libraryDocument()) {
            document->postDidUpdateFolderNotification(nullptr, nullptr);
            document->postWillUpdateVersionsNotification(self.data(), versions, std::nullopt);
        }
    };
    auto change = [this, versions] {
        const auto document = libraryDocument();
        if (!document)
            return false;
        // Masters already dealt with. With two versions of master A and one of master B selected,
        // two children are made, not three. A master is entered before its child is attempted, so
        // a failure isn't retried through another version of the same master.
        std::set<std::shared_ptr<MOMaster>> handled;
        VersionSet made;
        // The sort order decides which version stands for its master, and thereby whose name the
        // child gets.
        for (const auto& version : MOVersion::sortVersions(versions)) {
            const auto master = version->master();
            if (!master || !handled.insert(master).second)
                continue;
            const auto child = version->versionFromMasterVersion();
            if (!child)
                continue;
            // The number is filled in before the name, so a name that contains "%1" isn't expanded
            // by a later arg(). Version number 3 of "M31" gives "Master Child 3 of M31".
            child->setName(tr("Master Child %1 of %2").arg(child->versionNumber()).arg(version->name()));
            made.insert(child);
        }
        // False tells undoableAction that nothing was made; in that case the selection isn't
        // touched either.
        if (made.empty())
            return false;
        document->postWillSelectVersionsNotification(this, made);
        return true;
    };
    // The carried versions are the originals, not the new children.
    undoableAction("newMasterVersion", carryingVersions(sender, versions), tr("New Version from Master"),
                   ReloadLaterOnUndo, reload, change);
}

void BrowserController::duplicateVersion(QVariant sender) {
    // Follows the pattern of newMasterVersion, but copies each chosen version instead of one per
    // master.
    track(QStringLiteral("Image"), QStringLiteral("Duplicate Version"));
    const VersionSet versions = commandVersions(sender);
    auto reload = [self = QPointer<BrowserController>(this), versions] {
        if (!self)
            return;
        if (const auto document = self->libraryDocument()) {
            document->postDidUpdateFolderNotification(nullptr, nullptr);
            document->postWillUpdateVersionsNotification(self.data(), versions, std::nullopt);
        }
    };
    auto change = [this, versions] {
        const auto document = libraryDocument();
        if (!document)
            return false;
        // There is no grouping by master here: two versions of the same master give two copies.
        VersionSet copies;
        for (const auto& version : MOVersion::sortVersions(versions)) {
            const auto copy = version->duplicateVersion();
            // A version that can't be duplicated is skipped and the others go on; the action
            // reports failure only if no copy was made at all.
            if (!copy)
                continue;
            copy->setName(tr("Copy %1 of %2").arg(copy->versionNumber()).arg(version->name()));
            copies.insert(copy);
        }
        if (copies.empty())
            return false;
        document->postWillSelectVersionsNotification(this, copies);
        return true;
    };
    undoableAction("duplicateVersion", carryingVersions(sender, versions), tr("Duplicate Version"),
                   ReloadLaterOnUndo, reload, change);
}

// ---- New Master ----

void BrowserController::newMaster(QVariant) {
    // Works in three stages: a progress sheet delivers version and image pairs, a background queue
    // builds the masters in a child context, and finishNewMaster saves them on the main queue. It
    // doesn't go through undoableAction, so there is no undo step. Until the save, the new files
    // exist on disk without the library knowing them, which is why each way out before that has to
    // remove them.
    track(QStringLiteral("Image"), QStringLiteral("New Master"));
    auto* window = libraryWindow();
    const auto document = libraryDocument();
    if (!window || !document)
        return;
    const VersionSet selection = clickedOrSelection();
    std::vector<std::shared_ptr<MOVersion>> versions(selection.begin(), selection.end());
    if (versions.empty())
        return;
    const QString title = tr("New Master");
    const QString namePattern = tr("Master of %1");
    // The callback holds the controller and the document weakly, so a sheet that is still open
    // keeps neither alive. Both are checked again when the pairs arrive.
    app::versionImagePairProgressSheet(
        *window, std::move(versions), title,
        [self = QPointer<BrowserController>(this), weakDocument = std::weak_ptr(document), title,
         namePattern](const std::vector<app::VersionImagePair>& pairs) {
            const auto document = weakDocument.lock();
            if (!self || !document || pairs.empty())
                return;
            // The new objects live in this child context and stay out of the document's own
            // context until it is saved, so a cancelled run can simply drop it.
            const auto child = contextops::privateManagedObjectContext(document->managedObjectContext());
            const auto progress = Progress::makeDiscrete(std::int64_t(pairs.size()));
            const auto activities = document->activityService();
            const auto item = activities ? activities->addActivity(title, progress, {}) : nullptr;
            // On this queue `self` is only passed along, not dereferenced; masterImageType is
            // static and the translated name pattern was made beforehand.
            dispatch::Queue::global()->async([self, child, progress, activities, item, pairs, namePattern] {
                std::vector<std::shared_ptr<MOVersion>> made;
                bool cancelled = false;
                for (const auto& [version, image] : pairs) {
                    std::shared_ptr<MOVersion> local;
                    QString name;
                    QString type;
                    // A managed object belongs to its context, so the version is looked up again
                    // by ID in the child. Name and type are copied out because they are needed
                    // after the block ends.
                    child->performAndWait([&] {
                        local =
                            std::dynamic_pointer_cast<MOVersion>(child->objectWithID(version->objectID()));
                        if (local) {
                            name = local->name();
                            type = local->imageType();
                        }
                    });
                    if (local) {
                        // A failed pair is logged and the run continues, so `made` may hold fewer
                        // versions than there were pairs.
                        auto created = MOVersion::masterFromVersionImagePair({local, image});
                        if (created) {
                            child->performAndWait([&] {
                                (*created)->setImageType(masterImageType(type));
                                (*created)->setName(namePattern.arg(name));
                            });
                            made.push_back(*created);
                        } else {
                            devlog::error(QStringLiteral("New master failed for '%1': %2")
                                              .arg(name, created.error().localizedDescription()));
                        }
                    }
                    // Counted for failed pairs as well, so the progress still reaches its total.
                    progress->incrementCompletedUnitCount(1);
                    // Looked at after each pair, so the pair in hand is finished first. Its master
                    // is already in `made` and is therefore removed with the rest.
                    if (progress->isCancelled()) {
                        cancelled = true;
                        break;
                    }
                }
                // Comes before the cancel test so that the activity ends on both paths.
                if (activities && item)
                    activities->deactivateItem(item);
                if (cancelled) {
                    // Nothing of the run reaches the library, so none of its files may stay.
                    for (const auto& version : made)
                        removeMasterFiles(version);
                    return;
                }
                // The controller and the document's context are used on the main queue. If the
                // controller has gone by then, nobody can save the masters and their files are
                // removed instead.
                dispatch::Queue::main()->async([self, child, made] {
                    if (self)
                        self->finishNewMaster(child, made);
                    else
                        for (const auto& version : made)
                            removeMasterFiles(version);
                });
            });
        });
}

// Saves the child context and selects the new masters. If the document is gone or the save fails,
// the files of all of them are removed; an empty `made` leaves the selection alone.
void BrowserController::finishNewMaster(const graph::ContextPtr& child,
                                        const std::vector<std::shared_ptr<MOVersion>>& made) {
    const auto document = libraryDocument();
    if (!document || made.empty()) {
        for (const auto& version : made)
            removeMasterFiles(version);
        return;
    }
    const auto main = document->managedObjectContext();
    Expected<void> saved;
    // The save carries the new objects into the document's context. Undo registration is off
    // meanwhile, so that they don't become an undo step. The call waits for its block, so `saved`
    // is set when it returns.
    contextops::disableUndoRegistrationUsingBlockAndWait(main, [&] { saved = child->save(); });
    // A failed save doesn't take back what was written to disk, so that is removed here before the
    // error is shown.
    if (!saved) {
        devlog::error(QStringLiteral("%1").arg(saved.error().localizedDescription()));
        for (const auto& version : made)
            removeMasterFiles(version);
        document->presentError(saved.error());
        return;
    }
    // The versions in `made` belong to the child context, while the selection needs the document
    // context's own objects. They are found by ID, and only after the save has brought them there.
    VersionSet versions;
    for (const auto& version : made)
        if (auto object = std::dynamic_pointer_cast<MOVersion>(main->objectWithID(version->objectID())))
            versions.insert(object);
    // Reloads first, so that the browser holds the new versions when it is asked to select them.
    reloadData();
    document->postWillSelectVersionsNotification(this, versions);
}

} // namespace nl::browser
