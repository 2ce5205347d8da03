/*
 * Keeps a graph of objects in one SQLite file: it opens, checks and migrates the file, fetches and
 * caches its rows, saves changes in one transaction and makes backups. Opening reads through a
 * read-only connection first and reconnects for writing once the file has proved sound, then
 * builds the column maps that fetches and row reads depend on. The data methods of Store lock a
 * mutex and work on StoreImpl, which holds the connection, the prepared statements and the row
 * cache. A save runs SaveWriter's phases in order and, after the commit, drops the changed rows
 * from the cache. A clean close writes a seal that lets the next open skip the full check.
 */
#include "platform/graph/Store.h"

#include "platform/DeveloperLog.h"
#include "platform/FollowedFolder.h"
#include "platform/graph/Predicate.h"
#include "platform/graph/ReadOnlyStoreFile.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSet>
#include <QTimeZone>
#include <QUrl>

namespace nl::graph {

namespace {

// Used as a bound value when readStored looks for the table. The statements that read and write
// the table spell its name out in their SQL, so a new name has to go into them as well.
const char* const metadataTable = "nl_metadata";
// The two reserved keys of the metadata table. migrate() writes them, readStored() keeps them out
// of m_metadata, and SaveWriter::writeMetadata spares them by the same names written out in its
// DELETE.
const QString modelVersionKey = QStringLiteral("modelVersion");
const QString modelDescriptionKey = QStringLiteral("modelDescription");

// Table and column names cannot be bound as parameters, so they enter the SQL text through this
// quoting.
QString q(const QString& identifier) {
    return Model::quoted(identifier);
}

// Booleans, the integer widths and dates share INTEGER: a boolean is stored as 0 or 1 and a date
// as milliseconds since the epoch, as bindValue writes them and appendAttribute reads them. A new
// attribute type falls into INTEGER too unless it gets its own case here.
const char* sqlType(AttributeType type) {
    switch (type) {
    case AttributeType::Double:
        return "REAL";
    case AttributeType::String:
        return "TEXT";
    case AttributeType::Binary:
        return "BLOB";
    default:
        return "INTEGER";
    }
}

// The error of a failed SQLite call: its text for logs, and beneath it the result code and the
// system's error number, from which GraphError::writeFailure tells the user why.
Error sqliteError(int rc, const QString& message, int systemErrno, const QString& what,
                  GraphError::Code code) {
    Error error =
        GraphError::make(code, QStringLiteral("%1: SQLite error %2: %3").arg(what).arg(rc).arg(message));
    // The system error hangs beneath the SQLite error, not beside it, because writeFailure looks
    // there for a more exact reason. A full disk while saving gives three levels: saveFailed, then
    // SQLITE_FULL, then ENOSPC, which is reported as diskFull.
    Error result(GraphError::sqliteDomain, rc, QString::fromUtf8(sqlite3_errstr(rc)));
    if (systemErrno != 0)
        result.setUnderlyingError(
            Error(GraphError::posixDomain, systemErrno, QString::fromLocal8Bit(std::strerror(systemErrno))));
    error.setUnderlyingError(result);
    return error;
}

Error sqliteError(sqlite3* db, const QString& what, GraphError::Code code = GraphError::saveFailed) {
    // The code and the message are read before anything else is called on the connection, since a
    // later call may replace them. There is no connection at all when SQLite could not even
    // allocate one; a general SQLITE_ERROR then stands in.
    const int rc = db ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no connection");
    // The system's error number is the last one SQLite met: it tells only about a failed file
    // operation, and may be stale after any other failure.
    const int primary = rc & 0xff;
    // An extended code keeps its primary code in the low byte. SQLITE_IOERR_WRITE, for example, is
    // 778, and 778 & 0xff is 10, which is SQLITE_IOERR, so this test catches the whole family of
    // I/O errors.
    const bool fromTheFileSystem =
        primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN;
    return sqliteError(rc, message, db && fromTheFileSystem ? sqlite3_system_errno(db) : 0, what, code);
}

// Binds a canonical value (null, bool, integer, double, string, date, blob). With `utf8`, a
// string is bound as UTF-8 text kept there until the statement has run (cheaper for SQLite to
// store than UTF-16, which it would convert itself).
int bindValue(sqlite3_stmt* stmt, int index, const QVariant& value, std::vector<QByteArray>* utf8 = nullptr) {
    if (!value.isValid() || value.isNull())
        return sqlite3_bind_null(stmt, index);
    // The casts of constData() below are valid only inside the case that has established the type,
    // so a new type needs its own case rather than a label added to one of these.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return sqlite3_bind_int64(stmt, index, value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
        return sqlite3_bind_int64(stmt, index, value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return sqlite3_bind_double(stmt, index, value.toDouble());
    case QMetaType::QDateTime:
        // Milliseconds since the epoch do not depend on the time zone the QDateTime carries. One
        // second past midnight UTC on 1 January 1970 is stored as 1000 whichever zone it was
        // expressed in.
        return sqlite3_bind_int64(stmt, index,
                                  static_cast<const QDateTime*>(value.constData())->toMSecsSinceEpoch());
    case QMetaType::QByteArray: {
        // Bound in place: the value outlives the statement's step.
        const QByteArray& bytes = *static_cast<const QByteArray*>(value.constData());
        // constData() of an empty array is not a null pointer, so an empty array is stored as a
        // blob of length zero and stays distinct from NULL.
        return sqlite3_bind_blob64(stmt, index, bytes.constData(), static_cast<sqlite3_uint64>(bytes.size()),
                                   SQLITE_STATIC);
    }
    case QMetaType::QString: {
        // The value outlives the step (it belongs to the saving object or the caller), so SQLite
        // may read the UTF-16 text in place.
        const QString& text = *static_cast<const QString*>(value.constData());
        if (utf8) {
            // A later emplace_back may move the QByteArray objects, but their character data stays
            // where it is on the heap, so pointers bound earlier for the same row remain valid.
            // The vector may be cleared only after the statement has been stepped.
            const QByteArray& bytes = utf8->emplace_back(text.toUtf8());
            return sqlite3_bind_text64(stmt, index, bytes.constData(),
                                       static_cast<sqlite3_uint64>(bytes.size()), SQLITE_STATIC, SQLITE_UTF8);
        }
        // SQLite wants the length in bytes, and a UTF-16 unit has two: "abc" is bound with length
        // 6.
        return sqlite3_bind_text64(stmt, index, reinterpret_cast<const char*>(text.utf16()),
                                   static_cast<sqlite3_uint64>(text.size()) * 2, SQLITE_STATIC, SQLITE_UTF16);
    }
    default: {
        // The converted text is a local that dies on return, hence SQLITE_TRANSIENT, which makes
        // SQLite take its own copy. A type that QVariant cannot turn into a string ends up as
        // empty text, not as an error.
        const QByteArray text = value.toString().toUtf8();
        return sqlite3_bind_text64(stmt, index, text.constData(), static_cast<sqlite3_uint64>(text.size()),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    }
}

// The type comes from what is stored in this row, not from the model. A boolean or a date
// therefore comes back as a plain qint64, and NULL as an invalid variant. Metadata values and
// migration queries are read this way, and their users convert.
QVariant readGeneric(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
        return QVariant(static_cast<qint64>(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT:
        return QVariant(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                                          sqlite3_column_bytes(stmt, column)));
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt, column)),
                                   sqlite3_column_bytes(stmt, column)));
    default:
        return {};
    }
}

// Appends the value of a stored attribute's column to `values`, made in place. The column is read
// through its sqlite3_value: "unprotected", which only matters for a connection shared without a
// lock, and the store's connection is used under the store's mutex only.
void appendAttribute(std::vector<QVariant>& values, sqlite3_stmt* stmt, int column, AttributeType type) {
    sqlite3_value* value = sqlite3_column_value(stmt, column);
    // Exactly one value is appended whichever way this function returns. snapshot() relies on that
    // to keep the position in the list equal to the attribute's index, so NULL has to add an
    // invalid variant rather than nothing.
    if (sqlite3_value_type(value) == SQLITE_NULL) {
        values.emplace_back();
        return;
    }
    switch (type) {
    case AttributeType::Boolean:
        values.emplace_back(sqlite3_value_int64(value) != 0);
        return;
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
        // The three widths give the same qint64 variant, and the value is not narrowed to the
        // declared width.
        values.emplace_back(static_cast<qint64>(sqlite3_value_int64(value)));
        return;
    case AttributeType::Double:
        values.emplace_back(sqlite3_value_double(value));
        return;
    case AttributeType::Date:
        values.emplace_back(QDateTime::fromMSecsSinceEpoch(sqlite3_value_int64(value), Qt::UTC));
        return;
    case AttributeType::String: {
        // The text is asked for before its length: the first call may convert the value to UTF-8,
        // and the length then counts the converted bytes. fromUtf8 copies them, so the result
        // outlives the next step of the statement.
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        values.emplace_back(QString::fromUtf8(text, sqlite3_value_bytes(value)));
        return;
    }
    case AttributeType::Binary: {
        // SQLite returns a null pointer for a blob of length zero. QByteArray accepts that and
        // becomes empty, so the variant is still valid, unlike the one for NULL.
        const auto* blob = static_cast<const char*>(sqlite3_value_blob(value));
        values.emplace_back(QByteArray(blob, sqlite3_value_bytes(value)));
        return;
    }
    }
    values.emplace_back();
}

// Runs a statement from text once (migration, schema, pragmas).
Expected<std::vector<QVariantList>> runOnce(sqlite3* db, const QString& sql, const QVariantList& parameters,
                                            GraphError::Code code) {
    // Prepares, binds, steps to the end and finalizes, with the rows gathered in memory. The
    // remainder after the first statement is not asked for, so a text with two statements runs
    // just the first one. Nothing is kept in m_statements, which suits statements that run once
    // per open.
    sqlite3_stmt* stmt = nullptr;
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), &stmt, nullptr) != SQLITE_OK)
        return fail(sqliteError(db, QStringLiteral("Preparing \"%1\"").arg(sql), code));
    // SQLite counts parameters from 1, the list from 0.
    for (int i = 0; i < parameters.size(); ++i)
        bindValue(stmt, i + 1, parameters[i]);
    std::vector<QVariantList> rows;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        QVariantList row;
        for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c)
            row << readGeneric(stmt, c);
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        // The error is built before the statement is finalized, because later calls on the
        // connection may replace its code and message.
        Error error = sqliteError(db, QStringLiteral("Running \"%1\"").arg(sql), code);
        sqlite3_finalize(stmt);
        return fail(error);
    }
    sqlite3_finalize(stmt);
    return rows;
}

// What a stored description lacks compared with the current model, when the difference is more
// than additions.
QStringList nonAdditiveChanges(const Model& stored, const Model& current) {
    QStringList changes;
    // The loop walks the stored model, so what exists only in the current model is not reported:
    // those are the additions that ensureSchema makes by itself. The texts end up in the error
    // that migrate() returns when no migration step ran.
    for (auto& old : stored.entities()) {
        const EntityDescription* now = current.entity(old->name());
        if (!now) {
            changes << QStringLiteral("entity %1 removed").arg(old->name());
            continue;
        }
        if (old->parentName() != now->parentName())
            changes << QStringLiteral("entity %1 changed its parent").arg(old->name());
        for (const AttributeDescription* a : old->attributes()) {
            // Going from stored to transient is reported because the column's data would no longer
            // be read. The other direction passes as an addition: the table has no such column
            // yet, and ensureSchema adds it.
            const AttributeDescription* b = now->attribute(a->name);
            if (!b)
                changes << QStringLiteral("attribute %1.%2 removed").arg(old->name(), a->name);
            else if (a->type != b->type)
                changes << QStringLiteral("attribute %1.%2 changed its type").arg(old->name(), a->name);
            else if (!a->transient && b->transient)
                changes << QStringLiteral("attribute %1.%2 became transient").arg(old->name(), a->name);
        }
        for (const RelationshipDescription* r : old->relationships()) {
            // The inverse's toMany counts as well, since it decides where the links live. When
            // one-to-many becomes many-to-many, they move from a key column in the destination's
            // table to a join table, and that needs a migration step.
            const RelationshipDescription* s = now->relationship(r->name);
            if (!s)
                changes << QStringLiteral("relationship %1.%2 removed").arg(old->name(), r->name);
            else if (r->destinationName != s->destinationName || r->inverseName != s->inverseName ||
                     r->toMany != s->toMany || r->inverse->toMany != s->inverse->toMany)
                changes << QStringLiteral("relationship %1.%2 changed").arg(old->name(), r->name);
        }
    }
    return changes;
}

// nl_fold(text, options): the text folding of [c]/[d] comparisons, the same function as in memory.
void foldFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
    // A NULL or a number is handed back as it is, so a comparison over a missing value still sees
    // NULL and not an empty string.
    if (argc != 2 || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(context, argv[0]);
        return;
    }
    // As with UTF-8, the text is fetched before its length. The length is in bytes, so it is
    // halved for QString and doubled again for the result: "abc" arrives as 6 bytes and is read as
    // 3 units.
    const auto* text = static_cast<const char16_t*>(sqlite3_value_text16(argv[0]));
    const int bytes = sqlite3_value_bytes16(argv[0]);
    const QString folded = foldText(QString::fromUtf16(text, bytes / 2), sqlite3_value_int(argv[1]));
    sqlite3_result_text16(context, folded.utf16(), static_cast<int>(folded.size() * 2), SQLITE_TRANSIENT);
}

// The shared row cache. Rows are kept by table and key in pages of consecutive keys (keys are
// handed out in sequence), so that a fetch, which reads its rows in key order, and the faults
// after it find their rows with two array steps instead of a hash lookup. Keys beyond the pages'
// reach (only a damaged or foreign file has them) go to a hash map.
class RowCache {
public:
    using Row = std::shared_ptr<const RowSnapshot>;

    // Counts the rows held, not the slots allocated. The store compares it with m_rowCacheLimit.
    std::size_t size() const { return m_size; }

    const Row* find(const ObjectID& id) const {
        // Trees are looked up by the root entity because the entities under one root share a table
        // and so a range of keys. The row found under the key may be of another entity than the ID
        // names; a caller to whom that matters compares the row's entity, as fetchIDs does.
        const Tree* tree = treeOf(id.entity()->root());
        if (!tree)
            return nullptr;
        const Row* slot = tree->slot(id.key());
        // A slot can exist without a row: a page is made with all its slots empty as soon as one
        // of its keys is cached.
        return slot && *slot ? slot : nullptr;
    }

