#pragma once

// Where the canvas view shows its image: the view's magnification and scroll origin, and the
// conversions between its three coordinate spaces.
//
//   image     pixels of the image, origin at the top-left corner, y downwards; pixel (i, j) covers
//             [i, i + 1) × [j, j + 1), so its centre is (i + ½, j + ½). Markers are kept in it.
//   document  points, y upwards, origin at the image's lower-left corner; one point holds s image
//             pixels (s the device pixel ratio), so the document measures image size / s.
//   view      the points of the view's viewport, y upwards, origin at its lower-left corner.
//
// A document point q shows at the view point (q − v) · m, with v the scroll origin and m the
// magnification; at m = 1 one image pixel covers one device pixel. Where the visible width (or
// height) c / m is at least the document's, v is negative and centres the document.
//
// The positions of the measuring code (peaks, centroids, fits, WCS pixel positions) put pixel
// centres on integers; `imageFromCentred` and `centredFromImage` (foundation/math/Geometry.h) are
// the one conversion between those and image positions.
//
// Conversion into the y-down frame of a QWidget happens only where events arrive and paint
// starts (`toWidget`, `fromWidget`). A plain value.

#include "foundation/math/Geometry.h"

#include <optional>

namespace nl::canvas {

class ViewGeometry {
public:
    double scale = 1;        // s: device pixels per point
    Size document;           // b: the image size divided by s
    Size clip;               // c: the viewport
    Size frame;              // f: the room of the viewport without scroll bars (fitting uses it)
    float magnification = 1; // m
    Point origin;            // v: the document point at the viewport's lower-left corner

    // The document rectangle the viewport shows: v with size c / m.
    Rect visibleRect() const;

    Point pointFromImage(Point image) const;
    Point pointToImage(Point view) const;
    Size sizeFromImage(Size image) const;
    Size sizeToImage(Size view) const;
    // The image rectangle's lower edge (y + height) becomes the view rectangle's origin.
    Rect rectFromImage(Rect image) const;
    Rect rectToImage(Rect view) const;
    // The viewport in image pixels, made integral (origin floored, far corner raised). Larger than
    // the image where the viewport shows room around it.
    Rect visibleImageBounds() const;

    // The part of the viewport where the image shows, in whole points (view space): origin
    // (X, Y) = ⌊max(−v, 0) · m⌋, size W × H, cut at the image's far edge when scrolled there.
    // Overlays are placed on it.
    Rect imageArea() const;
    // The on-screen points of one image pixel, at least 1.
    double pointSize() const;
    // The magnification that fits the document into the frame, within the magnification limits;
    // none when the document or the frame is empty.
    std::optional<float> fitMagnification() const;
    // A scroll origin the viewport can take at the current magnification: on each axis where the
    // visible size is at least the document's, the centring origin ⌊(b − c / m) / 2⌋; elsewhere the
    // proposed origin kept within [0, b − c / m].
    Point constrainedOrigin(Point proposed) const;

    // The magnification limits; a value outside is clamped, a value that is not finite is no
    // magnification at all.
    static float clampMagnification(float m);
    static bool isValidMagnification(float m);

    // Between the widget's y-down points and view space.
    Point toWidget(Point view) const { return {view.x, clip.height - view.y}; }
    Point fromWidget(Point widget) const { return {widget.x, clip.height - widget.y}; }
    // A view rectangle as the widget's y-down rectangle.
    Rect toWidget(Rect view) const {
        return Rect::make(view.origin.x, clip.height - view.maxY(), view.size.width, view.size.height);
    }
};

} // namespace nl::canvas
