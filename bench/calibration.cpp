// Calibration and stacking of full-size frames as a capture night gives them, each including the
// reading of its frames from FITS files:
//   BM_Calibrate        20 lights calibrated with bias, dark and flat masters (read too), each
//                       read back and written as a 32-bit float FITS file ("nl_pp_light_NNNN")
//   BM_StackSigmaClip   the 20 calibrated frames read and stacked by sigma clipping (κ = 3)
//   BM_StackMedian      the same stacked by the median
//   BM_CalibrateWithoutWriting   the same without writing the calibrated frames
//   BM_CalibrateOverExisting     the same writing over the files of the run before
// BM_Calibrate writes new files, as a batch into a fresh folder does: the files of the iteration
// before are removed outside the timing. Our writer flushes a file to disk before it replaces an
// existing one, which is what BM_CalibrateOverExisting pays for. The result of a stack is read
// back and written too, as a new file.
//
// The frames come from a folder NL_CALIBRATION_FRAMES written by nl_skyframes (bias_0001.fits…,
// dark_…, flat_…, light_…; use --dither 0, as nothing is aligned here). The masters
// (master_bias.fits, master_dark.fits, master_flat.fits: the mean of each kind, 32-bit float) are
// made there before the first benchmark when missing, outside the timing.
// scripts/bench-calibration.sh makes the frames and runs this program beside the peers.
//
// Every benchmark runs one iteration, and the script starts one process per benchmark, so ours
// is timed as a cold process, as each Siril run is (both read the frames from the page cache).
//   BM_CheckAgainstSiril   the answers, after both have run (no timing): our calibrated light 1
//                          against Siril's (its median within 0.5 ADU, 99 % of the samples
//                          within 1 ADU), our median stack against Siril's (99 % within 0.5
//                          ADU) and our sigma-clip stack against Siril's (medians within 1 ADU,
//                          99 % within 2 ADU); Siril's floats of 0 to 1 are taken × 65535. Siril
//                          normalises the flat to another level than the mean of the
//                          bias-subtracted master flat that ours divides by (its calibrated sky
//                          comes out about 8 % higher, with no other difference), so its planes are
//                          first brought to ours by one factor, the ratio of the calibrated lights'
//                          medians, the same for all three; the factor is printed. The row fails
//                          when an answer is outside its tolerance, and is skipped when Siril's
//                          files are missing.
//
//   NL_CALIBRATION_FRAMES=/tmp/sky bench_calibration --benchmark_filter=Calibrate

#include "FrameFiles.h"
#include "MasterFrames.h"
#include "PeerRows.h"
#include "compute/NLCCalibrateTextureFilter.h"
#include "compute/NLCContext.h"
#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCPixelBufferTextureConsumer.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/NLCStackTextureFilter.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fitsio.h>
#include <mutex>
#include <numeric>
#include <vector>

#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;
using bench::readPlane;
using bench::writePlane;

constexpr int kLights = 20;
// Files read and written at once; each holds a frame in memory a few times over.
constexpr std::size_t kFileWidth = 4;

QString folder() {
    const char* path = std::getenv("NL_CALIBRATION_FRAMES");
    return path ? QString::fromLocal8Bit(path) : QString();
}

QString framePath(const QString& kind, int index) {
    return bench::framePath(folder(), kind, index);
}

bool prepared(benchmark::State& state) {
    static const bool ok = !folder().isEmpty() &&
                           QFile::exists(framePath(QStringLiteral("light"), kLights)) &&
                           bench::makeMeanMaster(folder(), QStringLiteral("bias")) &&
                           bench::makeMeanMaster(folder(), QStringLiteral("dark")) &&
                           bench::makeMeanMaster(folder(), QStringLiteral("flat"));
    if (!ok)
        state.SkipWithError("NL_CALIBRATION_FRAMES holds no frame set of nl_skyframes");
    return ok;
}

// The mean of a plane, summed in row bands in parallel and the bands added in order.
double planeMean(const PixelBuffer& buffer) {
    const std::uint64_t width = buffer.width(), height = buffer.height(), stride = buffer.rowStride();
    const float* data = buffer.data();
    constexpr std::size_t bands = 64;
    std::vector<double> sums(bands, 0.0);
    dispatch::concurrentPerform(bands, [&](std::size_t band) {
        double sum = 0;
        for (std::uint64_t y = height * band / bands; y < height * (band + 1) / bands; ++y) {
            const float* p = data + y * stride;
            for (std::uint64_t x = 0; x < width; ++x)
                sum += p[x];
        }
        sums[band] = sum;
    });
    return std::accumulate(sums.begin(), sums.end(), 0.0) / double(buffer.count());
}

