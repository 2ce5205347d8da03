// Photometry of 1000 stars of a 6000 × 4000 generated light, beside independent programs timed
// in the same run:
//   aperture photometry with recentring (radii 6, 9, 13), on one thread and on all cores,
//   against photutils' exact aperture sums with annulus medians at the same positions;
//   the Gaussian fits of those stars against astropy's Gaussian2D with LevMarLSQFitter;
//   loading a 6000 × 4000 16-bit FITS file to a displayable texture against reading it bare.
// The peers' times are measured inside python (best of three; one run for the fits) and
// reported as manual times. The peers have one thread: they run pinned to one core (taskset),
// beside our one-thread rows pinned to the same core; "threads_ours"/"threads_peer" say which.
// The answers are compared, and a peer's row fails when they differ beyond a stated tolerance:
// the aperture fluxes (ours recentred on the star, photutils' at the given position) must agree
// within 0.5 % for the median star and within 2 % for 95 % of them; the Gaussian fits' widths
// (the geometric mean of the two sigmas) within 0.5 % for the median star.

#include "BenchmarkMain.h"
#include "PeerRows.h"
#include "analysis/PixelBufferPSFStatistics.h"
#include "compute/NLCImageFileTextureProvider.h"
#include "image/ImageDocument.h"
#include "image/MOChannel.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "platform/Dispatch.h"
#include "support/sky/SkyGenerator.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

using namespace nl::test;

// Times the library's star photometry, Gaussian fits and FITS loading, and checks the first two
// against python peers. A single generated star field, built on first use, supplies every row: in
// memory for the library, and as files in a temporary directory for the python scripts and the
// FITS rows. The one-thread photometry row and the fit row leave their answers in two globals.
// Each peer row runs its script, reads back the values the script wrote and compares them with
// those globals, so the library's row has to run earlier in the same process. Registration order
// provides this, and a filter that leaves out the library's row makes the peer row fail with a
// message saying which one to run.
constexpr std::int64_t kWidth = 6000;
constexpr std::int64_t kHeight = 4000;
// kR1 is the aperture radius; kR2 and kR3 bound the annulus that gives the background. The scripts
// receive the same three values, so both sides measure the same pixels.
constexpr double kR1 = 6, kR2 = 9, kR3 = 13;

// One star field in the forms its users need. The plane and the positions are also written as raw
// binary for numpy, and the plane as FITS for the loading rows. The three paths lie inside dir, so
// the files last only as long as that object.
struct Field {
    std::shared_ptr<nl::PixelBuffer> plane;
    std::vector<nl::Point> positions; // where the measurements start: off the stars by up to 1 px
    QTemporaryDir dir;
    QString planePath, positionsPath, fitsPath;
};

