/*
 * Creates, describes and checks library packages on disk. Creation goes through the document
 * class, while describing and checking read the SQLite store over a read-only connection and
 * gather plain text lines. That connection keeps the last error it met, so a caller can run
 * several queries and test for failure once at the end. The check first collects the UUIDs of the
 * store's records, then walks the managed folders and compares the names on disk with that set. If
 * the set could not be read, only the form of the names is judged.
 */
#include "LibraryTool.h"

#include "document/LibraryDocument.h"
#include "document/LibraryPackage.h"
#include "platform/graph/ReadOnlyStoreFile.h"
#include "platform/graph/Store.h"

#include <algorithm>
#include <optional>
#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QSet>

namespace nl::librarytool {
namespace {

namespace package = document::package;

// A read-only connection that never creates or changes anything, neither the store nor a file
// beside it (a store with a write-ahead log is read from a private copy).
class ReadOnlyDatabase {
public:
    // An empty URI means m_file could not offer the store, and its own error is kept. A non-empty
    // m_error is the one mark of a connection that did not open.
    explicit ReadOnlyDatabase(const QString& path) : m_file(path) {
        if (m_file.uri().isEmpty())
            m_error = m_file.error();
        else if (sqlite3_open_v2(m_file.uri().constData(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                 nullptr) != SQLITE_OK)
            m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
    }
    // This body runs before the members are destroyed, so the connection closes while m_file still
    // exists. SQLite accepts a null handle here, which is what a failed m_file leaves.
    ~ReadOnlyDatabase() { sqlite3_close_v2(m_db); }
    const QString& error() const { return m_error; }
    // Also turns false after a failed query, because query() writes to the same m_error.
    bool isOpen() const { return m_error.isEmpty(); }

    // Every row of a statement without parameters; sets error() on failure.
    std::vector<QStringList> query(const QString& sql) {
        // Rows read before a failure are still returned, so a short or empty result means nothing
        // until error() has been tested. A later success does not clear an earlier error.
        std::vector<QStringList> rows;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK) {
            m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
            return rows;
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            QStringList row;
            // A NULL column yields a null pointer, which fromUtf8 turns into an empty string, so
            // callers cannot tell NULL from ''.
            for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c)
                row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)));
            rows.push_back(row);
        }
        // The loop ends on any code but SQLITE_ROW; only SQLITE_DONE means that the last row was
        // reached.
        if (rc != SQLITE_DONE)
            m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_finalize(stmt);
        return rows;
    }

private:
    graph::ReadOnlyStoreFile m_file;
    sqlite3* m_db = nullptr;
    QString m_error;
};

// Table names cannot be bound as parameters, so they are quoted as SQL identifiers: a"b becomes
// "a""b".
QString quoted(const QString& identifier) {
    return u'"' + QString(identifier).replace(u'"', QStringLiteral("\"\"")) + u'"';
}

bool isHexPair(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Fa-f]{2}$"));
    return pattern.match(name).hasMatch();
}

// Hidden and system entries are included so that stray dot files and special files are reported
// too. A folder that does not exist gives an empty list.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// Every UUID a record of the store carries, whatever its entity (a table with a "uuid" column);
// nothing when the store cannot be read.
std::optional<QSet<QString>> storedUUIDs(ReadOnlyDatabase& db) {
    QSet<QString> uuids;
    const auto tables = db.query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"));
    for (const QStringList& table : tables) {
        // In a table_info row column 0 is the position and column 1 the column's name, which is
        // what the test below compares.
        const auto columns = db.query(QStringLiteral("PRAGMA table_info(%1)").arg(quoted(table.value(0))));
        if (std::none_of(columns.begin(), columns.end(),
                         [](const QStringList& column) { return column.value(1) == QStringLiteral("uuid"); }))
            continue;
        for (const QStringList& row :
             db.query(QStringLiteral("SELECT \"uuid\" FROM %1 WHERE \"uuid\" IS NOT NULL")
                          .arg(quoted(table.value(0)))))
            uuids.insert(row.value(0));
    }
    // One failed query discards the whole set. With a partial set, checkManagedFolder would report
    // items as left behind although their records exist.
    if (!db.error().isEmpty())
        return std::nullopt;
    return uuids;
}

