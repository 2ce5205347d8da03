// The whole chain of a capture night, from raw frames to one registered stack, against siril-cli
// doing the same steps on the same frames and cores:
//   BM_Chain       ours, each step timed on its own (wall time, counters in seconds):
//                  masters_read   read the bias, dark and flat frames into one texture per kind
//                  masters_stack  stack each kind by sigma clipping (κ = 3) into a master, and
//                                 correct the flat master by the bias once (F − B, whose mean is
//                                 the flat level); the bias master then goes
//                  lights_read    read the lights
//                  calibrate      calibrate them with the dark and the corrected flat: the darks
//                                 hold the bias as the lights do, (L − D)·level / (F − B)
//                  stars          peaks and centroids of every light (the finder's defaults, r1 = 6)
//                  fit            match each light's stars to the first light's with the quad
//                                 matcher (nneighbors 5, 7, 9 × iwindow 10 … unlimited, the first
//                                 fit wins) and fit an affine map
//                  resample       resample each light into the first one's frame (bilinear)
//                  normalise      median and spread of each calibrated light from its histogram,
//                                 measured before resampling as the reference's are, then
//                                 (x − median)·(reference MAD / MAD) + reference median in place
//                  stack          stack the normalised lights by sigma clipping (κ = 3)
//                  write          write the stack as a 32-bit float FITS file ("nl_chain_stack.fits")
//                  Nothing between the steps goes to disk. The lights stream: each goes from its
//                  file through every step into its band of the stack's input, a few at a time,
//                  and gives its planes back (to the storage pool, which hands them to the next
//                  light) before the next one starts; only the stack's input holds every light.
//                  A light holds at most two planes at once: the calibration's output becomes the
//                  calibrated plane (taken over, not copied), the resampling reads that plane's
//                  own samples and its output is read back straight into the light's band, where
//                  the normalisation runs. The stack's output becomes the stacked plane the same
//                  way, and the pool is emptied after the masters and after the lights (nothing
//                  later has their planes' sizes or needs that many).
//                  The lights' steps overlap, so their wall time is shared out over the steps by
//                  the thread time each took.
//                  Memory: after the run the program prints, for each phase, the largest
//                  resident size during it (the high-water mark, reset at each phase's end
//                  through /proc/self/clear_refs), the resident size at its end and the storage
//                  pool's kept and handed-out bytes; our peak is the largest of the phases'.
//                  Light 1 as calibrated, which the checks compare with siril's, is copied out of
//                  the stack's input after the stack, outside the timing and the memory figures.
//   BM_SirilChain  siril-cli running one script per step group in a fresh folder "siril_chain"
//                  (masters: stack bias and darks by sigma clipping, calibrate the flats with the
//                  bias and stack them with multiplicative normalisation; calibrate: the lights
//                  with dark and flat; register: global star alignment, which writes resampled
//                  frames; stack: sigma clipping with additive and scale normalisation), each
//                  script's wall time a counter; skipped when siril-cli is missing
//                  (scripts/setup-bench.sh installs it).
// After the runs the program prints the steps side by side, and the registration of every light:
// the shift of the frame centre (frame − reference, pixels) from the truth (frames.csv), from our
// fit and from siril's transformation matrix (which maps frame to reference with rows counted
// from the bottom: turned top-down and inverted before comparing), and the RMS distance between
// the mappings over a grid across the frame. It also prints the noise (1.4826 × MAD) of the first
// calibrated light and of the stack (background surface removed), ours and siril's: the gain
// shows that the frames were combined. Then it compares siril's calibrated first light and stack
// with ours, sample by sample: siril keeps 16-bit data as floats of 0 to 1 and scales its master
// flat to another level than ours (the mean of the bias-subtracted master), so its planes are
// first brought to ours by one factor, the ratio of the calibrated lights' medians, which is
// printed. The median difference must be within kCalibratedTolerance ADU for the light, whose
// arithmetic is the same on both sides, and 99 % of its samples within kCalibratedSpread; the
// stack's median within kStackTolerance ADU (the normalisations estimate level and spread in
// different ways, the resampling kernels differ, and the clipping differs in detail); beyond any, or
// beyond the registration's tolerance, the program ends with status 1.
//
// Ours alone: --benchmark_filter=BM_Chain/ (scripts/bench-chain.sh with OURS_ONLY=1).
//
// Both sides are timed cold: ours is one run in a fresh process (the first benchmark it runs),
// siril one fresh siril-cli process per script; the peak memory of each is printed (ours: this
// process; siril: its largest script, through /usr/bin/time).
//
// Before our chain and before each siril script the frames are read once into the page cache and
// pending writes are flushed, outside the timing, so that neither inherits the other's disk work.
//
// The frames come from a folder NL_CHAIN_FRAMES written by nl_skyframes with dithered lights
// (the first light is the reference); scripts/bench-chain.sh makes them and runs this program.
//
//   NL_CHAIN_FRAMES=/tmp/nl_chain_frames bench_chain

#include "BenchmarkMain.h"
#include "FrameFiles.h"
#include "PeerRows.h"
#include "ProcessMemory.h"
#include "analysis/CentroidFinder.h"
#include "analysis/PeakFinder.h"
#include "analysis/PointFit.h"
#include "analysis/Transformation.h"
#include "astrometry/NLCPlateSolver.h"
#include "compute/NLCCalibrateTextureFilter.h"
#include "compute/NLCContext.h"
#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCPixelBufferTextureConsumer.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/NLCStackTextureFilter.h"
#include "compute/NLCStatisticsBasicTextureConsumer.h"
#include "compute/NLCStatisticsHistogramMedianTextureConsumer.h"
#include "image/SampleValues.h"
#include "platform/Dispatch.h"
#include "platform/device/StoragePool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

using namespace nl;

// Files read at once; each holds a frame in memory a few times over.
constexpr std::size_t kFileWidth = 4;
// Lights on their way from file to stack at once; each holds two or three planes (the steps
// themselves run on every core).
constexpr std::size_t kLightWidth = 2;
constexpr float kSigma = 3.0f;

