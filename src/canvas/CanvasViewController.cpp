/*
 * Drives one canvas pane: it shows the image of the focused version with its plate-solution
 * overlays, progress and error boxes, and blinks or steps through the selected versions. Document
 * events set the shown version by UUID; reloadData then takes the finished image from the render
 * engine, and generateCanvasTextures and showStretch turn it into pictures that reach the view
 * through displayFinished. Serial numbers from one counter let late passes of an older image or
 * stretch be dropped. Stepping posts a focus request, and the picture changes when the focus event
 * comes back. Commands, menu validation and saved state share the canvas view's settings.
 */
#include "canvas/CanvasViewController.h"

#include "app/DarkPalette.h"
#include "app/ToolbarItems.h"
#include "astrometry/WCS.h"
#include "canvas/CanvasPointer.h"
#include "canvas/CanvasView.h"
#include "canvas/panes/DocumentPane.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "image/MOImage.h"
#include "model/MOVersion.h"
#include "model/VersionSolution.h"
#include "platform/graph/Predicate.h"

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

namespace nl::canvas {

using document::NotificationCenter;

namespace {

// A render that ends within this time cancels the scheduled box in endProgress, so quick renders
// show no progress at all.
constexpr auto kProgressDelay = std::chrono::milliseconds(500);
constexpr auto kProgressPoll = std::chrono::milliseconds(200);
// The blink period only doubles (below 10 s) or halves (above 0.1 s) from 0.5 s.
constexpr double kSlowestStart = 10;
// The limit is tested before a step, so the period can pass it once. Slowing from 0.5 s gives 1,
// 2, 4, 8 and then 16 s, where 16 < 10 fails; speeding up gives 0.25, 0.125 and then 0.0625 s,
// where 0.0625 > 0.1 fails.
constexpr double kFastestStart = 0.1;

// The tag of a command's sender: a QAction's data, or the number itself.
int senderTag(const QVariant& sender) {
    // A variant holding a plain number yields a null QObject pointer here and falls through to
    // toInt at the end. An action without data counts as tag 0.
    if (auto* object = sender.value<QObject*>()) {
        if (auto* action = qobject_cast<QAction*>(object))
            return action->data().isValid() ? action->data().toInt() : 0;
        return object->property("tag").toInt();
    }
    return sender.toInt();
}

// A toolbar item's segment is a QAction marked as a toolbar item (its segment in data()).
bool isToolbarSegment(const QVariant& sender) {
    // qobject_cast passes a null pointer through, so a sender given as a number is not a segment
    // and zoomCanvas reads its tag with the menu numbering.
    auto* action = qobject_cast<QAction*>(sender.value<QObject*>());
    return action && action->property("nlToolbarItem").isValid();
}

// Gives the fallback for a value that is missing, cannot be converted, or is NaN or infinite.
// Callers can therefore clamp and compare the result without testing it again, as long as their
// fallback is finite.
double finiteOr(const QVariant& value, double fallback) {
    bool ok = false;
    const double v = value.toDouble(&ok);
    return ok && std::isfinite(v) ? v : fallback;
}

// toULongLong returns 0 for a value it cannot read, so ok decides whether that 0 was really stored
// or the fallback has to stand in.
std::uint64_t unsignedOr(const QVariant& value, std::uint64_t fallback) {
    bool ok = false;
    const qulonglong v = value.toULongLong(&ok);
    return ok ? std::uint64_t(v) : fallback;
}

} // namespace

// The order matters: buildView creates the widgets that the setters below write to, and the
// pointer comes last because it receives this controller as its host and should find the view
// complete.
CanvasViewController::CanvasViewController(const app::PaneContext& context, const Settings& settings,
                                           std::shared_ptr<document::DocumentClock> clock, QObject* parent)
    : CanvasPane(context, new QWidget, parent), m_document(context.document), m_settings(settings),
      m_clock(std::move(clock)), m_chain(settings.display) {
    const auto& document = context.document;
    setObjectName(QStringLiteral("CanvasViewController"));
    // A clock passed in wins, then the one in the document's options, then the system clock. The
    // progress delay and the progress poll run on it; blinking and the full-resolution delay use
    // QTimer and do not follow it.
    if (!m_clock)
        m_clock = document && document->options().clock ? document->options().clock
                                                        : document::DocumentClock::system();
    buildView();
    // Created after buildView because finished passes end in displayFinished, which writes to
    // m_canvasView.
    m_renderQueue = new DisplayRenderQueue(this);
    connect(m_renderQueue, &DisplayRenderQueue::finished, this, &CanvasViewController::displayFinished);
    // Being single shot, the timer can be restarted while the stretch keeps changing, which pushes
    // the full-resolution pass back until the changes pause.
    m_fullResolutionTimer.setSingleShot(true);
    m_fullResolutionTimer.setInterval(FullResolutionDelayMs);
    connect(&m_fullResolutionTimer, &QTimer::timeout, this, &CanvasViewController::submitFullResolution);
    // In seconds; startAnimation converts it to milliseconds.
    m_animationInterval = 0.5;
    m_animationTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_animationTimer, &QTimer::timeout, this, &CanvasViewController::blinkTick);
    setShowOrientation(true);
    setShowScale(true);
    // This flag and m_trimmed are assigned directly because their setters would also redraw or
    // reload.
    m_showWCSOverlay = true;
    m_trimmed = true;
    setShowHeader(false);
    m_name->setText(QString());
    m_progressBox->hide();
    m_errorBox->hide();
    // Markers: crosses and reticles shown, boxes, rectangles and the marquee hidden; the WCS
    // overlays shown.
    m_canvasView->setHideCrosses(false);
    m_canvasView->setHideBoxes(true);
    m_canvasView->setHideRectangles(true);
    m_canvasView->setHideReticles(false);
    m_canvasView->setHideMarquee(true);
    m_canvasView->setHideWCSOverlay(!m_showWCSOverlay);
    m_canvasView->setHideScaleOverlay(false);
    m_canvasView->setHideOrientationOverlay(false);
    observe();
    // Pointer and markers (CanvasPointer.cpp).
    m_pointer = std::make_unique<CanvasPointer>(static_cast<PointerHost&>(*this));
}

// Observers go first, so that notifications no longer reach a controller being torn down. Both
// scheduled callbacks are then cancelled, and the QPointer they hold covers one that still runs.
CanvasViewController::~CanvasViewController() {
    NotificationCenter::defaultCenter().removeObserver(this);
    stopImageProgressTimer();
    if (m_delayedProgress)
        m_delayedProgress->cancel();
}

