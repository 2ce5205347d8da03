#pragma once

// The persistent store: one SQLite file in WAL mode with synchronous=FULL.
//
// Layout: one table per inheritance tree, named after the root entity, with the columns "pk"
// (INTEGER PRIMARY KEY), "entity" (the concrete entity's name, indexed), one column per stored
// attribute of every entity of the tree (named like the attribute) and one INTEGER column per
// to-one relationship (the destination's key). A many-to-many pair is one join table
// "nl_join_<Entity>_<relationship>" with the columns "source" and "target". Booleans and
// integers are INTEGER, doubles REAL, strings TEXT, blobs BLOB and dates INTEGER milliseconds
// since 1970 UTC. The table "nl_metadata" (key, value) holds "modelVersion", "modelDescription"
// (the model as JSON) and free keys such as "creatorVersion"; readMetadata() reads it without a
// model.
//
// Opening creates a store only where nothing exists at the path. An existing file is first read
// through a read-only connection, so that nothing is written before it is known to be ours and
// sound: an empty file is refused as a damaged copy, a file that is no SQLite database or lacks
// our metadata table is refused as not a store, and a store that is cut short or fails SQLite's
// quick check is refused as damaged (or, when asked, opened read-only). A store whose file or
// folder cannot be written is opened read-only; saving then fails and nothing is ever written.
// In a folder that cannot be written the store file alone is read when its WAL holds nothing
// (a clean close); changes left in its WAL cannot be read there, and the refusal says so.
//
// Opening migrates an older file: the stored description is compared with the current model.
// Additions (entities, attributes, relationships, indexes) become DDL by themselves; anything
// else needs registered steps. Everything runs in one transaction, so a failed migration leaves
// the file as it was. A file written by a newer model is refused and not touched.
//
// The WAL is folded back into the file after a save leaves it above walCheckpointFrames pages,
// and it is never kept longer than walSizeLimit bytes once it has been emptied.
//
// Every value reaches SQL as a bound parameter; identifiers come only from the model, which
// admits plain names only, and are quoted. Statements are prepared once and kept.
//
// Thread-safe: one connection behind one mutex; contexts on any queue call in.

#include "platform/Error.h"
#include "platform/graph/FetchRequest.h"
#include "platform/graph/Model.h"
#include "platform/graph/ObjectID.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace nl {
class FollowedFolder;
}

namespace nl::graph {

// The stored values of one object: attributes by attribute index (transient ones null) and
// to-one destinations by relationship index (null for to-many relationships).
struct RowSnapshot {
    const EntityDescription* entity = nullptr;
    std::vector<QVariant> attributes;
    std::vector<ObjectID> toOne;
};

// What the metadata table holds, read without opening the model.
struct StoreMetadata {
    int modelVersion = 0;
    QByteArray modelDescription; // JSON
    QVariantMap values;          // the free keys
};

class StoreImpl;

// The handle a migration step works through, inside the migration's transaction.
class MigrationTransaction {
public:
    const Model& storedModel() const { return *m_stored; }
    const Model& currentModel() const { return *m_current; }
    // The version the step starts from (it migrates to version + 1).
    int fromVersion() const { return m_from; }

