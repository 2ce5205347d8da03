// Catalog objects on the canvas, with 100,000 field stars of a 4000 × 3000 frame at 1″ per pixel
// (a Gaia file written with the kcat writer, loaded once through the field-catalog loader):
//  - the drawing pass over the stars for one frame (drawCatalogMarkers), with the whole frame in a
//    1600 × 1200 view (k = 0.4; the density bound ends the pass early) and zoomed to k = 4 on the
//    centre (most stars lie outside the layer and are walked past); baseline: a bare loop
//    converting the same points through the same image → layer function;
//  - the hand-over of a finished load on the GUI thread: the view taking over the overlay objects
//    the load placed on its worker (CanvasView::reloadCatalogObjects), against handing the same map
//    over in a QVariant (Qt 6.4 has no moving fromValue, so that is a copy of the map); and, for
//    scale, the placing itself (on the load's worker) and the view placing them when it has to.
//
//   bench_catalog_markers [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"
#include "KcatWriter.h"
#include "TanWcs.h"
#include "canvas/CanvasView.h"
#include "canvas/ViewGeometry.h"
#include "canvas/overlays/CanvasFieldCatalog.h"
#include "canvas/overlays/CatalogMarkers.h"
#include "canvas/overlays/OverlayLayer.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/CatalogObject.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include <QApplication>
#include <QTemporaryDir>
#include <QVariant>

#include <benchmark/benchmark.h>

Q_DECLARE_METATYPE(nl::canvas::CatalogObjectMap)

