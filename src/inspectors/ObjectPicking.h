#pragma once

// Finding the catalog object the user means: around a point clicked on a plate-solved image, or
// by the name of a tag.
//
// - Around a point: at an exposure date the solar-system bodies come first (the brightest within
//   the radius under the solar-system limit is the answer at once); otherwise every catalog is
//   asked in list order (the catalog of proper names skipped) with the limit of its kind (solar
//   system body names, star designations, deep sky), and the brightest object of the first
//   catalog that has one is completed with what the same object carries in the later catalogs.
// - By name: the solar-system bodies of the version's field at its exposure date, then every
//   catalog in list order; the first found is the answer.
// - The click radius: the sky distance of 8 view points at the canvas's magnification.
//
// Catalog queries run on the calling thread; the catalogs guard their files themselves.

#include "canvas/overlays/CanvasFieldCatalog.h"
#include "catalogs/CatalogObject.h"

#include <optional>

#include <QDateTime>

namespace nl {
class MOVersion;
}

namespace nl::inspectors {

struct MagnitudeLimits {
    double solarSystem = 20;
    double star = 20;
    double deepSky = 20;
};

std::optional<CatalogObject> findCatalogObjectAround(const canvas::FieldCatalogSource& source, Point sky,
                                                     double r, const std::optional<QDateTime>& date,
                                                     const MagnitudeLimits& limits);

// The object named so in the version's field as it is rendered now (none without a plate
// solution that reaches its canvas). Main thread.
std::optional<CatalogObject> catalogObjectWithName(const canvas::FieldCatalogSource& source,
                                                   const QString& name,
                                                   const std::shared_ptr<MOVersion>& version,
                                                   double solarSystemLimit);

// Degrees: the diagonal pixel scale times 8 over the width of one image pixel in view points.
double clickRadius(Size pixelScale, double viewPointsPerPixel);

} // namespace nl::inspectors