// What an item named by a UUID that no record carries is.
QString leftBehind(const QString& folder) {
    if (folder == QStringLiteral("Versions"))
        return QStringLiteral("the render folder of a version that no longer exists");
    if (folder == QStringLiteral("Notes"))
        return QStringLiteral("the note of a version or folder that no longer exists");
    if (folder == QStringLiteral("Attachments"))
        return QStringLiteral("the copy of an attachment that no longer exists");
    return QStringLiteral("the folder of a master that no longer exists");
}

// "<folder>/<two>/<uuid>…": the two levels named by object UUIDs. For notes the UUID level is a
// file "<uuid>.rtf"; for the others a folder. With the store's UUIDs, an item named by none of
// them is left behind.
void checkManagedFolder(const QString& packagePath, const QString& name,
                        const std::optional<QSet<QString>>& stored, QStringList& problems) {
    const QString folder = QDir(packagePath).filePath(name);
    const QFileInfo info(folder);
    // A managed folder that is absent is no problem; only what is present gets checked.
    if (!info.exists())
        return;
    // isDir() follows links, so a link to a folder has to be ruled out separately.
    if (!info.isDir() || info.isSymLink()) {
        problems << QStringLiteral("%1: not a folder").arg(name);
        return;
    }
    const bool notes = name == QStringLiteral("Notes");
    for (const QString& two : entries(folder)) {
        const QString twoPath = QDir(folder).filePath(two);
        if (!isHexPair(two) || !QFileInfo(twoPath).isDir() || QFileInfo(twoPath).isSymLink()) {
            problems << QStringLiteral("%1/%2: not a folder of two hex digits").arg(name, two);
            continue;
        }
        for (const QString& item : entries(twoPath)) {
            const QFileInfo itemInfo(QDir(twoPath).filePath(item));
            // For notes the ".rtf" is cut off before the UUID is tested. A note without that
            // ending keeps its full name and fails the shape test below.
            const QString uuid = notes && item.endsWith(QStringLiteral(".rtf")) ? item.chopped(4) : item;
            const bool shaped = notes ? itemInfo.isFile() && item.endsWith(QStringLiteral(".rtf")) : itemInfo.isDir();
            // The first two digits must repeat the parent folder's name in either case: an item
            // starting "3f2a" belongs in "3F" or "3f". An item that fails here gets this one line
            // and is not looked up in the store.
            if (!shaped || itemInfo.isSymLink() || !package::isCanonicalUUID(uuid) ||
                uuid.left(2).compare(two, Qt::CaseInsensitive) != 0)
                problems << QStringLiteral("%1/%2/%3: not named by a UUID beginning with “%2”").arg(name, two, item);
            else if (stored && !stored->contains(uuid))
                problems << QStringLiteral("%1/%2/%3: %4").arg(name, two, item, leftBehind(name));
        }
    }
}

} // namespace

// The new document is closed, and the close waited for, before returning, so the caller gets a
// package that this function no longer holds open.
Expected<void> createLibrary(const QString& path) {
    document::LibraryDocument::Options options;
    options.trackMemoryPressure = false;
    auto created = document::LibraryDocument::newDocument(path, options);
    if (!created)
        return fail(created.error());
    (*created)->closeAndWait();
    return {};
}