// Built once, by the first caller, and kept for the whole process, so references to it stay valid.
// Rows call it before their timed loop, which keeps the generation and the file writing out of the
// measurements.
const Field& field() {
    static Field* f = [] {
        auto* f = new Field;
        sky::Sensor sensor;
        sensor.width = kWidth;
        sensor.height = kHeight;
        sky::Scene scene;
        scene.stars = sky::Scene::randomStars(9, 1000, kWidth, kHeight, 500, 5000, 3.5, 20, 30);
        const sky::SkyGenerator generator(sensor, scene, 9);
        const auto spec = sky::frameSpec(sky::FrameKind::Light, 60);
        const sky::Frame frame = generator.generate(spec);
        f->plane = std::make_shared<nl::PixelBuffer>(kWidth, kHeight);
        // The block ignores its coordinates and takes the next count each time, so this relies on
        // a serial enumeration that visits pixels in the order of frame.counts. A concurrent
        // enumeration would race on i and scramble the image.
        std::size_t i = 0;
        f->plane->mutableDataUsingBlock(
            [&](std::int64_t, std::int64_t, float* p) { *p = frame.counts[i++]; });
        // The same spec as for the frame, so these positions belong to the stars drawn in it.
        // Rounding moves a start by at most half a pixel per axis: a star at (100.4, 200.7) is
        // measured from (100, 201).
        for (const auto& star : generator.stars(spec))
            f->positions.push_back({std::round(star.x), std::round(star.y)});
        f->planePath = f->dir.filePath("plane.f32");
        f->positionsPath = f->dir.filePath("positions.f64");
        f->fitsPath = f->dir.filePath("light.fits");
        QFile plane(f->planePath);
        if (plane.open(QIODevice::WriteOnly)) {
            // The lock is held while the raw storage is read. The size is 6000 × 4000 × 4 =
            // 96,000,000 bytes, row after row without a header, which the scripts reshape to
            // (height, width) as float32.
            nl::PixelBuffer::ReadLock lock(*f->plane);
            plane.write(reinterpret_cast<const char*>(f->plane->data()), kWidth * kHeight * 4);
        }
        QFile positions(f->positionsPath);
        // The points are written as they lie in memory, and the scripts read them as float64
        // pairs. nl::Point must therefore stay exactly two doubles, x then y.
        if (positions.open(QIODevice::WriteOnly))
            positions.write(reinterpret_cast<const char*>(f->positions.data()),
                            static_cast<qint64>(f->positions.size() * sizeof(nl::Point)));
        (void)nl::ImageDocument::initWithImage(nl::MOImage::initGrayImage(f->plane))
            ->writeToURL(QUrl::fromLocalFile(f->fitsPath), nl::NLITypeIdentifierFITS);
        return f;
    }();
    return *f;
}

// The best seconds the python `body` leaves in `best`, run pinned to one core.
std::optional<double> pythonSeconds(const QString& body) {
    // The body can use time and np without importing them, and must set best. Printing best last
    // makes it the one number on standard output, which is parsed below.
    const QString script = QStringLiteral("import time, numpy as np\n%1\nprint(best)\n").arg(body);
    // An interpreter that lacks a needed module exits with an error, and the next one is then
    // tried. The result is empty only when neither gives a number.
    for (const QString& program : {QStringLiteral("/usr/bin/python3"), QStringLiteral("python3")}) {
        QProcess python;
        python.start(QStringLiteral("taskset"), {QStringLiteral("-c"), QString::number(nl::bench::lastCore()),
                                                 program, QStringLiteral("-c"), script});
        // This only tells whether taskset itself started. A missing interpreter shows up
        // afterwards as a non-zero exit code.
        if (!python.waitForStarted(10000))
            continue;
        // Waits up to 20 minutes. On a timeout the QProcess destructor kills the script before the
        // next interpreter is tried, so two runs never compete for the core.
        if (!python.waitForFinished(1200000) || python.exitStatus() != QProcess::NormalExit ||
            python.exitCode() != 0)
            continue;
        bool ok = false;
        const double s = python.readAllStandardOutput().trimmed().toDouble(&ok);
        if (ok)
            return s;
    }
    return std::nullopt;
}

// The float64 values a peer wrote to `path`, `count` of them or none.
std::vector<double> readValues(const QString& path, std::size_t count) {
    QFile file(path);
    std::vector<double> values(count);
    const qint64 bytes = qint64(count * sizeof(double));
    // A short read discards everything, so a caller gets either count values or an empty vector,
    // never a partly filled one.
    if (!file.open(QIODevice::ReadOnly) || file.read(reinterpret_cast<char*>(values.data()), bytes) != bytes)
        values.clear();
    return values;
}