QString calibratedPath(int index) {
    return QDir(folder()).filePath(QStringLiteral("nl_pp_light_%1.fits").arg(index, 4, 10, QLatin1Char('0')));
}

enum class Output { none, newFiles, overExisting };

void calibrate(benchmark::State& state, Output output) {
    if (!prepared(state))
        return;
    auto context = NLCContext::sharedContext();
    const bool write = output != Output::none;
    for (auto _ : state) {
        if (output == Output::newFiles) {
            state.PauseTiming();
            for (int i = 1; i <= kLights; ++i)
                QFile::remove(calibratedPath(i));
            state.ResumeTiming();
        }
        // Masters: read and uploaded once per run.
        std::shared_ptr<PixelBuffer> masters[3];
        dispatch::concurrentPerform(3, [&](std::size_t i) {
            static const char* const kinds[3] = {"bias", "dark", "flat"};
            masters[i] = readPlane(bench::masterPath(folder(), QLatin1String(kinds[i])));
        });
        device::TexturePtr textures[3];
        for (int i = 0; i < 3; ++i) {
            if (!masters[i]) {
                state.SkipWithError("a master could not be read");
                return;
            }
            masters[i]->lockData();
            auto texture = NLCPixelBufferTextureProvider::newTextureWithContext(*context, *masters[i]);
            if (!texture) {
                state.SkipWithError("a master could not be uploaded");
                return;
            }
            textures[i] = *texture;
        }
        // Flat level: the mean of the bias-subtracted flat; dark scaling 1 (equal exposures).
        const float m = float(planeMean(*masters[2]) - planeMean(*masters[0]));
        for (auto& master : masters) {
            master->unlockData();
            master.reset();
        }
        std::atomic<int> failures{0};
        dispatch::concurrentPerform(
            kLights,
            [&](std::size_t i) {
                auto light = readPlane(framePath(QStringLiteral("light"), int(i) + 1));
                if (!light) {
                    ++failures;
                    return;
                }
                auto filter =
                    NLCCalibrateTextureFilter::initWithContext(context, textures[0], textures[1], textures[2],
                                                               nullptr, 0, 1, 0, device::float4{m, m, m, m});
                filter->setProvider(std::make_shared<NLCPixelBufferTextureProvider>(context, *light));
                light.reset();
                NLCPixelBufferTextureConsumer consumer(context, 0);
                consumer.setProvider(filter);
                auto result = consumer.pixelBuffer();
                filter.reset();
                const QString target = calibratedPath(int(i) + 1);
                if (!result || (write && !writePlane(result, target)))
                    ++failures;
            },
            kFileWidth);
        if (failures) {
            state.SkipWithError("a light could not be calibrated");
            return;
        }
    }
    state.counters["frames"] = kLights;
    state.counters["threads"] = double(dispatch::defaultWidth());
}

void BM_Calibrate(benchmark::State& state) {
    calibrate(state, Output::newFiles);
}

// The same without writing the results: what reading and calibrating cost alone.
void BM_CalibrateWithoutWriting(benchmark::State& state) {
    calibrate(state, Output::none);
}

// The same replacing the calibrated files of the run before.
void BM_CalibrateOverExisting(benchmark::State& state) {
    calibrate(state, Output::overExisting);
}

void stack(benchmark::State& state, std::int64_t type) {
    if (!prepared(state))
        return;
    if (!QFile::exists(calibratedPath(1))) {
        state.SkipWithError("run BM_Calibrate first: no calibrated frames");
        return;
    }
    auto context = NLCContext::sharedContext();
    const QString target = QDir(folder()).filePath(type == 4 ? QStringLiteral("nl_stack_clip.fits")
                                                             : QStringLiteral("nl_stack_median.fits"));
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
        device::TexturePtr frames;
        std::uint64_t w = 0, h = 0;
        std::mutex mutex;
        std::atomic<int> failures{0};
        dispatch::concurrentPerform(
            kLights,
            [&](std::size_t i) {
                auto plane = readPlane(calibratedPath(int(i) + 1));
                if (!plane) {
                    ++failures;
                    return;
                }
                {
                    std::lock_guard lock(mutex);
                    if (!frames) {
                        w = std::uint64_t(plane->width());
                        h = std::uint64_t(plane->height());
                        auto descriptor = device::TextureDescriptor::texture2D(
                            device::PixelFormat::R32Float, w, h * kLights);
                        frames = context->device()->newTexture(descriptor);
                    }
                }
                if (!frames || std::uint64_t(plane->width()) != w || std::uint64_t(plane->height()) != h) {
                    ++failures;
                    return;
                }
                PixelBuffer::ReadLock lock(*plane);
                const bool copied =
                    bool(frames->replaceRegion({0, i * h, w, h}, plane->data(), plane->bytesPerRow()));
                if (!copied)
                    ++failures;
            },
            kFileWidth);
        if (failures) {
            state.SkipWithError("a calibrated frame could not be read");
            return;
        }
        const std::vector<float> weights(kLights, 1.0f);
        auto filter = NLCStackTextureFilter::initWithContext(context, type, kLights, weights.data(), h, 3);
        filter->setProvider(std::make_shared<NLCSimpleTextureProvider>(frames));
        NLCPixelBufferTextureConsumer consumer(context, 0);
        consumer.setProvider(filter);
        auto result = consumer.pixelBuffer();
        frames.reset();
        filter.reset();
        if (!result || !writePlane(result, target)) {
            state.SkipWithError("the stack failed");
            return;
        }
    }
    state.counters["frames"] = kLights;
    state.counters["threads"] = double(dispatch::defaultWidth());
}