// Builds the widget tree once, from the constructor: the header and its line on top, then an area
// that takes the remaining height. The canvas, progress box and error box share one grid cell, so
// they lie over each other, and raise() decides which box is in front.
void CanvasViewController::buildView() {
    QWidget* root = view();
    root->setObjectName(QStringLiteral("canvasViewControllerView"));
    // Lets eventFilter see when the pane is hidden, resized or laid out again.
    root->installEventFilter(this);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_header = new QWidget;
    m_header->setObjectName(QStringLiteral("canvasHeader"));
    auto* headerLayout = new QHBoxLayout(m_header);
    headerLayout->setContentsMargins(8, 3, 8, 3);
    m_name = new QLabel;
    m_name->setObjectName(QStringLiteral("nameTextField"));
    m_name->setAlignment(Qt::AlignCenter);
    m_name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    headerLayout->addWidget(m_name);
    m_headerLine = new QFrame;
    m_headerLine->setObjectName(QStringLiteral("canvasHeaderLine"));
    m_headerLine->setFrameShape(QFrame::HLine);
    m_headerLine->setFrameShadow(QFrame::Sunken);
    layout->addWidget(m_header);
    layout->addWidget(m_headerLine);

    // The canvas with the progress and error boxes over it.
    auto* area = new QWidget;
    area->setObjectName(QStringLiteral("canvasArea"));
    auto* grid = new QGridLayout(area);
    grid->setContentsMargins(0, 0, 0, 0);
    m_canvasView = new CanvasView;
    m_canvasView->setObjectName(QStringLiteral("canvasView"));
    m_canvasView->setSettings(m_settings.canvas);
    grid->addWidget(m_canvasView, 0, 0);

    m_progressBox = new QFrame;
    m_progressBox->setObjectName(QStringLiteral("progressIndicatorContainer"));
    // Mouse events pass through the box, so the pointer still reaches the canvas beneath it. The
    // error box is set up the same way.
    m_progressBox->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* progressLayout = new QVBoxLayout(m_progressBox);
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("progressIndicator"));
    m_progress->setTextVisible(false);
    m_progress->setFixedWidth(160);
    // A minimum and maximum of 0 make QProgressBar show its busy animation. progressTick switches
    // to a range of 0 to 1000 once a usable fraction is known.
    m_progress->setRange(0, 0);
    progressLayout->addStretch();
    progressLayout->addWidget(m_progress, 0, Qt::AlignCenter);
    progressLayout->addStretch();
    grid->addWidget(m_progressBox, 0, 0);
    setProgressOpaque(true);

    m_errorBox = new QFrame;
    m_errorBox->setObjectName(QStringLiteral("errorContainer"));
    m_errorBox->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* errorLayout = new QVBoxLayout(m_errorBox);
    m_errorText = new QLabel;
    m_errorText->setObjectName(QStringLiteral("errorTextField"));
    m_errorText->setAlignment(Qt::AlignCenter);
    m_errorText->setWordWrap(true);
    // The canvas is dark in either appearance: its text is light.
    QPalette errorPalette = m_errorText->palette();
    errorPalette.setColor(QPalette::WindowText, QColor(229, 229, 234));
    m_errorText->setPalette(errorPalette);
    errorLayout->addStretch();
    errorLayout->addWidget(m_errorText);
    errorLayout->addStretch();
    grid->addWidget(m_errorBox, 0, 0);
    layout->addWidget(area, 1);

    connect(m_canvasView, &CanvasView::magnificationChanged, this, [this] { validateToolbar(); });
    // The grid and scale bar follow the visible part of the image.
    connect(m_canvasView, &CanvasView::visibleImageBoundsChange, this,
            [this](Rect bounds) { visibleImageBoundsChange(bounds); });
}

// Connects document events to the handlers below. Events about images and versions name them by
// UUID, so the handlers first check that the shown version is meant.
void CanvasViewController::observe() {
    namespace events = document::events;
    subscribe<events::DidUpdateVersions>([this](const events::DidUpdateVersions& event) {
        // Reacts to a changed plate solution of the shown version. The cheap tests on keys and
        // UUIDs come first; the lookup then confirms that this document resolves the UUID to the
        // same object. The overlays and catalog objects are reloaded, while the display image is
        // not rebuilt.
        const auto shown = version();
        if (shown && event.propertyKeys.toStringList().contains(document::propertyKeys::wcs) &&
            event.versionUUIDs.contains(shown->uuid()) &&
            document::lookUpVersions(libraryDocument(), QStringList{shown->uuid()}).contains(shown)) {
            reloadDataWithCatalogObjects();
            reloadWCSData(shown);
            updateErrorContainer(shown, std::nullopt);
        }
    });
    subscribe<events::DidFocusVersion>([this](const events::DidFocusVersion& event) {
        didFocusVersion(document::lookUpVersion(libraryDocument(), event.uuid));
    });
    subscribe<events::DidReadImage>(
        [this](const events::DidReadImage& event) { didReadImage(event.uuid, false); });
    subscribe<events::DidUpdateImage>(
        [this](const events::DidUpdateImage& event) { didReadImage(event.versionUUID, true); });
    subscribe<events::DidUpdateFolder>([this](const auto&) { didUpdateFolder(); });
    // A new selection replaces the set of versions being blinked through, so the blink ends.
    subscribe<events::DidSelectVersions>([this](const auto&) { stopAnimation(); });
    subscribe<events::WillReadImage>(
        [this](const events::WillReadImage& event) { willReadImage(event.uuid); });
    subscribe<events::WillUpdateImages>(
        [this](const events::WillUpdateImages& event) { willUpdateImages(event.versionUUIDs); });
}

// Stops everything that could call back later: the poll, the delayed progress box, the blink and
// the subscriptions. The destructor repeats part of this, so it does not rely on this having been
// called.
void CanvasViewController::removeObservers() {
    CanvasPane::removeObservers();
    stopImageProgressTimer();
    if (m_delayedProgress)
        m_delayedProgress->cancel();
    stopAnimation();
    NotificationCenter::defaultCenter().removeObserver(this);
}

// ---- Reaching the document and the window ----

std::shared_ptr<document::LibraryDocument> CanvasViewController::libraryDocument() const {
    // The document is held weakly, so the result is null once it is gone. Callers test for that,
    // and the shared pointer they receive keeps the document alive while they use it.
    return m_document.lock();
}

std::shared_ptr<VersionRenderer> CanvasViewController::renderEngine() const {
    const auto document = libraryDocument();
    return document ? document->renderEngine() : nullptr;
}

std::shared_ptr<NLFAnalytics> CanvasViewController::analytics() const {
    // The window's client takes precedence, then the document's, then the shared default.
    if (const auto* window = libraryWindow(); window && window->analyticsClient())
        return window->analyticsClient();
    if (const auto document = libraryDocument(); document && document->analytics())
        return document->analytics();
    return NLFAnalytics::analytics();
}

void CanvasViewController::track(const QString& action, std::optional<std::int64_t> value) const {
    const auto client = analytics();
    if (!client)
        return;
    // A missing value is left out instead of being sent as 0, because 0 has a meaning of its own,
    // such as a blink that was stopped.
    if (value)
        client->track(QStringLiteral("View"), action, *value);
    else
        client->track(QStringLiteral("View"), action);
}

void CanvasViewController::invalidateRestorableState() {
    emit restorableStateInvalidated();
    if (auto* window = libraryWindow())
        emit window->restorableStateChanged();
}

void CanvasViewController::validateToolbar() {
    if (auto* window = libraryWindow())
        window->validateToolbar();
}

// ---- What the pointer asks ----

std::shared_ptr<MOVersion> CanvasViewController::pointerFocusedVersion() const {
    // A focused version that has been deleted counts as no focus.
    auto focused = focusedVersionOf(m_document);
    return focused && !focused->isDeleted() ? focused : nullptr;
}

quint64 CanvasViewController::pointerInspectorMask() const {
    const auto* window = libraryWindow();
    return window ? window->inspectorType() : 0;
}

void CanvasViewController::followInspectorChanges(std::function<void()> handler) {
    subscribe<document::events::DidChangeInspector>(
        [handler = std::move(handler)](const document::events::DidChangeInspector&) { handler(); });
}

void CanvasViewController::followMarkerRequests(
    std::function<void(const document::events::ShowMarker&)> show,
    std::function<void(const document::events::HideMarker&)> hide,
    std::function<void(const document::events::CopyMarker&)> copy) {
    subscribe<document::events::ShowMarker>(std::move(show));
    subscribe<document::events::HideMarker>(std::move(hide));
    subscribe<document::events::CopyMarker>(std::move(copy));
}

void CanvasViewController::showInspector(int tag) {
    if (auto* window = windowController())
        window->sendAction("showInspector", tag);
}

// ---- What the window asks ----

std::shared_ptr<MOVersion> CanvasViewController::version() const {
    const auto document = libraryDocument();
    // Resolves the stored UUID afresh instead of holding on to the object, so a version deleted in
    // the meantime reads as none. That costs a lookup per call, so the handlers keep the result in
    // a local.
    if (m_versionUUID.isEmpty() || !document)
        return nullptr;
    auto found = MOVersion::versionWithUUID(m_versionUUID, document->managedObjectContext());
    return found && !found->isDeleted() ? found : nullptr;
}

bool CanvasViewController::stfHasInput() const {
    return m_chain.hasInput();
}

float CanvasViewController::magnification() const {
    return m_canvasView->magnification();
}

