// The whole road of a capture night through the render engine, against a Siril script doing the
// same on the same frames:
//   BM_RoadThroughTheEngine  a library as an import makes it: 10 bias, 10 dark, 10 flat and 20
//       light versions whose masters are the raw FITS frames, and four stacks. The bias, dark and
//       flat stacks are sigma-clipped (κ = 3) from their raw frames; the lights are calibrated
//       with those three stack versions as masters (bias and dark taken out, divided by the flat
//       less the bias, normalised by its level), aligned to the first light (affine fit, bilinear
//       resampling), normalised linearly to it (median and MAD; normalize:0 instead moves
//       their background level onto its own), and sigma-clipped (κ = 3) by the lights' stack. Only the
//       lights' stack is asked for: the engine finds everything else through the dependencies, stacks in
//       bands and writes the four stacks to its stack cache. The result is written as a 32-bit float FITS
//       file ("nl_road_stack.fits"), as Siril writes its own. Options come from memory and no previews are
//       made (Siril makes none).
//   BM_SirilRoad  one `siril-cli -s` script in a folder of links to the same frames:
//       stack bias_ rej s 3 3 -nonorm; stack dark_ rej s 3 3 -nonorm;
//       preprocess flat_ -bias=…; stack pp_flat_ rej s 3 3 -norm=mul;
//       preprocess light_ -dark=… -flat=…; register pp_light_;
//       stack r_pp_light_ rej s 3 3 -norm=addscale. Skipped when siril-cli is missing
//       (scripts/setup-bench.sh installs it). Its intermediate files are removed afterwards.
//   BM_CheckRoadAgainstSiril  no timing: the two stacks compared where both have data (Siril's
//       floats of 0 to 1 taken × 65535, then brought to ours by the ratio of the medians, which is
//       printed): the median difference must be within 2 ADU (the normalisations estimate level
//       and spread in different ways, and the clipping differs in detail).
//
// Each row runs one iteration; run one process per row, both with the frames in the page cache,
// for the peak memory of that row alone (counter peak_rss_MiB: this process for ours, the child
// for Siril's). Both sides use every core. The frames come from NL_ROAD_FRAMES (default
// /tmp/nl_road_frames), written by
//   nl_skyframes --out /tmp/nl_road_frames --biases 10 --darks 10 --flats 10 --lights 20
// (scripts/bench-render-road.sh does all of this and removes the frames afterwards).
// NL_ROAD_TRACE=1 prints the engine's console lines after the row, NL_ROAD_SAMPLE=<ms> the
// resident size over time (both in seconds from the request).

#include "../tests/model/support/TestLibraryDocument.h"
#include "BenchmarkMain.h"
#include "EngineRows.h"
#include "EventTurn.h"
#include "FrameFiles.h"
#include "PeerRows.h"
#include "ProcessMemory.h"
#include "foundation/console/NLFConsole.h"
#include "image/MOImage.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"
#include "platform/device/StoragePool.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderSeams.h"
#include "render/engine/RenderTask.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

constexpr double kLightExposure = 120, kDarkExposure = 120, kFlatExposure = 2;

QString folder() {
    return bench::frameFolder("NL_ROAD_FRAMES", QStringLiteral("/tmp/nl_road_frames"));
}

int countFrames(const QString& kind) {
    int n = 0;
    while (QFile::exists(bench::framePath(folder(), kind, n + 1)))
        ++n;
    // NL_ROAD_LIGHTS=<n>: only the first n lights of a larger set.
    if (const int lights = qEnvironmentVariableIntValue("NL_ROAD_LIGHTS");
        lights > 0 && kind == QLatin1String("light"))
        n = std::min(n, lights);
    return n;
}

QString oursPath() {
    return QDir(folder()).filePath(QStringLiteral("nl_road_stack.fits"));
}

QString sirilFolder() {
    return QDir(folder()).filePath(QStringLiteral("siril_road"));
}

