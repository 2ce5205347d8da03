#pragma once

// The controller of the image canvas: shows one version of a library document (in the library
// window the document's focused version) in a CanvasView, with a header holding the version's
// name, a progress box while the image renders and an error box when it cannot be shown, and
// owns the overlay switches, the screen transfer function of the display, the canvas commands,
// the blink animation through the selected versions and the canvas part of the window's state.
//
// It never renders: the render engine renders and keeps each version's image, and the controller
// asks for it without waiting (VersionRenderer::imageIfDone), rebuilding the display when the
// document announces that the image was read or rendered again. The display chain
// (CanvasDisplayChain.h) measures the image's statistics on the main thread, once per image (its
// passes are parallel inside); the first picture is the display of the mip level the view draws,
// made at once, and the full-resolution display follows from a pass off the main thread
// (DisplayRenderQueue.h). The transfer function's settings survive every reload; applySTF() makes
// the drawn display again off the main thread (only the newest settings: a drag renders no stale
// passes) and the full resolution once the settings rest. Small displays are made at once.
//
// The version is kept by UUID and looked up again in the document's context when needed; a
// deleted version reads as none. The controller reads no user defaults: the installer reads the
// settings once and hands them in. Timers: the progress box waits 0.5 s and the progress poll
// runs every 0.2 s on the DocumentClock handed in; the blink runs on a QTimer.
//
// Main thread only.

#include "analysis/PhotometrySettings.h"
#include "app/Panes.h"
#include "astrometry/WcsCache.h"
#include "canvas/CanvasDisplayChain.h"
#include "canvas/CanvasSettings.h"
#include "canvas/DisplayRenderQueue.h"
#include "canvas/PointerHost.h"
#include "canvas/overlays/CanvasFieldCatalog.h"
#include "compute/NLCSTFTextureFilter.h"
#include "document/DocumentClock.h"
#include "platform/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QTimer>

class QLabel;
class QFrame;
class QPainter;
class QProgressBar;

namespace nl {
class MOImage;
class MOVersion;
class NLFAnalytics;
class VersionRenderer;
class WCS;
namespace document {
class LibraryDocument;
struct Notification;
} // namespace document
} // namespace nl

namespace nl::canvas {

class CanvasPointer;
class CanvasView;

class CanvasViewController : public app::CanvasPane, private PointerHost {
    Q_OBJECT
public:
    // What the controller is handed instead of reading user defaults.
    struct Settings {
        NLCDisplaySettings display;    // the transfer function's starting preset
        PhotometrySettings photometry; // for the measuring the canvas hands on
        CanvasSettings canvas;         // the canvas view's own
    };

    // The clock runs the progress box's delay and poll (the document's clock when null).
    CanvasViewController(const app::PaneContext& context, const Settings& settings,
                         std::shared_ptr<document::DocumentClock> clock = {}, QObject* parent = nullptr);
    ~CanvasViewController() override;

    // ---- What the window and its toolbar ask ----
    std::shared_ptr<MOVersion> version() const override;
    bool stfHasInput() const override;
    float magnification() const override;
    bool isInverted() const override;
    bool hasCrosses() const override;
    // The marker exchange (the pointer's) and the markers, for the measuring tools.
    const document::MarkerProvider* markerProvider() const override;
    document::MarkerConsumer* markerConsumer() override;
    void removeAllCrosses() override;
    void removeAllBoxes() override;
    void removeReticle() override;
    double imagePixelWidth() const override;

    CanvasView* canvasView() const { return m_canvasView; }
    const Settings& settings() const { return m_settings; }
    // Takes changed settings: the canvas view's at once, the photometry's for the next
    // measurement, and a new transfer-function preset applied to the display shown.
    void setSettings(const Settings& settings);
    // The image last obtained from the render engine; null while none is ready.
    const std::shared_ptr<MOImage>& image() const { return m_image; }
    // The transfer function of the display (the popover edits it, then calls applySTF()).
    const std::shared_ptr<NLCSTFTextureFilter>& stfTextureFilter() const {
        return m_chain.stfTextureFilter();
    }
    // The image is gray (its layer type is 1).
    bool isGrayscale() const;
    // The shown version's plate solution on the canvas shown (carried from the master's pixels
    // through the version's geometry); null without one or when it cannot be carried.
    std::shared_ptr<const WCS> wcs() const;

