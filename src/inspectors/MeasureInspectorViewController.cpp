/*
 * Measures the focused version's image and shows the results in four attribute sections: probe,
 * probe settings, photometry and astrometry. Document notifications are packed into a Post, and
 * handle() asks measure_routing what to do with it. Edits in the sections arrive through
 * attributeChanged(). Both paths mostly schedule a delayed update, which looks up the focused
 * version and its finished image again when it runs. Stored version UUIDs and a request counter
 * keep numbers and busy states of an earlier version from being taken for the present one's.
 */
#include "inspectors/MeasureInspectorViewController.h"

#include "app/Panes.h"
#include "astrometry/WCS.h"
#include "catalogs/JulianDate.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "foundation/console/NLFConsole.h"
#include "foundation/math/MathFunctions.h"
#include "image/MOImage.h"
#include "measure/AstrometryAttributesDataSource.h"
#include "measure/MeasureRouting.h"
#include "measure/PhotometryAttributesDataSource.h"
#include "measure/PhotometryLog.h"
#include "measure/ProbeAttributesDataSource.h"
#include "measure/ProbeSettingsAttributesDataSource.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"
#include "model/VersionSolution.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QProgressBar>
#include <QScopedValueRollback>
#include <QVBoxLayout>

namespace nl::inspectors {

namespace n = document::notifications;
using measure_routing::Action;

namespace {

// A delayed call is identified by one of these names together with a target object. Scheduling and
// cancelling must use the same pair: kUpdatePhotometry, for instance, goes with m_photometry in
// both schedule() and focusChanged().
const QString kUpdateImageStatistics = QStringLiteral("updateImageStatistics");
const QString kUpdatePhotometry = QStringLiteral("updatePhotometry");
const QString kUpdateAstrometry = QStringLiteral("updateAstrometry");
const QString kShowProgressIndicator = QStringLiteral("delayedShowProgressIndicator");

// The photometry inputs: a change of one of them measures again.
bool isPhotometryInput(const QString& key) {
    // Results such as "mag", "vnpix" or "cbkg" must stay out of this list, because a result that
    // counted as an input would start a new measurement each time one was written.
    static const QStringList keys{"point", "cpoint", "kpoint", "cmag", "kmag", "egain"};
    return keys.contains(key);
}

// The window's canvas pane.
class WindowCanvas final : public MeasureCanvas {
public:
    // The window is held through a QPointer, which turns null when the window is destroyed. Each
    // call looks the canvas pane up afresh, so a missing window or pane makes the drawing calls do
    // nothing.
    explicit WindowCanvas(app::LibraryWindow* window) : m_window(window) {}