bool CanvasViewController::isInverted() const {
    return m_canvasView->inverted();
}

bool CanvasViewController::hasCrosses() const {
    return m_canvasView->hasCrosses();
}

const document::MarkerProvider* CanvasViewController::markerProvider() const {
    return m_pointer.get();
}

document::MarkerConsumer* CanvasViewController::markerConsumer() {
    return m_pointer.get();
}

void CanvasViewController::removeAllCrosses() {
    m_canvasView->removeAllCrosses();
}

void CanvasViewController::removeAllBoxes() {
    m_canvasView->removeAllBoxes();
    m_canvasView->drawMarkers();
}

void CanvasViewController::removeReticle() {
    m_canvasView->removeReticle();
}

double CanvasViewController::imagePixelWidth() const {
    // Converts a 1 x 1 image size to the view's units, which gives the width one image pixel takes
    // up at the current zoom.
    return m_canvasView->convertSizeFromImage(Size{1, 1}).width;
}

std::shared_ptr<const WCS> CanvasViewController::wcs() const {
    return shownSolution(version()).wcs;
}

// Returns the frame key, the WCS, and the picture and outline rectangles for a version, or an
// empty result when it has no match. The key is filled in even when no WCS comes out, because
// reloadWCSData compares it with the key of the loaded catalog objects.
CanvasViewController::ShownSolution
CanvasViewController::shownSolution(const std::shared_ptr<MOVersion>& shown) const {
    if (!shown || !shown->isMatch())
        return {};
    // The stored solution describes the master's pixels: carried to the canvas shown.
    const VersionSolutionFrame frame = versionSolutionFrame(shown, shownCanvasSize(shown));
    ShownSolution solution{frame.key(), nullptr, {}};
    solution.wcs = m_wcsCache.wcs(solution.key, [&frame] { return canvasWCS(frame); });
    if (solution.wcs)
        if (const std::optional<RenderedFrame> rendered = canvasFrame(frame)) {
            solution.picture = rendered->picture;
            solution.outline = rendered->outline;
        }
    return solution;
}

// The loaded image's own size wins, since it can differ from the version's. The version's size
// serves while there is no image with positive dimensions, and without a version the size is
// invalid.
QSize CanvasViewController::shownCanvasSize(const std::shared_ptr<MOVersion>& shown) const {
    if (m_image && m_image->canvasWidth() > 0 && m_image->canvasHeight() > 0)
        return {int(m_image->canvasWidth()), int(m_image->canvasHeight())};
    return shown ? shown->canvasSize() : QSize();
}

bool CanvasViewController::isGrayscale() const {
    return m_image && m_image->layerType() == 1;
}

double CanvasViewController::opacity() const {
    return m_canvasView->opacity();
}

bool CanvasViewController::isProgressOpaque() const {
    return m_progressBox->autoFillBackground();
}

// ---- Following the shown version ----

void CanvasViewController::setVersion(const std::shared_ptr<MOVersion>& version) {
    m_versionUUID = version ? version->uuid() : QString();
}

// Moves the canvas to the newly focused version, or clears it when there is none. The UUID must be
// set before reloadData, which finds its version through it. Focusing the version already shown
// returns early and so keeps the picture and any progress as they are.
void CanvasViewController::didFocusVersion(const std::shared_ptr<MOVersion>& focused) {
    if ((focused ? focused->uuid() : QString()) == m_versionUUID)
        return;
    m_canvasView->removeReticle();
    setVersion(focused);
    reloadDataWithCatalogObjects();
    if (!focused) {
        m_name->setText(QString());
        (void)reloadData();
        m_progressBox->hide();
        stopImageProgressTimer();
        hideErrorBox();
        return;
    }
    m_name->setText(focused->name());
    const auto engine = renderEngine();
    // There are three outcomes: an error when the render failed, a non-null image when it is done,
    // and null when it is still to come. Without an engine the result is also null, so the waiting
    // branch is taken.
    const Expected<std::shared_ptr<MOImage>> ready = engine ? engine->imageIfDone(focused) : nullptr;
    // A render that failed is shown at once with its error rather than waited for.
    if (!ready || *ready) {
        const Expected<void> loaded = reloadData();
        endProgress();
        updateErrorContainer(focused, loaded ? std::nullopt : std::optional<Error>(loaded.error()));
        return;
    }
    // The previous picture is not reset while waiting. The opaque box covers it once the delay has
    // passed, and didReadImage replaces it.
    setProgressOpaque(true);
    showProgressLater();
    startImageProgressTimer();
    hideErrorBox();
}

void CanvasViewController::willReadImage(const QString& versionUUID) {
    // A selection of thousands posts one of these per version: only the shown one is looked up.
    const auto shown = version();
    if (!shown || versionUUID != shown->uuid() ||
        document::lookUpVersion(libraryDocument(), versionUUID) != shown)
        return;
    showProgressLater();
    startImageProgressTimer();
    hideErrorBox();
}

void CanvasViewController::didReadImage(const QString& versionUUID, bool update) {
    const auto shown = version();
    if (!shown || versionUUID != shown->uuid())
        return;
    // A UUID match alone is not enough: the document must also resolve it to the very object shown
    // here.
    const auto named = document::lookUpVersion(libraryDocument(), versionUUID);
    if (named != shown)
        return;
    const Expected<void> loaded = reloadData();
    // Undoes the see-through box of willUpdateImages, so that the next version read for the first
    // time gets a covering one again.
    if (update)
        setProgressOpaque(true);
    // Comes after reloadData, so the old picture is not uncovered between hiding the box and
    // showing the new one.
    endProgress();
    updateErrorContainer(named, loaded ? std::nullopt : std::optional<Error>(loaded.error()));
}

void CanvasViewController::willUpdateImages(const QStringList& versionUUIDs) {
    const auto shown = version();
    if (!shown || !versionUUIDs.contains(shown->uuid()) ||
        !document::lookUpVersions(libraryDocument(), QStringList{shown->uuid()}).contains(shown))
        return;
    // The old image stays visible under the spinner.
    setProgressOpaque(false);
    showProgressLater();
    startImageProgressTimer();
    hideErrorBox();
}

// Forgets the UUID when the shown version has left the selection, but leaves the picture alone.
// Focusing that version again then gets past the equality test in didFocusVersion and loads it
// afresh.
void CanvasViewController::didUpdateFolder() {
    const auto document = libraryDocument();
    const auto shown = version();
    if (shown && document && !document->selectedVersions().contains(shown))
        m_versionUUID.clear();
}

// ---- Progress and errors ----

void CanvasViewController::showProgressLater() {
    // Asking again restarts the delay instead of adding a second callback.
    if (m_delayedProgress)
        m_delayedProgress->cancel();
    // The clock may outlive this object, so the callback holds a QPointer, which turns null when
    // the controller is destroyed.
    QPointer<CanvasViewController> self(this);
    m_delayedProgress = m_clock->schedule(kProgressDelay, [self] {
        if (self)
            self->delayedShowProgressIndicator();
    });
}

void CanvasViewController::delayedShowProgressIndicator() {
    // The callback has fired, so its handle is dropped; endProgress would otherwise cancel one
    // that is already spent.
    m_delayedProgress.reset();
    m_progressBox->show();
    m_progressBox->raise();
}

void CanvasViewController::endProgress() {
    if (m_delayedProgress) {
        m_delayedProgress->cancel();
        m_delayedProgress.reset();
    }
    // Returns to the busy animation, so that the next wait does not open with the last fraction.
    m_progress->setRange(0, 0);
    m_progressBox->hide();
    stopImageProgressTimer();
}

// Schedules one poll and not a repeating timer. progressTick calls this again, which keeps polling
// about every 200 ms until stopImageProgressTimer cancels the pending one.
void CanvasViewController::startImageProgressTimer() {
    stopImageProgressTimer();
    QPointer<CanvasViewController> self(this);
    m_progressPoll = m_clock->schedule(kProgressPoll, [self] {
        if (self)
            self->progressTick();
    });
}