    // The cached row of the ID, made with `make()` when there is none or it is of another entity.
    template <typename Make>
    const Row& findOrMake(const ObjectID& id, Make&& make) {
        // The size grows only when the slot was empty, so replacing a row of another entity leaves
        // it unchanged. The reference returned points into a page on the heap, which does not move
        // when more pages are added; it holds until the row is erased or the cache cleared.
        Row& slot = writableTree(id.entity()->root()).slot(id.key(), m_overflowLimit);
        if (!slot)
            ++m_size;
        if (!slot || slot->entity != id.entity())
            slot = make();
        return slot;
    }

    void erase(const ObjectID& id) {
        // The row goes whatever entity it is of, and an ID without a cached row changes nothing.
        // The page stays allocated for later rows.
        if (Row* slot = const_cast<Row*>(find(id))) { // a slot of this cache, found read-only
            slot->reset();
            --m_size;
        }
    }

    // Rows already handed out live on, since their holders share ownership of them.
    void clear() {
        m_trees.clear();
        m_size = 0;
    }

private:
    // A page holds 2^10 = 1024 rows. Key 5000 is in page 5000 >> 10 = 4 at slot 5000 & 1023 = 904.
    static constexpr int pageBits = 10;
    static constexpr std::int64_t pageSize = std::int64_t(1) << pageBits;
    // Bounds the page list: keys below 2^32 need at most 2^22 page pointers. Without the bound, a
    // single key of 2^40 would make the list grow to 2^30 pointers for one row.
    static constexpr std::int64_t m_overflowLimit = std::int64_t(1) << 32;
    struct Tree {
        // An entry is null until a row of that page is cached, so widely spaced keys cost a
        // pointer per skipped page and not 1024 slots.
        std::vector<std::unique_ptr<std::array<Row, pageSize>>> pages;
        std::unordered_map<std::int64_t, Row> overflow;

        const Row* slot(std::int64_t key) const {
            if (key >= 0 && key < m_overflowLimit) {
                const auto page = static_cast<std::size_t>(key >> pageBits);
                return page < pages.size() && pages[page] ? &(*pages[page])[key & (pageSize - 1)] : nullptr;
            }
            auto it = overflow.find(key);
            return it == overflow.end() ? nullptr : &it->second;
        }
        Row& slot(std::int64_t key, std::int64_t limit) {
            // operator[] makes an empty entry for a new key; findOrMake then fills it and counts
            // it like a slot in a page.
            if (key < 0 || key >= limit)
                return overflow[key];
            const auto page = static_cast<std::size_t>(key >> pageBits);
            if (page >= pages.size())
                pages.resize(page + 1);
            if (!pages[page])
                pages[page] = std::make_unique<std::array<Row, pageSize>>();
            return (*pages[page])[key & (pageSize - 1)];
        }
    };

    const Tree* treeOf(const EntityDescription* root) const {
        for (const auto& [r, tree] : m_trees)
            if (r == root)
                return &tree;
        return nullptr;
    }
    Tree& writableTree(const EntityDescription* root) {
        for (auto& [r, tree] : m_trees)
            if (r == root)
                return tree;
        // Adding a tree may move the others, so a Tree reference must not be kept across this
        // call. findOrMake uses its reference at once for that reason.
        return m_trees.emplace_back(root, Tree()).second;
    }

    std::vector<std::pair<const EntityDescription*, Tree>> m_trees; // by root, few
    std::size_t m_size = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------------

// The seal of a store file: what identifies this exact file state. The change time cannot be
// set back by a program, so a file written after the seal (even with its old modification time
// put back) no longer matches. Empty when the file cannot be read.
QByteArray storeFileSeal(const QString& path) {
    // Device and inode are part of the seal, so a copy of the file does not match the seal of the
    // original even if its content and modification time are the same. The times go down to
    // nanoseconds.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    // Seals are compared byte for byte, and the first line names the format. If the fields change,
    // that line should change with them, so that seals of the old format are seen as not matching.
    return QByteArrayLiteral("nightloom store seal 1\n") +
           QByteArray::number(quint64(info.st_dev)) + ' ' + QByteArray::number(quint64(info.st_ino)) + ' ' +
           QByteArray::number(qint64(info.st_size)) + ' ' + QByteArray::number(qint64(info.st_mtim.tv_sec)) + '.' +
           QByteArray::number(qint64(info.st_mtim.tv_nsec)) + ' ' +
           QByteArray::number(qint64(info.st_ctim.tv_sec)) + '.' + QByteArray::number(qint64(info.st_ctim.tv_nsec)) +
           '\n';
}

// The state behind a Store. Its methods take no lock themselves: the caller holds m_mutex, except
// while opening, when no one else has the store yet, and in the destructor. Statements, maps and
// cached rows refer to entities by pointer, so they rely on the model that the owner keeps alive.
class StoreImpl {
public:
    struct TreeInfo;
    // Where the columns of one entity appear in a row SELECT.
    struct EntityMap {
        std::vector<int> attributeColumn; // by attribute index; -1 for transient
        std::vector<int> toOneColumn;     // by relationship index; the key's column; -1 for to-many
        // insertRows binds these bytes in place, so they have to stay put while statements run.
        // The map that holds the EntityMap does not move its elements.
        QByteArray name;                  // the value of the "entity" column
        // Empty until the first insert of the entity; insertStatement() fills it in and reuses it
        // from then on.
        QString insertSql;
        // Reading a row: the stored attributes (index, column, type) and the to-one keys.
        struct AttributeRead {
            int index;
            int column;
            AttributeType type;
        };
        struct ToOneRead {
            int index;
            int column;
            // The destination's entity: the column after the key names it when the destination's
            // tree has several concrete entities; otherwise it is `kind`.
            const EntityDescription* kind;
            // Resolves the entity name in the column after the key when `kind` is null. It points
            // at an element of m_trees, whose elements keep their addresses.
            const TreeInfo* tree;
        };
        std::vector<AttributeRead> attributeReads;
        std::vector<ToOneRead> toOneReads;
    };
    struct TreeInfo {
        const EntityDescription* root = nullptr;
        QString selectColumns; // "t"."pk", "t"."entity", …
        // The names as the "entity" column stores them, in UTF-8, for kindOf(). Abstract entities
        // are listed too.
        std::vector<std::pair<QByteArray, const EntityDescription*>> kinds;
        // The entities of the tree that can have rows, and the only one when there is one.
        std::vector<const EntityDescription*> concrete;
        // The next key newObjectID() hands out, one counter for the whole tree because its
        // entities share a table. prepareTrees() sets it when the store opens; afterwards it
        // belongs to m_keyMutex, not to m_mutex.
        std::int64_t nextKey = 1;
    };

    explicit StoreImpl(Store* owner) : m_owner(owner) {}
    // Closes a store that was not closed before. After an earlier close, or a failed open, the
    // connection is null and this does nothing.
    ~StoreImpl() { closeLocked(); }

    Store* m_owner;
    sqlite3* m_db = nullptr;
    mutable std::mutex m_mutex;
    // Keyed by the exact SQL text. The statements belong to the current connection and have to be
    // finalized before it closes.
    QHash<QString, sqlite3_stmt*> m_statements;
    std::unordered_map<const EntityDescription*, EntityMap> m_maps;
    std::unordered_map<const EntityDescription*, TreeInfo> m_trees; // by root
    RowCache m_rowCache;
    // Checked before a fetch or a fault adds rows, not while it adds them, so one large fetch may
    // go past it. The next one then drops the whole cache instead of trimming it.
    std::size_t m_rowCacheLimit = 500'000;
    // Guards the key counters and m_temporary apart from m_mutex, so a new object can get its ID
    // while a long fetch or save runs. save() takes this mutex while holding m_mutex; taking the
    // two in the opposite order could deadlock.
    mutable std::mutex m_keyMutex;
    // IDs handed out by newObjectID() whose rows have not been committed yet.
    std::unordered_set<ObjectID> m_temporary;
    QVariantMap m_metadata;
    // Set when a metadata value changes and cleared only after a commit, so a failed save leaves
    // the change to be written by the next one.
    bool m_metadataDirty = false;
    std::function<void(int)> m_hook;
    std::function<int()> m_commitFault;
    std::function<void(const QString&)> m_prepareHook;
    // Counts the statements with a filter prepared since the last purge, not every statement kept.
    // filterStatement() compares it with the limit.
    int m_filterStatements = 0;
    static constexpr int maxFilterStatements = 256;
    // Per fetch statement: whether its last run found at most an eighth of its rows uncached.
    std::unordered_map<QString, bool> m_fetchShapes;

    const Model& model() const { return *m_owner->m_model; }

    // The SELECT of one row of an entity's tree by key.
    QString rowSql(const EntityDescription* entity) const {
        // Selects the columns in the order buildMaps() laid out, so snapshot() can read the row
        // with the same positions as a row of a fetch.
        return QStringLiteral("SELECT %1 FROM %2 \"t\" WHERE \"t\".\"pk\" = ?")
            .arg(m_trees.at(entity->root()).selectColumns, q(entity->tableName()));
    }

    // Statements of fetches with a predicate vary with the predicate's shape (not its values):
    // they are kept too, up to a limit, after which every kept statement is dropped.
    sqlite3_stmt* filterStatement(const QString& sql, Error* error) {
        // The 257th new text finalizes the 256 before it, along with the statements without a
        // filter, and the count restarts at 1 for the one about to be prepared. A statement
        // pointer obtained earlier is invalid after that, so callers finish with one statement
        // before they ask for another.
        if (!m_statements.contains(sql) && ++m_filterStatements > maxFilterStatements) {
            for (sqlite3_stmt* stmt : std::as_const(m_statements))
                sqlite3_finalize(stmt);
            m_statements.clear();
            m_filterStatements = 1;
        }
        return statement(sql, error);
    }

    sqlite3_stmt* statement(const QString& sql, Error* error) {
        // The same text gives the same statement, so two uses of one text must not overlap. Reset
        // makes it ready to run again. Clearing the bindings turns a parameter that is not bound
        // anew into NULL instead of last time's value, and lets go of memory that was bound in
        // place.
        auto it = m_statements.constFind(sql);
        if (it != m_statements.constEnd()) {
            sqlite3_reset(it.value());
            sqlite3_clear_bindings(it.value());
            return it.value();
        }
        // Called just for texts that are not kept yet; a reused statement does not reach the hook.
        if (m_prepareHook)
            m_prepareHook(sql);
        sqlite3_stmt* stmt = nullptr;
        const QByteArray text = sql.toUtf8();
        // The persistent flag tells SQLite that the statement will be kept for long. A text that
        // fails to prepare is not stored, so the next request tries it again.
        if (sqlite3_prepare_v3(m_db, text.constData(), static_cast<int>(text.size()),
                               SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            *error = sqliteError(m_db, QStringLiteral("Preparing \"%1\"").arg(sql));
            return nullptr;
        }
        m_statements.insert(sql, stmt);
        return stmt;
    }

    // The INSERT of every stored column of an entity, prepared once.
    sqlite3_stmt* insertStatement(const EntityDescription* entity, Error* error) {
        // The columns are the key, the entity name, the stored attributes and then the to-one
        // keys, both in the model's order. SaveWriter::insertRows binds its values by the same
        // walk, so a change of order has to be made in both places.
        EntityMap& map = m_maps.at(entity);
        if (map.insertSql.isEmpty()) {
            QStringList columns{QStringLiteral("\"pk\""), QStringLiteral("\"entity\"")};
            for (const AttributeDescription* a : entity->attributes())
                if (!a->transient)
                    columns << q(a->name);
            for (const RelationshipDescription* r : entity->relationships())
                if (!r->toMany)
                    columns << q(r->name);
            QStringList marks;
            for (qsizetype i = 0; i < columns.size(); ++i)
                marks << QStringLiteral("?");
            map.insertSql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                .arg(q(entity->tableName()), columns.join(u','), marks.join(u','));
        }
        return statement(map.insertSql, error);
    }

    // Expects m_mutex to be held, or no other user to be left. A second call finds no connection
    // and returns, which lets close() and the destructors follow one another.
    void closeLocked() {
        if (!m_db)
            return;
        for (sqlite3_stmt* stmt : std::as_const(m_statements))
            sqlite3_finalize(stmt);
        m_statements.clear();
        bool clean = !m_readOnly;
        // TRUNCATE copies the log into the file and cuts the log to zero bytes. If that fails, the
        // data is still in the log, so the close goes on; the store just gets no seal.
        if (!m_readOnly && sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                                     nullptr) != SQLITE_OK) {
            clean = false;
            devlog::error(QStringLiteral("Checkpoint of store '%1' before closing failed: %2")
                              .arg(m_owner->path(), QString::fromUtf8(sqlite3_errmsg(m_db))));
        }
        // The close stands to the left of && so that it runs even when `clean` is already false.
        // The statements were finalized above, because SQLite keeps a connection alive behind the
        // scenes for as long as one of them exists. The seal can come only after this point, since
        // closing may still touch the file.
        clean = sqlite3_close_v2(m_db) == SQLITE_OK && clean;
        m_db = nullptr;
        // Everything is in the file and nothing else writes it: seal it, so that the next open
        // can trust it without reading it whole.
        if (clean && !walHasContent())
            writeSeal();
    }

    void writeSeal() const {
        // Without a readable file state there is nothing to compare with later, so no seal is
        // written and the next open checks the file in full.
        const QByteArray seal = storeFileSeal(path());
        if (seal.isEmpty())
            return;
        // QSaveFile writes beside the target and renames on commit, so a crash leaves the former
        // seal or the whole new one, not half of one. A failure is only logged, because a missing
        // seal costs time at the next open and no data.
        QSaveFile file(Store::storeSealPath(path()));
        if (!file.open(QIODevice::WriteOnly) || file.write(seal) != seal.size() || !file.commit())
            devlog::error(QStringLiteral("Store '%1' closed without a seal: %2").arg(path(), file.errorString()));
    }

    // Whether the file is exactly as a clean close of this program left it.
    bool isSealed() const {
        // With changes waiting in the log, the file alone does not describe the store, whatever
        // the seal says.
        if (walHasContent())
            return false;
        QFile file(Store::storeSealPath(path()));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray seal = storeFileSeal(path());
        // The test for an empty seal matters when the file cannot be read: its seal is then empty
        // and would equal an empty seal file.
        return !seal.isEmpty() && file.read(4096) == seal;
    }

    // For statements whose rows do not matter. The default code suits opening; migration passes
    // its own, so that the error tells a failed upgrade from a failed open.
    Expected<void> exec(const QString& sql, const QVariantList& parameters = {},
                        GraphError::Code code = GraphError::storeOpen) {
        auto rows = runOnce(m_db, sql, parameters, code);
        if (!rows)
            return fail(rows.error());
        return {};
    }

