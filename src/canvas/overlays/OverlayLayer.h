#pragma once

// Everything the canvas draws over the image: the markers of the user and of the measuring tools,
// the grid paths and labels, the scale bar and orientation cross of the WCS overlay, and the
// symbols and labels of catalog objects of fourteen kinds. The layer keeps each marker as a typed
// record in one of 23 ordered lists (plus the single orientation and scale markers), places the
// label of a catalog object when the object is added so that labels do not cover each other, and
// draws every record from scratch on each paint().
//
// Coordinates are the layer's own: origin at the bottom-left of its size, y upwards. The layer
// converts nothing; positions, sizes and rectangles are taken as given.
//
// Label placement, first come first served: a catalog label goes one unit right of its symbol with
// its vertical centre on the symbol's upper edge, else with its lower edge half its height above the
// symbol's lower edge, each place widened to whole units; else it is dropped (the object keeps its
// symbol). A place is taken when it overlaps, with area,
// a placed free label or label of a blocking kind (every kind but planets, minor planets, comets
// and quasars), whether or not the label mask shows that kind. Touching edges do not overlap.
//
// Nothing changes by itself: the owner adds, removes and sets properties, then paints. A plain
// object for the GUI thread (labels hold fonts, painting needs a QPainter).

#include "canvas/overlays/CatalogSymbols.h"
#include "canvas/overlays/OverlayLabel.h"
#include "canvas/overlays/OverlayObject.h"
#include "canvas/overlays/SymbolSprites.h"
#include "foundation/math/Geometry.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <QColor>
#include <QList>
#include <QPainterPath>

class QPainter;

namespace nl::canvas {

// A path with the stroke it is drawn with.
struct OverlayPath {
    QPainterPath path;
    double lineWidth = 1;
    Qt::PenCapStyle cap = Qt::FlatCap;
    Qt::PenJoinStyle join = Qt::MiterJoin;
    QList<qreal> dashes; // lengths in layer units, on and off in turn; empty: solid
    double dashPhase = 0;
};

struct PathMarker {
    OverlayPath path;
    QColor color;
};

struct LabelMarker {
    Point point;
    OverlayLabel label;
    Rect bounds; // where the label is drawn: at the point, its size rounded up
};

struct PointMarker {
    Point point;
    QColor color;
};

struct RectangleMarker {
    Rect rect;
    QColor color;
    std::optional<OverlayLabel> label;
};

// A cross or a box.
struct PositionMarker {
    Point point;
    QColor color; // the colour of the label; the figure has colours of its own
    std::optional<OverlayLabel> label;
};

struct ReticleMarker {
    Point point;
    QColor color;
    double r = 0;
    std::optional<OverlayLabel> label;
};

struct MarqueeMarker {
    Rect rect;
    std::optional<OverlayLabel> label;
};

struct CentroidMarker {
    Point point;
    double r1 = 0;
    double r2 = 0;
    double r3 = 0;
    std::optional<OverlayLabel> label;
};

struct CatalogMarker {
    Point point;
    QColor color;
    SymbolSize size;
    std::optional<OverlayLabel> label; // present exactly when the label found a place
    Rect bounds;                       // that place; the zero rectangle without a label
    Rect symbolBounds;                 // what the symbol covers (its stroke reaches 1 unit beyond)
};

struct OrientationMarker {
    Point point;
    QColor color;
    Point northPoint;
    Point southPoint;
    Point eastPoint;
    Point westPoint;
    OverlayLabel northLabel;
    OverlayLabel southLabel;
    OverlayLabel eastLabel;
    OverlayLabel westLabel;
};

struct ScaleMarker {
    Point point;
    QColor color;
    double r = 0; // bar length
    OverlayLabel label;
};

// The planes of the drawing pass, for a caller that shows some of them from elsewhere: the paths
// with the clip outline, the catalog symbols and labels, and the markers above them (orientation,
// scale bar, points, rectangles, free labels, crosses, boxes, centroids, reticles, marquees).
namespace OverlayPlane {
inline constexpr unsigned Paths = 0x1;
inline constexpr unsigned Catalog = 0x2;
inline constexpr unsigned Markers = 0x4;
inline constexpr unsigned All = Paths | Catalog | Markers;
} // namespace OverlayPlane

class OverlayLayer {
public:
    OverlayLayer() = default;

    // The layer's extent; paint() puts its y = 0 at the bottom of the painter's `size.height`.
    Size size() const { return m_size; }
    void setSize(Size size) { m_size = size; }