    // ---- Field catalog objects and the reticle (CanvasFieldCatalog.cpp) ----
    // Cancels the running load, clears catalogObjects() and starts a load for the shown version
    // (none without a plate solution); the finished load's objects reach the canvas through
    // reloadData().
    void reloadDataWithCatalogObjects();
    // The catalog objects of the shown version's field; null while none has loaded.
    const CatalogObjectMap* catalogObjects() const {
        return m_catalogObjects ? &m_catalogObjects->objects : nullptr;
    }
    // The loaded objects themselves, to hand to another canvas (null while none has loaded).
    const std::shared_ptr<const FieldCatalogObjects>& sharedCatalogObjects() const {
        return m_catalogObjects;
    }
    // Takes another canvas's loaded objects as they are (shared, not copied, nothing loaded) and
    // cancels a load of its own; they reach the canvas with the next reloadData() and stay, for
    // whichever version it shows, until reloadDataWithCatalogObjects() (a printed page's canvas
    // shows the objects the screen had loaded).
    void shareCatalogObjects(std::shared_ptr<const FieldCatalogObjects> objects);
    // The load in flight; null when none runs.
    const std::shared_ptr<Progress>& catalogObjectsProgress() const { return m_fieldCatalog.progress(); }
    // Where the loads take their catalogs from (the application's catalogs unless set).
    void setFieldCatalogSource(FieldCatalogSource source) { m_fieldCatalog.setSource(std::move(source)); }
    // Marks the object with a reticle and its name and plays the sound "SelectObject"; nothing
    // without a WCS or when its position cannot be converted.
    void setReticleForCatalogObject(const CatalogObject& object) override;
    // The canvas's visible image bounds changed: posts them at once and rebuilds the orientation,
    // scale bar and grid through the shown version's WCS.
    void visibleImageBoundsChange(Rect bounds);

    // ---- The display ----
    // Stores the version shown; nothing else.
    void setVersion(const std::shared_ptr<MOVersion>& version);
    // The image of the version shown, obtained by the caller: reloadData() shows it instead of
    // asking the render engine (which keeps the pixels of the window's shown version only), until
    // another one is handed or null is. A printed page's canvas shows its page's picture so.
    void setHeldImage(std::shared_ptr<MOImage> image) { m_heldImage = std::move(image); }
    // Fetches the version's image without waiting and rebuilds the display; then posts
    // kDidUpdateCanvasViewNotification. Without a version the canvas is emptied and nothing is
    // posted. Fails with the render's error (the canvas emptied, the post made) or with the
    // display chain's (the canvas emptied, nothing posted). With `reuseDisplay` the display image
    // is kept when the image and what the display is made from are unchanged.
    [[nodiscard]] Expected<void> reloadData(bool reuseDisplay = false);
    // Runs the display chain on image(); false (no error) without an image.
    [[nodiscard]] Expected<bool> generateCanvasTextures();
    // Shows the transfer function's new output when its settings changed since the last pass.
    void applySTF();
    // The queue of display passes off the main thread (for tests and benchmarks).
    DisplayRenderQueue& displayRenderQueue() const { return *m_renderQueue; }
    // Displays of at most this many pixels are made on the main thread at once (tests lower it).
    void setSynchronousDisplayLimit(std::uint64_t pixels) { m_synchronousLimit = pixels; }
    // How long the settings rest before the full-resolution display is made again.
    static constexpr int FullResolutionDelayMs = 250;
    // Shows the error with its heading; without one, the render engine's answer for the version
    // (nothing when its image is ready, its error, or the waiting text); without both, nothing.
    void updateErrorContainer(const std::shared_ptr<MOVersion>& version, const std::optional<Error>& error);
    // Draws the display image into `rect` of the painter (inverted as the canvas is) and over it
    // the WCS overlay, scale bar and orientation as the canvas would show them with the image
    // filling the rectangle (CanvasView::printWcsOverlays); nothing when there is no display
    // image. The rectangle should have the image's aspect.
    void renderForPrint(QPainter& painter, const QRectF& rect);

    // ---- Overlay settings ----
    bool showWCSOverlay() const override { return m_showWCSOverlay; }
    void setShowWCSOverlay(bool show) override;
    bool showScale() const { return m_showScale; }
    void setShowScale(bool show);
    bool showOrientation() const { return m_showOrientation; }
    void setShowOrientation(bool show);
    bool showGrid() const override { return m_showGrid; }
    void setShowGrid(bool show) override;
    bool trimmed() const { return m_trimmed; }
    void setTrimmed(bool trimmed);
    bool showDefects() const { return m_showDefects; }
    void setShowDefects(bool show);
    std::int64_t debugOverlayType() const { return m_debugOverlayType; }
    void setDebugOverlayType(std::int64_t type);
    std::uint64_t overlayObjectType() const;
    void setOverlayObjectType(std::uint64_t type);
    std::uint64_t symbolMask() const;
    void setSymbolMask(std::uint64_t mask);
    std::uint64_t labelMask() const;
    void setLabelMask(std::uint64_t mask);
    double solarSystemMagnitudeLimit() const override;
    void setSolarSystemMagnitudeLimit(double limit);
    double starMagnitudeLimit() const override;
    void setStarMagnitudeLimit(double limit);
    double deepSkyMagnitudeLimit() const override;
    void setDeepSkyMagnitudeLimit(double limit);
    bool showHeader() const;
    void setShowHeader(bool show);
    double opacity() const;

