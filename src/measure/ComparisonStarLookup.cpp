#include "measure/ComparisonStarLookup.h"

#include "astrometry/WCS.h"
#include "catalogs/Catalog.h"
#include "catalogs/CatalogObject.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "foundation/math/Geometry.h"
#include "foundation/math/MathFunctions.h"

#include <algorithm>

namespace nl {

namespace {

bool isStarCatalog(const Catalog& catalog) {
    using Type = CatalogObjectIdentifier::Type;
    const std::uint64_t type = catalog.primaryFieldType();
    return type == (std::uint64_t{1} << Type::HR) || type == (std::uint64_t{1} << Type::Tycho) ||
           type == (std::uint64_t{1} << Type::GaiaDR2);
}

std::optional<double> firstKnownMagnitude(const CatalogObject& object) {
    for (const double m : {object.vmag(), object.rmag(), object.bmag(), object.imag()})
        if (m != CatalogObject::kUnknownMagnitude)
            return m;
    return std::nullopt;
}

} // namespace

std::optional<ComparisonMagnitude>
ComparisonStarLookup::magnitudeOfStarNearPoint(Point point, const WCS* wcs, double magnitudeLimit) const {
    if (!wcs)
        return std::nullopt;
    const auto sky = wcs->pixelToWorld(centredFromImage(point));
    if (!sky)
        return std::nullopt;
    const Size scale = wcs->pixelScaleSize();
    const double radius = 2 * SafeHypot(scale.width, scale.height);

    std::vector<CatalogObject> found;
    const auto search = [&](const std::shared_ptr<Catalog>& catalog, bool& stop) {
        if (!catalog || !isStarCatalog(*catalog))
            return;
        auto objects = catalog->catalogObjectsAround(*sky, radius, magnitudeLimit);
        if (objects && !objects->empty()) {
            found = std::move(*objects);
            stop = true;
        }
    };
    if (m_catalogs.empty())
        CatalogContainer::enumerateCatalogs(search);
    else
        CatalogContainer::enumerateCatalogs(m_catalogs, search);

    std::optional<double> brightest;
    for (const CatalogObject& object : found)
        if (const auto m = firstKnownMagnitude(object); m && (!brightest || *m < *brightest))
            brightest = m;
    if (!brightest)
        return std::nullopt;
    return ComparisonMagnitude{*brightest, errorOfMagnitude(*brightest)};
}

} // namespace nl
