// The overlay layer's drawing pass and its label placement, each against the least a bare loop
// can do for the same work.
//
// Pass: 14 kinds × 117 catalog objects with labels (those that find a place keep them) and 50
// markers, painted onto a 1600 × 1000 image cleared each time: ARGB32 (argument 0) and the
// premultiplied ARGB32 of a widget's backing store (argument 1), which QPainter blends into without
// converting every span. Baseline: a bare QPainter
// loop drawing the same ellipses, rectangles and lines with the same pens and the same placed
// labels as QStaticText laid out beforehand.
// Placement: adding 1,600 labelled stars to an empty layer. Baseline: the two places of each label
// tried against a plain list of placed rectangles with QRectF::intersects (quadratic as well).
//
//   bench_overlay_pass [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"
#include "ProcessMemory.h"
#include "canvas/overlays/OverlayLayer.h"

#include <cmath>
#include <random>

#include <QApplication>
#include <QPainter>
#include <QStaticText>

namespace {

using namespace nl;

constexpr int imageWidth = 1600;
constexpr int imageHeight = 1000;
constexpr int perKind = 117;

QColor kindColor(int i) {
    return QColor::fromHsv((i * 360) / canvas::catalogKindCount, 200, 255);
}

canvas::SymbolSize sizeFor(std::mt19937& random) {
    std::uniform_real_distribution<double> radius(3, 12);
    std::uniform_real_distribution<double> angle(0, 180);
    const double r = radius(random);
    return {.r = r, .r1 = r * 0.6, .r2 = r, .a = r * 1.5, .b = r * 0.7, .pa = angle(random)};
}

// One layer as the canvas would fill it with a crowded field.
struct Field {
    canvas::OverlayLayer layer;
    int placedLabels = 0;