QString folder() {
    const char* path = std::getenv("NL_CHAIN_FRAMES");
    return path ? QString::fromLocal8Bit(path) : QString();
}

int countFrames(const QString& kind) {
    int n = 0;
    while (QFile::exists(bench::framePath(folder(), kind, n + 1)))
        ++n;
    return n;
}

// Reads every frame file of the set once, outside the timing, so that both programs find the
// frames in the page cache rather than whichever runs second.
void warmFrames() {
    std::vector<char> chunk(std::size_t(1) << 22);
    for (const char* kind : {"bias", "dark", "flat", "light"}) {
        for (int i = 1, n = countFrames(QString::fromLatin1(kind)); i <= n; ++i) {
            QFile file(bench::framePath(folder(), QString::fromLatin1(kind), i));
            if (file.open(QIODevice::ReadOnly)) {
                while (file.read(chunk.data(), qint64(chunk.size())) > 0) {
                }
            }
        }
    }
}

// Where our chain's memory goes: for each phase the largest resident set during it, what is
// resident at its end, and what the storage pool keeps for reuse and has handed out then. The
// high-water mark is reset at the end of each phase (/proc/self/clear_refs), so the largest
// resident set of the whole run is the largest of the phases'.
struct MemoryMark {
    const char* phase;
    double peakMiB, residentMiB, keptMiB, inUseMiB;
};
std::vector<MemoryMark> g_memory;
double g_peakMiB = 0;

void markMemory(const char* phase) {
    const double peak = bench::statusMiB("VmHWM:");
    const auto pool = device::StoragePool::shared().statistics();
    g_memory.push_back({phase, peak, bench::statusMiB("VmRSS:"), double(pool.keptBytes) / (1 << 20),
                        double(pool.inUseBytes) / (1 << 20)});
    g_peakMiB = std::max(g_peakMiB, peak);
    bench::resetPeakResident();
}


// Reads the frames into the page cache and writes out what is waiting to be written (the other
// program's files), so that each program starts its timing from the same state.
void settle() {
    warmFrames();
    ::sync();
}

class Stopwatch {
public:
    // Seconds since the last lap (or the start).
    double lap() {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - m_last).count();
        m_last = now;
        return seconds;
    }

private:
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
};

// ---- the truth -------------------------------------------------------------------------------

// X = xc + xa·x + xb·y, Y = yc + ya·x + yb·y: reference to frame, sample centres on integers.
struct Mapping {
    std::array<double, 3> x{0, 1, 0};
    std::array<double, 3> y{0, 0, 1};
    Point apply(Point p) const { return {x[0] + x[1] * p.x + x[2] * p.y, y[0] + y[1] * p.x + y[2] * p.y}; }
};

