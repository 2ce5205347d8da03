#include "canvas/ViewGeometry.h"

#include "app/ToolbarItems.h"
#include "widgets/SharedViews.h"

#include <algorithm>
#include <cmath>

#include <QRectF>
#include <QSizeF>

namespace nl::canvas {

Rect ViewGeometry::visibleRect() const {
    return Rect{origin, {clip.width / magnification, clip.height / magnification}};
}

Point ViewGeometry::pointFromImage(Point image) const {
    const double top = document.height; // the document's top edge
    const Point q{image.x / scale, top - image.y / scale};
    return {(q.x - origin.x) * magnification, (q.y - origin.y) * magnification};
}

Point ViewGeometry::pointToImage(Point view) const {
    const Point q{view.x / magnification + origin.x, view.y / magnification + origin.y};
    return {q.x * scale, (document.height - q.y) * scale};
}

Size ViewGeometry::sizeFromImage(Size image) const {
    return {image.width / scale * magnification, image.height / scale * magnification};
}

Size ViewGeometry::sizeToImage(Size view) const {
    return {view.width / magnification * scale, view.height / magnification * scale};
}

Rect ViewGeometry::rectFromImage(Rect image) const {
    return Rect{pointFromImage({image.origin.x, image.maxY()}), sizeFromImage(image.size)};
}

Rect ViewGeometry::rectToImage(Rect view) const {
    const Point o = pointToImage(view.origin);
    const Size z = sizeToImage(view.size);
    return Rect::make(o.x, o.y - z.height, z.width, z.height);
}

Rect ViewGeometry::visibleImageBounds() const {
    const Rect r = rectToImage(Rect::make(0, 0, clip.width, clip.height));
    if (!(r.size.width > 0) || !(r.size.height > 0))
        return {};
    const double x0 = std::floor(r.minX());
    const double y0 = std::floor(r.minY());
    return Rect::make(x0, y0, std::ceil(r.maxX()) - x0, std::ceil(r.maxY()) - y0);
}

Rect ViewGeometry::imageArea() const {
    const float m = magnification;
    const Rect v = visibleRect();
    const float x = std::floor(float(std::max(-v.origin.x, 0.0)) * m);
    const float y = std::floor(float(std::max(-v.origin.y, 0.0)) * m);
    auto extent = [m](double c, double b, double vo, double vs, float offset) {
        double w = std::min(c, b * m);
        if (vo > 0 && vo + vs > b)
            w = (b - vo) * m;
        return std::floor(float(std::min(w, c - offset)));
    };
    const float w = extent(clip.width, document.width, v.origin.x, v.size.width, x);
    const float h = extent(clip.height, document.height, v.origin.y, v.size.height, y);
    return Rect::make(x, y, std::max(w, 0.0f), std::max(h, 0.0f));
}

double ViewGeometry::pointSize() const {
    return std::max(double(magnification) / scale, 1.0);
}

std::optional<float> ViewGeometry::fitMagnification() const {
    if (!(document.width > 0) || !(document.height > 0) || !(frame.width > 0) || !(frame.height > 0))
        return std::nullopt;
    const double k = std::min(frame.width / document.width, frame.height / document.height);
    return clampMagnification(float(k));
}

Point ViewGeometry::constrainedOrigin(Point proposed) const {
    const Size visible{clip.width / magnification, clip.height / magnification};
    const QPointF centred =
        centeredBoundsOrigin(QRectF(proposed.x, proposed.y, visible.width, visible.height),
                             QSizeF(document.width, document.height));
    auto axis = [](double centredValue, double proposedValue, double visibleSize, double documentSize) {
        if (visibleSize >= documentSize)
            return centredValue;
        return std::clamp(proposedValue, 0.0, documentSize - visibleSize);
    };
    return {axis(centred.x(), proposed.x, visible.width, document.width),
            axis(centred.y(), proposed.y, visible.height, document.height)};
}

float ViewGeometry::clampMagnification(float m) {
    return std::clamp(m, app::MinimumMagnification, app::MaximumMagnification);
}

bool ViewGeometry::isValidMagnification(float m) {
    return std::isfinite(m);
}

} // namespace nl::canvas