    Size pointSize() const { return m_pointSize; }
    void setPointSize(Size size) { m_pointSize = size; }
    // Clips the paths and is outlined in the clip colour; the zero rectangle hides every path.
    // A clip rectangle that is not empty clips the catalog symbols and labels too (the picture a
    // trimmed canvas shows: an outline larger than the picture stops at its edge); without one
    // they are drawn whole.
    Rect clipRect() const { return m_clipRect; }
    void setClipRect(Rect rect) { m_clipRect = rect; }
    // Without a colour the clip rectangle has no outline.
    const std::optional<QColor>& clipRectColor() const { return m_clipRectColor; }
    void setClipRectColor(std::optional<QColor> color) { m_clipRectColor = std::move(color); }
    // Catalog kinds whose symbols and labels are drawn (OverlayObjectType bits).
    std::uint64_t symbolMask() const { return m_symbolMask; }
    void setSymbolMask(std::uint64_t mask) { m_symbolMask = mask; }
    std::uint64_t labelMask() const { return m_labelMask; }
    void setLabelMask(std::uint64_t mask) { m_labelMask = mask; }

    // Markers, appended to their lists in drawing order.
    void addBezierPath(OverlayPath path, const QColor& color);
    // A free label with its text box's lower-left corner at `point`; dropped when its box would
    // overlap a placed label. Whether it was added.
    bool addLabel(Point point, const OverlayLabel& label);
    // The text styled at 10 pixels in the colour, then as above.
    bool addLabel(Point point, const QColor& color, const QString& text);
    void addPoint(Point point, const QColor& color);
    // Optional label texts are styled in the marker's colour at 12 pixels (marquee: white, 10;
    // centroid: white, 12).
    void addRectangle(Rect rect, const QColor& color, const std::optional<QString>& label = std::nullopt);
    void addCross(Point point, const QColor& color, const std::optional<QString>& label = std::nullopt);
    void addBox(Point point, const QColor& color, const std::optional<QString>& label = std::nullopt);
    void addReticle(Point point, const QColor& color, double r,
                    const std::optional<QString>& label = std::nullopt);
    void addMarquee(Rect rect, const std::optional<QString>& label = std::nullopt);
    void addCentroid(Point point, double r1, double r2, double r3,
                     const std::optional<QString>& label = std::nullopt);

    // Catalog objects: the label, as given, goes to its place or is dropped. Whether the label was
    // placed (false without one).
    bool addGalaxy(Point point, const QColor& color, double a, double b, double pa,
                   const std::optional<OverlayLabel>& label = std::nullopt);
    bool addVariableStar(Point point, const QColor& color, double r1, double r2,
                         const std::optional<OverlayLabel>& label = std::nullopt);
    // Every kind with a radius r (all but galaxies and variable stars).
    bool addCatalogObject(CatalogKind kind, Point point, const QColor& color, double r,
                          const std::optional<OverlayLabel>& label = std::nullopt);
    bool addGlobularCluster(Point point, const QColor& color, double r,
                            const std::optional<OverlayLabel>& label = std::nullopt) {
        return addCatalogObject(CatalogKind::GlobularCluster, point, color, r, label);
    }
    bool addOpenCluster(Point point, const QColor& color, double r,
                        const std::optional<OverlayLabel>& label = std::nullopt) {
        return addCatalogObject(CatalogKind::OpenCluster, point, color, r, label);
    }
    bool addBrightNebula(Point point, const QColor& color, double r,
                         const std::optional<OverlayLabel>& label = std::nullopt) {
        return addCatalogObject(CatalogKind::BrightNebula, point, color, r, label);
    }
    bool addDarkNebula(Point point, const QColor& color, double r,
                       const std::optional<OverlayLabel>& label = std::nullopt) {
        return addCatalogObject(CatalogKind::DarkNebula, point, color, r, label);
    }
    bool addPlanetaryNebula(Point point, const QColor& color, double r,
                            const std::optional<OverlayLabel>& label = std::nullopt) {
        return addCatalogObject(CatalogKind::PlanetaryNebula, point, color, r, label);
    }
    bool addBinaryStar(Point point, const QColor& color, double r,
                       const std::optional<OverlayLabel>& label = std::nullopt) {
        return addCatalogObject(CatalogKind::BinaryStar, point, color, r, label);
    }
    bool addStar(Point point, const QColor& color, double r,
                 const std::optional<OverlayLabel>& label = std::nullopt) {
        return addCatalogObject(CatalogKind::Star, point, color, r, label);
    }
    bool addExoplanetHostStar(Point point, const QColor& color, double r,
                              const std::optional<OverlayLabel>& label = std::nullopt) {
        return addCatalogObject(CatalogKind::ExoplanetHostStar, point, color, r, label);
    }
    bool addPlanet(Point point, const QColor& color, double r,
                   const std::optional<OverlayLabel>& label = std::nullopt) {
        return addCatalogObject(CatalogKind::Planet, point, color, r, label);
    }
    bool addMinorPlanet(Point point, const QColor& color, double r,
                        const std::optional<OverlayLabel>& label = std::nullopt) {
        return addCatalogObject(CatalogKind::MinorPlanet, point, color, r, label);
    }
    bool addComet(Point point, const QColor& color, double r,
                  const std::optional<OverlayLabel>& label = std::nullopt) {
        return addCatalogObject(CatalogKind::Comet, point, color, r, label);
    }
    bool addQuasar(Point point, const QColor& color, double r,
                   const std::optional<OverlayLabel>& label = std::nullopt) {
        return addCatalogObject(CatalogKind::Quasar, point, color, r, label);
    }
    // Any kind with the size values it reads.
    bool addCatalogObject(CatalogKind kind, Point point, const QColor& color, const SymbolSize& size,
                          const std::optional<OverlayLabel>& label = std::nullopt);

