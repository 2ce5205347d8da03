#pragma once

// ComparisonStarLookup: the catalog magnitude of the comparison star under a point of a
// plate-solved image. The point's sky position is searched, within twice the image's diagonal
// pixel scale, in the star catalogs HR, Tycho and Gaia DR2 in list order; the first catalog that
// finds any star answers. Each star counts with its first known magnitude of V, R, B and I; the
// brightest wins, with the error 0.013 below magnitude 9 and 0.1 from 9 on.
//
// The catalog search runs on the calling thread (the measure inspector's, the main thread: a
// radius of a few arcseconds touches one or two zones). Any thread.

#include "catalogs/CatalogContainer.h"
#include "foundation/math/Geometry.h"

#include <optional>

namespace nl {

class WCS;

struct ComparisonMagnitude {
    double magnitude = 0;
    double error = 0;
};

class ComparisonStarLookup {
public:
    // Searches the given catalogs (the process-wide list when empty).
    explicit ComparisonStarLookup(CatalogContainer::ContainerList catalogs = {})
        : m_catalogs(std::move(catalogs)) {}

    // None without a WCS, when the point has no sky position, or when no star of known magnitude
    // not fainter than `magnitudeLimit` lies within the radius. `point` is in image pixels.
    std::optional<ComparisonMagnitude> magnitudeOfStarNearPoint(Point point, const WCS* wcs,
                                                                double magnitudeLimit) const;

    static double errorOfMagnitude(double magnitude) { return magnitude < 9 ? 0.013 : 0.1; }

private:
    CatalogContainer::ContainerList m_catalogs;
};

} // namespace nl
