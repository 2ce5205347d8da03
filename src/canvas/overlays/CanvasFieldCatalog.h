#pragma once

// The catalog objects of a plate-solved image's field, gathered off the GUI thread: the
// solar-system bodies at the exposure date, then every catalog in list order, over the canvas
// grown by half its size on every side (the deep Gaia files, fainter than magnitude 14, over the
// canvas alone), stopping after a Gaia file once more than 100000 stars are held.
//
// `CanvasFieldCatalog` runs one load at a time for its owner (the canvas view controller): a new
// load cancels the one before, and destroying the loader cancels its load. The worker runs on the
// global utility queue under the load's `Progress`, made current so that the catalog queries stop
// by themselves once it is cancelled. It reads only what the request carries (the immutable WCS,
// the canvas size, the date and the solar-system limit captured on the GUI thread) and hands its
// result back with an asynchronous call on the main queue; it never waits for the GUI thread.
// A result is delivered only while its load is still the current one of a living loader.
//
// The queries go through a `FieldCatalogSource`, so that tests can hand in their own catalog list
// or slow a query down.
//
// Coordinates: the canvas's image coordinates (pixel i covers [i, i + 1)); the WCS puts pixel
// centres on integers, so the query rectangles pass through ViewGeometry's ±½.

#include "canvas/overlays/CatalogMarkers.h"
#include "foundation/math/Geometry.h"
#include "platform/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>

namespace nl {
class Catalog;
class CatalogContainer;
class CatalogObject;
class Progress;
class SkyProjection;
class WCS;
} // namespace nl

namespace nl::canvas {

// What one load reads, captured on the GUI thread.
struct FieldCatalogRequest {
    std::shared_ptr<const WCS> wcs;
    Size canvasSize;
    std::optional<QDateTime> date; // none: no solar-system bodies
    double solarSystemMagnitudeLimit = 20;
};

// Where the loader's catalogs come from.
struct FieldCatalogSource {
    using CatalogBlock = std::function<void(const std::shared_ptr<Catalog>& catalog, bool& stop)>;
    // Every catalog in list order until the block stops.
    std::function<void(const CatalogBlock&)> enumerate;
    // The catalog's objects in a rectangle of WCS pixel positions (centres on integers).
    std::function<Expected<std::vector<CatalogObject>>(const Catalog&, Rect, const SkyProjection&)> query;
    // The solar-system bodies at a date around a centre (degrees) within a radius up to a magnitude.
    std::function<std::shared_ptr<const Catalog>(const QDateTime&, Point, double, double)> solarSystem;

    // The process-wide catalog list and the cached solar-system catalogs.
    static FieldCatalogSource standard();
    // The catalogs of the given containers (a std::vector<std::shared_ptr<CatalogContainer>>).
    static FieldCatalogSource fromContainers(std::vector<std::shared_ptr<CatalogContainer>> containers);
};

// Catalog type code of stars, and how many stars end the enumeration after a Gaia file.
inline constexpr std::int64_t fieldCatalogStarType = 18;
inline constexpr std::size_t fieldCatalogStarStop = 100000;
// The primary designation of the Gaia DR2 files, and the magnitude offset of the deep ones.
inline constexpr std::uint64_t fieldCatalogGaiaFieldType = 128;
inline constexpr double fieldCatalogDeepGaiaMagnitude = 14;

// One load on the calling thread; none when `cancelled` is (or becomes) true between steps.
// A query that fails contributes nothing.
std::optional<CatalogObjectMap> loadFieldCatalogObjects(const FieldCatalogRequest& request,
                                                        const FieldCatalogSource& source,
                                                        const std::function<bool()>& cancelled);

// What a load gives: the catalog objects, and the overlay objects of every catalog kind made from
// them on the worker, placed through the request's WCS for its canvas size, so that the GUI thread
// only takes them over (CanvasView::reloadCatalogObjects).
struct FieldCatalogObjects {
    CatalogObjectMap objects;
    std::shared_ptr<const WCS> wcs;
    Size canvasSize;
    OverlayObjectStore overlays;
};

// The objects of a load with their overlay objects made for the request; none when `cancelled`
// is (or becomes) true between steps.
std::shared_ptr<const FieldCatalogObjects> loadFieldCatalog(const FieldCatalogRequest& request,
                                                            const FieldCatalogSource& source,
                                                            const std::function<bool()>& cancelled);

class CanvasFieldCatalog {
public:
    // Receives the objects of the load (on the GUI thread).
    using Completion = std::function<void(std::shared_ptr<const FieldCatalogObjects>)>;

    CanvasFieldCatalog();
    ~CanvasFieldCatalog();
    CanvasFieldCatalog(const CanvasFieldCatalog&) = delete;
    CanvasFieldCatalog& operator=(const CanvasFieldCatalog&) = delete;

    void setSource(FieldCatalogSource source);

    // Cancels the running load and starts one for the request; without a WCS no load starts and
    // null is returned. The completion runs later on the GUI thread, only for the current load.
    std::shared_ptr<Progress> load(FieldCatalogRequest request, Completion completion);
    // Cancels the running load; its completion never runs.
    void cancel();
    // The progress of the load in flight; null when none runs.
    const std::shared_ptr<Progress>& progress() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The reticle of a catalog object: its position through the WCS and a radius in image pixels,
// 12 for an object without a known size, else half the larger projection of its size (at least
// 8) plus 4 (8 when the size cannot be projected); none when the position cannot be converted.
struct CatalogReticle {
    Point centre;
    double r = 0;
    QString label;
};
std::optional<CatalogReticle> catalogObjectReticle(const CatalogObject& object, const WCS& wcs);

} // namespace nl::canvas
