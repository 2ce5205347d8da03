/*
 * Draws catalog symbols by copying small pictures, each painted once per kind, colour, size, scale
 * and sub-pixel position. A Pass wraps one painter: it decides at construction whether copying can
 * work, then draw() splits the symbol's device point into whole pixel and phase, gets the picture
 * for that key and copies it, or draws the symbol straight where no picture can be had. The
 * painter's world transform is switched between the layer's and the copying one only when the way
 * of drawing changes. The pass number marks the pictures in use, and the end of a pass drops the
 * rest.
 */
#include "canvas/overlays/SymbolSprites.h"

#include <bit>
#include <cmath>

#include <QHashFunctions>
#include <QPainter>

namespace nl::canvas {

namespace {

// Sub-pixel positions are kept to 1/16 of a device pixel.
constexpr int phaseSteps = 16;
// The largest picture side in device pixels.
constexpr double largestSide = 256;

bool isWhole(double v) {
    return std::abs(v - std::round(v)) < 1e-6;
}

bool sameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

} // namespace

// The key must hold everything that changes the painted pixels. A field added here belongs in
// KeyHash too, and one hashed there must be compared here.
bool SymbolSprites::Key::operator==(const Key& other) const {
    return kind == other.kind && color == other.color && sameBits(size.r, other.size.r) &&
           sameBits(size.r1, other.size.r1) && sameBits(size.r2, other.size.r2) &&
           sameBits(size.a, other.size.a) && sameBits(size.b, other.size.b) &&
           sameBits(size.pa, other.size.pa) && sameBits(sx, other.sx) && sameBits(sy, other.sy) &&
           phaseX == other.phaseX && phaseY == other.phaseY;
}

std::size_t SymbolSprites::KeyHash::operator()(const Key& key) const {
    auto bits = [](double v) { return std::bit_cast<quint64>(v); };
    return qHashMulti(0, int(key.kind), quint64(key.color), bits(key.size.r), bits(key.size.r1),
                      bits(key.size.r2), bits(key.size.a), bits(key.size.b), bits(key.size.pa), bits(key.sx),
                      bits(key.sy), key.phaseX, key.phaseY);
}

SymbolSprites::Pass::Pass(SymbolSprites& sprites, QPainter& painter)
    : m_sprites(sprites), m_painter(painter) {
    ++m_sprites.m_pass;
    m_world = painter.worldTransform();
    m_device = painter.deviceTransform();
    const bool plain =
        painter.compositionMode() == QPainter::CompositionMode_SourceOver && painter.opacity() == 1.0;
    // Mirrored axes (negative scales) pass, since the scale's sign is part of the key; rotation
    // and shear do not.
    const bool axisAligned = m_device.type() <= QTransform::TxScale && std::isfinite(m_device.m11()) &&
                             std::isfinite(m_device.m22()) && m_device.m11() != 0 && m_device.m22() != 0 &&
                             std::isfinite(m_device.dx()) && std::isfinite(m_device.dy());
    if (!plain || !axisAligned)
        return;
    // The frame of the device without the layer's transform: usually the device pixel ratio.
    painter.setWorldTransform(QTransform());
    const QTransform base = painter.deviceTransform();
    painter.setWorldTransform(m_world);
    if (base.type() > QTransform::TxScale || !(base.m11() > 0) || !(base.m22() > 0) || !isWhole(base.dx()) ||
        !isWhole(base.dy()))
        return;
    // Cancels the base scale, so one painter unit is one device pixel; the base's shift remains
    // and is subtracted at each copy. With scale 2 and shift 10, device pixel 110 is drawn at 100:
    // 100 · 0.5 · 2 + 10 = 110.
    m_blit = QTransform::fromScale(1 / base.m11(), 1 / base.m22());
    m_blitOffset = QPointF(std::round(base.dx()), std::round(base.dy()));
    m_usable = true;
}

SymbolSprites::Pass::~Pass() {
    if (m_blitting)
        m_painter.setWorldTransform(m_world);
    m_sprites.endPass();
}

void SymbolSprites::Pass::drawStraight(CatalogKind kind, QPointF p, const QColor& color,
                                       const SymbolSize& size) {
    // The symbol is given in layer coordinates, so the layer's transform must be back before it is
    // drawn.
    if (m_blitting) {
        m_painter.setWorldTransform(m_world);
        m_blitting = false;
    }
    drawCatalogSymbol(kind, &m_painter, p, color, size);
}

void SymbolSprites::Pass::draw(CatalogKind kind, QPointF p, const QColor& color, const SymbolSize& size,
                               const QRectF& bounds) {
    if (!m_usable) {
        drawStraight(kind, p, color, size);
        return;
    }
    const QPointF d = m_device.map(p);
    if (!std::isfinite(d.x()) || !std::isfinite(d.y()) || std::abs(d.x()) > 1e9 || std::abs(d.y()) > 1e9) {
        drawStraight(kind, p, color, size);
        return;
    }
    // Floor, not truncation, keeps the fraction in [0, 1) left of the origin too: -0.25 gives
    // pixel -1 and phase 12.
    double ix = std::floor(d.x());
    double iy = std::floor(d.y());
    int phaseX = int(std::lround((d.x() - ix) * phaseSteps));
    int phaseY = int(std::lround((d.y() - iy) * phaseSteps));
    // A fraction can round up to a whole pixel: 10.98 gives 15.68, so 16, which becomes pixel 11
    // with phase 0.
    if (phaseX == phaseSteps) {
        ix += 1;
        phaseX = 0;
    }
    if (phaseY == phaseSteps) {
        iy += 1;
        phaseY = 0;
    }
    const Key key{kind, color.rgba64(), size, m_device.m11(), m_device.m22(), phaseX, phaseY};
    // The figure's extent about its point, in device pixels.
    const QTransform linear(m_device.m11(), 0, 0, m_device.m22(), 0, 0);
    // The extent is not part of the key, so symbols of equal kind and size must come with equal
    // bounds about their point; a picture already kept is used whatever the extent.
    const QRectF extent = linear.mapRect(bounds.translated(-p.x(), -p.y()));
    const Picture* picture = m_sprites.picture(key, extent);
    if (!picture) {
        drawStraight(kind, p, color, size);
        return;
    }
    if (!m_blitting) {
        m_painter.setWorldTransform(m_blit);
        m_blitting = true;
    }
    // All terms are whole numbers, so the picture lands on device pixels without resampling.
    m_painter.drawImage(
        QPointF(ix + picture->offset.x() - m_blitOffset.x(), iy + picture->offset.y() - m_blitOffset.y()),
        picture->image);
}

const SymbolSprites::Picture* SymbolSprites::picture(const Key& key, const QRectF& extent) {
    if (auto found = m_pictures.find(key); found != m_pictures.end()) {
        // Marks the picture as used, or endPass() would drop it.
        found->second.pass = m_pass;
        return &found->second;
    }
    // The negated comparisons also turn away a NaN width or height.
    if (!(extent.width() <= largestSide) || !(extent.height() <= largestSide) ||
        !std::isfinite(extent.left()) || !std::isfinite(extent.top()) ||
        std::abs(extent.left()) > largestSide || std::abs(extent.top()) > largestSide)
        return nullptr;
    // Room for the stroke's half width beyond the figure's rectangle (its miter corners reach
    // 0.75·√2 units) and for the antialiased edge.
    const double pad = std::ceil(1.5 * std::max(std::abs(key.sx), std::abs(key.sy))) + 1;
    const double phaseX = double(key.phaseX) / phaseSteps;
    const double phaseY = double(key.phaseY) / phaseSteps;
    // For an extent of -5 to 5, phase 5 (0.3125) and scale 1, pad is 3, so x0 = floor(-7.6875) =
    // -8, x1 = ceil(8.3125) = 9 and the picture is 17 pixels wide.
    const int x0 = int(std::floor(extent.left() + phaseX - pad));
    const int y0 = int(std::floor(extent.top() + phaseY - pad));
    const int x1 = int(std::ceil(extent.right() + phaseX + pad));
    const int y1 = int(std::ceil(extent.bottom() + phaseY + pad));
    const int w = x1 - x0;
    const int h = y1 - y0;
    const std::size_t bytes = std::size_t(w) * std::size_t(h) * 4;
    // Nothing is evicted to make room during a pass: once the budget is reached, new symbols are
    // drawn straight while kept pictures still serve.
    if (w <= 0 || h <= 0 || m_bytes + bytes > memoryBudget)
        return nullptr;
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return nullptr;
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // Puts the symbol's point at phase - x0 in the picture, 8.3125 in the example above;
        // copying at ix + x0 brings it back to ix + phase.
        painter.setTransform(QTransform(key.sx, 0, 0, key.sy, phaseX - x0, phaseY - y0));
        drawCatalogSymbol(key.kind, &painter, QPointF(0, 0), QColor::fromRgba64(key.color), key.size);
    }
    m_bytes += bytes;
    auto [placed, added] = m_pictures.emplace(key, Picture{std::move(image), QPoint(x0, y0), m_pass});
    return &placed->second;
}

// Keeps just the pictures used in the pass that ends, so those of a former scale or colour go
// after one pass without them. The bytes given back must be computed as picture() counted them, or
// m_bytes drifts from what is held.
void SymbolSprites::endPass() {
    std::erase_if(m_pictures, [&](const auto& entry) {
        if (entry.second.pass == m_pass)
            return false;
        m_bytes -= std::size_t(entry.second.image.width()) * std::size_t(entry.second.image.height()) * 4;
        return true;
    });
}

} // namespace nl::canvas
