// The archive search's fan-out: 14 simple-image-access sources asked at once of one loopback
// server that answers each at once with 200 rows, until the merged rows reach the main thread;
// baseline in the same run: the same 14 replies read and mapped one after the other on one
// thread. BM_MainThreadMerge is the part of a search on the main thread: the same search again,
// answered from what the sources said (every receive handler and the merge of 2 800 rows). Aims:
// the fan-out within 1.5x the baseline, the merge under 5 ms.
//
// BM_LibrarySearch is the library's own source over a generated library of 100 000 versions
// (their positions scattered around 110 targets, as an observer's library gathers them), 1 degree
// around one target; baseline in the same run: a plain fetch of every version with coordinates.
// Both on a new context of the same open store each time. Aim: 0.3x the baseline and 50 ms.
//
// BM_PaneReload is the search pane's reload of 5 000 result rows (1 000 of them held by the
// library, 2 000 masters with archive identities) with the library's identities kept since the
// search's first batch; BM_PaneReloadAfterLibraryChange the same after a change to the library,
// which fetches them again; baseline in the same run: the same model and sort without
// membership. Aim: 1.5x the baseline and 100 ms. BM_PaneResort: the 5 000 rows by another
// column; aim 10 ms.

#include "BenchmarkMain.h"
#include "LibraryGenerator.h"
#include "archive/ImageSearch.h"
#include "archive/NLVLocalSearch.h"
#include "archive/SIASearch.h"
#include "archive/ui/ArchiveResultModel.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"
#include "platform/graph/Predicate.h"
#include "support/LoopbackHTTPServer.h"

#include <cmath>
#include <random>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QtMath>

#include <benchmark/benchmark.h>

using namespace nl;
using namespace nl::archive;