    Field() {
        layer.setSize({imageWidth, imageHeight});
        layer.setSymbolMask(0x1FFF800);
        layer.setLabelMask(0x1FFF800);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> x(0, imageWidth);
        std::uniform_real_distribution<double> y(0, imageHeight);
        for (canvas::CatalogKind kind : canvas::allCatalogKinds) {
            const int k = static_cast<int>(kind);
            for (int i = 0; i < perKind; ++i) {
                const canvas::OverlayLabel label = canvas::OverlayLabel::styled(
                    QStringLiteral("NGC %1").arg(k * 1000 + i), kindColor(k), 10);
                placedLabels += layer.addCatalogObject(kind, {x(random), y(random)}, kindColor(k),
                                                       sizeFor(random), label);
            }
        }
        for (int i = 0; i < 10; ++i) {
            layer.addCross({x(random), y(random)}, Qt::yellow, QStringLiteral("cross %1").arg(i));
            layer.addBox({x(random), y(random)}, Qt::yellow);
            layer.addReticle({x(random), y(random)}, Qt::green, 10, QStringLiteral("r%1").arg(i));
            layer.addRectangle(Rect::make(x(random), y(random), 40, 30), Qt::cyan);
        }
        for (int i = 0; i < 5; ++i) {
            layer.addCentroid({x(random), y(random)}, 4, 8, 12);
            layer.addMarquee(Rect::make(x(random), y(random), 120, 80));
        }
    }
};

const Field& field() {
    static const Field made;
    return made;
}

QImage::Format targetFormat(const benchmark::State& state) {
    return state.range(0) == 0 ? QImage::Format_ARGB32 : QImage::Format_ARGB32_Premultiplied;
}

void BM_OverlayPass(benchmark::State& state) {
    const Field& f = field();
    QImage target(imageWidth, imageHeight, targetFormat(state));
    bench::resetPeakResident();
    for (auto _ : state) {
        target.fill(Qt::transparent);
        QPainter painter(&target);
        f.layer.paint(painter);
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["labels"] = f.placedLabels;
    state.counters["peak_MiB"] = bench::statusMiB("VmHWM:");
}

// The same figures drawn straight with QPainter, in the layer's y-up frame.
struct Baseline {
    struct Label {
        QStaticText text;
        QFont font;
        QColor color;
        QPointF topLeft; // y down
    };
    std::vector<Label> labels;

    Baseline() {
        const canvas::OverlayLayer& layer = field().layer;
        for (canvas::CatalogKind kind : canvas::allCatalogKinds)
            for (const canvas::CatalogMarker& m : layer.catalogObjects(kind))
                if (m.label) {
                    QStaticText text(m.label->text());
                    text.setTextFormat(Qt::PlainText);
                    text.prepare(QTransform(), m.label->font());
                    labels.push_back(
                        {text, m.label->font(), m.label->color(),
                         QPointF(m.bounds.origin.x, imageHeight - m.bounds.origin.y - m.label->height())});
                }
    }

    static QPen pen(const QColor& c, double w, Qt::PenCapStyle cap = Qt::FlatCap) {
        return QPen(c, w, Qt::SolidLine, cap);
    }

    static void symbol(QPainter& p, canvas::CatalogKind kind, const canvas::CatalogMarker& m) {
        const QPointF c(m.point.x, m.point.y);
        const double r = m.size.r;
        const double t = std::max(r / 3, 3.0);
        auto outline = [&](double radius, bool dashed = false) {
            QPen line = pen(m.color, 1.5);
            if (dashed)
                line.setDashPattern({1 / 1.5, 1 / 1.5});
            p.setPen(line);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(c, radius, radius);
        };
        auto disc = [&](double radius) {
            p.setPen(Qt::NoPen);
            p.setBrush(m.color);
            p.drawEllipse(c, radius, radius);
        };
        auto lines = [&](std::initializer_list<QLineF> list) {
            p.setPen(pen(m.color, 1.5));
            p.drawLines(list.begin(), int(list.size()));
        };
        switch (kind) {
        case canvas::CatalogKind::Galaxy: {
            p.save();
            p.translate(c);
            p.rotate(m.size.pa);
            p.setPen(pen(m.color, 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(), m.size.a, m.size.b);
            p.restore();
            break;
        }
        case canvas::CatalogKind::GlobularCluster:
            outline(r);
            lines({QLineF(c.x() - r, c.y(), c.x() + r, c.y()), QLineF(c.x(), c.y() - r, c.x(), c.y() + r)});
            break;
        case canvas::CatalogKind::OpenCluster:
            outline(r, true);
            break;
        case canvas::CatalogKind::BrightNebula:
        case canvas::CatalogKind::DarkNebula: {
            QPen line = pen(m.color, 1.5);
            if (kind == canvas::CatalogKind::DarkNebula)
                line.setDashPattern({1 / 1.5, 1 / 1.5});
            p.setPen(line);
            p.setBrush(Qt::NoBrush);
            p.drawRect(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r));
            break;
        }
        case canvas::CatalogKind::PlanetaryNebula:
            outline(r);
            lines({QLineF(c.x() - r, c.y(), c.x() - r - t, c.y()),
                   QLineF(c.x() + r, c.y(), c.x() + r + t, c.y()),
                   QLineF(c.x(), c.y() - r, c.x(), c.y() - r - t),
                   QLineF(c.x(), c.y() + r, c.x(), c.y() + r + t)});
            break;
        case canvas::CatalogKind::BinaryStar:
            disc(r);
            lines({QLineF(c.x() - r - t, c.y(), c.x() - r, c.y()),
                   QLineF(c.x() + r, c.y(), c.x() + r + t, c.y())});
            break;
        case canvas::CatalogKind::Star:
        case canvas::CatalogKind::Planet:
            disc(r);
            break;
        case canvas::CatalogKind::VariableStar:
            disc(m.size.r1);
            p.setPen(pen(m.color, 1));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(c, m.size.r2, m.size.r2);
            break;
        case canvas::CatalogKind::ExoplanetHostStar:
            disc(r);
            lines({QLineF(c.x() - r - t, c.y() - r - t, c.x() - r, c.y() - r),
                   QLineF(c.x() + r + t, c.y() + r + t, c.x() + r, c.y() + r),
                   QLineF(c.x() - r - t, c.y() + r + t, c.x() - r, c.y() + r),
                   QLineF(c.x() + r + t, c.y() - r - t, c.x() + r, c.y() - r)});
            break;
        case canvas::CatalogKind::MinorPlanet:
            p.setPen(Qt::NoPen);
            p.setBrush(m.color);
            p.drawEllipse(QRectF(c.x() - 1.25 * r, c.y() - r, 2.5 * r, 2 * r));
            break;
        case canvas::CatalogKind::Comet: {
            disc(r);
            const QPointF tail[] = {QPointF(c.x() + r, c.y()), QPointF(c.x(), c.y() + r),
                                    QPointF(c.x() + 2 * r, c.y() + 2 * r)};
            p.drawPolygon(tail, 3);
            break;
        }
        case canvas::CatalogKind::Quasar: {
            outline(r);
            const double k = 0.7071067811865476 * r;
            lines({QLineF(c.x() - k, c.y() - k, c.x() + k, c.y() + k)});
            break;
        }
        }
    }

    void paint(QPainter& p) const {
        const canvas::OverlayLayer& layer = field().layer;
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        const QTransform upright = p.transform();
        p.translate(0, imageHeight);
        p.scale(1, -1);
        for (canvas::CatalogKind kind : canvas::allCatalogKinds)
            for (const canvas::CatalogMarker& m : layer.catalogObjects(kind))
                symbol(p, kind, m);
        p.setTransform(upright);
        for (const Label& label : labels) {
            p.setPen(label.color);
            p.setFont(label.font);
            p.drawStaticText(label.topLeft, label.text);
        }
        p.translate(0, imageHeight);
        p.scale(1, -1);
        p.setBrush(Qt::NoBrush);
        for (const canvas::RectangleMarker& m : layer.rectangles()) {
            p.setPen(pen(m.color, 1));
            p.drawRect(QRectF(m.rect.origin.x, m.rect.origin.y, m.rect.size.width, m.rect.size.height));
        }
        auto arms = [](Point c, double inner, double outer) {
            return std::array<QLineF, 4>{
                QLineF(c.x - outer, c.y, c.x - inner, c.y), QLineF(c.x + inner, c.y, c.x + outer, c.y),
                QLineF(c.x, c.y - outer, c.x, c.y - inner), QLineF(c.x, c.y + inner, c.x, c.y + outer)};
        };
        for (const canvas::PositionMarker& m : layer.crosses()) {
            const auto a = std::array<QLineF, 2>{QLineF(m.point.x - 8, m.point.y, m.point.x + 8, m.point.y),
                                                 QLineF(m.point.x, m.point.y - 8, m.point.x, m.point.y + 8)};
            p.setPen(pen(Qt::white, 3, Qt::RoundCap));
            p.drawLines(a.data(), 2);
            p.setPen(pen(Qt::black, 1));
            p.drawLines(a.data(), 2);
        }
        for (const canvas::PositionMarker& m : layer.boxes()) {
            const QRectF square(m.point.x - 4, m.point.y - 4, 8, 8);
            p.setPen(pen(Qt::black, 2));
            p.drawRect(square);
            p.setPen(pen(QColor(255, 149, 0), 1));
            p.drawRect(square);
        }
        for (const canvas::CentroidMarker& m : layer.centroids())
            for (double r : {m.r1, m.r2, m.r3}) {
                p.setPen(pen(Qt::black, 2));
                p.drawEllipse(QPointF(m.point.x, m.point.y), r, r);
                p.setPen(pen(Qt::white, 1));
                p.drawEllipse(QPointF(m.point.x, m.point.y), r, r);
            }
        for (const canvas::ReticleMarker& m : layer.reticles()) {
            const auto a = arms(m.point, m.r, m.r + 12);
            p.setPen(pen(QColor::fromRgbF(0, 0, 0, 0.5), 5, Qt::RoundCap));
            p.drawLines(a.data(), 4);
            p.setPen(pen(m.color, 2));
            p.drawLines(a.data(), 4);
        }
        for (const canvas::MarqueeMarker& m : layer.marquees()) {
            const QRectF rect(m.rect.origin.x, m.rect.origin.y, m.rect.size.width, m.rect.size.height);
            QPen dashed = pen(Qt::white, 1);
            dashed.setDashPattern({2, 2});
            p.setPen(dashed);
            p.drawRect(rect);
            dashed.setColor(Qt::black);
            dashed.setDashOffset(2);
            p.setPen(dashed);
            p.drawRect(rect);
        }
        // The markers' few labels are left out: the field's 1,600 catalog labels dominate.
    }
};

void BM_Baseline_BarePainterLoop(benchmark::State& state) {
    const Baseline baseline;
    QImage target(imageWidth, imageHeight, targetFormat(state));
    for (auto _ : state) {
        target.fill(Qt::transparent);
        QPainter painter(&target);
        baseline.paint(painter);
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["labels"] = double(baseline.labels.size());
}

// 1,600 stars with labels on a 1600 × 1000 field.
struct Placement {
    std::vector<Point> points;
    std::vector<canvas::OverlayLabel> labels;

    Placement() {
        std::mt19937 random(11);
        std::uniform_real_distribution<double> x(0, imageWidth);
        std::uniform_real_distribution<double> y(0, imageHeight);
        for (int i = 0; i < 1600; ++i) {
            points.push_back({x(random), y(random)});
            labels.push_back(
                canvas::OverlayLabel::styled(QStringLiteral("HD %1").arg(10000 + i), Qt::white, 10));
        }
    }
};

const Placement& placement() {
    static const Placement made;
    return made;
}

constexpr double starRadius = 4;

void BM_LabelPlacement(benchmark::State& state) {
    const Placement& p = placement();
    std::size_t placed = 0;
    for (auto _ : state) {
        canvas::OverlayLayer layer;
        placed = 0;
        for (std::size_t i = 0; i < p.points.size(); ++i)
            placed += layer.addStar(p.points[i], Qt::white, starRadius, p.labels[i]);
        benchmark::DoNotOptimize(placed);
    }
    state.counters["placed"] = double(placed);
}

void BM_Baseline_QRectFIntersectsLoop(benchmark::State& state) {
    const Placement& p = placement();
    std::size_t placedCount = 0;
    for (auto _ : state) {
        std::vector<QRectF> placed;
        for (std::size_t i = 0; i < p.points.size(); ++i) {
            const QRectF symbol(p.points[i].x - starRadius, p.points[i].y - starRadius, 2 * starRadius,
                                2 * starRadius);
            const double lw = p.labels[i].width();
            const double lh = p.labels[i].height();
            for (double y : {symbol.bottom() - lh / 2, symbol.top() + lh / 2}) {
                const QRectF place = QRectF(symbol.right() + 1, y, lw, lh).toAlignedRect();
                bool free = true;
                for (const QRectF& other : placed)
                    if (other.intersects(place)) {
                        free = false;
                        break;
                    }
                if (free) {
                    placed.push_back(place);
                    break;
                }
            }
        }
        placedCount = placed.size();
        benchmark::DoNotOptimize(placed.data());
    }
    state.counters["placed"] = double(placedCount);
}

BENCHMARK(BM_OverlayPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_BarePainterLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelPlacement)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_QRectFIntersectsLoop)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