bool prepared(benchmark::State& state) {
    const bool ok = countFrames(QStringLiteral("bias")) >= 2 && countFrames(QStringLiteral("dark")) >= 2 &&
                    countFrames(QStringLiteral("flat")) >= 2 && countFrames(QStringLiteral("light")) >= 2;
    if (!ok)
        state.SkipWithError("NL_ROAD_FRAMES holds no frame set of nl_skyframes (bias, dark, flat, light)");
    return ok;
}

// NL_ROAD_SAMPLE=<ms>: the resident size (VmRSS) and the storage pool's bytes in use and kept,
// sampled every <ms> from a thread while the road runs; printed after the row as a timeline
// (one line a second, or every sample with NL_ROAD_SAMPLE_ALL=1, plus the sample of the peak) on
// the clock of the engine's trace lines.
class ResidentSampler {
public:
    struct Sample {
        QDateTime at;
        double rssMiB, fileMiB, inUseMiB, keptMiB;
    };
    explicit ResidentSampler(int periodMs) : m_period(periodMs) {
        if (m_period > 0)
            m_thread = std::thread([this] { run(); });
    }
    ~ResidentSampler() { stop(); }
    // The largest resident size sampled so far, in MiB.
    double peakMiB() const { return m_peak.load(); }
    void stop() {
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
        }
    }
    void print(const QDateTime& origin) const {
        if (m_samples.empty())
            return;
        const auto peak =
            std::max_element(m_samples.begin(), m_samples.end(),
                             [](const Sample& a, const Sample& b) { return a.rssMiB < b.rssMiB; });
        auto line = [&](const char* mark, const Sample& s) {
            std::printf("  %7.2f s%s rss %7.0f MiB (files %4.0f)  pool in use %7.0f MiB  kept %7.0f MiB\n",
                        double(origin.msecsTo(s.at)) / 1000, mark, s.rssMiB, s.fileMiB, s.inUseMiB,
                        s.keptMiB);
        };
        const bool all = qEnvironmentVariableIntValue("NL_ROAD_SAMPLE_ALL") == 1;
        qint64 next = 0;
        for (const Sample& s : m_samples)
            if (all || origin.msecsTo(s.at) >= next) {
                line(" ", s);
                next = (origin.msecsTo(s.at) / 1000 + 1) * 1000;
            }
        line("*", *peak);
    }

private:
    // VmRSS and RssFile (mapped files' pages) in MiB.
    static std::pair<double, double> residentMiB() {
        std::ifstream status("/proc/self/status");
        std::string word;
        double rss = 0, file = 0;
        while (status >> word)
            if (word == "VmRSS:" || word == "RssFile:") {
                double kib = 0;
                status >> kib;
                (word == "VmRSS:" ? rss : file) = kib / 1024;
            }
        return {rss, file};
    }
    void run() {
        while (!m_stop) {
            const auto pool = device::StoragePool::shared().statistics();
            const auto [rss, file] = residentMiB();
            m_samples.push_back({QDateTime::currentDateTime(), rss, file, double(pool.inUseBytes) / 1048576,
                                 double(pool.keptBytes) / 1048576});
            m_peak.store(std::max(m_peak.load(), rss));
            // NL_ROAD_RSS_LIMIT=<MiB>: a road that holds more than the machine can spare is
            // stopped there, with what it reached.
            if (const int limit = qEnvironmentVariableIntValue("NL_ROAD_RSS_LIMIT");
                limit > 0 && rss > limit) {
                std::printf("  resident size %.0f MiB passed NL_ROAD_RSS_LIMIT after %.1f s: stopped\n", rss,
                            double(m_samples.front().at.msecsTo(m_samples.back().at)) / 1000);
                std::fflush(stdout);
                std::_Exit(3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(m_period));
        }
    }
    int m_period;
    std::atomic<bool> m_stop{false};
    std::atomic<double> m_peak{0};
    std::thread m_thread;
    std::vector<Sample> m_samples;
};

const QVariantMap kSigmaClip{{"Stack.enable", true}, {"Stack.type", 4}, {"Stack.threshold", 3.0}};