void CanvasViewController::stopImageProgressTimer() {
    if (m_progressPoll) {
        m_progressPoll->cancel();
        m_progressPoll.reset();
    }
}

void CanvasViewController::progressTick() {
    // The poll repeats until stopped.
    startImageProgressTimer();
    const auto shown = version();
    const auto engine = renderEngine();
    if (shown && engine) {
        const double fraction = engine->fractionCompletedForImageVersion(shown);
        // Fractions at or below 0, exactly 1, or not finite say nothing useful about the remaining
        // time and show the busy animation. NaN fails both comparisons, hence the isfinite test.
        // Otherwise 0.425 becomes 425 of 1000, and 1.3 is capped at 1000.
        if (fraction <= 0 || fraction == 1 || !std::isfinite(fraction)) {
            m_progress->setRange(0, 0);
        } else {
            m_progress->setRange(0, 1000);
            m_progress->setValue(int(std::lround(std::min(fraction, 1.0) * 1000)));
        }
    }
    validateToolbar();
}

// An opaque box hides the picture of another version; a clear one leaves the old picture visible
// during an update. isProgressOpaque reads the state back from the same auto-fill flag.
void CanvasViewController::setProgressOpaque(bool opaque) {
    m_progressBox->setAutoFillBackground(opaque);
    m_progressBox->setBackgroundRole(QPalette::Window);
}

void CanvasViewController::showError(const QString& text) {
    m_errorText->setText(text);
    m_errorBox->show();
    m_errorBox->raise();
}

// Brings the error box in line with the shown version. An error passed in by the caller, such as a
// failed display, wins. Without one the engine is asked: a finished image hides the box, a failed
// render shows its message, and a render still under way shows a waiting text.
void CanvasViewController::updateErrorContainer(const std::shared_ptr<MOVersion>& shown,
                                                const std::optional<Error>& error) {
    if (error) {
        showError(tr("An error occurred\n\n%1").arg(error->localizedDescription()));
        return;
    }
    const auto engine = renderEngine();
    if (!shown || !engine) {
        m_errorBox->hide();
        return;
    }
    const Expected<std::shared_ptr<MOImage>> ready = engine->imageIfDone(shown);
    if (ready && *ready)
        m_errorBox->hide();
    else if (!ready)
        showError(ready.error().localizedDescription());
    else
        showError(tr("It‘s gonna take a little bit longer…"));
}

// ---- The display ----

std::vector<const void*> CanvasViewController::displayKey() const {
    // Identifies what the display was made from by addresses alone: the image, its active layer,
    // two entries per channel and the defects mark. Three channels give 1 + 1 + 6 + 1 = 9 entries.
    // Pixels changed in place under the same addresses do not change the key. Without an image it
    // is empty, which reloadData never takes as a match.
    std::vector<const void*> key;
    if (!m_image)
        return key;
    key.push_back(m_image.get());
    const auto layer = m_image->activeLayer();
    key.push_back(layer.get());
    if (layer)
        for (const auto& channel : layer->channels()) {
            key.push_back(channel ? channel->pixelBuffer().get() : nullptr);
            // A hidden channel contributes null instead of its address, so switching visibility
            // changes the key although the pixel buffer stays the same.
            key.push_back(channel && channel->isVisible() ? channel.get() : nullptr);
        }
    // The controller's address is just a non-null mark here; it keeps a display with defects apart
    // from one without.
    key.push_back(m_showDefects ? this : nullptr);
    return key;
}

// Brings the canvas in line with the engine's current result for the shown version. With no
// version or no finished image the display, key and WCS are cleared together, so that no overlay
// of an earlier image remains. With reuseDisplay the textures are kept when the key is unchanged,
// and the overlays are reloaded either way.
Expected<void> CanvasViewController::reloadData(bool reuseDisplay) {
    const auto shown = version();
    if (!shown) {
        resetDisplay();
        m_image.reset();
        m_displayKey.clear();
        m_wcs.reset();
        return {};
    }
    const auto engine = renderEngine();
    // A held image takes precedence over the engine. A null result without an error means not
    // ready yet: the canvas is cleared, but no failure is returned.
    Expected<std::shared_ptr<MOImage>> ready = m_heldImage ? m_heldImage
                                               : engine    ? engine->imageIfDone(shown)
                                                           : nullptr;
    std::optional<Error> failure;
    if (!ready) {
        failure = ready.error();
        m_image.reset();
    } else {
        m_image = *ready;
    }
    if (m_image) {
        const bool unchanged = reuseDisplay && !m_displayKey.empty() && displayKey() == m_displayKey;
        if (!unchanged) {
            const Expected<bool> made = generateCanvasTextures();
            if (!made) {
                resetDisplay();
                m_displayKey.clear();
                m_wcs.reset();
                return fail(made.error());
            }
        }
        // Has to follow the textures, because reloadWCSData drops the WCS when the view has no
        // display.
        reloadWCSData(shown);
    } else {
        m_wcs.reset();
        resetDisplay();
        m_displayKey.clear();
    }
    // Posted for a failed render too, because the canvas has then been cleared and observers need
    // to know. The failure is returned afterwards.
    if (const auto document = libraryDocument())
        document->post(document::events::DidUpdateCanvasView{}, this);
    if (failure)
        return fail(*failure);
    return {};
}

void CanvasViewController::reloadWCSData(const std::shared_ptr<MOVersion>& shown) {
    // The grid, scale bar and orientation of the plate solution (none without a display image).
    if (!shown || !m_canvasView->hasDisplay()) {
        m_wcs.reset();
        return;
    }
    const ShownSolution solution = shownSolution(shown);
    m_wcs = solution.wcs;
    // Kept together with m_wcs, since renderForPrint needs both later to draw the overlays on a
    // page.
    m_canvasSize = shownCanvasSize(shown);
    m_canvasView->setPictureRect(solution.picture, solution.outline);
    // A crop, binning or turn moves the field: its catalog objects are looked up again (unless
    // they are another canvas's, kept as they are).
    if (!m_catalogObjectsShared && solution.key != m_catalogFrameKey)
        reloadDataWithCatalogObjects();
    m_canvasView->reloadWCSData(m_wcs.get(),
                                Size{double(m_canvasSize.width()), double(m_canvasSize.height())});
    m_canvasView->reloadCatalogObjects(
        m_wcs, Size{double(m_canvasSize.width()), double(m_canvasSize.height())}, m_catalogObjects);
}

// Makes the pictures for m_image from scratch. The result is false, not an error, when there is no
// image, so setShowDefects can call it on an empty canvas without raising an error message.
Expected<bool> CanvasViewController::generateCanvasTextures() {
    if (!m_image)
        return false;
    if (m_showDefects) {
        Expected<QImage> defects = m_chain.defects(*m_image);
        if (!defects)
            return fail(defects.error());
        m_canvasView->setDefectImage(*defects);
    } else {
        m_canvasView->setDefectImage(QImage());
    }
    // Passes of the image shown before are of no use any more.
    m_renderQueue->cancelAll();
    m_fullResolutionTimer.stop();
    m_shownStretch.reset();
    // Passes with a serial below this one belong to an earlier image. Cancelling may come too late
    // for one that has already finished, so displayFinished tests its serial against this number
    // as well.
    m_imageSerial = ++m_serial;
    // showStretch reads the chain's source, stretch and levels, so the image must be loaded before
    // it.
    const Expected<void> loaded = m_chain.load(*m_image);
    if (!loaded)
        return fail(loaded.error());
    if (!showStretch(true)) {
        // The chain alone shows it.
        Expected<std::optional<QImage>> display = m_chain.applySTF();
        if (!display)
            return fail(display.error());
        if (*display)
            m_canvasView->setImage(**display);
    }
    // Recorded at the end, when the display really exists; a later reloadData(true) trusts this
    // key to skip the work.
    m_displayKey = displayKey();
    return true;
}

// Empties the view and makes sure that nothing refills it: queued passes are cancelled, the
// pending full-resolution pass is stopped, and the raised image serial turns away results already
// on their way.
void CanvasViewController::resetDisplay() {
    m_canvasView->reset();
    m_renderQueue->cancelAll();
    m_fullResolutionTimer.stop();
    m_shownStretch.reset();
    m_imageSerial = ++m_serial;
}

