#include "canvas/panes/MagnifierViewController.h"

#include "analysis/PixelBufferPSFStatistics.h"
#include "canvas/CanvasView.h"
#include "canvas/CanvasViewController.h"
#include "canvas/ViewGeometry.h"
#include "canvas/panes/DocumentPane.h"
#include "canvas/panes/MagnifierView.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"

#include <cmath>
#include <limits>

#include <QEvent>
#include <QPointer>
#include <QVBoxLayout>

namespace nl::canvas {

using document::NotificationCenter;

namespace {

// Background factor and electron gain of the magnifier's measurement.
constexpr double kBackgroundFactor = 5.0;
constexpr double kGain = 1.0;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

MagnifierViewController::MagnifierViewController(const app::PaneContext& context,
                                                 const PhotometrySettings& settings,
                                                 std::shared_ptr<document::DocumentClock> clock,
                                                 QObject* parent)
    : DocumentPane(context, new QWidget, parent), m_document(context.document), m_settings(settings),
      m_clock(std::move(clock)) {
    const auto& document = context.document;
    setObjectName(QStringLiteral("MagnifierViewController"));
    if (!m_clock)
        m_clock = document && document->options().clock ? document->options().clock
                                                        : document::DocumentClock::system();
    QWidget* root = view();
    root->setObjectName(QStringLiteral("magnifierViewControllerView"));
    root->installEventFilter(this);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new MagnifierView;
    layout->addWidget(m_view);
    observe();
}

MagnifierViewController::~MagnifierViewController() {
    NotificationCenter::defaultCenter().removeObserver(this);
    cancelMeasurement();
}

void MagnifierViewController::observe() {
    namespace events = document::events;
    const auto reloadWhenVisible = [this](const auto&) {
        if (isPaneVisible())
            reloadData();
    };
    subscribe<events::DidFocusVersion>(reloadWhenVisible);
    subscribe<events::DidReadImage>([this](const events::DidReadImage& event) {
        if (isPaneVisible() && isFocused(event.uuid))
            reloadData();
    });
    subscribe<events::DidCanvasViewMouseMoved>([this](const events::DidCanvasViewMouseMoved& event) {
        if (!isPaneVisible() || !isFocused(event.versionUUID))
            return;
        const auto engine = renderEngine();
        const auto image = engine ? engine->imageIfDone(focusedVersion()) : nullptr;
        if (image && *image)
            centerMagnifierView(*image, Point{event.point.x(), event.point.y()});
    });
    subscribe<events::DidCanvasViewMouseExited>([this](const events::DidCanvasViewMouseExited&) {
        m_view->setImage(QImage());
        m_view->setPixelBuffer(nullptr);
        m_view->setCenter(m_view->center());
    });
    subscribe<events::DidUpdatePhotometryProbe>(reloadWhenVisible);
}

void MagnifierViewController::removeObservers() {
    DocumentPane::removeObservers();
    cancelMeasurement();
    NotificationCenter::defaultCenter().removeObserver(this);
}

bool MagnifierViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view() && event->type() == QEvent::Show)
        reloadData();
    return ViewController::eventFilter(watched, event);
}

bool MagnifierViewController::isPaneVisible() const {
    return view() && view()->isVisible();
}

std::shared_ptr<MOVersion> MagnifierViewController::focusedVersion() const {
    return canvas::focusedVersionOf(m_document);
}

std::shared_ptr<VersionRenderer> MagnifierViewController::renderEngine() const {
    return canvas::renderEngineOf(m_document);
}

bool MagnifierViewController::isFocused(const QString& versionUUID) const {
    return canvas::isAboutVersion(m_document, versionUUID, focusedVersion());
}

QImage MagnifierViewController::canvasImage() {
    auto* window = libraryWindow();
    auto* canvas = window ? qobject_cast<CanvasViewController*>(window->canvasViewController()) : nullptr;
    return canvas && canvas->canvasView() ? canvas->canvasView()->image() : QImage();
}

PhotometryProbe MagnifierViewController::windowProbe() {
    auto* window = libraryWindow();
    return PhotometryProbe::fromMap(window ? window->probe() : QVariantMap());
}

std::shared_ptr<PixelBuffer> MagnifierViewController::measurementPixelBuffer(const MOImage& image) {
    const auto layer = image.activeLayer();
    if (!layer)
        return nullptr;
    const auto channels = layer->channels();
    const std::size_t index = layer->layerType() == 1 ? 0 : 1;
    return index < channels.size() && channels[index] ? channels[index]->pixelBuffer() : nullptr;
}

void MagnifierViewController::reloadData() {
    auto* window = libraryWindow();
    if (window && window->isHiddenCanvas()) {
        m_view->setImage(QImage());
        m_view->setPixelBuffer(nullptr);
        return;
    }
    const auto version = focusedVersion();
    if (!version)
        return;
    const auto engine = renderEngine();
    const auto image = engine ? engine->imageIfDone(version) : nullptr;
    if (!image || !*image) {
        m_view->setImage(QImage());
        m_view->setPixelBuffer(nullptr);
        return;
    }
    m_view->setImage(canvasImage());
    m_view->setPixelBuffer(measurementPixelBuffer(**image));
    centerMagnifierView(*image, m_view->center());
}

void MagnifierViewController::cancelMeasurement() {
    if (m_pending) {
        m_pending->cancel();
        m_pending.reset();
    }
}

void MagnifierViewController::centerMagnifierView(const std::shared_ptr<MOImage>& image, Point point) {
    m_view->setImage(canvasImage());
    const PhotometryProbe probe = windowProbe();
    m_view->setCenter(point);
    m_view->setApertureColor(QColor(255, 0, 0));
    m_view->setAnnulusColor(QColor(255, 0, 0));
    cancelMeasurement();
    const auto buffer = image ? measurementPixelBuffer(*image) : nullptr;
    QPointer<MagnifierViewController> self(this);
    m_pending = m_clock->schedule(kRestDelay, [self, buffer, probe, point] {
        if (self)
            self->showCentroid(buffer, probe, point);
    });
}

void MagnifierViewController::showCentroid(const std::shared_ptr<PixelBuffer>& buffer,
                                           const PhotometryProbe& probe, Point point) {
    m_pending.reset();
    if (!buffer)
        return;
    // The measuring code puts pixel centres on integers.
    PixelBufferPSFStatistics statistics(buffer, centredFromImage(point), probe.r1(), probe.r2(), probe.r3(),
                                        true, kBackgroundFactor, kGain, m_settings);
    Point centroid;
    const auto& annulus = statistics.annulus();
    m_view->setAnnulusPixelBuffer(annulus ? annulus->mask() : nullptr);
    if (statistics.centroid(&centroid)) {
        const auto& aperture = statistics.aperture();
        m_view->setAperturePixelBuffer(aperture ? aperture->mask() : nullptr);
        m_view->setCentroid(imageFromCentred(centroid));
    } else {
        m_view->setCentroid({NaN, NaN});
    }
    emit measured();
}

} // namespace nl::canvas
