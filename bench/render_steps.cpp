// Adjustment steps through the whole render engine, against a peer that does the same job:
//
//   BM_CalibrateThroughTheEngine  a library with bias, dark and flat master versions (the master
//       files master_bias.fits, master_dark.fits, master_flat.fits: 32-bit float means of each
//       kind) and 20 light versions whose options switch calibration on and name the three
//       masters. All 20 are asked for at once as a batch job asks (RenderEngine::renderForUse: at
//       most the engine's use width in flight, each light's images let go once written); the
//       engine reads each light and the masters, waits for the masters, runs the chain (the
//       masters' means measured on the flat and the bias, then the calibration kernel) and hands
//       back each rendered image, which is written as a 32-bit float FITS file
//       ("nl_engine_light_NNNN.fits", new files, as Siril writes them) in the handler.
//       Options come from memory and no previews are made (Siril makes none); everything else is
//       the engine's own path. Light exposure 120 s, dark 120 s, flat 2 s: the dark is scaled by 1.
//   BM_CalibrateShownThroughTheEngine  the same, the 20 lights requested and resumed at once as a
//       user selecting a night's lights does: their tasks keep every read and calibrated image
//       (what is shown stays), written on a concurrent queue as each arrives.
//   BM_SirilCalibrate  `siril-cli -s` running `preprocess light_ -bias=… -dark=… -flat=…` on the
//       same light files and masters (a folder of links, "siril_engine"); Siril takes the bias out
//       of the light besides the dark and divides by the flat as given, so it gets the same dark
//       and flat masters with the bias taken out ("siril_dark.fits", "siril_flat.fits", made
//       beforehand) and computes what ours does. Skipped when siril-cli is missing
//       (scripts/setup-bench.sh installs it).
//   BM_CheckEngineAgainstSiril  no timing: our calibrated light 1 against Siril's. Siril divides by
//       its flat normalised to another level, so its plane is first brought to ours by one factor
//       (the ratio of the medians, printed); then the median difference must be within 0.5 ADU and
//       99 % of the samples within 1 ADU. Skipped when a file is missing.
//
// Each row runs one iteration; run one process per row for peak memory of that row alone
// (counter peak_rss_MiB: this process's peak for ours, the child's for Siril's) and with the
// frames in the page cache for both. The frames come from NL_CALIBRATION_FRAMES, written by
// nl_skyframes --dither 0 (scripts/bench-render-steps.sh does all of this).
//
//   NL_CALIBRATION_FRAMES=/tmp/sky bench_render_steps --benchmark_filter=CalibrateThroughTheEngine

#include "../tests/model/support/TestLibraryDocument.h"
#include "BenchmarkMain.h"
#include "EngineRows.h"
#include "FrameFiles.h"
#include "MasterFrames.h"
#include "PeerRows.h"
#include "image/fits/FITSWriterEngine.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderSeams.h"
#include "render/engine/RenderTask.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fitsio.h>
#include <mutex>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

constexpr int kLights = 20;
constexpr double kLightExposure = 120, kDarkExposure = 120, kFlatExposure = 2;

QString folder() {
    return bench::frameFolder("NL_CALIBRATION_FRAMES");
}

QString lightPath(int index) {
    return bench::framePath(folder(), QStringLiteral("light"), index);
}

QString masterPath(const char* kind) {
    return bench::masterPath(folder(), QLatin1String(kind));
}

QString oursPath(int index) {
    return QDir(folder()).filePath(
        QStringLiteral("nl_engine_light_%1.fits").arg(index, 4, 10, QLatin1Char('0')));
}

QString sirilFolder() {
    return QDir(folder()).filePath(QStringLiteral("siril_engine"));
}

// Siril subtracts the bias from the light besides the dark, and divides by the flat as it is: it
// is given the dark and the flat with the bias taken out, so that both sides compute
// (L − B − (D − B)) · m / (F − B).
bool makeSirilMaster(const char* kind) {
    const QString target = QDir(folder()).filePath(QStringLiteral("siril_%1.fits").arg(QLatin1String(kind)));
    if (QFile::exists(target))
        return true;
    const auto master = bench::readPlane(masterPath(kind));
    const auto bias = bench::readPlane(masterPath("bias"));
    if (!master || !bias || master->width() != bias->width() || master->height() != bias->height())
        return false;
    const std::uint64_t w = master->width(), h = master->height();
    std::vector<float> difference(w * h);
    PixelBuffer::ReadLock lockMaster(*master);
    PixelBuffer::ReadLock lockBias(*bias);
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x)
            difference[y * w + x] =
                master->data()[y * master->rowStride() + x] - bias->data()[y * bias->rowStride() + x];
    return bench::writeFloatFITS(target, std::int64_t(w), std::int64_t(h), difference.data());
}