// Renders the chain's current stretch at the resolution the view draws, and later at full
// resolution if that was a reduced level. Returns false when the chain has no stretch or no
// source, which tells generateCanvasTextures to use the chain's own picture. newImage makes the
// first picture within this call instead of queueing it.
bool CanvasViewController::showStretch(bool newImage) {
    std::optional<DisplayStretch> stretch = m_chain.stretch();
    const auto& source = m_chain.source();
    if (!stretch || !source)
        return false;
    // An equal stretch on the same image would give the same picture, so the work is skipped; true
    // still tells the caller that the display is taken care of.
    if (!newImage && m_shownStretch && m_shownStretch->sameAs(*stretch))
        return true;
    // Shared and constant, so a queued pass can go on using this stretch after a newer one has
    // taken its place here.
    m_shownStretch = std::make_shared<const DisplayStretch>(std::move(*stretch));
    const QSize size(int(source->width), int(source->height));
    int k = m_canvasView->drawnLevel(size);
    // Each level halves both sides. With 6000 x 4000 pixels and k = 0, 24 million pixels exceed
    // the limit of 2,097,152, as do 3000 x 2000 at k = 1; 1500 x 1000 at k = 2 fit, so the first
    // picture is made from level 2.
    if (newImage) {
        // The first picture is made at once: at the level the view draws, or a coarser one of
        // at most 2 Mpx when the view draws a large image at full resolution.
        while ((source->width >> k) * (source->height >> k) > (std::uint64_t(1) << 21))
            ++k;
    }
    // Level 0 is the source itself. When the chain gives no level for k, the source is used as
    // well, and m_drawnLevel becomes 0 so that displayFinished handles the result as full
    // resolution.
    const auto level = k >= 1 ? m_chain.level(k) : nullptr;
    m_drawnLevel = level ? k : 0;
    DisplayRenderQueue::Pass pass;
    // The new serial is higher than m_imageSerial and than those of earlier passes;
    // displayFinished judges by it which results are out of date.
    pass.serial = m_stretchSerial = ++m_serial;
    pass.stretch = m_shownStretch;
    pass.level = level;
    pass.source = source;
    const std::uint64_t pixels = level ? level->width * level->height : source->width * source->height;
    if (pixels <= m_synchronousLimit) {
        // Small enough to make at once.
        m_renderQueue->cancelAll();
        const QImage shown = level ? m_shownStretch->apply(*level) : m_shownStretch->apply(*source);
        displayFinished(pass.serial, shown, true);
    } else if (newImage) {
        // The first picture at once.
        displayFinished(pass.serial, level ? m_shownStretch->apply(*level) : m_shownStretch->apply(*source),
                        true);
    } else {
        // The result returns through the queue's finished signal to displayFinished, the same
        // function that the two direct branches call.
        m_renderQueue->submit(std::move(pass));
    }
    // The full resolution behind a level: at once for a new image, else once the settings rest.
    if (level) {
        // This comes after the cancelAll above, which would otherwise remove the pass again. When
        // settings change, restarting the timer means that a run of quick changes ends in one
        // full-resolution pass, not one per change.
        if (newImage)
            submitFullResolution();
        else
            m_fullResolutionTimer.start();
    }
    return true;
}

// Reuses the serial of the latest stretch instead of drawing a new one, so displayFinished can
// tell by equality whether the result still fits. drawn = false marks it as the picture behind the
// level, not the level itself.
void CanvasViewController::submitFullResolution() {
    const auto& source = m_chain.source();
    if (!m_shownStretch || !source)
        return;
    DisplayRenderQueue::Pass pass;
    pass.serial = m_stretchSerial;
    pass.stretch = m_shownStretch;
    pass.source = source;
    pass.drawn = false;
    m_renderQueue->submit(std::move(pass));
}

void CanvasViewController::displayFinished(std::uint64_t serial, const QImage& image, bool drawn) {
    // Say an image has serial 7, its first stretch 8 and a changed stretch 9. A full-resolution
    // result of 8 is dropped because it is not 9. A drawn result of 8 is shown if it arrives
    // before 9, and dropped after it. Once another image has raised m_imageSerial to 10, both are
    // refused.
    if (serial < m_imageSerial || image.isNull())
        return;
    if (!drawn) {
        // Only the full resolution of the latest settings.
        if (serial == m_stretchSerial)
            m_canvasView->setImage(image);
        return;
    }
    if (serial < m_drawnSerial)
        return;
    m_drawnSerial = serial;
    if (m_drawnLevel >= 1) {
        const auto& source = m_chain.source();
        // The source size goes along so that the view can place the reduced picture in
        // full-resolution coordinates.
        m_canvasView->setLevelImage(image, m_drawnLevel,
                                    source ? QSize(int(source->width), int(source->height)) : QSize());
    } else {
        m_canvasView->setImage(image);
    }
}

void CanvasViewController::setSettings(const Settings& settings) {
    // Compared before m_settings is overwritten. Canvas settings take effect either way, but the
    // image is stretched again only for a different preset.
    const bool newPreset = settings.display.stfType != m_settings.display.stfType;
    m_settings = settings;
    m_canvasView->setSettings(m_settings.canvas);
    if (!newPreset)
        return;
    m_chain.setSettings(m_settings.display);
    applySTF();
}

// Shows the loaded image with the chain's current settings without loading it again. With a
// source, showStretch does the work. Otherwise the chain makes the picture: an empty result leaves
// the canvas as it is, and an error clears the display and shows the message.
void CanvasViewController::applySTF() {
    if (m_chain.source() && m_image) {
        showStretch(false);
        return;
    }
    Expected<std::optional<QImage>> display = m_chain.applySTF();
    if (!display) {
        resetDisplay();
        m_displayKey.clear();
        updateErrorContainer(version(), display.error());
        return;
    }
    if (*display)
        m_canvasView->setImage(**display);
}

// Draws the current picture and its overlays scaled to fill rect; nothing is drawn without a
// picture or with an empty rect. The painter's state is saved and restored around it, so the
// caller's settings survive.
void CanvasViewController::renderForPrint(QPainter& painter, const QRectF& rect) {
    // The full resolution, or the level shown while it is being made.
    const QImage& image = m_canvasView->image().isNull() ? m_canvasView->levelImage() : m_canvasView->image();
    if (image.isNull() || rect.isEmpty())
        return;
    painter.save();
    // Intersecting keeps a clip that the caller has already set on the painter.
    painter.setClipRect(rect, Qt::IntersectClip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_canvasView->inverted()) {
        // The view keeps its picture uninverted and invertPixels works in place, so the page gets
        // an inverted copy.
        QImage inverted = image.copy();
        inverted.invertPixels();
        painter.drawImage(rect, inverted, QRectF(inverted.rect()));
    } else {
        painter.drawImage(rect, image, QRectF(image.rect()));
    }
    // The grid, scale bar and orientation of the plate solution, worked out for the page.
    m_canvasView->printWcsOverlays(painter, rect, m_wcs.get(),
                                   Size{double(m_canvasSize.width()), double(m_canvasSize.height())});
    painter.restore();
}

// ---- Overlay settings ----

void CanvasViewController::redraw() {
    m_canvasView->markForDisplay();
}

// Switches the WCS, scale and orientation layers together. The separate bits in the overlay type
// stay as they are, so the earlier choice of scale, orientation and grid returns when the layers
// are shown again.
void CanvasViewController::setShowWCSOverlay(bool show) {
    m_showWCSOverlay = show;
    m_canvasView->setHideWCSOverlay(!show);
    m_canvasView->setHideScaleOverlay(!show);
    m_canvasView->setHideOrientationOverlay(!show);
    redraw();
}

void CanvasViewController::setShowScale(bool show) {
    m_showScale = show;
    const std::uint64_t type = m_canvasView->overlayObjectType();
    // Changes one bit and keeps the rest: showing turns 0xD into 0xF, hiding turns it back into
    // 0xD.
    m_canvasView->setOverlayObjectType(show ? type | 0x2 : type & ~std::uint64_t(0x2));
    redraw();
}

