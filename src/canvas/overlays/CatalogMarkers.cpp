#include "canvas/overlays/CatalogMarkers.h"

#include "canvas/overlays/OverlayLayer.h"
#include "canvas/overlays/WcsOverlay.h"
#include "catalogs/CatalogObject.h"
#include "foundation/math/Geometry.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace nl::canvas {

namespace {

// One object per this many square points of layer area and kind.
constexpr double densityArea = 64.0 * 64.0;
// The smallest radius handed over, and the smallest deep-sky major axis above 0.
constexpr double leastRadius = 2.5;
constexpr double leastAxis = 8;

// The palette: one fixed colour per name for the light and the dark appearance.
struct PaletteColor {
    QColor light;
    QColor dark;
};
const PaletteColor green{QColor(52, 199, 89), QColor(48, 209, 88)};
const PaletteColor indigo{QColor(88, 86, 214), QColor(94, 92, 230)};
const PaletteColor purple{QColor(175, 82, 222), QColor(191, 90, 242)};
const PaletteColor teal{QColor(48, 176, 199), QColor(64, 200, 224)};
const PaletteColor pink{QColor(255, 45, 85), QColor(255, 55, 95)};
const PaletteColor red{QColor(255, 59, 48), QColor(255, 69, 58)};
const PaletteColor blue{QColor(0, 122, 255), QColor(10, 132, 255)};

CatalogKindStyle row(CatalogKind kind, MagnitudeGroup group, const PaletteColor& color, double alpha) {
    return {kind, group, color.light, color.dark, alpha};
}

const CatalogKindStyle* styleOf(std::uint64_t type) {
    for (const CatalogKindStyle& style : catalogMarkerTable())
        if (overlayObjectType(style.kind) == type)
            return &style;
    return nullptr;
}

bool isDeepSkyShape(CatalogKind kind) {
    return static_cast<int>(kind) <= static_cast<int>(CatalogKind::PlanetaryNebula);
}

} // namespace

const std::array<CatalogKindStyle, catalogKindCount>& catalogMarkerTable() {
    using K = CatalogKind;
    using G = MagnitudeGroup;
    static const std::array<CatalogKindStyle, catalogKindCount> table = {
        row(K::Galaxy, G::DeepSky, green, 0.75),
        row(K::GlobularCluster, G::DeepSky, indigo, 0.75),
        row(K::OpenCluster, G::DeepSky, indigo, 0.75),
        row(K::BrightNebula, G::DeepSky, purple, 0.75),
        row(K::DarkNebula, G::DeepSky, purple, 0.75),
        row(K::PlanetaryNebula, G::DeepSky, teal, 0.75),
        row(K::BinaryStar, G::Star, pink, 0.75),
        row(K::VariableStar, G::Star, red, 0.75),
        row(K::ExoplanetHostStar, G::Star, red, 0.75),
        row(K::Planet, G::SolarSystem, purple, 0.75),
        row(K::MinorPlanet, G::SolarSystem, purple, 0.75),
        row(K::Comet, G::SolarSystem, purple, 0.75),
        row(K::Quasar, G::DeepSky, red, 0.75),
        row(K::Star, G::Star, blue, 0.4),
    };
    return table;
}

double catalogMagnitudeLimit(const CatalogMagnitudeLimits& limits, std::uint64_t type) {
    const CatalogKindStyle* style = styleOf(type);
    if (!style)
        return 20;
    switch (style->group) {
    case MagnitudeGroup::DeepSky:
        return limits.deepSky;
    case MagnitudeGroup::Star:
        return limits.star;
    case MagnitudeGroup::SolarSystem:
        return limits.solarSystem;
    }
    return 20;
}

// The store.

namespace {
std::uint64_t nextStoreRevision() {
    static std::atomic<std::uint64_t> revision{0};
    return revision.fetch_add(1, std::memory_order_relaxed) + 1;
}
} // namespace

void OverlayObjectStore::add(OverlayObject object) {
    std::shared_ptr<std::vector<OverlayObject>>& list = m_objects[object.type];
    if (!list)
        list = std::make_shared<std::vector<OverlayObject>>();
    else if (list.use_count() > 1)
        list = std::make_shared<std::vector<OverlayObject>>(*list); // shared with a copy: copy on write
    list->push_back(std::move(object));
    m_revision = nextStoreRevision();
}