    // Runs one statement; `sql` is the step's own text, every value goes in `parameters`.
    [[nodiscard]] Expected<void> exec(const QString& sql, const QVariantList& parameters = {});
    [[nodiscard]] Expected<std::vector<QVariantList>> query(const QString& sql,
                                                            const QVariantList& parameters = {});
    // Shorthands for the usual non-additive changes of a tree's table.
    [[nodiscard]] Expected<void> renameColumn(const QString& table, const QString& from, const QString& to);
    [[nodiscard]] Expected<void> dropColumn(const QString& table, const QString& column);

private:
    friend class StoreImpl;
    MigrationTransaction(StoreImpl* impl, const Model* stored, const Model* current, int from)
        : m_impl(impl), m_stored(stored), m_current(current), m_from(from) {}
    StoreImpl* m_impl;
    const Model* m_stored;
    const Model* m_current;
    int m_from;
};

// A step from model version n to n + 1.
using MigrationStep = std::function<Expected<void>(MigrationTransaction&)>;

struct StoreOptions {
    // Keyed by the version a step starts from.
    std::map<int, MigrationStep> migrationSteps{};
    // Opens an existing store read-only even when it could be written.
    bool readOnly = false;
    // A damaged store (cut short, or failing the quick check) is refused; with this it is opened
    // read-only instead, and Store::damage() says what the check found.
    bool openDamagedReadOnly = false;
    // For tests: whether a path (the store file, then its folder) can be written. By default
    // access(2), which does not hold a file back from root.
    std::function<bool(const QString& path)> canWriteForTesting{};
};

// Why a store is open read-only.
enum class ReadOnlyReason {
    None,       // writable
    Asked,      // StoreOptions::readOnly
    Unwritable, // the file or its folder cannot be written
    Damaged,    // the store failed its integrity check (StoreOptions::openDamagedReadOnly)
};

// Above this many WAL pages after a save, the WAL is checkpointed and truncated.
inline constexpr int walCheckpointFrames = 256;
// The most bytes an emptied WAL file keeps.
inline constexpr std::int64_t walSizeLimit = std::int64_t(1) << 20;

// What one root save writes. The value vectors point into the saving context's objects, which
// stay untouched until save() returns.
struct StoreChanges {
    struct Row {
        ObjectID id;
        const std::vector<QVariant>* attributes = nullptr;
        const std::vector<ObjectID>* toOne = nullptr;
        // For updates: the attribute and relationship indexes whose columns changed.
        std::vector<int> changedAttributes;
        std::vector<int> changedToOne;
        // For updates copied into a save snapshot: the values of only those columns, in the order
        // of the two lists above, in place of the whole rows (attributes and toOne are then null).
        const QVariant* changedValues = nullptr;
        const ObjectID* changedDestinations = nullptr;
    };
    struct Link {
        const RelationshipDescription* relationship = nullptr; // the side owning the join table
        std::int64_t source = 0;
        std::int64_t target = 0;
        bool add = true;
    };
    std::vector<Row> inserted;
    std::vector<Row> updated;
    std::vector<ObjectID> deleted;
    std::vector<Link> links;
    bool isEmpty() const { return inserted.empty() && updated.empty() && deleted.empty() && links.empty(); }
};

class Store : public std::enable_shared_from_this<Store> {
public:
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (creating or migrating) the store file for a finalized model.
    [[nodiscard]] static Expected<std::shared_ptr<Store>>
    open(const QString& path, std::shared_ptr<const Model> model, StoreOptions options = {});
    // Reads the metadata table of a store file without a model and without writing to it.
    [[nodiscard]] static Expected<StoreMetadata> readMetadata(const QString& path);
    // The URI with which SQLite reads the store file (SQLITE_OPEN_READONLY | SQLITE_OPEN_URI)
    // without making or leaving a file beside it. With no write-ahead log beside the file (no
    // connection holds it open, and the last one folded everything in), the file alone is the
    // whole store and is read as immutable; otherwise it is read in read-only mode, through the
    // log and shared-memory files already there.
    static QByteArray readOnlyUri(const QString& path);

    // The store file's path: where it lies now, also after its folder was renamed or moved while
    // the store is open (the folder is followed, FollowedFolder.h), so that the seal, the
    // write-ahead log check and whatever derives paths from the store reach the moved files.
    QString path() const;
    const std::shared_ptr<const Model>& model() const { return m_model; }

    // A read-only store reads as usual; save(), writeMetadata() and migrations fail with
    // GraphError::storeReadOnly and the file is never written.
    bool isReadOnly() const { return m_readOnlyReason != ReadOnlyReason::None; }
    ReadOnlyReason readOnlyReason() const { return m_readOnlyReason; }
    // What the integrity check found in a damaged store opened read-only; empty otherwise.
    const QStringList& damage() const { return m_damage; }
    // Whether opening ran SQLite's quick check over the whole file. It is skipped only for a file
    // that is exactly as this program left it when it last closed it cleanly (see storeSealPath).
    bool integrityCheckedAtOpen() const { return m_checkedAtOpen; }
    // The seal beside a store: written when a writable store closes cleanly, naming the file's
    // device, inode, size, modification and change times; removed when the store opens for
    // writing. A store whose file no longer matches its seal (changed, copied, cut, or left by a
    // crash) is checked in full at its next open.
    static QString storeSealPath(const QString& storePath);

    // Free metadata keys ("creatorVersion"); a change is written with the next save, or by
    // writeMetadata(). "modelVersion" and "modelDescription" belong to the store.
    QVariantMap metadata() const;
    void setMetadataValue(const QString& key, const QVariant& value);
    [[nodiscard]] Expected<void> writeMetadata();

    // A new, temporary ID of the entity; its key is reserved for the object.
    ObjectID newObjectID(const EntityDescription* entity);
    // True until a save has written the object's row.
    bool isTemporaryID(const ObjectID& id) const;

