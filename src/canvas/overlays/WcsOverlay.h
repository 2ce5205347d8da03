#pragma once

// The WCS overlay's content, worked out through the world coordinate system of the shown image:
// the orientation cross, the scale bar, the right-ascension and declination grid with its labels,
// and the overlay object of a catalog object. Free functions over what they read of the view
// (`WcsOverlayView`: magnification, backing scale, visible image bounds, orientation origin and
// the conversions of ViewGeometry), so that they run without widgets; the canvas view hands their
// results to its layers (CanvasView::reloadWCSData and the add… operations).
//
// Coordinates: world positions are (right ascension, declination) in degrees; image positions are
// the canvas's (pixel i covers [i, i + 1)). The WCS puts pixel centres on integers, so every
// conversion goes through imageFromCentred / centredFromImage.
//
// A `WCS` is immutable and may be shared; these functions keep no state. GUI thread for what makes
// labels (fonts); the rest is plain arithmetic.

#include "canvas/ViewGeometry.h"
#include "canvas/overlays/OverlayObject.h"
#include "foundation/math/Geometry.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <QPainterPath>
#include <QString>

namespace nl {
class CatalogObject;
class WCS;
} // namespace nl

namespace nl::canvas {

// What the WCS overlay reads of the view.
struct WcsOverlayView {
    ViewGeometry geometry;       // magnification, backing scale (geometry.scale), conversions
    bool drawingToScreen = true; // false when drawn into a printed page: no backing scale
    bool trimmed = true;
    // The part of the canvas the picture covers (image pixels); none: the whole canvas. Trimmed,
    // the overlay covers it alone.
    std::optional<Rect> picture;
    Point orientationOrigin; // the orientation cross's centre, view coordinates

    // Device pixels per point where the view draws to a screen; 1 on paper.
    double backingScale() const { return drawingToScreen ? geometry.scale : 1.0; }
};

// The grid steps in degrees, largest first: a declination step as it stands, a right-ascension
// step times 15 (the same sequence read in hours, minutes and seconds of time).
inline constexpr std::array<double, 24> wcsGridSteps = {
    30,         20,         10,         5,           2,           1,           1.0 / 2,      1.0 / 3,
    1.0 / 6,    1.0 / 12,   1.0 / 30,   1.0 / 60,    1.0 / 120,   1.0 / 180,   1.0 / 360,    1.0 / 720,
    1.0 / 1800, 1.0 / 3600, 1.0 / 7200, 1.0 / 10800, 1.0 / 21600, 1.0 / 43200, 1.0 / 108000, 1.0 / 216000,
};

// The four directions one arcsecond north, south, east and west of the orientation origin, as
// image vectors (y down). None when a conversion fails.
struct OrientationVectors {
    Point north;
    Point south;
    Point east;
    Point west;
};
std::optional<OrientationVectors> wcsOrientation(const WCS& wcs, const WcsOverlayView& view);

// The scale bar: the largest table angle within the span of 100 image pixels at the view's
// magnification, its length in view points (at most the viewport's width) and its label ("30′").
// None when a conversion fails or the span is not a positive number.
struct ScaleBar {
    double length = 0;
    QString label;
};
std::optional<ScaleBar> wcsScaleBar(const WCS& wcs, const WcsOverlayView& view);

// The right-ascension and declination steps (degrees) whose ends lie within 200 view points of
// each other around `centre`; 0 for a direction without one.
Point wcsOptimalInterval(Point centre, const WCS& wcs, const WcsOverlayView& view);
// Each coordinate rounded to a multiple of its step, halves away from zero.
Point wcsAlignPoint(Point p, Point interval);
// The world positions of one grid line through `start` in steps of `step`, as far as consecutive
// steps cross `bounds` (image coordinates), at most 101; empty when a projection fails, when the
// line meets the bounds only at its start, or when the step is zero or not finite.
std::vector<Point> wcsGridLine(Point start, Point step, Rect bounds, const WCS& wcs);
// The grid lines through start, start ± across, …, each along `along`: those at and beyond the
// start first, then those before it, nearest first; at most 360 / |across| and 100.
void wcsIterateGridLines(Point start, Point along, Point across, Rect bounds, const WCS& wcs,
                         const std::function<void(const std::vector<Point>&)>& block);
// The line as a path in image coordinates, with up to 10 points between two positions where the
// projection bends; empty when a projection fails. A step across the ±180° fold gets no points
// between (and no midpoint is projected for it).
QPainterPath wcsBezierPath(std::span<const Point> line, const WCS& wcs);
// Where labels line up: 64 view points in from the right edge and 16 down from the top of the
// visible image bounds (trimmed: of the visible part of the picture, the canvas unless the view
// says otherwise).
Point wcsLabelOrigin(Size canvas, const WcsOverlayView& view);

struct GridLabel {
    Point point; // image coordinates
    QString text;
};
// The label of a meridian (right ascension, " 00s" dropped) where it meets the label row, else
// the label column; of a parallel (declination, " 00″" dropped) the column first, then the row.
std::optional<GridLabel> wcsLongitudeLabel(std::span<const Point> line, const WCS& wcs, Size canvas,
                                           const WcsOverlayView& view);
std::optional<GridLabel> wcsLatitudeLabel(std::span<const Point> line, const WCS& wcs, Size canvas,
                                          const WcsOverlayView& view);

// The grid over the visible part of the canvas grown by half its size on every side: meridians
// then parallels, every line's path (empty ones too) and label. None when the centre has no world
// position or no step fits either way; an empty grid when only one direction has a step.
struct Grid {
    std::vector<QPainterPath> paths;
    std::vector<GridLabel> labels;
};
std::optional<Grid> wcsGrid(const WCS& wcs, Size canvas, const WcsOverlayView& view);
// The same with the lines running as far as their steps cross `reach` (image coordinates; within
// the grown canvas) instead of the visible bounds: a reach around the view keeps the lines the same
// while the view moves within it. The step and the lines' start are worked out at the centre of the
// reach; a line is labelled as the visible bounds cut it (by its steps across them, over which its
// label is solved), and not at all when it misses them.
std::optional<Grid> wcsGrid(const WCS& wcs, Size canvas, const WcsOverlayView& view, Rect reach);

// The work done by this thread's calls, for benchmarks: positions converted through the WCS one
// by one, and label solves (WCSLIB's mixed solves).
struct WcsOverlayWork {
    std::uint64_t conversions = 0;
    std::uint64_t labelSolves = 0;
};
WcsOverlayWork& wcsOverlayWork();

// Catalog type codes and overlay kinds (OverlayObjectType bits).
// The kind that draws a catalog type: 2 quasars, 1 and codes without a name bright nebulae or
// stars as the table has them.
std::uint64_t wcsOverlayKindForCatalogType(std::int64_t type);
// Bit t set for every catalog type t that an enabled kind of `types` admits.
std::uint64_t wcsCatalogTypeMask(std::uint64_t types);
// The magnitude a catalog object is drawn by: the first known of V, B, R, I, V1, V2 (32767 when
// none is known), and the symbol radius of a magnitude, 7 / (max(m, 6) − 5) + 1.
double wcsCatalogMagnitude(const CatalogObject& object);
double wcsSymbolRadius(double magnitude);
// The overlay object of a catalog object whose position falls inside `bounds` (image
// coordinates, minimum edges inclusive); none outside or when a conversion fails. The label is
// the object's text in yellow at 0.75, without the designation of a Gaia DR2 source.
std::optional<OverlayObject> wcsOverlayObject(const CatalogObject& object, const WCS& wcs, Rect bounds);

} // namespace nl::canvas
