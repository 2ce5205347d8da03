// Star detection at full size, beside independent programs timed in the same run:
//   peaks and centroids of a 6000 × 4000 generated light (background, threshold, candidates,
//   labelling, reduction, centroids; up to 100 000 peaks) against sep's Background + extract;
//   labelling of a 24 Mpx mask against scipy.ndimage.label with a 3 × 3 structure.
// The peers' times are measured inside python (best of three) and reported as manual times.
// BM_PeaksAndCentroids runs after a warm-up search, so that the memory it recycles is in use as
// in a session that has searched before; BM_PeaksAndCentroidsCold empties the storage pool
// before every search, which then pays for new memory as the first search of a session does.

#include "BenchmarkMain.h"
#include "PythonPeer.h"
#include "analysis/CentroidFinder.h"
#include "analysis/PeakFinder.h"
#include "analysis/StructureDetector.h"
#include "platform/compute/StoragePool.h"
#include "support/sky/SkyGenerator.h"

#include <optional>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

namespace {

using namespace nl::test;

constexpr std::int64_t kWidth = 6000;
constexpr std::int64_t kHeight = 4000;

struct Field {
    std::shared_ptr<nl::PixelBuffer> plane;
    std::vector<std::uint8_t> mask;
    QTemporaryDir dir;
    QString planePath, maskPath;
};

const Field& field() {
    static Field* f = [] {
        auto* f = new Field;
        sky::Sensor sensor;
        sensor.width = kWidth;
        sensor.height = kHeight;
        sky::Scene scene;
        scene.stars = sky::Scene::randomStars(5, 5000, kWidth, kHeight, 60, 13000, 3.5, 12, 8);
        const sky::SkyGenerator generator(sensor, scene, 5);
        const sky::Frame frame = generator.generate(sky::frameSpec(sky::FrameKind::Light, 60));
        f->plane = std::make_shared<nl::PixelBuffer>(kWidth, kHeight);
        std::size_t i = 0;
        f->plane->mutableDataUsingBlock(
            [&](std::int64_t, std::int64_t, float* p) { *p = frame.counts[i++]; });
        // The mask of samples 3 noise units above the sky: stars and many small noise objects.
        f->mask.resize(frame.counts.size());
        for (std::size_t k = 0; k < frame.counts.size(); ++k)
            f->mask[k] = frame.counts[k] > 1600 + 3 * 25 ? 1 : 0;
        f->planePath = f->dir.filePath("plane.f32");
        f->maskPath = f->dir.filePath("mask.u8");
        QFile plane(f->planePath);
        if (plane.open(QIODevice::WriteOnly)) {
            nl::PixelBuffer::ReadLock lock(*f->plane);
            plane.write(reinterpret_cast<const char*>(f->plane->data()), kWidth * kHeight * 4);
        }
        QFile mask(f->maskPath);
        if (mask.open(QIODevice::WriteOnly))
            mask.write(reinterpret_cast<const char*>(f->mask.data()), static_cast<qint64>(f->mask.size()));
        return f;
    }();
    return *f;
}

std::optional<double> pythonSeconds(const QString& body) {
    const QString script = QStringLiteral("import time, numpy as np\n%1\nprint(best)\n").arg(body);
    return nl::bench::pythonSeconds({QStringLiteral("-c"), script});
}

void BM_PeaksAndCentroids(benchmark::State& state) {
    const Field& f = field();
    std::size_t count = 0;
    for (auto _ : state) {
        nl::PeakFinder finder(f.plane);
        finder.setLimit(100000);
        auto centroids = nl::CentroidFinder::findCentroidsWithPeakFinder(finder, 7);
        count = centroids && *centroids ? (*centroids)->count() : 0;
    }
    state.counters["stars"] = static_cast<double>(count);
}
BENCHMARK(BM_PeaksAndCentroids)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

void BM_PeaksAndCentroidsCold(benchmark::State& state) {
    const Field& f = field();
    std::size_t count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        nl::compute::StoragePool::shared().purge();
        state.ResumeTiming();
        nl::PeakFinder finder(f.plane);
        finder.setLimit(100000);
        auto centroids = nl::CentroidFinder::findCentroidsWithPeakFinder(finder, 7);
        count = centroids && *centroids ? (*centroids)->count() : 0;
    }
    state.counters["stars"] = static_cast<double>(count);
}
BENCHMARK(BM_PeaksAndCentroidsCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SepExtract(benchmark::State& state) {
    static const auto seconds = pythonSeconds(
        QStringLiteral("import sep\n"
                       "data = np.fromfile('%1', dtype=np.float32).reshape(%2, %3).astype(np.float64)\n"
                       "best = 1e9\n"
                       "for _ in range(3):\n"
                       "    t0 = time.perf_counter()\n"
                       "    bkg = sep.Background(data)\n"
                       "    sep.set_extract_pixstack(5000000)\n"
                       "    objects = sep.extract(data - bkg, 5.0, err=bkg.globalrms)\n"
                       "    best = min(best, time.perf_counter() - t0)\n")
            .arg(field().planePath)
            .arg(kHeight)
            .arg(kWidth));
    nl::bench::reportPeerSeconds(state, seconds, "python3 with numpy and sep is not installed");
}
BENCHMARK(BM_SepExtract)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_Labelling(benchmark::State& state) {
    const Field& f = field();
    for (auto _ : state) {
        auto detector = nl::StructureDetector::initWithBMask(f.mask, kWidth, kHeight);
        benchmark::DoNotOptimize(detector);
        state.counters["objects"] = detector ? static_cast<double>((*detector)->objectCount()) : 0;
    }
}
BENCHMARK(BM_Labelling)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScipyLabel(benchmark::State& state) {
    static const auto seconds =
        pythonSeconds(QStringLiteral("from scipy import ndimage\n"
                                     "mask = np.fromfile('%1', dtype=np.uint8).reshape(%2, %3) != 0\n"
                                     "s = np.ones((3, 3), dtype=int)\n"
                                     "best = 1e9\n"
                                     "for _ in range(3):\n"
                                     "    t0 = time.perf_counter()\n"
                                     "    ndimage.label(mask, structure=s)\n"
                                     "    best = min(best, time.perf_counter() - t0)\n")
                          .arg(field().maskPath)
                          .arg(kHeight)
                          .arg(kWidth));
    nl::bench::reportPeerSeconds(state, seconds, "python3 with numpy and scipy is not installed");
}
BENCHMARK(BM_ScipyLabel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // for the python processes
    return nl::bench::runBenchmarks(argc, argv);
}