void CanvasViewController::setShowOrientation(bool show) {
    m_showOrientation = show;
    const std::uint64_t type = m_canvasView->overlayObjectType();
    m_canvasView->setOverlayObjectType(show ? type | 0x1 : type & ~std::uint64_t(0x1));
    redraw();
}

void CanvasViewController::setShowGrid(bool show) {
    m_showGrid = show;
    const std::uint64_t type = m_canvasView->overlayObjectType();
    // The grid owns two bits, which are set and cleared together: 0x3 becomes 0xF and returns to
    // 0x3.
    m_canvasView->setOverlayObjectType(show ? type | 0xC : type & ~std::uint64_t(0xC));
    redraw();
}

// Reloads without reusing the display, so the textures are rebuilt even though the image is the
// same.
void CanvasViewController::setTrimmed(bool trimmed) {
    m_trimmed = trimmed;
    m_canvasView->setTrimmed(trimmed);
    (void)reloadData();
}

// Rebuilds the textures because the defect picture is set there. With no error from that,
// updateErrorContainer still asks the engine, so a waiting or failed render keeps its message.
void CanvasViewController::setShowDefects(bool show) {
    m_showDefects = show;
    const Expected<bool> made = generateCanvasTextures();
    updateErrorContainer(version(), made ? std::nullopt : std::optional<Error>(made.error()));
    redraw();
}

// Passing the unchanged defects flag through its setter rebuilds the display with the new type
// stored.
void CanvasViewController::setDebugOverlayType(std::int64_t type) {
    m_debugOverlayType = type;
    setShowDefects(m_showDefects);
}

std::uint64_t CanvasViewController::overlayObjectType() const {
    return m_canvasView->overlayObjectType();
}

void CanvasViewController::setOverlayObjectType(std::uint64_t type) {
    constexpr std::uint64_t stars = 0x40000;
    // Tested before the new mask is stored, as the old bit is lost afterwards. Going from 0x3 to
    // 0x40003 triggers a reload; going back to 0x3 just redraws.
    const bool starsAdded = (type & stars) && !(m_canvasView->overlayObjectType() & stars);
    m_canvasView->setOverlayObjectType(type);
    redraw();
    // The stars come from the catalog objects the reload hands over; the display image stays.
    if (starsAdded)
        (void)reloadData(true);
}

std::uint64_t CanvasViewController::symbolMask() const {
    return m_canvasView->symbolMask();
}

void CanvasViewController::setSymbolMask(std::uint64_t mask) {
    m_canvasView->setSymbolMask(mask);
    redraw();
}

std::uint64_t CanvasViewController::labelMask() const {
    return m_canvasView->labelMask();
}

void CanvasViewController::setLabelMask(std::uint64_t mask) {
    m_canvasView->setLabelMask(mask);
    redraw();
}

double CanvasViewController::solarSystemMagnitudeLimit() const {
    return m_canvasView->solarSystemMagnitudeLimit;
}

void CanvasViewController::setSolarSystemMagnitudeLimit(double limit) {
    // The magnitude limits and the symbol and label masks are drawing settings: a redraw is
    // enough, with no reload of image or catalog objects.
    m_canvasView->solarSystemMagnitudeLimit = limit;
    redraw();
}

double CanvasViewController::starMagnitudeLimit() const {
    return m_canvasView->starMagnitudeLimit;
}

void CanvasViewController::setStarMagnitudeLimit(double limit) {
    m_canvasView->starMagnitudeLimit = limit;
    redraw();
}

double CanvasViewController::deepSkyMagnitudeLimit() const {
    return m_canvasView->deepSkyMagnitudeLimit;
}

void CanvasViewController::setDeepSkyMagnitudeLimit(double limit) {
    m_canvasView->deepSkyMagnitudeLimit = limit;
    redraw();
}

bool CanvasViewController::showHeader() const {
    // isHidden reports the explicit setting, whereas isVisible would also be false while the
    // window itself is not shown. The saved state and the menu title depend on this.
    return !m_header->isHidden();
}

void CanvasViewController::setShowHeader(bool show) {
    m_header->setVisible(show);
    m_headerLine->setVisible(show);
}

// ---- Blink and stepping ----

std::vector<std::shared_ptr<MOVersion>> CanvasViewController::sortedVersions() const {
    // Returns the selected versions in the window's order, for blinking and stepping. It is worked
    // out anew per call, so changes of selection or sorting count from the next step on. Where the
    // window's order cannot be applied, the order by UUID stands.
    const auto document = libraryDocument();
    if (!document)
        return {};
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (const auto& selected : document->selectedVersions())
        if (selected)
            versions.push_back(selected);
    // A fixed order first, so that versions the window's order ties stay in one place.
    std::sort(versions.begin(), versions.end(),
              [](const auto& a, const auto& b) { return a->uuid() < b->uuid(); });
    const auto* window = libraryWindow();
    if (!window || versions.size() < 2)
        return versions;
    // A window with an ordering function of its own sorts the list in place, and its sort
    // descriptors are then not consulted.
    if (window->versionOrder()) {
        window->versionOrder()(versions);
        return versions;
    }
    const auto sorts = window->sortDescriptors();
    const auto context = document->managedObjectContext();
    if (sorts.empty() || !context)
        return versions;
    // The sort descriptors are applied by fetching the same versions again through the context,
    // restricted to the selected UUIDs.
    QVariantList uuids;
    for (const auto& v : versions)
        uuids << v->uuid();
    auto predicate =
        graph::Predicate::parse(QStringLiteral("%K IN %@"), {QStringLiteral("uuid"), QVariant(uuids)});
    if (!predicate)
        return versions;
    graph::FetchRequest request;
    request.entityName = MOVersion::entityName();
    request.predicate = *predicate;
    request.sortDescriptors = sorts;
    auto fetched = context->fetch(request);
    if (!fetched || fetched->size() != versions.size())
        return versions; // keep the fixed order rather than lose a version
    for (std::size_t i = 0; i < versions.size(); ++i)
        versions[i] = std::static_pointer_cast<MOVersion>((*fetched)[i]);
    return versions;
}

// Decides whether Go Back, or Slower during a blink, is available. At rest it takes at least two
// selected versions with the focused one among them.
bool CanvasViewController::canFocusBack() const {
    if (isAnimating())
        return m_animationInterval < kSlowestStart;
    const auto document = libraryDocument();
    const auto focused = document ? document->focusedVersion() : nullptr;
    const auto sorted = sortedVersions();
    return focused && sorted.size() > 1 && std::find(sorted.begin(), sorted.end(), focused) != sorted.end();
}

bool CanvasViewController::canFocusForward() const {
    if (isAnimating())
        return m_animationInterval > kFastestStart;
    // Stepping wraps round at both ends, so at rest either direction is possible exactly when the
    // other is.
    return canFocusBack();
}

// Asks for the focus and changes nothing here; the canvas follows in didFocusVersion once the
// focus event arrives. A null target, as stepped gives for an empty selection, is ignored.
void CanvasViewController::focus(const std::shared_ptr<MOVersion>& target) {
    if (const auto document = libraryDocument(); document && target)
        document->post(document::events::WillFocusVersion{target->uuid()}, this);
}

namespace {

// The version `step` places after (1) or before (-1) the focused one, wrapping round; the first
// one when the focused version is not among them.
std::shared_ptr<MOVersion> stepped(const std::vector<std::shared_ptr<MOVersion>>& sorted,
                                   const std::shared_ptr<MOVersion>& focused, int step) {
    if (sorted.empty())
        return nullptr;
    const auto it = std::find(sorted.begin(), sorted.end(), focused);
    if (!focused || it == sorted.end())
        return sorted.front();
    const auto n = std::ptrdiff_t(sorted.size());
    // Adding n keeps the sum from going negative, since % in C++ keeps the sign. With four
    // versions, stepping back from index 0 gives (0 - 1 + 4) % 4 = 3, and forward from 3 gives (3
    // + 1 + 4) % 4 = 0.
    const std::ptrdiff_t index = ((it - sorted.begin()) + step + n) % n;
    return sorted[std::size_t(index)];
}

} // namespace