bool prepared(benchmark::State& state) {
    static const bool ok = !folder().isEmpty() && QFile::exists(lightPath(kLights)) &&
                           bench::makeMeanMaster(folder(), QStringLiteral("bias")) &&
                           bench::makeMeanMaster(folder(), QStringLiteral("dark")) &&
                           bench::makeMeanMaster(folder(), QStringLiteral("flat")) &&
                           makeSirilMaster("dark") && makeSirilMaster("flat");
    if (!ok)
        state.SkipWithError("NL_CALIBRATION_FRAMES holds no frame set of nl_skyframes");
    return ok;
}

// The library: one version per master file and per light, all on the frames' canvas.
struct Library {
    QTemporaryDir dir;
    std::shared_ptr<test::TestLibraryDocument> document;
    std::shared_ptr<bench::MemoryOptions> options = std::make_shared<bench::MemoryOptions>();
    std::vector<std::shared_ptr<MOVersion>> lights;
    bool ok = false;

    Library() {
        long width = 0, height = 0;
        if (!bench::fitsImageSize(lightPath(1), width, height))
            return;
        document = test::TestLibraryDocument::make(dir.path());
        if (!document)
            return;
        auto context = document->context();
        auto version = [&](const QString& path, const QString& name, double exposure) {
            auto master = contextops::newObject<MOMaster>(context);
            master->setMasterType(1);
            master->setLayerType(1);
            master->setLayerCount(1);
            master->setFile(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), context));
            auto made = contextops::newObject<MOVersion>(context);
            made->setMaster(master);
            made->setVersionNumber(1);
            made->setName(name);
            made->setCanvasWidth(int(width));
            made->setCanvasHeight(int(height));
            made->setExposureDuration(exposure);
            made->setPedestal(0);
            return made;
        };
        context->performAndWait([&] {
            auto bias = version(masterPath("bias"), QStringLiteral("Bias"), 0);
            auto dark = version(masterPath("dark"), QStringLiteral("Dark"), kDarkExposure);
            auto flat = version(masterPath("flat"), QStringLiteral("Flat"), kFlatExposure);
            const QVariantMap calibrate{{"Calibrate.enable", true},
                                        {"Calibrate.biasUUID", bias->uuid()},
                                        {"Calibrate.darkUUID", dark->uuid()},
                                        {"Calibrate.flatUUID", flat->uuid()}};
            for (int i = 1; i <= kLights; ++i) {
                auto light = version(lightPath(i), QStringLiteral("Light %1").arg(i), kLightExposure);
                options->stored[light->uuid()] = calibrate;
                lights.push_back(light);
            }
            ok = bool(context->save());
        });
    }

    std::shared_ptr<render::RenderEngine> engine() {
        auto settings = bench::engineSettings(dir.filePath(QStringLiteral("Stacks")), options);
        return render::RenderEngine::initWithLibraryDocument(document, settings);
    }
};

bool writeImage(const std::shared_ptr<MOImage>& image, const QString& path) {
    FITSWriterEngine writer;
    writer.setOptions({{nli_option::depth, -32}});
    return writer.openURL(QUrl::fromLocalFile(path)) && bool(writer.writeImage(image, nullptr));
}

// Calibrates and writes the 20 lights. `shown`: asked as the canvas asks for a selection, so
// every light's task keeps its read and calibrated images; otherwise as a batch job asks
// (RenderEngine::renderForUse), writing each light in the handler, so that the tasks let their
// images go once written and at most the engine's use width of lights are in flight.
void calibrate(benchmark::State& state, bool shown) {
    if (!prepared(state))
        return;
    static Library library;
    if (!library.ok) {
        state.SkipWithError("the library could not be made");
        return;
    }
    std::int64_t width = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 1; i <= kLights; ++i)
            QFile::remove(oursPath(i));
        auto engine = library.engine();
        width = shown ? std::int64_t(kLights) : engine->useWidth();
        state.ResumeTiming();

        QEventLoop loop;
        std::atomic<int> pending{kLights};
        std::atomic<int> failures{0};
        std::mutex errorMutex;
        std::string firstError;
        auto finishOne = [&] {
            if (--pending == 0)
                dispatch::Queue::main()->async([&loop] { loop.quit(); });
        };
        auto failed = [&](const std::optional<Error>& error) {
            std::lock_guard lock(errorMutex);
            if (failures++ == 0 && error)
                firstError = error->localizedDescription().toStdString();
        };
        if (shown) {
            const auto writes = dispatch::Queue::concurrent(QStringLiteral("Calibrated lights"));
            for (int i = 0; i < kLights; ++i) {
                engine->image(library.lights[std::size_t(i)],
                              [&, i](Expected<std::shared_ptr<MOImage>> answer) {
                                  if (!answer || !*answer) {
                                      failed(answer ? std::nullopt : std::optional<Error>(answer.error()));
                                      finishOne();
                                      return;
                                  }
                                  writes->async([&, i, image = *answer] {
                                      if (!writeImage(image, oursPath(i + 1)))
                                          failed(std::nullopt);
                                      finishOne();
                                  });
                              });
            }
            dispatch::Queue::main()->async([&] {
                for (const auto& light : library.lights) {
                    (void)engine->imageIfDone(light);
                }
            });
        } else {
            for (int i = 0; i < kLights; ++i)
                engine->renderForUse(
                    library.lights[std::size_t(i)], [&, i](Expected<std::shared_ptr<MOImage>> image) {
                        if (!image || !*image)
                            failed(image ? std::nullopt : std::optional<Error>(image.error()));
                        else if (!writeImage(*image, oursPath(i + 1)))
                            failed(std::nullopt);
                        finishOne();
                    });
        }
        loop.exec();

        state.PauseTiming();
        engine->terminate();
        engine.reset();
        state.ResumeTiming();
        if (failures) {
            state.SkipWithError(("a light failed: " + firstError).c_str());
            return;
        }
    }
    state.counters["frames"] = kLights;
    state.counters["lights_at_once"] = double(width);
    bench::reportThreads(state, double(dispatch::defaultWidth()), 0);
    state.counters["peak_rss_MiB"] = bench::peakRSSMiB(RUSAGE_SELF);
    std::printf("  load %s\n", bench::loadAverage().c_str());
}

