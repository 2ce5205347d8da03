// Frames of the canvas view: a 6000 × 4000 RGB32 image in a 1600 × 1000 view, rendered whole into
// an image of the view's size in device pixels at device pixel ratios 1 and 2, at fit and at
// magnifications 0.5, 1, 4 and 20 (centred), without overlays and with an overlay load: 14 × 117
// labelled catalog objects over the image, a grid of up to 20 lines with labels (cut to the view
// as the controller cuts them), and 50 markers.
// Baseline: one bare QPainter::drawImage of the same source rectangle into the same target, with
// the view's sampling (smooth below magnification 1, nearest above).
// With overlays each frame follows a change of the markers, so the view redraws the marker layers'
// pictures and shadows and keeps the WCS layer's; "AllRedrawn" frames change the WCS layer's
// content as well, so that every layer is drawn anew; "Scroll" frames move the view by 20 points
// and hand the grid over anew, as scrolling with the grid on does, back to back ("Scroll") or at
// the screen's pace with idle turns between the frames ("Drag").
// Counters: the magnification, allocations of 1 MiB or more per frame (the view keeps its
// buffers, so 0 once warm), and catalog and grid tiles painted per frame (0 once the tiles in view
// are kept).
//
//   bench_canvas_view [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"
#include "canvas/CanvasView.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>
#include <QPainter>

// Counts large allocations while asked, passing every call on to the C library.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
std::atomic<bool> counting{false};
std::atomic<long> largeAllocations{0};
constexpr std::size_t large = std::size_t(1) << 20;
void note(std::size_t bytes) {
    if (counting.load(std::memory_order_relaxed) && bytes >= large)
        largeAllocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" void* malloc(std::size_t bytes) {
    note(bytes);
    return __libc_malloc(bytes);
}
extern "C" void* calloc(std::size_t n, std::size_t bytes) {
    note(n * bytes);
    return __libc_calloc(n, bytes);
}
extern "C" void* realloc(void* p, std::size_t bytes) {
    note(bytes);
    return __libc_realloc(p, bytes);
}

namespace {

using namespace nl;

constexpr int viewWidth = 1600;
constexpr int viewHeight = 1000;
// Magnifications of the rows; 0 is fit.
constexpr float magnifications[] = {0, 0.5f, 1, 4, 20};

QImage makeFrame() {
    QImage image(6000, 4000, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int v = (x * 7 + y * 13) & 0xFF;
            row[x] = qRgb(v, 255 - v, (x ^ y) & 0xFF);
        }
    }
    return image;
}

const QImage& frame() {
    static const QImage image = makeFrame();
    return image;
}

// The overlay load: 14 kinds × 117 labelled catalog objects over the whole image, handed to the
// view as its overlay objects (all kinds and their labels shown), a grid of 12 meridians and 8
// parallels of 40 points each with a label per line, and 50 markers over the visible part.
void addCatalogLoad(canvas::CanvasView& view) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> x(0, 6000);
    std::uniform_real_distribution<double> y(0, 4000);
    std::uniform_real_distribution<double> radius(3, 12);
    view.setOverlayObjectType(0x1FFF800 | canvas::OverlayObjectType::GridPaths |
                              canvas::OverlayObjectType::GridLabels);
    view.setSymbolMask(0x1FFF800);
    view.setLabelMask(0x1FFF800);
    for (canvas::CatalogKind kind : canvas::allCatalogKinds) {
        const int k = static_cast<int>(kind);
        const QColor color = QColor::fromHsv((k * 360) / canvas::catalogKindCount, 200, 255);
        for (int i = 0; i < 117; ++i) {
            const double r = radius(random);
            canvas::OverlayObject object;
            object.type = canvas::overlayObjectType(kind);
            object.point = {x(random), y(random)};
            object.r = object.r2 = r / 4;
            object.r1 = r * 0.15;
            object.a = r * 0.4;
            object.b = r * 0.2;
            object.pa = 30;
            object.mag = 10;
            object.label =
                canvas::OverlayLabel::styled(QStringLiteral("NGC %1").arg(k * 1000 + i), color, 10);
            view.addOverlayObject(std::move(object));
        }
    }
}