    // Replaces the orientation cross; its arms are labelled N, S, E and W in the colour at 12 pixels.
    void addOrientation(Point centre, const QColor& color, Point northPoint, Point southPoint,
                        Point eastPoint, Point westPoint);
    // Replaces the scale bar; the label is styled in the colour at 12 pixels.
    void addScale(Point point, const QColor& color, double r, const QString& label);
    void removeOrientation() { m_orientation.reset(); }
    void removeScale() { m_scale.reset(); }

    void removeAllBezierPaths() { m_bezierPaths.clear(); }
    void removeAllLabels();
    void removeAllPoints() { m_points.clear(); }
    void removeAllRectangles() { m_rectangles.clear(); }
    void removeAllCrosses() { m_crosses.clear(); }
    void removeAllBoxes() { m_boxes.clear(); }
    void removeAllReticles() { m_reticles.clear(); }
    void removeAllMarquees() { m_marquees.clear(); }
    void removeAllCentroids() { m_centroids.clear(); }
    void removeAllCatalogObjects(CatalogKind kind);
    void removeAllGalaxies() { removeAllCatalogObjects(CatalogKind::Galaxy); }
    void removeAllGlobularClusters() { removeAllCatalogObjects(CatalogKind::GlobularCluster); }
    void removeAllOpenClusters() { removeAllCatalogObjects(CatalogKind::OpenCluster); }
    void removeAllBrightNebulas() { removeAllCatalogObjects(CatalogKind::BrightNebula); }
    void removeAllDarkNebulas() { removeAllCatalogObjects(CatalogKind::DarkNebula); }
    void removeAllPlanetaryNebulas() { removeAllCatalogObjects(CatalogKind::PlanetaryNebula); }
    void removeAllBinaryStars() { removeAllCatalogObjects(CatalogKind::BinaryStar); }
    void removeAllStars() { removeAllCatalogObjects(CatalogKind::Star); }
    void removeAllExoplanetHostStars() { removeAllCatalogObjects(CatalogKind::ExoplanetHostStar); }
    void removeAllVariableStars() { removeAllCatalogObjects(CatalogKind::VariableStar); }
    void removeAllPlanets() { removeAllCatalogObjects(CatalogKind::Planet); }
    void removeAllMinorPlanets() { removeAllCatalogObjects(CatalogKind::MinorPlanet); }
    void removeAllComets() { removeAllCatalogObjects(CatalogKind::Comet); }
    void removeAllQuasars() { removeAllCatalogObjects(CatalogKind::Quasar); }

    const std::vector<PathMarker>& bezierPaths() const { return m_bezierPaths; }
    // How far past its points a path's stroke may reach (miters at the pen's limit), in layer units.
    static double strokeReach(const OverlayPath& path);
    const std::vector<LabelMarker>& labels() const { return m_labels; }
    const std::vector<PointMarker>& points() const { return m_points; }
    const std::vector<RectangleMarker>& rectangles() const { return m_rectangles; }
    const std::vector<PositionMarker>& crosses() const { return m_crosses; }
    const std::vector<PositionMarker>& boxes() const { return m_boxes; }
    const std::vector<ReticleMarker>& reticles() const { return m_reticles; }
    const std::vector<MarqueeMarker>& marquees() const { return m_marquees; }
    const std::vector<CentroidMarker>& centroids() const { return m_centroids; }
    const std::vector<CatalogMarker>& catalogObjects(CatalogKind kind) const {
        return m_catalog[static_cast<std::size_t>(kind)];
    }
    const std::optional<OrientationMarker>& orientation() const { return m_orientation; }
    const std::optional<ScaleMarker>& scale() const { return m_scale; }

