// What the plate-solver sheets add to the work they hand on, each beside the bare work in the same
// run: the star positions of a 4096 × 4096 generated light beside the bare centroid search, the
// image as a FITS file (written to a temporary file and read back) beside a bare FITS write to the
// same folder (and beside a bare write read back), and the button rules of 1,000 versions and 1,000 hints
// beside one loop over the hints.

#include "BenchmarkMain.h"
#include "analysis/CentroidFinder.h"
#include "analysis/PeakFinder.h"
#include "analysis/PixelBufferStatistics.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/fits/FITSWriterEngine.h"
#include "solversheets/RemoteSolves.h"
#include "solversheets/SolverHints.h"
#include "support/sky/SkyGenerator.h"

#include <QDir>
#include <QFile>
#include <QUuid>

namespace {

using namespace nl::test;

constexpr std::int64_t kSize = 4096;

const std::shared_ptr<nl::PixelBuffer>& plane() {
    static const std::shared_ptr<nl::PixelBuffer> made = [] {
        sky::Sensor sensor;
        sensor.width = kSize;
        sensor.height = kSize;
        sky::Scene scene;
        scene.stars = sky::Scene::randomStars(7, 400, kSize, kSize, 500, 8000, 3.2, 20, 30);
        const sky::SkyGenerator generator(sensor, scene, 7);
        const sky::Frame frame = generator.generate(sky::frameSpec(sky::FrameKind::Light, 60));
        auto buffer = std::make_shared<nl::PixelBuffer>(kSize, kSize);
        std::size_t i = 0;
        buffer->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* p) { *p = frame.counts[i++]; });
        return buffer;
    }();
    return made;
}

void BM_StarPositionData(benchmark::State& state) {
    const auto& p = plane();
    for (auto _ : state) {
        auto data = nl::starPositionData(p, QStringLiteral("light"));
        if (!data) {
            state.SkipWithError("no star positions");
            return;
        }
        benchmark::DoNotOptimize(data->data());
    }
}
BENCHMARK(BM_StarPositionData)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareCentroidSearch(benchmark::State& state) {
    const auto& p = plane();
    for (auto _ : state) {
        nl::PeakFinder finder(p);
        auto found = nl::CentroidFinder::findCentroidsWithPeakFinder(finder, 6);
        if (!found || !*found) {
            state.SkipWithError("no centroids");
            return;
        }
        benchmark::DoNotOptimize((*found)->points());
    }
}
BENCHMARK(BM_BareCentroidSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FITSImageData(benchmark::State& state) {
    const auto image = nl::MOImage::initGrayImage(plane());
    for (auto _ : state) {
        auto data = nl::fitsImageData(image);
        if (!data) {
            state.SkipWithError(data.error().localizedDescription().toStdString().c_str());
            return;
        }
        benchmark::DoNotOptimize(data->data());
    }
}
BENCHMARK(BM_FITSImageData)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareFITSWrite(benchmark::State& state) {
    const auto image = nl::MOImage::initGrayImage(plane());
    const QString path =
        QDir(QDir::tempPath())
            .filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral("_bare.fits"));
    for (auto _ : state) {
        nl::FITSWriterEngine writer;
        if (!writer.openURL(QUrl::fromLocalFile(path)) ||
            !writer.writeImage(image, std::make_shared<nl::NLIImageMetadata>()) || !writer.close()) {
            state.SkipWithError("the bare write failed");
            return;
        }
        QFile::remove(path);
    }
}
BENCHMARK(BM_BareFITSWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare write and reading the file back, which is what the sheet adds besides the temporary
// file: on a machine whose file reads are slow this, not the sheet, is the difference.
void BM_BareFITSWriteAndRead(benchmark::State& state) {
    const auto image = nl::MOImage::initGrayImage(plane());
    const QString path =
        QDir(QDir::tempPath())
            .filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral("_read.fits"));
    for (auto _ : state) {
        nl::FITSWriterEngine writer;
        if (!writer.openURL(QUrl::fromLocalFile(path)) ||
            !writer.writeImage(image, std::make_shared<nl::NLIImageMetadata>()) || !writer.close()) {
            state.SkipWithError("the bare write failed");
            return;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            state.SkipWithError("the file could not be read");
            return;
        }
        const QByteArray bytes = file.readAll();
        benchmark::DoNotOptimize(bytes.data());
        file.close();
        QFile::remove(path);
    }
}
BENCHMARK(BM_BareFITSWriteAndRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 versions, each with one hint of its own: covered, and every version must be looked up.
struct Rules {
    std::vector<nl::WCSHint> hints;
    std::vector<nl::SolveTarget> targets;
    Rules() {
        for (int i = 0; i < 1000; ++i) {
            const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
            targets.push_back({uuid, QUuid::createUuid().toString(QUuid::WithoutBraces)});
            hints.push_back(
                {double(i) * 0.3, 10, QStringLiteral("h"),
                 std::make_shared<nl::VersionHintSnapshot>(uuid, std::nullopt, -999, -999, std::nullopt)});
        }
    }
};

void BM_ButtonRules(benchmark::State& state) {
    const Rules rules;
    for (auto _ : state) {
        const auto answer = nl::hintButtonRules(rules.hints, rules.targets);
        if (!answer.covered) {
            state.SkipWithError("not covered");
            return;
        }
        benchmark::DoNotOptimize(answer.matchAllEnabled);
    }
}
BENCHMARK(BM_ButtonRules)->Unit(benchmark::kMicrosecond);

void BM_LoopOverHints(benchmark::State& state) {
    const Rules rules;
    for (auto _ : state) {
        std::size_t named = 0;
        for (const nl::WCSHint& hint : rules.hints)
            named += !nl::hintVersionUUID(hint).isEmpty();
        benchmark::DoNotOptimize(named);
    }
}
BENCHMARK(BM_LoopOverHints)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    nl::MOChannel::setStatisticsClass(nl::PixelBufferStatistics::statisticsClass());
    (void)plane(); // generated before any timing
    return nl::bench::runBenchmarks(argc, argv);
}