// The grid as the controller hands it over after each scroll: paths and labels anew, each line
// only as far as its steps cross the visible part of the image (a line of 40 steps over the whole
// image, cut to the steps that reach the view, lines wholly outside it left out), so that a scroll
// grows or shortens the lines at the view's edges.
void addGrid(canvas::CanvasView& view) {
    view.removeAllBezierPaths();
    view.removeAllLabels();
    const Rect visible = view.visibleImageBounds();
    // The steps j - 1 → j of a line whose extent along it, [a(j - 1), a(j)], meets [lo, hi].
    auto line = [](auto point, double lo, double hi) {
        QPainterPath path;
        int first = -1;
        int last = -1;
        for (int j = 1; j <= 40; ++j) {
            const double a = point(j - 1).second;
            const double b = point(j).second;
            if (std::max(a, b) >= lo && std::min(a, b) <= hi) {
                if (first < 0)
                    first = j - 1;
                last = j;
            }
        }
        if (first < 0)
            return path;
        path.moveTo(point(first).first);
        for (int j = first + 1; j <= last; ++j)
            path.lineTo(point(j).first);
        return path;
    };
    for (int i = 0; i < 12; ++i) {
        const double x0 = 250 + i * 500;
        if (x0 + 40 < visible.minX() || x0 - 40 > visible.maxX())
            continue;
        auto point = [&](int j) {
            const double y = -200 + j * 110;
            return std::pair{QPointF(x0 + 40 * std::sin(j * 0.1), y), y};
        };
        view.addBezierPath(line(point, visible.minY(), visible.maxY()));
        view.addLabel({x0, visible.minY() + 16}, QStringLiteral("%1h 12m").arg(i));
    }
    for (int i = 0; i < 8; ++i) {
        const double y0 = 250 + i * 500;
        if (y0 + 30 < visible.minY() || y0 - 30 > visible.maxY())
            continue;
        auto point = [&](int j) {
            const double x = -200 + j * 160;
            return std::pair{QPointF(x, y0 + 30 * std::cos(j * 0.1)), x};
        };
        view.addBezierPath(line(point, visible.minX(), visible.maxX()));
        view.addLabel({visible.maxX() - 64, y0}, QStringLiteral("+%1° 30′").arg(i));
    }
}

void addMarkers(canvas::CanvasView& view) {
    std::mt19937 random(11);
    const Rect visible = view.visibleImageBounds();
    std::uniform_real_distribution<double> ix(std::max(0.0, visible.minX()),
                                              std::min(6000.0, visible.maxX()));
    std::uniform_real_distribution<double> iy(std::max(0.0, visible.minY()),
                                              std::min(4000.0, visible.maxY()));
    for (int i = 0; i < 16; ++i) {
        view.addCross({ix(random), iy(random)});
        view.addBox({ix(random), iy(random)}, QStringLiteral("box %1").arg(i));
        view.addRectangle(Rect::make(ix(random), iy(random), 40, 30), QStringLiteral("rect %1").arg(i));
    }
    view.setMarquee(Rect::make(ix(random), iy(random), 120, 80));
    view.addReticle({ix(random), iy(random)}, 10, QStringLiteral("M 31"));
}

void addOverlayLoad(canvas::CanvasView& view) {
    addCatalogLoad(view);
    addGrid(view);
    addMarkers(view);
}

struct Setup {
    canvas::CanvasView view;
    QImage target;
    double shownMs = 0; // the first frame with the overlays: every tile in view painted in it

    Setup(float m, double ratio, bool overlays) {
        view.setSettings(canvas::CanvasSettings{.animationDisabled = true});
        view.resize(viewWidth, viewHeight);
        view.show();
        view.setImage(frame());
        render(ratio); // takes the ratio
        if (m > 0) {
            view.setMagnification(m);
            const Size document = view.viewGeometry().document;
            const Rect visible = view.viewGeometry().visibleRect();
            view.setScrollOrigin(
                {(document.width - visible.size.width) / 2, (document.height - visible.size.height) / 2});
        }
        if (overlays)
            addOverlayLoad(view);
        const auto began = std::chrono::steady_clock::now();
        render(ratio); // makes the levels and the layer pictures
        shownMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    }

    void render(double ratio) {
        const QSize size = view.viewport()->size() * ratio;
        if (target.size() != size) {
            target = QImage(size, QImage::Format_ARGB32_Premultiplied);
            target.setDevicePixelRatio(ratio);
        }
        view.viewport()->render(&target);
    }
};

void frames(benchmark::State& state, bool overlays, bool redrawAll = false) {
    const float m = magnifications[state.range(0)];
    const double ratio = double(state.range(1));
    Setup setup(m, ratio, overlays);
    long frameCount = 0;
    const std::uint64_t tilesBefore = setup.view.catalogTiles().paintedCount();
    const std::uint64_t gridTilesBefore = setup.view.gridTiles().paintedCount();
    largeAllocations = 0;
    counting = true;
    for (auto _ : state) {
        // With overlays, every frame is one after a change of the markers: no layer picture is
        // kept from the frame before.
        if (overlays)
            setup.view.setHideMarquee(false);
        if (redrawAll)
            (void)setup.view.overlay(canvas::CanvasLayer::WcsOverlay);
        setup.view.markForDisplay();
        setup.render(ratio);
        benchmark::DoNotOptimize(setup.target.constBits());
        ++frameCount;
    }
    counting = false;
    state.counters["m"] = setup.view.magnification();
    state.counters["large_allocs_per_frame"] = double(largeAllocations) / double(std::max(1L, frameCount));
    state.counters["tiles_per_frame"] =
        double(setup.view.catalogTiles().paintedCount() - tilesBefore) / double(std::max(1L, frameCount));
    state.counters["grid_tiles_per_frame"] =
        double(setup.view.gridTiles().paintedCount() - gridTilesBefore) / double(std::max(1L, frameCount));
}