    // Where a label of this size goes beside an object covering `objectRect`; the zero rectangle
    // when both places are taken or the label is empty.
    Rect optimalLabelBounds(Size labelSize, Rect objectRect) const;
    Rect optimalLabelBounds(const OverlayLabel& label, Rect objectRect) const {
        return optimalLabelBounds(Size{label.width(), label.height()}, objectRect);
    }
    // Where a free label of this size goes by `point` (a grid line's label): the lower-left corner
    // of the first of its boxes right of and above the point, left of it, right of and below it,
    // and left of and below it (each widened to whole units) that lies within `room` and keeps
    // `gap` units clear of every placed label that blocks and of each of `blocked`; none when
    // every one is taken. An empty label goes at the point.
    std::optional<Point> freeLabelPlace(Size labelSize, Point point, Rect room, std::span<const Rect> blocked,
                                        double gap) const;
    // Whether `rect` overlaps a placed label that blocks.
    bool isOverlappingLabel(Rect rect) const;
    // Whether `rect` overlaps any of `bounds`.
    static bool isOverlappingLabel(Rect rect, std::span<const Rect> bounds);

    // The drawing pass, in planes: clipped paths and the clip outline; catalog symbols; catalog
    // labels; the orientation cross and the scale bar; then points, rectangles, free labels,
    // crosses, boxes, centroids, reticles and marquees, each over the ones before. The painter's
    // state is as it was afterwards. Catalog symbols are copied from pictures kept between paints
    // where the painter allows (SymbolSprites.h).
    void paint(QPainter& painter) const;
    // The same, leaving out catalog symbols and labels that lie wholly outside `exposed` (layer
    // coordinates), which the caller does not show.
    void paint(QPainter& painter, const Rect& exposed) const;
    // Only the planes of `planes` (OverlayPlane bits), within `exposed` when one is given.
    void paintPlanes(QPainter& painter, unsigned planes, const Rect* exposed = nullptr) const;
    // The kept pictures of catalog symbols.
    const SymbolSprites& symbolSprites() const { return m_sprites; }

    // A copy that another thread may paint `planes` from (OverlayPlane bits; the others are left
    // empty) while this layer is drawn and changed on its own thread: its labels' texts and its
    // paths are its own (copies would share the laid-out texts and the paths' cached bounds, which
    // drawing fills in), and it keeps symbol pictures of its own. One thread at a time paints it.
    OverlayLayer unsharedCopy(unsigned planes) const;

private:
    // Labels that block later labels, per list: the free labels, then the blocking kinds.
    static constexpr std::size_t blockingListCount = 1 + static_cast<std::size_t>(CatalogKind::Planet);
    static std::size_t blockingList(CatalogKind kind) { return 1 + static_cast<std::size_t>(kind); }
    void paintWithin(QPainter& painter, const Rect* exposed, unsigned planes) const;

    Size m_size;
    Size m_pointSize{1, 1};
    Rect m_clipRect;
    std::optional<QColor> m_clipRectColor;
    std::uint64_t m_symbolMask = OverlayObjectType::DeepSky | OverlayObjectType::SolarSystem;
    std::uint64_t m_labelMask = OverlayObjectType::SolarSystem;

    std::optional<OrientationMarker> m_orientation;
    std::optional<ScaleMarker> m_scale;
    std::vector<PathMarker> m_bezierPaths;
    std::vector<LabelMarker> m_labels;
    std::vector<PointMarker> m_points;
    std::vector<RectangleMarker> m_rectangles;
    std::vector<PositionMarker> m_crosses;
    std::vector<PositionMarker> m_boxes;
    std::vector<ReticleMarker> m_reticles;
    std::vector<MarqueeMarker> m_marquees;
    std::vector<CentroidMarker> m_centroids;
    std::array<std::vector<CatalogMarker>, catalogKindCount> m_catalog;
    std::array<std::vector<Rect>, blockingListCount> m_blockingBounds;
    mutable SymbolSprites m_sprites;
};

} // namespace nl::canvas