    // Creates what the model needs and is missing: tables, columns (with their defaults filled
    // in for existing rows), join tables and indexes. Drops the store's own indexes the model
    // no longer has.
    Expected<void> ensureSchema(GraphError::Code code) {
        // Can run on a store that already has everything: what exists is left alone. migrate()
        // calls it inside its transaction, so a failure halfway through leaves no partial schema
        // behind.
        if (auto r =
                exec(QStringLiteral("CREATE TABLE IF NOT EXISTS \"nl_metadata\" (\"key\" TEXT PRIMARY KEY, "
                                    "\"value\")"),
                     {}, code);
            !r)
            return r;
        for (const EntityDescription* root : model().rootEntities()) {
            const QString table = root->tableName();
            // SQLite answers with no rows for a table that does not exist. An empty `columns`
            // therefore means that the table has to be created, and later decides between CREATE
            // TABLE and ALTER TABLE.
            auto existing = runOnce(m_db, QStringLiteral("PRAGMA table_info(%1)").arg(q(table)), {}, code);
            if (!existing)
                return fail(existing.error());
            QSet<QString> columns;
            for (const QVariantList& row : *existing)
                columns.insert(row.value(1).toString());
            // Every entity of the tree, root first.
            std::vector<const EntityDescription*> tree;
            // The entities below one root share the root's table, so their columns are gathered
            // together. A std::function is needed for the lambda to call itself.
            std::function<void(const EntityDescription*)> walk = [&](const EntityDescription* e) {
                tree.push_back(e);
                for (const EntityDescription* sub : e->subentities())
                    walk(sub);
            };
            walk(root);
            QStringList definitions;
            struct NewColumn {
                QString name;
                const AttributeDescription* attribute;
            };
            std::vector<NewColumn> added;
            // Collects the names of the indexes the model asks for. An index of the store's own
            // naming that is not in this list is dropped further down, so a new kind of index has
            // to be added here as well as created.
            QStringList wantedIndexes{QStringLiteral("nl_index_%1_entity").arg(table)};
            std::vector<std::pair<QString, QStringList>> indexColumns{
                {wantedIndexes[0], {QStringLiteral("entity")}}};
            for (const EntityDescription* e : tree) {
                for (const AttributeDescription* a : e->attributes()) {
                    // A subentity's list holds inherited attributes too. Taking an attribute only
                    // from the entity that declares it defines each column once.
                    if (a->entity != e || a->transient)
                        continue;
                    definitions << QStringLiteral("%1 %2").arg(q(a->name), QLatin1String(sqlType(a->type)));
                    // Noted only for a table that exists; a new table gets the column through
                    // `definitions`.
                    if (!columns.isEmpty() && !columns.contains(a->name))
                        added.push_back({a->name, a});
                    if (a->indexed) {
                        const QString name = QStringLiteral("nl_index_%1_%2").arg(table, a->name);
                        wantedIndexes << name;
                        indexColumns.push_back({name, {a->name}});
                    }
                }
                for (const RelationshipDescription* r : e->relationships()) {
                    if (r->entity != e || r->toMany)
                        continue;
                    // A to-one relationship is a column with the destination's key. No foreign key
                    // is declared, so SQLite does not check that the destination exists.
                    definitions << QStringLiteral("%1 INTEGER").arg(q(r->name));
                    if (!columns.isEmpty() && !columns.contains(r->name))
                        added.push_back({r->name, nullptr});
                    const QString name = QStringLiteral("nl_index_%1_%2").arg(table, r->name);
                    wantedIndexes << name;
                    indexColumns.push_back({name, {r->name}});
                }
                for (const QStringList& index : e->indexes()) {
                    const QString name = QStringLiteral("nl_index_%1_%2").arg(table, index.join(u'_'));
                    wantedIndexes << name;
                    indexColumns.push_back({name, index});
                }
            }
            // An INTEGER PRIMARY KEY is SQLite's own row number: the table is stored in key order,
            // and the largest key is found without reading the whole table. The fetches and
            // prepareTrees() gain from both.
            if (columns.isEmpty()) {
                QString sql =
                    QStringLiteral("CREATE TABLE %1 (\"pk\" INTEGER PRIMARY KEY, \"entity\" TEXT NOT NULL")
                        .arg(q(table));
                for (const QString& d : definitions)
                    sql += QStringLiteral(", ") + d;
                sql += u')';
                if (auto r = exec(sql, {}, code); !r)
                    return r;
            }
            // Rows that already exist get NULL in a column added this way. For an attribute with a
            // default, the UPDATE below replaces that; a relationship stays empty.
            for (const NewColumn& column : added) {
                const QString type = column.attribute ? QLatin1String(sqlType(column.attribute->type))
                                                      : QStringLiteral("INTEGER");
                if (auto r = exec(
                        QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(q(table), q(column.name), type),
                        {}, code);
                    !r)
                    return r;
                // The table also holds rows of other entities, so the default goes just to the
                // kinds that have the attribute. With two kinds the statement has three
                // parameters: the default first, then the two names, in the order of the question
                // marks.
                if (column.attribute && column.attribute->defaultValue.isValid()) {
                    const QStringList kinds = column.attribute->entity->kindNames();
                    QStringList marks;
                    QVariantList parameters{column.attribute->defaultValue};
                    for (const QString& kind : kinds) {
                        marks << QStringLiteral("?");
                        parameters << kind;
                    }
                    if (auto r = exec(QStringLiteral("UPDATE %1 SET %2 = ? WHERE \"entity\" IN (%3)")
                                          .arg(q(table), q(column.name), marks.join(u',')),
                                      parameters, code);
                        !r)
                        return r;
                }
            }
            // Indexes: drop our own ones the model no longer wants, then create the missing.
            auto present =
                runOnce(m_db,
                        QStringLiteral("SELECT \"name\" FROM \"sqlite_master\" WHERE \"type\" = 'index' "
                                       "AND \"tbl_name\" = ? AND \"name\" LIKE 'nl\\_index\\_%' ESCAPE '\\'"),
                        {table}, code);
            if (!present)
                return fail(present.error());
            for (const QVariantList& row : *present) {
                const QString name = row.value(0).toString();
                // An index of the store's naming is dropped when the model no longer asks for it.
                // The backslashes in the query above make the underscores literal, since LIKE
                // would let a bare one match any character. A name containing a quote is left
                // alone.
                if (!wantedIndexes.contains(name) && !name.contains(u'"'))
                    if (auto r = exec(QStringLiteral("DROP INDEX %1").arg(q(name)), {}, code); !r)
                        return r;
            }
            // Runs after the missing columns were added, as an index may be on one of them. An
            // index that exists under the name is kept as it is.
            for (const auto& [name, cols] : indexColumns) {
                QStringList quotedColumns;
                for (const QString& c : cols)
                    quotedColumns << q(c);
                if (auto r = exec(QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (%3)")
                                      .arg(q(name), q(table), quotedColumns.join(u',')),
                                  {}, code);
                    !r)
                    return r;
            }
        }
        for (auto& entity : model().entities()) {
            for (const RelationshipDescription* r : entity->relationships()) {
                // Both sides of a many-to-many relationship are visited, but only the owning side
                // makes the table. The primary key rules out a double link and serves lookups from
                // the source; the extra index serves those from the target.
                if (r->entity != entity.get() || !r->ownsJoinTable())
                    continue;
                const QString join = r->joinTableName();
                if (auto x = exec(
                        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (\"source\" INTEGER NOT NULL, "
                                       "\"target\" INTEGER NOT NULL, PRIMARY KEY (\"source\", \"target\")) "
                                       "WITHOUT ROWID")
                            .arg(q(join)),
                        {}, code);
                    !x)
                    return x;
                if (auto x = exec(QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (\"target\")")
                                      .arg(q(join + QStringLiteral("_target")), q(join)),
                                  {}, code);
                    !x)
                    return x;
            }
        }
        return {};
    }

    void buildMaps() {
        // Every tree's entities first: the row SELECTs depend on how many kinds a destination has.
        std::unordered_map<const EntityDescription*, std::vector<const EntityDescription*>> trees;
        for (const EntityDescription* root : model().rootEntities()) {
            std::vector<const EntityDescription*>& tree = trees[root];
            std::function<void(const EntityDescription*)> walk = [&](const EntityDescription* e) {
                tree.push_back(e);
                for (const EntityDescription* sub : e->subentities())
                    walk(sub);
            };
            walk(root);
            TreeInfo& info = m_trees[root];
            info.root = root;
            for (const EntityDescription* e : tree) {
                // Abstract entities are put among the kinds but not among the concrete ones. The
                // number of concrete entities decides whether a destination's entity must be read
                // from its row.
                info.kinds.push_back({e->name().toUtf8(), e});
                if (!e->isAbstract())
                    info.concrete.push_back(e);
            }
        }
        for (const EntityDescription* root : model().rootEntities()) {
            TreeInfo& info = m_trees[root];
            // The key is column 0 and the entity name column 1 in every row SELECT; fetchIDs and
            // row() count on these two positions.
            QStringList select{QStringLiteral("\"t\".\"pk\""), QStringLiteral("\"t\".\"entity\"")};
            QHash<QString, int> attributeResult;
            QHash<QString, int> toOneResult;
            const std::vector<const EntityDescription*>& tree = trees[root];
            for (const EntityDescription* e : tree) {
                for (const AttributeDescription* a : e->attributes()) {
                    if (a->entity != e || a->transient)
                        continue;
                    // The size of the list before appending is the position of the new column.
                    // With two attributes they are columns 2 and 3, and a to-one key follows at 4.
                    // If its destination could be of several entities, the name is at 5 and the
                    // next relationship starts at 6.
                    attributeResult.insert(a->name, static_cast<int>(select.size()));
                    select << QStringLiteral("\"t\".") + q(a->name);
                }
                for (const RelationshipDescription* r : e->relationships()) {
                    if (r->entity != e || r->toMany)
                        continue;
                    toOneResult.insert(r->name, static_cast<int>(select.size()));
                    select << QStringLiteral("\"t\".") + q(r->name);
                    // A destination's entity is read from its row only where it could be several.
                    if (m_trees.at(r->destination->root()).concrete.size() != 1)
                        select << QStringLiteral(
                                      "(SELECT \"d\".\"entity\" FROM %1 \"d\" WHERE \"d\".\"pk\" = \"t\".%2)")
                                      .arg(q(r->destination->tableName()), q(r->name));
                }
            }
            info.selectColumns = select.join(QStringLiteral(", "));
            for (const EntityDescription* e : tree) {
                EntityMap map;
                const auto& attributes = e->attributes();
                for (std::size_t i = 0; i < attributes.size(); ++i) {
                    const AttributeDescription* a = attributes[i];
                    const int column = a->transient ? -1 : attributeResult.value(a->name, -1);
                    map.attributeColumn.push_back(column);
                    if (column >= 0)
                        map.attributeReads.push_back({static_cast<int>(i), column, a->type});
                }
                const auto& relationships = e->relationships();
                for (std::size_t i = 0; i < relationships.size(); ++i) {
                    const RelationshipDescription* r = relationships[i];
                    const int column = r->toMany ? -1 : toOneResult.value(r->name, -1);
                    map.toOneColumn.push_back(column);
                    if (column < 0)
                        continue;
                    const TreeInfo& destination = m_trees.at(r->destination->root());
                    // A null kind tells snapshot() to read the entity's name from the next column.
                    // That matches the SELECT above, which adds the column under the same
                    // condition, so the two tests have to change together.
                    map.toOneReads.push_back(
                        {static_cast<int>(i), column,
                         destination.concrete.size() == 1 ? destination.concrete.front() : nullptr,
                         &destination});
                }
                map.name = e->name().toUtf8();
                m_maps[e] = std::move(map);
            }
        }
    }

    // Compares bytes without making a QString, as this runs for each row of a fetch. A name the
    // model does not know gives null, and the callers then leave the row out instead of failing.
    const EntityDescription* kindOf(const TreeInfo& tree, sqlite3_stmt* stmt, int column) const {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        const int size = sqlite3_column_bytes(stmt, column);
        for (const auto& [name, entity] : tree.kinds)
            if (name.size() == size && std::memcmp(name.constData(), text, size) == 0)
                return entity;
        return nullptr;
    }

    // Reads the current row of a SELECT made with TreeInfo::selectColumns.
    std::shared_ptr<RowSnapshot> snapshot(const EntityDescription* entity, sqlite3_stmt* stmt) const {
        return snapshot(entity, m_maps.at(entity), stmt);
    }
    std::shared_ptr<RowSnapshot> snapshot(const EntityDescription* entity, const EntityMap& map,
                                          sqlite3_stmt* stmt) const {
        // The values are copied out of the statement, so the snapshot stays valid after the next
        // step or reset.
        auto row = std::make_shared<RowSnapshot>();
        row->entity = entity;
        const std::size_t count = entity->attributes().size();
        row->attributes.reserve(count);
        auto read = map.attributeReads.begin(); // in attribute order
        // Walks the attributes and the list of reads side by side. For attributes a, b and c with
        // b transient, the reads hold indexes 0 and 2, and the row gets a's value, an invalid
        // variant and c's value. Position i thus stays attribute i.
        for (std::size_t i = 0; i < count; ++i) {
            if (read != map.attributeReads.end() && static_cast<std::size_t>(read->index) == i) {
                appendAttribute(row->attributes, stmt, read->column, read->type);
                ++read;
            } else {
                row->attributes.emplace_back();
            }
        }
        // Sized for the to-many relationships as well, so that the index is the relationship's
        // own. Their entries and those of empty to-one relationships stay empty IDs.
        row->toOne.resize(entity->relationships().size());
        for (const EntityMap::ToOneRead& read : map.toOneReads) {
            if (sqlite3_column_type(stmt, read.column) == SQLITE_NULL)
                continue;
            // When the name has to be read and the destination row is gone, the subquery gives
            // NULL and the relationship reads as empty. With a single possible entity, the key is
            // taken without looking whether its row exists.
            const EntityDescription* kind = read.kind;
            if (!kind && sqlite3_column_type(stmt, read.column + 1) != SQLITE_NULL)
                kind = kindOf(*read.tree, stmt, read.column + 1);
            if (kind)
                row->toOne[static_cast<std::size_t>(read.index)] =
                    ObjectID(kind, sqlite3_column_int64(stmt, read.column));
        }
        return row;
    }