// The library: one album per kind, each a stack of its frames' versions.
struct Library {
    QTemporaryDir dir;
    std::shared_ptr<test::TestLibraryDocument> document;
    std::shared_ptr<bench::MemoryOptions> options = std::make_shared<bench::MemoryOptions>();
    std::shared_ptr<MOVersion> lightStack;
    std::vector<std::shared_ptr<MOVersion>> lights; // in the order of their frames
    bool ok = false;

    // The masters' stack versions, for the lights' Calibrate settings.
    std::shared_ptr<MOVersion> biasStack, darkStack, flatStack;

    // `normalizeMode`: the lights' "Normalize.mode", 1 Linear (the road Siril's -norm=addscale
    // matches) or 0 Background. `calibrated`: the lights' options hold their Calibrate settings
    // (else only Align and Normalize, for a road that sets Calibrate as the window does).
    explicit Library(int normalizeMode, bool calibrated = true) {
        long width = 0, height = 0;
        if (!bench::fitsImageSize(bench::framePath(folder(), QStringLiteral("light"), 1), width, height))
            return;
        document = test::TestLibraryDocument::make(dir.path());
        if (!document)
            return;
        auto context = document->context();
        // A stack of the frames of one kind, its first version the pick; the stack version's
        // options are the stacking's, `memberOptions` each member's.
        auto stackOf = [&](const char* kind, double exposure, const QVariantMap& memberOptions) {
            auto album = contextops::newObject<MOAlbum>(context);
            album->setName(QString::fromLatin1(kind));
            album->setFolderType(1);
            auto stack = contextops::newObject<MOStack>(context);
            stack->setAlbum(album);
            std::shared_ptr<MOVersion> first;
            for (int i = 1, n = countFrames(QString::fromLatin1(kind)); i <= n; ++i) {
                auto master = contextops::newObject<MOMaster>(context);
                master->setMasterType(1);
                master->setLayerType(1);
                master->setLayerCount(1);
                master->setFile(MOMasterFile::masterFileWithURL(
                    QUrl::fromLocalFile(bench::framePath(folder(), QString::fromLatin1(kind), i)), context));
                auto version = contextops::newObject<MOVersion>(context);
                version->setMaster(master);
                version->setVersionNumber(1);
                version->setName(QStringLiteral("%1 %2").arg(QLatin1String(kind)).arg(i));
                version->setCanvasWidth(int(width));
                version->setCanvasHeight(int(height));
                version->setExposureDuration(exposure);
                version->setPedestal(0);
                version->setStack(stack);
                if (kind == std::string_view("light"))
                    lights.push_back(version);
                if (!memberOptions.isEmpty())
                    options->stored[version->uuid()] = memberOptions;
                if (!first)
                    first = version;
            }
            stack->setPickVersion(first);
            auto stackVersion = MOStackVersion::stackVersionWithStack(stack);
            stackVersion->setName(QStringLiteral("%1 stack").arg(QLatin1String(kind)));
            stackVersion->setCanvasWidth(int(width));
            stackVersion->setCanvasHeight(int(height));
            stackVersion->setExposureDuration(exposure);
            stackVersion->setPedestal(0);
            options->stored[stackVersion->uuid()] = kSigmaClip;
            return std::shared_ptr<MOVersion>(stackVersion);
        };
        context->performAndWait([&] {
            biasStack = stackOf("bias", 0, {});
            darkStack = stackOf("dark", kDarkExposure, {});
            flatStack = stackOf("flat", kFlatExposure, {});
            QVariantMap light{{"Align.enable", true},
                              {"Align.fitType", 3},
                              {"Align.interpolation", 1},
                              {"Normalize.enable", true},
                              {"Normalize.mode", normalizeMode}};
            if (calibrated)
                light.insert(calibration(3));
            lightStack = stackOf("light", kLightExposure, light);
            ok = bool(context->save());
        });
    }

