// The measuring tools on a 24 Mpx image (6000 × 4000, sky noise and 300 stars): the selection
// statistics of an RGB image (reduced to one gray plane on the compute context, then every
// statistic the probe shows, the half-flux diameter's star search included) against the same
// statistics of an already gray plane; and the cursor values of one pointer move.

#include "analysis/PixelBufferStatistics.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "measure/ProbeAttributesDataSource.h"

#include <cmath>
#include <random>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;

std::shared_ptr<nl::PixelBuffer> skyPlane(unsigned seed) {
    auto buffer = std::make_shared<nl::PixelBuffer>(kWidth, kHeight);
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(1000.0f, 30.0f);
    nl::PixelBuffer::WriteLock lock(*buffer);
    float* data = buffer->mutableData();
    for (std::uint64_t i = 0; i < kHeight * buffer->rowStride(); ++i)
        data[i] = noise(random);
    std::mt19937 place(7);
    std::uniform_real_distribution<double> x(30, kWidth - 30), y(30, kHeight - 30);
    for (int s = 0; s < 300; ++s) {
        const double cx = x(place), cy = y(place);
        for (int j = -8; j <= 8; ++j)
            for (int i = -8; i <= 8; ++i) {
                const auto px = static_cast<std::int64_t>(cx) + i, py = static_cast<std::int64_t>(cy) + j;
                const double dx = double(px) - cx, dy = double(py) - cy;
                data[py * std::int64_t(buffer->rowStride()) + px] +=
                    float(5000 * std::exp(-(dx * dx + dy * dy) / (2 * 1.8 * 1.8)));
            }
    }
    return buffer;
}

const std::shared_ptr<nl::MOImage>& rgbImage() {
    static const auto image = nl::MOImage::initRGBImage({skyPlane(1), skyPlane(2), skyPlane(3)});
    return image;
}

// The probe's statistics of a whole RGB image: the gray reduction, then every value it shows.
void BM_SelectionStatisticsRGB(benchmark::State& state) {
    const auto layer = rgbImage()->activeLayer();
    for (auto _ : state) {
        const auto plane = nl::statisticsPlane(*layer);
        const auto statistics = nl::selectionStatistics(plane, std::nullopt, nl::kAbsentSample);
        benchmark::DoNotOptimize(statistics.imghfd);
    }
}
BENCHMARK(BM_SelectionStatisticsRGB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same values of one plane that is already gray.
void BM_GrayPlaneStatistics(benchmark::State& state) {
    const auto plane = nl::statisticsPlane(*rgbImage()->activeLayer());
    for (auto _ : state) {
        nl::PixelBufferStatistics statistics(plane);
        benchmark::DoNotOptimize(statistics.npix() + statistics.min() + statistics.max() + statistics.mean() +
                                 statistics.stdev() + statistics.hmedian() + statistics.hmad() +
                                 statistics.hfd());
    }
}
BENCHMARK(BM_GrayPlaneStatistics)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cursor values of one pointer move over the RGB image.
void BM_CursorValues(benchmark::State& state) {
    const auto& image = *rgbImage();
    double x = 0;
    for (auto _ : state) {
        x = x > 5990 ? 0 : x + 1.25;
        benchmark::DoNotOptimize(nl::cursorValues(image, {x, 1999.5}).value);
    }
}
BENCHMARK(BM_CursorValues)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