    // SaveWriter keeps the number and calls this after a statement has succeeded, so the hook sees
    // 1 for BEGIN and does not see a statement that failed.
    void step(int& statementNumber) {
        ++statementNumber;
        if (m_hook)
            m_hook(statementNumber);
    }

    // -----------------------------------------------------------------------------------------
    // Opening, phase by phase. Every phase that can fail returns the error the caller reports.

    bool m_readOnly = false;
    // The WAL's length in pages after the last commit (the WAL hook records it).
    int m_walFrames = 0;

    QString path() const { return m_owner->path(); }

    // Opens the connection with the given SQLite flags (to `uri` instead of the path when given)
    // and sets what every connection needs.
    Expected<void> connect(int flags, const QByteArray& uri = {}) {
        // A URI needs SQLITE_OPEN_URI among the flags, which the caller passes.
        // SQLITE_OPEN_NOMUTEX below turns off SQLite's own lock on the connection, so the callers'
        // m_mutex is what keeps two threads from using it at once.
        const QByteArray file = uri.isEmpty() ? QFile::encodeName(path()) : uri;
        if (sqlite3_open_v2(file.constData(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            // SQLite hands back a connection even when opening fails. It holds the error, so that
            // is read first, and it still has to be closed.
            Error error =
                sqliteError(m_db, QStringLiteral("Opening '%1'").arg(path()), GraphError::storeOpen);
            disconnect();
            return fail(error);
        }
        // A lock held by another connection is waited for up to ten seconds before a call gives up
        // with SQLITE_BUSY.
        sqlite3_busy_timeout(m_db, 10'000);
        sqlite3_extended_result_codes(m_db, 1);
        // Up to 64 MiB of pages stay in memory, so a fetch over a large library reads them
        // again from there rather than through a system call per page.
        sqlite3_exec(m_db, "PRAGMA cache_size=-65536", nullptr, nullptr, nullptr);
        // Functions belong to a connection, not to the file, so this is repeated for the read-only
        // and the writing connection of one open. The deterministic flag lets SQLite reuse a
        // result for the same arguments.
        sqlite3_create_function_v2(m_db, "nl_fold", 2, SQLITE_UTF16 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                   nullptr, foldFunction, nullptr, nullptr, nullptr);
        return {};
    }

    // Closes the connection without checkpointing (nothing has been written through it, or a
    // failed open is being abandoned).
    void disconnect() {
        // Unlike closeLocked(), this writes no seal, so a file whose open failed is not marked as
        // cleanly closed.
        for (sqlite3_stmt* stmt : std::as_const(m_statements))
            sqlite3_finalize(stmt);
        m_statements.clear();
        if (m_db)
            sqlite3_close_v2(m_db);
        m_db = nullptr;
    }

    // Reads the schema version, the first read of a connection; SQLite's extended result code.
    int firstRead() {
        // Preparing alone may succeed without the log having been opened. The step really reads
        // the file and brings to light that the files beside it cannot be opened or made.
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(m_db, "PRAGMA schema_version", -1, &stmt, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(stmt);
        const int code = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(m_db);
        sqlite3_finalize(stmt);
        return code;
    }

    // A missing file has size 0 for QFileInfo, so no log and an emptied log count the same.
    bool walHasContent() const { return QFileInfo(path() + QStringLiteral("-wal")).size() > 0; }

    // Whether SQLite's extended code says a read needed the WAL or shared-memory file beside the
    // store and could not open or make it.
    static bool needsFilesBeside(int rc) {
        // SQLITE_CANTOPEN is compared by its primary code, so its variants match too. The two
        // read-only codes are compared whole, because other codes of that family have different
        // causes.
        return (rc & 0xff) == SQLITE_CANTOPEN || rc == SQLITE_READONLY_DIRECTORY ||
               rc == SQLITE_READONLY_CANTINIT;
    }

    // The error for a file that SQLite could not read as ours: another program's file, or a
    // damaged one.
    Error unreadableError(int rc, const QString& message) const {
        const int primary = rc & 0xff;
        if (primary == SQLITE_NOTADB)
            return GraphError::make(GraphError::notAStore,
                                    QStringLiteral("“%1” is not a library store: it is not an SQLite "
                                                   "database. It was left as it is.")
                                        .arg(path()));
        if (primary == SQLITE_CORRUPT)
            return damagedError({message});
        // Comes after the tests for a foreign and a damaged file, so it is met only when the cause
        // is the place: there are changes in the log, and reading them needs files that cannot be
        // made here.
        if (needsFilesBeside(rc) && walHasContent())
            return GraphError::make(
                GraphError::storeOpen,
                QStringLiteral("The library store “%1” cannot be read here: it holds changes that were "
                               "not folded into it yet (it is open elsewhere, or was not closed cleanly), "
                               "and reading them needs to write beside it, where you may not write. "
                               "Open it once where you may write, or open a copy of the library.")
                    .arg(path()));
        return GraphError::make(GraphError::storeOpen,
                                QStringLiteral("The library store “%1” cannot be read: SQLite error %2: %3")
                                    .arg(path())
                                    .arg(rc)
                                    .arg(message));
    }

    Error damagedError(const QStringList& problems) const {
        return GraphError::make(
            GraphError::storeDamaged,
            QStringLiteral("The library store “%1” is damaged (%2). It was left as it is.")
                .arg(path(), problems.join(QStringLiteral("; "))));
    }

    // Passed from readStored() to migrate(). Left as it is by default, it describes a new store,
    // and that is how create() uses it.
    struct Stored {
        bool hasMetadata = false;
        std::shared_ptr<Model> model; // the stored model, for an existing store
    };

    // Reads what an existing file holds without writing: our metadata table, the stored model
    // and the free metadata keys. Refuses another program's file and a newer model.
    Expected<void> readStored(Stored& stored, const Model& current) {
        // Prepared here rather than through runOnce() because the extended code is needed:
        // unreadableError() tells a file that is no database from a damaged one by it. COUNT gives
        // one row in any sound database, so anything but SQLITE_ROW is a failure to read.
        sqlite3_stmt* stmt = nullptr;
        const char* sql = "SELECT COUNT(*) FROM \"sqlite_master\" WHERE \"type\" = 'table' AND \"name\" = ?";
        int rc = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, metadataTable, -1, SQLITE_STATIC);
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW)
                stored.hasMetadata = sqlite3_column_int64(stmt, 0) > 0;
        }
        // Both are taken before the statement is finalized, and are used only if the read failed.
        const int code = sqlite3_extended_errcode(m_db);
        const QString message = QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_finalize(stmt);
        if (rc != SQLITE_ROW)
            return fail(unreadableError(code, message));
        if (!stored.hasMetadata)
            return fail(GraphError::make(GraphError::notAStore,
                                         QStringLiteral("“%1” is not a library store: it is a database of "
                                                        "another program. It was left as it is.")
                                             .arg(path())));
        auto rows = runOnce(m_db, QStringLiteral("SELECT \"key\", \"value\" FROM \"nl_metadata\""), {},
                            GraphError::storeOpen);
        if (!rows)
            return fail(rows.error());
        QByteArray description;
        int storedVersion = 0;
        // Sorts the rows into the two reserved keys and the free ones, which become the store's
        // metadata. If there is no version row, the version stays 0 and the one inside the
        // description decides below.
        for (const QVariantList& row : *rows) {
            const QString key = row.value(0).toString();
            if (key == modelDescriptionKey)
                description = row.value(1).toString().toUtf8();
            else if (key == modelVersionKey)
                storedVersion = row.value(1).toInt();
            else
                m_metadata.insert(key, row.value(1));
        }
        // A newer model may describe what this program cannot read: its version is asked first.
        if (storedVersion > current.version())
            return fail(newerModelError(storedVersion, current.version()));
        auto model = Model::fromDescription(QJsonDocument::fromJson(description).object());
        if (!model)
            return fail(GraphError::make(GraphError::storeOpen,
                                         QStringLiteral("The stored model description is unreadable: %1")
                                             .arg(model.error().localizedDescription())));
        stored.model = *model;
        // The description carries a version of its own. Asking it as well covers a store whose
        // version row is missing or lower.
        if (stored.model->version() > current.version())
            return fail(newerModelError(stored.model->version(), current.version()));
        return {};
    }

    static Error newerModelError(int stored, int current) {
        return GraphError::make(GraphError::storeNewerModel,
                                QStringLiteral("The store was written by a newer model (version %1; "
                                               "this program knows version %2)")
                                    .arg(stored)
                                    .arg(current));
    }

    // What is wrong with the file's structure: nothing when it is sound. A file shorter than its
    // header says is cut short (unless a WAL holds pages that a checkpoint had not finished
    // writing); then SQLite's quick check walks every table and index, unless the file is sealed
    // (as a clean close left it).
    Expected<QStringList> integrityProblems(bool fullCheck) const {
        // The result has two levels: a list of problems means the file was examined and is not
        // sound, which open() may still accept for reading; an error means that the check itself
        // could not be made.
        QStringList problems;
        QFile file(path());
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray header = file.read(100);
            const qint64 size = file.size();
            // The literal's zero byte at the end is part of SQLite's 16-byte signature. A header
            // that does not match adds no problem here.
            if (header.size() == 100 && header.startsWith(QByteArrayLiteral("SQLite format 3\0"))) {
                // The header's numbers are big-endian: the bytes 0x10 and 0x00 give 0x10 << 8 |
                // 0x00 = 4096.
                auto be = [&](int at, int bytes) {
                    quint64 v = 0;
                    for (int i = 0; i < bytes; ++i)
                        v = v << 8 | quint8(header[at + i]);
                    return v;
                };
                // 65536 does not fit into the two bytes of the page size, so the file format
                // writes it as 1.
                const quint64 pageSize = be(16, 2) == 1 ? 65536 : be(16, 2);
                const quint64 pages = be(28, 4);
                // The page count in the header can be relied on only when the change counter at 24
                // equals the number at 92, which records the change the count was written for.
                // Otherwise the length is not judged.
                const bool pagesValid = pages > 0 && be(24, 4) == be(92, 4);
                // With pages of 4096 bytes and a count of 100, the file should have 409600 bytes;
                // one of 300000 is reported as cut short. A longer file is not a problem. This
                // test costs one small read, so it runs for a sealed file too.
                if (pagesValid && !walHasContent() && quint64(size) < pageSize * pages)
                    problems << QStringLiteral("the file is cut short: %1 of %2 bytes")
                                    .arg(size)
                                    .arg(pageSize * pages);
            }
        }
        if (!fullCheck)
            return problems;
        // The argument makes SQLite stop after eight problems, which bounds the length of the
        // error text. A sound file gives the single row "ok".
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(m_db, "PRAGMA quick_check(8)", -1, &stmt, nullptr);
        while (rc == SQLITE_OK || rc == SQLITE_ROW) {
            rc = sqlite3_step(stmt);
            if (rc != SQLITE_ROW)
                break;
            const QString line =
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            if (line != QLatin1String("ok"))
                problems << line;
        }
        const int code = sqlite3_extended_errcode(m_db);
        const QString message = QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_finalize(stmt);
        // A check that breaks off on damage or on an I/O error has found a problem, so it joins
        // the list, and the store can still be opened read-only where that is allowed. Other
        // codes, such as a lock held elsewhere, say nothing about the file and become an error.
        if (rc != SQLITE_DONE) {
            if ((code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_IOERR)
                problems << message;
            else
                return fail(unreadableError(code, message));
        }
        return problems;
    }

    // The connection's settings for writing: WAL with synchronous=FULL, a bound on the size the
    // WAL keeps once emptied, and the WAL hook that tells save() how long the WAL is.
    Expected<void> configureWriting() {
        // SQLite does not fail when it cannot switch to WAL; it answers with the mode that is in
        // force. That is why the returned row is compared.
        auto mode = runOnce(m_db, QStringLiteral("PRAGMA journal_mode=WAL"), {}, GraphError::storeOpen);
        if (!mode || mode->empty() ||
            mode->front().value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive))
            return fail(
                mode ? GraphError::make(GraphError::storeOpen, QStringLiteral("WAL mode is unavailable"))
                     : mode.error());
        // With FULL, the log is synced at every commit, so a save that returned successfully is
        // meant to survive a loss of power. The setting belongs to the connection and not to the
        // file, so it is made at each open.
        if (auto r = exec(QStringLiteral("PRAGMA synchronous=FULL")); !r)
            return r;
        if (auto r = exec(QStringLiteral("PRAGMA journal_size_limit=%1").arg(walSizeLimit)); !r)
            return r;
        // The hook replaces SQLite's automatic checkpoint; save() checkpoints instead.
        sqlite3_wal_hook(
            m_db,
            [](void* impl, sqlite3*, const char*, int frames) {
                // `frames` is the number of pages in the log after the commit.
                // checkpointLargeWal() reads it when the save has ended. The hook is tied to this
                // connection and holds a plain pointer, so the connection has to be closed before
                // the StoreImpl goes.
                static_cast<StoreImpl*>(impl)->m_walFrames = frames;
                return SQLITE_OK;
            },
            this);
        return {};
    }

    // Creates the schema of a new store, or migrates an existing one to the current model, in
    // one transaction.
    Expected<void> migrate(const Stored& stored, const StoreOptions& options) {
        // IMMEDIATE takes the write lock at once. Another writer is met here, before any migration
        // step has run, and not at the first change.
        if (auto r = exec(QStringLiteral("BEGIN IMMEDIATE")); !r)
            return r;
        // The steps are in a lambda so that each early return comes out at the single ROLLBACK
        // below.
        auto steps = [&]() -> Expected<void> {
            const bool existing = stored.hasMetadata;
            const GraphError::Code code = existing ? GraphError::migrationFailed : GraphError::storeOpen;
            const Model& current = model();
            if (existing) {
                // Compares the two descriptions, not the tables, and does so whether or not steps
                // are registered.
                const QStringList changes = nonAdditiveChanges(*stored.model, current);
                const int from = stored.model->version();
                const int to = current.version();
                bool ranStep = false;
                // A step is registered under the version it starts from. From version 3 to 6 the
                // loop asks for steps 3, 4 and 5 in that order, and a version without a step is
                // passed over, as additions need none.
                for (int v = from; v < to; ++v) {
                    auto it = options.migrationSteps.find(v);
                    if (it == options.migrationSteps.end())
                        continue;
                    MigrationTransaction transaction(this, stored.model.get(), &current, v);
                    if (auto r = it->second(transaction); !r)
                        return fail(
                            GraphError::make(GraphError::migrationFailed,
                                             QStringLiteral("Migration step from version %1 failed: %2")
                                                 .arg(v)
                                                 .arg(r.error().localizedDescription())));
                    ranStep = true;
                }
                if (!changes.isEmpty() && !ranStep)
                    return fail(
                        GraphError::make(GraphError::migrationFailed,
                                         QStringLiteral("The model changed beyond additions (%1) and no "
                                                        "migration step from version %2 to %3 is "
                                                        "registered")
                                             .arg(changes.join(QStringLiteral("; ")))
                                             .arg(from)
                                             .arg(to)));
            }
            // Runs after the steps, so it meets the tables as they left them. A column that a step
            // has renamed is already there under its new name and keeps its data; had the schema
            // come first, an empty column of that name would have been added and the rename would
            // fail.
            if (auto r = ensureSchema(code); !r)
                return r;
            const QString upsert =
                QStringLiteral("INSERT OR REPLACE INTO \"nl_metadata\" (\"key\", \"value\") VALUES (?, ?)");
            // The version and the description are written in the same transaction as the tables,
            // so the file does not claim a model its tables do not have.
            if (auto r = exec(upsert, {modelVersionKey, current.version()}, code); !r)
                return r;
            return exec(upsert, {modelDescriptionKey, QString::fromUtf8(current.descriptionJson())}, code);
        };
        if (auto r = steps(); !r) {
            (void)exec(QStringLiteral("ROLLBACK"));
            return r;
        }
        // A commit that fails can leave the transaction open, hence the ROLLBACK. Its own result
        // is ignored, since the first error is the one to report.
        if (auto r = exec(QStringLiteral("COMMIT")); !r) {
            (void)exec(QStringLiteral("ROLLBACK"));
            return r;
        }
        return {};
    }