    // The Calibrate settings with the first `masters` of bias, dark and flat chosen.
    QVariantMap calibration(int masters) const {
        QVariantMap options{{"Calibrate.enable", true}};
        const std::pair<const char*, std::shared_ptr<MOVersion>> chosen[] = {
            {"Calibrate.biasUUID", biasStack},
            {"Calibrate.darkUUID", darkStack},
            {"Calibrate.flatUUID", flatStack}};
        for (int i = 0; i < masters && i < 3; ++i)
            options.insert(QString::fromLatin1(chosen[i].first), chosen[i].second->uuid());
        return options;
    }

    // `previews`: the engine writes each version's preview and thumbnails as the program's does.
    std::shared_ptr<render::RenderEngine> engine(bool previews = false) {
        auto settings = bench::engineSettings(dir.filePath(QStringLiteral("Stacks")), options);
        if (previews)
            settings.seams.previews = nullptr; // the default: the files in the library's folders
        // NL_CORES: the "cores" setting (0 or unset: the machine's default width).
        if (const int cores = qEnvironmentVariableIntValue("NL_CORES"); cores > 0)
            settings.cores = cores;
        auto engine = render::RenderEngine::initWithLibraryDocument(document, settings);
        document->m_renderEngine = engine;
        return engine;
    }
};

void BM_RoadThroughTheEngine(benchmark::State& state) {
    if (!prepared(state))
        return;
    Library library(int(state.range(0)));
    if (!library.ok) {
        state.SkipWithError("the library could not be made");
        return;
    }
    QFile::remove(oursPath());
    auto engine = library.engine();
    const QDateTime started = QDateTime::currentDateTime();
    ResidentSampler sampler(qEnvironmentVariableIntValue("NL_ROAD_SAMPLE"));
    std::shared_ptr<MOImage> result;
    std::optional<Error> failure;
    for (auto _ : state) {
        bool done = false;
        engine->image(library.lightStack, [&](Expected<std::shared_ptr<MOImage>> image) {
            result = image.value_or(nullptr);
            failure = image ? std::nullopt : std::optional<Error>(image.error());
            done = true;
        });
        // The request made the task (on the main context); once it is there, resume it.
        const QString uuid = render::RenderEngine::uuid(library.lightStack);
        bool resumed = false;
        bench::waitForDone([&] {
            if (!resumed && engine->existingTask(uuid)) {
                (void)engine->imageIfDone(library.lightStack);
                resumed = true;
            }
            return done;
        });
        if (!result) {
            state.SkipWithError(failure ? qPrintable(failure->localizedDescription()) : "no stack");
            break;
        }
        // Siril writes its stack: so do we, and the engine's stack cache writes are part of the work.
        if (!bench::writePlane(result->layers().front()->channels().front()->pixelBuffer(), oursPath())) {
            state.SkipWithError("the stack could not be written");
            break;
        }
        std::atomic<bool> written{false};
        engine->writeQueue()->barrierAsync([&] { written = true; });
        bench::waitForDone([&] { return written.load(); });
    }
    state.counters["frames"] = countFrames(QStringLiteral("bias")) + countFrames(QStringLiteral("dark")) +
                               countFrames(QStringLiteral("flat")) + countFrames(QStringLiteral("light"));
    bench::reportThreads(state, double(dispatch::defaultWidth()), 0);
    state.counters["k"] = double(engine->writeWidth());
    state.counters["peak_rss_MiB"] = bench::peakRSSMiB(RUSAGE_SELF);
    // What the night holds once the stack is done and written and the engine is idle, the stack
    // still shown (held here): once the storage pool has let its kept blocks go, which it does
    // 3 to 6 s after the last block was taken or given back (at least 5 s, at most 15 s here).
    bench::runEventLoopFor(std::chrono::seconds(5));
    (void)bench::runEventLoopUntil([] { return device::StoragePool::shared().statistics().keptBytes == 0; },
                                   std::chrono::seconds(10));
    state.counters["idle_rss_MiB"] = bench::statusMiB("VmRSS:");
    sampler.stop();
    engine->terminate();
    // NL_ROAD_TRACE=1: the engine's console lines (renders and stacks with their times), seconds
    // from the first.
    if (qEnvironmentVariableIntValue("NL_ROAD_TRACE") == 1) {
        const auto lines = NLFConsole::sharedConsole()->lines();
        for (const auto& line : lines)
            std::printf("  %7.2f s %s: %s\n", double(started.msecsTo(line.ts)) / 1000, qPrintable(line.ns),
                        qPrintable(line.s));
    }
    sampler.print(started);
    std::printf("  load %s\n", bench::loadAverage().c_str());
}
BENCHMARK(BM_RoadThroughTheEngine)
    ->ArgName("normalize")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The same night on the window's road, as the library document and the canvas ask the engine:
// all lights selected (each one's render requested, the canvas showing the first, the document
// keeping what the selection needs open), then their Calibrate setting taken over (each one
// requested and started, as an update of their images does), then the lights' stack selected
// and shown. choices:0 starts from lights whose options are already the calibrated ones;
// choices:3 from lights without Calibrate, which the Calibrate section then sets on all of them
// in three choices (bias, dark, flat) NL_ROAD_CHOICE_MS apart (default 1000 ms), each taken
// over by every light and followed by their update's requests. The canvas holds what it shows;
// the previews and thumbnails are written. Counters: the peak resident size over the whole road
// and the resident size 10 s and 60 s after the stack was shown. NL_ROAD_SHOWN=0 leaves out
// what tells the engine which version is shown (so every task asked for its image keeps it, as
// before it could be told).
void BM_AlbumRoad(benchmark::State& state) {
    if (!prepared(state))
        return;
    const int choices = int(state.range(0));
    Library library(1, choices == 0);
    if (!library.ok) {
        state.SkipWithError("the library could not be made");
        return;
    }
    auto engine = library.engine(true);
    const bool tellsShown = qEnvironmentVariable("NL_ROAD_SHOWN") != QLatin1String("0");
    const QDateTime started = QDateTime::currentDateTime();
    ResidentSampler sampler(std::max(50, qEnvironmentVariableIntValue("NL_ROAD_SAMPLE")));
    using Versions = std::vector<std::shared_ptr<MOVersion>>;
    std::shared_ptr<MOImage> canvas; // what the canvas draws
    int pending = 0, answered = 0;
    std::optional<Error> failure;
    // What a request asks of the engine: the document's image request, and when `start`, the
    // image-if-done that starts it (the canvas's for the focused version, the update handler's
    // for each version).
    auto request = [&](const Versions& versions, const std::shared_ptr<MOVersion>& focus, bool startAll) {
        for (const auto& version : versions) {
            ++pending;
            engine->image(version, [&](Expected<std::shared_ptr<MOImage>> image) {
                if (!image && !image.error().isCancelled())
                    failure = image.error();
                answered += image && *image;
                --pending;
            });
        }
        std::vector<bool> started(versions.size(), false);
        bench::waitForDone([&] {
            bool all = true;
            for (std::size_t i = 0; i < versions.size(); ++i) {
                const bool wanted = startAll || versions[i] == focus;
                // The engine makes the task in a block on the main context: once it is there.
                if (wanted && !started[i] && engine->existingTask(render::RenderEngine::uuid(versions[i]))) {
                    (void)engine->imageIfDone(versions[i]);
                    started[i] = true;
                }
                all = all && (!wanted || started[i]);
            }
            return all;
        });
    };
    // A selection: the focus told to the engine, the requests, and the close of what the
    // selection does not need (the document's rule: a selected member keeps its stack open).
    auto select = [&](const Versions& versions, const std::shared_ptr<MOVersion>& focus) {
        if (tellsShown)
            engine->showVersions({focus});
        request(versions, focus, false);
        VersionSet keep(versions.begin(), versions.end());
        keep.insert(library.lightStack);
        keep.insert(library.lights.begin(), library.lights.end());
        engine->closeExceptImageVersions(keep);
    };
    auto showFocus = [&](const std::shared_ptr<MOVersion>& focus) {
        bench::waitForDone([&] {
            auto image = engine->imageIfDone(focus);
            if (!image)
                failure = image.error();
            canvas = image.value_or(nullptr);
            return canvas != nullptr || failure.has_value();
        });
    };
    QElapsedTimer sinceRendered;
    for (auto _ : state) {
        select(library.lights, library.lights.front());
        showFocus(library.lights.front());
        if (choices == 0) {
            request(library.lights, library.lights.front(), true);
        } else {
            // The section writes each choice into every selected light, then the update asks
            // for their images.
            const int gap = qEnvironmentVariableIsSet("NL_ROAD_CHOICE_MS")
                                ? qEnvironmentVariableIntValue("NL_ROAD_CHOICE_MS")
                                : 1000;
            for (int chosen = 1; chosen <= choices; ++chosen) {
                if (chosen > 1)
                    bench::runEventLoopFor(std::chrono::milliseconds(gap));
                for (const auto& light : library.lights) {
                    QVariantMap options = engine->renderOptions(light);
                    options.insert(library.calibration(chosen));
                    engine->sync(light, options);
                }
                request(library.lights, library.lights.front(), true);
            }
        }
        bench::waitForDone([&] { return pending == 0; });
        std::printf("  %7.2f s  lights calibrated: rss %.0f MiB\n",
                    double(started.msecsTo(QDateTime::currentDateTime())) / 1000, bench::statusMiB("VmRSS:"));
        select({library.lightStack}, library.lightStack);
        showFocus(library.lightStack);
        bench::waitForDone([&] { return pending == 0; });
        sinceRendered.start();
        std::printf("  %7.2f s  stack shown: rss %.0f MiB\n",
                    double(started.msecsTo(QDateTime::currentDateTime())) / 1000, bench::statusMiB("VmRSS:"));
    }
    if (failure || !canvas) {
        state.SkipWithError(failure ? qPrintable(failure->localizedDescription()) : "nothing shown");
        return;
    }
    std::atomic<bool> written{false};
    engine->writeQueue()->barrierAsync([&] { written = true; });
    bench::waitForDone([&] { return written.load(); });
    // 10 s and 60 s after the last render, the stack still shown.
    bench::runEventLoopFor(std::chrono::milliseconds(std::max<qint64>(0, 10000 - sinceRendered.elapsed())));
    state.counters["idle_10s_rss_MiB"] = bench::statusMiB("VmRSS:");
    bench::runEventLoopFor(std::chrono::milliseconds(std::max<qint64>(0, 60000 - sinceRendered.elapsed())));
    state.counters["idle_60s_rss_MiB"] = bench::statusMiB("VmRSS:");
    state.counters["lights"] = double(library.lights.size());
    // The requests answered with an image (2 per light and choice, 1 stack).
    state.counters["images"] = answered;
    state.counters["peak_rss_MiB"] = bench::peakRSSMiB(RUSAGE_SELF);
    sampler.stop();
    canvas.reset();
    engine->terminate();
    sampler.print(started);
    std::printf("  load %s\n", bench::loadAverage().c_str());
}
BENCHMARK(BM_AlbumRoad)
    ->ArgName("choices")
    ->Arg(0)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_SirilRoad(benchmark::State& state) {
    if (!prepared(state))
        return;
    const QString siril = bench::sirilProgram(state);
    if (siril.isEmpty())
        return;
    QDir work(sirilFolder());
    work.removeRecursively();
    QDir().mkpath(work.path());
    for (const char* kind : {"bias", "dark", "flat", "light"})
        for (int i = 1, n = countFrames(QString::fromLatin1(kind)); i <= n; ++i) {
            const QString source = bench::framePath(folder(), QString::fromLatin1(kind), i);
            QFile::link(QFileInfo(source).absoluteFilePath(), work.filePath(QFileInfo(source).fileName()));
        }
    QFile script(work.filePath(QStringLiteral("road.ssf")));
    if (!script.open(QIODevice::WriteOnly)) {
        state.SkipWithError("the Siril script could not be written");
        return;
    }
    script.write("requires 0.99.4\nsetext fits\n"
                 "stack bias_ rej s 3 3 -nonorm -out=siril_master_bias\n"
                 "stack dark_ rej s 3 3 -nonorm -out=siril_master_dark\n"
                 "preprocess flat_ -bias=siril_master_bias.fits\n"
                 "stack pp_flat_ rej s 3 3 -norm=mul -out=siril_master_flat\n"
                 "preprocess light_ -dark=siril_master_dark.fits -flat=siril_master_flat.fits\n"
                 "register pp_light_\n"
                 "stack r_pp_light_ rej s 3 3 -norm=addscale -out=siril_road_stack\n");
    script.close();
    const QString memory = work.filePath(QStringLiteral("peak.txt"));
    const bool timed = QFile::exists(QStringLiteral("/usr/bin/time"));
    for (auto _ : state) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments{QStringLiteral("-d"), work.path(), QStringLiteral("-s"), script.fileName()};
        if (timed)
            arguments =
                QStringList{QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("-o"), memory, siril} +
                arguments;
        process.start(timed ? QStringLiteral("/usr/bin/time") : siril, arguments);
        const bool ended = process.waitForFinished(-1);
        const QByteArray output = process.readAll();
        QFile log(work.filePath(QStringLiteral("road.log")));
        if (log.open(QIODevice::WriteOnly | QIODevice::Truncate))
            log.write(output);
        if (!ended || process.exitCode() != 0 ||
            !QFile::exists(work.filePath(QStringLiteral("siril_road_stack.fits")))) {
            std::printf("%s\n", output.right(2000).constData());
            state.SkipWithError("siril-cli failed");
            return;
        }
    }
    QFile peak(memory);
    if (peak.open(QIODevice::ReadOnly))
        state.counters["peak_rss_MiB"] =
            peak.readAll().trimmed().split('\n').last().trimmed().toDouble() / 1024;
    state.counters["frames"] = countFrames(QStringLiteral("bias")) + countFrames(QStringLiteral("dark")) +
                               countFrames(QStringLiteral("flat")) + countFrames(QStringLiteral("light"));
    bench::reportThreads(state, 0, double(std::thread::hardware_concurrency()));
    // Only the stack and the log stay: the calibrated and registered frames are gigabytes.
    for (const QString& name : work.entryList(QDir::Files | QDir::System))
        if (name != QLatin1String("siril_road_stack.fits") && name != QLatin1String("road.log"))
            work.remove(name);
    std::printf("  load %s\n", bench::loadAverage().c_str());
}
BENCHMARK(BM_SirilRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CheckRoadAgainstSiril(benchmark::State& state) {
    const QString theirs = QDir(sirilFolder()).filePath(QStringLiteral("siril_road_stack.fits"));
    if (!QFile::exists(oursPath()) || !QFile::exists(theirs)) {
        state.SkipWithError("nothing to compare: run both roads first");
        return;
    }
    for (auto _ : state) {
        const auto comparison = bench::compareScaled(oursPath(), theirs, 0.99);
        if (!comparison.ours || !comparison.theirs) {
            state.SkipWithError("a stack is unreadable");
            return;
        }
        std::printf("  Siril's stack brought to ours by × %.6f\n", comparison.scale);
        const auto& difference = comparison.difference;
        if (!difference || difference->compared == 0) {
            state.SkipWithError("the stacks differ in size");
            return;
        }
        const bool same = std::abs(difference->median) <= 2;
        std::printf(
            "  ours − Siril: median %.3f ADU, 99 %% within %.3f ADU, largest %.1f over %zu samples: %s\n",
            difference->median, difference->quantile, difference->largest, difference->compared,
            same ? "same" : "DIFFERENT");
        if (!same)
            state.SkipWithError("the stacks differ");
    }
}
BENCHMARK(BM_CheckRoadAgainstSiril)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