// Steps like focusForward at rest, but without tracking; focusForward itself would change the
// speed here, because the blink is running.
void CanvasViewController::blinkTick() {
    const auto document = libraryDocument();
    focus(stepped(sortedVersions(), document ? document->focusedVersion() : nullptr, 1));
}

void CanvasViewController::focusForward() {
    if (isAnimating()) {
        // The timer is restarted because it takes its interval in startAnimation. The bound on the
        // speed is not tested here but in canFocusForward, through validateAction.
        stopAnimation();
        m_animationInterval /= 2;
        startAnimation();
        return;
    }
    track(QStringLiteral("Blink Forward"));
    const auto document = libraryDocument();
    focus(stepped(sortedVersions(), document ? document->focusedVersion() : nullptr, 1));
}

void CanvasViewController::focusBack() {
    if (isAnimating()) {
        stopAnimation();
        m_animationInterval *= 2;
        startAnimation();
        return;
    }
    track(QStringLiteral("Blink Back"));
    const auto document = libraryDocument();
    focus(stepped(sortedVersions(), document ? document->focusedVersion() : nullptr, -1));
}

void CanvasViewController::startAnimation() {
    // A period of 0.5 s gives 500 ms and is tracked as 50. The shortest one, 0.0625 s, rounds from
    // 62.5 to 63 ms and is tracked as 6, which stays apart from the 0 that toggleAnimation sends
    // for a stop.
    m_animationTimer.start(std::chrono::milliseconds(std::llround(m_animationInterval * 1000)));
    track(QStringLiteral("Blink"), std::int64_t(m_animationInterval * 100));
}

void CanvasViewController::stopAnimation() {
    m_animationTimer.stop();
}

void CanvasViewController::toggleAnimation() {
    if (isAnimating()) {
        track(QStringLiteral("Blink"), 0);
        stopAnimation();
    } else {
        startAnimation();
    }
}

// Visible means the canvas persona, or the library persona with its canvas not hidden. Menu
// validation relies on it.
bool CanvasViewController::isCanvasVisible() const {
    const auto* window = libraryWindow();
    if (!window)
        return true; // a canvas of its own (printing, tests without a window)
    return window->persona() == Persona::Canvas ||
           (window->persona() == Persona::Library && !window->isHiddenCanvas());
}

// A hidden pane must not go on moving the document's focus, so hiding it ends the blink. The event
// is not consumed but passed on to the base class.
bool CanvasViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view()) {
        if (event->type() == QEvent::Hide)
            stopAnimation();
        else if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)
            validateToolbar();
    }
    return CanvasPane::eventFilter(watched, event);
}

// ---- Commands ----

void CanvasViewController::zoomCanvas(QVariant sender) {
    const int tag = senderTag(sender);
    const float m = m_canvasView->magnification();
    // Clamping to the limits lets zoomCanvas land exactly on them, which validateAction tests with
    // an exact comparison.
    const auto zoomIn = [&] { m_canvasView->setMagnification(std::min(2 * m, app::MaximumMagnification)); };
    const auto zoomOut = [&] { m_canvasView->setMagnification(std::max(m / 2, app::MinimumMagnification)); };
    const auto fit = [&] { m_canvasView->setMagnificationType(1); };
    const auto actualSize = [&] { m_canvasView->setMagnification(1); };
    // Toolbar segments and menu items number their actions differently: 0 zooms out as a segment
    // but fits the image as a menu item, so the kind of sender must be known before the tag is
    // read.
    if (isToolbarSegment(sender)) {
        switch (tag) {
        case 0:
            zoomOut();
            break;
        case 1:
            // The middle segment toggles: any other zoom goes to actual size, and actual size goes
            // to fit.
            m != 1 ? actualSize() : fit();
            break;
        case 2:
            zoomIn();
            break;
        default:
            // An unknown tag changes nothing, so it also skips the state and toolbar updates
            // below.
            return;
        }
    } else {
        switch (tag) {
        case 0:
            fit();
            break;
        case 1:
            actualSize();
            break;
        case 2:
            zoomIn();
            break;
        case -2:
            zoomOut();
            break;
        default:
            return;
        }
    }
    invalidateRestorableState();
    validateToolbar();
}

void CanvasViewController::navigateCanvas(QVariant sender) {
    switch (senderTag(sender)) {
    case 1:
        focusForward();
        break;
    case -1:
        focusBack();
        break;
    case 0: {
        QWidget* window = view() ? view()->window() : nullptr;
        // Tested first, so the same command that started a blink ends it and also leaves full
        // screen. The palette is put back when one was stored on the way in.
        if (isAnimating()) {
            toggleAnimation();
            if (window && window->isFullScreen()) {
                window->showNormal();
                if (const QVariant palette = window->property("nlPaletteBeforeFullScreen");
                    palette.isValid()) {
                    window->setPalette(palette.value<QPalette>());
                    // Setting an invalid variant removes the dynamic property, so an old palette
                    // is not applied a second time.
                    window->setProperty("nlPaletteBeforeFullScreen", QVariant());
                }
            }
            break;
        }
        const auto* libraryWindowController = libraryWindow();
        const Qt::KeyboardModifiers modifiers = libraryWindowController
                                                    ? libraryWindowController->modifiers()
                                                    : QGuiApplication::queryKeyboardModifiers();
        // With Alt held, starting the blink also takes the window to full screen.
        if (window && !window->isFullScreen() && (modifiers & Qt::AltModifier)) {
            window->showFullScreen();
            // The dark palette is applied when the window did switch, since showFullScreen is a
            // request to the window system.
            if (window->isFullScreen() || (window->windowState() & Qt::WindowFullScreen)) {
                // The palette has to be stored before the dark one is set, or leaving full screen
                // would bring back the dark one.
                window->setProperty("nlPaletteBeforeFullScreen", window->palette());
                window->setPalette(app::darkPalette(window->palette()));
            }
        }
        toggleAnimation();
        break;
    }
    default:
        break;
    }
    validateToolbar();
}

void CanvasViewController::setCanvasOpacity(QVariant sender) {
    double value = 1;
    if (auto* object = sender.value<QObject*>()) {
        const QVariant given = qobject_cast<QAction*>(object) ? qobject_cast<QAction*>(object)->data()
                                                              : object->property("value");
        // An unreadable value becomes the current opacity, which the equality test below turns
        // into no change.
        value = finiteOr(given, m_canvasView->opacity());
    } else {
        value = finiteOr(sender, m_canvasView->opacity());
    }
    // Clamped before the comparison, so 1.7 on an opaque canvas becomes 1.0 and counts as no
    // change.
    value = std::clamp(value, 0.0, 1.0);
    if (value == m_canvasView->opacity())
        return;
    m_canvasView->setOpacity(value);
    redraw();
    invalidateRestorableState();
}

void CanvasViewController::showInverted(QVariant) {
    m_canvasView->setInverted(!m_canvasView->inverted());
    redraw();
    invalidateRestorableState();
    // Tracked after the switch, so the number is the new state.
    track(QStringLiteral("Toggle Inverted"), m_canvasView->inverted() ? 1 : 0);
    validateToolbar();
}

void CanvasViewController::toggleCanvasHeader(QVariant) {
    setShowHeader(!showHeader());
    invalidateRestorableState();
    track(QStringLiteral("Toggle Canvas Header"), showHeader() ? 1 : 0);
}

void CanvasViewController::showDebugOverlayType(QVariant sender) {
    const int tag = senderTag(sender);
    // Choosing the type already in use turns it off by going back to 0.
    setDebugOverlayType(tag == m_debugOverlayType ? 0 : tag);
}

