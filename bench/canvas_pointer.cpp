// The pointer on the canvas, as a canvas view controller over a 2000 × 1500 gray frame with a grid
// of Gaussian stars handles it (offscreen, magnification 1):
// - BM_MouseMove: one pointer move over the canvas (no button) with ten observers of the move's
//   notification on the bus: the position converted, the cursor chosen against a marquee and
//   two crosses, the move posted at once to every observer. Baseline BM_BareSendEvent: the same
//   event sent with QCoreApplication::sendEvent to a plain widget of the viewport's size.
// - BM_CrossDragStep: one drag step of a grabbed cross (its centroid measured under the pointer,
//   the cross moved, the markers redrawn, the move posted). Baseline BM_BarePSFMeasurement: one
//   PixelBufferPSFStatistics centroid of the same buffer at the same place, with the canvas's
//   radii.
//
//   bench_canvas_pointer [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "ImageRenderer.h"
#include "OffscreenApplication.h"
#include "analysis/PixelBufferPSFStatistics.h"
#include "canvas/CanvasPointer.h"
#include "canvas/CanvasView.h"
#include "canvas/CanvasViewController.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "document/NotificationCenter.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "image/PixelBufferImages.h"
#include "model/MOVersion.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include <QDeadlineTimer>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWidget>

namespace {

using namespace nl;
using document::LibraryDocument;

constexpr int kWidth = 2000;
constexpr int kHeight = 1500;
constexpr int kObservers = 10;

using bench::ImageRenderer;

struct Fixture {
    std::shared_ptr<LibraryDocument> document;
    std::shared_ptr<ImageRenderer> renderer = std::make_shared<ImageRenderer>();
    std::shared_ptr<PixelBuffer> buffer;
    canvas::CanvasViewController* controller = nullptr;
    QWidget* viewport = nullptr;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// A sky of 100 with a star every 100 pixels on sample centres (50 + 100 i, 50 + 100 j).
std::shared_ptr<MOImage> starField() {
    std::vector<float> samples(std::size_t(kWidth) * kHeight, 100.0f);
    auto made = PixelBuffer::initWithData(std::as_bytes(std::span(samples)), kWidth, kHeight);
    if (!made)
        return nullptr;
    for (int y = 50; y < kHeight; y += 100)
        for (int x = 50; x < kWidth; x += 100)
            pixel_buffer_images::generateStar(**made, {double(x), double(y)}, 2000, 1.5f, 0);
    fixture().buffer = *made;
    return MOImage::initGrayImage(*made);
}

// A viewport position of an image point.
QPointF at(Point image) {
    const canvas::ViewGeometry& g = fixture().controller->canvasView()->viewGeometry();
    const Point w = g.toWidget(g.pointFromImage(image));
    return {w.x, w.y};
}

void send(QWidget* target, QEvent::Type type, QPointF p, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, p, target->mapToGlobal(p), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

struct Observers {
    Observers() {
        for (int i = 0; i < kObservers; ++i)
            document::subscribe<document::events::DidCanvasViewMouseMoved>(
                this, fixture().document,
                [this](const document::events::DidCanvasViewMouseMoved& event) { sum += event.point.x(); });
    }
    ~Observers() { document::NotificationCenter::defaultCenter().removeObserver(this); }
    double sum = 0;
};

void BM_MouseMove(benchmark::State& state) {
    auto& f = fixture();
    canvas::CanvasView& view = *f.controller->canvasView();
    view.removeAllCrosses();
    view.addCross({1150.5, 850.5});
    view.addCross({1250.5, 750.5});
    view.setMarquee(Rect::make(1000, 700, 200, 200));
    const QPointF points[2] = {at({1020.25, 720.75}), at({1021.75, 721.25})};
    Observers observers;
    int i = 0;
    for (auto _ : state) {
        QMouseEvent event(QEvent::MouseMove, points[i & 1], f.viewport->mapToGlobal(points[i & 1]),
                          Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(f.viewport, &event);
        ++i;
    }
    benchmark::DoNotOptimize(observers.sum);
    state.counters["observers"] = kObservers;
    view.setMarquee({});
}
BENCHMARK(BM_MouseMove)->Unit(benchmark::kMicrosecond);

void BM_BareSendEvent(benchmark::State& state) {
    auto& f = fixture();
    QWidget plain;
    plain.resize(f.viewport->size());
    plain.setMouseTracking(true);
    plain.show();
    const QPointF points[2] = {at({1020.25, 720.75}), at({1021.75, 721.25})};
    int i = 0;
    for (auto _ : state) {
        QMouseEvent event(QEvent::MouseMove, points[i & 1], plain.mapToGlobal(points[i & 1]), Qt::NoButton,
                          Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&plain, &event);
        ++i;
    }
}
BENCHMARK(BM_BareSendEvent)->Unit(benchmark::kMicrosecond);

void BM_CrossDragStep(benchmark::State& state) {
    auto& f = fixture();
    canvas::CanvasView& view = *f.controller->canvasView();
    view.removeAllCrosses();
    view.addCross({1050.5, 750.5});
    Observers observers;
    send(f.viewport, QEvent::MouseButtonPress, at({1050.5, 750.5}), Qt::LeftButton, Qt::LeftButton);
    // The pointer wanders about the star at (1050, 750) (sample centres), so each step measures
    // there.
    const QPointF points[2] = {at({1052.25, 749.75}), at({1049.75, 752.25})};
    int i = 0;
    for (auto _ : state) {
        send(f.viewport, QEvent::MouseMove, points[i & 1], Qt::NoButton, Qt::LeftButton);
        ++i;
    }
    send(f.viewport, QEvent::MouseButtonRelease, points[(i + 1) & 1], Qt::LeftButton, Qt::NoButton);
    benchmark::DoNotOptimize(observers.sum);
    if (!f.controller->pointer().isDragging() && view.crosses().size() == 1) {
        const Point c = view.crosses()[0].point;
        state.counters["cross_x"] = c.x;
        state.counters["cross_y"] = c.y;
    }
}
BENCHMARK(BM_CrossDragStep)->Unit(benchmark::kMicrosecond);

void BM_BarePSFMeasurement(benchmark::State& state) {
    auto& f = fixture();
    const PhotometrySettings& settings = f.controller->settings().photometry;
    const Point centres[2] = {{1051.75, 749.25}, {1049.25, 751.75}}; // sample centres of the drag's points
    int i = 0;
    for (auto _ : state) {
        const PixelBufferPSFStatistics statistics(f.buffer, centres[i & 1], 6, 9, 13, 5, 1, settings);
        Point c;
        benchmark::DoNotOptimize(statistics.centroid(&c));
        benchmark::DoNotOptimize(c);
        ++i;
    }
}
BENCHMARK(BM_BarePSFMeasurement)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    auto& f = fixture();
    f.renderer->shown = starField();
    if (!f.renderer->shown) {
        std::fprintf(stderr, "bench_canvas_pointer: the star field could not be made\n");
        return 1;
    }
    auto made = bench::newOneVersionDocument(dir.filePath(QStringLiteral("Bench.nllibrary")), f.renderer,
                                             QStringLiteral("Stars"));
    if (!made) {
        std::fprintf(stderr, "bench_canvas_pointer: no library: %s\n",
                     qPrintable(made.error().debugDescription()));
        return 1;
    }
    f.document = made->document;
    const auto version = made->version;

    auto controller =
        std::make_unique<canvas::CanvasViewController>(f.document, canvas::CanvasViewController::Settings{});
    f.controller = controller.get();
    controller->view()->resize(1200, 800);
    controller->view()->show();
    f.document->setSelectedVersions({version});
    f.document->setFocusedVersion(version);
    f.document->post(document::events::DidFocusVersion{document::uuidOf(version)}, nullptr);
    const QDeadlineTimer deadline(std::chrono::seconds(20));
    while (!controller->image() && !deadline.hasExpired())
        bench::serveEventsFor(std::chrono::milliseconds(20));
    if (!controller->image()) {
        std::fprintf(stderr, "bench_canvas_pointer: the canvas showed no image within 20 s\n");
        return 1;
    }
    controller->canvasView()->setMagnification(1);
    bench::serveEventsFor(std::chrono::milliseconds(200));
    // Crosses, boxes and the marquee shown, as with the measure inspector.
    controller->pointer().applyInspectorMask(0x21);
    f.viewport = controller->canvasView()->viewport();

    const int result = nl::bench::runBenchmarks(argc, argv);
    controller->removeObservers();
    delete controller->view();
    controller.reset();
    f.document->closeAndWait();
    return result;
}