    // The maps of the model's trees and the next free key of each.
    Expected<void> prepareTrees() {
        // Has to come first, as the loop below goes over the trees it makes. Calling it needs the
        // schema in place too: the loop reads from each root's table.
        buildMaps();
        for (auto& [root, info] : m_trees) {
            auto rows = runOnce(m_db, QStringLiteral("SELECT MAX(\"pk\") FROM %1").arg(q(root->tableName())),
                                {}, GraphError::storeOpen);
            if (!rows)
                return fail(rows.error());
            // An empty table gives NULL for the maximum, which reads as 0, so keys start at 1.
            // With 41 as the largest key, the next object gets 42.
            info.nextKey = rows->front().value(0).toLongLong() + 1;
        }
        return {};
    }

    // After a save: a WAL longer than walCheckpointFrames pages is folded into the file and
    // truncated, without waiting for readers of other processes (their pages stay for the next
    // save to try again). The data is committed either way.
    void checkpointLargeWal() {
        if (m_walFrames < walCheckpointFrames)
            return;
        // With no waiting time, a reader in another process makes the checkpoint return at once
        // instead of holding up the save. The usual ten seconds are restored right after the call.
        sqlite3_busy_timeout(m_db, 0);
        const int rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_busy_timeout(m_db, 10'000);
        // The count is reset only on success. When the log is busy it stays high, so the next save
        // tries again; that is expected and not logged.
        if (rc == SQLITE_OK)
            m_walFrames = 0;
        else if (rc != SQLITE_BUSY)
            devlog::error(QStringLiteral("Checkpoint of store '%1' after a save failed: %2")
                              .arg(path(), QString::fromUtf8(sqlite3_errmsg(m_db))));
    }

    // Whether the store file and its folder can be written.
    static bool canWrite(const QString& file, const StoreOptions& options) {
        // The folder matters as much as the file, because SQLite makes the log and its
        // shared-memory file there and the seal is written there.
        const QString folder = QFileInfo(file).absolutePath();
        if (options.canWriteForTesting)
            return options.canWriteForTesting(file) && options.canWriteForTesting(folder);
        return ::access(QFile::encodeName(file).constData(), W_OK) == 0 &&
               ::access(QFile::encodeName(folder).constData(), W_OK) == 0;
    }

    // A new store where nothing exists at the path.
    Expected<void> create(const StoreOptions& options) {
        // Asking to read a store that does not exist is an error, so looking at a path creates no
        // file.
        if (options.readOnly)
            return fail(GraphError::make(GraphError::storeOpen,
                                         QStringLiteral("There is no library store at “%1”.").arg(path())));
        if (auto r = connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !r)
            return r;
        if (auto r = configureWriting(); !r)
            return r;
        // An empty Stored has no metadata table, so migrate() skips the steps and goes straight to
        // making the schema and writing the model's description.
        if (auto r = migrate(Stored{}, options); !r)
            return r;
        return prepareTrees();
    }

    // Opens the store at the path, creating it only where nothing exists.
    Expected<void> open(const StoreOptions& options) {
        const QFileInfo info(path());
        // exists() follows links, so it is false for a link whose target is missing. Such a link
        // is not taken for a free path; the next test refuses it.
        if (!info.exists() && !info.isSymLink())
            return create(options);
        if (!info.isFile())
            return fail(GraphError::make(
                GraphError::storeOpen,
                QStringLiteral("“%1” is not a library store: it is not a file.").arg(path())));
        // SQLite would take an empty file for a new database and fill it. It is refused here so
        // that a library cut to nothing is not silently replaced by an empty one.
        if (info.size() == 0)
            return fail(GraphError::make(GraphError::storeDamaged,
                                         QStringLiteral("The library store “%1” is empty (0 bytes): it is a "
                                                        "damaged copy of a library. It was left as it is.")
                                             .arg(path())));

        // Everything is read through a read-only connection first: nothing is written to a file
        // before it is known to be a sound store of ours.
        if (auto r = connect(SQLITE_OPEN_READONLY); !r)
            return r;
        // A read-only connection to a WAL store needs its WAL and shared-memory files, which it
        // cannot make in a folder it cannot write (SQLite says it cannot open them, or that the
        // folder is read-only). When no WAL content waits to be folded in, the file alone is the
        // whole store: it is then read as immutable, without those files.
        const int first = firstRead();
        // Other failures of the first read are not handled here: readStored() meets them again and
        // turns them into a fitting error.
        if (needsFilesBeside(first) && !walHasContent()) {
            disconnect();
            // The path is encoded as a URL so that a question mark or a percent sign in a folder's
            // name is not read as part of the URI. Immutable makes SQLite skip locks and the
            // search for a log, which is right only because the log holds nothing.
            const QByteArray uri = QUrl::fromLocalFile(QFileInfo(path()).absoluteFilePath()).toEncoded() +
                                   QByteArrayLiteral("?immutable=1");
            if (auto r = connect(SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, uri); !r)
                return r;
        }
        // Also fills the store's metadata, which is kept when the connection is replaced further
        // down.
        Stored stored;
        if (auto r = readStored(stored, model()); !r)
            return r;
        // Has to be asked before the seal is removed below. Without a matching seal, the quick
        // check reads the whole database, which takes time with a large one.
        const bool fullCheck = !isSealed();
        m_owner->m_checkedAtOpen = fullCheck;
        auto problems = integrityProblems(fullCheck);
        if (!problems)
            return fail(problems.error());
        // Damage overrides the other reasons further down, even when read-only was asked for, and
        // lack of write access is looked at only when nothing else has made the store read-only.
        ReadOnlyReason reason = options.readOnly ? ReadOnlyReason::Asked : ReadOnlyReason::None;
        if (!problems->isEmpty()) {
            if (!options.openDamagedReadOnly)
                return fail(damagedError(*problems));
            reason = ReadOnlyReason::Damaged;
            m_owner->m_damage = *problems;
            devlog::error(QStringLiteral("Store '%1' is damaged and opened read-only: %2")
                              .arg(path(), problems->join(QStringLiteral("; "))));
        } else if (reason == ReadOnlyReason::None && !canWrite(path(), options)) {
            reason = ReadOnlyReason::Unwritable;
        }
        // Compares the full descriptions, indexes included, so a model that differs just in an
        // index still goes through migrate() when the store can be written.
        const bool upToDate = stored.model->descriptionJson() == model().descriptionJson();
        // A read-only store keeps the connection it was examined through. It cannot be migrated,
        // so its model has to match apart from indexes.
        if (reason != ReadOnlyReason::None) {
            // Indexes only make reading faster: a store that lacks some reads as it is.
            if (!upToDate && stored.model->descriptionJson(false) != model().descriptionJson(false))
                return fail(GraphError::make(GraphError::storeReadOnly,
                                             QStringLiteral("The library store “%1” was written by an older "
                                                            "version and must be upgraded, but it cannot be "
                                                            "written.")
                                                 .arg(path())));
            m_owner->m_readOnlyReason = reason;
            m_readOnly = true;
            return prepareTrees();
        }

        // The examining connection goes before the writing one is made: it may be immutable, and
        // such a connection does not notice changes to the file.
        disconnect();
        // From here the file may change: only a clean close seals it again.
        // (A seal left behind matches no more once the file is written: its change time moves.)
        if (QFile seal(Store::storeSealPath(path())); seal.exists() && !seal.remove())
            devlog::error(QStringLiteral("The seal of store '%1' could not be removed: %2")
                             .arg(path(), seal.errorString()));
        // There is no SQLITE_OPEN_CREATE here: if the file has disappeared since it was examined,
        // opening fails instead of making a new, empty store in its place.
        if (auto r = connect(SQLITE_OPEN_READWRITE); !r)
            return r;
        if (auto r = configureWriting(); !r)
            return r;
        // A store of the same model needs no schema work: opening it writes nothing.
        if (!upToDate)
            if (auto r = migrate(stored, options); !r)
                return r;
        // Last in both branches, because the tables it asks for their largest key may have been
        // made by the migration just before.
        return prepareTrees();
    }
};

// ---------------------------------------------------------------------------------------------
// MigrationTransaction

Expected<void> MigrationTransaction::exec(const QString& sql, const QVariantList& parameters) {
    // Runs on the store's connection inside the transaction that migrate() has begun, so a step
    // that fails later takes this statement back too. A step must not commit or roll back by
    // itself.
    return m_impl->exec(sql, parameters, GraphError::migrationFailed);
}

Expected<std::vector<QVariantList>> MigrationTransaction::query(const QString& sql,
                                                                const QVariantList& parameters) {
    // The rows carry SQLite's own types, as in readGeneric: a date is a number of milliseconds and
    // a boolean 0 or 1.
    return runOnce(m_impl->m_db, sql, parameters, GraphError::migrationFailed);
}

Expected<void> MigrationTransaction::renameColumn(const QString& table, const QString& from,
                                                  const QString& to) {
    // The names become part of the SQL text, so they have to pass the model's rule for names
    // before anything runs.
    if (!Model::isValidName(table) || !Model::isValidName(from) || !Model::isValidName(to))
        return fail(
            GraphError::make(GraphError::migrationFailed, QStringLiteral("Invalid name in a column rename")));
    // The data stays in place. An index on the column goes on working but keeps its old name, so
    // ensureSchema() afterwards drops it, if the model has no such index any more, and makes one
    // under the new name.
    return exec(QStringLiteral("ALTER TABLE %1 RENAME COLUMN %2 TO %3").arg(q(table), q(from), q(to)));
}

Expected<void> MigrationTransaction::dropColumn(const QString& table, const QString& column) {
    if (!Model::isValidName(table) || !Model::isValidName(column))
        return fail(
            GraphError::make(GraphError::migrationFailed, QStringLiteral("Invalid name in a column drop")));
    // Our own index on the column would block the drop.
    if (auto r = exec(QStringLiteral("DROP INDEX IF EXISTS %1")
                          .arg(q(QStringLiteral("nl_index_%1_%2").arg(table, column))));
        !r)
        return r;
    // Above, only the index on this single column is dropped. SQLite also refuses to drop a column
    // that an index over several columns names, so a step has to remove such an index first.
    return exec(QStringLiteral("ALTER TABLE %1 DROP COLUMN %2").arg(q(table), q(column)));
}

// ---------------------------------------------------------------------------------------------
// Store

Store::Store(QString path, std::shared_ptr<const Model> model)
    : m_path(std::move(path)), m_model(std::move(model)), m_impl(std::make_unique<StoreImpl>(this)) {
    // The folder and the file name are kept apart so that path() can put them together again when
    // the folder's path has changed. No file is opened here; open() does that.
    const QFileInfo file(m_path);
    m_folder = std::make_unique<FollowedFolder>(file.absolutePath());
    m_folderAtOpen = m_folder->path();
    m_fileName = file.fileName();
}

QString Store::path() const {
    if (!m_folder || !m_folder->isHeld())
        return m_path;
    const QString folder = m_folder->path();
    // While the folder is where it was, the path is returned as it was given. If the folder's path
    // has changed from /a to /b, a store named "x" is reported as /b/x, and so the log and the
    // seal beside it are looked for there.
    return folder == m_folderAtOpen ? m_path : folder + QLatin1Char('/') + m_fileName;
}

Store::~Store() {
    close();
}

QString Store::storeSealPath(const QString& storePath) {
    return storePath + QStringLiteral("-sealed");
}

QByteArray Store::readOnlyUri(const QString& path) {
    // Immutable is chosen only when there is no log, as SQLite would then not look at one. What
    // counts is that the log file exists, not its size. The query is set through QUrl, so special
    // characters of the path stay encoded and apart from it.
    QUrl url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    url.setQuery(QFileInfo::exists(path + QStringLiteral("-wal")) ? QStringLiteral("mode=ro")
                                                                  : QStringLiteral("mode=ro&immutable=1"));
    return url.toEncoded();
}

Expected<StoreMetadata> Store::readMetadata(const QString& path) {
    if (!QFileInfo(path).isFile())
        return fail(GraphError::make(GraphError::storeOpen, QStringLiteral("No store at '%1'").arg(path)));
    // May own a private copy of the store, so it has to outlive the connection opened on its URI.
    // As a local of the whole function, it does.
    const ReadOnlyStoreFile file(path);
    if (file.uri().isEmpty())
        return fail(GraphError::make(GraphError::storeOpen, file.error()));
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.uri().constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
        Error error = sqliteError(db, QStringLiteral("Opening store '%1'").arg(path), GraphError::storeOpen);
        sqlite3_close_v2(db);
        return fail(error);
    }
    sqlite3_busy_timeout(db, 10'000);
    auto rows = runOnce(db, QStringLiteral("SELECT \"key\", \"value\" FROM \"nl_metadata\""), {},
                        GraphError::storeOpen);
    // The rows are copies and an error has already been turned into a value, so the connection can
    // close before either is looked at.
    sqlite3_close_v2(db);
    if (!rows)
        return fail(rows.error());
    StoreMetadata metadata;
    // Splits the keys as readStored() does, but refuses nothing: a newer version is returned as it
    // stands, and the caller decides what to do about it.
    for (const QVariantList& row : *rows) {
        const QString key = row.value(0).toString();
        if (key == modelVersionKey)
            metadata.modelVersion = row.value(1).toInt();
        else if (key == modelDescriptionKey)
            metadata.modelDescription = row.value(1).toString().toUtf8();
        else
            metadata.values.insert(key, row.value(1));
    }
    return metadata;
}

Expected<std::shared_ptr<Store>> Store::open(const QString& path, std::shared_ptr<const Model> model,
                                             StoreOptions options) {
    // The maps, the table names and the inverse relationships come from the finished model, so an
    // unfinished one is refused before the file is touched.
    if (!model || !model->isFinalized())
        return fail(GraphError::make(GraphError::invalidModel, QStringLiteral("The model is not finalized")));
    std::shared_ptr<Store> store(new Store(path, model));
    StoreImpl& impl = *store->m_impl;
    if (auto opened = impl.open(options); !opened) {
        devlog::error(
            QStringLiteral("Unable to open store '%1': %2").arg(path, opened.error().localizedDescription()));
        // Drops the connection without a checkpoint or a seal. Otherwise the destructor of the
        // half-open store would close it as a sound one and seal the file.
        impl.disconnect();
        return fail(opened.error());
    }
    return store;
}

QVariantMap Store::metadata() const {
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_metadata;
}

void Store::setMetadataValue(const QString& key, const QVariant& value) {
    // The model's version and description are written by migrate() alone.
    // SaveWriter::writeMetadata writes each key in the map, so one of these two in it would
    // overwrite them.
    assert(key != modelVersionKey && key != modelDescriptionKey);
    std::lock_guard lock(m_impl->m_mutex);
    // Setting the same value again marks nothing as changed, so no write follows. The second
    // comparison separates a missing key from one that holds a value: removing a key that is not
    // there compares invalid with invalid and "not contained" with "not valid", and returns.
    if (m_impl->m_metadata.value(key) == value && m_impl->m_metadata.contains(key) == value.isValid())
        return;
    if (value.isValid())
        m_impl->m_metadata.insert(key, value);
    else
        m_impl->m_metadata.remove(key);
    m_impl->m_metadataDirty = true;
}

Expected<void> Store::writeMetadata() {
    // A save without object changes. It returns at once when no metadata value has changed, and
    // otherwise runs the normal transaction with just its metadata phase having work to do.
    return save(StoreChanges{});
}

ObjectID Store::newObjectID(const EntityDescription* entity) {
    // The key is taken for good: if the object is never saved, its number is skipped until the
    // store is opened again and counts from the largest stored key. The object's row exists only
    // after the save that inserts it.
    std::lock_guard lock(m_impl->m_keyMutex);
    ObjectID id(entity, m_impl->m_trees.at(entity->root()).nextKey++);
    m_impl->m_temporary.insert(id);
    return id;
}

bool Store::isTemporaryID(const ObjectID& id) const {
    std::lock_guard lock(m_impl->m_keyMutex);
    return m_impl->m_temporary.contains(id);
}

bool Store::isOpen() const {
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_db != nullptr;
}

std::size_t Store::rowCacheSize() const {
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_rowCache.size();
}

void Store::setRowCacheLimit(std::size_t rows) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_rowCacheLimit = rows;
    // A cache above the new limit is emptied whole, as it is before a fetch; rows in use stay with
    // their holders.
    if (m_impl->m_rowCache.size() > rows)
        m_impl->m_rowCache.clear();
}

void Store::setStatementHookForTesting(std::function<void(int)> hook) {
    std::lock_guard lock(m_impl->m_mutex);
    // Called during a save, while m_mutex is held, so the hook must not call a method of this
    // store that locks it.
    m_impl->m_hook = std::move(hook);
}

void Store::setCommitFaultForTesting(std::function<int()> fault) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_commitFault = std::move(fault);
}