void CanvasViewController::resetLayerUserInfo(QVariant) {
    const auto shown = version();
    const auto engine = renderEngine();
    if (!shown || !engine)
        return;
    // Works on the engine's finished image; a render that has failed or is not done has nothing to
    // reset.
    const Expected<std::shared_ptr<MOImage>> ready = engine->imageIfDone(shown);
    if (!ready || !*ready)
        return;
    if (const auto layer = (*ready)->activeLayer()) {
        layer->resetUserInfo();
        for (const auto& channel : layer->channels())
            if (channel)
                channel->resetUserInfo();
    }
    redraw();
}

// Returns whether the command is available, and on the way updates the title and check mark of a
// menu item. Names not handled here go to the base class.
bool CanvasViewController::validateAction(const QByteArray& name, QObject* item) {
    auto* action = qobject_cast<QAction*>(item);
    // Toolbar items keep their own labels and states; menu items take the titles and checks below.
    const bool toolbar = action && action->property("nlToolbarItem").isValid();
    QAction* menuItem = toolbar ? nullptr : action;
    const int tag = action && action->data().isValid() ? action->data().toInt() : 0;
    const bool shown = version() != nullptr;
    const bool visible = isCanvasVisible();
    const auto check = [&](bool on) {
        if (menuItem && menuItem->isCheckable())
            menuItem->setChecked(on);
    };
    if (name == "showInverted") {
        if (menuItem)
            check(m_canvasView->inverted());
        return visible && shown;
    }
    if (name == "toggleCanvasHeader") {
        if (menuItem)
            menuItem->setText(showHeader() ? tr("Hide Canvas Header") : tr("Show Canvas Header"));
        return visible && shown;
    }
    if (name == "zoomCanvas") {
        // Has to come before the switch, whose tags follow the menu numbering and would be misread
        // for a segment.
        if (toolbar)
            return visible && shown;
        const float m = m_canvasView->magnification();
        switch (tag) {
        case 0:
            // Type 1 is fit, the same value that zoomCanvas sets; the item is checked and disabled
            // while it is in force.
            check(shown && m_canvasView->magnificationType() == 1);
            return visible && shown && m_canvasView->magnificationType() != 1;
        case 1:
            check(shown && m == 1);
            return visible && shown && m != 1;
        case 2:
            return visible && shown && m != app::MaximumMagnification;
        case -2:
            return visible && shown && m != app::MinimumMagnification;
        default:
            return visible;
        }
    }
    if (name == "navigateCanvas") {
        const bool animating = isAnimating();
        switch (tag) {
        case 1:
            if (menuItem)
                menuItem->setText(animating ? tr("Faster") : tr("Go Forward"));
            return canFocusForward();
        case 0:
            if (menuItem)
                menuItem->setText(animating ? tr("Pause Animation") : tr("Play Animation"));
            // While blinking this is true at any speed, because a period cannot be at or above 10
            // s and at or below 0.1 s at once. Pausing therefore stays available.
            return canFocusBack() || canFocusForward();
        case -1:
            if (menuItem)
                menuItem->setText(animating ? tr("Slower") : tr("Go Back"));
            return canFocusBack();
        default:
            return true;
        }
    }
    if (name == "showDebugOverlayType") {
        check(tag == m_debugOverlayType);
        return true;
    }
    if (name == "resetLayerUserInfo") {
        const auto engine = renderEngine();
        if (!shown || !engine)
            return false;
        const Expected<std::shared_ptr<MOImage>> ready = engine->imageIfDone(version());
        return ready && *ready;
    }
    return CanvasPane::validateAction(name, item);
}

// ---- Saved state ----

void CanvasViewController::encodeOwnState(QVariantMap& coder) const {
    // All values go into a map of their own under StateKey, apart from other entries in the coder.
    // restoreOwnState reads the same keys, so a key renamed here must be renamed there.
    QVariantMap state;
    state.insert(QStringLiteral("magnificationType"),
                 qulonglong(std::max(0, m_canvasView->magnificationType())));
    state.insert(QStringLiteral("magnification"), double(m_canvasView->magnification()));
    state.insert(QStringLiteral("opacity"), m_canvasView->opacity());
    state.insert(QStringLiteral("inverted"), m_canvasView->inverted());
    state.insert(QStringLiteral("showHeader"), showHeader());
    state.insert(QStringLiteral("showWCSOverlay"), m_showWCSOverlay);
    state.insert(QStringLiteral("showScale"), m_showScale);
    state.insert(QStringLiteral("showOrientation"), m_showOrientation);
    state.insert(QStringLiteral("showGrid"), m_showGrid);
    state.insert(QStringLiteral("overlayObjectType"), qulonglong(overlayObjectType()));
    state.insert(QStringLiteral("symbolMask"), qulonglong(symbolMask()));
    state.insert(QStringLiteral("labelMask"), qulonglong(labelMask()));
    state.insert(QStringLiteral("solarSystemMagnitudeLimit"), solarSystemMagnitudeLimit());
    state.insert(QStringLiteral("starMagnitudeLimit"), starMagnitudeLimit());
    state.insert(QStringLiteral("deepSkyMagnitudeLimit"), deepSkyMagnitudeLimit());
    state.insert(QStringLiteral("trimmed"), m_trimmed);
    state.insert(QStringLiteral("showDefects"), m_showDefects);
    coder.insert(QString::fromLatin1(StateKey), state);
}

// Goes through the setters and the view, not through the commands, so restoring neither tracks
// anything nor reports the state as changed.
void CanvasViewController::restoreOwnState(const QVariantMap& coder) {
    const QVariant stored = coder.value(QString::fromLatin1(StateKey));
    // Without a stored map, the current settings stay untouched.
    if (stored.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap state = stored.toMap();
    // A key missing from the map gives the fallback, not the current setting. The scale and
    // orientation, for instance, start out shown but are hidden when their keys are absent.
    const auto flag = [&](const char* key, bool fallback) {
        const QVariant value = state.value(QString::fromLatin1(key));
        return value.isValid() ? value.toBool() : fallback;
    };
    // The magnification: fit, or a stored one; one that is missing, not positive or not finite
    // means fit.
    const std::uint64_t type = unsignedOr(state.value(QStringLiteral("magnificationType")), 0);
    // Any other type leaves the magnification alone. A missing type reads as 0, and with the
    // magnification missing too that ends in fit.
    if (type == 1) {
        m_canvasView->setMagnificationType(1);
    } else if (type == 0) {
        const double m = finiteOr(state.value(QStringLiteral("magnification")), 0);
        if (m > 0)
            m_canvasView->setMagnification(float(m));
        else
            m_canvasView->setMagnificationType(1);
    }
    m_canvasView->setOpacity(std::clamp(finiteOr(state.value(QStringLiteral("opacity")), 1), 0.0, 1.0));
    m_canvasView->setInverted(flag("inverted", false));
    setShowHeader(flag("showHeader", false));
    setShowWCSOverlay(flag("showWCSOverlay", true));
    setShowScale(flag("showScale", false));
    setShowOrientation(flag("showOrientation", false));
    setShowGrid(flag("showGrid", false));
    // Replaces the whole mask, including the bits the three setters above have just changed, so
    // the stored mask decides: a stored 0x3 removes the 0xC that a shown grid had set. It must
    // therefore follow them.
    setOverlayObjectType(unsignedOr(state.value(QStringLiteral("overlayObjectType")), 0));
    setSymbolMask(unsignedOr(state.value(QStringLiteral("symbolMask")), 0));
    setLabelMask(unsignedOr(state.value(QStringLiteral("labelMask")), 0));
    setSolarSystemMagnitudeLimit(finiteOr(state.value(QStringLiteral("solarSystemMagnitudeLimit")), 0));
    setStarMagnitudeLimit(finiteOr(state.value(QStringLiteral("starMagnitudeLimit")), 0));
    setDeepSkyMagnitudeLimit(finiteOr(state.value(QStringLiteral("deepSkyMagnitudeLimit")), 0));
    // This setter and the next one rebuild the display, so they come after the settings that
    // merely redraw.
    setTrimmed(flag("trimmed", true));
    setShowDefects(flag("showDefects", false));
}

} // namespace nl::canvas
