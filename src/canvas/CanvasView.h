#pragma once

// The canvas: a scrollable, magnifiable view of the focused image with its overlays. The owner
// (the canvas view controller) hands in the display image (RGB32, colours ready to show), the
// defect and mask images (ARGB32, drawn above it in that order) and the markers; the view keeps
// the magnification and scroll origin (ViewGeometry.h), paints its viewport with QPainter and tells
// its owner which part of the image is visible (`visibleImageBoundsChange`).
//
// Painting, bottom to top: the surround (black while the opacity is below 1), the image through a
// mip pyramid below magnification 1 and nearest-neighbour above it, inverted by a Difference
// composition and faded toward black by the opacity; the defect and mask images; then six overlay
// layers: the WCS overlay, scale bar, orientation, reticle, reticle label and markers. Each paint
// starts with the drawing pass, which fits the magnification when asked, places every layer on the
// visible part of the image and refills the reticle and marker layers from the stored markers.
// Layers 2 to 6 carry a blurred black shadow; a layer's picture (with its shadow) is kept while
// nothing it shows changes, so that a new display image or marker does not redraw the catalog
// symbols. The catalog symbols and labels lie on a sheet of the whole image at the current
// magnification (`catalogOverlay`), filled and laid out once per magnification, device pixel ratio
// and overlay settings and drawn in tiles that are kept while the view scrolls (OverlayTiles.h);
// the WCS overlay layer's picture copies them between its paths and its labels. A worker queue
// paints the tiles around the view ahead of a scroll, and stale ones, off the GUI thread. The
// reticle blinks and the markers glow unless the settings turn animation off; an animation frame
// repaints the animated layers over a kept picture of the rest, at most 30 times a second.
//
// Scrolling and magnification: the scroll bars are driven by hand from the scroll origin; the
// wheel scrolls, Ctrl+wheel and pinch gestures magnify about the pointer (a live magnification,
// which makes the magnification free). Magnifications that are not finite are ignored.
// The device pixel ratio s is read at every paint (from what is painted on) and when the window
// changes screen; at magnification 1 one image pixel covers one device pixel.
//
// GUI thread only.

#include "canvas/CanvasMarkers.h"
#include "canvas/CanvasSettings.h"
#include "canvas/MipPyramid.h"
#include "canvas/ViewGeometry.h"
#include "canvas/overlays/CatalogMarkers.h"
#include "canvas/overlays/LayerShadow.h"
#include "canvas/overlays/OverlayLayer.h"
#include "canvas/overlays/OverlayTiles.h"
#include "canvas/overlays/WcsOverlay.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>

class QScreen;
class QVariantAnimation;
class QWindow;

namespace nl::canvas {

struct FieldCatalogObjects;

// The overlay layers of the canvas, bottom to top.
enum class CanvasLayer : int {
    WcsOverlay,
    WcsScale,
    WcsOrientation,
    Reticle,
    ReticleLabel,
    Markers,
};
inline constexpr int canvasLayerCount = 6;

// One overlay layer as the view places it: its position in view space (y up) is where its anchor
// point (a fraction of its size) sits.
struct PlacedOverlay {
    OverlayLayer layer;
    Point position;
    Point anchor;
    bool hidden = false;
    double opacity = 1;      // what an animation shows now; 1 otherwise
    double shadowRadius = 0; // points; 0 for no shadow
    double scale = 1;        // the device pixel ratio it was placed for

    // Its lower-left corner in view space.
    Point origin() const {
        return {position.x - anchor.x * layer.size().width, position.y - anchor.y * layer.size().height};
    }
};

class CanvasView : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit CanvasView(QWidget* parent = nullptr);
    ~CanvasView() override;

    const CanvasSettings& settings() const { return m_settings; }
    void setSettings(const CanvasSettings& settings);

