// The object graph against raw SQLite in the same run: 100,000 inserts of an entity with 55
// attributes plus the save, and the same rows written by hand (same pragmas, one transaction,
// one prepared statement). Also faulting 100,000 objects cold (one SELECT each) and after a fetch
// (from the row cache). Both sides write on one thread (the graph's context queue, SQLite's
// caller), printed as "threads_ours"/"threads_peer"; the rows with "pinned" 1 run with every thread
// of the process pinned to one core (the graph's queue thread too), the others unpinned. The answers are
// compared: after the last iteration of each insert row the tables of both files are read back in key order
// and must hold the same keys and values (a digest of every column of every row), else the graph's row fails.

#include "BenchmarkMain.h"
#include "PeerRows.h"
#include "platform/graph/Context.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl::graph;

constexpr int kRows = 100'000;

// 20 int32, 10 int64, 10 double, 10 string, 3 date, 2 bool = 55 attributes.
struct Column {
    QString name;
    AttributeType type;
};

const std::vector<Column>& columns() {
    static const std::vector<Column> all = [] {
        std::vector<Column> c;
        auto add = [&](const char* prefix, int n, AttributeType type) {
            for (int i = 0; i < n; ++i)
                c.push_back({QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(i), type});
        };
        add("i", 20, AttributeType::Integer32);
        add("l", 10, AttributeType::Integer64);
        add("d", 10, AttributeType::Double);
        add("s", 10, AttributeType::String);
        add("t", 3, AttributeType::Date);
        add("b", 2, AttributeType::Boolean);
        return c;
    }();
    return all;
}

std::shared_ptr<const Model> wideModel() {
    static std::shared_ptr<const Model> model = [] {
        auto m = std::make_shared<Model>(1);
        auto& e = m->addEntity(QStringLiteral("Wide"));
        for (const Column& c : columns())
            e.addAttribute(c.name, c.type);
        (void)m->finalize();
        return std::shared_ptr<const Model>(m);
    }();
    return model;
}

const qint64 kEpoch = 1'700'000'000'000;

// A digest of the "Wide" table of the SQLite file at `path`: every column of every row in key
// order, each value with its storage class; empty when the file cannot be read.
QByteArray tableDigest(const QString& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(db);
        return {};
    }
    QString sql = QStringLiteral("SELECT \"pk\", \"entity\"");
    for (const Column& c : columns())
        sql += QStringLiteral(", \"%1\"").arg(c.name);
    sql += QStringLiteral(" FROM \"Wide\" ORDER BY \"pk\"");
    sqlite3_stmt* stmt = nullptr;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::size_t rows = 0;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
            for (int k = 0; k < sqlite3_column_count(stmt); ++k) {
                const char type = char('0' + sqlite3_column_type(stmt, k));
                hash.addData(QByteArrayView(&type, 1));
                hash.addData(QByteArrayView(reinterpret_cast<const char*>(sqlite3_column_text(stmt, k)),
                                            sqlite3_column_bytes(stmt, k)));
                hash.addData(QByteArrayView("|", 1));
            }
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return rows == std::size_t(kRows) ? hash.result() : QByteArray();
}

// The digests of the last files both insert rows wrote.
QByteArray g_rawDigest;
QByteArray g_graphDigest;

// Arg 0: attributes set by index (looked up once, as typed accessors do); 1: by name. Arg 1: 1
// pins the whole process to one core.
void BM_GraphInsert100k(benchmark::State& state) {
    const auto& cols = columns();
    const bool byName = state.range(0) == 1;
    const nl::bench::PinnedProcess pinned(state.range(1) == 1);
    int unpinnedThreads = 0;
    const EntityDescription* wide = wideModel()->entity(QStringLiteral("Wide"));
    std::vector<int> indexes;
    for (const Column& c : cols)
        indexes.push_back(wide->attributeIndex(c.name));
    auto set = [&](const ManagedObjectPtr& object, std::size_t c, const QVariant& value) {
        if (byName)
            object->setValue(cols[c].name, value);
        else
            object->setValue(indexes[c], value);
    };
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        auto store = *Store::open(dir.filePath(QStringLiteral("store")), wideModel());
        auto context = Context::makePrivate(store);
        state.ResumeTiming();
        context->performAndWait([&] {
            for (int row = 0; row < kRows; ++row) {
                auto object = context->insertNewObject(QStringLiteral("Wide"));
                for (std::size_t c = 0; c < cols.size(); ++c) {
                    switch (cols[c].type) {
                    case AttributeType::Integer32:
                    case AttributeType::Integer64:
                        set(object, c, qint64(row) * 31 + qint64(c));
                        break;
                    case AttributeType::Double:
                        set(object, c, row * 0.5 + double(c));
                        break;
                    case AttributeType::String:
                        set(object, c, QStringLiteral("value %1 of row %2").arg(c).arg(row));
                        break;
                    case AttributeType::Date:
                        set(object, c, QDateTime::fromMSecsSinceEpoch(kEpoch + row, Qt::UTC));
                        break;
                    default:
                        set(object, c, (row + int(c)) % 2 == 0);
                    }
                }
            }
            if (!context->save())
                state.SkipWithError("save failed");
            unpinnedThreads = nl::bench::PinnedProcess::threadsOnSeveralCores();
        });
        state.PauseTiming();
        context.reset();
        store.reset();
        g_graphDigest = tableDigest(dir.filePath(QStringLiteral("store")));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    nl::bench::reportThreads(state, 1, 1);
    state.counters["threads_on_several_cores"] = unpinnedThreads;
    if (g_rawDigest.isEmpty() || g_graphDigest.isEmpty())
        state.SkipWithError("no tables to compare (run BM_RawSqliteInsert100k in the same run)");
    else if (g_rawDigest != g_graphDigest)
        state.SkipWithError("the graph's table differs from the one written by hand");
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        std::abort();
}

