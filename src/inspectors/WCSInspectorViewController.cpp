#include "inspectors/WCSInspectorViewController.h"

#include "app/Panes.h"
#include "app/Preferences.h"
#include "astrometry/WCS.h"
#include "attributes/owners/WCSAttributes.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/MOTag.h"
#include "model/MOVersion.h"
#include "model/VersionSolution.h"

namespace nl::inspectors {

namespace n = document::notifications;

namespace {

// The canvas's first cross (image pixels), if it has one.
std::optional<Point> firstCross(const app::CanvasPane& canvas) {
    const document::MarkerProvider* markers = canvas.markerProvider();
    std::optional<Point> first;
    if (markers)
        markers->enumerateMarkers([&first](qsizetype index, const QPointF& point, const QString&) {
            if (index == 0)
                first = Point{point.x(), point.y()};
        });
    return first;
}

} // namespace

WCSInspectorViewController::WCSInspectorViewController(const app::PaneContext& context, QObject* parent)
    : BaseInspectorViewController(context, parent) {
    setObjectName(QStringLiteral("WCSInspectorViewController"));
    m_wcs = new WCSAttributesDataSource(this);
    m_object = new ObjectAttributesDataSource(this);
    setDataSources({m_wcs, m_object});
    loadSections();
    setViewState(2);
    subscribe<document::events::DidCanvasViewMarker>(
        [this](const auto& event, const void* sender) { didCanvasViewMarker(event.uuid, sender); });
    subscribe<document::events::DidSelectTag>([this](const auto& event) { didSelectTag(event.uuid); });
    subscribe<document::events::DidFocusVersion>([this](const auto& event) { didFocusVersion(event.uuid); });
}

ObjectLinkOptions WCSInspectorViewController::linkOptions() const {
    if (m_linkOptions)
        return *m_linkOptions;
    ObjectLinkOptions options;
    options.skyChartApp = int(app::preferenceValue(preferences(), app::Preference::SkyChartApp).toLongLong());
    return options;
}

std::optional<CatalogObject> WCSInspectorViewController::catalogObject() const {
    const auto it = m_picks.find(m_lastPicked);
    return it == m_picks.end() ? std::nullopt : std::optional(it->second);
}

void WCSInspectorViewController::setPick(const QString& versionUUID, std::optional<CatalogObject> object) {
    m_lastPicked = versionUUID;
    if (object)
        m_picks.insert_or_assign(versionUUID, std::move(*object));
    else
        m_picks.erase(versionUUID);
}

std::optional<CatalogObject> WCSInspectorViewController::selectionPick() const {
    const VersionSet selected = selectedVersions();
    std::optional<CatalogObject> shared;
    QString sharedName;
    for (const auto& version : selected) {
        const auto it = version && version->isMatch() ? m_picks.find(version->uuid()) : m_picks.end();
        if (it == m_picks.end())
            return std::nullopt;
        const CatalogObjectIdentifier* identifier = it->second.identifier();
        const QString name = identifier ? identifier->name().value_or(QString()) : QString();
        if (shared && name != sharedName)
            return std::nullopt;
        shared = it->second;
        sharedName = name;
    }
    return shared;
}

QVariantMap WCSInspectorViewController::dictionary() const {
    const VersionSet selected = selectedVersions();
    QVariantMap d = owners::wcsDictionary(owners::Versions(selected.begin(), selected.end()));
    if (const std::optional<CatalogObject> object = selectionPick())
        d.insert(objectAttributes(*object, linkOptions()));
    return d;
}

void WCSInspectorViewController::reload() {
    setNoSelectionShown(selectedVersions().empty());
    const QVariantMap d = dictionary();
    fill(m_wcs, d);
    fill(m_object, d);
}

app::CanvasPane* WCSInspectorViewController::windowCanvas() const {
    const auto* window = libraryWindow();
    return window ? window->canvasViewController() : nullptr;
}

MagnitudeLimits WCSInspectorViewController::magnitudeLimits() const {
    MagnitudeLimits limits;
    if (const auto* canvas = windowCanvas()) {
        limits.solarSystem = canvas->solarSystemMagnitudeLimit();
        limits.star = canvas->starMagnitudeLimit();
        limits.deepSky = canvas->deepSkyMagnitudeLimit();
    }
    return limits;
}

std::optional<CatalogObject>
WCSInspectorViewController::findCatalogObjectAround(Point sky, double r,
                                                    const std::optional<QDateTime>& date) const {
    return inspectors::findCatalogObjectAround(m_catalogSource, sky, r, date, magnitudeLimits());
}

std::optional<CatalogObject>
WCSInspectorViewController::setReticleForCatalogObjectName(const QString& name,
                                                           const std::shared_ptr<MOVersion>& version) {
    auto found = catalogObjectWithName(m_catalogSource, name, version, magnitudeLimits().solarSystem);
    if (found)
        if (auto* canvas = windowCanvas())
            canvas->setReticleForCatalogObject(*found);
    return found;
}

void WCSInspectorViewController::didCanvasViewMarker(const QString& versionUUID, const void* sender) {
    const auto document = libraryDocument();
    if (!document)
        return;
    // Only the window's own canvas is known to be the poster.
    auto* canvas = windowCanvas();
    if (!canvas || sender != static_cast<const void*>(canvas))
        return;
    canvas->removeReticle();
    const auto* window = libraryWindow();
    const auto version = document::lookUpVersion(document, versionUUID);
    const auto cross = firstCross(*canvas);
    std::optional<CatalogObject> picked;
    if (version && window && (window->inspectorType() & app::inspector_bits::ReticleInspectors) && cross) {
        // The cross is a canvas pixel: the stored solution is carried there.
        const auto wcs = versionCanvasWCS(version);
        const auto sky = wcs ? wcs->pixelToWorld(centredFromImage(*cross)) : std::nullopt;
        if (sky) {
            const Size scale = wcs->pixelScaleSize();
            const double r = clickRadius(scale, canvas->imagePixelWidth());
            const QDateTime date = version->exposureDate();
            picked = findCatalogObjectAround(*sky, r,
                                             date.isValid() ? std::optional<QDateTime>(date) : std::nullopt);
            if (picked) {
                if (document->analytics())
                    document->analytics()->track(QStringLiteral("View"), QStringLiteral("Select Object"));
                canvas->setReticleForCatalogObject(*picked);
            }
        }
    }
    setPick(versionUUID, std::move(picked));
    reloadData();
}

void WCSInspectorViewController::didSelectTag(const QString& tagUUID) {
    const auto tag = document::lookUpTag(libraryDocument(), tagUUID);
    m_currentTagName = tag ? tag->name() : QString();
    const auto focused = focusedVersion();
    if (!tag || !focused)
        return;
    if (auto found = setReticleForCatalogObjectName(m_currentTagName, focused)) {
        setPick(focused->uuid(), std::move(found));
        reloadData();
    }
}

void WCSInspectorViewController::didFocusVersion(const QString& versionUUID) {
    if (m_currentTagName.isEmpty())
        return;
    const auto version = document::lookUpVersion(libraryDocument(), versionUUID);
    if (!version)
        return;
    if (auto found = setReticleForCatalogObjectName(m_currentTagName, version)) {
        setPick(versionUUID, std::move(found));
        reloadData();
    }
}

} // namespace nl::inspectors
