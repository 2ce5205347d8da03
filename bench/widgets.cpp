// Redrawing the zoomable image view and the three-knob slider offscreen.
//
// Zoomed image: a 6000 × 4000 image shown in an 801 × 601 scroll view, redrawn whole at zoom 0.2
// and at zoom 1.0, against QPainter::drawImage of a copy scaled beforehand into the same
// target (the least any redraw can cost). The view makes its reduced copy once per zoom, so the
// 0.2 row times redraws after the first; the "first" row times the first redraw at a new zoom.
// Slider: one paint of a 220 × 30 slider.
//
//   bench_widgets [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"

#include "widgets/CGImageView.h"
#include "widgets/NLAScrollView.h"
#include "widgets/NLATriSlider.h"

#include <QApplication>
#include <QPainter>
#include <QScrollBar>

namespace {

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

void redrawView(benchmark::State& state, double zoom, bool fit) {
    nl::NLAScrollView scroll;
    scroll.resize(801, 601);
    auto* view = new nl::CGImageView;
    scroll.setImageView(view);
    view->setImage(frame());
    if (!fit) {
        view->setManualZoom(zoom, QPointF(3000, 2000));
    }
    const QRect visible(QPoint(scroll.horizontalScrollBar()->value(), scroll.verticalScrollBar()->value()),
                        scroll.viewport()->size());
    QImage target(visible.size().boundedTo(view->size()), QImage::Format_RGB32);
    view->render(&target, QPoint(), QRegion(visible)); // first redraw makes the reduced copy
    for (auto _ : state) {
        view->render(&target, QPoint(), QRegion(visible));
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["zoom"] = view->zoom();
}

void BM_ImageView_Zoom0_2(benchmark::State& state) {
    redrawView(state, 0.2, false);
}
void BM_ImageView_Zoom1(benchmark::State& state) {
    redrawView(state, 1.0, false);
}

void BM_ImageView_FirstRedrawAtNewZoom(benchmark::State& state) {
    nl::NLAScrollView scroll;
    scroll.resize(801, 601);
    auto* view = new nl::CGImageView;
    scroll.setImageView(view);
    view->setImage(frame());
    QImage target(800, 600, QImage::Format_RGB32);
    double zoom = 0.2;
    for (auto _ : state) {
        zoom = zoom == 0.2 ? 0.19 : 0.2; // a new zoom each time
        view->setManualZoom(zoom);
        view->render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}

// The baseline: a copy scaled beforehand, drawn into the same target.
void drawPrescaled(benchmark::State& state, double zoom) {
    const QSize size(static_cast<int>(6000 * zoom), static_cast<int>(4000 * zoom));
    const QImage scaled = zoom == 1.0 ? frame() : frame().scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QSize visible = QSize(800, 600).boundedTo(size);
    QImage target(visible, QImage::Format_RGB32);
    const QRect source(QPoint((scaled.width() - visible.width()) / 2, (scaled.height() - visible.height()) / 2), visible);
    for (auto _ : state) {
        QPainter painter(&target);
        painter.drawImage(QPoint(0, 0), scaled, source);
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}

void BM_Baseline_PrescaledDrawImage_Zoom0_2(benchmark::State& state) {
    drawPrescaled(state, 0.2);
}
void BM_Baseline_PrescaledDrawImage_Zoom1(benchmark::State& state) {
    drawPrescaled(state, 1.0);
}

void BM_TriSlider_Paint(benchmark::State& state) {
    nl::NLATriSlider slider;
    slider.resize(220, 30);
    slider.setLowValue(0.2);
    slider.setMiddleValue(0.4);
    slider.setHighValue(0.9);
    QImage target(220, 30, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        slider.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}

BENCHMARK(BM_ImageView_Zoom0_2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_PrescaledDrawImage_Zoom0_2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageView_Zoom1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_PrescaledDrawImage_Zoom1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageView_FirstRedrawAtNewZoom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriSlider_Paint)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