void BM_CalibrateThroughTheEngine(benchmark::State& state) {
    calibrate(state, false);
}

void BM_CalibrateShownThroughTheEngine(benchmark::State& state) {
    calibrate(state, true);
}

void BM_SirilCalibrate(benchmark::State& state) {
    if (!prepared(state))
        return;
    const QString siril = bench::sirilProgram(state);
    if (siril.isEmpty())
        return;
    QDir work(sirilFolder());
    work.removeRecursively();
    QDir().mkpath(work.path());
    for (int i = 1; i <= kLights; ++i)
        QFile::link(lightPath(i), work.filePath(QFileInfo(lightPath(i)).fileName()));
    QFile::link(masterPath("bias"), work.filePath(QStringLiteral("master_bias.fits")));
    for (const char* kind : {"dark", "flat"}) {
        const QString name = QStringLiteral("siril_%1.fits").arg(QLatin1String(kind));
        QFile::link(QDir(folder()).filePath(name), work.filePath(name));
    }
    QFile script(work.filePath(QStringLiteral("calibrate.ssf")));
    if (!script.open(QIODevice::WriteOnly)) {
        state.SkipWithError("the Siril script could not be written");
        return;
    }
    script.write("requires 0.99.4\nsetext fits\n"
                 "preprocess light_ -bias=master_bias.fits -dark=siril_dark.fits -flat=siril_flat.fits\n");
    script.close();
    for (auto _ : state) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(siril, {QStringLiteral("-d"), work.path(), QStringLiteral("-s"), script.fileName()});
        const bool ended = process.waitForFinished(-1);
        const QByteArray output = process.readAll();
        if (!ended || process.exitCode() != 0 ||
            !QFile::exists(work.filePath(QStringLiteral("pp_light_0001.fits")))) {
            std::printf("%s\n", output.constData());
            state.SkipWithError("siril-cli failed");
            return;
        }
    }
    state.counters["frames"] = kLights;
    bench::reportThreads(state, 0, double(std::thread::hardware_concurrency()));
    state.counters["peak_rss_MiB"] = bench::peakRSSMiB(RUSAGE_CHILDREN);
    std::printf("  load %s\n", bench::loadAverage().c_str());
}

void BM_CheckEngineAgainstSiril(benchmark::State& state) {
    const QString ours = oursPath(1);
    const QString theirs = QDir(sirilFolder()).filePath(QStringLiteral("pp_light_0001.fits"));
    if (!QFile::exists(ours) || !QFile::exists(theirs)) {
        state.SkipWithError("nothing to compare: run both calibrations first");
        return;
    }
    for (auto _ : state) {
        const auto comparison = bench::compareScaled(ours, theirs, 0.99);
        if (!comparison.ours || !comparison.theirs) {
            state.SkipWithError("a calibrated light is unreadable");
            return;
        }
        std::printf("  Siril's plane brought to ours by × %.6f\n", comparison.scale);
        const auto& difference = comparison.difference;
        if (!difference || difference->compared == 0) {
            state.SkipWithError("the calibrated lights differ in size");
            return;
        }
        const bool same = std::abs(difference->median) <= 0.5 && difference->quantile <= 1;
        std::printf("  ours − Siril: median %.3f ADU, 99 %% within %.3f ADU, largest %.1f: %s\n",
                    difference->median, difference->quantile, difference->largest,
                    same ? "same" : "DIFFERENT");
        if (!same) {
            state.SkipWithError("the calibrated lights differ");
            return;
        }
    }
}

BENCHMARK(BM_CalibrateThroughTheEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CalibrateShownThroughTheEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SirilCalibrate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CheckEngineAgainstSiril)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