    // ---- Blink and stepping ----
    // The document's selected versions in the window's order (the browser's).
    std::vector<std::shared_ptr<MOVersion>> sortedVersions() const;
    bool isAnimating() const override { return m_animationTimer.isActive(); }
    double animationInterval() const { return m_animationInterval; }
    bool canFocusBack() const override;
    bool canFocusForward() const override;
    void focusBack();
    void focusForward();
    void toggleAnimation();
    void startAnimation();
    void stopAnimation();
    // The canvas shows in its window (persona canvas, or library with the canvas pane shown).
    bool isCanvasVisible() const;

    // ---- Commands (sender: a QAction, or a number) ----
    // Tags 0 fit, 1 actual size, 2 zoom in, -2 zoom out; toolbar segments 0 out, 1 actual size or
    // fit, 2 in.
    Q_INVOKABLE void zoomCanvas(QVariant sender);
    // Tags 1 forward (faster while blinking), 0 play or pause, -1 back (slower while blinking).
    Q_INVOKABLE void navigateCanvas(QVariant sender);
    Q_INVOKABLE void setCanvasOpacity(QVariant sender);
    Q_INVOKABLE void showInverted(QVariant sender);
    Q_INVOKABLE void toggleCanvasHeader(QVariant sender);
    Q_INVOKABLE void showDebugOverlayType(QVariant sender);
    Q_INVOKABLE void resetLayerUserInfo(QVariant sender);
    bool validateAction(const QByteArray& name, QObject* item) override;

    void removeObservers() override;

    // ---- Views (for tests) ----
    QLabel* nameTextField() const { return m_name; }
    QFrame* progressIndicatorContainer() const { return m_progressBox; }
    QProgressBar* progressIndicator() const { return m_progress; }
    QFrame* errorContainer() const { return m_errorBox; }
    QLabel* errorTextField() const { return m_errorText; }
    // The progress box covers the canvas (a first load) rather than letting it show through.
    bool isProgressOpaque() const;

    // ---- Pointer and markers (CanvasPointer.h) ----
    // The pointer handling on the canvas and the controller's marker exchange.
    CanvasPointer& pointer() const { return *m_pointer; }

    // The key of the canvas part of the window's state.
    static constexpr const char* StateKey = "CanvasViewController";

signals:
    // The window's saved state should be written again.
    void restorableStateInvalidated();

protected:
    void encodeOwnState(QVariantMap& coder) const override;
    void restoreOwnState(const QVariantMap& coder) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::shared_ptr<document::LibraryDocument> libraryDocument() const;
    std::shared_ptr<VersionRenderer> renderEngine() const;
    std::shared_ptr<NLFAnalytics> analytics() const;
    void track(const QString& action, std::optional<std::int64_t> value = std::nullopt) const;
    void invalidateRestorableState();
    void validateToolbar();

    void buildView();
    void observe();
    void didFocusVersion(const std::shared_ptr<MOVersion>& version);
    void willReadImage(const QString& versionUUID);
    void didReadImage(const QString& versionUUID, bool update);
    void willUpdateImages(const QStringList& versionUUIDs);
    void didUpdateFolder();
    // Hands the version's plate solution to the canvas view with the display image shown.
    void reloadWCSData(const std::shared_ptr<MOVersion>& shown);
    void showProgressLater();
    void endProgress();
    void delayedShowProgressIndicator();
    void startImageProgressTimer();
    void stopImageProgressTimer();
    void progressTick();
    void setProgressOpaque(bool opaque);
    void hideErrorBox() { updateErrorContainer(nullptr, std::nullopt); }
    void showError(const QString& text);
    void redraw();
    void blinkTick();
    void focus(const std::shared_ptr<MOVersion>& version);
    // What the display image is made from: the image, its active layer, the layer's buffers and
    // their visibility, and the defect mask switch.
    std::vector<const void*> displayKey() const;
    // Makes the display of the chain's current stretch: the drawn one (at once when small, else
    // off the main thread) and, for a new image or when `full` is set, the full resolution
    // behind it. False when the chain alone can show the image.
    bool showStretch(bool newImage);
    void submitFullResolution();
    // Empties the canvas and drops the passes under way.
    void resetDisplay();
    void displayFinished(std::uint64_t serial, const QImage& image, bool drawn);

