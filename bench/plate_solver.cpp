// Hinted plate solves by the local solver against the bundle star catalog, beside
// astrometry.net's solve-field with its Tycho-2 index and the same hints (position, 2° radius,
// scale range) timed in the same run:
//   the ftools-fv sample image ngc1316o.fit (440 × 300, about 7″ per pixel);
//   a generated 3000 × 2000 field at 9″ per pixel turned by 30° (7.5° × 5°), its stars taken from
//   the bundle catalog through a known solution.
// Each local solve starts without remembered option sets. Counters: variations tried, time per
// variation, and whether the solution agrees with the truth (or with solve-field). The stage
// benchmarks walk the same variations through the service's building blocks and time each stage
// (star detection, catalog fields, BuildQuads, MatchQuads, fit and verification), which gives
// MatchQuads' share of a request.
// Needs the bundle catalogs (the catalog_data target); solve-field is skipped when absent.

#include "BenchmarkMain.h"
#include "astrometry/NLCPlateSolver.h"
#include "astrometry/NLWPlateSolverService.h"
#include "astrometry/Quads.h"
#include "image/fits/internal/FITSFile.h"
#include "image/fits/FITSPlaneReader.h"
#include "platform/UserDefaults.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <numbers>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

using namespace nl;

// One test image in the two forms the solvers need: a file path that solve-field can copy, and the
// decoded plane that the local solver reads. Both instances are built once, kept in function-local
// statics and never freed, so the benchmarks can share plain pointers to them.
struct Field {
    QString path; // FITS file for solve-field
    std::shared_ptr<PixelBuffer> plane;
    // Approximate centre in degrees, with right ascension in x and declination in y.
    Point hint;
    // Arcseconds per pixel. Only solve-field is given this range; the local solver runs with
    // default options.
    double scaleLow, scaleHigh;
    std::shared_ptr<const WCS> truth; // null for the real image
};

// Opens the catalog on the first call and shares it afterwards. A failed open is remembered as
// null too, so callers have to check the result.
std::shared_ptr<CatalogContainer> starCatalog() {
    static const auto stars = [] {
        auto opened = CatalogContainer::open(QStringLiteral(NL_CATALOG_DATA_DIR "/stars.kcat"));
        return opened ? *opened : nullptr;
    }();
    return stars;
}

// Held through a pointer that is never deleted, so the generated file stays available to every
// benchmark until the process ends.
QTemporaryDir& folder() {
    static QTemporaryDir* dir = new QTemporaryDir;
    return *dir;
}

// Returns null on any failure. The status is checked after each step, so the HDU search is not
// attempted on a file that failed to open.
std::shared_ptr<PixelBuffer> readPlane(const QString& path) {
    int status = 0;
    fits::FITSFile file = fits::FITSFile::openReadOnly(path, status);
    const auto hdu = status ? std::nullopt : fits::findImageHDU(file, path, status);
    if (!hdu || status)
        return nullptr;
    auto plane = fits::readPlane(file, *hdu, 1, 1, false, status);
    return status ? nullptr : plane;
}

// Looks the image up once in the user's cache folder, with ~/.cache as the fallback when
// XDG_CACHE_HOME is unset or empty. A missing or unreadable file gives null, which the benchmarks
// report as a skip.
const Field* sampleField() {
    static const Field* field = []() -> Field* {
        QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
        if (cache.isEmpty())
            cache = QDir::homePath() + QStringLiteral("/.cache");
        const QString path = cache + QStringLiteral("/nightloom-testdata/ftools-fv/x/usr/share/doc/ftools-fv/"
                                                    "examples/sample_data/ngc1316o.fit");
        auto plane = QFileInfo::exists(path) ? readPlane(path) : nullptr;
        // The 2 to 20 range brackets the real scale of about 7″ per pixel. With no truth set,
        // localSolve leaves out the centre error for this field.
        return plane ? new Field{path, plane, {50.69, -37.20}, 2, 20, nullptr} : nullptr;
    }();
    return field;
}

