#include "astrometry/SolutionFrame.h"

#include "astrometry/WCSHeaderCards.h"
#include "image/SizeText.h"
#include "renderoptions/OptionKeys.h"
#include "renderoptions/RenderSteps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <QVariantList>

namespace nl {

namespace {

namespace key = renderoptions::key;

using Transform = PixelTransform;

// The chain's filters map pixel corners (sample i covers [i, i + 1)); positions here put centres
// on integers. A corner map C' = M·C + t is, on centres, x' = M·x + M·(½, ½) + t − ½.
Transform cornerMap(double a, double b, double c, double d, double tx, double ty) {
    return {a, b, c, d, tx + 0.5 * (a + b) - 0.5, ty + 0.5 * (c + d) - 0.5};
}

// A convex polygon's part on one side of an axis-parallel line: where coordinate `axis` of a
// point (0: x, 1: y) times `sign` is at most `limit` (one step of Sutherland and Hodgman's).
std::vector<Point> clippedPolygon(const std::vector<Point>& polygon, int axis, double sign, double limit) {
    const auto value = [&](const Point& p) { return sign * (axis == 0 ? p.x : p.y) - limit; };
    std::vector<Point> kept;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const Point& a = polygon[i];
        const Point& b = polygon[(i + 1) % polygon.size()];
        const double va = value(a), vb = value(b);
        if (va <= 0)
            kept.push_back(a);
        if ((va < 0 && vb > 0) || (va > 0 && vb < 0)) {
            const double t = va / (va - vb);
            kept.push_back({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)});
        }
    }
    return kept;
}

// The sizes the chain makes, the map so far and the part of the current image that the master's
// picture covers (a convex polygon of pixel positions, centres on integers).
struct Walk {
    double width;
    double height;
    Transform transform;
    std::vector<Point> footprint;

    void then(const Transform& step) {
        transform = transform.followedBy(step);
        for (Point& corner : footprint)
            corner = step.map(corner);
    }
    // What lies outside the current image is gone.
    void clip() {
        footprint = clippedPolygon(footprint, 0, -1, 0.5);
        footprint = clippedPolygon(footprint, 0, 1, width - 0.5);
        footprint = clippedPolygon(footprint, 1, -1, 0.5);
        footprint = clippedPolygon(footprint, 1, 1, height - 0.5);
    }
};

bool enabled(const QVariantMap& options, const renderoptions::Option<bool>& option) {
    return option.read(options);
}

} // namespace

PixelTransform PixelTransform::followedBy(const PixelTransform& then) const {
    return {then.a * a + then.b * c,
            then.a * b + then.b * d,
            then.c * a + then.d * c,
            then.c * b + then.d * d,
            then.a * tx + then.b * ty + then.tx,
            then.c * tx + then.d * ty + then.ty};
}

std::optional<PixelTransform> PixelTransform::inverted() const {
    const double det = a * d - b * c;
    if (!std::isfinite(det) || det == 0 || !std::isfinite(tx) || !std::isfinite(ty))
        return std::nullopt;
    const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
    PixelTransform inverse{ia, ib, ic, id, -(ia * tx + ib * ty), -(ic * tx + id * ty)};
    if (!std::isfinite(inverse.a) || !std::isfinite(inverse.b) || !std::isfinite(inverse.c) ||
        !std::isfinite(inverse.d) || !std::isfinite(inverse.tx) || !std::isfinite(inverse.ty))
        return std::nullopt;
    return inverse;
}

PixelTransform resizedPixelTransform(QSize from, QSize to) {
    if (from.isEmpty() || to.isEmpty() || from == to)
        return {};
    return cornerMap(double(to.width()) / from.width(), 0, 0, double(to.height()) / from.height(), 0, 0);
}

std::shared_ptr<const WCS> transformedWCS(const std::shared_ptr<const WCS>& wcs, const PixelTransform& t) {
    if (!wcs || t.isIdentity())
        return wcs;
    auto result = WCS::initWithWCS(*wcs, t.a, t.b, t.c, t.d, t.tx, t.ty);
    // Not isValidWCS: that judges what a solver found (square pixels, at most an arc minute each),
    // while a carried solution is as sound as the one it came from. Pixels made oblong by a pixel
    // aspect ratio or coarse by binning are what the picture has.
    if (!result)
        return nullptr;
    const Size scale = result->pixelScaleSize();
    return std::isfinite(scale.width) && std::isfinite(scale.height) && scale.width > 0 && scale.height > 0
               ? result
               : nullptr;
}