GraphError::WriteFailure GraphError::writeFailure(const Error& error) {
    // Goes down the chain from the outer error to its causes and takes the first that gives a
    // reason. An error number that is not listed does not end the walk.
    for (const Error* e = &error; e; e = e->underlyingError()) {
        if (e->domain() == posixDomain) {
            switch (e->code()) {
            case ENOSPC:
            case EDQUOT:
                return WriteFailure::diskFull;
            case EACCES:
            case EPERM:
                return WriteFailure::noPermission;
            case EROFS:
                return WriteFailure::readOnly;
            case EIO:
                return WriteFailure::ioError;
            default:
                break;
            }
        }
        // Each way through this branch returns, so a SQLite error settles the answer. An error
        // number beneath that has a known meaning wins: SQLITE_IOERR over ENOSPC is a full disk,
        // not a broken one.
        if (e->domain() == sqliteDomain) {
            // A system error number beneath says more than the SQLite code.
            if (const Error* below = e->underlyingError(); below && below->domain() == posixDomain)
                if (const auto reason = writeFailure(*below); reason != WriteFailure::other)
                    return reason;
            // The low byte is the primary code, so the extended variants of an error share one
            // answer.
            switch (e->code() & 0xff) {
            case SQLITE_FULL:
                return WriteFailure::diskFull;
            case SQLITE_PERM:
            case SQLITE_AUTH:
                return WriteFailure::noPermission;
            case SQLITE_READONLY:
                return WriteFailure::readOnly;
            case SQLITE_IOERR:
            case SQLITE_CANTOPEN:
                return WriteFailure::ioError;
            case SQLITE_BUSY:
            case SQLITE_LOCKED:
                return WriteFailure::busy;
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB:
                return WriteFailure::damaged;
            default:
                return WriteFailure::other;
            }
        }
        // These errors are made by the store itself, without an SQLite error beneath, as when
        // save() refuses a read-only store.
        if (e->domain() == domain && e->code() == storeReadOnly)
            return WriteFailure::readOnly;
        if (e->domain() == domain && e->code() == storeDamaged)
            return WriteFailure::damaged;
    }
    return WriteFailure::other;
}

void Store::setPrepareHookForTesting(std::function<void(const QString&)> hook) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_prepareHook = std::move(hook);
}

namespace {
Error closedError() {
    return GraphError::make(GraphError::storeOpen, QStringLiteral("The store is closed"));
}

// The WHERE clause of a fetch or count over a tree's table: the entities asked for (none when
// they are every entity of the tree that has rows, so that SQLite scans the table in key order
// rather than through the entity index) and the filter's condition. `kinds` gets the values of
// the entity condition, bound before the filter's parameters.
QString whereClause(const std::vector<const EntityDescription*>& concrete, const EntityDescription* entity,
                    bool includeSubentities, const SqlFilter* filter, QStringList& kinds) {
    kinds = includeSubentities ? entity->kindNames() : QStringList{entity->name()};
    // Asks whether the wanted kinds cover the concrete entities of the tree. With A and B
    // concrete, a fetch of just A gets "entity IN (?)", while a fetch of their root with its
    // subentities gets no condition on the entity.
    const bool all = std::all_of(concrete.begin(), concrete.end(),
                                 [&](const EntityDescription* e) { return kinds.contains(e->name()); });
    QStringList conditions;
    if (all) {
        // The callers bind one value for each name left in the list, so it must be empty when the
        // clause has no marks for it.
        kinds.clear();
    } else {
        QStringList marks;
        for (qsizetype i = 0; i < kinds.size(); ++i)
            marks << QStringLiteral("?");
        conditions << QStringLiteral("\"t\".\"entity\" IN (%1)").arg(marks.join(u','));
    }
    // The parentheses keep an OR inside the filter from combining wrongly with the AND that joins
    // the conditions.
    if (filter)
        conditions << QStringLiteral("(%1)").arg(filter->condition);
    return conditions.isEmpty() ? QString()
                                : QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
}

// An aggregate's condition leaving out the rows of `excludedKeys` (whose pending changes the
// caller counts itself), added to `where`.
void excludeKeys(QString& where, const std::vector<qint64>& excludedKeys) {
    // The keys form one JSON parameter, so the SQL text is the same for any number of them: one
    // prepared statement serves them all, and SQLite's limit on parameters does not matter.
    if (!excludedKeys.empty())
        where += (where.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND ")) +
                 QStringLiteral("\"t\".\"pk\" NOT IN (SELECT \"value\" FROM json_each(?))");
}

// Binds an aggregate's values in the order its clauses hold them: the entity kinds, the filter's
// parameters, the excluded keys (as one JSON array).
void bindAggregate(sqlite3_stmt* stmt, const QStringList& kinds, const SqlFilter* filter,
                   const std::vector<qint64>& excludedKeys) {
    int index = 1;
    for (const QString& kind : kinds)
        bindValue(stmt, index++, kind);
    if (filter)
        for (const QVariant& parameter : filter->parameters)
            bindValue(stmt, index++, parameter);
    if (!excludedKeys.empty()) {
        QStringList keys;
        keys.reserve(static_cast<qsizetype>(excludedKeys.size()));
        for (qint64 key : excludedKeys)
            keys << QString::number(key);
        bindValue(stmt, index++, QString(u'[' + keys.join(u',') + u']'));
    }
}
} // namespace

namespace {
// Puts a fetch's keys (and its rows, when given, one per key) in key order; they are usually in
// order already (a scan of the table).
void sortByKey(std::vector<ObjectID>& ids, std::vector<std::shared_ptr<const RowSnapshot>>* rows) {
    auto byKey = [](const ObjectID& a, const ObjectID& b) { return a.key() < b.key(); };
    if (std::is_sorted(ids.begin(), ids.end(), byKey))
        return;
    // Without a matching row for each key, there is nothing to keep in step, and the keys can be
    // sorted directly.
    if (!rows || rows->size() != ids.size()) {
        std::sort(ids.begin(), ids.end(), byKey);
        return;
    }
    // Keys and rows lie in two lists that must move together, so a list of positions is sorted and
    // both are rebuilt from it. Keys 7, 3, 5 give the order 1, 2, 0, and the rows follow in that
    // order.
    std::vector<std::uint32_t> order(ids.size());
    std::iota(order.begin(), order.end(), std::uint32_t(0));
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return ids[a].key() < ids[b].key(); });
    std::vector<ObjectID> sortedIDs;
    std::vector<std::shared_ptr<const RowSnapshot>> sortedRows;
    sortedIDs.reserve(ids.size());
    sortedRows.reserve(ids.size());
    for (std::uint32_t i : order) {
        sortedIDs.push_back(ids[i]);
        sortedRows.push_back(std::move((*rows)[i]));
    }
    ids = std::move(sortedIDs);
    *rows = std::move(sortedRows);
}
} // namespace

Expected<std::vector<ObjectID>> Store::fetchIDs(const EntityDescription* entity, bool includeSubentities,
                                                bool cacheRows, const SqlFilter* filter,
                                                std::vector<std::shared_ptr<const RowSnapshot>>* rows) {
    std::lock_guard lock(m_impl->m_mutex);
    StoreImpl& impl = *m_impl;
    if (!impl.m_db)
        return fail(closedError());
    const auto& tree = impl.m_trees.at(entity->root());
    QStringList kinds;
    const QString where = whereClause(tree.concrete, entity, includeSubentities, filter, kinds);
    // No ORDER BY: SQLite may then find the rows in a (covering) index rather than the table;
    // the keys are put in order here, which costs little next to a sort in SQLite.
    auto select = [&](const QString& columns) {
        return QStringLiteral("SELECT %1 FROM %2 \"t\"%3%4")
            .arg(columns, q(entity->tableName()), filter ? filter->joins : QString(), where);
    };
    auto fetchError = [&] {
        return sqliteError(impl.m_db, QStringLiteral("Fetching %1").arg(entity->name()),
                           GraphError::fetchFailed);
    };
    // Runs a SELECT of the fetch's rows, calling perRow(stmt, id) for each.
    auto run = [&](const QString& sql, auto&& perRow) -> Expected<void> {
        Error error;
        // Statements with a filter go through the limited store of statements, as their texts vary
        // without end; those without one are bounded by the model.
        sqlite3_stmt* stmt = filter ? impl.filterStatement(sql, &error) : impl.statement(sql, &error);
        if (!stmt)
            return fail(GraphError::make(GraphError::fetchFailed, error.localizedDescription()));
        // The entity names come first in the WHERE clause and the filter's values after them. With
        // two names, the filter's first value is parameter 3.
        for (int i = 0; i < kinds.size(); ++i)
            bindValue(stmt, i + 1, kinds[i]);
        if (filter)
            for (int i = 0; i < filter->parameters.size(); ++i)
                bindValue(stmt, static_cast<int>(kinds.size()) + i + 1, filter->parameters[i]);
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            if (const EntityDescription* kind = impl.kindOf(tree, stmt, 1))
                perRow(stmt, ObjectID(kind, sqlite3_column_int64(stmt, 0)));
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE)
            return fail(fetchError());
        return {};
    };
    const QString idColumns = QStringLiteral("\"t\".\"pk\", \"t\".\"entity\"");
    std::vector<ObjectID> ids;
    // Leaves `rows` untouched: rows are delivered only together with caching.
    if (!cacheRows) {
        if (auto r = run(select(idColumns), [&](sqlite3_stmt*, const ObjectID& id) { ids.push_back(id); });
            !r)
            return fail(r.error());
        sortByKey(ids, nullptr);
        return ids;
    }
    // The cache is emptied before the fetch and not during it, so rows found or made along the way
    // are still there when the list is put together.
    if (impl.m_rowCache.size() > impl.m_rowCacheLimit)
        impl.m_rowCache.clear();
    if (rows)
        rows->clear();
    const QString sql = select(tree.selectColumns);
    // A cached row is the stored row (saves drop the rows they change), so a fetch reads only the
    // rows it does not have. When a fetch of this shape last found (almost) all its rows cached,
    // it selects the keys first and reads the missing rows one by one; otherwise, and when too
    // many are missing after all, it selects whole rows.
    if (impl.m_fetchShapes.size() > 2 * StoreImpl::maxFilterStatements)
        impl.m_fetchShapes.clear();
    // A new shape starts as false, so its first run selects whole rows. The reference stays valid
    // while the map is not cleared, and the only clearing is the one above.
    bool& mostlyCached = impl.m_fetchShapes[sql];
    if (mostlyCached) {
        auto r = run(select(idColumns), [&](sqlite3_stmt*, const ObjectID& id) { ids.push_back(id); });
        if (!r)
            return fail(r.error());
        sortByKey(ids, nullptr);
        std::vector<std::size_t> missing;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const RowCache::Row* cached = impl.m_rowCache.find(ids[i]);
            // A cached row of another entity counts as missing, and findOrMake replaces it when
            // the row is read.
            if (!cached || (*cached)->entity != ids[i].entity())
                missing.push_back(i);
        }
        // Reading one by one pays while at most an eighth is missing: of 1000 keys, up to 125.
        // Beyond that, the keys are thrown away and whole rows are selected below, which also sets
        // the flag anew.
        if (missing.size() * 8 <= ids.size()) {
            for (std::size_t index : missing) {
                const ObjectID& id = ids[index];
                Error error;
                sqlite3_stmt* stmt = impl.statement(impl.rowSql(id.entity()), &error);
                if (!stmt)
                    return fail(GraphError::make(GraphError::fetchFailed, error.localizedDescription()));
                sqlite3_bind_int64(stmt, 1, id.key());
                const int rc = sqlite3_step(stmt);
                if (rc == SQLITE_ROW)
                    impl.m_rowCache.findOrMake(id, [&] { return impl.snapshot(id.entity(), stmt); });
                sqlite3_reset(stmt);
                if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                    return fail(fetchError());
            }
            if (rows) {
                rows->reserve(ids.size());
                for (const ObjectID& id : ids) {
                    const RowCache::Row* cached = impl.m_rowCache.find(id);
                    // A key whose row was gone when it was read gets a null row, so that the two
                    // lists keep the same length.
                    rows->push_back(cached ? *cached : nullptr);
                }
            }
            return ids;
        }
        ids.clear();
    }
    const EntityDescription* lastKind = nullptr;
    const StoreImpl::EntityMap* map = nullptr;
    std::size_t read = 0;
    auto r = run(sql, [&](sqlite3_stmt* stmt, const ObjectID& id) {
        ids.push_back(id);
        // A row that is cached already is not built again, so `read` counts just the rows that
        // were missing. The entity's map is looked up when the kind changes, not for each row,
        // since neighbouring rows are often of one kind.
        const RowCache::Row& row = impl.m_rowCache.findOrMake(id, [&] {
            if (id.entity() != lastKind) {
                lastKind = id.entity();
                map = &impl.m_maps.at(lastKind);
            }
            ++read;
            return impl.snapshot(lastKind, *map, stmt);
        });
        if (rows)
            rows->push_back(row);
    });
    if (!r)
        return fail(r.error());
    sortByKey(ids, rows);
    // Remembered for the next fetch with this text. A repeated fetch finds its rows cached and
    // reads 0, so the flag becomes true and the run after it selects keys only.
    mostlyCached = read * 8 <= ids.size();
    return ids;
}