// The quantile `q` of |ours / theirs − 1| over the stars both measured (positive in both).
double relativeDifferenceQuantile(const std::vector<double>& ours, const std::vector<double>& theirs, double q) {
    std::vector<double> d;
    for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
        if (ours[i] > 0 && theirs[i] > 0 && std::isfinite(ours[i]) && std::isfinite(theirs[i]))
            d.push_back(std::abs(ours[i] / theirs[i] - 1));
    // Demands that at least nine tenths of our stars can be compared: with 1000 stars, 899 usable
    // pairs give INFINITY, which fails any tolerance. The separate empty test is needed because 0
    // < 0 is false when we have no answers at all.
    if (d.size() < ours.size() * 9 / 10 || d.empty())
        return INFINITY;
    // With 1000 differences and q = 0.5 this is index 500; the clamp keeps q = 1 on the last
    // element. nth_element then puts the right value at that index without sorting the rest.
    auto at = d.begin() + std::ptrdiff_t(std::min(d.size() - 1, std::size_t(q * double(d.size()))));
    std::nth_element(d.begin(), at, d.end());
    return *at;
}

// Our answers, kept from the one-thread rows for the comparisons.
std::vector<double> g_ourFluxes;
// Entry i of either vector belongs to positions[i], the order in which the scripts write their
// values too. A failed star is stored as 0 rather than left out, since a gap would shift all later
// pairs.
std::vector<double> g_ourSigmas;