    // Reading. Rows read by a fetch go into the shared row cache, where faults find them.
    // fetchIDs: the objects of the entity (and its sub-entities when asked), in key order; with a
    // filter, only the rows its condition selects (its joins take no parameters). With `rows`
    // (and cacheRows) it also gives each object's stored row, in the order of the IDs.
    [[nodiscard]] Expected<std::vector<ObjectID>>
    fetchIDs(const EntityDescription* entity, bool includeSubentities, bool cacheRows = true,
             const SqlFilter* filter = nullptr,
             std::vector<std::shared_ptr<const RowSnapshot>>* rows = nullptr);
    [[nodiscard]] Expected<std::int64_t> count(const EntityDescription* entity, bool includeSubentities,
                                               const SqlFilter* filter = nullptr);
    // The largest stored value of an attribute over the rows a fetch would select, leaving out
    // the rows whose keys are listed; null when no row has a value. One SELECT MAX.
    [[nodiscard]] Expected<QVariant> maximum(const EntityDescription* entity, bool includeSubentities,
                                             const AttributeDescription* attribute, const SqlFilter* filter,
                                             const std::vector<qint64>& excludedKeys);
    // The number of stored rows a fetch would select per destination key of one of their to-one
    // relationships, leaving out the rows whose keys are listed and the rows without a
    // destination. One SELECT … GROUP BY over the relationship's (indexed) column.
    [[nodiscard]] Expected<std::vector<std::pair<std::int64_t, std::int64_t>>>
    countByDestination(const EntityDescription* entity, bool includeSubentities,
                       const RelationshipDescription* relationship, const SqlFilter* filter,
                       const std::vector<qint64>& excludedKeys);
    // The stored row of an object (cache first, else one SELECT); null when there is none.
    [[nodiscard]] Expected<std::shared_ptr<const RowSnapshot>> row(const ObjectID& id);
    // The destinations of a to-many relationship as stored.
    [[nodiscard]] Expected<std::vector<ObjectID>> destinations(const ObjectID& source,
                                                               const RelationshipDescription* relationship);

    // Writes the changes in one BEGIN IMMEDIATE … COMMIT; on failure rolls back and the file
    // stays as it was. Afterwards a WAL above walCheckpointFrames pages is folded into the file.
    [[nodiscard]] Expected<void> save(const StoreChanges& changes);

    // Copies the whole store, WAL content included, through SQLite's online backup into a
    // new file at `path` (written beside it, then renamed over it).
    [[nodiscard]] Expected<void> backup(const QString& path);
    // The same for a store file that is not open here (read through a read-only connection, so
    // the content of its WAL is included and nothing of the source is changed).
    [[nodiscard]] static Expected<void> backupFile(const QString& source, const QString& path);
    // Moves the WAL content into the main file and empties the WAL (nothing for a read-only
    // store).
    [[nodiscard]] Expected<void> checkpoint();
    // The size of the WAL file in bytes (0 when there is none).
    std::int64_t walFileSize() const;
    // Checkpoints and closes the connection; later calls fail. Also done by the destructor.
    void close();
    bool isOpen() const;

    // Entries in the shared row cache, and the most it keeps.
    std::size_t rowCacheSize() const;
    void setRowCacheLimit(std::size_t rows);

    // For tests: runs after each statement of a save's transaction (with its number, from 1).
    void setStatementHookForTesting(std::function<void(int)> hook);
    // For tests: asked before each save's COMMIT; a SQLite result code other than 0 (SQLITE_OK)
    // fails the save with that code as a full disk (13, SQLITE_FULL) or another fault would, and
    // the transaction is rolled back.
    void setCommitFaultForTesting(std::function<int()> fault);
    // For tests: receives the SQL text of every statement the store prepares for its work.
    void setPrepareHookForTesting(std::function<void(const QString&)> hook);

private:
    Store(QString path, std::shared_ptr<const Model> model);
    friend class StoreImpl;

    QString m_path; // as given at opening
    std::unique_ptr<FollowedFolder> m_folder;
    QString m_folderAtOpen;
    QString m_fileName;
    std::shared_ptr<const Model> m_model;
    ReadOnlyReason m_readOnlyReason = ReadOnlyReason::None; // set while opening
    QStringList m_damage;
    bool m_checkedAtOpen = false;
    std::unique_ptr<StoreImpl> m_impl;
};

} // namespace nl::graph