    void removeAllBoxes() override {
        if (auto* canvas = canvasPane())
            canvas->removeAllBoxes();
    }
    void showMarkers(const document::MarkerProvider& provider,
                     const std::shared_ptr<MOImage>& image) override {
        auto* canvas = canvasPane();
        // A canvas pane may have no marker consumer, so two pointers are tested before the update.
        if (auto* consumer = canvas ? canvas->markerConsumer() : nullptr)
            consumer->updateMarkers(provider, image);
    }
    void removeAllCrosses() override {
        if (auto* canvas = canvasPane())
            canvas->removeAllCrosses();
    }
    double starMagnitudeLimit() const override {
        const auto* canvas = canvasPane();
        // Without a canvas the magnitude limit falls back to 20, so a star lookup still has a
        // limit to work with.
        return canvas ? canvas->starMagnitudeLimit() : 20;
    }

private:
    app::CanvasPane* canvasPane() const { return m_window ? m_window->canvasViewController() : nullptr; }
    QPointer<app::LibraryWindow> m_window;
};

} // namespace

// The clock for delayed calls is the one passed in, else the one in the document's options, else
// the system clock. A test can therefore control time either directly or through the document.
MeasureInspectorViewController::MeasureInspectorViewController(const app::PaneContext& context,
                                                               std::shared_ptr<document::DocumentClock> clock,
                                                               QObject* parent)
    : BaseInspectorViewController(context, parent),
      m_delayed(clock ? std::move(clock)
                      : (context.document && context.document->options().clock
                             ? context.document->options().clock
                             : document::DocumentClock::system())) {
    setObjectName(QStringLiteral("MeasureInspectorViewController"));
    // The probe source gets the same clock as m_delayed, so its own timing and the inspector's
    // delays run on one time base.
    m_probe = new ProbeAttributesDataSource(m_delayed.clock(), this);
    m_probeSettings = new ProbeSettingsAttributesDataSource(this);
    m_photometry = new PhotometryAttributesDataSource(this);
    m_astrometry = new AstrometryAttributesDataSource(this);
    // The probe is the selected tool at start.
    m_probe->setEnabled(true);
    setDataSources({m_probe, m_probeSettings, m_photometry, m_astrometry});
    loadSections();

    m_progressIndicatorContainer = new QWidget;
    m_progressIndicatorContainer->setObjectName(QStringLiteral("progressIndicatorContainer"));
    auto* box = new QHBoxLayout(m_progressIndicatorContainer);
    box->setContentsMargins(8, 4, 8, 4);
    m_progressIndicator = new QProgressBar;
    m_progressIndicator->setObjectName(QStringLiteral("progressIndicator"));
    // A range of 0 to 0 makes a QProgressBar show a moving busy indicator instead of a percentage.
    m_progressIndicator->setRange(0, 0);
    m_progressIndicator->setTextVisible(false);
    m_progressIndicator->setMaximumHeight(6);
    box->addWidget(m_progressIndicator);
    headerLayout()->addWidget(m_progressIndicatorContainer);
    m_progressIndicatorContainer->hide();

    // Starting from the version already focused makes a later focus notification about that same
    // version a no-op in focusChanged().
    if (const auto focused = focusedVersion())
        m_focusedUuid = focused->uuid();
    // Subscribing comes last because the handlers use the data sources and the progress widgets
    // created above.
    observeDocument();
}

// Subscriptions and delayed calls capture a plain this pointer, so both must be ended before the
// members go away.
MeasureInspectorViewController::~MeasureInspectorViewController() {
    document::NotificationCenter::defaultCenter().removeObserver(this);
    m_delayed.cancelAll();
}

// All three sources must get the same settings; updating just one would let the probe, its
// settings section and the photometry work with different values.
void MeasureInspectorViewController::setPhotometrySettings(const PhotometrySettings& settings) {
    m_probe->setSettings(settings);
    m_probeSettings->setSettings(settings);
    m_photometry->setSettings(settings);
}

AttributesViewController*
MeasureInspectorViewController::attributesControllerWithDataSource(const AttributesDataSource* source) const {
    return sectionWithDataSource(source);
}

// The first enabled source decides the tool, so the order of the sources matters if several are
// enabled. NoTool is the answer when none is.
int MeasureInspectorViewController::tool() const {
    for (auto* source : dataSources())
        if (source->enabled())
            return source->tool();
    return AttributesDataSource::NoTool;
}

// Each subscription turns its typed event into a Post with the fields name, sender, version UUID,
// point, rectangle and tool, in that order. Fields an event doesn't have are left empty, so a new
// field in the middle of Post would shift the values given here.
void MeasureInspectorViewController::observeDocument() {
    namespace events = document::events;
    const std::weak_ptr<document::LibraryDocument> library = libraryDocument();
    document::subscribe<events::DidUpdateImage>(this, library, [this](const auto& event, const void* sender) {
        handle({events::DidUpdateImage::name(), sender, event.versionUUID});
    });
    document::subscribe<events::DidReadImage>(this, library, [this](const auto& event, const void* sender) {
        handle({events::DidReadImage::name(), sender, event.uuid});
    });
    document::subscribe<events::DidFocusVersion>(
        this, library, [this](const auto& event, const void* sender) {
            handle({events::DidFocusVersion::name(), sender, event.uuid});
        });
    document::subscribe<events::DidUpdatePhotometryProbe>(
        this, library, [this](const auto&, const void* sender) {
            // This event carries no version UUID, so handle() doesn't count it as being about the
            // focused version.
            handle({events::DidUpdatePhotometryProbe::name(), sender});
        });
    document::subscribe<events::DidCanvasViewMouseExited>(
        this, library, [this](const auto& event, const void* sender) {
            handle({events::DidCanvasViewMouseExited::name(), sender, event.uuid});
        });
    document::subscribe<events::DidCanvasViewMouseMoved>(
        this, library, [this](const auto& event, const void* sender) {
            handle({events::DidCanvasViewMouseMoved::name(), sender, event.versionUUID, event.point});
        });
    document::subscribe<events::DidCanvasViewMarquee>(
        this, library, [this](const auto& event, const void* sender) {
            // The empty braces skip the point, so that the rectangle lands in its own field.
            handle({events::DidCanvasViewMarquee::name(), sender, event.versionUUID, {}, event.rect});
        });
    document::subscribe<events::DidCanvasViewMarker>(
        this, library, [this](const auto& event, const void* sender) {
            handle({events::DidCanvasViewMarker::name(), sender, event.uuid});
        });
    document::subscribe<events::DidSelectTool>(this, library, [this](const auto& event, const void* sender) {
        handle({events::DidSelectTool::name(), sender, {}, {}, {}, event.toolType});
    });
    document::subscribe<events::WillReadImage>(this, library, [this](const auto& event, const void* sender) {
        handle({events::WillReadImage::name(), sender, event.uuid});
    });
}

// Delayed calls are dropped along with the observers, so that no update fires once the inspector
// has stopped listening.
void MeasureInspectorViewController::removeObservers() {
    m_delayed.cancelAll();
    BaseInspectorViewController::removeObservers();
}

// QWidget::isVisible() is true only when the ancestors are visible too, so an inspector inside a
// hidden column counts as not shown.
bool MeasureInspectorViewController::isShown() const {
    const QWidget* root = view();
    return root && root->isVisible();
}

// An explicitly set canvas wins over the window's. Otherwise each call replaces m_windowCanvas
// with a new wrapper, so use the returned pointer at once and don't keep it across another call.
MeasureCanvas* MeasureInspectorViewController::canvas() {
    if (m_canvas)
        return m_canvas.get();
    m_windowCanvas = std::make_shared<WindowCanvas>(libraryWindow());
    return m_windowCanvas.get();
}

// Null covers three cases alike: no render engine, no version, or no finished image. Callers treat
// each of them as "nothing to measure now".
std::shared_ptr<MOImage>
MeasureInspectorViewController::imageIfReady(const std::shared_ptr<MOVersion>& version) const {
    const auto engine = renderEngine();
    if (!engine || !version)
        return nullptr;
    const auto image = engine->imageIfDone(version);
    return image ? *image : nullptr;
}

// The focus change is dealt with before routing and whether or not the inspector is shown, so a
// hidden inspector doesn't keep the values of the version focused before.
void MeasureInspectorViewController::handle(const Post& post) {
    if (post.name == n::DidFocusVersionNotification)
        focusChanged();
    const auto focused = focusedVersion();
    const bool moved = post.name == n::DidCanvasViewMouseMovedNotification;
    measure_routing::Conditions c;
    c.ownDocument = true;
    c.shown = isShown();
    // This differs from !c.shown: isHidden() is about the view itself being hidden, not its
    // ancestors. In a column that is hidden as a whole, c.shown is false while c.viewHidden can be
    // false as well.
    c.viewHidden = !view() || view()->isHidden();
    c.fromInspector = post.sender == static_cast<const void*>(this);
    c.aboutFocused = focused && post.versionUUID == focused->uuid();
    // Only a move over the focused version needs its image.
    const auto image = moved && c.shown && c.aboutFocused ? imageIfReady(focused) : nullptr;
    c.focusedImageReady = image != nullptr;
    // The image fetched above is null except for a mouse move over the focused version in a shown
    // inspector. The cursor case uses that same image, so the readiness given to the routing and
    // the image measured can't differ.
    switch (measure_routing::route(post.name, c)) {
    case Action::Ignore:
        return;
    case Action::ReloadData:
        reloadData();
        return;
    case Action::ShowProgressLater:
        // The bar appears only after kProgressDelay. If the read ends sooner, ImageRead cancels
        // this call and the bar never flashes up.
        m_delayed.perform(kShowProgressIndicator, this, kProgressDelay,
                          [this] { showProgressIndicator(true); });
        return;
    case Action::ImageRead:
        if (!c.viewHidden)
            reloadData();
        // The pending call has to be cancelled as well as the bar hidden; otherwise it could fire
        // after the read and leave the bar showing with nothing in progress.
        m_delayed.cancel(kShowProgressIndicator, this);
        showProgressIndicator(false);
        return;
    case Action::SchedulePhotometry:
        schedule(kUpdatePhotometry, m_photometry, &MeasureInspectorViewController::updatePhotometry);
        return;
    case Action::ResetProbe:
        m_probe->resetAttributes();
        return;
    case Action::CursorStatistics: {
        m_probe->setWc(libraryWindow());
        m_probe->computeCursorStatistics(
            focused, image, measure_routing::pointedPixelCentre(Point{post.point.x(), post.point.y()}));
        return;
    }
    case Action::Marquee: {
        const QRectF& r = post.rect;
        m_probe->setBounds(
            measure_routing::boundsFromMarquee(Rect::make(r.x(), r.y(), r.width(), r.height())));
        return;
    }
    case Action::MarkerCleanUp:
        cleanUpMarkers();
        return;
    case Action::ToolSelection:
        selectTool(static_cast<int>(post.tool));
        return;
    }
}

// Repeated notifications for one version leave the values alone. Going from version A to B clears
// them, and so does losing the focus, which gives an empty UUID.
void MeasureInspectorViewController::focusChanged() {
    const auto focused = focusedVersion();
    const QString uuid = focused ? focused->uuid() : QString();
    if (uuid == m_focusedUuid)
        return;
    m_focusedUuid = uuid;
    // Values measured on the image shown before are no values of this one: cleared, not
    // recomputed (the next change of a point or of the probe measures again).
    m_delayed.cancel(kUpdatePhotometry, m_photometry);
    // A waiting run asks for the focused version only when it fires, so without the cancels it
    // would measure the old points on the new image.
    m_delayed.cancel(kUpdateAstrometry, m_astrometry);
    m_photometry->clearMeasurement();
    clearImageStatistics();
    // Recording the UUID here lets the next reload() see that the statistics are already cleared
    // for this version.
    m_statisticsUuid = uuid;
    // The two pixel counts are emptied in addition to clearMeasurement(). An invalid QVariant
    // means "no value", and attributeChanged() takes it as clearing, not as input.
    for (const char* key : {"vnpix", "cnpix"})
        m_photometry->setValue(QLatin1String(key), QVariant());
    m_astrometry->clearComputed();
}

// Collapses the sections of other tools and finds the selected tool's marker source. If several
// marker sources share the tool, the last one in section order is used.
void MeasureInspectorViewController::selectTool(int selected) {
    MarkerAttributesDataSource* provider = nullptr;
    for (auto* section : sections()) {
        auto* source = section->dataSource();
        if (!source)
            continue;
        if (source->tool() == selected) {
            // A source of the selected tool need not provide markers. Then provider stays null,
            // and the canvas just loses its boxes.
            if (auto* markers = dynamic_cast<MarkerAttributesDataSource*>(source))
                provider = markers;
        } else {
            section->collapse();
        }
    }
    auto* c = canvas();
    c->removeAllBoxes();
    if (!provider)
        return;
    // Markers need a finished image; without one the old boxes are still gone and no new ones are
    // drawn.
    if (const auto image = imageIfReady(focusedVersion()))
        c->showMarkers(*provider, image);
}

void MeasureInspectorViewController::cleanUpMarkers() {
    // While the overview or WCS inspector is shown the crosses are theirs (a click picks the object
    // under it), whichever of the inspectors hears the change first.
    const auto* window = libraryWindow();
    // inspectorType() combines bits of the top and bottom inspectors, so this tests for a shared
    // bit and not for equality.
    if (window && (window->inspectorType() & app::inspector_bits::ReticleInspectors))
        return;
    if (!measure_routing::keepsCrosses(tool()))
        canvas()->removeAllCrosses();
}

// The member function runs after kUpdateDelay through a plain this pointer, which is why the
// destructor and removeObservers() cancel what is pending.
void MeasureInspectorViewController::schedule(const QString& operation, const AttributesDataSource* source,
                                              void (MeasureInspectorViewController::*run)()) {
    m_delayed.perform(operation, source, kUpdateDelay, [this, run] { (this->*run)(); });
}

void MeasureInspectorViewController::showProgressIndicator(bool shown) {
    m_progressIndicatorContainer->setVisible(shown);
}

// Asks for isHidden() and not isVisible(), so the answer is about the bar's own state even while
// the whole inspector is off screen.
bool MeasureInspectorViewController::isProgressIndicatorShown() const {
    return m_progressIndicatorContainer && !m_progressIndicatorContainer->isHidden();
}

void MeasureInspectorViewController::reload() {
    const auto focused = focusedVersion();
    setNoSelectionShown(!focused);
    // The selection rows show the focused version's numbers or none: another version's go at
    // once, whether or not this one's image is there to be measured yet.
    const QString uuid = focused ? focused->uuid() : QString();
    // When the same version is reloaded, its numbers stay in place until the new measurement
    // replaces them.
    if (uuid != m_statisticsUuid)
        clearImageStatistics();
    m_statisticsUuid = uuid;
    if (focused && imageIfReady(focused))
        schedule(kUpdateImageStatistics, m_probe, &MeasureInspectorViewController::updateImageStatistics);
}

// Raising the counter disowns a computation still running. If request 4 is under way, the counter
// becomes 5 and the answer to 4 no longer matches, so the busy state has to be ended here.
void MeasureInspectorViewController::clearImageStatistics() {
    m_delayed.cancel(kUpdateImageStatistics, m_probe);
    m_probe->clearImageStatistics();
    ++m_statisticsRequest;
    if (auto* section = attributesControllerWithDataSource(m_probe))
        section->setBusy(false);
}

// The version may have changed, or its image gone, since the run was scheduled, so both are looked
// up again. Unlike the photometry, the statistics report their end through a callback.
void MeasureInspectorViewController::updateImageStatistics() {
    const auto focused = focusedVersion();
    const auto image = imageIfReady(focused);
    if (!image)
        return;
    m_statisticsUuid = focused->uuid();
    QPointer<AttributesViewController> section = attributesControllerWithDataSource(m_probe);
    if (section)
        section->setBusy(true);
    // Only the latest request's answer ends the busy state.
    const std::uint64_t request = ++m_statisticsRequest;
    // The callback may come after the inspector or its section has been destroyed; the two
    // QPointers are null then and the callback does nothing.
    QPointer<MeasureInspectorViewController> self(this);
    m_probe->computeImageStatistics(image, [self, section, request] {
        if (self && section && request == self->m_statisticsRequest)
            section->setBusy(false);
    });
}

void MeasureInspectorViewController::updatePhotometry() {
    const auto focused = focusedVersion();
    const auto image = imageIfReady(focused);
    if (!image)
        return;
    auto* window = libraryWindow();
    // Without a window the probe is built from an empty map, so the measurement still gets a probe
    // object.
    const PhotometryProbe probe = PhotometryProbe::fromMap(window ? window->probe() : QVariantMap());
    auto* section = attributesControllerWithDataSource(m_photometry);
    if (section)
        section->setBusy(true);
    {
        // The measurement writes the gain it used back when none was set: that is no new input.
        const QScopedValueRollback measuring(m_measuring, true);
        // Writes to input keys during this call reach attributeChanged() while m_measuring is true
        // and are ignored there. The flag returns to its former value at the end of the block,
        // even on an early exit.
        m_photometry->applyVersion(focused, image, probe);
    }
    if (section)
        section->setBusy(false);
    // A log entry needs both a measured magnitude and a comparison magnitude; with either missing,
    // the values are shown but not logged.
    if (m_photometry->value(QStringLiteral("mag")).isValid() &&
        m_photometry->value(QStringLiteral("cmag")).isValid())
        writeLog();
}

// Copies the values now in the photometry section into one log entry. Fields starting with c
// belong to "cpoint", those starting with v to "point"; the section's key for vmag is plain "mag".
void MeasureInspectorViewController::writeLog() {
    const auto focused = focusedVersion();
    photometry_log::Entry entry;
    const QDateTime date = focused ? focused->exposureDate() : QDateTime();
    // A Julian date of 0 stands for an unknown exposure date.
    entry.jd = date.isValid() ? astronomy::jd(date) : 0;
    entry.c = PointFromDictionary(m_photometry->mapValue(QStringLiteral("cpoint")));
    entry.v = PointFromDictionary(m_photometry->mapValue(QStringLiteral("point")));
    entry.cnpix = m_photometry->stringValue(QStringLiteral("cnpix"));
    entry.vnpix = m_photometry->stringValue(QStringLiteral("vnpix"));
    entry.cbkg = m_photometry->stringValue(QStringLiteral("cbkg"));
    entry.vbkg = m_photometry->stringValue(QStringLiteral("vbkg"));
    entry.cflux = m_photometry->stringValue(QStringLiteral("cflux"));
    entry.vflux = m_photometry->stringValue(QStringLiteral("vflux"));
    // The "cmag" value is a point used as a pair: x is the magnitude and y its error.
    const Point cmag = PointFromDictionary(m_photometry->mapValue(QStringLiteral("cmag")));
    entry.cmag = cmag.x;
    entry.cmagError = cmag.y;
    entry.vmag = m_photometry->stringValue(QStringLiteral("mag"));
    photometry_log::write(entry, *NLFConsole::sharedConsole());
}

void MeasureInspectorViewController::updateAstrometry() {
    const auto focused = focusedVersion();
    // The image serves only as a condition here; the calculation itself takes the version.
    if (!imageIfReady(focused))
        return;
    auto* section = attributesControllerWithDataSource(m_astrometry);
    if (section)
        section->setBusy(true);
    m_astrometry->apply(focused);
    if (section)
        section->setBusy(false);
}

// Fills "cmag" from the star found near the comparison point. A star of magnitude 12.3 with error
// 0.05 is stored as the point (12.3, 0.05), which writeLog() later splits again. If no star is
// found, the pair becomes (0, 0.1). A version without a match passes a null solution to the
// lookup.
void MeasureInspectorViewController::lookUpComparisonMagnitude(const QVariant& point) {
    const auto focused = focusedVersion();
    // The point is a canvas pixel: the stored solution is carried there.
    const auto wcs = focused && focused->isMatch() ? versionCanvasWCS(focused) : nullptr;
    const auto found = m_lookup.magnitudeOfStarNearPoint(PointFromDictionary(point.toMap()), wcs.get(),
                                                         canvas()->starMagnitudeLimit());
    m_photometry->setValue(
        QStringLiteral("cmag"),
        DictionaryFromPoint(found ? Point{found->magnitude, found->error} : Point{0, 0.1}));
}

// Decides by source and key what an edit sets off. Results also pass through here when they are
// written, so each branch picks out the keys that call for work.
void MeasureInspectorViewController::attributeChanged(AttributesDataSource* source, const QString& key,
                                                      const QVariant& oldValue, const QVariant& newValue) {
    Q_UNUSED(oldValue);
    // An invalid new value means the attribute was emptied. Photometry and astrometry ignore that,
    // whereas emptied probe bounds still schedule new statistics.
    const bool clearing = !newValue.isValid();
    if (source == m_probe) {
        if (key == QLatin1String("bounds"))
            schedule(kUpdateImageStatistics, m_probe, &MeasureInspectorViewController::updateImageStatistics);
    } else if (source == m_probeSettings) {
        // The window holds the probe that updatePhotometry() reads, so an edited radius, gap or
        // width has to be stored there to affect a measurement.
        if (key == QLatin1String("apertureRadius") || key == QLatin1String("annulusGap") ||
            key == QLatin1String("annulusWidth"))
            if (auto* window = libraryWindow())
                window->setProbe(m_probeSettings->probe().toMap());
    } else if (source == m_photometry) {
        if (clearing || m_measuring || !isPhotometryInput(key))
            return;
        // The lookup runs at once and the measurement after a delay, so the new comparison
        // magnitude is in place when the measurement starts.
        if (key == QLatin1String("cpoint"))
            lookUpComparisonMagnitude(newValue);
        schedule(kUpdatePhotometry, m_photometry, &MeasureInspectorViewController::updatePhotometry);
    } else if (source == m_astrometry) {
        if (!clearing && (key == QLatin1String("point1") || key == QLatin1String("point2")))
            schedule(kUpdateAstrometry, m_astrometry, &MeasureInspectorViewController::updateAstrometry);
    }
}

// Only the probe section's reset is handled here: it toggles the bounds, using the focused
// version's canvas size, and needs a focused version for that.
void MeasureInspectorViewController::attributesReset(AttributesViewController* section) {
    if (!section || section->dataSource() != m_probe)
        return;
    const auto focused = focusedVersion();
    if (!focused)
        return;
    const Size canvasSize{double(focused->canvasWidth()), double(focused->canvasHeight())};
    m_probe->setBounds(measure_routing::toggledBounds(m_probe->bounds(), canvasSize));
    // Asking for the run directly means it doesn't depend on setBounds() reporting a change.
    schedule(kUpdateImageStatistics, m_probe, &MeasureInspectorViewController::updateImageStatistics);
}

// Ties the work to the view being shown or hidden. Hiding drops each pending update and the
// delayed progress bar, so an edit made just before may remain unmeasured until something
// schedules it again.
bool MeasureInspectorViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view()) {
        if (event->type() == QEvent::Show) {
            m_probe->setWc(libraryWindow());
            // The section shows the window's probe (restored with the window) until it is edited.
            if (!m_probeLoaded) {
                // The flag limits loading to the first show, so showing the inspector again
                // doesn't overwrite the section with the window's probe.
                m_probeLoaded = true;
                if (auto* window = libraryWindow())
                    m_probeSettings->loadProbe(PhotometryProbe::fromMap(window->probe()));
                m_probeSettings->setNeedsDisplay(true);
            }
        } else if (event->type() == QEvent::Hide) {
            // Pending computations of the inspector; the probe's own rest measurement stays.
            m_delayed.cancelAll();
        }
    }
    // The event is passed on in every case, so the base class still gets the show and hide events
    // used above.
    return BaseInspectorViewController::eventFilter(watched, event);
}

} // namespace nl::inspectors