// The mappings of the lights by their number (1 for light_0001.fits) from frames.csv.
std::map<int, Mapping> truthMappings() {
    std::map<int, Mapping> mappings;
    QFile file(QDir(folder()).filePath(QStringLiteral("frames.csv")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return mappings;
    const QStringList header = QString::fromUtf8(file.readLine()).trimmed().split(QLatin1Char(','));
    const auto column = [&](const char* name) { return int(header.indexOf(QString::fromLatin1(name))); };
    const int fileColumn = column("file");
    const std::array<int, 6> columns{column("xc"), column("xa"), column("xb"),
                                     column("yc"), column("ya"), column("yb")};
    static const QRegularExpression lightName(QStringLiteral("^light_(\\d+)\\.fits$"));
    while (!file.atEnd()) {
        const QStringList fields = QString::fromUtf8(file.readLine()).trimmed().split(QLatin1Char(','));
        if (fileColumn < 0 || fileColumn >= fields.size())
            continue;
        const auto match = lightName.match(fields[fileColumn]);
        if (!match.hasMatch())
            continue;
        Mapping m;
        for (std::size_t k = 0; k < 6; ++k) {
            if (columns[k] < 0 || columns[k] >= fields.size())
                return {};
            (k < 3 ? m.x[k] : m.y[k - 3]) = fields[columns[k]].toDouble();
        }
        mappings[match.captured(1).toInt()] = m;
    }
    return mappings;
}

// The pixel noise of a plane as the star finder measures it: 1.4826 × the MAD of the plane with
// its background surface removed (a sky gradient does not count); 0 when the search fails.
double noiseOf(const std::shared_ptr<PixelBuffer>& plane) {
    if (!plane)
        return 0;
    PeakFinder finder(plane);
    double noise = 0;
    PeakFinderOutputs outputs;
    outputs.noise = &noise;
    return finder.peaks(outputs) ? noise : 0;
}

// ---- ours ------------------------------------------------------------------------------------

struct OurRun {
    bool done = false;
    std::uint64_t width = 0, height = 0;
    int lights = 0;
    std::map<QString, double> seconds;
    std::vector<std::optional<Mapping>> fits; // per light, reference → light
    std::vector<std::size_t> stars, pairs;
    std::vector<float> medians, scales;
    std::shared_ptr<PixelBuffer> firstCalibrated; // light 1 after calibration
    double stackNoise = 0;
    double peakMiB = 0;
};
OurRun ours;

// Reads every frame of a kind into one texture, frame k in rows k·h to k·h + h − 1.
device::TexturePtr readKind(NLCContext& context, const QString& kind, int n, std::uint64_t& w,
                             std::uint64_t& h) {
    device::TexturePtr frames;
    std::mutex mutex;
    std::atomic<int> failures{0};
    dispatch::concurrentPerform(
        std::size_t(n),
        [&](std::size_t i) {
            auto plane = bench::readPlane(bench::framePath(folder(), kind, int(i) + 1));
            if (!plane) {
                ++failures;
                return;
            }
            {
                std::lock_guard lock(mutex);
                if (!frames) {
                    w = plane->width();
                    h = plane->height();
                    frames = context.device()->newTexture(
                        device::TextureDescriptor::texture2D(device::PixelFormat::R32Float, w, h * n));
                }
            }
            if (!frames || plane->width() != w || plane->height() != h) {
                ++failures;
                return;
            }
            PixelBuffer::ReadLock lock(*plane);
            if (!frames->replaceRegion({0, i * h, w, h}, plane->data(), plane->bytesPerRow()))
                ++failures;
        },
        kFileWidth);
    return failures ? nullptr : frames;
}

// The sigma-clipped stack of n frames of height h held one above the other in a texture.
device::TexturePtr stackFrames(const std::shared_ptr<NLCContext>& context, device::TexturePtr frames,
                                std::uint64_t n, std::uint64_t h) {
    const std::vector<float> weights(n, 1.0f);
    auto filter = NLCStackTextureFilter::initWithContext(context, 4, n, weights.data(), h, kSigma);
    if (!filter)
        return nullptr;
    filter->setProvider(std::make_shared<NLCSimpleTextureProvider>(std::move(frames)));
    auto texture = filter->texture();
    return filter->error() ? nullptr : texture;
}

float meanOf(const std::shared_ptr<NLCContext>& context, const device::TexturePtr& texture) {
    auto basic = NLCStatisticsBasicTextureConsumer::initWithContext(context);
    basic->setProvider(std::make_shared<NLCSimpleTextureProvider>(texture));
    return basic->mean()[0];
}

// The plane of a texture that nobody else holds, taking over its memory (rows as the texture pads
// them) instead of copying it; a copy when the texture is shared or its memory borrowed.
std::shared_ptr<PixelBuffer> planeOf(const std::shared_ptr<NLCContext>& context, device::TexturePtr texture) {
    if (!texture)
        return nullptr;
    const std::uint64_t width = texture->width(), height = texture->height(), rowBytes = texture->bytesPerRow();
    if (texture.use_count() == 1 && texture->pixelFormat() == device::PixelFormat::R32Float) {
        if (auto block = texture->takeStorage())
            return PixelBuffer::initWithPooledBlock(std::move(block), width, height, rowBytes);
    }
    NLCPixelBufferTextureConsumer consumer(context, 0);
    consumer.setProvider(std::make_shared<NLCSimpleTextureProvider>(std::move(texture)));
    return consumer.pixelBuffer();
}

// (x − a)·f + b over `count` samples in place, as the arithmetic filter does (invalid samples
// pass), spread over the cores.
void normaliseInPlace(float* samples, std::uint64_t count, float a, float b, float f) {
    constexpr std::uint64_t kPiece = std::uint64_t(1) << 18;
    dispatch::concurrentPerform(std::size_t((count + kPiece - 1) / kPiece), [&](std::size_t k) {
        float* piece = samples + k * kPiece;
        const std::uint64_t length = std::min(kPiece, count - k * kPiece);
        for (std::uint64_t j = 0; j < length; ++j) {
            const float v = piece[j];
            piece[j] = isValidSample(v) ? (v - a) * f + b : v;
        }
    });
}

// The fit of the first light's stars onto another's: the quad matcher with ever wider
// neighbourhoods until one gives a fit.
std::optional<PointFit> matchStars(const Points& reference, const Points& other,
                                   NLFMutableIndexPairs& pairs) {
    NLCPlateSolver solver(reference);
    for (std::uint64_t nneighbors : {5, 7, 9}) {
        for (std::uint64_t iwindow : {10ull, 20ull, 50ull, 100ull, 4294967295ull}) {
            solver.setNneighbors(nneighbors);
            solver.setIwindow(iwindow);
            if (auto fit = solver.solve(other, PointFit::affine, &pairs))
                return fit;
        }
    }
    return std::nullopt;
}

// Runs the chain once; fills `ours`. An error message, or nothing.
std::optional<std::string> runChain() {
    const auto context = NLCContext::sharedContext();
    Stopwatch watch;
    auto& seconds = ours.seconds;
    markMemory("before the chain");

    // Masters.
    device::TexturePtr masters[3];
    std::uint64_t w = 0, h = 0;
    const char* const kinds[3] = {"bias", "dark", "flat"};
    const char* const readPhases[3] = {"bias frames read", "dark frames read", "flat frames read"};
    const char* const stackPhases[3] = {"bias stacked", "dark stacked", "flat stacked"};
    for (int k = 0; k < 3; ++k) {
        const int n = countFrames(QString::fromLatin1(kinds[k]));
        if (n < 2)
            return std::string("fewer than two ") + kinds[k] + " frames";
        watch.lap();
        auto frames = readKind(*context, QString::fromLatin1(kinds[k]), n, w, h);
        seconds["masters_read"] += watch.lap();
        markMemory(readPhases[k]);
        if (!frames)
            return std::string("the ") + kinds[k] + " frames could not be read";
        masters[k] = stackFrames(context, std::move(frames), std::uint64_t(n), h);
        seconds["masters_stack"] += watch.lap();
        markMemory(stackPhases[k]);
        if (!masters[k])
            return std::string("the ") + kinds[k] + " frames could not be stacked";
    }
    // The flat corrected once, F − B, and its level mean(F − B). The darks hold the bias as the
    // lights do, so the lights need only the dark and the corrected flat: (L − D)·level / (F − B),
    // and the bias master goes.
    device::TexturePtr flat;
    {
        auto filter = NLCCalibrateTextureFilter::initWithContext(context, masters[0], nullptr, nullptr, nullptr,
                                                                 0, 1, 0, device::float4{0, 0, 0, 0});
        if (!filter)
            return "the flat could not be corrected";
        filter->setProvider(std::make_shared<NLCSimpleTextureProvider>(masters[2]));
        flat = filter->texture();
        if (!flat || filter->error())
            return "the flat could not be corrected";
    }
    masters[0].reset();
    masters[2].reset();
    device::TexturePtr dark = std::move(masters[1]);
    const float level = meanOf(context, flat);
    seconds["masters_stack"] += watch.lap();

    // The masters' frame textures are gone; the pool's blocks of their sizes would only add to the
    // peak, as nothing else has their size.
    device::StoragePool::shared().purge();
    markMemory("flat corrected, pool emptied");

    // Lights, streamed: each light is read, calibrated, searched for stars, measured (median and
    // spread before resampling, like the reference's), fitted onto the first light, resampled,
    // normalised and written straight into its band of the stack's input, and its planes are given
    // back before the next one; only the stack's input holds every light. The first light goes
    // first (the others need its stars), then the others kLightWidth at a time.
    const int n = countFrames(QStringLiteral("light"));
    if (n < 2)
        return "fewer than two lights";
    ours.lights = n;
    ours.width = w;
    ours.height = h;
    const std::uint64_t bandBytes = w * h * sizeof(float);
    auto band = std::make_shared<device::StorageBlock>(device::StoragePool::shared().take(bandBytes * n));
    if (!*band)
        return "no memory for the stack's input";
    auto* bandSamples = reinterpret_cast<float*>(band->data());

    std::vector<Points> stars(static_cast<std::size_t>(n));
    std::vector<std::optional<PointFit>> fits(static_cast<std::size_t>(n));
    std::vector<float> mads(static_cast<std::size_t>(n), 0);
    ours.pairs.assign(std::size_t(n), 0);
    ours.medians.assign(std::size_t(n), 0);
    ours.scales.assign(std::size_t(n), 1);
    // Thread seconds of each step, shared out over the lights' wall time below.
    std::mutex stepMutex;
    std::map<QString, double> stepSeconds;
    const auto addStep = [&](const char* step, Stopwatch& lightWatch) {
        const double seconds = lightWatch.lap();
        std::lock_guard lock(stepMutex);
        stepSeconds[QString::fromLatin1(step)] += seconds;
    };
    const auto measure = [&](std::size_t i, const NLCTextureProviderPtr& provider) {
        auto basic = NLCStatisticsBasicTextureConsumer::initWithContext(context);
        basic->setProvider(provider);
        const device::float4 min = basic->min(), max = basic->max();
        const device::int4 isint = basic->isint();
        auto histogram =
            NLCStatisticsHistogramMedianTextureConsumer::initWithContext(context, min, max, isint[0] == -1);
        if (!histogram || basic->error())
            return false;
        histogram->setProvider(provider);
        ours.medians[i] = histogram->hmedian()[0];
        // The histogram MAD is a fraction of the measured range; times the range it is in samples.
        mads[i] = histogram->hmad()[0] * (histogram->max() - histogram->min());
        return !histogram->error();
    };
    // Light i from its file to its band; an error message, or nothing.
    const auto processLight = [&](std::size_t i) -> const char* {
        Stopwatch lightWatch;
        auto light = bench::readPlane(bench::framePath(folder(), "light", int(i) + 1));
        addStep("lights_read", lightWatch);
        if (!light || light->width() != w || light->height() != h)
            return "a light could not be read or has another size";
        // Calibration (the darks have the lights' exposure: dark scaling 1). The filter's output
        // becomes the calibrated plane without a copy once the filter is gone.
        device::TexturePtr calibratedTexture;
        {
            auto filter = NLCCalibrateTextureFilter::initWithContext(
                context, nullptr, dark, flat, nullptr, 0, 1, 0, device::float4{level, level, level, level});
            if (!filter)
                return "a light could not be calibrated";
            filter->setProvider(std::make_shared<NLCSimpleTextureProvider>(
                NLCPixelBufferTextureProvider::newTextureSharingSamples(*context, light)));
            calibratedTexture = filter->texture();
            if (!calibratedTexture || filter->error())
                return "a light could not be calibrated";
        }
        light.reset();
        std::shared_ptr<PixelBuffer> calibrated = planeOf(context, std::move(calibratedTexture));
        if (!calibrated)
            return "a light could not be calibrated";
        addStep("calibrate", lightWatch);
        {
            PeakFinder finder(calibrated);
            auto centroids = CentroidFinder::findCentroidsWithPeakFinder(finder, 6.0);
            if (!centroids || !*centroids || (*centroids)->count() < 3)
                return "a light has fewer than three stars";
            stars[i] = **centroids;
        }
        addStep("stars", lightWatch);
        if (!measure(i, std::make_shared<NLCSimpleTextureProvider>(
                            NLCPixelBufferTextureProvider::newTextureSharingSamples(*context, calibrated))))
            return "the statistics of a light failed";
        addStep("normalise", lightWatch);
        float* target = bandSamples + i * w * h;
        if (i == 0) {
            // The reference stays as it is.
            const PixelBuffer::ReadLock lock(*calibrated);
            for (std::uint64_t y = 0; y < h; ++y)
                std::memcpy(target + y * w, calibrated->data() + y * calibrated->rowStride(),
                            w * sizeof(float));
            addStep("stack", lightWatch);
            return nullptr;
        }
        NLFMutableIndexPairs pairs;
        fits[i] = matchStars(stars[0], stars[i], pairs);
        ours.pairs[i] = pairs.count();
        if (!fits[i])
            return "a light could not be matched to the first";
        addStep("fit", lightWatch);
        // Resampled (bilinear) from the calibrated plane's own samples into the light's band.
        {
            const auto transformation = Transformation::initWithFit(1, *fits[i]);
            if (!transformation)
                return "a light could not be resampled";
            auto filter = NLCTransformTextureFilter::initWithContext(
                context, NLCTransformTextureFilter::linear, NLCTransformTextureFilter::bilinear, w, h,
                transformation->ax(), transformation->ay());
            if (!filter)
                return "a light could not be resampled";
            filter->setProvider(std::make_shared<NLCSimpleTextureProvider>(
                NLCPixelBufferTextureProvider::newTextureSharingSamples(*context, calibrated)));
            const device::TexturePtr resampled = filter->texture();
            if (!resampled || filter->error() ||
                !resampled->getBytes(target, w * sizeof(float), device::TextureRegion{0, 0, w, h}))
                return "a light could not be resampled";
        }
        calibrated.reset();
        addStep("resample", lightWatch);
        // Normalisation to the first light's median and spread, in the band.
        const float a = ours.medians[i], b = ours.medians[0];
        const float f = mads[i] != 0 ? mads[0] / mads[i] : 1.0f;
        ours.scales[i] = f;
        normaliseInPlace(target, w * h, a, b, f);
        addStep("normalise", lightWatch);
        return nullptr;
    };
    if (const char* error = processLight(0))
        return error;
    markMemory("light 1 into the stack's input");
    std::atomic<const char*> lightError{nullptr};
    dispatch::concurrentPerform(
        std::size_t(n - 1),
        [&](std::size_t k) {
            if (const char* error = processLight(k + 1))
                lightError.store(error);
        },
        kLightWidth);
    if (const char* error = lightError.load())
        return error;
    dark.reset();
    flat.reset();
    markMemory("other lights into the stack's input");
    // The lights' planes kept in the pool have no use in the stack, which needs one plane.
    device::StoragePool::shared().purge();
    // The lights' wall time, shared out over their steps by thread time.
    {
        const double wall = watch.lap();
        double threadSeconds = 0;
        for (const auto& step : stepSeconds)
            threadSeconds += step.second;
        for (const auto& step : stepSeconds)
            seconds[step.first] += threadSeconds > 0 ? wall * step.second / threadSeconds : 0;
    }

    // The stack, over the bands as they are.
    auto bandTexture = context->device()->newTextureOverBytes(
        device::TextureDescriptor{device::PixelFormat::R32Float, w, h * std::uint64_t(n),
                                   device::TextureUsageShaderRead, device::StorageMode::Shared},
        band->data(), w * sizeof(float), band);
    const std::shared_ptr<PixelBuffer> result =
        planeOf(context, bandTexture ? stackFrames(context, bandTexture, std::uint64_t(n), h) : nullptr);
    seconds["stack"] += watch.lap();
    markMemory("stack");
    if (!result)
        return "the lights could not be stacked";
    // Outside the timing and the memory figures: the first light as calibrated, for the checks,
    // out of the stack's input, which then goes.
    if (auto first = PixelBuffer::initWithData(std::span<const std::byte>(band->data(), bandBytes), w, h))
        ours.firstCalibrated = *first;
    bandTexture.reset();
    band.reset();
    bench::resetPeakResident();
    watch.lap();
    if (!bench::writePlane(result, QDir(folder()).filePath(QStringLiteral("nl_chain_stack.fits"))))
        return "the stack could not be written";
    seconds["write"] = watch.lap();
    markMemory("write");
    ours.peakMiB = g_peakMiB;

    // Outside the timing: what the checks need.
    ours.stars.clear();
    for (const auto& points : stars)
        ours.stars.push_back(points.count());
    ours.fits.assign(std::size_t(n), std::nullopt);
    ours.fits[0] = Mapping{};
    for (std::size_t i = 1; i < fits.size(); ++i) {
        const auto xs = fits[i]->xsolution(), ys = fits[i]->ysolution();
        if (xs && ys)
            ours.fits[i] = Mapping{*xs, *ys};
    }
    ours.stackNoise = noiseOf(result);
    ours.done = true;
    return std::nullopt;
}

const char* const kOurSteps[] = {"masters_read", "masters_stack", "lights_read", "calibrate", "stars",
                                 "fit",          "resample",      "normalise",   "stack",     "write"};

void BM_Chain(benchmark::State& state) {
    if (folder().isEmpty() || countFrames(QStringLiteral("light")) < 2) {
        state.SkipWithError("NL_CHAIN_FRAMES holds no frame set of nl_skyframes");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        settle();
        state.ResumeTiming();
        ours = OurRun{};
        g_memory.clear();
        g_peakMiB = 0;
        if (const auto error = runChain()) {
            state.SkipWithError(error->c_str());
            return;
        }
    }
    for (const char* step : kOurSteps)
        state.counters[step] = ours.seconds[QString::fromLatin1(step)];
    state.counters["lights"] = ours.lights;
}
BENCHMARK(BM_Chain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- siril -----------------------------------------------------------------------------------

struct SirilRun {
    bool done = false;
    std::map<QString, double> seconds;
    std::map<int, std::array<double, 9>> matrices; // by light number: frame → reference, bottom-up
    QString folder;
    double peakMiB = 0; // the largest siril-cli process
};
SirilRun siril;

const char* const kSirilSteps[] = {"masters", "calibrate", "register", "stack"};

QString sirilScript(const QString& step) {
    if (step == QLatin1String("masters"))
        return QStringLiteral("stack bias_ rej s 3 3 -nonorm -out=siril_master_bias\n"
                              "stack dark_ rej s 3 3 -nonorm -out=siril_master_dark\n"
                              "preprocess flat_ -bias=siril_master_bias.fits\n"
                              "stack pp_flat_ rej s 3 3 -norm=mul -out=siril_master_flat\n");
    if (step == QLatin1String("calibrate"))
        return QStringLiteral(
            "preprocess light_ -dark=siril_master_dark.fits -flat=siril_master_flat.fits\n");
    if (step == QLatin1String("register"))
        return QStringLiteral("register pp_light_\n");
    return QStringLiteral("stack r_pp_light_ rej s 3 3 -norm=addscale -out=siril_chain_stack\n");
}

// The transformation matrices siril logs while it registers, by image number, each checked
// against the dx and dy it logs after it (the log lines of its threads may interleave).
std::map<int, std::array<double, 9>> parseMatrices(const QString& log) {
    std::map<int, std::array<double, 9>> matrices;
    const QStringList lines = log.split(QLatin1Char('\n'));
    static const QRegularExpression done(QStringLiteral("Matching stars in image (\\d+): done"));
    static const QRegularExpression shift(QStringLiteral("log: d([xy]):\\s+([-+0-9.]+) px"));
    std::optional<std::array<double, 9>> matrix;
    int image = 0;
    bool haveDx = false;
    double dx = 0;
    for (qsizetype k = 0; k < lines.size(); ++k) {
        if (lines[k].contains(QLatin1String("Transformation Matrix:")) && k + 3 < lines.size()) {
            std::array<double, 9> m{};
            bool ok = true;
            for (int r = 0; r < 3 && ok; ++r) {
                const QStringList values = lines[k + 1 + r].simplified().split(QLatin1Char(' '));
                ok = values.size() == 3;
                for (int c = 0; c < 3 && ok; ++c)
                    m[std::size_t(3 * r + c)] = values[c].toDouble(&ok);
            }
            matrix = ok ? std::optional(m) : std::nullopt;
            k += 3;
            continue;
        }
        if (const auto match = done.match(lines[k]); match.hasMatch()) {
            image = match.captured(1).toInt();
            haveDx = false;
            continue;
        }
        if (const auto match = shift.match(lines[k]); match.hasMatch() && image > 0 && matrix) {
            const double value = match.captured(2).toDouble();
            if (match.captured(1) == QLatin1String("x")) {
                dx = value;
                haveDx = true;
            } else if (haveDx && std::abs((*matrix)[2] + dx) < 0.01 &&
                       std::abs((*matrix)[5] + value) < 0.01) {
                matrices[image] = *matrix;
                matrix.reset();
                image = 0;
            }
        }
    }
    return matrices;
}

void BM_SirilChain(benchmark::State& state) {
    const QString program = nl::bench::sirilProgram(state);
    if (program.isEmpty())
        return;
    if (folder().isEmpty() || countFrames(QStringLiteral("light")) < 2) {
        state.SkipWithError("NL_CHAIN_FRAMES holds no frame set of nl_skyframes");
        return;
    }
    const QString work = QDir(folder()).filePath(QStringLiteral("siril_chain"));
    // Each script runs under /usr/bin/time, when present, for its peak memory: a child of this
    // process would inherit this process's high-water mark in its own resource usage.
    const bool timed = QFile::exists(QStringLiteral("/usr/bin/time"));
    for (auto _ : state) {
        siril = SirilRun{};
        siril.folder = work;
        QDir(work).removeRecursively();
        QDir().mkpath(work);
        for (const char* kind : {"bias", "dark", "flat", "light"}) {
            for (int i = 1, n = countFrames(QString::fromLatin1(kind)); i <= n; ++i) {
                const QString source = bench::framePath(folder(), QString::fromLatin1(kind), i);
                QFile::link(QFileInfo(source).absoluteFilePath(),
                            QDir(work).filePath(QFileInfo(source).fileName()));
            }
        }
        double total = 0;
        for (const char* step : kSirilSteps) {
            const QString scriptPath =
                QDir(work).filePath(QString::fromLatin1(step) + QStringLiteral(".ssf"));
            QFile script(scriptPath);
            if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                state.SkipWithError("the siril script could not be written");
                return;
            }
            script.write(
                ("requires 0.99.4\nsetext fits\n" + sirilScript(QString::fromLatin1(step))).toUtf8());
            script.close();
            settle();
            const QString memory = QDir(work).filePath(QString::fromLatin1(step) + QStringLiteral(".memory"));
            QStringList arguments{QStringLiteral("-d"), work, QStringLiteral("-s"), scriptPath};
            if (timed)
                arguments = QStringList{QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("-o"),
                                        memory, program} +
                            arguments;
            QProcess process;
            process.setProcessChannelMode(QProcess::MergedChannels);
            Stopwatch watch;
            process.start(timed ? QStringLiteral("/usr/bin/time") : program, arguments);
            const bool finished = process.waitForFinished(3600000);
            const double seconds = watch.lap();
            const QString log = QString::fromUtf8(process.readAll());
            QFile logFile(QDir(work).filePath(QString::fromLatin1(step) + QStringLiteral(".log")));
            if (logFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
                logFile.write(log.toUtf8());
            if (!finished || process.exitCode() != 0 ||
                !log.contains(QLatin1String("Script execution finished successfully"))) {
                const std::string reason =
                    std::string("siril-cli failed in step ") + step + ": " + log.right(300).toStdString();
                state.SkipWithError(reason.c_str());
                return;
            }
            siril.seconds[QString::fromLatin1(step)] = seconds;
            total += seconds;
            QFile peak(memory);
            if (peak.open(QIODevice::ReadOnly)) {
                const QList<QByteArray> lines = peak.readAll().trimmed().split('\n');
                siril.peakMiB = std::max(siril.peakMiB, lines.last().trimmed().toDouble() / 1024);
            }
            if (QLatin1String(step) == QLatin1String("register"))
                siril.matrices = parseMatrices(log);
        }
        state.SetIterationTime(total);
        siril.done = true;
    }
    for (const char* step : kSirilSteps)
        state.counters[step] = siril.seconds[QString::fromLatin1(step)];
    state.counters["matrices"] = double(siril.matrices.size());
}
BENCHMARK(BM_SirilChain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// ---- the report ------------------------------------------------------------------------------

using Matrix3 = std::array<double, 9>;

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 c{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                c[std::size_t(3 * r + k)] += a[std::size_t(3 * r + j)] * b[std::size_t(3 * j + k)];
    return c;
}

// Siril's matrix (frame → reference, rows counted from the bottom: y' = H − 1 − y) as our
// reference → frame mapping: turned top-down (F·M·F, F the flip) and inverted. Nothing for a
// matrix with a perspective part, which has no affine form to compare.
std::optional<Mapping> sirilMapping(const Matrix3& m, double height) {
    const Matrix3 flip{1, 0, 0, 0, -1, height - 1, 0, 0, 1};
    const Matrix3 g = multiply(flip, multiply(m, flip));
    if (g[8] == 0 || std::abs(g[6] / g[8]) > 1e-9 || std::abs(g[7] / g[8]) > 1e-9)
        return std::nullopt;
    const double a = g[0] / g[8], b = g[1] / g[8], tx = g[2] / g[8];
    const double d = g[3] / g[8], e = g[4] / g[8], ty = g[5] / g[8];
    const double det = a * e - b * d;
    if (det == 0)
        return std::nullopt;
    Mapping result;
    result.x = {(b * ty - e * tx) / det, e / det, -b / det};
    result.y = {(d * tx - a * ty) / det, -d / det, a / det};
    return result;
}

// The RMS distance between two mappings over a 9 × 9 grid across the frame.
double gridRMS(const Mapping& p, const Mapping& q, double width, double height) {
    double squared = 0;
    int count = 0;
    for (int j = 0; j <= 8; ++j) {
        for (int i = 0; i <= 8; ++i) {
            const Point at{(width - 1) * i / 8, (height - 1) * j / 8};
            const Point a = p.apply(at), b = q.apply(at);
            squared += (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y);
            ++count;
        }
    }
    return std::sqrt(squared / count);
}

void printSteps() {
    std::printf("\n== steps (wall seconds; ours keeps the frames in memory, siril writes every "
                "intermediate frame to disk)\n");
    const auto our = [](std::initializer_list<const char*> steps) {
        double sum = 0;
        for (const char* step : steps)
            sum += ours.seconds[QString::fromLatin1(step)];
        return sum;
    };
    struct Group {
        const char* name;
        std::initializer_list<const char*> ourSteps;
        const char* sirilStep;
    };
    const Group groups[] = {
        {"read and stack masters", {"masters_read", "masters_stack"}, "masters"},
        {"read and calibrate lights", {"lights_read", "calibrate"}, "calibrate"},
        {"register (stars, fit, resample)", {"stars", "fit", "resample"}, "register"},
        {"normalise, stack, write", {"normalise", "stack", "write"}, "stack"},
    };
    if (ours.done) {
        for (const char* step : kOurSteps)
            std::printf("  ours %-14s %7.2f\n", step, ours.seconds[QString::fromLatin1(step)]);
    }
    std::printf("  %-34s %8s %8s %7s\n", "group", "ours", "siril", "ratio");
    double ourTotal = 0, sirilTotal = 0;
    for (const Group& group : groups) {
        const double o = ours.done ? our(group.ourSteps) : 0;
        const double s = siril.done ? siril.seconds[QString::fromLatin1(group.sirilStep)] : 0;
        ourTotal += o;
        sirilTotal += s;
        std::printf("  %-34s %8.2f %8.2f %7.2f\n", group.name, o, s, o > 0 && s > 0 ? s / o : 0.0);
    }
    std::printf("  %-34s %8.2f %8.2f %7.2f   (siril time / our time)\n", "total", ourTotal, sirilTotal,
                ourTotal > 0 && sirilTotal > 0 ? sirilTotal / ourTotal : 0.0);
    std::printf("  peak memory: ours %.0f MiB (this process), siril %.0f MiB (its largest script, "
                "/usr/bin/time)\n",
                ours.peakMiB, siril.peakMiB);
    std::printf("  timing: both cold (ours one run in a fresh process, siril one fresh process per "
                "script), the frames in the page cache for both\n");
    if (!g_memory.empty()) {
        std::printf("\n== our memory by phase (MiB: largest resident during the phase, resident at its end, "
                    "storage pool kept for reuse / handed out at its end)\n");
        for (const MemoryMark& mark : g_memory)
            std::printf("  %-38s peak %7.0f  end %7.0f  pool kept %7.0f  in use %7.0f\n", mark.phase,
                        mark.peakMiB, mark.residentMiB, mark.keptMiB, mark.inUseMiB);
    }
}

// Whether an answer was outside its tolerance: the program then ends with status 1.
bool g_failed = false;
// Largest grid RMS distance of a fit from the generator's truth, and from siril's fit, in pixels.
constexpr double kTruthTolerance = 0.1;
constexpr double kPeerTolerance = 0.2;

void printRegistration() {
    const auto truth = truthMappings();
    if (!ours.done || truth.empty()) {
        std::printf("\n== registration: no run of ours or no frames.csv\n");
        g_failed = true;
        return;
    }
    const double w = double(ours.width), h = double(ours.height);
    const Point centre{(w - 1) / 2, (h - 1) / 2};
    std::printf("\n== registration of each light onto light 1: shift of the frame centre (frame − "
                "reference, px, y down),\n   and RMS distance between the mappings over a 9 × 9 grid\n");
    std::printf("  %5s %6s %6s | %8s %8s | %8s %8s | %8s %8s | %8s %8s %8s\n", "light", "stars", "pairs",
                "truth dx", "dy", "ours dx", "dy", "siril dx", "dy", "ours-tru", "siril-tr", "ours-sir");
    double worstOurs = 0, worstSiril = 0, worstBetween = 0, sumOurs = 0, sumSiril = 0, sumBetween = 0;
    int nOurs = 0, nSiril = 0;
    for (int i = 1; i <= ours.lights; ++i) {
        const auto t = truth.find(i);
        const auto& o = ours.fits[std::size_t(i - 1)];
        std::optional<Mapping> s;
        if (i == 1 && siril.done)
            s = Mapping{};
        else if (const auto m = siril.matrices.find(i); m != siril.matrices.end())
            s = sirilMapping(m->second, h);
        if (t == truth.end() || !o)
            continue;
        const Point tc = t->second.apply(centre), oc = o->apply(centre);
        // The first light is the reference of both: it counts in no summary.
        const bool counts = i > 1;
        const double ot = gridRMS(*o, t->second, w, h);
        if (counts) {
            worstOurs = std::max(worstOurs, ot);
            sumOurs += ot * ot;
            ++nOurs;
        }
        std::printf("  %5d %6zu %6zu | %8.4f %8.4f | %8.4f %8.4f |", i, ours.stars[std::size_t(i - 1)],
                    ours.pairs[std::size_t(i - 1)], tc.x - centre.x, tc.y - centre.y, oc.x - centre.x,
                    oc.y - centre.y);
        if (s) {
            const Point sc = s->apply(centre);
            const double st = gridRMS(*s, t->second, w, h), os = gridRMS(*o, *s, w, h);
            if (counts) {
                worstSiril = std::max(worstSiril, st);
                worstBetween = std::max(worstBetween, os);
                sumSiril += st * st;
                sumBetween += os * os;
                ++nSiril;
            }
            std::printf(" %8.4f %8.4f | %8.4f %8.4f %8.4f\n", sc.x - centre.x, sc.y - centre.y, ot, st, os);
        } else {
            std::printf(" %8s %8s | %8.4f %8s %8s\n", "-", "-", ot, "-", "-");
        }
    }
    std::printf("  grid RMS over lights 2 to %d: ours vs truth %.4f px (worst %.4f)", ours.lights,
                nOurs > 0 ? std::sqrt(sumOurs / nOurs) : 0.0, worstOurs);
    if (nSiril > 0)
        std::printf(",\n  siril vs truth %.4f px (worst %.4f), ours vs siril %.4f px (worst %.4f); %d of %d "
                    "siril matrices read from its log",
                    std::sqrt(sumSiril / nSiril), worstSiril, std::sqrt(sumBetween / nSiril), worstBetween,
                    nSiril, ours.lights - 1);
    // The answers: every fit of ours within kTruthTolerance of the truth, and of siril's.
    const bool oursRight = nOurs == ours.lights - 1 && worstOurs <= kTruthTolerance;
    const bool agree = nSiril == 0 || worstBetween <= kPeerTolerance;
    std::printf("\n  answers: ours vs truth worst %.4f px (tolerance %.2f, %d of %d lights fitted): %s",
                worstOurs, kTruthTolerance, nOurs, ours.lights - 1, oursRight ? "right" : "WRONG");
    if (nSiril > 0)
        std::printf("; ours vs siril worst %.4f px (tolerance %.2f): %s", worstBetween, kPeerTolerance,
                    agree ? "same" : "DIFFERENT");
    if (!oursRight || !agree)
        g_failed = true;
    std::printf("\n  normalisation (ours): median / scale per light:");
    for (std::size_t i = 0; i < ours.medians.size(); ++i)
        std::printf(" %.1f/%.3f", ours.medians[i], ours.scales[i]);
    std::printf("\n");
}

// The siril plane and ours compared where both hold data.
constexpr double kCalibratedTolerance = 0.5;
constexpr double kCalibratedSpread = 1.0;
constexpr double kStackTolerance = 2.0;

void compareWithSiril() {
    if (!ours.done || !siril.done)
        return;
    const QDir work(siril.folder);
    const auto theirLight = bench::readPlane(work.filePath(QStringLiteral("pp_light_0001.fits")));
    const auto theirStack = bench::readPlane(work.filePath(QStringLiteral("siril_chain_stack.fits")));
    const auto ourStack = bench::readPlane(QDir(folder()).filePath(QStringLiteral("nl_chain_stack.fits")));
    std::printf("\n== answers against siril (ours − siril · factor, where both hold data)\n");
    if (!theirLight || !theirStack || !ourStack || !ours.firstCalibrated) {
        std::printf("  a calibrated light or a stack could not be read: DIFFERENT\n");
        g_failed = true;
        return;
    }
    const double theirMedian = bench::sampledMedian(*theirLight);
    const double factor = theirMedian != 0 ? bench::sampledMedian(*ours.firstCalibrated) / theirMedian : 0;
    std::printf("  siril's planes brought to ours by × %.3f (× 65535 · %.6f for its flat level)\n", factor,
                factor / 65535);
    const auto compare = [&](const char* what, const PixelBuffer& a, const PixelBuffer& b, double tolerance,
                             double spread) {
        const auto difference = bench::planeDifference(a, b, factor, 0.99);
        const bool same = difference && difference->compared > 0 && std::abs(difference->median) <= tolerance &&
                          difference->quantile <= spread;
        if (!difference || difference->compared == 0)
            std::printf("  %-18s sizes differ (%llu × %llu against %llu × %llu): DIFFERENT\n", what,
                        static_cast<unsigned long long>(a.width()), static_cast<unsigned long long>(a.height()),
                        static_cast<unsigned long long>(b.width()), static_cast<unsigned long long>(b.height()));
        else
            std::printf("  %-18s median %.3f ADU (tolerance %.1f), 99 %% within %.3f ADU (tolerance %s), "
                        "largest %.1f over %zu samples: %s\n",
                        what, difference->median, tolerance, difference->quantile,
                        std::isfinite(spread) ? QByteArray::number(spread, 'f', 1).constData() : "none",
                        difference->largest, difference->compared, same ? "same" : "DIFFERENT");
        if (!same)
            g_failed = true;
    };
    compare("calibrated light 1", *ours.firstCalibrated, *theirLight, kCalibratedTolerance, kCalibratedSpread);
    compare("stack", *ourStack, *theirStack, kStackTolerance, std::numeric_limits<double>::infinity());
}

void printNoise() {
    if (!ours.done)
        return;
    std::printf(
        "\n== noise (1.4826 × MAD without the background surface; the stack's gain over one light)\n");
    const double frameNoise = noiseOf(ours.firstCalibrated);
    std::printf("  ours:  light 1 %.3f, stack %.3f: gain %.2f (√%d = %.2f)\n", frameNoise, ours.stackNoise,
                ours.stackNoise > 0 ? frameNoise / ours.stackNoise : 0.0, ours.lights,
                std::sqrt(double(ours.lights)));
    if (siril.done) {
        const QDir work(siril.folder);
        const double sirilFrame =
            noiseOf(bench::readPlane(work.filePath(QStringLiteral("pp_light_0001.fits"))));
        const double sirilStack =
            noiseOf(bench::readPlane(work.filePath(QStringLiteral("siril_chain_stack.fits"))));
        // siril keeps 16-bit data as floats of 0 to 1.
        std::printf("  siril: light 1 %.3f, stack %.3f (× 65535): gain %.2f\n", sirilFrame * 65535,
                    sirilStack * 65535, sirilStack > 0 ? sirilFrame / sirilStack : 0.0);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // for the siril processes
    std::printf("== %u cores, load %s; ours on every core, siril-cli on its own threads (every core); "
                "both read the frames from the page cache\n",
                unsigned(dispatch::defaultWidth()),
                [] {
                    QFile load(QStringLiteral("/proc/loadavg"));
                    return load.open(QIODevice::ReadOnly) ? load.readLine().trimmed().toStdString()
                                                          : std::string("unknown");
                }()
                    .c_str());
    const int status = nl::bench::runBenchmarks(argc, argv);
    if (status != 0)
        return status;
    printSteps();
    printRegistration();
    printNoise();
    compareWithSiril();
    return g_failed ? 1 : 0;
}