// Builds a FITS header for a chosen solution, sends catalog stars through it to pixel positions
// and renders them. The frame is both written to disk for solve-field and kept in memory for the
// local solver. Everything happens once, on the first call, and any failed step gives null for
// good.
const Field* syntheticField() {
    static const Field* field = []() -> Field* {
        const auto stars = starCatalog();
        if (!stars)
            return nullptr;
        constexpr std::int64_t width = 3000, height = 2000;
        // s is degrees per pixel: 9 / 3600 = 0.0025, so 3000 × 2000 pixels span 7.5° × 5°. c and n
        // are the cosine and sine of the 30° turn, about 0.866 and 0.5.
        const double ra = 84, dec = -2, s = 9.0 / 3600, c = std::cos(30 * std::numbers::pi / 180),
                     n = std::sin(30 * std::numbers::pi / 180);
        QString header;
        // Appends one fixed-format FITS card: the key padded to 8 characters, "= ", the value
        // right-aligned in 20, then blanks up to 80. Cards follow each other without line breaks,
        // so a value longer than its column would shift the layout. The longest here,
        // -2.165063509461E-03, takes 19 characters.
        const auto card = [&header](const QString& key, const QString& value) {
            header +=
                (key.leftJustified(8) + QStringLiteral("= ") + value.rightJustified(20)).leftJustified(80);
        };
        card("SIMPLE", "T");
        card("BITPIX", "16");
        card("NAXIS", "2");
        card("NAXIS1", QString::number(width));
        card("NAXIS2", QString::number(height));
        card("CTYPE1", "'RA---TAN'");
        card("CTYPE2", "'DEC--TAN'");
        // FITS counts pixels from 1, so the centre of 3000 columns is 1500.5 and that of 2000 rows
        // is 1000.5.
        card("CRPIX1", QString::number((width + 1) / 2.0, 'f', 1));
        card("CRPIX2", QString::number((height + 1) / 2.0, 'f', 1));
        card("CRVAL1", QString::number(ra));
        card("CRVAL2", QString::number(dec));
        // Scale times rotation, with the x axis mirrored because right ascension grows towards the
        // left of an unrotated sky image. The entries come to about -0.002165, 0.00125, 0.00125
        // and 0.002165 degrees per pixel.
        card("CD1_1", QString::number(-s * c, 'E', 12));
        card("CD1_2", QString::number(s * n, 'E', 12));
        card("CD2_1", QString::number(s * n, 'E', 12));
        card("CD2_2", QString::number(s * c, 'E', 12));
        header += QStringLiteral("END").leftJustified(80);
        auto truth = WCS::initWithString(header);
        if (!truth)
            return nullptr;
        test::sky::Scene scene;
        for (const auto& catalog : stars->catalogs()) {
            // The half diagonal of the field is hypot(3.75, 2.5), about 4.5°, so a radius of 5
            // also reaches the corners.
            auto objects = catalog->catalogObjectsAround({ra, dec}, 5, 12);
            if (!objects)
                return nullptr;
            for (const CatalogObject& object : *objects) {
                const auto p = truth->worldToPixel({object.ra(), object.dec()});
                // Stars up to 10 pixels outside the frame are kept because their light can still
                // spill over the edge. Brightness follows the magnitude scale: magnitude 7 gives
                // 20000, and magnitude 12 gives 20000 × 10^-2 = 200.
                if (p && p->x > -10 && p->y > -10 && p->x < width + 10 && p->y < height + 10)
                    scene.stars.push_back(
                        {p->x, p->y, 20000 * std::pow(10, -0.4 * (object.vmag() - 7)), 3.0});
            }
        }
        test::sky::Sensor sensor;
        sensor.width = width;
        sensor.height = height;
        const test::sky::SkyGenerator generator(sensor, scene, 3);
        const auto frame = generator.generate(test::sky::frameSpec(test::sky::FrameKind::Light, 30, 3));
        const QString path = folder().filePath(QStringLiteral("synthetic.fits"));
        if (!test::sky::writeFITS(frame, path))
            return nullptr;
        const std::vector<float> samples(frame.counts.begin(), frame.counts.end());
        auto plane = PixelBuffer::initWithData(std::as_bytes(std::span(samples)), width, height);
        // The hint is moved off the true centre by 0.3° and -0.2°, so the solvers do not start
        // from the exact answer, yet it stays well within the 2° search radius. The range 5 to 15
        // brackets the true 9″ per pixel.
        return plane ? new Field{path, *plane, {ra + 0.3, dec - 0.2}, 5, 15, truth} : nullptr;
    }();
    return field;
}