namespace {

constexpr int rowsPerSource = 200;

QByteArray makeReply() {
    QByteArray data =
        "<?xml version=\"1.0\"?>\n<VOTABLE><INFO name=\"QUERY_STATUS\" value=\"OK\"/><RESOURCE><TABLE>\n"
        "<FIELD ucd=\"VOX:Image_Title\"/><FIELD ucd=\"POS_EQ_RA_MAIN\"/><FIELD ucd=\"POS_EQ_DEC_MAIN\"/>"
        "<FIELD ucd=\"VOX:Image_Naxis\"/><FIELD ucd=\"VOX:Image_Scale\"/><FIELD "
        "ucd=\"VOX:Image_AccessReference\"/>"
        "<FIELD ucd=\"VOX:BandPass_ID\"/><FIELD ucd=\"VOX:Image_Format\"/>\n<DATA><TABLEDATA>\n";
    for (int r = 0; r < rowsPerSource; ++r)
        data += "<TR><TD>frame " + QByteArray::number(r) + "</TD><TD>" +
                QByteArray::number(10 + r * 1e-3, 'f', 6) + "</TD><TD>" +
                QByteArray::number(41 - r * 1e-3, 'f', 6) +
                "</TD><TD>4096 4096</TD><TD>0.0003 0.0003</TD><TD>https://archive.example.org/f" +
                QByteArray::number(r) + ".fits</TD><TD>R</TD><TD>image/fits</TD></TR>\n";
    return data + "</TABLEDATA></DATA></TABLE></RESOURCE></VOTABLE>\n";
}

const QByteArray& reply() {
    static const QByteArray data = makeReply();
    return data;
}

class Mapping final : public SIAMapping {
public:
    void map(ArchiveRow& row, const VOTableField& field, const QString& text,
             const SearchArea&) const override {
        const QString& ucd = field.ucdAttribute;
        if (ucd == u"VOX:Image_Title")
            row.name = text;
        else if (ucd == u"POS_EQ_RA_MAIN")
            row.rightAscension = text.toDouble();
        else if (ucd == u"POS_EQ_DEC_MAIN")
            row.declination = text.toDouble();
        else if (ucd == u"VOX:Image_AccessReference")
            row.url = text;
        else if (ucd == u"VOX:BandPass_ID")
            row.filterName = text;
    }
};

class Source final : public SIASearch {
public:
    explicit Source(std::uint64_t bit)
        : SIASearch({.service = ArchiveService::HST,
                     .imageSearchType = bit,
                     .pathAndQuery = QStringLiteral("/sia/%1?POS={ra_deg},{dec_deg}&SIZE={r_deg}").arg(bit)},
                    std::make_shared<Mapping>()) {}
};

struct Fixture {
    std::unique_ptr<test::LoopbackHTTPServer> server;
    Fixture() {
        server = std::make_unique<test::LoopbackHTTPServer>(
            [](const test::LoopbackHTTPServer::Request&) {
                test::LoopbackHTTPServer::Reply r;
                r.body = reply();
                r.contentType = "text/xml";
                return r;
            },
            std::chrono::hours(1));
        // The settings of the run: in memory, the archive at the stand-in.
        UserDefaults::setStandard(UserDefaults::makeInMemory());
        UserDefaults::standard()->setString(server->url({}).toString(),
                                            ArchiveEndpoints::settingsKey(ArchiveService::HST));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::unique_ptr<ImageSearch> makeSearch() {
    std::vector<std::shared_ptr<ImageSearchDataSource>> sources;
    for (const std::uint64_t bit : imageSearchTypeOrder)
        sources.push_back(std::make_shared<Source>(bit));
    return std::make_unique<ImageSearch>(sources);
}

constexpr std::uint64_t allTypes = 0x7ff7;

std::size_t runSearch(ImageSearch& search, double radius) {
    std::size_t rows = 0;
    bool done = false;
    search.search({10, 41}, radius, {}, allTypes, nullptr,
                  [&](std::vector<ArchiveRow> merged, std::optional<Error>) {
                      rows = merged.size();
                      done = true;
                  });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return rows;
}

void BM_FanOut(benchmark::State& state) {
    fixture();
    auto search = makeSearch();
    double radius = 0.1;
    for (auto _ : state) {
        radius += 1e-6; // a new search every time
        if (runSearch(*search, radius) != imageSearchTypeOrder.size() * rowsPerSource)
            state.SkipWithError("rows missing");
    }
}
BENCHMARK(BM_FanOut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BaselineSequentialParse(benchmark::State& state) {
    Source source(HSTSearchType);
    for (auto _ : state) {
        std::size_t rows = 0;
        for (std::size_t i = 0; i < imageSearchTypeOrder.size(); ++i) {
            auto read = source.rowsFromReply(reply(), {{10, 41}, 0.1});
            rows += read ? read->size() : 0;
        }
        if (rows != imageSearchTypeOrder.size() * rowsPerSource)
            state.SkipWithError("rows missing");
    }
}
BENCHMARK(BM_BaselineSequentialParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MainThreadMerge(benchmark::State& state) {
    fixture();
    auto search = makeSearch();
    runSearch(*search, 0.1);
    for (auto _ : state)
        benchmark::DoNotOptimize(runSearch(*search, 0.1));
}
BENCHMARK(BM_MainThreadMerge)->Unit(benchmark::kMillisecond)->UseRealTime();

QString& libraryPath() {
    static QString path;
    return path;
}

constexpr int targets = 110;

QPointF targetPosition(int target) {
    return {std::fmod(target * 37.1, 360.0), -30.0 + std::fmod(target * 13.7, 90.0)};
}

// Every version near the target its object name gives ("M <n>"), within half a degree or so.
bool placeVersions(const QString& path) {
    return bench::changeLibrary(path, [](const graph::ContextPtr& context) {
        std::mt19937 random(11);
        std::uniform_real_distribution<double> offset(-0.6, 0.6);
        for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(context)) {
            const int target = version->objectName().mid(2).toInt() % targets;
            const QPointF at = targetPosition(target);
            version->setDeclination(at.y() + offset(random));
            version->setRightAscension(
                std::fmod(at.x() + offset(random) / std::cos(qDegreesToRadians(at.y())) + 360.0, 360.0));
        }
    });
}

void BM_LibrarySearch(benchmark::State& state) {
    auto store = graph::Store::open(libraryPath(), schema::libraryModel());
    std::size_t found = 0;
    auto search = [&] {
        auto context = graph::Context::makePrivate(*store);
        context->performAndWait(
            [&] { found = NLVLocalSearch::rowsAround(context, targetPosition(42), 1.0).size(); });
    };
    search();
    for (auto _ : state)
        search();
    state.counters["rows"] = double(found);
}
BENCHMARK(BM_LibrarySearch)->Unit(benchmark::kMillisecond);

void BM_LibraryBaselineFetch(benchmark::State& state) {
    auto store = graph::Store::open(libraryPath(), schema::libraryModel());
    auto predicate = *graph::Predicate::parse(QStringLiteral("rightAscension != %@ AND declination != %@"),
                                              {-999.0, -999.0});
    std::size_t found = 0;
    auto fetch = [&] {
        auto context = graph::Context::makePrivate(*store);
        context->performAndWait([&] {
            auto request = graph::FetchRequest::forEntity(QStringLiteral("MOVersion"));
            request.predicate = predicate;
            found = context->fetch(request)->size();
        });
    };
    fetch();
    for (auto _ : state)
        fetch();
    state.counters["versions"] = double(found);
}
BENCHMARK(BM_LibraryBaselineFetch)->Unit(benchmark::kMillisecond);

constexpr int identifiedMasters = 2'000;
constexpr int paneRows = 5'000;

// Archive identities (HST, "hst-<n>") on the first masters of the library.
bool identifyMasters(const QString& path) {
    return bench::changeLibrary(path, [](const graph::ContextPtr& context) {
        int n = 0;
        for (const auto& master : contextops::fetchObjectsForEntity<MOMaster>(context)) {
            if (n == identifiedMasters)
                break;
            master->setSourceId(6);
            master->setDataId(QStringLiteral("hst-%1").arg(n++));
        }
    });
}

// 5 000 HST rows; the odd ones below 2 000 (1 000 rows) are images the library holds.
const std::vector<ArchiveRow>& paneRowsOfSearch() {
    static const std::vector<ArchiveRow> rows = [] {
        std::vector<ArchiveRow> made;
        std::mt19937 random(5);
        for (int i = 0; i < paneRows; ++i) {
            ArchiveRow row = ArchiveRow::stamped(HSTSearchType);
            row.dataId = (i % 2 == 1 ? QStringLiteral("hst-%1") : QStringLiteral("new-%1")).arg(i);
            row.name = QStringLiteral("frame %1").arg(random() % 100'000);
            row.rightAscension = 10 + (random() % 1000) * 1e-4;
            row.declination = 41 - (random() % 1000) * 1e-4;
            row.exposureDate =
                QDateTime::fromSecsSinceEpoch(1'500'000'000 + std::int64_t(random() % 100'000'000), Qt::UTC);
            row.size = QSizeF(4096, 4096);
            row.filterName = QStringLiteral("F%1W").arg(random() % 900);
            made.push_back(std::move(row));
        }
        return made;
    }();
    return rows;
}

// What the pane holds between reloads: the library's identities, kept until the context changes.
enum class Membership { None, Kept, AfterChange };

void paneReload(benchmark::State& state, Membership membership) {
    auto store = graph::Store::open(libraryPath(), schema::libraryModel());
    auto context = graph::Context::makePrivate(*store);
    ArchiveResultModel model;
    ArchiveResultProxy proxy(&model);
    LibraryIdentities identities;
    std::shared_ptr<MOVersion> edited;
    context->performAndWait([&] {
        edited = contextops::fetchObjectsForEntity<MOVersion>(context, QStringLiteral("versionNumber == 1"))
                     .front();
        if (membership == Membership::Kept)
            identities.of(context); // the first batch of the search fetched them
    });
    for (auto _ : state) {
        context->performAndWait([&] {
            if (membership == Membership::AfterChange)
                edited->setRating((edited->rating() + 1) % 5); // any change means a new fetch
            model.setRows(paneRowsOfSearch(),
                          membership == Membership::None ? ArchiveIdentities() : identities.of(context));
            benchmark::DoNotOptimize(proxy.mapToSource(proxy.index(0, 0)));
        });
    }
    std::size_t inLibrary = 0;
    for (int i = 0; i < model.rowCount(); ++i)
        inLibrary += model.existsInLibrary(i);
    if (membership != Membership::None && inLibrary != std::size_t(identifiedMasters / 2))
        state.SkipWithError("membership wrong");
    state.counters["inLibrary"] = double(inLibrary);
}

void BM_PaneReload(benchmark::State& state) {
    paneReload(state, Membership::Kept);
}
BENCHMARK(BM_PaneReload)->Unit(benchmark::kMillisecond);

void BM_PaneReloadAfterLibraryChange(benchmark::State& state) {
    paneReload(state, Membership::AfterChange);
}
BENCHMARK(BM_PaneReloadAfterLibraryChange)->Unit(benchmark::kMillisecond);

void BM_PaneReloadBaseline(benchmark::State& state) {
    paneReload(state, Membership::None);
}
BENCHMARK(BM_PaneReloadBaseline)->Unit(benchmark::kMillisecond);

void BM_PaneResort(benchmark::State& state) {
    ArchiveResultModel model;
    ArchiveResultProxy proxy(&model);
    model.setRows(paneRowsOfSearch(), {});
    bool byName = false;
    for (auto _ : state) {
        byName = !byName;
        proxy.setSort(byName ? QStringLiteral("name") : QStringLiteral("bandpass"), true);
        benchmark::DoNotOptimize(proxy.mapToSource(proxy.index(0, 0)));
    }
}
BENCHMARK(BM_PaneResort)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen"); // the result model draws its symbols
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    libraryPath() = bench::generateLibrary(dir.path(), bench::LibraryShape{.masters = 50'000, .stacks = 0});
    if (libraryPath().isEmpty() || !placeVersions(libraryPath()) || !identifyMasters(libraryPath()))
        return 1;
    return nl::bench::runBenchmarks(argc, argv);
}