void BM_StackSigmaClip(benchmark::State& state) {
    stack(state, 4);
}

void BM_StackMedian(benchmark::State& state) {
    stack(state, 3);
}

// The answers of both sides, each pair within its stated tolerance.
void BM_CheckAgainstSiril(benchmark::State& state) {
    const QDir work(QDir(folder()).filePath(QStringLiteral("siril")));
    struct Pair {
        const char* what;
        QString ours;
        QString theirs;
        double medianTolerance;
        double quantileTolerance;
    };
    const Pair pairs[] = {
        {"calibrated light 1", calibratedPath(1), work.filePath(QStringLiteral("pp_light_0001.fits")), 0.5,
         1},
        {"median stack", QDir(folder()).filePath(QStringLiteral("nl_stack_median.fits")),
         work.filePath(QStringLiteral("siril_stack_median.fits")), 0.5, 0.5},
        {"sigma-clip stack", QDir(folder()).filePath(QStringLiteral("nl_stack_clip.fits")),
         work.filePath(QStringLiteral("siril_stack_clip.fits")), 1, 2},
    };
    for (auto _ : state) {
        int compared = 0;
        std::string failures;
        double level = 0; // ours over Siril's, from the calibrated lights
        for (const Pair& pair : pairs) {
            if (!QFile::exists(pair.ours) || !QFile::exists(pair.theirs)) {
                std::printf("  %s: not compared (a file is missing)\n", pair.what);
                continue;
            }
            const auto ours = readPlane(pair.ours), theirs = readPlane(pair.theirs);
            if (!ours || !theirs) {
                failures += std::string(pair.what) + " unreadable; ";
                continue;
            }
            // Siril keeps its results as floats of 0 to 1.
            double largest = 0;
            {
                const PixelBuffer::ReadLock lock(*theirs);
                for (std::uint64_t y = 0; y < theirs->height(); y += 16)
                    for (std::uint64_t x = 0; x < theirs->width(); x += 16)
                        largest = std::max(largest, double(theirs->data()[y * theirs->rowStride() + x]));
            }
            double scale = largest <= 2 ? 65535 : 1;
            if (level == 0) {
                const double theirMedian = bench::sampledMedian(*theirs) * scale;
                level = theirMedian != 0 ? bench::sampledMedian(*ours) / theirMedian : 1;
                std::printf("  Siril's level brought to ours by × %.6f (its flat normalised to another level)\n",
                            level);
            }
            scale *= level;
            const auto difference = bench::planeDifference(*ours, *theirs, scale, 0.99);
            if (!difference || difference->compared == 0) {
                failures += std::string(pair.what) + " of another size; ";
                continue;
            }
            ++compared;
            const bool within = std::abs(difference->median) <= pair.medianTolerance &&
                                difference->quantile <= pair.quantileTolerance;
            std::printf("  %s: ours − Siril median %.3f ADU (tolerance %.1f), 99 %% within %.3f ADU "
                        "(tolerance %.1f), largest %.1f: %s\n",
                        pair.what, difference->median, pair.medianTolerance, difference->quantile,
                        pair.quantileTolerance, difference->largest, within ? "same" : "DIFFERENT");
            if (!within)
                failures += std::string(pair.what) + " differs; ";
        }
        if (!failures.empty()) {
            state.SkipWithError(failures.c_str());
            return;
        }
        if (compared == 0) {
            state.SkipWithError("nothing to compare: run the benchmarks and Siril first");
            return;
        }
        state.counters["compared"] = compared;
    }
}

BENCHMARK(BM_Calibrate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CalibrateWithoutWriting)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CalibrateOverExisting)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StackSigmaClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StackMedian)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CheckAgainstSiril)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