void OverlayObjectStore::removeWithType(std::uint64_t type) {
    if (m_objects.erase(type))
        m_revision = nextStoreRevision();
}

void OverlayObjectStore::removeAll() {
    if (!m_objects.empty())
        m_revision = nextStoreRevision();
    m_objects.clear();
}

const std::vector<OverlayObject>* OverlayObjectStore::objects(std::uint64_t type) const {
    const auto it = m_objects.find(type);
    return it == m_objects.end() ? nullptr : it->second.get();
}

std::size_t OverlayObjectStore::size() const {
    std::size_t n = 0;
    for (const auto& [type, list] : m_objects)
        n += list->size();
    return n;
}

// The pass.

void drawCatalogMarkers(OverlayLayer& layer, const OverlayObjectStore& store, const CatalogMarkerPass& pass) {
    for (const CatalogKindStyle& style : catalogMarkerTable()) {
        layer.removeAllCatalogObjects(style.kind);
        const std::uint64_t type = overlayObjectType(style.kind);
        if (pass.overlayObjectType & type)
            drawOverlayObjectType(layer, store, type, pass);
    }
}

int drawOverlayObjectType(OverlayLayer& layer, const OverlayObjectStore& store, std::uint64_t type,
                          const CatalogMarkerPass& pass) {
    const std::vector<OverlayObject>* list = store.objects(type);
    const CatalogKindStyle* style = styleOf(type);
    if (!list || !style)
        return 0;
    const double limit = catalogMagnitudeLimit(pass.limits, type);
    const double area = pass.layerSize.width * pass.layerSize.height;
    const double k = pass.pointsPerPixel;
    const QColor base = pass.dark ? style->dark : style->light;
    const QColor color = pass.adjustColor ? pass.adjustColor(base, style->alpha) : [&] {
        QColor c = base;
        c.setAlphaF(float(style->alpha));
        return c;
    }();
    const bool deepSkyShape = isDeepSkyShape(style->kind);
    int n = 0;
    int handed = 0;
    for (const OverlayObject& object : *list) {
        if (object.mag > limit)
            break;
        const Point p = pass.toLayer ? pass.toLayer(object.point) : object.point;
        if (!(p.x >= 0 && p.x <= pass.layerSize.width && p.y >= 0 && p.y <= pass.layerSize.height))
            continue;
        ++n;
        if (area / n < densityArea)
            continue;
        SymbolSize size;
        if (deepSkyShape) {
            double a = object.a * k;
            double b = object.b * k;
            if (a > 0 && a < leastAxis) {
                b = b * leastAxis / a;
                a = leastAxis;
            }
            size.a = a;
            size.b = b;
            size.r = a;
            size.pa = object.pa;
        } else {
            size.r = std::max(object.r * k, leastRadius);
            size.r1 = std::max(object.r1 * k, leastRadius);
            size.r2 = std::max(object.r2 * k, leastRadius);
        }
        if (style->kind == CatalogKind::Galaxy)
            layer.addGalaxy(p, color, size.a, size.b, size.pa, object.label);
        else if (style->kind == CatalogKind::VariableStar)
            layer.addVariableStar(p, color, size.r1, size.r2, object.label);
        else
            layer.addCatalogObject(style->kind, p, color, size.r, object.label);
        ++handed;
    }
    return handed;
}

std::uint64_t addCatalogOverlayObjects(OverlayObjectStore& store, const WCS* wcs, Size canvasSize,
                                       const CatalogObjectMap* objects, std::uint64_t overlayObjectType) {
    store.removeAll();
    if (!wcs || !objects)
        return 0;
    const std::uint64_t kinds = overlayObjectType & (OverlayObjectType::DeepSky | OverlayObjectType::Stars |
                                                     OverlayObjectType::SolarSystem);
    const std::uint64_t mask = wcsCatalogTypeMask(kinds);
    const double w = canvasSize.width;
    const double h = canvasSize.height;
    const Rect bounds = Rect::make(-w / 2, -h / 2, 2 * w, 2 * h);
    for (const auto& [code, list] : *objects) {
        if (code < 0 || code > 63 || !(mask & (std::uint64_t{1} << code)))
            continue;
        for (const CatalogObject& object : list)
            if (std::optional<OverlayObject> overlay = wcsOverlayObject(object, *wcs, bounds))
                store.add(std::move(*overlay));
    }
    return kinds;
}

} // namespace nl::canvas