namespace {

constexpr double kWidth = 4000, kHeight = 3000;
constexpr std::size_t kStars = 100000;

struct Field {
    QTemporaryDir dir;
    std::shared_ptr<const nl::WCS> wcs;
    std::shared_ptr<const nl::canvas::FieldCatalogObjects> loaded;
};

Field& field() {
    static Field* f = [] {
        auto* fx = new Field;
        fx->wcs = nl::bench::tanWcs(10, 20, 1, int(kWidth), int(kHeight));
        nl::kcat::CatalogSpec layout;
        layout.ptype = 128; // Gaia DR2: ends the enumeration once enough stars are held
        layout.otype = 18;
        layout.fields = 3ull << 32 | 1ull << 39 | 1ull << 45 | 1ull << 7;
        std::mt19937_64 random(81);
        std::uniform_real_distribution<double> x(0, kWidth), y(0, kHeight), mag(6, 18);
        std::vector<nl::kcat::Row> rows(kStars);
        for (std::size_t i = 0; i < kStars; ++i) {
            const nl::Point world = *fx->wcs->pixelToWorld(nl::centredFromImage({x(random), y(random)}));
            rows[i].ra = world.x;
            rows[i].dec = world.y;
            rows[i].vmag = mag(random);
            rows[i].codes[7] = std::int64_t(i + 1);
        }
        const QString path = fx->dir.filePath(QStringLiteral("gdr2.kcat"));
        auto chunk = nl::kcat::catalogChunk(layout, rows);
        if (!chunk || !nl::kcat::writeFile(path, *chunk)) {
            std::fprintf(stderr, "cannot write the star file\n");
            std::exit(1);
        }
        auto container = nl::CatalogContainer::open(path);
        if (!container) {
            std::fprintf(stderr, "cannot open the star file\n");
            std::exit(1);
        }
        nl::canvas::FieldCatalogRequest request;
        request.wcs = fx->wcs;
        request.canvasSize = {kWidth, kHeight};
        fx->loaded = nl::canvas::loadFieldCatalog(
            request, nl::canvas::FieldCatalogSource::fromContainers({*container}), [] { return false; });
        if (!fx->loaded) {
            std::fprintf(stderr, "the load gave nothing\n");
            std::exit(1);
        }
        return fx;
    }();
    return *f;
}

// A view of `k` layer points per image pixel centred on the frame's middle.
nl::canvas::CatalogMarkerPass passAt(double k, nl::Size layer) {
    nl::canvas::CatalogMarkerPass pass;
    pass.layerSize = layer;
    pass.pointsPerPixel = k;
    const double ox = layer.width / 2 - k * kWidth / 2;
    const double oy = layer.height / 2 - k * kHeight / 2;
    pass.toLayer = [k, ox, oy](nl::Point p) { return nl::Point{k * p.x + ox, k * p.y + oy}; };
    pass.overlayObjectType = nl::canvas::OverlayObjectType::Stars;
    return pass;
}

void markerPass(benchmark::State& state, double k) {
    Field& f = field();
    const nl::canvas::CatalogMarkerPass pass = passAt(k, {1600, 1200});
    nl::canvas::OverlayLayer layer;
    layer.setSize(pass.layerSize);
    layer.setSymbolMask(~std::uint64_t{0});
    for (auto _ : state)
        nl::canvas::drawCatalogMarkers(layer, f.loaded->overlays, pass);
    state.counters["drawn"] = double(layer.catalogObjects(nl::canvas::CatalogKind::Star).size());
    state.counters["stars"] = double(f.loaded->overlays.size());
}

void bareConversion(benchmark::State& state, double k) {
    Field& f = field();
    const nl::canvas::CatalogMarkerPass pass = passAt(k, {1600, 1200});
    const std::vector<nl::canvas::OverlayObject>* stars =
        f.loaded->overlays.objects(nl::canvas::OverlayObjectType::Star);
    for (auto _ : state) {
        int inside = 0;
        for (const nl::canvas::OverlayObject& object : *stars) {
            const nl::Point p = pass.toLayer(object.point);
            inside += p.x >= 0 && p.x <= pass.layerSize.width && p.y >= 0 && p.y <= pass.layerSize.height;
        }
        benchmark::DoNotOptimize(inside);
    }
}

void BM_MarkerPass_WholeFrame(benchmark::State& state) {
    markerPass(state, 0.4);
}
void BM_BareConversion_WholeFrame(benchmark::State& state) {
    bareConversion(state, 0.4);
}
void BM_MarkerPass_Zoomed(benchmark::State& state) {
    markerPass(state, 4);
}
void BM_BareConversion_Zoomed(benchmark::State& state) {
    bareConversion(state, 4);
}

void BM_HandOver_ReloadCatalogObjects(benchmark::State& state) {
    Field& f = field();
    nl::canvas::CanvasView view;
    view.setOverlayObjectType(nl::canvas::OverlayObjectType::Stars);
    for (auto _ : state) {
        view.reloadCatalogObjects(f.wcs, {kWidth, kHeight}, f.loaded);
        state.PauseTiming();
        view.reloadCatalogObjects(nullptr, {}, nullptr);
        state.ResumeTiming();
    }
    state.counters["stars"] = double(f.loaded->objects.begin()->second.size());
}

void BM_PlacingOnTheWorker(benchmark::State& state) {
    Field& f = field();
    for (auto _ : state) {
        nl::canvas::OverlayObjectStore store;
        nl::canvas::addCatalogOverlayObjects(store, f.wcs.get(), {kWidth, kHeight}, &f.loaded->objects,
                                             nl::canvas::OverlayObjectType::DeepSky |
                                                 nl::canvas::OverlayObjectType::Stars |
                                                 nl::canvas::OverlayObjectType::SolarSystem);
        benchmark::DoNotOptimize(store);
    }
}

// The view placing the loaded objects itself: what a reload cost on the GUI thread before the load
// placed them, and still costs when the solution changed since the load.
void BM_ViewPlacing_OtherSolution(benchmark::State& state) {
    Field& f = field();
    const auto other = nl::bench::tanWcs(10, 20, 1, int(kWidth), int(kHeight));
    nl::canvas::CanvasView view;
    view.setOverlayObjectType(nl::canvas::OverlayObjectType::Stars);
    for (auto _ : state) {
        view.reloadCatalogObjects(other, {kWidth, kHeight}, f.loaded);
        state.PauseTiming();
        view.reloadCatalogObjects(nullptr, {}, nullptr);
        state.ResumeTiming();
    }
}

void BM_Bare_QVariantHandOver(benchmark::State& state) {
    Field& f = field();
    for (auto _ : state) {
        QVariant v = QVariant::fromValue(f.loaded->objects);
        benchmark::DoNotOptimize(v);
        state.PauseTiming();
        v = QVariant();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_MarkerPass_WholeFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareConversion_WholeFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkerPass_Zoomed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareConversion_Zoomed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOver_ReloadCatalogObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_QVariantHandOver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlacingOnTheWorker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewPlacing_OtherSolution)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