    // Images. The display image is shown as RGB32 (other formats are converted); a null image hides
    // it and keeps the document size. Setting one of another size resizes the document.
    const QImage& image() const { return m_image.image(); }
    void setImage(const QImage& image);
    // A display of the image made at mip level k ≥ 1 of an image of `imageSize` pixels: drawn
    // wherever the view draws level k or a coarser one, and in place of the display image while
    // there is none. Setting it resizes the document like setImage(); a null image removes it.
    const QImage& levelImage() const { return m_level.image(); }
    int levelImageLevel() const { return m_levelK; }
    void setLevelImage(const QImage& image, int k, QSize imageSize);
    // Either display is there to be drawn.
    bool hasDisplay() const { return !m_image.isNull() || !m_level.isNull(); }
    // The picture shown, in image pixels (a level image stands for a picture of this size).
    QSize imagePixelSize() const { return m_imagePixelSize; }
    // The mip level the view draws from at its magnification, for an image of `imageSize` pixels
    // (fitted when the view fits its image).
    int drawnLevel(QSize imageSize) const;
    const QImage& defectImage() const { return m_defect.image(); }
    void setDefectImage(const QImage& image);
    const QImage& maskImage() const { return m_mask.image(); }
    void setMaskImage(const QImage& image);
    // Held for whoever set it; never drawn.
    const QImage& debugImage() const { return m_debug; }
    void setDebugImage(const QImage& image);
    // Drops the four images, the scale, the orientation and the WCS overlay's content; the
    // markers stay.
    void reset();

    // Appearance.
    double opacity() const { return m_opacity; }
    void setOpacity(double opacity);
    bool inverted() const { return m_inverted; }
    // Only stores the flag; the caller marks the view for display.
    void setInverted(bool inverted) { m_inverted = inverted; }
    // The colour around the image: black while the opacity is not 1, else the canvas background.
    QColor surroundColor() const;
    // The dark canvas background of the current palette.
    QColor ultraDarkBackgroundColor() const;

    // Magnification and scrolling.
    float magnification() const { return m_geometry.magnification; }
    // Makes the magnification free and magnifies about the centre of the viewport.
    void setMagnification(float magnification);
    // A live magnification about a viewport point (widget points, y down): makes the magnification
    // free, as a pinch or Ctrl+wheel does.
    void magnifyAbout(float magnification, QPointF widgetPoint);
    // 0 free, 1 fit the image into the view (and again at every paint).
    int magnificationType() const { return m_magnificationType; }
    void setMagnificationType(int type);
    void fitMagnification();
    // The scroll origin v in document points (ViewGeometry.h); moved to a place the view can take.
    Point scrollOrigin() const { return m_geometry.origin; }
    void setScrollOrigin(Point origin);
    // The geometry as the next paint uses it.
    const ViewGeometry& viewGeometry() const { return m_geometry; }
    Rect visibleImageBounds() const { return m_geometry.visibleImageBounds(); }
    Rect lastVisibleImageBounds() const { return m_lastVisibleImageBounds; }
    void setLastVisibleImageBounds(Rect bounds) { m_lastVisibleImageBounds = bounds; }

    // Conversions between image pixels and view points (ViewGeometry.h).
    Point convertPointFromImage(Point p) const { return m_geometry.pointFromImage(p); }
    Point convertPointToImage(Point p) const { return m_geometry.pointToImage(p); }
    Size convertSizeFromImage(Size s) const { return m_geometry.sizeFromImage(s); }
    Size convertSizeToImage(Size s) const { return m_geometry.sizeToImage(s); }
    Rect convertRectFromImage(Rect r) const { return m_geometry.rectFromImage(r); }
    Rect convertRectToImage(Rect r) const { return m_geometry.rectToImage(r); }

    // What the overlays show (OverlayObjectType bits; only stores, the caller marks for display).
    std::uint64_t overlayObjectType() const { return m_overlayObjectType; }
    void setOverlayObjectType(std::uint64_t type);
    bool isTrimmed() const { return m_trimmed; }
    void setTrimmed(bool trimmed);
    // The part of the canvas the picture covers, in image pixels (a binned picture centred on its
    // canvas, an aligned member where its fit puts it): what the trimmed WCS overlay covers. Empty:
    // the whole canvas. `outline`, when it has three corners or more, is that part exactly (a
    // convex polygon in image coordinates: a picture turned by 30° leaves black corners on its
    // canvas); the trimmed overlay, on screen and on paper, is clipped to it.
    QRect pictureRect() const { return m_pictureRect; }
    const std::vector<Point>& pictureOutline() const { return m_pictureOutline; }
    void setPictureRect(const QRect& picture, std::vector<Point> outline = {});
    bool isDrawingToScreen() const { return m_drawingToScreen; }
    void setDrawingToScreen(bool onScreen) { m_drawingToScreen = onScreen; }
    double solarSystemMagnitudeLimit = 20;
    double starMagnitudeLimit = 20;
    double deepSkyMagnitudeLimit = 20;
    bool hideWCSOverlay() const { return m_hideWCSOverlay; }
    void setHideWCSOverlay(bool hide);
    bool hideScaleOverlay() const { return m_hideScaleOverlay; }
    void setHideScaleOverlay(bool hide);
    bool hideOrientationOverlay() const { return m_hideOrientationOverlay; }
    void setHideOrientationOverlay(bool hide);