    std::weak_ptr<document::LibraryDocument> m_document;
    Settings m_settings;
    std::shared_ptr<document::DocumentClock> m_clock;

    CanvasView* m_canvasView = nullptr;
    QWidget* m_header = nullptr;
    QFrame* m_headerLine = nullptr;
    QLabel* m_name = nullptr;
    QFrame* m_progressBox = nullptr;
    QProgressBar* m_progress = nullptr;
    QFrame* m_errorBox = nullptr;
    QLabel* m_errorText = nullptr;

    QString m_versionUUID; // the version shown; empty for none
    std::shared_ptr<MOImage> m_image;
    std::shared_ptr<MOImage> m_heldImage; // setHeldImage's, shown instead of the engine's
    CanvasDisplayChain m_chain;
    DisplayRenderQueue* m_renderQueue = nullptr;
    QTimer m_fullResolutionTimer; // the settings resting before the full-resolution pass
    std::shared_ptr<const DisplayStretch> m_shownStretch; // of the latest display asked for
    std::uint64_t m_serial = 0;                           // of the latest pass submitted
    std::uint64_t m_imageSerial = 0;                      // passes before it are of an earlier image
    std::uint64_t m_stretchSerial = 0;                    // the pass of m_shownStretch's drawn display
    std::uint64_t m_drawnSerial = 0;                      // of the drawn display shown
    int m_drawnLevel = 0;                                 // the mip level the drawn display is made at
    std::uint64_t m_synchronousLimit = std::uint64_t(1) << 16;
    std::vector<const void*> m_displayKey; // of the display image shown; empty for none
    // The canvas of the picture shown: the rendered image's, else the version's.
    QSize shownCanvasSize(const std::shared_ptr<MOVersion>& shown) const;
    // The shown version's solution on that canvas and what it follows from
    // (VersionSolutionFrame::key; empty without a solution).
    struct ShownSolution {
        QString key;
        std::shared_ptr<const WCS> wcs;
        QRect picture;              // the part of the canvas the picture covers; empty: unknown (the canvas)
        std::vector<Point> outline; // that part's exact outline (a turned picture's edges)
    };
    ShownSolution shownSolution(const std::shared_ptr<MOVersion>& shown) const;
    mutable WcsCache m_wcsCache;         // one per solution frame
    std::shared_ptr<const WCS> m_wcs;    // handed to the canvas view with the display
    QSize m_canvasSize;                  // of the picture shown, with it
    CanvasFieldCatalog m_fieldCatalog;   // the load of the field's catalog objects
    QString m_catalogFrameKey;           // the solution frame the objects were looked up in
    bool m_catalogObjectsShared = false; // another canvas's objects, not looked up again
    std::shared_ptr<const FieldCatalogObjects> m_catalogObjects;

    std::shared_ptr<document::ScheduledBlock> m_delayedProgress;
    std::shared_ptr<document::ScheduledBlock> m_progressPoll;
    QTimer m_animationTimer;
    double m_animationInterval = 0.5;

    bool m_showWCSOverlay = true;
    bool m_showScale = false;
    bool m_showOrientation = false;
    bool m_showGrid = false;
    bool m_trimmed = true;
    bool m_showDefects = false;
    std::int64_t m_debugOverlayType = 0;

    // ---- Pointer and markers: what the pointer asks (PointerHost.h) ----
    CanvasView& pointerView() const override { return *m_canvasView; }
    std::shared_ptr<document::LibraryDocument> pointerDocument() const override { return libraryDocument(); }
    const void* pointerPostObject() const override { return static_cast<const app::CanvasPane*>(this); }
    std::shared_ptr<MOVersion> pointerFocusedVersion() const override;
    quint64 pointerInspectorMask() const override;
    std::shared_ptr<MOImage> pointerImage() const override { return m_image; }
    const PhotometrySettings& pointerPhotometry() const override { return m_settings.photometry; }
    void followInspectorChanges(std::function<void()> handler) override;
    void followMarkerRequests(std::function<void(const document::events::ShowMarker&)> show,
                              std::function<void(const document::events::HideMarker&)> hide,
                              std::function<void(const document::events::CopyMarker&)> copy) override;
    void showInspector(int tag) override;

    // Last, so that it goes first: it watches the canvas view's events.
    std::unique_ptr<CanvasPointer> m_pointer;
};

} // namespace nl::canvas
