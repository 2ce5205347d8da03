#include "canvas/overlays/CanvasFieldCatalog.h"

#include "astrometry/WCS.h"
#include "canvas/CanvasView.h"
#include "canvas/CanvasViewController.h"
#include "canvas/ViewGeometry.h"
#include "catalogs/Catalog.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/CatalogObject.h"
#include "catalogs/ephemerides/SolarSystemCatalog.h"
#include "document/LibraryDocument.h"
#include "foundation/math/MathFunctions.h"
#include "model/MOVersion.h"
#include "model/ShellServices.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nl::canvas {

namespace {

// A rectangle of canvas image coordinates as the WCS counts pixels (centres on integers).
Rect centredRect(Rect image) {
    return Rect{centredFromImage(image.origin), image.size};
}

void addUnderType(CatalogObjectMap& objects, std::vector<CatalogObject>&& found) {
    for (CatalogObject& object : found)
        objects[object.type()].push_back(std::move(object));
}

Expected<std::vector<CatalogObject>> queryCatalog(const Catalog& catalog, Rect bounds,
                                                  const SkyProjection& projection) {
    return catalog.catalogObjectsWithBounds(bounds, projection);
}

} // namespace

FieldCatalogSource FieldCatalogSource::standard() {
    FieldCatalogSource source;
    source.enumerate = [](const CatalogBlock& block) { CatalogContainer::enumerateCatalogs(block); };
    source.query = queryCatalog;
    source.solarSystem = [](const QDateTime& date, Point centre, double r,
                            double limit) -> std::shared_ptr<const Catalog> {
        return SolarSystemCatalog::catalogWithDate(date, centre, r, limit);
    };
    return source;
}

FieldCatalogSource
FieldCatalogSource::fromContainers(std::vector<std::shared_ptr<CatalogContainer>> containers) {
    FieldCatalogSource source = standard();
    source.enumerate = [list = std::move(containers)](const CatalogBlock& block) {
        CatalogContainer::enumerateCatalogs(list, block);
    };
    return source;
}

std::optional<CatalogObjectMap> loadFieldCatalogObjects(const FieldCatalogRequest& request,
                                                        const FieldCatalogSource& source,
                                                        const std::function<bool()>& cancelled) {
    if (!request.wcs)
        return std::nullopt;
    const WCS& wcs = *request.wcs;
    const double w = request.canvasSize.width;
    const double h = request.canvasSize.height;
    const Rect grown = centredRect(Rect::make(-w / 2, -h / 2, 2 * w, 2 * h));
    const Rect canvas = centredRect(Rect::make(0, 0, w, h));
    CatalogObjectMap objects;

    if (request.date && source.solarSystem) {
        const Size scale = wcs.pixelScaleSize();
        const double r = std::hypot(scale.width, scale.height) * std::hypot(w, h);
        const std::shared_ptr<const Catalog> bodies =
            source.solarSystem(*request.date, wcs.fiducialWorldPoint(), r, request.solarSystemMagnitudeLimit);
        if (cancelled())
            return std::nullopt;
        if (bodies && source.query)
            if (Expected<std::vector<CatalogObject>> found = source.query(*bodies, grown, wcs))
                addUnderType(objects, std::move(*found));
    }

    bool wasCancelled = false;
    if (source.enumerate && source.query) {
        source.enumerate([&](const std::shared_ptr<Catalog>& catalog, bool& stop) {
            if (cancelled()) {
                wasCancelled = true;
                stop = true;
                return;
            }
            if (!catalog)
                return;
            const bool gaia = catalog->primaryFieldType() == fieldCatalogGaiaFieldType;
            const bool deep = gaia && catalog->mag0() >= fieldCatalogDeepGaiaMagnitude; // NaN: not deep
            if (Expected<std::vector<CatalogObject>> found =
                    source.query(*catalog, deep ? canvas : grown, wcs))
                addUnderType(objects, std::move(*found));
            if (gaia) {
                const auto stars = objects.find(fieldCatalogStarType);
                if (stars != objects.end() && stars->second.size() > fieldCatalogStarStop)
                    stop = true;
            }
        });
    }
    if (wasCancelled || cancelled())
        return std::nullopt;
    return objects;
}

// The loader.

struct CanvasFieldCatalog::State {
    std::shared_ptr<Progress> current;
    FieldCatalogSource source = FieldCatalogSource::standard();
};

CanvasFieldCatalog::CanvasFieldCatalog() : m_state(std::make_shared<State>()) {}

CanvasFieldCatalog::~CanvasFieldCatalog() {
    cancel();
}

void CanvasFieldCatalog::setSource(FieldCatalogSource source) {
    m_state->source = std::move(source);
}

void CanvasFieldCatalog::cancel() {
    if (m_state->current)
        m_state->current->cancel();
    m_state->current.reset();
}

const std::shared_ptr<Progress>& CanvasFieldCatalog::progress() const {
    return m_state->current;
}