// Does no work in the loop: it hands the time measured inside python to the benchmark, which is
// why the peer rows are registered with UseManualTime and one iteration. Without a time the row is
// skipped, and the caller must return as well.
void reportPeer(benchmark::State& state, const std::optional<double>& seconds, const char* missing) {
    if (!seconds) {
        state.SkipWithError(missing);
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(*seconds);
}

// Builds new statistics for every call, so concurrent calls share only the plane, the positions
// and the radii. An error gives 0, which the comparison drops because it takes positive values
// only.
double measure(const nl::Point& position) {
    nl::PixelBufferPSFStatistics stats(field().plane, position, kR1, kR2, kR3, true, 1.0, 1.0);
    return stats.error() ? 0 : stats.aperturePSF()->flux();
}

void BM_PhotometryOneThread(benchmark::State& state) {
    const Field& f = field();
    // Pinned after field() has returned, so that building the field is not confined to one core.
    const nl::bench::PinnedToOneCore pinned(true);
    for (auto _ : state) {
        double sum = 0;
        for (const auto& p : f.positions)
            sum += measure(p);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["stars"] = static_cast<double>(f.positions.size());
    nl::bench::reportThreads(state, 1, 1);
    // Measured again outside the timed loop, so storing the answers costs the row nothing. The
    // benchmark library may call this function several times while it looks for an iteration
    // count, hence the clear.
    g_ourFluxes.clear();
    for (const auto& p : f.positions)
        g_ourFluxes.push_back(measure(p));
}
BENCHMARK(BM_PhotometryOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PhotometryAllCores(benchmark::State& state) {
    const Field& f = field();
    std::vector<double> fluxes(f.positions.size());
    for (auto _ : state) {
        // Each index writes only its own element of a vector sized beforehand, so the workers need
        // no lock.
        nl::dispatch::concurrentPerform(f.positions.size(),
                                        [&](std::size_t i) { fluxes[i] = measure(f.positions[i]); });
        benchmark::DoNotOptimize(fluxes.data());
    }
    nl::bench::reportThreads(state, double(nl::dispatch::defaultWidth()), 1);
}
BENCHMARK(BM_PhotometryAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PhotutilsApertureAnnulus(benchmark::State& state) {
    // Static, so the script runs once per process however often the row is called. Files are
    // loaded before the clock starts and the fluxes written after it stops. Each flux is the exact
    // aperture sum minus the annulus median times the aperture's area.
    static const auto seconds = pythonSeconds(
        QStringLiteral(
            "from photutils.aperture import CircularAperture, CircularAnnulus, aperture_photometry\n"
            "data = np.fromfile('%1', dtype=np.float32).reshape(%2, %3).astype(np.float64)\n"
            "pos = np.fromfile('%4', dtype=np.float64).reshape(-1, 2)\n"
            "best = 1e9\n"
            "for _ in range(3):\n"
            "    t0 = time.perf_counter()\n"
            "    ap = CircularAperture(pos, r=%5)\n"
            "    an = CircularAnnulus(pos, r_in=%6, r_out=%7)\n"
            "    med = np.array([np.median(m.get_values(data)) for m in an.to_mask(method='center')])\n"
            "    t = aperture_photometry(data, ap, method='exact')\n"
            "    flux = np.asarray(t['aperture_sum']) - med * ap.area\n"
            "    best = min(best, time.perf_counter() - t0)\n"
            "flux.astype(np.float64).tofile('%8')\n")
            .arg(field().planePath)
            .arg(kHeight)
            .arg(kWidth)
            .arg(field().positionsPath)
            .arg(kR1)
            .arg(kR2)
            .arg(kR3)
            .arg(field().dir.filePath("photutils.f64")));
    reportPeer(state, seconds, "python3 with numpy and photutils is not installed");
    if (!seconds)
        return;
    nl::bench::reportThreads(state, 1, 1);
    const auto theirs = readValues(field().dir.filePath("photutils.f64"), field().positions.size());
    const double median = relativeDifferenceQuantile(g_ourFluxes, theirs, 0.5);
    const double most = relativeDifferenceQuantile(g_ourFluxes, theirs, 0.95);
    state.counters["median_rel_diff"] = median;
    state.counters["p95_rel_diff"] = most;
    // Written as a negation so that a NaN would fail too. Missing answers of ours arrive here as
    // INFINITY, and the empty vector then selects the message that names the row to run first.
    if (!(median <= 0.005 && most <= 0.02))
        state.SkipWithError(g_ourFluxes.empty() ? "no answer to compare (run BM_PhotometryOneThread in the same run)"
                                                : "photutils' fluxes differ from ours beyond 0.5 % (median) or 2 % (95 %)");
}
BENCHMARK(BM_PhotutilsApertureAnnulus)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_GaussianFits(benchmark::State& state) {
    const Field& f = field();
    std::vector<std::unique_ptr<nl::PixelBufferPSFStatistics>> stars;
    // The statistics are prepared before the loop, so the timed part holds the fits alone.
    for (const auto& p : f.positions)
        stars.push_back(
            std::make_unique<nl::PixelBufferPSFStatistics>(f.plane, p, kR1, kR2, kR3, true, 1.0, 1.0));
    const nl::bench::PinnedToOneCore pinned(true);
    std::size_t fitted = 0;
    for (auto _ : state) {
        // Reset in every iteration, so the counter gives the stars fitted in one pass and not a
        // total that grows with the iterations.
        fitted = 0;
        for (auto& s : stars)
            fitted += nl::PSF::gaussianFit(*s) ? 1 : 0;
    }
    state.counters["fitted"] = static_cast<double>(fitted);
    nl::bench::reportThreads(state, 1, 1);
    // The width of each fit: exp(-(u² + w²)) with u, w the offsets over p0, p1, so σ = p/√2.
    g_ourSigmas.clear();
    for (auto& s : stars) {
        auto fit = nl::PSF::gaussianFit(*s);
        // The geometric mean of p0/√2 and p1/√2 is √(p0·p1/2): for 2 and 4 it is √(8/2) = 2. The
        // parameters enter the model squared, so their signs mean nothing and abs removes them. A
        // failed fit gives 0 and drops out of the comparison.
        g_ourSigmas.push_back(fit ? std::sqrt(std::abs(fit->par()[0] * fit->par()[1]) / 2) : 0.0);
    }
}
BENCHMARK(BM_GaussianFits)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AstropyGaussianFits(benchmark::State& state) {
    // Times a single pass over all stars, including the annulus median and the cutout of each. The
    // fit uses cutout coordinates, which is harmless because only the widths are compared.
    // QString::arg fills markers by number and not by position, so %5 may stand after %6 and %7 in
    // the text.
    static const auto seconds = pythonSeconds(
        QStringLiteral("import warnings\n"
                       "from astropy.modeling import models, fitting\n"
                       "from photutils.aperture import CircularAperture, CircularAnnulus\n"
                       "data = np.fromfile('%1', dtype=np.float32).reshape(%2, %3).astype(np.float64)\n"
                       "pos = np.fromfile('%4', dtype=np.float64).reshape(-1, 2)\n"
                       "warnings.simplefilter('ignore')\n"
                       "sigmas = []\n"
                       "t0 = time.perf_counter()\n"
                       "for x, y in pos:\n"
                       "    med = np.median(CircularAnnulus((x, y), r_in=%6, "
                       "r_out=%7).to_mask(method='center').get_values(data))\n"
                       "    m = CircularAperture((x, y), r=%5).to_mask(method='exact')\n"
                       "    cut = m.cutout(data, fill_value=0.0)\n"
                       "    yy, xx = np.nonzero(m.data > 0)\n"
                       "    v = cut[yy, xx] - med\n"
                       "    g = models.Gaussian2D(amplitude=v.max(), x_mean=xx.mean(), y_mean=yy.mean(), "
                       "x_stddev=1.414, y_stddev=1.414)\n"
                       "    f = fitting.LevMarLSQFitter()(g, xx, yy, v, weights=m.data[yy, xx])\n"
                       "    sigmas.append(np.sqrt(abs(f.x_stddev.value * f.y_stddev.value)))\n"
                       "best = time.perf_counter() - t0\n"
                       "np.array(sigmas, dtype=np.float64).tofile('%8')\n")
            .arg(field().planePath)
            .arg(kHeight)
            .arg(kWidth)
            .arg(field().positionsPath)
            .arg(kR1)
            .arg(kR2)
            .arg(kR3)
            .arg(field().dir.filePath("astropy_sigmas.f64")));
    reportPeer(state, seconds, "python3 with astropy and photutils is not installed");
    if (!seconds)
        return;
    nl::bench::reportThreads(state, 1, 1);
    const auto theirs = readValues(field().dir.filePath("astropy_sigmas.f64"), field().positions.size());
    const double median = relativeDifferenceQuantile(g_ourSigmas, theirs, 0.5);
    state.counters["median_rel_diff"] = median;
    // Only the median decides here, so a few stars on which the two fitters disagree do not fail
    // the row.
    if (!(median <= 0.005))
        state.SkipWithError(g_ourSigmas.empty() ? "no answer to compare (run BM_GaussianFits in the same run)"
                                                : "astropy's Gaussian widths differ from ours by more than 0.5 %");
}
BENCHMARK(BM_AstropyGaussianFits)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_FITSToDisplayTexture(benchmark::State& state) {
    const QUrl url = QUrl::fromLocalFile(field().fitsPath);
    for (auto _ : state) {
        auto provider = nl::NLCImageFileTextureProvider::initWithContext(nullptr, url, {});
        // texture() is called inside the loop, so its cost belongs to the measured time.
        // SkipWithError does not leave the loop by itself, hence the return.
        if (!provider || !*provider || !(*provider)->texture()) {
            state.SkipWithError("the file could not be made displayable");
            return;
        }
    }
}
BENCHMARK(BM_FITSToDisplayTexture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FITSBareRead(benchmark::State& state) {
    const QUrl url = QUrl::fromLocalFile(field().fitsPath);
    for (auto _ : state) {
        // Reads the same file as the texture row, so the difference between the two times is what
        // making it displayable adds.
        auto document = nl::ImageDocument::initWithContentsOfURL(url, nl::NLITypeIdentifierFITS);
        if (!document) {
            state.SkipWithError("the file could not be read");
            return;
        }
        benchmark::DoNotOptimize(document);
    }
}
BENCHMARK(BM_FITSBareRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // for the python processes
    // Set before any benchmark runs, so that every row works with the same statistics class.
    nl::MOChannel::setStatisticsClass(nl::PixelBufferStatistics::statisticsClass());
    return nl::bench::runBenchmarks(argc, argv);
}