    // The WCS overlay (WcsOverlay.h works its content out). Grid paths and labels are kept in
    // image coordinates and handed to the WCS overlay layer by every drawing pass (paths while
    // the grid bit 0x4 is set, labels while 0x8 is); none of these repaints.
    void addBezierPath(const QPainterPath& path);
    void removeAllBezierPaths();
    const std::vector<QPainterPath>& bezierPaths() const { return m_bezierPaths; }
    // How far the grid lines run (image coordinates), as fillWcsData() works them out. While the
    // grid sheet is used: the visible image bounds grown by `gridMarginTiles` tiles of the sheet,
    // kept until the view comes within `gridHoldTiles` tiles of its edge or the magnification, the
    // device pixel ratio or the image size change, so that the lines are the same while the view
    // moves within it (their ends moving with every scroll would make the tiles there stale) and the
    // tiles around the view are painted ahead once. Otherwise the visible image bounds.
    Rect gridReach();
    // The part of `area` (view space) where the picture shows: the picture rectangle's points, in
    // whole points; `area` itself without one.
    Rect pictureArea(Rect area) const;
    // The picture's outline in the widget's y-down points under `geometry`, where the trimmed WCS
    // overlay is clipped to it; empty when it is not (untrimmed, or the picture is its rectangle).
    QPainterPath trimOutline(const ViewGeometry& geometry) const;
    static constexpr double gridMarginTiles = 4;
    static constexpr double gridHoldTiles = 2;
    // Grid labels are drawn where their whole text shows on screen, at least this many points
    // from another label, the scale bar and the orientation cross.
    static constexpr double gridLabelGap = 4;
    void addLabel(Point point, const QString& label);
    void removeAllLabels();
    // The scale bar, `length` view points long with its label, in orange at (0, 2) of its layer.
    void addScale(double length, const QString& label);
    void removeScale();
    // Four direction vectors in image orientation (y down), each drawn 16 points long from the
    // centre of the orientation layer, in orange.
    void addOrientation(Point north, Point south, Point east, Point west);
    void removeOrientation();
    // The centre of the orientation cross where the drawing pass places it, view coordinates.
    Point orientationOrigin() const;
    // The catalog kinds whose symbols and labels the WCS overlay layer draws.
    std::uint64_t symbolMask() const { return layer(CanvasLayer::WcsOverlay).layer.symbolMask(); }
    void setSymbolMask(std::uint64_t mask) { overlay(CanvasLayer::WcsOverlay).setSymbolMask(mask); }
    std::uint64_t labelMask() const { return layer(CanvasLayer::WcsOverlay).layer.labelMask(); }
    void setLabelMask(std::uint64_t mask) { overlay(CanvasLayer::WcsOverlay).setLabelMask(mask); }
    // Catalog objects in image coordinates, kept by kind (CatalogMarkers.h), handed by kind,
    // magnitude limit and density to the catalog sheet (`catalogOverlay`) whenever what it shows
    // changes: the objects, the magnification, the device pixel ratio, the kinds, limits, masks or
    // colours. None of these repaints.
    void addOverlayObject(OverlayObject object);
    void removeOverlayObjectsWithType(std::uint64_t type);
    void removeAllOverlayObjects();
    const OverlayObjectStore& overlayObjects() const { return m_overlayObjects; }
    CatalogMagnitudeLimits magnitudeLimits() const {
        return {deepSkyMagnitudeLimit, starMagnitudeLimit, solarSystemMagnitudeLimit};
    }
    // Replaces the overlay objects with those of a field's catalog objects (null for none). When
    // the load placed them through this WCS for this canvas size, its overlay objects are taken
    // over as they are (no conversion on the GUI thread); otherwise they are converted for the
    // kinds the overlay object type admits, and a kind switched on later is converted then.
    // Nothing changes when the same objects are reloaded for the same WCS and size.
    void reloadCatalogObjects(std::shared_ptr<const WCS> wcs, Size canvasSize,
                              std::shared_ptr<const FieldCatalogObjects> objects);
    // What the WCS overlay reads of the view.
    WcsOverlayView wcsOverlayView() const;
    // Orientation, scale bar and grid worked out anew through the WCS for the visible part of a
    // canvas of `canvasSize` pixels (after a reload and whenever the visible bounds change);
    // without a WCS all of them are removed. Marks the view for display.
    void reloadWCSData(const WCS* wcs, Size canvasSize);
    // Draws the WCS overlay, scale bar and orientation for a printed page: as the view would show
    // them with the whole image filling `rect` of the painter (magnification rect width / image
    // width, one point per device pixel, the scale bar and orientation in the rectangle's lower
    // corners), worked out anew through the WCS for that geometry, clipped to the rectangle and
    // without shadows. The view's own geometry and overlays are put back from the same WCS
    // afterwards; nothing is signalled. Nothing is drawn without a display image.
    void printWcsOverlays(QPainter& painter, const QRectF& rect, const WCS* wcs, Size canvasSize);