namespace {

// The chain's geometric steps retraced: the map and the picture's size after the last of them,
// before its placement on the canvas.
std::optional<Walk> renderedWalk(const QVariantMap& options, QSize master, QSize canvas,
                                 Alignment alignment) {
    if (master.isEmpty() || canvas.isEmpty())
        return std::nullopt;
    const double w = master.width() - 0.5, h = master.height() - 0.5;
    Walk walk{
        double(master.width()), double(master.height()), {}, {{-0.5, -0.5}, {w, -0.5}, {w, h}, {-0.5, h}}};

    if (enabled(options, key::binningEnable)) {
        const double x = std::trunc(key::binningX.read(options));
        const double y = std::trunc(key::binningY.read(options));
        if (!(x >= 1) || !(y >= 1) || !std::isfinite(x) || !std::isfinite(y))
            return std::nullopt;
        walk.width = std::floor(walk.width / x);
        walk.height = std::floor(walk.height / y);
        walk.then(cornerMap(1 / x, 0, 0, 1 / y, 0, 0));
        walk.clip(); // a partial bin at the edge is dropped
    }
    if (enabled(options, key::cropEnable) && key::cropSize.isIn(options)) {
        const auto requested = sizeFromString(key::cropSize.read(options));
        if (!requested || requested->width < 0 || requested->height < 0)
            return std::nullopt;
        if (requested->width > 0 && requested->height > 0) {
            // Always centred.
            const double cw = std::trunc(std::min(walk.width, requested->width));
            const double ch = std::trunc(std::min(walk.height, requested->height));
            walk.then(cornerMap(1, 0, 0, 1, -std::floor((walk.width - cw) * 0.5),
                                -std::floor((walk.height - ch) * 0.5)));
            walk.width = cw;
            walk.height = ch;
            walk.clip();
        }
    }
    if (enabled(options, key::pixelAspectRatioEnable)) {
        const double v = key::pixelAspectRatioValue.read(options);
        if (!std::isfinite(v) || v <= 0)
            return std::nullopt;
        if (v != 1) {
            walk.height = std::floor(walk.height * v);
            walk.then(cornerMap(1, 0, 0, 1 / double(float(1.0 / v)), 0, 0));
            walk.clip();
        }
    }
    // Alignment resamples a member onto the pick's frame, the size of the member's canvas (its
    // picture placed at the canvas's origin first, which moves nothing).
    if (enabled(options, key::alignEnable) && alignment == Alignment::ToPick) {
        const std::optional<Transform> toPick = alignmentPixelTransform(options);
        if (!toPick)
            return std::nullopt;
        walk.then(*toPick);
        walk.width = canvas.width();
        walk.height = canvas.height();
        walk.clip(); // what the fit moves off the pick's frame
    }
    if (enabled(options, key::resizeEnable)) {
        const float v = float(key::resizeValue.read(options));
        if (!std::isfinite(v) || v <= 0)
            return std::nullopt;
        if (v != 1) {
            walk.width = std::trunc(float(walk.width) * v);
            walk.height = std::trunc(float(walk.height) * v);
            const double scale = 1 / double(1.0f / v);
            walk.then(cornerMap(scale, 0, 0, scale, 0, 0));
            walk.clip();
        }
    }
    if (enabled(options, key::mirrorEnable))
        walk.then(cornerMap(-1, 0, 0, 1, walk.width, 0));
    if (enabled(options, key::flipEnable))
        walk.then(cornerMap(1, 0, 0, -1, 0, walk.height));
    if (enabled(options, key::rotateEnable)) {
        const float angle = float(key::rotateAngle.read(options));
        if (!std::isfinite(angle))
            return std::nullopt;
        const float theta = renderoptions::rotationRadians(angle);
        if (theta != 0.0f) {
            const float s = std::sin(theta), c = std::cos(theta);
            const float w = float(walk.width), h = float(walk.height);
            const float W = std::fabs(c * w) + std::fabs(s * h);
            const float H = std::fabs(c * h) + std::fabs(s * w);
            const float halfW = W / 2.0f, halfH = H / 2.0f;
            // The chain reads input C = a0 + R·C' with R = [[c, −s], [s, c]]; so C' = Rᵀ·(C − a0).
            const double a0x = w / 2.0f - halfW * c + halfH * s;
            const double a0y = h / 2.0f - halfW * s - halfH * c;
            walk.then(cornerMap(c, s, -s, c, -(c * a0x + s * a0y), -(-s * a0x + c * a0y)));
            walk.width = std::trunc(W);
            walk.height = std::trunc(H);
            walk.clip();
        }
    }
    return walk;
}

} // namespace