// Arg: 1 pins the whole process to one core.
void BM_RawSqliteInsert100k(benchmark::State& state) {
    const auto& cols = columns();
    const nl::bench::PinnedProcess pinned(state.range(0) == 1);
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        sqlite3* db = nullptr;
        sqlite3_open(QFile::encodeName(dir.filePath(QStringLiteral("raw"))).constData(), &db);
        exec(db, "PRAGMA journal_mode=WAL");
        exec(db, "PRAGMA synchronous=FULL");
        QString create =
            QStringLiteral("CREATE TABLE \"Wide\" (\"pk\" INTEGER PRIMARY KEY, \"entity\" TEXT NOT NULL");
        QString insert = QStringLiteral("INSERT INTO \"Wide\" (\"pk\", \"entity\"");
        QString marks = QStringLiteral("?, ?");
        for (const Column& c : cols) {
            const char* type = c.type == AttributeType::Double   ? "REAL"
                               : c.type == AttributeType::String ? "TEXT"
                                                                 : "INTEGER";
            create += QStringLiteral(", \"%1\" %2").arg(c.name, QLatin1String(type));
            insert += QStringLiteral(", \"%1\"").arg(c.name);
            marks += QStringLiteral(", ?");
        }
        exec(db, (create + u')').toUtf8().constData());
        exec(db, "CREATE INDEX \"nl_index_Wide_entity\" ON \"Wide\" (\"entity\")");
        const QByteArray insertSql = (insert + QStringLiteral(") VALUES (") + marks + u')').toUtf8();
        state.ResumeTiming();

        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v3(db, insertSql.constData(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        exec(db, "BEGIN IMMEDIATE");
        for (int row = 0; row < kRows; ++row) {
            sqlite3_bind_int64(stmt, 1, row + 1);
            sqlite3_bind_text(stmt, 2, "Wide", 4, SQLITE_STATIC);
            for (std::size_t c = 0; c < cols.size(); ++c) {
                const int p = int(c) + 3;
                switch (cols[c].type) {
                case AttributeType::Integer32:
                case AttributeType::Integer64:
                    sqlite3_bind_int64(stmt, p, qint64(row) * 31 + qint64(c));
                    break;
                case AttributeType::Double:
                    sqlite3_bind_double(stmt, p, row * 0.5 + double(c));
                    break;
                case AttributeType::String: {
                    const QByteArray text = QStringLiteral("value %1 of row %2").arg(c).arg(row).toUtf8();
                    sqlite3_bind_text(stmt, p, text.constData(), int(text.size()), SQLITE_TRANSIENT);
                    break;
                }
                case AttributeType::Date:
                    sqlite3_bind_int64(stmt, p, kEpoch + row);
                    break;
                default:
                    sqlite3_bind_int64(stmt, p, (row + int(c)) % 2 == 0);
                }
            }
            if (sqlite3_step(stmt) != SQLITE_DONE)
                std::abort();
            sqlite3_reset(stmt);
        }
        exec(db, "COMMIT");
        sqlite3_finalize(stmt);
        state.PauseTiming();
        sqlite3_close(db);
        g_rawDigest = tableDigest(dir.filePath(QStringLiteral("raw")));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    nl::bench::reportThreads(state, 1, 1);
}

// A store of kRows wide rows, written once.
const QString& filledStore() {
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.filePath(QStringLiteral("filled"));
        auto store = *Store::open(p, wideModel());
        auto context = Context::makePrivate(store);
        context->performAndWait([&] {
            for (int row = 0; row < kRows; ++row) {
                auto object = context->insertNewObject(QStringLiteral("Wide"));
                object->setValue(QStringLiteral("i0"), row);
                object->setValue(QStringLiteral("s0"), QStringLiteral("row %1").arg(row));
            }
            (void)context->save();
        });
        return p;
    }();
    return path;
}

// Cold: a fresh store connection and context; each object's first read is one SELECT by key.
void BM_GraphFaultCold100k(benchmark::State& state) {
    const QString& path = filledStore();
    const EntityDescription* wide = wideModel()->entity(QStringLiteral("Wide"));
    for (auto _ : state) {
        state.PauseTiming();
        auto store = *Store::open(path, wideModel());
        auto context = Context::makePrivate(store);
        state.ResumeTiming();
        qint64 sum = 0;
        context->performAndWait([&] {
            for (int key = 1; key <= kRows; ++key)
                sum += context->objectWithID(ObjectID(wide, key))->value(0).toLongLong();
        });
        benchmark::DoNotOptimize(sum);
        state.PauseTiming();
        context.reset();
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// After a fetch: the rows come from the shared row cache filled by the fetch's one SELECT.
void BM_GraphFetchAndFire100k(benchmark::State& state) {
    const QString& path = filledStore();
    for (auto _ : state) {
        state.PauseTiming();
        auto store = *Store::open(path, wideModel());
        auto context = Context::makePrivate(store);
        state.ResumeTiming();
        qint64 sum = 0;
        context->performAndWait([&] {
            auto objects = context->fetch(FetchRequest::forEntity(QStringLiteral("Wide")));
            for (const auto& object : *objects)
                sum += object->value(0).toLongLong();
        });
        benchmark::DoNotOptimize(sum);
        state.PauseTiming();
        context.reset();
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_RawSqliteInsert100k)
    ->ArgName("pinned")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_GraphInsert100k)
    ->ArgNames({"byName", "pinned"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_GraphFaultCold100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GraphFetchAndFire100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
