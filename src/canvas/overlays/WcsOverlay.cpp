/*
 * Turns a WCS into what the canvas draws over an image: orientation vectors, a scale bar, a
 * labelled coordinate grid, and catalog objects placed in image pixels. For the grid, the middle
 * of the area decides the interval, the interval fixes an aligned starting crossing, and two
 * sweeps walk outward from it, one with lines of constant right ascension and one with lines of
 * constant declination; the lines then become paths and labels. World positions are in degrees, x
 * being right ascension and y declination. The conversion helpers turn a failed or non-finite
 * result into a missing one and add to per-thread work counters.
 */
#include "canvas/overlays/WcsOverlay.h"

#include "astrometry/WCS.h"
#include "catalogs/CatalogObject.h"
#include "catalogs/CatalogObjectType.h"
#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/RightAscensionFormatter.h"
#include "foundation/math/MathFunctions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

#include <QColor>

namespace nl::canvas {

namespace {

constexpr double arcsecond = 1.0 / 3600;
// The Gaia DR2 source identifier type of a catalog designation.
constexpr std::uint8_t gaiaIdentifierType = 7;

bool isFinite(Point p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

// The counters are per thread: work done on one thread does not show through wcsOverlayWork() on
// another.
thread_local WcsOverlayWork work;

// Between world positions and the canvas's image positions, through the WCS's centred pixels.
std::optional<Point> toImage(const WCS& wcs, Point world) {
    if (!isFinite(world))
        return std::nullopt;
    // Counted before the call, so a failed projection counts too, while a non-finite input does
    // not.
    ++work.conversions;
    const std::optional<Point> centred = wcs.worldToPixel(world);
    if (!centred || !isFinite(*centred))
        return std::nullopt;
    return imageFromCentred(*centred);
}

// A batch of world positions into image positions; false when any fails.
bool toImages(const WCS& wcs, std::span<const Point> world, std::span<Point> out) {
    // An empty batch succeeds without asking the WCS, which lets bezierPathThrough pass in
    // midpoints and inner points that may be empty.
    if (world.empty())
        return true;
    for (const Point& p : world)
        if (!isFinite(p))
            return false;
    work.conversions += world.size();
    if (wcs.worldToPixels(world, out) != 0)
        return false;
    // Converts in place. If a position fails midway, `out` is left part image positions and part
    // centred pixels, so callers must drop the whole batch on false.
    for (Point& p : out) {
        if (!isFinite(p))
            return false;
        p = imageFromCentred(p);
    }
    return true;
}

std::optional<Point> toWorld(const WCS& wcs, Point image) {
    ++work.conversions;
    const std::optional<Point> world = wcs.pixelToWorld(centredFromImage(image));
    if (!world || !isFinite(*world))
        return std::nullopt;
    return world;
}

Point add(Point a, Point b) {
    return {a.x + b.x, a.y + b.y};
}

Point subtract(Point a, Point b) {
    return {a.x - b.x, a.y - b.y};
}

// The positions q + step, q + 2 step, … (each folded by normalizeWorld) with their image
// positions, projected in batches ahead of their use: a grid line takes them one by one until it
// leaves the bounds.
class StepsAhead {
public:
    StepsAhead(const WCS& wcs, Point from, Point step) : m_wcs(wcs), m_q(from), m_step(step) {}

    // The next position and its image position (none when it cannot be projected).
    std::pair<Point, std::optional<Point>> next() {
        if (m_at == m_count) {
            // A few at first (most lines are short), more once a line goes on.
            m_count = std::min<std::size_t>(m_batch, m_world.size());
            // Batches run 8, 16, 32 and then stay at 32, the size of the arrays. Five of them hold
            // 120 positions, enough for the 100 steps a line may take and the one that ends it.
            m_batch *= 2;
            for (std::size_t k = 0; k < m_count; ++k) {
                // m_q runs ahead of what has been handed out, so a caller has to keep the position
                // next() returned to it.
                m_q = WCS::normalizeWorld(add(m_q, m_step));
                m_world[k] = m_q;
            }
            work.conversions += m_count;
            m_wcs.worldToPixels(std::span<const Point>(m_world.data(), m_count),
                                std::span<Point>(m_pixels.data(), m_count));
            m_at = 0;
        }
        const Point w = m_world[m_at];
        const Point p = m_pixels[m_at++];
        // Failure is judged for the position being handed out, not for its batch, so a position
        // that fails beyond the end of the line does the line no harm.
        if (!isFinite(w) || !isFinite(p))
            return {w, std::nullopt};
        return {w, imageFromCentred(p)};
    }

private:
    const WCS& m_wcs;
    Point m_q;
    Point m_step;
    std::array<Point, 32> m_world;
    std::array<Point, 32> m_pixels;
    std::size_t m_count = 0;
    std::size_t m_at = 0;
    std::size_t m_batch = 8;
};

// The number of steps of `step` that a line or a sweep of lines may take: the integer part of
// min(360 / |step|, 100), none for a step that is zero or not finite.
int stepCount(Point step) {
    const double length = VectorLength(step);
    if (!std::isfinite(length) || !(length > 0))
        return -1;
    // A 15° step gives 24, once round the sky; a 1° step would give 360 and is capped at 100. A
    // step longer than 360° gives 0, which is distinct from the -1 of an unusable step.
    return int(std::trunc(std::min(360 / length, 100.0)));
}

QString withoutSuffix(QString text, QStringView suffix) {
    if (text.endsWith(suffix))
        text.chop(suffix.size());
    return text;
}

} // namespace

WcsOverlayWork& wcsOverlayWork() {
    return work;
}

std::optional<OrientationVectors> wcsOrientation(const WCS& wcs, const WcsOverlayView& view) {
    const Point origin = view.geometry.pointToImage(view.orientationOrigin);
    const std::optional<Point> world = toWorld(wcs, origin);
    if (!world)
        return std::nullopt;
    // The offsets are one arcsecond in each coordinate. Right ascension is not divided by the
    // cosine of the declination, so the east and west vectors grow shorter towards the poles.
    const auto n = toImage(wcs, {world->x, world->y + arcsecond});
    const auto s = toImage(wcs, {world->x, world->y - arcsecond});
    const auto e = toImage(wcs, {world->x + arcsecond, world->y});
    const auto w = toImage(wcs, {world->x - arcsecond, world->y});
    if (!n || !s || !e || !w)
        return std::nullopt;
    return OrientationVectors{subtract(*n, origin), subtract(*s, origin), subtract(*e, origin),
                              subtract(*w, origin)};
}

std::optional<ScaleBar> wcsScaleBar(const WCS& wcs, const WcsOverlayView& view) {
    const auto w0 = toWorld(wcs, {0, 0});
    const auto w1 = toWorld(wcs, {100, 0});
    if (!w0 || !w1)
        return std::nullopt;
    // g is the angle in degrees that 100 view points cover. It is measured over 100 image pixels
    // along x from the image's corner, not at the visible part, so scrolling leaves it alone. At
    // backing scale 1, magnification 2 halves it.
    const double g =
        WCS::distanceFromWorld(*w0, *w1) / double(view.geometry.magnification) * view.backingScale();
    // A span that is not a positive number has no step and no bar.
    if (!std::isfinite(g) || !(g > 0))
        return std::nullopt;
    std::size_t index = wcsGridSteps.size() - 1;
    // Takes the first step that is no larger than g, which keeps the bar within 100 points: a g of
    // 0.4° with a step of 0.25° gives 100 * 0.25 / 0.4 = 62.5. If g is below every step, the last
    // one stays chosen.
    for (std::size_t k = 0; k < wcsGridSteps.size(); ++k)
        if (g >= wcsGridSteps[k]) {
            index = k;
            break;
        }
    const double s = wcsGridSteps[index];
    // The fallback step gives a bar longer than 100 points as the span shrinks: no longer than
    // the view is wide.
    const double length = std::min(100 * s / g, view.geometry.clip.width);
    QString label;
    // The unit follows from the place in wcsGridSteps: the first six entries print as degrees, the
    // next six as minutes and the rest as seconds. A change to the table has to keep these bounds
    // in line.
    if (index <= 5)
        label = QString::asprintf("%.0f°", s);
    else if (index <= 11)
        label = QString::asprintf("%.0f′", s * 60);
    else
        label = QString::asprintf("%.0f″", s * 3600);
    return ScaleBar{length, label};
}

// Finds the grid step for each direction separately: the first table step whose two ends, half a
// step either side of `centre`, lie no farther apart in the image than `limit`. A step with an end
// that cannot be projected is passed over, since a later one may still fit.
Point wcsOptimalInterval(Point centre, const WCS& wcs, const WcsOverlayView& view) {
    // 200 view points expressed in image pixels: at magnification 4 and backing scale 2 the limit
    // is 100 pixels.
    const double limit = 200 / double(view.geometry.magnification) * view.backingScale();
    auto search = [&](double factor, bool alongRA) {
        for (std::size_t k = 2; k < wcsGridSteps.size(); ++k) {
            // With the factor 15 a table value counts hours of right ascension instead of degrees:
            // 1 becomes 15°, which is one hour. The meridians then fall on round times, as their
            // labels are written.
            const double s = wcsGridSteps[k] * factor;
            const Point half = alongRA ? Point{s / 2, 0} : Point{0, s / 2};
            const auto a = toImage(wcs, subtract(centre, half));
            const auto b = toImage(wcs, add(centre, half));
            if (!a || !b)
                continue;
            const double dx = b->x - a->x;
            const double dy = b->y - a->y;
            if (dx * dx + dy * dy <= limit * limit)
                return s;
        }
        // Zero means that no step fits; wcsGrid tests for it before aligning anything.
        return 0.0;
    };
    return {search(15, true), search(1, false)};
}

Point wcsAlignPoint(Point p, Point interval) {
    auto align = [](double v, double d) {
        const double q = v / d;
        // Rounds to the nearest multiple of d, halves away from zero: 37 with a step of 15 gives
        // 30, 40 gives 45 and -40 gives -45. The constant is the double just below 0.5; adding 0.5
        // itself would carry a quotient just under one half up to 1.
        return d * std::trunc(q + std::copysign(0.49999999999999994, q));
    };
    return {align(p.x, interval.x), align(p.y, interval.y)};
}

// Walks from `start` both ways along `step` while the steps cross `bounds`, and returns the world
// positions in order along the line. Both directions share one allowance of n steps. The result is
// empty when no step crosses the bounds or when a position the walk reaches cannot be projected,
// and wcsIterateGridLines takes an empty line as the end of its sweep.
std::vector<Point> wcsGridLine(Point start, Point step, Rect bounds, const WCS& wcs) {
    const int n = stepCount(step);
    if (n < 0 || !isFinite(start))
        return {};
    const int limit = std::max(n, 0);
    std::vector<Point> list;
    list.reserve(32);
    Point q = WCS::normalizeWorld(start);
    list.push_back(q);
    std::optional<Point> p = toImage(wcs, start);
    if (!p)
        return {};
    int i = 0;
    // Forward, as long as each step crosses the bounds.
    StepsAhead forward(wcs, q, step);
    for (;;) {
        std::optional<Point> next;
        std::tie(q, next) = forward.next();
        if (!next)
            return {};
        if (!SegmentIntersectsRect(*p, *next, bounds))
            break;
        // Setting i past the limit leaves the backward walk no allowance. With a 15° step the 24
        // forward steps already close the circle, and walking back would cover the same positions
        // again.
        if (i == limit) {
            i = limit + 1;
            break;
        }
        ++i;
        list.push_back(q);
        p = next;
    }
    // Backward from the start.
    p = toImage(wcs, start);
    if (!p)
        return {};
    q = start;
    // Makes i the number of the step about to be taken. After 10 forward steps of an allowed 24,
    // the backward walk starts at 11 and may add 14.
    ++i;
    std::vector<Point> before;
    StepsAhead backward(wcs, q, {-step.x, -step.y});
    for (;;) {
        std::optional<Point> next;
        std::tie(q, next) = backward.next();
        if (!next)
            return {};
        if (!SegmentIntersectsRect(*p, *next, bounds) || i > n)
            break;
        before.push_back(q);
        p = next;
        ++i;
    }
    if (!before.empty()) {
        // The backward positions were gathered from the start outward, so they are reversed before
        // going in front of it; the label functions rely on neighbours in the list being one step
        // apart.
        std::reverse(before.begin(), before.end());
        list.insert(list.begin(), before.begin(), before.end());
    }
    // The start alone means that neither neighbouring step crossed the bounds, so there is nothing
    // to draw.
    if (list.size() == 1)
        list.clear();
    return list;
}

// Hands `block` the start line and its neighbours on one side, then those on the other, each side
// ending at its first empty line. At most n lines are passed over both sides, so an `across` of
// 15° gives at most the 24 distinct meridians.
void wcsIterateGridLines(Point start, Point along, Point across, Rect bounds, const WCS& wcs,
                         const std::function<void(const std::vector<Point>&)>& block) {
    const int n = stepCount(across);
    if (n < 0 || !isFinite(start))
        return;
    const int limit = std::max(n, 0);
    Point s = WCS::normalizeWorld(start);
    std::vector<Point> line = wcsGridLine(s, along, bounds, wcs);
    int k = 0;
    while (!line.empty()) {
        // The line just made is one too many and is not passed on; k goes past the limit so that
        // the sweep back stops at once.
        if (k == limit) {
            k = limit + 1;
            break;
        }
        ++k;
        block(line);
        s = WCS::normalizeWorld(add(s, across));
        line = wcsGridLine(s, along, bounds, wcs);
    }
    // Begins one step away from the start, whose line the first sweep has already handled.
    s = subtract(start, across);
    line = wcsGridLine(s, along, bounds, wcs);
    while (!line.empty()) {
        ++k;
        if (k > n)
            break;
        block(line);
        s = WCS::normalizeWorld(subtract(s, across));
        line = wcsGridLine(s, along, bounds, wcs);
    }
}

namespace {
// The path of a line whose positions are `points` in the image (wcsBezierPath).
QPainterPath bezierPathThrough(std::span<const Point> line, std::span<const Point> points, const WCS& wcs);
} // namespace

// The path is made of straight pieces only, with extra points where a line curves. It is empty
// when the line is empty or when a position on it cannot be projected.
QPainterPath wcsBezierPath(std::span<const Point> line, const WCS& wcs) {
    // The positions, the midpoints of the steps and the points between, each in one batch: a
    // failure anywhere empties the path whatever its order, so batches give what one by one would.
    std::vector<Point> points(line.size());
    if (!toImages(wcs, line, points))
        return {};
    return bezierPathThrough(line, points, wcs);
}

namespace {

QPainterPath bezierPathThrough(std::span<const Point> line, std::span<const Point> points, const WCS& wcs) {
    const std::size_t n = line.size();
    if (n == 0)
        return {};
    // Even ten points between would leave steps wider than 15°: a step across the ±180° fold,
    // whose midpoint lies on the far side of the sky. It gets none, and its midpoint is not
    // projected.
    auto mayBend = [&](std::size_t i) { return std::abs(line[i].x - line[i - 1].x) / 11 <= 15; };
    std::vector<Point> middles;
    // Only steps that may bend get a midpoint, so `middles` is shorter than the list of steps when
    // some are passed over. The loop below must skip the same steps to keep its index k matched. A
    // step from 170° to -170° is 340° wide, 340 / 11 is about 31, and it is skipped.
    for (std::size_t i = 1; i < n; ++i)
        if (mayBend(i))
            middles.push_back({line[i - 1].x + (line[i].x - line[i - 1].x) / 2,
                               line[i - 1].y + (line[i].y - line[i - 1].y) / 2});
    std::vector<Point> middlePoints(middles.size());
    if (!toImages(wcs, middles, middlePoints))
        return {};
    // How many points go between each step: as many as its midpoint lies pixels off the chord,
    // at most 10, while they stay within 15° of each other.
    std::vector<int> between(n, 0);
    std::vector<Point> inner;
    for (std::size_t i = 1, k = 0; i < n; ++i) {
        if (!mayBend(i))
            continue;
        const double deviation = PointSegmentDistance(middlePoints[k++], points[i], points[i - 1]);
        // A midpoint 3.7 pixels off the chord gives 3 points, which split the step into 4 equal
        // parts in world coordinates; that is why the division below is by m + 1. Less than one
        // pixel off gives none.
        const double m = std::min(std::floor(deviation), 10.0);
        if (!(m >= 1))
            continue;
        const Point d{(line[i].x - line[i - 1].x) / (m + 1), (line[i].y - line[i - 1].y) / (m + 1)};
        // Tests the spacing actually reached: a 60° step with 2 points between would leave 20°
        // gaps, so it is drawn as one straight piece.
        if (!(std::abs(d.x) <= 15))
            continue;
        between[i] = int(m);
        for (int j = 1; j <= int(m); ++j)
            inner.push_back({line[i - 1].x + j * d.x, line[i - 1].y + j * d.y});
    }
    std::vector<Point> innerPoints(inner.size());
    if (!toImages(wcs, inner, innerPoints))
        return {};
    QPainterPath path;
    path.reserve(int(n + innerPoints.size()));
    path.moveTo(points[0].x, points[0].y);
    // innerPoints holds the points of all steps one after another. `next` runs on through it, and
    // between[i] says how many belong to step i.
    std::size_t next = 0;
    for (std::size_t i = 1; i < n; ++i) {
        for (int j = 0; j < between[i]; ++j, ++next)
            path.lineTo(innerPoints[next].x, innerPoints[next].y);
        path.lineTo(points[i].x, points[i].y);
    }
    return path;
}

} // namespace

// Gives the image position the labels are aimed at: in from the right edge by 64 view units and
// from the edge of least y by 16, which leaves the same room on screen at any magnification.
Point wcsLabelOrigin(Size canvas, const WcsOverlayView& view) {
    Rect r = view.geometry.visibleImageBounds();
    if (view.trimmed) {
        const Rect picture = view.picture.value_or(Rect::make(0, 0, canvas.width, canvas.height));
        const double x0 = std::max(r.minX(), picture.minX()), y0 = std::max(r.minY(), picture.minY());
        const double x1 = std::min(r.maxX(), picture.maxX()), y1 = std::min(r.maxY(), picture.maxY());
        // When the picture lies wholly outside the view there is no overlap to use, and the
        // visible bounds are kept.
        if (x1 > x0 && y1 > y0)
            r = Rect::make(x0, y0, x1 - x0, y1 - y0);
    }
    const Rect z = view.geometry.rectToImage(Rect::make(0, 0, 64, 16));
    return {r.origin.x + r.size.width - z.size.width, r.origin.y + z.size.height};
}

std::optional<GridLabel> wcsLongitudeLabel(std::span<const Point> line, const WCS& wcs, Size canvas,
                                           const WcsOverlayView& view) {
    // The step is read from the first two positions, so a single one is not enough.
    if (line.size() < 2)
        return std::nullopt;
    const Point f = line.front();
    const Point s = line[1];
    const Point l = line.back();
    const double step = std::abs(s.y - f.y);
    const Point origin = centredFromImage(wcsLabelOrigin(canvas, view));
    ++work.labelSolves;
    // The line has the constant right ascension f.x and runs from declination f.y to l.y. The
    // label is sought first by the y of the label origin and, if that has no solution, by its x;
    // wcsLatitudeLabel tries them the other way round.
    std::optional<Point> p = wcs.lonLabelPositionY(f.x, f.y, l.y, step, origin.y);
    if (!p) {
        ++work.labelSolves;
        p = wcs.lonLabelPositionX(f.x, f.y, l.y, step, origin.x);
    }
    if (!p || !isFinite(*p))
        return std::nullopt;
    return GridLabel{imageFromCentred(*p),
                     withoutSuffix(RightAscensionFormatter::rightAscensionToString(f.x, 0), u" 00s")};
}

std::optional<GridLabel> wcsLatitudeLabel(std::span<const Point> line, const WCS& wcs, Size canvas,
                                          const WcsOverlayView& view) {
    if (line.size() < 2)
        return std::nullopt;
    const Point f = line.front();
    const Point s = line[1];
    const Point l = line.back();
    const double step = std::abs(s.x - f.x);
    const Point origin = centredFromImage(wcsLabelOrigin(canvas, view));
    ++work.labelSolves;
    std::optional<Point> p = wcs.latLabelPositionX(f.y, f.x, l.x, step, origin.x);
    if (!p) {
        ++work.labelSolves;
        p = wcs.latLabelPositionY(f.y, f.x, l.x, step, origin.y);
    }
    if (!p || !isFinite(*p))
        return std::nullopt;
    // The text comes from the line's constant declination, and a closing zero-seconds part is
    // dropped to keep it short.
    return GridLabel{imageFromCentred(*p),
                     withoutSuffix(DeclinationFormatter::declinationToString(f.y, 0), u" 00″")};
}

std::optional<Grid> wcsGrid(const WCS& wcs, Size canvas, const WcsOverlayView& view) {
    // With the reach equal to the visible bounds, no line needs cutting before it is labelled.
    return wcsGrid(wcs, canvas, view, view.geometry.visibleImageBounds());
}

// Makes the lines that cross `reach`, cut to the canvas grown by half its size on each side. No
// grid at all means that the centre has no world position or neither direction has a step; an
// empty grid means that just one direction lacks its step.
std::optional<Grid> wcsGrid(const WCS& wcs, Size canvas, const WcsOverlayView& view, Rect reach) {
    // A canvas of 1000 by 800 gives a rectangle from (-500, -400) to (1500, 1200).
    const Rect grown = Rect::make(-canvas.width / 2, -canvas.height / 2, 2 * canvas.width, 2 * canvas.height);
    auto withinGrown = [&](Rect r) {
        const double x0 = std::max(grown.minX(), r.minX());
        const double y0 = std::max(grown.minY(), r.minY());
        const double x1 = std::min(grown.maxX(), r.maxX());
        const double y1 = std::min(grown.maxY(), r.maxY());
        // Rectangles that do not overlap give a size of zero rather than a negative one.
        return Rect::make(x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0));
    };
    const Rect visible = view.geometry.visibleImageBounds();
    const Rect bounds = withinGrown(reach);
    const Rect shown = withinGrown(visible);
    // Lines that run beyond the visible bounds are labelled by their steps across them alone, as
    // the lines cut to those bounds would be; lines that miss them are not labelled.
    const bool beyond = !(bounds == shown);
    const std::optional<Point> centre =
        toWorld(wcs, {bounds.minX() + bounds.size.width / 2, bounds.minY() + bounds.size.height / 2});
    if (!centre)
        return std::nullopt;
    const Point interval = wcsOptimalInterval(*centre, wcs, view);
    if (interval.x == 0 && interval.y == 0)
        return std::nullopt;
    Grid grid;
    // One direction without a step has no lines either way (its aligned start is not finite).
    if (!(interval.x > 0) || !(interval.y > 0) || !std::isfinite(interval.x) || !std::isfinite(interval.y))
        return grid;
    const Point start = wcsAlignPoint(*centre, interval);
    using Label =
        std::optional<GridLabel> (*)(std::span<const Point>, const WCS&, Size, const WcsOverlayView&);
    auto addLine = [&](const std::vector<Point>& line, Label label) {
        std::vector<Point> points(line.size());
        const bool projected = toImages(wcs, line, points);
        // A line whose projection fails still adds an empty path, while a label is added only when
        // one is found. The two lists can therefore differ in length and must not be paired by
        // index.
        grid.paths.push_back(projected ? bezierPathThrough(line, points, wcs) : QPainterPath());
        std::span<const Point> labelled(line);
        if (beyond) {
            if (!projected)
                return;
            std::size_t first = 0;
            std::size_t last = 0;
            for (std::size_t i = 1; i < points.size(); ++i)
                if (SegmentIntersectsRect(points[i - 1], points[i], shown)) {
                    // Steps are numbered from 1, so 0 can stand for "none found yet".
                    if (first == 0)
                        first = i;
                    last = i;
                }
            if (first == 0)
                return;
            // Step i joins points i - 1 and i. If steps 3 to 5 are the ones that cross, the label
            // gets points 2 to 5, which is subspan(2, 4).
            labelled = labelled.subspan(first - 1, last - first + 2);
        }
        if (auto made = label(labelled, wcs, canvas, view))
            grid.labels.push_back(std::move(*made));
    };
    // Meridians come first: each line runs along declination and the sweep moves in right
    // ascension. The second call swaps the two.
    wcsIterateGridLines(start, {0, interval.y}, {interval.x, 0}, bounds, wcs,
                        [&](const std::vector<Point>& line) { addLine(line, &wcsLongitudeLabel); });
    wcsIterateGridLines(start, {interval.x, 0}, {0, interval.y}, bounds, wcs,
                        [&](const std::vector<Point>& line) { addLine(line, &wcsLatitudeLabel); });
    return grid;
}

namespace {

// Each catalog type: the kind it is drawn as, and the kinds whose switch in the overlay object
// type admits it. The unnamed type 1 is drawn as a bright nebula but admitted by none; types drawn
// as one kind may be admitted by another (a galaxy cluster is drawn as an open cluster and shown
// with the galaxies), and a few by two.
struct CatalogTypeRow {
    CatalogObjectType type;
    std::uint64_t drawnAs;
    std::uint64_t admittedBy;
};

constexpr CatalogTypeRow catalogTypeTable[] = {
    {CatalogObjectType::Unnamed, OverlayObjectType::BrightNebula, 0},
    {CatalogObjectType::Quasar, OverlayObjectType::Quasar, OverlayObjectType::Quasar},
    {CatalogObjectType::GalaxyCluster, OverlayObjectType::OpenCluster, OverlayObjectType::Galaxy},
    {CatalogObjectType::Galaxy, OverlayObjectType::Galaxy, OverlayObjectType::Galaxy},
    {CatalogObjectType::NebulaInGalaxy, OverlayObjectType::BrightNebula, OverlayObjectType::BrightNebula},
    {CatalogObjectType::GlobularCluster, OverlayObjectType::GlobularCluster,
     OverlayObjectType::GlobularCluster},
    {CatalogObjectType::DarkNebula, OverlayObjectType::DarkNebula, OverlayObjectType::DarkNebula},
    {CatalogObjectType::EmissionNebula, OverlayObjectType::BrightNebula, OverlayObjectType::BrightNebula},
    {CatalogObjectType::ReflectionNebula, OverlayObjectType::BrightNebula, OverlayObjectType::BrightNebula},
    {CatalogObjectType::ClusterWithNebula, OverlayObjectType::BrightNebula,
     OverlayObjectType::OpenCluster | OverlayObjectType::BrightNebula},
    {CatalogObjectType::OpenCluster, OverlayObjectType::OpenCluster, OverlayObjectType::OpenCluster},
    {CatalogObjectType::PlanetaryNebula, OverlayObjectType::PlanetaryNebula,
     OverlayObjectType::PlanetaryNebula},
    {CatalogObjectType::SupernovaRemnant, OverlayObjectType::BrightNebula, OverlayObjectType::BrightNebula},
    {CatalogObjectType::Asterism, OverlayObjectType::OpenCluster, OverlayObjectType::OpenCluster},
    {CatalogObjectType::BinaryStar, OverlayObjectType::BinaryStar, OverlayObjectType::BinaryStar},
    {CatalogObjectType::VariableStar, OverlayObjectType::VariableStar, OverlayObjectType::VariableStar},
    {CatalogObjectType::VariableDoubleStar, OverlayObjectType::VariableStar,
     OverlayObjectType::BinaryStar | OverlayObjectType::VariableStar},
    {CatalogObjectType::Star, OverlayObjectType::Star, OverlayObjectType::Star},
    {CatalogObjectType::Exoplanet, OverlayObjectType::ExoplanetHostStar,
     OverlayObjectType::ExoplanetHostStar},
    {CatalogObjectType::Sun, OverlayObjectType::Planet, OverlayObjectType::Planet},
    {CatalogObjectType::Moon, OverlayObjectType::Planet, OverlayObjectType::Planet},
    {CatalogObjectType::Planet, OverlayObjectType::Planet, OverlayObjectType::Planet},
    {CatalogObjectType::DwarfPlanet, OverlayObjectType::Planet, OverlayObjectType::MinorPlanet},
    {CatalogObjectType::MinorPlanet, OverlayObjectType::MinorPlanet, OverlayObjectType::MinorPlanet},
    {CatalogObjectType::Comet, OverlayObjectType::Comet, OverlayObjectType::Comet},
};

} // namespace

// Compares raw codes instead of casting to the enumeration, so a number outside it simply falls
// through to the star.
std::uint64_t wcsOverlayKindForCatalogType(std::int64_t type) {
    for (const CatalogTypeRow& row : catalogTypeTable)
        if (catalogTypeCode(row.type) == type)
            return row.drawnAs;
    return OverlayObjectType::Star; // codes that name no type
}

std::uint64_t wcsCatalogTypeMask(std::uint64_t types) {
    std::uint64_t mask = 0;
    for (const CatalogTypeRow& row : catalogTypeTable)
        if (types & row.admittedBy)
            mask |= std::uint64_t{1} << catalogTypeCode(row.type);
    return mask;
}

double wcsCatalogMagnitude(const CatalogObject& object) {
    // The order is the preference: the V magnitude wins when known, and the others are tried in
    // turn.
    for (double m :
         {object.vmag(), object.bmag(), object.rmag(), object.imag(), object.vmag1(), object.vmag2()})
        if (m != CatalogObject::kUnknownMagnitude)
            return m;
    return CatalogObject::kUnknownMagnitude;
}

double wcsSymbolRadius(double magnitude) {
    // Brighter objects have smaller magnitudes and get larger symbols. Magnitude 6 or less gives 7
    // / 1 + 1 = 8, magnitude 12 gives 2, and faint ones approach 1. The floor of 6 keeps the
    // divisor at 1 or more.
    return 7 / (std::max(magnitude, 6.0) - 5) + 1;
}

std::optional<OverlayObject> wcsOverlayObject(const CatalogObject& object, const WCS& wcs, Rect bounds) {
    const Point world{object.ra(), object.dec()};
    const std::optional<Point> p = toImage(wcs, world);
    // The far edges are excluded, so an object on the border between two adjoining rectangles
    // belongs to one of them.
    if (!p ||
        !(p->x >= bounds.minX() && p->x < bounds.maxX() && p->y >= bounds.minY() && p->y < bounds.maxY()))
        return std::nullopt;
    const double m = wcsCatalogMagnitude(object);
    // A semi-axis in image pixels: half the longer projection of the size along right ascension
    // and declination, at least `least`.
    auto semiAxis = [&](double size, double least) -> std::optional<double> {
        const auto a = toImage(wcs, {world.x + size, world.y});
        const auto d = toImage(wcs, {world.x, world.y + size});
        if (!a || !d)
            return std::nullopt;
        // The catalog size is a full axis in degrees, hence the halving: offsets that land 30 and
        // 40 pixels away give a semi-axis of 20.
        return std::max(least, std::max(PointDistance(*p, *a), PointDistance(*p, *d)) / 2);
    };
    double a = 8;
    if (object.asize() != CatalogObject::kUnknownSize) {
        const auto axis = semiAxis(object.asize(), 8);
        if (!axis)
            return std::nullopt;
        a = *axis;
    }
    // Without a second size the figure is an ellipse of ratio 3 to 2. The least value 16/3 used
    // below is the same ratio applied to the least a of 8.
    double b = 2 * a / 3;
    if (object.bsize() != CatalogObject::kUnknownSize) {
        const auto axis = semiAxis(object.bsize(), 16.0 / 3);
        if (!axis)
            return std::nullopt;
        b = *axis;
    }
    double angle = 90;
    if (object.pa() != CatalogObject::kUnknownSize) {
        const auto s = toImage(wcs, {world.x, world.y - arcsecond});
        const auto e = toImage(wcs, {world.x + arcsecond, world.y});
        if (!s || !e)
            return std::nullopt;
        const Point vs = subtract(*s, *p);
        const Point ve = subtract(*e, *p);
        // atan2 takes x first, so angles are measured from the y axis towards x. With south at (0,
        // -1) and east at (-1, 0) they are 180 and -90, the turn folds to 90, and the result is
        // 270 - pa. With east at (1, 0) the turn is -90 and the result is 270 + pa.
        const double south = RadiansToDegrees(std::atan2(vs.x, vs.y));
        const double east = RadiansToDegrees(std::atan2(ve.x, ve.y));
        // The image's parity decides the sense of the position angle.
        const double turn = NormalizeAngle180(east - south);
        angle = turn < 0 ? south + 90 + object.pa() : south + 90 - object.pa();
    }
    const double r1 = wcsSymbolRadius(object.vmagmin());
    const CatalogObjectIdentifier* designation = object.identifier();
    const bool showIdentifier = !(designation && designation->identifierType() == gaiaIdentifierType);
    QColor yellow(255, 204, 0); // the system's yellow
    yellow.setAlphaF(0.75f);
    const AttributedString text = object.attributedString(yellow.name(QColor::HexArgb), showIdentifier);
    OverlayObject overlay;
    overlay.type = wcsOverlayKindForCatalogType(object.type());
    overlay.point = *p;
    // The rectangle's origin is the object's centre and its size holds the semi-axes, not a corner
    // and full lengths.
    overlay.rect = Rect{*p, {a, b}};
    overlay.r = wcsSymbolRadius(m);
    overlay.r1 = r1;
    // The maximum keeps the outer radius from falling below the inner one, whichever way round the
    // two magnitudes come.
    overlay.r2 = std::max(r1, wcsSymbolRadius(object.vmagmax()));
    overlay.a = a;
    overlay.b = b;
    overlay.pa = angle;
    if (!text.string().isEmpty())
        overlay.label = OverlayLabel::styled(text.string(), yellow, 10);
    overlay.mag = m == CatalogObject::kUnknownMagnitude ? 18 : m;
    return overlay;
}

} // namespace nl::canvas