std::shared_ptr<Progress> CanvasFieldCatalog::load(FieldCatalogRequest request, Completion completion) {
    cancel();
    if (!request.wcs)
        return nullptr;
    std::shared_ptr<Progress> progress = Progress::makeDiscrete(1);
    m_state->current = progress;
    std::weak_ptr<State> owner = m_state;
    // The worker owns copies of what it reads; it never touches the loader.
    dispatch::Queue::global(dispatch::QoS::Utility)
        ->async([progress, request = std::move(request), source = m_state->source, owner,
                 completion = std::move(completion)]() mutable {
            std::shared_ptr<const FieldCatalogObjects> result;
            {
                ScopedCurrentProgress current(progress, 1);
                result = loadFieldCatalog(request, source, [&] { return progress->isCancelled(); });
            }
            if (!result)
                return; // cancelled: superseded or its owner is gone; nobody waits for it
            dispatch::Queue::main()->async(
                [progress, owner, result = std::move(result), completion = std::move(completion)] {
                    const std::shared_ptr<State> state = owner.lock();
                    if (!state || state->current != progress)
                        return;
                    state->current.reset();
                    completion(result);
                });
        });
    return progress;
}

std::shared_ptr<const FieldCatalogObjects> loadFieldCatalog(const FieldCatalogRequest& request,
                                                            const FieldCatalogSource& source,
                                                            const std::function<bool()>& cancelled) {
    std::optional<CatalogObjectMap> objects = loadFieldCatalogObjects(request, source, cancelled);
    if (!objects || cancelled())
        return nullptr;
    auto result = std::make_shared<FieldCatalogObjects>();
    result->objects = std::move(*objects);
    result->wcs = request.wcs;
    result->canvasSize = request.canvasSize;
    addCatalogOverlayObjects(result->overlays, request.wcs.get(), request.canvasSize, &result->objects,
                             OverlayObjectType::DeepSky | OverlayObjectType::Stars |
                                 OverlayObjectType::SolarSystem);
    if (cancelled())
        return nullptr;
    return result;
}

// The reticle.

std::optional<CatalogReticle> catalogObjectReticle(const CatalogObject& object, const WCS& wcs) {
    const Point world{object.ra(), object.dec()};
    const std::optional<Point> c = wcs.worldToPixel(world);
    if (!c)
        return std::nullopt;
    double r = 12;
    if (object.asize() != CatalogObject::kUnknownSize) {
        const std::optional<Point> p1 = wcs.worldToPixel({world.x + object.asize(), world.y});
        const std::optional<Point> p2 = wcs.worldToPixel({world.x, world.y + object.asize()});
        if (!p1 || !p2)
            r = 8;
        else
            r = std::max(8.0, 0.5 * std::max(PointDistance(*p1, *c), PointDistance(*p2, *c))) + 4;
    }
    CatalogReticle reticle;
    reticle.centre = imageFromCentred(*c);
    reticle.r = r;
    if (const CatalogObjectIdentifier* id = object.identifier())
        reticle.label = id->name().value_or(QString());
    return reticle;
}

// The canvas view controller's side.

void CanvasViewController::reloadDataWithCatalogObjects() {
    m_catalogObjectsShared = false;
    m_fieldCatalog.cancel();
    m_catalogObjects.reset();
    const std::shared_ptr<MOVersion> shown = version();
    const ShownSolution solution = shownSolution(shown);
    m_catalogFrameKey = solution.key;
    if (!shown)
        return;
    FieldCatalogRequest request;
    request.wcs = solution.wcs;
    const QSize canvas = shownCanvasSize(shown);
    request.canvasSize = Size{double(canvas.width()), double(canvas.height())};
    if (const QDateTime date = shown->exposureDate(); date.isValid())
        request.date = date;
    request.solarSystemMagnitudeLimit = m_canvasView->solarSystemMagnitudeLimit;
    m_fieldCatalog.load(std::move(request), [this](std::shared_ptr<const FieldCatalogObjects> objects) {
        m_catalogObjects = std::move(objects);
        (void)reloadData(true);
    });
}

void CanvasViewController::shareCatalogObjects(std::shared_ptr<const FieldCatalogObjects> objects) {
    m_fieldCatalog.cancel();
    m_catalogObjects = std::move(objects);
    m_catalogObjectsShared = true;
}

void CanvasViewController::setReticleForCatalogObject(const CatalogObject& object) {
    const std::shared_ptr<const WCS> solution = wcs();
    if (!solution)
        return;
    const std::optional<CatalogReticle> reticle = catalogObjectReticle(object, *solution);
    if (!reticle)
        return;
    m_canvasView->addReticle(reticle->centre, reticle->r,
                             reticle->label.isEmpty() ? std::nullopt
                                                      : std::optional<QString>(reticle->label));
    m_canvasView->drawObjectMarkers();
    ShellServices::shared()->playSystemSound(QStringLiteral("SelectObject"));
}

void CanvasViewController::visibleImageBoundsChange(Rect bounds) {
    const std::shared_ptr<MOVersion> shown = version();
    if (!shown)
        return;
    if (const auto document = libraryDocument())
        document->post(
            document::events::DidCanvasViewImageVisibleBoundsChange{
                document::canvasUUID(shown),
                QRectF(bounds.origin.x, bounds.origin.y, bounds.size.width, bounds.size.height)},
            this);
    if (m_wcs)
        m_canvasView->reloadWCSData(m_wcs.get(),
                                    Size{double(m_canvasSize.width()), double(m_canvasSize.height())});
}

} // namespace nl::canvas