Expected<std::int64_t> Store::count(const EntityDescription* entity, bool includeSubentities,
                                    const SqlFilter* filter) {
    std::lock_guard lock(m_impl->m_mutex);
    StoreImpl& impl = *m_impl;
    if (!impl.m_db)
        return fail(closedError());
    QStringList kinds;
    const QString where =
        whereClause(impl.m_trees.at(entity->root()).concrete, entity, includeSubentities, filter, kinds);
    const QString sql = QStringLiteral("SELECT COUNT(*) FROM %1 \"t\"%2%3")
                            .arg(q(entity->tableName()), filter ? filter->joins : QString(), where);
    Error error;
    sqlite3_stmt* stmt = filter ? impl.filterStatement(sql, &error) : impl.statement(sql, &error);
    if (!stmt)
        return fail(GraphError::make(GraphError::fetchFailed, error.localizedDescription()));
    for (int i = 0; i < kinds.size(); ++i)
        bindValue(stmt, i + 1, kinds[i]);
    if (filter)
        for (int i = 0; i < filter->parameters.size(); ++i)
            bindValue(stmt, static_cast<int>(kinds.size()) + i + 1, filter->parameters[i]);
    // An aggregate without GROUP BY gives a row even for an empty table, so the lack of one is an
    // error.
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        sqlite3_reset(stmt);
        return fail(sqliteError(impl.m_db, QStringLiteral("Counting %1").arg(entity->name()),
                                GraphError::fetchFailed));
    }
    const std::int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    return n;
}

Expected<QVariant> Store::maximum(const EntityDescription* entity, bool includeSubentities,
                                  const AttributeDescription* attribute, const SqlFilter* filter,
                                  const std::vector<qint64>& excludedKeys) {
    std::lock_guard lock(m_impl->m_mutex);
    StoreImpl& impl = *m_impl;
    if (!impl.m_db)
        return fail(closedError());
    QStringList kinds;
    QString where =
        whereClause(impl.m_trees.at(entity->root()).concrete, entity, includeSubentities, filter, kinds);
    excludeKeys(where, excludedKeys);
    const QString sql =
        QStringLiteral("SELECT MAX(\"t\".%1) FROM %2 \"t\"%3%4")
            .arg(q(attribute->name), q(entity->tableName()), filter ? filter->joins : QString(), where);
    Error error;
    sqlite3_stmt* stmt = filter ? impl.filterStatement(sql, &error) : impl.statement(sql, &error);
    if (!stmt)
        return fail(GraphError::make(GraphError::fetchFailed, error.localizedDescription()));
    bindAggregate(stmt, kinds, filter, excludedKeys);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        sqlite3_reset(stmt);
        return fail(sqliteError(
            impl.m_db, QStringLiteral("Reading the largest %1.%2").arg(entity->name(), attribute->name),
            GraphError::fetchFailed));
    }
    // The result is read like a stored attribute, so a date comes back as a QDateTime and not as a
    // number. With no matching row, MAX is NULL and the result is an invalid variant.
    std::vector<QVariant> result;
    appendAttribute(result, stmt, 0, attribute->type);
    sqlite3_reset(stmt);
    return std::move(result.front());
}

Expected<std::vector<std::pair<std::int64_t, std::int64_t>>>
Store::countByDestination(const EntityDescription* entity, bool includeSubentities,
                          const RelationshipDescription* relationship, const SqlFilter* filter,
                          const std::vector<qint64>& excludedKeys) {
    std::lock_guard lock(m_impl->m_mutex);
    StoreImpl& impl = *m_impl;
    if (!impl.m_db)
        return fail(closedError());
    QStringList kinds;
    QString where =
        whereClause(impl.m_trees.at(entity->root()).concrete, entity, includeSubentities, filter, kinds);
    where += (where.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND ")) +
             QStringLiteral("\"t\".%1 IS NOT NULL").arg(q(relationship->name));
    excludeKeys(where, excludedKeys);
    // The relationship's column appears twice in the text, and both places are marked %1, so one
    // argument fills them. Rows without a destination were left out above; they would otherwise
    // form a group of their own.
    const QString sql =
        QStringLiteral("SELECT \"t\".%1, COUNT(*) FROM %2 \"t\"%3%4 GROUP BY \"t\".%1")
            .arg(q(relationship->name), q(entity->tableName()), filter ? filter->joins : QString(), where);
    Error error;
    sqlite3_stmt* stmt = filter ? impl.filterStatement(sql, &error) : impl.statement(sql, &error);
    if (!stmt)
        return fail(GraphError::make(GraphError::fetchFailed, error.localizedDescription()));
    bindAggregate(stmt, kinds, filter, excludedKeys);
    std::vector<std::pair<std::int64_t, std::int64_t>> counts;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        counts.emplace_back(sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1));
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE)
        return fail(sqliteError(impl.m_db,
                                QStringLiteral("Counting %1 by %2").arg(entity->name(), relationship->name),
                                GraphError::fetchFailed));
    return counts;
}

Expected<std::shared_ptr<const RowSnapshot>> Store::row(const ObjectID& id) {
    std::lock_guard lock(m_impl->m_mutex);
    StoreImpl& impl = *m_impl;
    // Looked up before the connection is tested, so a cached row can be had even after the store
    // is closed.
    if (const RowCache::Row* cached = impl.m_rowCache.find(id))
        return *cached;
    if (!impl.m_db)
        return fail(closedError());
    const auto& tree = impl.m_trees.at(id.entity()->root());
    Error error;
    sqlite3_stmt* stmt = impl.statement(impl.rowSql(id.entity()), &error);
    if (!stmt)
        return fail(error);
    sqlite3_bind_int64(stmt, 1, id.key());
    const int rc = sqlite3_step(stmt);
    std::shared_ptr<const RowSnapshot> result;
    if (rc == SQLITE_ROW) {
        // Kept like a fetch's rows, so the next fault of an object nobody holds meanwhile (a
        // stack every version of an album asks for) reads no row again.
        if (const EntityDescription* kind = impl.kindOf(tree, stmt, 1)) {
            // Only a row of the entity that the ID names is cached. If the stored row turns out to
            // be of another entity of the tree, the caller gets it as it is, with its real entity
            // in the snapshot.
            if (kind == id.entity()) {
                if (impl.m_rowCache.size() > impl.m_rowCacheLimit)
                    impl.m_rowCache.clear();
                result = impl.m_rowCache.findOrMake(id, [&] { return impl.snapshot(kind, stmt); });
            } else {
                result = impl.snapshot(kind, stmt);
            }
        }
    } else if (rc != SQLITE_DONE) {
        sqlite3_reset(stmt);
        return fail(sqliteError(impl.m_db, QStringLiteral("Reading %1").arg(id.debugDescription()),
                                GraphError::fetchFailed));
    }
    sqlite3_reset(stmt);
    // A null pointer without an error means that there is no such row, or that its entity is
    // unknown to the model.
    return result;
}

Expected<std::vector<ObjectID>> Store::destinations(const ObjectID& source,
                                                    const RelationshipDescription* relationship) {
    assert(relationship->toMany);
    std::lock_guard lock(m_impl->m_mutex);
    StoreImpl& impl = *m_impl;
    if (!impl.m_db)
        return fail(closedError());
    const EntityDescription* destination = relationship->destination;
    QString sql;
    // A join table is shared by both sides. The owner's key is in "source", so from the owner the
    // destinations are in "target"; seen from the other side, the columns swap roles.
    if (relationship->isManyToMany()) {
        const bool owner = relationship->ownsJoinTable();
        sql = QStringLiteral("SELECT \"d\".\"pk\", \"d\".\"entity\" FROM %1 \"j\" JOIN %2 \"d\" ON "
                             "\"d\".\"pk\" = \"j\".%3 "
                             "WHERE \"j\".%4 = ?")
                  .arg(q(relationship->joinTableName()), q(destination->tableName()),
                       owner ? QStringLiteral("\"target\"") : QStringLiteral("\"source\""),
                       owner ? QStringLiteral("\"source\"") : QStringLiteral("\"target\""));
    } else {
        // Links of a one-to-many relationship are stored on the many side: the destinations are
        // the rows whose inverse column holds the source's key. That column has an index.
        sql = QStringLiteral("SELECT \"pk\", \"entity\" FROM %1 WHERE %2 = ?")
                  .arg(q(destination->tableName()), q(relationship->inverse->name));
    }
    Error error;
    sqlite3_stmt* stmt = impl.statement(sql, &error);
    if (!stmt)
        return fail(error);
    sqlite3_bind_int64(stmt, 1, source.key());
    const auto& tree = impl.m_trees.at(destination->root());
    std::vector<ObjectID> ids;
    // The IDs come in the order SQLite finds them, since neither query asks for one.
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        if (const EntityDescription* kind = impl.kindOf(tree, stmt, 1))
            ids.emplace_back(kind, sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE)
        return fail(sqliteError(
            impl.m_db, QStringLiteral("Reading %1.%2").arg(source.debugDescription(), relationship->name),
            GraphError::fetchFailed));
    return ids;
}

// One root save, phase by phase. Each phase runs its statements inside the save's transaction
// and returns the first failure; the statement hook counts every statement that ran.
class SaveWriter {
public:
    SaveWriter(StoreImpl& impl, const StoreChanges& changes) : m_impl(impl), m_changes(changes) {}

    Expected<void> begin() { return simple(QStringLiteral("BEGIN IMMEDIATE")); }
    Expected<void> commit() {
        // The failure is made up before the real COMMIT, so the transaction is still open and
        // rollback() has real work to do. For a full disk an ENOSPC is added, so that
        // writeFailure() answers as for a real one.
        if (m_impl.m_commitFault)
            if (const int rc = m_impl.m_commitFault(); rc != SQLITE_OK)
                return fail(sqliteError(rc, QString::fromUtf8(sqlite3_errstr(rc)),
                                        rc == SQLITE_FULL ? ENOSPC : 0, QStringLiteral("COMMIT"),
                                        GraphError::saveFailed));
        return simple(QStringLiteral("COMMIT"));
    }

    // Undoes what the transaction wrote, when one is open.
    void rollback() {
        // SQLite ends the transaction by itself after some errors, such as a full disk. Autocommit
        // is then on again, and a ROLLBACK would only fail.
        if (sqlite3_get_autocommit(m_impl.m_db) != 0)
            return;
        Error ignored;
        if (sqlite3_stmt* rollback = m_impl.statement(QStringLiteral("ROLLBACK"), &ignored)) {
            sqlite3_step(rollback);
            sqlite3_reset(rollback);
        }
    }

    // Inserts: every stored column of the entity.
    Expected<void> insertRows() {
        const EntityDescription* lastEntity = nullptr;
        sqlite3_stmt* stmt = nullptr;
        const QByteArray* kind = nullptr;
        for (const StoreChanges::Row& row : m_changes.inserted) {
            const EntityDescription* entity = row.id.entity();
            // The statement is looked up again when the entity changes. Rows grouped by entity
            // therefore cost one lookup per group, while any other order still works.
            if (entity != lastEntity) {
                Error error;
                stmt = m_impl.insertStatement(entity, &error);
                if (!stmt)
                    return fail(error);
                kind = &m_impl.m_maps.at(entity).name;
                lastEntity = entity;
            }
            // Every parameter is bound again below, so the statement needs no clearing.
            int p = 1;
            sqlite3_bind_int64(stmt, p++, row.id.key());
            sqlite3_bind_text(stmt, p++, kind->constData(), static_cast<int>(kind->size()), SQLITE_STATIC);
            const auto& attributes = entity->attributes();
            // The values follow the order in which insertStatement() lists the columns; a
            // transient attribute has no column and must not use up a parameter.
            for (std::size_t i = 0; i < attributes.size(); ++i)
                if (!attributes[i]->transient)
                    bindValue(stmt, p++, (*row.attributes)[i], &m_texts);
            const auto& relationships = entity->relationships();
            for (std::size_t i = 0; i < relationships.size(); ++i) {
                if (relationships[i]->toMany)
                    continue;
                bindKey(stmt, p++, (*row.toOne)[i]);
            }
            if (auto r =
                    run(stmt, [&] { return QStringLiteral("Inserting %1").arg(row.id.debugDescription()); });
                !r)
                return r;
            // The strings' UTF-8 copies are let go after the step, not before, because the
            // statement was reading them in place.
            m_texts.clear();
        }
        return {};
    }