    // Markers, in image coordinates. None of these repaints; the next paint or drawMarkers() shows
    // them.
    void addCross(Point point);
    void removeAllCrosses();
    bool hasCrosses() const { return !m_crosses.empty(); }
    const std::vector<CanvasMarker>& crosses() const { return m_crosses; }
    // Rewrites the crosses (the next pass numbers them anew); an entry keeps its label.
    void enumerateCrosses(const MarkerRewrite& rewrite);
    void addBox(Point point, const std::optional<QString>& label = std::nullopt);
    void removeAllBoxes();
    bool hasBoxes() const { return !m_boxes.empty(); }
    const std::vector<CanvasMarker>& boxes() const { return m_boxes; }
    void enumerateBoxes(const MarkerRewrite& rewrite);
    void addRectangle(Rect rect, const std::optional<QString>& label = std::nullopt);
    void removeAllRectangles();
    const std::vector<CanvasRectangle>& rectangles() const { return m_rectangles; }
    // Replaces the reticle.
    void addReticle(Point point, double r, const std::optional<QString>& label = std::nullopt);
    void removeReticle();
    const std::optional<CanvasReticle>& reticle() const { return m_reticle; }
    // An empty rectangle (no width or no height) is no marquee.
    Rect marquee() const { return m_marquee; }
    void setMarquee(Rect marquee);
    bool hideCrosses() const { return m_hideCrosses; }
    void setHideCrosses(bool hide);
    bool hideBoxes() const { return m_hideBoxes; }
    void setHideBoxes(bool hide);
    bool hideRectangles() const { return m_hideRectangles; }
    void setHideRectangles(bool hide);
    bool hideReticles() const { return m_hideReticles; }
    void setHideReticles(bool hide);
    bool hideMarquee() const { return m_hideMarquee; }
    void setHideMarquee(bool hide);

    // Hands crosses, boxes, rectangles and the marquee to the marker layer and repaints; hides the
    // layer when nothing was handed over.
    void drawMarkers();
    // Hands the reticle and its label to their layers and repaints.
    void drawObjectMarkers();

    // The colour to draw an overlay in: in an inverted view the colour's hue and saturation at 0.65
    // of its brightness (sRGB) and its alpha times `alpha`; otherwise the colour with alpha `alpha`.
    QColor adjustColor(const QColor& color, double alpha) const;

    // The overlay layers. The non-const form is for those who fill the WCS layers; the view takes
    // it that their content changed.
    const PlacedOverlay& layer(CanvasLayer which) const { return m_layers[std::size_t(which)]; }
    OverlayLayer& overlay(CanvasLayer which);
    bool isBlinking() const;
    bool isGlowing() const;

    // Marks the view for a full repaint.
    void markForDisplay();

