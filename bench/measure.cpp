// The measuring tools on a 24 Mpx image (6000 × 4000, sky noise and 300 stars): the selection
// statistics of an RGB image (reduced to one gray plane straight from the three channels, then
// every statistic the probe shows, the half-flux diameter's star search included), of a
// 1000 × 1000 selection of it, and, for comparison, with the reduction through the compute
// library's colour texture and grayscale filter, against the same statistics of an already gray
// plane (the baseline); the cursor values of one pointer move (BM_CursorValues), and the same
// move as a canvas notification routed through a shown measure inspector to its probe
// (BM_RoutedMouseMove: the bus, the inspector's conditions, the probe's values and its rest
// measurement rescheduled). Each statistics row reports the peak resident memory it added
// ("peakMiB").
//
//   bench_measure [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"
#include "ImageRenderer.h"
#include "OffscreenApplication.h"
#include "ProcessMemory.h"
#include "analysis/PixelBufferStatistics.h"
#include "compute/NLCContext.h"
#include "compute/NLCLayerTextureProvider.h"
#include "compute/NLCPixelBufferTextureConsumer.h"
#include "compute/NLCPointTextureFilters.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "inspectors/MeasureInspectorViewController.h"
#include "measure/ProbeAttributesDataSource.h"

#include <cmath>
#include <cstdio>
#include <random>

#include <QTemporaryDir>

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

// Runs `body` for every iteration and reports the peak resident memory above the start.
template <class Body>
void measuredLoop(benchmark::State& state, Body&& body) {
    const double start = nl::bench::statusMiB("VmRSS:");
    nl::bench::resetPeakResident();
    for (auto _ : state)
        body();
    state.counters["peakMiB"] = nl::bench::statusMiB("VmHWM:") - start;
}

// The probe's statistics of a whole RGB image: the gray reduction, then every value it shows.
void BM_SelectionStatisticsRGB(benchmark::State& state) {
    const auto layer = rgbImage()->activeLayer();
    measuredLoop(state, [&] {
        const auto statistics = nl::selectionStatistics(*layer, std::nullopt, nl::kAbsentSample);
        benchmark::DoNotOptimize(statistics.imghfd);
    });
}
BENCHMARK(BM_SelectionStatisticsRGB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same of a 1000 × 1000 selection: only the selection and its margin are reduced.
void BM_SelectionStatisticsRGB1000(benchmark::State& state) {
    const auto layer = rgbImage()->activeLayer();
    measuredLoop(state, [&] {
        const auto statistics =
            nl::selectionStatistics(*layer, nl::Rect::make(2500, 1500, 1000, 1000), nl::kAbsentSample);
        benchmark::DoNotOptimize(statistics.imghfd);
    });
}
BENCHMARK(BM_SelectionStatisticsRGB1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The gray plane through the compute library: the layer's RGBA32Float texture, the grayscale
// filter and the read-back.
std::shared_ptr<nl::PixelBuffer> grayThroughTextures(const nl::MOLayer& layer) {
    const auto context = nl::NLCContext::sharedContext();
    auto provider = std::make_shared<nl::NLCLayerTextureProvider>(context, layer, true);
    auto gray = nl::NLCGrayscaleTextureFilter::initWithContext(context);
    gray->setProvider(provider);
    nl::NLCPixelBufferTextureConsumer consumer(context, 0);
    consumer.setProvider(gray);
    return consumer.pixelBuffer();
}

// For comparison: the whole-image statistics with the reduction through textures.
void BM_SelectionStatisticsRGBThroughTextures(benchmark::State& state) {
    const auto layer = rgbImage()->activeLayer();
    measuredLoop(state, [&] {
        nl::PixelBufferStatistics statistics(grayThroughTextures(*layer));
        benchmark::DoNotOptimize(statistics.npix() + statistics.min() + statistics.max() + statistics.mean() +
                                 statistics.stdev() + statistics.hmedian() + statistics.hmad() +
                                 statistics.hfd());
    });
}
BENCHMARK(BM_SelectionStatisticsRGBThroughTextures)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same values of one plane that is already gray.
void BM_GrayPlaneStatistics(benchmark::State& state) {
    const auto plane = nl::statisticsPlane(*rgbImage()->activeLayer());
    measuredLoop(state, [&] {
        nl::PixelBufferStatistics statistics(plane);
        benchmark::DoNotOptimize(statistics.npix() + statistics.min() + statistics.max() + statistics.mean() +
                                 statistics.stdev() + statistics.hmedian() + statistics.hmad() +
                                 statistics.hfd());
    });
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

// The canvas of the routed moves: nothing reaches it.
class NoCanvas final : public nl::inspectors::MeasureCanvas {
public:
    void removeAllBoxes() override {}
    void showMarkers(const nl::document::MarkerProvider&, const std::shared_ptr<nl::MOImage>&) override {}
    void removeAllCrosses() override {}
    double starMagnitudeLimit() const override { return 12; }
};

// A library of one version rendered as the RGB image, focused, and a shown measure inspector.
struct Routing {
    QTemporaryDir dir;
    std::shared_ptr<nl::bench::ImageRenderer> renderer = std::make_shared<nl::bench::ImageRenderer>();
    std::shared_ptr<nl::document::LibraryDocument> document;
    std::shared_ptr<nl::MOVersion> version;
    std::unique_ptr<nl::inspectors::MeasureInspectorViewController> inspector;
};

Routing* g_routing = nullptr;

Routing* routing() {
    static Routing* made = g_routing = [] {
        auto* r = new Routing;
        r->renderer->shown = rgbImage();
        auto library = nl::bench::newOneVersionDocument(r->dir.filePath(QStringLiteral("Bench.nllibrary")),
                                                        r->renderer, QStringLiteral("Stars"));
        if (!library) {
            std::fprintf(stderr, "bench_measure: no library: %s\n",
                         qPrintable(library.error().debugDescription()));
            return static_cast<Routing*>(nullptr);
        }
        r->document = library->document;
        r->version = library->version;
        r->document->setFocusedVersion(r->version);
        r->inspector = std::make_unique<nl::inspectors::MeasureInspectorViewController>(r->document);
        r->inspector->setCanvas(std::make_shared<NoCanvas>());
        r->inspector->view()->resize(300, 800);
        r->inspector->view()->show();
        return r;
    }();
    return made;
}

// One pointer move over the RGB image as the canvas posts it, routed to the probe.
void BM_RoutedMouseMove(benchmark::State& state) {
    auto* r = routing();
    if (!r) {
        state.SkipWithError("no library");
        return;
    }
    double x = 0;
    for (auto _ : state) {
        x = x > 5990 ? 0 : x + 1.25;
        r->document->postDidCanvasViewMouseMovedNotification(nullptr, r->version, QPointF(x, 1999.5));
    }
    if (r->inspector->probeAttributesDataSource()->stringValue(QStringLiteral("value")).isEmpty())
        state.SkipWithError("the probe shows no value");
}
BENCHMARK(BM_RoutedMouseMove)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    nl::bench::OffscreenApplication application(argc, argv);
    const int result = nl::bench::runBenchmarks(argc, argv);
    if (g_routing && g_routing->inspector)
        g_routing->inspector->removeObservers();
    return result;
}