    // Updates: only the changed columns.
    Expected<void> updateRows() {
        for (const StoreChanges::Row& row : m_changes.updated) {
            const EntityDescription* entity = row.id.entity();
            // Different sets of changed columns give different texts and so statements of their
            // own. If only transient attributes have changed, nothing is left to set and the row
            // is skipped.
            QStringList sets;
            for (int i : row.changedAttributes)
                if (!entity->attributes()[i]->transient)
                    sets << q(entity->attributes()[i]->name) + QStringLiteral(" = ?");
            for (int i : row.changedToOne)
                sets << q(entity->relationships()[i]->name) + QStringLiteral(" = ?");
            if (sets.isEmpty())
                continue;
            const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE \"pk\" = ?")
                                    .arg(q(entity->tableName()), sets.join(QStringLiteral(", ")));
            Error error;
            sqlite3_stmt* stmt = m_impl.statement(sql, &error);
            if (!stmt)
                return fail(error);
            int p = 1;
            // Binds in the order in which the SET list was made: attributes, then to-one keys,
            // then the row's key. The k-th changed value belongs to the k-th changed index, not to
            // the attribute with index k; without such a list, the value is taken from the row by
            // the attribute's index.
            for (std::size_t k = 0; k < row.changedAttributes.size(); ++k) {
                const int i = row.changedAttributes[k];
                if (!entity->attributes()[i]->transient)
                    bindValue(stmt, p++, row.changedValues ? row.changedValues[k] : (*row.attributes)[i],
                              &m_texts);
            }
            for (std::size_t k = 0; k < row.changedToOne.size(); ++k)
                bindKey(stmt, p++,
                        row.changedDestinations ? row.changedDestinations[k]
                                                : (*row.toOne)[row.changedToOne[k]]);
            sqlite3_bind_int64(stmt, p, row.id.key());
            if (auto r =
                    run(stmt, [&] { return QStringLiteral("Updating %1").arg(row.id.debugDescription()); });
                !r)
                return r;
            m_texts.clear();
        }
        return {};
    }

    // Many-to-many links added and removed.
    Expected<void> writeLinks() {
        for (const StoreChanges::Link& link : m_changes.links) {
            const QString join = q(link.relationship->joinTableName());
            // Adding a link that exists and removing one that does not both succeed without
            // effect, so the caller need not know what is stored.
            const QString sql =
                link.add ? QStringLiteral("INSERT OR IGNORE INTO %1 (\"source\", \"target\") VALUES (?, ?)")
                               .arg(join)
                         : QStringLiteral("DELETE FROM %1 WHERE \"source\" = ? AND \"target\" = ?").arg(join);
            Error error;
            sqlite3_stmt* stmt = m_impl.statement(sql, &error);
            if (!stmt)
                return fail(error);
            sqlite3_bind_int64(stmt, 1, link.source);
            sqlite3_bind_int64(stmt, 2, link.target);
            if (auto r = run(stmt, [&] { return QStringLiteral("Linking %1").arg(link.relationship->name); });
                !r)
                return r;
        }
        return {};
    }

    // Deleted rows and their many-to-many links.
    Expected<void> deleteRows() {
        for (const ObjectID& id : m_changes.deleted) {
            const EntityDescription* entity = id.entity();
            Error error;
            sqlite3_stmt* stmt = m_impl.statement(
                QStringLiteral("DELETE FROM %1 WHERE \"pk\" = ?").arg(q(entity->tableName())), &error);
            if (!stmt)
                return fail(error);
            sqlite3_bind_int64(stmt, 1, id.key());
            if (auto r = run(stmt, [&] { return QStringLiteral("Deleting %1").arg(id.debugDescription()); });
                !r)
                return r;
            // No foreign key would clean up the join tables, so the links go by hand. The deleted
            // object's key is in "source" where its side owns the table and in "target" otherwise.
            for (const RelationshipDescription* r : entity->relationships()) {
                if (!r->isManyToMany())
                    continue;
                const QString sql =
                    QStringLiteral("DELETE FROM %1 WHERE %2 = ?")
                        .arg(q(r->joinTableName()), r->ownsJoinTable() ? QStringLiteral("\"source\"")
                                                                       : QStringLiteral("\"target\""));
                sqlite3_stmt* unlink = m_impl.statement(sql, &error);
                if (!unlink)
                    return fail(error);
                sqlite3_bind_int64(unlink, 1, id.key());
                if (auto x = run(unlink,
                                 [&] { return QStringLiteral("Unlinking %1").arg(id.debugDescription()); });
                    !x)
                    return x;
            }
        }
        return {};
    }

    // The free metadata keys, when they changed.
    Expected<void> writeMetadata() {
        if (!m_impl.m_metadataDirty)
            return {};
        // The free keys are written anew as a whole, which also removes keys that were dropped
        // from the map. The two keys of the model are spared, as they are not in the map.
        if (auto r =
                simple(QStringLiteral("DELETE FROM \"nl_metadata\" WHERE \"key\" NOT IN ('modelVersion', "
                                      "'modelDescription')"));
            !r)
            return r;
        for (auto it = m_impl.m_metadata.cbegin(); it != m_impl.m_metadata.cend(); ++it) {
            Error error;
            sqlite3_stmt* stmt = m_impl.statement(
                QStringLiteral("INSERT OR REPLACE INTO \"nl_metadata\" (\"key\", \"value\") VALUES (?, ?)"),
                &error);
            if (!stmt)
                return fail(error);
            bindValue(stmt, 1, it.key());
            bindValue(stmt, 2, it.value());
            if (auto r = run(stmt, [&] { return QStringLiteral("Writing metadata"); }); !r)
                return r;
        }
        return {};
    }

private:
    static void bindKey(sqlite3_stmt* stmt, int index, const ObjectID& destination) {
        if (destination)
            sqlite3_bind_int64(stmt, index, destination.key());
        else
            sqlite3_bind_null(stmt, index);
    }

    // Steps a statement that returns no rows. `what()` describes the statement for the error; it
    // is made only when the statement fails.
    template <typename What>
    Expected<void> run(sqlite3_stmt* stmt, What&& what) {
        // Reset at once, whatever the result: that ends the statement, so it can run again and
        // does not stand in the way of the commit.
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE)
            return fail(sqliteError(m_impl.m_db, what()));
        m_impl.step(m_statementNumber);
        return {};
    }

    Expected<void> simple(const QString& sql) {
        Error error;
        sqlite3_stmt* stmt = m_impl.statement(sql, &error);
        if (!stmt)
            return fail(error);
        // BEGIN and COMMIT go through run() like the others, so the statement hook counts them
        // too.
        return run(stmt, [&] { return sql; });
    }

    StoreImpl& m_impl;
    const StoreChanges& m_changes;
    int m_statementNumber = 0;
    // UTF-8 copies of the bound strings of the row being written.
    std::vector<QByteArray> m_texts;
};

Expected<void> Store::save(const StoreChanges& changes) {
    std::lock_guard lock(m_impl->m_mutex);
    StoreImpl& impl = *m_impl;
    if (!impl.m_db)
        return fail(closedError());
    // With nothing to write, a closed store is still an error, but a read-only one is not.
    if (changes.isEmpty() && !impl.m_metadataDirty)
        return {};
    if (impl.m_readOnly) {
        Error error = GraphError::make(GraphError::storeReadOnly,
                                       QStringLiteral("The library store “%1” is open read-only: nothing was "
                                                      "saved.")
                                           .arg(path()));
        devlog::error(
            QStringLiteral("Save to store '%1' failed: %2").arg(path(), error.localizedDescription()));
        return fail(error);
    }
    SaveWriter writer(impl, changes);
    // If BEGIN fails, no transaction is open, so the save returns without a rollback.
    Expected<void> written = writer.begin();
    if (!written) {
        devlog::error(QStringLiteral("Save to store '%1' failed: %2")
                          .arg(path(), written.error().localizedDescription()));
        return written;
    }
    // Deletions come after the links, so a link added for an object that the same save deletes
    // goes away with it. The commit is the last phase, which lets a failure of it take the same
    // way out as any other.
    for (auto phase : {&SaveWriter::insertRows, &SaveWriter::updateRows, &SaveWriter::writeLinks,
                       &SaveWriter::deleteRows, &SaveWriter::writeMetadata, &SaveWriter::commit}) {
        written = (writer.*phase)();
        if (!written)
            break;
    }
    if (!written) {
        // The changed metadata, the temporary IDs and the cache are left alone, as the file holds
        // what it held before; the same changes can be saved again.
        writer.rollback();
        devlog::error(QStringLiteral("Save to store '%1' failed: %2")
                          .arg(path(), written.error().localizedDescription()));
        return written;
    }
    // From here on the data is committed, so the state in memory may follow it. Dropping the
    // changed rows keeps the cache equal to the file; the next fetch or fault reads them anew.
    impl.m_metadataDirty = false;
    for (const StoreChanges::Row& row : changes.updated)
        impl.m_rowCache.erase(row.id);
    for (const ObjectID& id : changes.deleted)
        impl.m_rowCache.erase(id);
    {
        // The inserted objects now have rows, so isTemporaryID() becomes false for them. This lock
        // is taken inside m_mutex, and that order has to be kept.
        std::lock_guard keys(impl.m_keyMutex);
        for (const StoreChanges::Row& row : changes.inserted)
            impl.m_temporary.erase(row.id);
    }
    impl.checkpointLargeWal();
    return {};
}

namespace {

// Copies the main database of an open connection through SQLite's online backup into a new file
// at `path` (written beside it, then renamed over it).
Expected<void> backupConnection(sqlite3* source, const QString& sourcePath, const QString& path) {
    const QFileInfo target(path);
    // In the target's own folder, so that the rename at the end stays within one file system. For
    // a target "x.db" the name is ".x.db.backup-partial". A leftover of that name from an
    // interrupted backup is removed first.
    const QString temporary =
        target.dir().filePath(QStringLiteral(".%1.backup-partial").arg(target.fileName()));
    QFile::remove(temporary);
    // Logs, removes the partial copy and makes the error in one place. Callers close the copy's
    // connection before they use it.
    auto backupError = [&](const QString& what) {
        devlog::error(QStringLiteral("Backup of store '%1' to '%2' failed: %3").arg(sourcePath, path, what));
        QFile::remove(temporary);
        return GraphError::make(GraphError::backupFailed,
                                QStringLiteral("Backup to '%1' failed: %2").arg(path, what));
    };
    sqlite3* destination = nullptr;
    const QByteArray file = QFile::encodeName(temporary);
    if (sqlite3_open_v2(file.constData(), &destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        const QString message = QString::fromUtf8(sqlite3_errmsg(destination));
        sqlite3_close_v2(destination);
        return fail(backupError(message));
    }
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (!backup) {
        // A failed start of the backup leaves its error on the destination's connection, so the
        // message is taken from there before it is closed.
        const QString message = QString::fromUtf8(sqlite3_errmsg(destination));
        sqlite3_close_v2(destination);
        return fail(backupError(message));
    }
    // A step of -1 copies the remaining pages in one go, so the copy shows a single state of the
    // source. Any result but SQLITE_DONE, a lock included, is treated as failure.
    const int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        const QString message = QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close_v2(destination);
        return fail(backupError(message));
    }
    // The copy keeps WAL mode; fold its own WAL into the file before it is moved into place.
    sqlite3_wal_checkpoint_v2(destination, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (sqlite3_close_v2(destination) != SQLITE_OK)
        return fail(backupError(QStringLiteral("closing the copy failed")));
    // What SQLite may have left beside the partial file is not needed after the checkpoint. A log
    // beside the target path would belong to the file being replaced and not to the copy that
    // takes its name.
    QFile::remove(temporary + QStringLiteral("-wal"));
    QFile::remove(temporary + QStringLiteral("-shm"));
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    std::error_code ec;
    // The rename puts the finished copy in place in one move, so a reader of the path does not see
    // a half-written file.
    std::filesystem::rename(QFile::encodeName(temporary).toStdString(), QFile::encodeName(path).toStdString(),
                            ec);
    if (ec)
        return fail(backupError(QString::fromStdString(ec.message())));
    return {};
}

} // namespace

Expected<void> Store::backup(const QString& path) {
    // The mutex is held for the whole copy, so fetches and saves through this store wait until it
    // is done.
    std::lock_guard lock(m_impl->m_mutex);
    StoreImpl& impl = *m_impl;
    if (!impl.m_db)
        return fail(closedError());
    return backupConnection(impl.m_db, this->path(), path);
}

Expected<void> Store::backupFile(const QString& source, const QString& path) {
    const QFileInfo info(source);
    // SQLite would open an empty file as an empty database and copy that, so a file without
    // content is refused.
    if (!info.isFile() || info.size() == 0)
        return fail(GraphError::make(GraphError::backupFailed,
                                     QStringLiteral("There is no library store at “%1”.").arg(source)));
    sqlite3* db = nullptr;
    const QByteArray file = QFile::encodeName(source);
    if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        const QString message = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return fail(GraphError::make(GraphError::backupFailed,
                                     QStringLiteral("Backup of '%1' failed: %2").arg(source, message)));
    }
    sqlite3_busy_timeout(db, 10'000);
    // The source connection is used here by itself, so it stays open until the copy has ended and
    // is closed whatever the result.
    auto copied = backupConnection(db, source, path);
    sqlite3_close_v2(db);
    return copied;
}

Expected<void> Store::checkpoint() {
    std::lock_guard lock(m_impl->m_mutex);
    if (!m_impl->m_db)
        return fail(closedError());
    // Nothing was written through a read-only store, so there is nothing to fold in, and this
    // counts as success.
    if (m_impl->m_readOnly)
        return {};
    // Unlike the checkpoint after a save, this one waits for other connections up to the usual
    // time limit and reports a failure to the caller.
    if (sqlite3_wal_checkpoint_v2(m_impl->m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
        SQLITE_OK)
        return fail(sqliteError(m_impl->m_db, QStringLiteral("Checkpoint")));
    return {};
}

std::int64_t Store::walFileSize() const {
    return std::max<qint64>(QFileInfo(path() + QStringLiteral("-wal")).size(), 0);
}

void Store::close() {
    if (!m_impl)
        return;
    // Waits for a running fetch, save or backup to finish before the connection goes. The maps and
    // the cached rows stay, while later calls that need the file return the error for a closed
    // store.
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->closeLocked();
}

} // namespace nl::graph