    // The catalog symbols and labels the screen shows: a layer the size of the whole image at the
    // current magnification (in points, origin at the image's lower-left corner), holding the
    // objects inside the image. It is used while the WCS overlay is trimmed to the image at a whole
    // device pixel ratio; otherwise (untrimmed, other ratios, a printed page) the catalog objects
    // go to the WCS overlay layer itself and this one is empty.
    const OverlayLayer& catalogOverlay() const { return m_catalogLayer; }
    const OverlayTiles& catalogTiles() const { return m_catalogTiles; }
    // Where the last drawing pass put the sheet: the widget's device pixel of the sheet's device
    // pixel (0, 0), and the phase of the image's top-left corner within it (OverlayTiles.h).
    QPoint catalogSheetOrigin() const { return m_catalogSheetOrigin; }
    QPointF catalogSheetPhase() const { return m_catalogSheetPhase; }
    // Whether the catalog objects go to the catalog sheet at the next drawing pass.
    bool usesCatalogSheet() const;
    // The grid lines the screen shows while the catalog sheet is used: a sheet like it (the same
    // size, origin and phase) holding the grid paths, filled when the paths handed over, the
    // magnification, the device pixel ratio or their colour change, and drawn in tiles kept while
    // the view scrolls; other paths keep the tiles they reach as before (a line grown by a step
    // repaints only where the step is). The WCS overlay layer draws its paths itself otherwise.
    const OverlayLayer& gridOverlay() const { return m_gridLayer; }
    const OverlayTiles& gridTiles() const { return m_gridTiles; }
    // Paints the catalog and grid tiles of the ring around those the last paint showed (missing or
    // stale ones, ahead of the last scroll first) for up to `budget`, so that a scroll finds them
    // painted and only copies; returns whether some are left. Idle turns after each paint do this
    // a few milliseconds at a time. While the tiles have a worker (they do from the start) it
    // paints them off the GUI thread and this only takes those it finished.
    bool prefetchTiles(std::chrono::microseconds budget);
    // Waits until the worker has painted every catalog and grid tile asked of it and takes them
    // (the next paint copies them); for tests and measurements.
    void finishTiles();
    // Holds the worker (it paints nothing while held) or lets it go on; for tests of what a paint
    // shows before the worker's tiles arrive. Holds are counted.
    void holdTiles(bool held);
    // Without a worker (false) every tile is painted on the GUI thread, in the paint that shows it
    // or in idle turns (prefetchTiles).
    void setTilesPaintedAside(bool aside);

signals:
    // The visible image bounds after a scroll, a magnification or a change of size.
    void visibleImageBoundsChange(nl::Rect visibleImageBounds);
    // The magnification changed (the toolbar's zoom item follows it).
    void magnificationChanged(float magnification);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void wheelEvent(QWheelEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private slots:
    void horizontalScrolled(int value);
    void verticalScrolled(int value);
    void screenChanged(QScreen* screen);
    void blinkStep(const QVariant& value);
    void glowStep(const QVariant& value);
    void animationFrame();

private:
    struct LayerCache {
        std::size_t key = 0;
        bool valid = false;
        QRect area;     // widget points
        QImage content; // the layer with its shadow under it, device pixels
        QRect painted;  // the pixels of `content` that are not transparent
        QRect used;     // the pixels of `content` that may not be transparent (cleared before a redraw)
    };

    void addObservers();
    void removeObservers();
    // Takes s as the device pixel ratio; whether it changed.
    bool refreshScale(double s);
    void updateGeometrySizes();
    void updateScrollBars();
    void setMagnificationValue(float m, Point viewAnchor);
    void magnificationDidChange();
    void tellVisibleImageBounds();
    void frameDidChange();
    void contentChanged() { ++m_markerRevision; }
    void refillMarkers();
    void refillObjectMarkers();
    void refillWcsOverlay();
    // The catalog sheet: filled anew when its key changes, placed for the current scroll position.
    void refillCatalogSheet();
    std::size_t catalogSheetKey() const;
    // The grid sheet, after the catalog sheet (it takes its place on the screen).
    void refillGridSheet();
    // Takes the tiles the worker finished; paints again if one in view was shown stale.
    void tilesArrived();
    // The WCS overlay layer while the sheets are used, straight onto the painter: the grid tiles
    // within the layer, the catalog tiles, then the layer's labels and markers.
    void paintWcsSheets(QPainter& painter, const PlacedOverlay& placed);
    // Orientation, scale bar, grid paths and labels through the WCS for the current geometry.
    void fillWcsData(const WCS* wcs, Size canvasSize);
    void scheduleAnimationFrame();

    // Steps of one paint.
    bool drawingPass();
    void placeLayers();
    void paintBase(QPainter& painter);
    // The pyramid's image is mip level `base` of an image of m_imagePixelSize pixels.
    void paintImage(QPainter& painter, MipPyramid& pyramid, bool invert, double opacity, int base = 0);
    void paintLayer(QPainter& painter, CanvasLayer which);
    void paintAnimatedLayers(QPainter& painter);
    std::size_t layerKey(CanvasLayer which) const;
    void startAnimations();
    void blinkAnimate();
    void glowAnimate();
    bool showsKind(std::uint64_t bit, bool hidden) const { return !hidden && (m_overlayObjectType & bit); }

    CanvasSettings m_settings;
    ViewGeometry m_geometry;
    QSize m_imagePixelSize; // the document's size in image pixels
    int m_magnificationType = 1;
    bool m_updatingScrollBars = false;

    MipPyramid m_image;
    MipPyramid m_level; // the display made at level m_levelK
    int m_levelK = 0;
    MipPyramid m_defect;
    MipPyramid m_mask;
    QImage m_debug;
    double m_opacity = 1;
    bool m_inverted = false;
    bool m_trimmed = true;
    QRect m_pictureRect;
    std::vector<Point> m_pictureOutline; // in image coordinates; fewer than 3 corners: the rectangle
    bool m_drawingToScreen = true;
    std::uint64_t m_overlayObjectType = 0xFBFFF0;
    bool m_hideWCSOverlay = false;
    bool m_hideScaleOverlay = false;
    bool m_hideOrientationOverlay = false;

    struct GridLabelEntry {
        Point point;
        QString text;
        OverlayLabel styled; // in `color`
        QColor color;
    };
    std::vector<QPainterPath> m_bezierPaths;
    std::size_t m_bezierPathsHash = 0; // of every element of m_bezierPaths, in order
    std::vector<GridLabelEntry> m_gridLabels;
    std::size_t m_wcsFilledKey = 0;
    bool m_wcsFilled = false;

    OverlayObjectStore m_overlayObjects;
    std::shared_ptr<const WCS> m_catalogWcs;
    std::shared_ptr<const FieldCatalogObjects> m_catalogObjects;
    Size m_catalogCanvasSize;
    std::uint64_t m_catalogKinds = 0;    // the kinds converted from m_catalogObjects
    std::uint64_t m_catalogRevision = 0; // the store's revision right after the last reload
    OverlayLayer m_catalogLayer;
    OverlayTiles m_catalogTiles;
    std::size_t m_catalogSheetKey = 0;
    bool m_catalogSheetFilled = false;
    QPoint m_catalogSheetOrigin; // the widget's device pixel of the sheet's device pixel (0, 0)
    QPointF m_catalogSheetPhase;
    OverlayLayer m_gridLayer;
    OverlayTiles m_gridTiles{OverlayPlane::Paths};
    std::size_t m_gridSheetKey = 0;
    std::size_t m_gridSheetRevision = 0; // of the paths handed over
    bool m_gridSheetFilled = false;
    Rect m_gridReach;
    std::size_t m_gridReachKey = 0; // of the geometry it was made for
    bool m_gridReachKept = false;
    bool m_printing = false;

    std::vector<CanvasMarker> m_crosses;
    std::vector<CanvasMarker> m_boxes;
    std::vector<CanvasRectangle> m_rectangles;
    std::optional<CanvasReticle> m_reticle;
    Rect m_marquee;
    bool m_hideCrosses = false;
    bool m_hideBoxes = false;
    bool m_hideRectangles = false;
    bool m_hideReticles = false;
    bool m_hideMarquee = false;
    Rect m_lastVisibleImageBounds;

    std::array<PlacedOverlay, canvasLayerCount> m_layers;
    std::array<LayerCache, canvasLayerCount> m_caches;
    LayerShadowScratch m_shadowScratch;
    // What each layer shows changes with its own revision (its content handed in through
    // overlay()) and, for the reticle and marker layers, with the markers' revision.
    std::array<std::uint64_t, canvasLayerCount> m_layerRevision{};
    std::uint64_t m_markerRevision = 0;

    // Animations and the picture under the animated layers.
    QVariantAnimation* m_blink = nullptr;
    QVariantAnimation* m_glow = nullptr;
    QTimer m_animationTimer;
    QTimer m_prefetchTimer;                        // an idle turn painting tiles around the view
    std::shared_ptr<dispatch::Queue> m_tilesQueue; // the tiles' worker, while they have one
    bool m_animationFramePending = false;
    QImage m_base;
    bool m_baseValid = false;
    QPointer<QWindow> m_observedWindow;
};

} // namespace nl::canvas