std::optional<PixelTransform> alignmentPixelTransform(const QVariantMap& options) {
    // The stored form of layer 0's results; (c, a, b) per axis: X = c + a·x + b·y.
    const QString layer = QStringLiteral("L0");
    const QVariant xs = options.value(key::alignSolutionX.name + layer);
    const QVariant ys = options.value(key::alignSolutionY.name + layer);
    if (xs.typeId() != QMetaType::QVariantList || ys.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList x = xs.toList(), y = ys.toList();
    if (x.size() < 3 || y.size() < 3)
        return std::nullopt;
    double v[6];
    for (int i = 0; i < 3; ++i) {
        bool okX = false, okY = false;
        v[i] = x[i].toDouble(&okX);
        v[3 + i] = y[i].toDouble(&okY);
        if (!okX || !okY || !std::isfinite(v[i]) || !std::isfinite(v[3 + i]))
            return std::nullopt;
    }
    // Centres on integers, as the fit's star positions.
    const Transform fromPick{v[1], v[2], v[4], v[5], v[0], v[3]};
    return fromPick.inverted();
}

std::optional<RenderedFrame> renderedFrame(const QVariantMap& options, QSize master, QSize canvas,
                                           Alignment alignment) {
    std::optional<Walk> walk = renderedWalk(options, master, canvas, alignment);
    if (!walk)
        return std::nullopt;
    // A layer of another size than the canvas is centred on it; with the crop switched on it
    // stays at the canvas's origin.
    if ((walk->width != canvas.width() || walk->height != canvas.height()) &&
        !enabled(options, key::cropEnable))
        walk->then(cornerMap(1, 0, 0, 1, -std::floor((walk->width - canvas.width()) * 0.5),
                             -std::floor((walk->height - canvas.height()) * 0.5)));
    // What shows: the canvas, or a cropped layer from the canvas's origin as far as it reaches
    // (the picture the canvas and the export show of it).
    const bool cropped = enabled(options, key::cropEnable);
    if (!cropped) {
        walk->width = canvas.width();
        walk->height = canvas.height();
    }
    walk->clip();
    // The footprint's bounds in whole pixels (pixel corners): a resampled edge that falls within
    // a pixel counts from the nearest corner.
    RenderedFrame frame{walk->transform, {}, {}};
    if (walk->footprint.size() < 3)
        return frame;
    for (const Point& p : walk->footprint)
        frame.outline.push_back({p.x + 0.5, p.y + 0.5});
    constexpr double far = std::numeric_limits<double>::infinity();
    double left = far, top = far, right = -far, bottom = -far;
    for (const Point& p : walk->footprint) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    const QPoint from(int(std::lround(left + 0.5)), int(std::lround(top + 0.5)));
    const QPoint to(int(std::lround(right + 0.5)), int(std::lround(bottom + 0.5)));
    frame.picture = QRect(from, QSize(to.x() - from.x(), to.y() - from.y()))
                        .intersected(QRect(0, 0, int(walk->width), int(walk->height)));
    return frame;
}

std::optional<PixelTransform> renderedPixelTransform(const QVariantMap& options, QSize master, QSize canvas,
                                                     Alignment alignment) {
    const std::optional<RenderedFrame> frame = renderedFrame(options, master, canvas, alignment);
    return frame ? std::optional(frame->transform) : std::nullopt;
}

QString masterFrameText(const WCS& wcs) {
    QString text = wcs.stringValue();
    if (text.isEmpty())
        return text;
    return text + kMasterFrameCard.toString().leftJustified(wcsheader::kCardLength, QLatin1Char(' '));
}

bool hasMasterFrameCard(QStringView header) {
    const qsizetype at = wcsheader::cardOffset(header, u"NLFRAME = ");
    return at >= 0 && header.mid(at, kMasterFrameCard.size()) == kMasterFrameCard;
}

} // namespace nl
