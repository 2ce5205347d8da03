#pragma once

// The catalog objects the canvas view keeps and how each drawing pass hands them to the WCS
// overlay layer: by kind, in a fixed order, each kind up to the magnitude limit of its group, at
// most one object per 64 × 64 points of layer area, sized for the magnification and coloured from
// one palette table.
//
// `OverlayObjectStore` holds the objects by kind (an OverlayObjectType bit) in the order added;
// `drawCatalogMarkers` is the pass. The catalog objects of a field (`CatalogObjectMap`, catalog
// type code → objects in query order) become overlay objects through `addCatalogOverlayObjects`,
// which converts them through the WCS (WcsOverlay.h) for the kinds a mask admits.
//
// GUI thread (labels hold fonts); a CatalogObjectMap once made is immutable and may be shared.

#include "canvas/overlays/OverlayObject.h"
#include "foundation/math/Geometry.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QColor>

namespace nl {
class CatalogObject;
class WCS;
} // namespace nl

namespace nl::canvas {

class OverlayLayer;

// Catalog type code → the objects of that type, in the order the queries returned them.
using CatalogObjectMap = std::map<std::int64_t, std::vector<CatalogObject>>;

// The three magnitude limits (20 at creation).
struct CatalogMagnitudeLimits {
    double deepSky = 20;
    double star = 20;
    double solarSystem = 20;
};

enum class MagnitudeGroup { DeepSky, Star, SolarSystem };

// One row of the pass's table: the kind, whose limit applies, the colour in a light and a dark
// appearance and its alpha.
struct CatalogKindStyle {
    CatalogKind kind;
    MagnitudeGroup group;
    QColor light;
    QColor dark;
    double alpha;
};

// The kinds in the order of the drawing pass (stars last, under nothing of their own kind).
const std::array<CatalogKindStyle, catalogKindCount>& catalogMarkerTable();
// The limit of a kind's group; 20 for a value that names no kind.
double catalogMagnitudeLimit(const CatalogMagnitudeLimits& limits, std::uint64_t type);

// The overlay objects of the view, by kind. `revision` changes with every change and is unique
// in the process, so two stores with one revision hold the same objects. Copies share the lists of
// each kind until one of them changes a list, so a store made on a worker is handed to the view
// without copying its objects.
class OverlayObjectStore {
public:
    void add(OverlayObject object);
    void removeWithType(std::uint64_t type);
    void removeAll();
    // The objects of one kind in the order added; null when none was added.
    const std::vector<OverlayObject>* objects(std::uint64_t type) const;
    std::size_t size() const;
    std::uint64_t revision() const { return m_revision; }

private:
    std::map<std::uint64_t, std::shared_ptr<std::vector<OverlayObject>>> m_objects;
    std::uint64_t m_revision = 0;
};

// What the pass needs of the view.
struct CatalogMarkerPass {
    Size layerSize;                                           // the WCS overlay layer's bounds (0, 0, w, h)
    double pointsPerPixel = 1;                                // k: layer points of one image pixel
    std::function<Point(Point)> toLayer;                      // image position → layer position
    std::function<QColor(const QColor&, double)> adjustColor; // colour, alpha → drawn colour
    bool dark = false;                                        // the palette's appearance
    std::uint64_t overlayObjectType = 0;                      // the kinds switched on
    CatalogMagnitudeLimits limits;
};

// Each kind in table order: its objects removed from the layer, then, while its bit is set,
// handed over by `drawOverlayObjectType`.
void drawCatalogMarkers(OverlayLayer& layer, const OverlayObjectStore& store, const CatalogMarkerPass& pass);
// One kind: objects in list order until the first one fainter than the limit (a magnitude that
// is not a number does not end it), inside the layer, while area / count stays at least 64²;
// sizes times k (radii at least 2.5; a deep-sky major axis above 0 at least 8, the axis ratio
// kept). The number handed over.
int drawOverlayObjectType(OverlayLayer& layer, const OverlayObjectStore& store, std::uint64_t type,
                          const CatalogMarkerPass& pass);

// Replaces the store's objects with the overlay objects of `objects` whose catalog type the
// kinds of `overlayObjectType` admit, positioned through the WCS, within the canvas grown by half
// its size on every side. Nothing without a WCS or objects. The kinds converted (a mask of
// OverlayObjectType bits).
std::uint64_t addCatalogOverlayObjects(OverlayObjectStore& store, const WCS* wcs, Size canvasSize,
                                       const CatalogObjectMap* objects, std::uint64_t overlayObjectType);

} // namespace nl::canvas
