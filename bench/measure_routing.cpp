// A pointer move on the canvas of a 24 Mpx RGB image (MeasureImages.h) as the measure inspector
// takes it: BM_RoutedMouseMove posts the canvas's move notification to a shown measure inspector
// over a library of one focused version (the bus, the inspector's conditions, the probe's values
// and the probe's answer); baseline in the same run, BM_CursorValues, the probe's cursor values of
// the same move called directly (the probe's own figure per move), and BM_ProbeMove, the probe
// source's answer to the move called directly, so that the routing's own share is the difference.
// The loops never turn the event loop: their moves fall within one screen frame, where the probe
// keeps the last move and shows it when the frame ends (its rows and rest measurement are set
// once a frame, not once a move); BM_RoutedMovesOfAFrame lets the frames end.
//
//   bench_measure_routing [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"
#include "ImageRenderer.h"
#include "MeasureImages.h"
#include "OffscreenApplication.h"
#include "document/LibraryDocument.h"
#include "foundation/math/MathFunctions.h"
#include "inspectors/MeasureInspectorViewController.h"
#include "measure/ProbeAttributesDataSource.h"

#include <cmath>
#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {

namespace document = nl::document;
using nl::bench::rgbImage;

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
        r->inspector = std::make_unique<nl::inspectors::MeasureInspectorViewController>(
            nl::app::PaneContext{r->document});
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
        r->document->post(
            document::events::DidCanvasViewMouseMoved{document::canvasUUID(r->version), QPointF(x, 1999.5)},
            nullptr);
    }
    if (r->inspector->probeAttributesDataSource()->stringValue(QStringLiteral("value")).isEmpty())
        state.SkipWithError("the probe shows no value");
}
BENCHMARK(BM_RoutedMouseMove)->Unit(benchmark::kMicrosecond);

// A pointer that moves faster than the screen's frames: sixteen routed moves, then the frame's
// end on the event loop, where the probe shows the last one (its rows, its rest measurement
// rescheduled). The process CPU time per iteration is what one frame of such moves costs (the
// wait for the frame's end is idle); a sixteenth of it, what a move costs all told.
void BM_RoutedMovesOfAFrame(benchmark::State& state) {
    auto* r = routing();
    if (!r) {
        state.SkipWithError("no library");
        return;
    }
    auto* probe = r->inspector->probeAttributesDataSource();
    const auto shownX = [probe] {
        return nl::PointFromDictionary(probe->value(QStringLiteral("point")).toMap()).x;
    };
    // The inspector's statistics of the whole image, made when it was shown, are done first.
    {
        QTimer wake; // the wait ends even when no statistics come
        wake.start(50);
        QElapsedTimer started;
        started.start();
        while (!probe->value(QStringLiteral("imghfd")).isValid() && started.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    double x = 0;
    for (auto _ : state) {
        for (int move = 0; move < 16; ++move) {
            x = x > 5990 ? 0 : x + 1.25;
            r->document->post(document::events::DidCanvasViewMouseMoved{document::canvasUUID(r->version),
                                                                        QPointF(x, 1999.5)},
                              nullptr);
        }
        QElapsedTimer waited;
        waited.start();
        while (shownX() != x && waited.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (shownX() != x) {
            state.SkipWithError("the frame's last move was not shown");
            return;
        }
    }
}
BENCHMARK(BM_RoutedMovesOfAFrame)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The probe's own answer to the same move, called directly (within one frame, above). The
// routing's own cost is BM_RoutedMouseMove less this.
void BM_ProbeMove(benchmark::State& state) {
    auto* r = routing();
    if (!r) {
        state.SkipWithError("no library");
        return;
    }
    auto* probe = r->inspector->probeAttributesDataSource();
    const auto image = rgbImage();
    double x = 0;
    for (auto _ : state) {
        x = x > 5990 ? 0 : x + 1.25;
        probe->computeCursorStatistics(r->version, image, {std::floor(x), 1999});
    }
}
BENCHMARK(BM_ProbeMove)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    nl::bench::OffscreenApplication application(argc, argv);
    const int result = nl::bench::runBenchmarks(argc, argv);
    if (g_routing && g_routing->inspector)
        g_routing->inspector->removeObservers();
    return result;
}
