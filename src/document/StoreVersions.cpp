/*
 * Decides how a library package is opened by comparing the creator version in its store with the
 * running version, and copies older libraries aside beforehand. planOpening drives the rest: it
 * reads the store's metadata, settles whether the library opens read-only, and asks for a backup
 * only when the library is writable and old enough. The outcome travels in the OpeningPlan as a
 * read-only flag, a report and, when opening cannot go on without the backup, a failure.
 */
#include "document/StoreVersions.h"

#include "document/LibraryPackage.h"
#include "document/PackageCopy.h"
#include "foundation/console/NLFConsole.h"
#include "foundation/system/FileOperations.h"
#include "foundation/system/SystemFunctions.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace nl::document::storeversions {
namespace {

const char* const storeVersionsLogCategory = "LibraryDocument";
const QString consoleCategory = QStringLiteral("system");

} // namespace

// A failed read gives no error, only a state left at its defaults, so callers check `readable`
// before they rely on the versions.
StoreState readStoreState(const QString& storePath) {
    StoreState state;
    auto metadata = graph::Store::readMetadata(storePath);
    if (!metadata)
        return state;
    state.readable = true;
    state.modelVersion = metadata->modelVersion;
    // A missing key becomes an empty string, which both version checks below answer with false:
    // such a library counts as neither newer nor in need of a backup.
    state.creatorVersion = metadata->values.value(package::creatorVersionKey).toString();
    return state;
}

bool isFromNewerVersion(const QString& creatorVersion, const QString& currentVersion) {
    return !creatorVersion.isEmpty() && !currentVersion.isEmpty() &&
           CompareVersionStrings(creatorVersion, currentVersion) > 0;
}

// The limit is migrationBackupVersion, not the running version: a library older than the
// application but at or past that limit gets no copy. Unlike the check above, an empty current
// version does not rule a backup out.
bool needsMigrationBackup(const QString& creatorVersion, const QString& currentVersion) {
    return !creatorVersion.isEmpty() && creatorVersion != currentVersion &&
           CompareVersionStrings(creatorVersion, migrationBackupVersion) < 0;
}

// A store at model version 1 needs a step once the library's model is at 2, and none while both
// are at 1.
bool schemaNeedsStep(const StoreState& state) {
    return state.readable && state.modelVersion < schema::libraryModelVersion;
}

graph::StoreOptions libraryStoreOptions() {
    graph::StoreOptions options;
    // Steps of the library model are keyed by the version they start from; version 1 is the
    // first, so none are registered yet.
    return options;
}

QString defaultMigrationBackupFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("Migration Backup"));
}

// The copy is built under a hidden name and renamed when complete, so an interrupted backup never
// passes for a finished one. Returns the path of the finished copy.
Expected<QString> backupBeforeMigration(const QString& packagePath, const OpeningOptions& options) {
    const auto console = options.console ? options.console : NLFConsole::sharedConsole();
    const QString name = QFileInfo(packagePath).fileName();
    const QString folder = options.migrationBackupFolder.isEmpty() ? defaultMigrationBackupFolder()
                                                                   : options.migrationBackupFolder;
    // Failures leave through here, so that each reaches both the developer log and the console
    // before the caller gets the error.
    auto failed = [&](const Error& error) -> Expected<QString> {
        devlog::error(
            devlog::Subsystem::Nightloom, storeVersionsLogCategory,
            QStringLiteral("Unable to create migration backup: %1").arg(error.localizedDescription()));
        console->error(consoleCategory, QStringLiteral("Unable to create migration backup of “%@”: %@"), name,
                       error.localizedDescription());
        return fail(error);
    };
    // mkpath also succeeds for a folder that already exists, which says nothing about write
    // access, hence the second check.
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isWritable())
        return failed(Error::cocoa(Error::fileWriteUnknown,
                                  QStringLiteral("The folder “%1” cannot be written.").arg(folder)));
    // An earlier backup of the same name is kept, since the new one takes a free name.
    const QString target = foundation::uniqueURL(QUrl::fromLocalFile(QDir(folder).filePath(name))).toLocalFile();
    // A target named "Trip.lib" is built as ".Trip.lib.partial" in the same folder, which keeps
    // the final rename within one directory.
    const QString partial = QDir(folder).filePath(u'.' + QFileInfo(target).fileName() + QStringLiteral(".partial"));
    // Clears what an interrupted attempt left under this name, as the copy goes into a folder that
    // does not exist yet.
    QDir(partial).removeRecursively();
    Expected<void> copied;
    if (options.backupCopier) {
        copied = options.backupCopier(packagePath, partial);
    } else {
        packagecopy::CopyOptions copy;
        const QString store = package::storePath(packagePath);
        copy.copyStore = [store](const QString& targetStore) { return graph::Store::backupFile(store, targetStore); };
        copied = packagecopy::copyPackage(packagePath, partial, copy);
    }
    // Refuses to replace a folder that took the target name while the copy was running; that
    // counts as a failed backup too.
    if (copied)
        copied = package::renameNoReplace(partial, target);
    if (!copied) {
        QDir(partial).removeRecursively();
        return failed(copied.error());
    }
    console->warning(consoleCategory, QStringLiteral("Migration backup of “%@” created at “%@”"), name, target);
    return target;
}

OpeningPlan planOpening(const QString& packagePath, bool packageReadOnly, bool lockedElsewhere,
                        const OpeningOptions& options) {
    OpeningPlan plan;
    plan.openReadOnly = packageReadOnly || lockedElsewhere;
    const StoreState state = readStoreState(package::storePath(packagePath));
    // A store whose metadata cannot be read is opened as it is: the store's checks tell why.
    if (!state.readable)
        return plan;
    plan.report.creatorVersion = state.creatorVersion;
    // Checked before the backup, because a library from a newer version is opened read-only and so
    // is not migrated.
    if (isFromNewerVersion(state.creatorVersion, options.shortVersion)) {
        plan.report.fromNewerVersion = true;
        plan.openReadOnly = true;
        return plan;
    }
    // A library that cannot be written here is never migrated, so it needs no copy.
    if (plan.openReadOnly || !needsMigrationBackup(state.creatorVersion, options.shortVersion))
        return plan;
    auto backup = backupBeforeMigration(packagePath, options);
    if (backup) {
        plan.report.migrationBackupPath = *backup;
        return plan;
    }
    plan.report.migrationBackupError = backup.error();
    // Without a backup the library may still be read, but nothing may change its only copy.
    plan.openReadOnly = true;
    // Read-only opening is enough only when the model is current. An outdated one would have to be
    // upgraded by writing, so here the plan carries a failure that names the backup folder and
    // keeps the cause as its underlying error.
    if (schemaNeedsStep(state))
        plan.failure = Error::cocoa(Error::fileWriteUnknown,
                                    QStringLiteral("The library “%1” must be upgraded, but no backup of it could "
                                                   "be made.")
                                        .arg(QFileInfo(packagePath).completeBaseName()),
                                    QStringLiteral("Make room for the backup, or check that the folder “%1” can be "
                                                   "written, then open the library again.")
                                        .arg(options.migrationBackupFolder.isEmpty()
                                                 ? defaultMigrationBackupFolder()
                                                 : options.migrationBackupFolder))
                           .setUnderlyingError(backup.error());
    return plan;
}

} // namespace nl::document::storeversions