// Times complete requests through the service, waiting for each one to finish. The counters
// describe the last iteration only.
void localSolve(benchmark::State& state, const Field* field) {
    if (!field || !starCatalog()) {
        state.SkipWithError("the image or the bundle star catalog is missing");
        return;
    }
    const auto service = NLWPlateSolverService::make(CatalogContainer::ContainerList{starCatalog()});
    std::int64_t variations = 0;
    bool solved = false;
    // Stays NaN when nothing was solved or a centre could not be converted, so a missing result is
    // not mistaken for a perfect one.
    double error = NAN;
    for (auto _ : state) {
        // The previous solve remembers its options asynchronously: let that land in the old
        // defaults before starting without any.
        state.PauseTiming();
        NLWPlateSolverService::defaultsQueue()->sync([] {});
        UserDefaults::setStandard(UserDefaults::makeInMemory());
        state.ResumeTiming();
        // The callbacks hold references to these two locals, so the iteration must not end before
        // the outcome has arrived; the blocking get() below ensures that.
        std::promise<std::optional<PlateSolution>> done;
        std::shared_ptr<Progress> progress;
        service->solve(
            field->plane, field->hint, {}, [&progress](const auto& p) { progress = p; },
            [&done](PlateSolverOutcome outcome) { done.set_value(std::move(outcome.solution)); });
        const auto solution = done.get_future().get();
        // One is added to the completed units: a solve that ends with 4 completed counts as 5
        // variations.
        variations = progress ? progress->completedUnitCount() + 1 : 0;
        solved = bool(solution);
        if (solution && field->truth) {
            // The middle of a 3000 × 2000 frame counted from 0, the same point as CRPIX 1500.5,
            // 1000.5 in the generated header. A truth field of another size would need its own
            // centre.
            const Point centre{1499.5, 999.5};
            const auto a = solution->wcs->pixelToWorld(centre), b = field->truth->pixelToWorld(centre);
            error = a && b ? WCS::distanceFromWorld(*a, *b) * 3600 : NAN;
        }
    }
    state.counters["variations"] = double(variations);
    state.counters["solved"] = solved;
    if (field->truth)
        state.counters["centre_error_arcsec"] = error;
    // The flags multiply the value by the iterations, divide by the time and invert the result,
    // which leaves seconds per variation. With 5 variations, 10 iterations and 20 s, 50 / 20 = 2.5
    // per second becomes 0.4 s.
    state.counters["per_variation"] = benchmark::Counter(
        double(variations), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The request's variations walked through the building blocks, each stage timed; stops at the
// first solution as the service does (without its final refinement).
void localSolveStages(benchmark::State& state, const Field* field) {
    if (!field || !starCatalog()) {
        state.SkipWithError("the image or the bundle star catalog is missing");
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    const CatalogContainer::ContainerList catalogs{starCatalog()};
    const Size size{double(field->plane->width()), double(field->plane->height())};
    double detect = 0, catalog = 0, build = 0, match = 0, fit = 0, total = 0;
    std::int64_t tried = 0;
    bool solved = false;
    for (auto _ : state) {
        UserDefaults::setStandard(UserDefaults::makeInMemory());
        // Reset on each pass, so the counters show the last iteration rather than a sum over all
        // of them.
        detect = catalog = build = match = fit = 0;
        tried = 0;
        solved = false;
        // The caches live for one iteration, so every iteration pays for its own first detection.
        // The key holds only sensitivity and frame factor, which relies on annulusRadius and
        // maxPoints being equal for variations that share a key.
        std::map<std::pair<double, double>, Points> detected;
        // The search radius depends on the detected stars as well, so the entry for a scale
        // reflects the star list of the variation that first asked for it.
        std::map<double, std::pair<Points, Points>> fields; // by scale: stars, projected
        // The detected stars' quads and the time they took.
        std::map<std::tuple<double, double, double, double>, std::pair<std::vector<Quad>, double>>
            receiverQuads;
        std::map<std::tuple<double, double, double, double>, NLCPlateSolver> solvers;
        for (const PlateSolverOptions& v :
             NLWPlateSolverService::optimizeVariations(NLWPlateSolverService::expandOptions({}))) {
            ++tried;
            auto t = Clock::now();
            auto found = detected.find({v.sensitivity, v.frameFactor});
            if (found == detected.end()) {
                // A failed detection is stored as an empty list, so later variations with the same
                // key do not repeat it.
                auto stars = NLWPlateSolverService::centroids(field->plane, v.annulusRadius, v.sensitivity,
                                                              v.frameFactor, std::uint64_t(v.maxPoints));
                found = detected.emplace(std::pair{v.sensitivity, v.frameFactor}, stars ? *stars : Points())
                            .first;
            }
            const Points& stars = found->second;
            detect += seconds(t);
            t = Clock::now();
            auto known = fields.find(v.pixelScale);
            if (known == fields.end()) {
                // Largest distance between any two detected stars, in pixels. It stays 0 with
                // fewer than two stars.
                double span = 0;
                for (std::uint64_t i = 0; i < stars.count(); ++i)
                    for (std::uint64_t j = i + 1; j < stars.count(); ++j)
                        span = std::max(span, std::hypot(stars.points()[i].x - stars.points()[j].x,
                                                         stars.points()[i].y - stars.points()[j].y));
                // Half the span converted to degrees, plus a 10% margin. At 9″ per pixel and a
                // span of 3600 pixels this is 9 / 3600 × 1.1 × 3600 / 2 = 4.95°.
                const double radius = v.pixelScale / 3600 * 1.1 * span / 2;
                auto objects = NLWPlateSolverService::catalogStarsAround(catalogs, field->hint, radius, 20,
                                                                         std::uint64_t(v.maxPoints));
                const Points all = NLWPlateSolverService::catalogObjects2Points(
                    objects ? *objects : std::vector<CatalogObject>{});
                // Indices into the full list of the stars that the projection kept. Copying them
                // in this order keeps the sky and projected lists parallel, so one index means the
                // same star in both.
                std::vector<std::size_t> kept;
                Points projected =
                    NLWPlateSolverService::projectCatalogStars(all, field->hint, v.pixelScale / 3600, &kept);
                std::vector<Point> inside;
                for (const std::size_t i : kept)
                    inside.push_back(all.points()[i]);
                known =
                    fields.emplace(v.pixelScale, std::pair{Points(std::move(inside)), std::move(projected)})
                        .first;
            }
            const auto& [sky, projected] = known->second;
            catalog += seconds(t);
            // The detected stars' quads are kept per detection, neighbours and window, as the
            // service keeps them.
            t = Clock::now();
            const auto key = std::make_tuple(v.sensitivity, v.frameFactor, v.nneighbors, v.iwindow);
            auto quads = receiverQuads.find(key);
            // Stays 0 when the quads come from the cache, so building minus this value is the cost
            // of the catalog quads in either case.
            double receiverBuilding = 0;
            if (quads == receiverQuads.end()) {
                std::vector<Quad> a;
                // The result is not checked here: an empty vector marks the failure. It is cached
                // as well, so the test below skips every later variation with this key.
                BuildQuads({stars.points(), stars.count()}, std::uint64_t(v.nneighbors),
                           std::uint64_t(v.iwindow), a, 0);
                receiverBuilding = seconds(t);
                quads = receiverQuads.emplace(key, std::pair{std::move(a), receiverBuilding}).first;
            }
            std::vector<Quad> b;
            const bool built = !quads->second.first.empty() &&
                               BuildQuads({projected.points(), projected.count()},
                                          std::uint64_t(v.nneighbors), std::uint64_t(v.iwindow), b, 0);
            const double building = seconds(t);
            build += building;
            if (!built)
                continue;
            t = Clock::now();
            std::vector<IndexPair> pairs;
            const bool matched = MatchQuads(quads->second.first, b, 3, pairs, v.tolerance);
            const double matching = seconds(t);
            match += matching;
            if (!matched)
                continue;
            // The service's solve builds the catalog quads (and the first time the detected
            // stars' quads) and matches again before it fits and verifies: only the rest counts.
            auto solver = solvers.find(key);
            if (solver == solvers.end())
                solver = solvers.emplace(key, NLCPlateSolver(stars)).first;
            // Has to be read before the solve, which fills in the solver's quads. A solver is
            // created only once a variation has matched, possibly long after its quads were first
            // timed here, hence the build time stored beside them.
            const bool fresh = solver->second.nquads() == 0;
            t = Clock::now();
            const auto solution =
                NLWPlateSolverService::solve(solver->second, sky, projected, field->hint, v, size);
            // If the solve takes 50 ms, with 10 ms for catalog quads, 20 ms for a fresh solver's
            // detected quads and 15 ms for matching, 5 ms remain for fit and verification. The
            // repeated work is estimated from separate timings and may exceed the measured solve,
            // so the result is held at 0 or above.
            fit += std::max(0.0, seconds(t) - (building - receiverBuilding) -
                                     (fresh ? quads->second.second : 0) - matching);
            if (solution) {
                solved = true;
                break;
            }
        }
        // Sum of the stages, not elapsed time, so the repeated quad building and matching inside
        // the solve do not distort the match share.
        total = detect + catalog + build + match + fit;
    }
    state.counters["variations"] = double(tried);
    state.counters["solved"] = solved;
    state.counters["detect_ms"] = detect * 1e3;
    state.counters["catalog_ms"] = catalog * 1e3;
    state.counters["buildquads_ms"] = build * 1e3;
    state.counters["matchquads_ms"] = match * 1e3;
    state.counters["fit_verify_ms"] = fit * 1e3;
    state.counters["matchquads_share"] = total > 0 ? match / total : 0;
    state.counters["per_variation_ms"] = tried ? total / double(tried) * 1e3 : 0;
}

// Runs the external program on a copy of the image in a new folder for each iteration, so no
// earlier output can pass for a solution.
void solveField(benchmark::State& state, const Field* field) {
    if (!field || QStandardPaths::findExecutable(QStringLiteral("solve-field")).isEmpty()) {
        state.SkipWithError("solve-field or the image is missing");
        return;
    }
    for (auto _ : state) {
        QTemporaryDir work;
        QFile::copy(field->path, work.filePath(QStringLiteral("image.fits")));
        QProcess process;
        process.setWorkingDirectory(work.path());
        // Taken after the copy, so the reported time covers only starting and running the process.
        const auto start = std::chrono::steady_clock::now();
        process.start(QStringLiteral("solve-field"),
                      {"--overwrite", "--no-plots", "--no-verify", "--cpulimit", "60", "--ra",
                       QString::number(field->hint.x), "--dec", QString::number(field->hint.y), "--radius",
                       "2", "--scale-units", "arcsecperpix", "--scale-low", QString::number(field->scaleLow),
                       "--scale-high", QString::number(field->scaleHigh), "image.fits"});
        // Waits up to 120 s, twice the CPU limit given to solve-field, since elapsed time can
        // exceed CPU time. A process still running after that is killed when the QProcess is
        // destroyed.
        process.waitForFinished(120000);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // solve-field writes the .wcs file only when it finds a solution, so its presence is the
        // test rather than the exit code.
        state.counters["solved"] = QFileInfo::exists(work.filePath(QStringLiteral("image.wcs")));
    }
}

void BM_LocalSolveSample(benchmark::State& state) {
    localSolve(state, sampleField());
}
void BM_LocalSolveStagesSample(benchmark::State& state) {
    localSolveStages(state, sampleField());
}
void BM_SolveFieldSample(benchmark::State& state) {
    solveField(state, sampleField());
}
// The field is built while the argument is evaluated, before the timed loop, so rendering it does
// not count towards the solve.
void BM_LocalSolveSynthetic(benchmark::State& state) {
    localSolve(state, syntheticField());
}
void BM_LocalSolveStagesSynthetic(benchmark::State& state) {
    localSolveStages(state, syntheticField());
}
void BM_SolveFieldSynthetic(benchmark::State& state) {
    solveField(state, syntheticField());
}

// Wall-clock time is needed because the benchmark thread spends the solve blocked on a future,
// where its own CPU time would show almost nothing.
BENCHMARK(BM_LocalSolveSample)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalSolveStagesSample)->Unit(benchmark::kMillisecond)->UseRealTime();
// Uses the time passed to SetIterationTime, and a single iteration because one external run can
// take a minute or more.
BENCHMARK(BM_SolveFieldSample)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LocalSolveSynthetic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalSolveStagesSynthetic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SolveFieldSynthetic)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