Expected<QStringList> describeLibrary(const QString& path) {
    const QString store = package::storePath(path);
    if (!QFileInfo(store).isFile())
        return fail(Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("“%1” is not a library.").arg(path)));
    auto metadata = graph::Store::readMetadata(store);
    if (!metadata)
        return fail(metadata.error());
    QStringList lines;
    lines << QStringLiteral("modelVersion: %1").arg(metadata->modelVersion);
    for (auto it = metadata->values.cbegin(); it != metadata->values.cend(); ++it)
        lines << QStringLiteral("%1: %2").arg(it.key(), it.value().toString());
    // The QLockFile is only asked for information and never locked, so a running holder is not
    // disturbed. A lock file whose contents cannot be read is listed as "none".
    QLockFile lock(package::lockFilePath(path));
    qint64 pid = 0;
    QString host, application;
    if (QFileInfo::exists(package::lockFilePath(path)) && lock.getLockInfo(&pid, &host, &application))
        lines << QStringLiteral("lock: process %1 on %2").arg(pid).arg(host);
    else
        lines << QStringLiteral("lock: none");
    ReadOnlyDatabase db(store);
    if (!db.isOpen())
        return fail(Error::cocoa(Error::fileReadCorruptFile, db.error()));
    // An underscore is a wildcard in LIKE, hence the escape: 'nl\_%' leaves out "nl_meta" but
    // would keep a table called "nlx".
    const auto tables = db.query(QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'nl\\_%' ESCAPE '\\' "
        "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"));
    for (const QStringList& table : tables)
        for (const QStringList& row : db.query(QStringLiteral("SELECT \"entity\", COUNT(*) FROM %1 GROUP BY \"entity\" "
                                                              "ORDER BY \"entity\"")
                                                   .arg(quoted(table.value(0)))))
            lines << QStringLiteral("%1: %2").arg(row.value(0), row.value(1));
    // Covers the table list and all the counts above, since the error stays set once a query has
    // failed. No partial description is returned.
    if (!db.error().isEmpty())
        return fail(Error::cocoa(Error::fileReadCorruptFile, db.error()));
    return lines;
}

// Apart from a path that is not a folder, no problem ends the check, so one run reports on the
// layout, the store and the managed files together.
QStringList checkLibrary(const QString& path) {
    QStringList problems;
    const QFileInfo info(path);
    if (!info.isDir())
        return {QStringLiteral("%1: not a folder").arg(path)};
    if (info.suffix() != package::extension)
        problems << QStringLiteral("%1: the extension is not “%2”").arg(info.fileName(), package::extension);
    QStringList known = package::managedFolders();
    known << package::storeFolder;
    for (const QString& item : entries(path))
        if (!known.contains(item))
            problems << QStringLiteral("%1: not part of a library").arg(item);
    const QString storeFolder = QDir(path).filePath(package::storeFolder);
    // SQLite keeps the "-wal" and "-shm" files beside a store with a write-ahead log, so they are
    // accepted, as are the lock file and the seal.
    const QStringList storeFiles{package::storeFile, package::storeFile + QStringLiteral("-wal"),
                                 package::storeFile + QStringLiteral("-shm"), package::lockFile,
                                 graph::Store::storeSealPath(package::storeFile)};
    for (const QString& item : entries(storeFolder))
        if (!storeFiles.contains(item))
            problems << QStringLiteral("%1/%2: not part of a library's store").arg(package::storeFolder, item);
    const QString store = package::storePath(path);
    std::optional<QSet<QString>> stored;
    if (!QFileInfo(store).isFile()) {
        problems << QStringLiteral("%1/%2: missing").arg(package::storeFolder, package::storeFile);
    } else {
        ReadOnlyDatabase db(store);
        // SQLite answers integrity_check with the single row "ok", or with one row per fault,
        // which are then passed on as separate problems.
        const auto result = db.isOpen() ? db.query(QStringLiteral("PRAGMA integrity_check")) : std::vector<QStringList>{};
        if (!db.error().isEmpty())
            problems << QStringLiteral("store: %1").arg(db.error());
        else if (result.size() != 1 || result.front().value(0) != QStringLiteral("ok"))
            for (const QStringList& row : result)
                problems << QStringLiteral("store: %1").arg(row.value(0));
        auto metadata = graph::Store::readMetadata(store);
        if (!metadata)
            problems << QStringLiteral("store metadata: %1").arg(metadata.error().localizedDescription());
        else if (metadata->modelVersion <= 0 || metadata->modelDescription.isEmpty())
            problems << QStringLiteral("store metadata: no model");
        // Faults found by integrity_check arrive as rows and do not set error(), so the UUIDs are
        // still read in that case. Otherwise `stored` stays empty and the folders below are
        // checked by name only.
        if (db.isOpen() && db.error().isEmpty())
            stored = storedUUIDs(db);
    }
    for (const QString& folder : package::managedFolders())
        checkManagedFolder(path, folder, stored, problems);
    return problems;
}

} // namespace nl::librarytool