void BM_CanvasFrame(benchmark::State& state) {
    frames(state, false);
}

void BM_CanvasFrameWithOverlays(benchmark::State& state) {
    frames(state, true);
}

// As a scroll makes it: the WCS layer's content changes too, and every layer is drawn anew.
void BM_CanvasFrameWithOverlaysAllRedrawn(benchmark::State& state) {
    frames(state, true, true);
}

// Scrolling with the overlays on, as a drag or the wheel does it: every frame moves the view by 20
// points (back and forth over 30 steps, right and down), and the grid is handed over anew as the
// controller does after each scroll; the markers stay. A run is one such drag from a view just
// shown (60 frames): the way out brings new tiles into view, the way back finds them kept.
// Counter: the slowest frame of the run (max_frame_ms).
void BM_CanvasScrollWithOverlays(benchmark::State& state) {
    const float m = magnifications[state.range(0)];
    const double ratio = double(state.range(1));
    Setup setup(m, ratio, true);
    const Point start = setup.view.scrollOrigin();
    const double step = 20 / double(setup.view.magnification());
    long frameCount = 0;
    const std::uint64_t tilesBefore = setup.view.catalogTiles().paintedCount();
    const std::uint64_t gridTilesBefore = setup.view.gridTiles().paintedCount();
    largeAllocations = 0;
    counting = true;
    double slowest = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        const long i = frameCount % 60;
        const double k = double(i < 30 ? i : 60 - i);
        setup.view.setScrollOrigin({start.x + k * step, start.y - k * step});
        addGrid(setup.view);
        setup.render(ratio);
        benchmark::DoNotOptimize(setup.target.constBits());
        ++frameCount;
        slowest = std::max(
            slowest,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
    state.counters["max_frame_ms"] = slowest;
    counting = false;
    state.counters["m"] = setup.view.magnification();
    state.counters["large_allocs_per_frame"] = double(largeAllocations) / double(std::max(1L, frameCount));
    state.counters["tiles_per_frame"] =
        double(setup.view.catalogTiles().paintedCount() - tilesBefore) / double(std::max(1L, frameCount));
    state.counters["grid_tiles_per_frame"] =
        double(setup.view.gridTiles().paintedCount() - gridTilesBefore) / double(std::max(1L, frameCount));
}

// The same drag paced as the screen paces it: a frame every 16.7 ms, the view's idle turns painting
// the tiles around it in between (as its idle timer does, 3 ms at a time, until the next frame is
// due or none is left). A frame is timed from the scroll to the rendered picture, as in the row
// above. Counters as there, tiles painted ahead between frames apart (tiles_ahead_per_frame,
// grid_tiles_ahead_per_frame; by the idle turns or by the view's worker), and the run's median and
// 95th-percentile frames (median_frame_ms, p95_frame_ms), and tiles left out of a frame for the
// worker to paint (left_out_per_frame, both sheets, counted at each frame); shown_ms is the frame
// that showed the view with its overlays, before the drag (the levels made, every tile in view
// painted, the worker starting on the rings around them). The drag starts at once
// after the view is shown (settled:0), or once the tiles around it are painted (settled:1: its idle
// turns found nothing left to paint, and its worker had half a second).
void BM_CanvasDragWithOverlays(benchmark::State& state) {
    const float m = magnifications[state.range(0)];
    const double ratio = double(state.range(1));
    Setup setup(m, ratio, true);
    if (state.range(2) != 0) {
        while (setup.view.prefetchTiles(std::chrono::milliseconds(3))) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const Point start = setup.view.scrollOrigin();
    const double step = 20 / double(setup.view.magnification());
    constexpr auto slot = std::chrono::microseconds(16'667);
    long frameCount = 0;
    const canvas::OverlayTiles& catalog = setup.view.catalogTiles();
    const canvas::OverlayTiles& grid = setup.view.gridTiles();
    const std::uint64_t tilesBefore = catalog.paintedCount();
    const std::uint64_t gridTilesBefore = grid.paintedCount();
    const std::uint64_t aheadBefore = catalog.prefetchedCount();
    const std::uint64_t gridAheadBefore = grid.prefetchedCount();
    const std::uint64_t leftOutBefore = catalog.leftOutCount() + grid.leftOutCount();
    largeAllocations = 0;
    counting = true;
    std::vector<double> frameTimes;
    frameTimes.reserve(60);
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        const long i = frameCount % 60;
        const double k = double(i < 30 ? i : 60 - i);
        setup.view.setScrollOrigin({start.x + k * step, start.y - k * step});
        addGrid(setup.view);
        setup.render(ratio);
        benchmark::DoNotOptimize(setup.target.constBits());
        ++frameCount;
        const auto rendered = std::chrono::steady_clock::now();
        frameTimes.push_back(std::chrono::duration<double, std::milli>(rendered - began).count());
        state.PauseTiming();
        const auto due = began + slot;
        while (std::chrono::steady_clock::now() + std::chrono::milliseconds(3) < due &&
               setup.view.prefetchTiles(std::chrono::milliseconds(3))) {
        }
        std::this_thread::sleep_until(due);
        state.ResumeTiming();
    }
    counting = false;
    std::sort(frameTimes.begin(), frameTimes.end());
    auto quantile = [&](double q) {
        return frameTimes.empty() ? 0.0 : frameTimes[std::size_t(q * double(frameTimes.size() - 1) + 0.5)];
    };
    state.counters["median_frame_ms"] = quantile(0.5);
    state.counters["p95_frame_ms"] = quantile(0.95);
    state.counters["max_frame_ms"] = quantile(1);
    const double frames = double(std::max(1L, frameCount));
    state.counters["m"] = setup.view.magnification();
    state.counters["large_allocs_per_frame"] = double(largeAllocations) / frames;
    const double ahead = double(catalog.prefetchedCount() - aheadBefore);
    const double gridAhead = double(grid.prefetchedCount() - gridAheadBefore);
    state.counters["tiles_per_frame"] = (double(catalog.paintedCount() - tilesBefore) - ahead) / frames;
    state.counters["grid_tiles_per_frame"] =
        (double(grid.paintedCount() - gridTilesBefore) - gridAhead) / frames;
    state.counters["tiles_ahead_per_frame"] = ahead / frames;
    state.counters["grid_tiles_ahead_per_frame"] = gridAhead / frames;
    state.counters["left_out_per_frame"] =
        double(catalog.leftOutCount() + grid.leftOutCount() - leftOutBefore) / frames;
    state.counters["shown_ms"] = setup.shownMs;
}

// The same source rectangle drawn once with a bare QPainter.
void BM_Baseline_DrawImage(benchmark::State& state) {
    const float m = magnifications[state.range(0)];
    const double ratio = double(state.range(1));
    Setup setup(m, ratio, false);
    const canvas::ViewGeometry g = setup.view.viewGeometry();
    const Rect visible = g.rectToImage(Rect::make(0, 0, g.clip.width, g.clip.height));
    const QRectF source = QRectF(visible.minX(), visible.minY(), visible.size.width, visible.size.height)
                              .intersected(QRectF(0, 0, 6000, 4000));
    const Rect target =
        g.toWidget(g.rectFromImage(Rect::make(source.x(), source.y(), source.width(), source.height())));
    QImage out(setup.target.size(), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(ratio);
    for (auto _ : state) {
        QPainter painter(&out);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, g.magnification < 1);
        painter.drawImage(QRectF(target.origin.x, target.origin.y, target.size.width, target.size.height),
                          frame(), source);
        painter.end();
        benchmark::DoNotOptimize(out.constBits());
    }
    state.counters["m"] = g.magnification;
}

void rows(benchmark::internal::Benchmark* b) {
    for (int ratio : {1, 2})
        for (int i = 0; i < int(std::size(magnifications)); ++i)
            b->Args({i, ratio});
    b->ArgNames({"zoom", "ratio"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CanvasFrame)->Apply(rows);
BENCHMARK(BM_Baseline_DrawImage)->Apply(rows);
BENCHMARK(BM_CanvasFrameWithOverlays)->Apply(rows);
BENCHMARK(BM_CanvasFrameWithOverlaysAllRedrawn)->Apply(rows);
BENCHMARK(BM_CanvasScrollWithOverlays)->Apply(rows)->Iterations(60);
BENCHMARK(BM_CanvasDragWithOverlays)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (int settled : {0, 1})
            for (int ratio : {1, 2})
                for (int i = 0; i < int(std::size(magnifications)); ++i)
                    b->Args({i, ratio, settled});
        b->ArgNames({"zoom", "ratio", "settled"})->Unit(benchmark::kMillisecond);
    })
    ->Iterations(60);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
