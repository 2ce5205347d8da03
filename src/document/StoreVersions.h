#pragma once

// Which program version wrote a library, and what opening it therefore takes.
//
// The store's metadata key "creatorVersion" holds the short version of the program that last
// saved the library (stamped by every save whose store lacks it or holds another value). It is
// read from the file before the store is opened, and decides:
// - a library last saved by a newer program opens locked (after an alert) and is never
//   migrated nor stamped with our older version;
// - a library last saved below "2.1" is first copied to the migration-backup folder; only
//   when that copy exists is its store opened writable (with the library's schema steps) and
//   are its data steps run. When the copy fails, the library opens locked if its schema needs
//   no step, and not at all otherwise;
// - a library whose metadata cannot be read is opened without a copy (the store's own checks
//   then say what is wrong with it).
//
// Any thread: planning runs where the package is read.

#include "platform/Error.h"
#include "platform/graph/Store.h"

#include <functional>
#include <memory>
#include <optional>

#include <QString>

namespace nl {
class NLFConsole;
}

namespace nl::document::storeversions {

// Libraries last saved below this version are copied before they are migrated; the 2.1 data
// step (plain folders become albums).
inline const QString migrationBackupVersion = QStringLiteral("2.1");
// The 2.0 data step (calibration smart albums, catalog tags, constellation indexes).
inline const QString dataStepVersion = QStringLiteral("2.0");

// What the metadata on disk says, read without opening the store.
struct StoreState {
    bool readable = false;
    QString creatorVersion; // empty when the key is missing
    int modelVersion = 0;
};
StoreState readStoreState(const QString& storePath);

// A creator version that compares above the current one.
bool isFromNewerVersion(const QString& creatorVersion, const QString& currentVersion);
// Present, not the current version (exact text), and below "2.1".
bool needsMigrationBackup(const QString& creatorVersion, const QString& currentVersion);
// The stored schema is older than the library model this program writes.
bool schemaNeedsStep(const StoreState& state);

// The store options of a library: its registered schema steps (the library model is at its
// first version, so there are none yet; additions migrate by themselves).
graph::StoreOptions libraryStoreOptions();

// How a package is to be opened, and what opening it found (shown once the window exists).
struct OpeningOptions {
    QString shortVersion;          // the current version
    QString migrationBackupFolder; // empty: "Migration Backup" in the application data folder
    std::shared_ptr<NLFConsole> console; // null: the shared console
    // Copies the package for the migration backup (null: package copy with the store read
    // through SQLite's backup of the unopened file).
    std::function<Expected<void>(const QString& source, const QString& target)> backupCopier;
};

struct OpeningReport {
    QString creatorVersion;
    bool fromNewerVersion = false;
    QString migrationBackupPath; // the copy made before migrating, empty when none
    std::optional<Error> migrationBackupError;
    bool alertsShown = false;
};

// The decision for one package, before its store is opened: whether to open it read-only and
// whether to open it at all. `packageReadOnly`/`lockedElsewhere`: what the caller found.
struct OpeningPlan {
    bool openReadOnly = false;
    std::optional<Error> failure; // the opening fails with this
    OpeningReport report;
};
OpeningPlan planOpening(const QString& packagePath, bool packageReadOnly, bool lockedElsewhere,
                        const OpeningOptions& options);

// The default backup folder: AppDataLocation/"Migration Backup".
QString defaultMigrationBackupFolder();

// Copies the package into the backup folder under its own name (made unique when taken);
// answers the copy's path. Logs success as a console warning, failure to the developer log and
// the console, in category "system".
[[nodiscard]] Expected<QString> backupBeforeMigration(const QString& packagePath, const OpeningOptions& options);

} // namespace nl::document::storeversions
