// Storing a plate solution of a 2° x 1.5° field (2400 x 1800 pixels at 3″) with the bundled
// catalogs (<build>/Catalogs, made by the catalog_data target) and ephemerides: the version's
// values and automatic tags (catalog queries of every catalog, the solar-system bodies at the
// exposure date), the document's notification and the master file's extended attribute, all in
// the library's main context as the solver sheets call it. Two fields: the Virgo cluster (dense
// with galaxies) and a field of the southern sky away from the Milky Way (sparse). For comparison
// in the same run: MOVersion::updateWCSAttributes alone, the part that reads the catalogs.
//
//   bench_plate_solution --benchmark_min_time=2
//
// Every iteration starts from the same saved library: the tags of both fields exist (a first store
// made them), and what an iteration adds is rolled back outside the timing. The program prints the
// time of one store per field at the end.

#include "astrometry/WCS.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/ephemerides/EphemerisData.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/StorePlateSolution.h"
#include "model/support/TestLibraryDocument.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

constexpr int kWidth = 2400, kHeight = 1800;
constexpr double kScale = 3.0 / 3600; // degrees per pixel: 2° x 1.5°

struct Field {
    const char* name;
    double ra, dec, rotation;
};
constexpr Field kFields[] = {{"Virgo cluster", 187.7, 12.4, 25}, {"southern sky", 30.0, -60.0, -40}};

QString header(const Field& field) {
    const double t = field.rotation * std::numbers::pi / 180;
    QString text;
    const auto card = [&](const char* name, const QString& value) {
        text += (QString::fromLatin1(name).leftJustified(8) + QStringLiteral("= ") + value.rightJustified(20))
                    .leftJustified(80);
    };
    const auto number = [](double v) { return QString::number(v, 'E', 15); };
    card("NAXIS", QStringLiteral("2"));
    card("NAXIS1", QString::number(kWidth));
    card("NAXIS2", QString::number(kHeight));
    card("CTYPE1", QStringLiteral("'RA---TAN'"));
    card("CTYPE2", QStringLiteral("'DEC--TAN'"));
    card("CRPIX1", number(kWidth / 2.0 + 0.5));
    card("CRPIX2", number(kHeight / 2.0 + 0.5));
    card("CRVAL1", number(field.ra));
    card("CRVAL2", number(field.dec));
    card("CD1_1", number(-kScale * std::cos(t)));
    card("CD1_2", number(kScale * std::sin(t)));
    card("CD2_1", number(kScale * std::sin(t)));
    card("CD2_2", number(kScale * std::cos(t)));
    return text + QStringLiteral("END").leftJustified(80);
}

struct Library {
    QTemporaryDir dir;
    std::shared_ptr<test::TestLibraryDocument> document;
    std::shared_ptr<MOMaster> master;
    CatalogContainer::ContainerList catalogs;
};

Library* library() {
    static Library* made = [] {
        auto* lib = new Library;
        ephemeris_data::setSearchFoldersForTesting({QStringLiteral(NL_CATALOG_DATA_DIR)});
        lib->catalogs = CatalogContainer::openCatalogList(QStringLiteral(NL_CATALOG_DATA_DIR), QString());
        lib->document = test::TestLibraryDocument::make(lib->dir.path());
        if (!lib->document)
            return lib;
        const auto context = lib->document->context();
        MOVersionTag::initLibrary(context);
        const QString path = lib->dir.filePath(QStringLiteral("light.fits"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(2880 * 2, ' '));
        file.close();
        lib->master = contextops::newObject<MOMaster>(context);
        lib->master->setMasterType(1);
        lib->master->setFile(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), context));
        // The tags of both fields, made once and saved.
        const int sender = 0;
        PlateSolveServices services;
        services.catalogs = &lib->catalogs;
        for (const Field& field : kFields) {
            auto v = contextops::newObject<MOVersion>(context);
            v->setMaster(lib->master);
            StorePlateSolution(v, *WCS::initWithString(header(field)), Rect::make(0, 0, kWidth, kHeight),
                               lib->document, &sender, services);
        }
        if (!context->save())
            lib->document = nullptr;
        return lib;
    }();
    return made;
}

std::shared_ptr<MOVersion> newVersion(Library& lib) {
    auto v = contextops::newObject<MOVersion>(lib.document->context());
    v->setVersionNumber(1);
    v->setName(QStringLiteral("light"));
    v->setExposureDate(QDateTime(QDate(2024, 3, 31), QTime(22, 0), Qt::UTC));
    v->setMaster(lib.master);
    return v;
}

bool ready(benchmark::State& state, Library& lib) {
    if (!lib.document || !lib.master || !lib.master->file()) {
        state.SkipWithError("the library could not be made");
        return false;
    }
    if (lib.catalogs.size() < 3) {
        state.SkipWithError("no bundled catalogs: build the catalog_data target first");
        return false;
    }
    return true;
}

void BM_StorePlateSolution(benchmark::State& state) {
    Library& lib = *library();
    if (!ready(state, lib))
        return;
    const Field& field = kFields[state.range(0)];
    state.SetLabel(field.name);
    const auto wcs = WCS::initWithString(header(field));
    const Rect bounds = Rect::make(0, 0, kWidth, kHeight);
    PlateSolveServices services;
    services.catalogs = &lib.catalogs;
    const int sender = 0;
    std::size_t tags = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto v = newVersion(lib);
        state.ResumeTiming();
        StorePlateSolution(v, *wcs, bounds, lib.document, &sender, services);
        state.PauseTiming();
        tags = v->tags().size();
        lib.document->context()->rollback();
        state.ResumeTiming();
    }
    state.counters["tags"] = double(tags);
}

void BM_UpdateWCSAttributes(benchmark::State& state) {
    Library& lib = *library();
    if (!ready(state, lib))
        return;
    const Field& field = kFields[state.range(0)];
    state.SetLabel(field.name);
    const auto wcs = WCS::initWithString(header(field));
    const Rect bounds = Rect::make(0, 0, kWidth, kHeight);
    for (auto _ : state) {
        state.PauseTiming();
        auto v = newVersion(lib);
        state.ResumeTiming();
        v->updateWCSAttributes(*wcs, bounds, MOVersion::tagMagnitudeLimit(), &lib.catalogs);
        state.PauseTiming();
        lib.document->context()->rollback();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_StorePlateSolution)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateWCSAttributes)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints one line per field with the time of one store, beside the usual table.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration &&
                run.benchmark_name().rfind("BM_StorePlateSolution", 0) == 0)
                m_lines.push_back(run.report_label + ": " + std::to_string(run.GetAdjustedRealTime()) +
                                  " ms per stored solution");
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const std::string& line : m_lines)
            std::printf("%s\n", line.c_str());
    }

private:
    std::vector<std::string> m_lines;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
