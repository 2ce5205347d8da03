#include "inspectors/ObjectPicking.h"

#include "astrometry/WCS.h"
#include "catalogs/Catalog.h"
#include "foundation/math/MathFunctions.h"
#include "model/MOVersion.h"
#include "model/VersionSolution.h"

namespace nl::inspectors {

namespace {

// Primary designations that choose a catalog's magnitude limit.
constexpr std::uint64_t kProperNames = 0x20000000;
constexpr std::uint64_t kSolarSystemNames = 0x2000000000000000;

bool isStarDesignation(std::uint64_t type) {
    // Variable-star, double-star, Gaia DR2, Tycho and HR designations.
    return type == 16 || type == 64 || type == 128 || type == 256 || type == 512;
}

double limitFor(const Catalog& catalog, const MagnitudeLimits& limits) {
    const std::uint64_t type = catalog.primaryFieldType();
    if (type == kSolarSystemNames)
        return limits.solarSystem;
    if (isStarDesignation(type))
        return limits.star;
    return limits.deepSky;
}

} // namespace

std::optional<CatalogObject> findCatalogObjectAround(const canvas::FieldCatalogSource& source, Point sky,
                                                     double r, const std::optional<QDateTime>& date,
                                                     const MagnitudeLimits& limits) {
    if (date && date->isValid() && source.solarSystem)
        if (const auto bodies = source.solarSystem(*date, sky, r, limits.solarSystem)) {
            const auto found = bodies->catalogObjectsAround(sky, r, limits.solarSystem);
            if (found && !found->empty())
                return found->front();
        }
    std::optional<CatalogObject> answer;
    if (!source.enumerate)
        return answer;
    source.enumerate([&](const std::shared_ptr<Catalog>& catalog, bool&) {
        if (!catalog || (catalog->objectType() == 0 && catalog->primaryFieldType() == kProperNames))
            return;
        const auto found = catalog->catalogObjectsAround(sky, r, limitFor(*catalog, limits));
        if (!found || found->empty())
            return;
        if (!answer)
            answer = found->front();
        else
            answer->mergeWithCatalogObjects(std::span<const CatalogObject>(found->data(), 1));
    });
    return answer;
}

std::optional<CatalogObject> catalogObjectWithName(const canvas::FieldCatalogSource& source,
                                                   const QString& name,
                                                   const std::shared_ptr<MOVersion>& version,
                                                   double solarSystemLimit) {
    if (!version || name.isEmpty())
        return std::nullopt;
    const std::optional<SkyView> view = versionSkyView(version);
    if (!view)
        return std::nullopt;
    const QDateTime date = version->exposureDate();
    if (date.isValid() && source.solarSystem) {
        const Size scale = view->pixelScale;
        const QSize canvas = view->size;
        const double r = SafeHypot(scale.width, scale.height) * SafeHypot(canvas.width(), canvas.height());
        if (const auto bodies = source.solarSystem(date, view->centre, r, solarSystemLimit))
            if (auto found = bodies->catalogObjectWithName(name))
                return found;
    }
    std::optional<CatalogObject> answer;
    if (source.enumerate)
        source.enumerate([&](const std::shared_ptr<Catalog>& catalog, bool& stop) {
            if (catalog)
                answer = catalog->catalogObjectWithName(name);
            stop = answer.has_value();
        });
    return answer;
}

double clickRadius(Size pixelScale, double viewPointsPerPixel) {
    if (!(viewPointsPerPixel > 0))
        return 0;
    return SafeHypot(pixelScale.width, pixelScale.height) * 8 / viewPointsPerPixel;
}

} // namespace nl::inspectors
