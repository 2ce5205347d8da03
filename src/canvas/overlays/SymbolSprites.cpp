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

SymbolSprites::Pass::Pass(SymbolSprites& sprites, QPainter& painter) : sprites_(sprites), painter_(painter) {
    ++sprites_.pass_;
    world_ = painter.worldTransform();
    device_ = painter.deviceTransform();
    const bool plain =
        painter.compositionMode() == QPainter::CompositionMode_SourceOver && painter.opacity() == 1.0;
    const bool axisAligned = device_.type() <= QTransform::TxScale && std::isfinite(device_.m11()) &&
                             std::isfinite(device_.m22()) && device_.m11() != 0 && device_.m22() != 0 &&
                             std::isfinite(device_.dx()) && std::isfinite(device_.dy());
    if (!plain || !axisAligned)
        return;
    // The frame of the device without the layer's transform: usually the device pixel ratio.
    painter.setWorldTransform(QTransform());
    const QTransform base = painter.deviceTransform();
    painter.setWorldTransform(world_);
    if (base.type() > QTransform::TxScale || !(base.m11() > 0) || !(base.m22() > 0) || !isWhole(base.dx()) ||
        !isWhole(base.dy()))
        return;
    blit_ = QTransform::fromScale(1 / base.m11(), 1 / base.m22());
    blitOffset_ = QPointF(std::round(base.dx()), std::round(base.dy()));
    usable_ = true;
}

SymbolSprites::Pass::~Pass() {
    if (blitting_)
        painter_.setWorldTransform(world_);
    sprites_.endPass();
}

void SymbolSprites::Pass::drawStraight(CatalogKind kind, QPointF p, const QColor& color,
                                       const SymbolSize& size) {
    if (blitting_) {
        painter_.setWorldTransform(world_);
        blitting_ = false;
    }
    drawCatalogSymbol(kind, &painter_, p, color, size);
}

void SymbolSprites::Pass::draw(CatalogKind kind, QPointF p, const QColor& color, const SymbolSize& size,
                               const QRectF& bounds) {
    if (!usable_) {
        drawStraight(kind, p, color, size);
        return;
    }
    const QPointF d = device_.map(p);
    if (!std::isfinite(d.x()) || !std::isfinite(d.y()) || std::abs(d.x()) > 1e9 || std::abs(d.y()) > 1e9) {
        drawStraight(kind, p, color, size);
        return;
    }
    double ix = std::floor(d.x());
    double iy = std::floor(d.y());
    int phaseX = int(std::lround((d.x() - ix) * phaseSteps));
    int phaseY = int(std::lround((d.y() - iy) * phaseSteps));
    if (phaseX == phaseSteps) {
        ix += 1;
        phaseX = 0;
    }
    if (phaseY == phaseSteps) {
        iy += 1;
        phaseY = 0;
    }
    const Key key{kind, color.rgba64(), size, device_.m11(), device_.m22(), phaseX, phaseY};
    // The figure's extent about its point, in device pixels.
    const QTransform linear(device_.m11(), 0, 0, device_.m22(), 0, 0);
    const QRectF extent = linear.mapRect(bounds.translated(-p.x(), -p.y()));
    const Picture* picture = sprites_.picture(key, extent);
    if (!picture) {
        drawStraight(kind, p, color, size);
        return;
    }
    if (!blitting_) {
        painter_.setWorldTransform(blit_);
        blitting_ = true;
    }
    painter_.drawImage(
        QPointF(ix + picture->offset.x() - blitOffset_.x(), iy + picture->offset.y() - blitOffset_.y()),
        picture->image);
}

const SymbolSprites::Picture* SymbolSprites::picture(const Key& key, const QRectF& extent) {
    if (auto found = pictures_.find(key); found != pictures_.end()) {
        found->second.pass = pass_;
        return &found->second;
    }
    if (!(extent.width() <= largestSide) || !(extent.height() <= largestSide) ||
        !std::isfinite(extent.left()) || !std::isfinite(extent.top()) ||
        std::abs(extent.left()) > largestSide || std::abs(extent.top()) > largestSide)
        return nullptr;
    // Room for the stroke's half width beyond the figure's rectangle (its miter corners reach
    // 0.75·√2 units) and for the antialiased edge.
    const double pad = std::ceil(1.5 * std::max(std::abs(key.sx), std::abs(key.sy))) + 1;
    const double phaseX = double(key.phaseX) / phaseSteps;
    const double phaseY = double(key.phaseY) / phaseSteps;
    const int x0 = int(std::floor(extent.left() + phaseX - pad));
    const int y0 = int(std::floor(extent.top() + phaseY - pad));
    const int x1 = int(std::ceil(extent.right() + phaseX + pad));
    const int y1 = int(std::ceil(extent.bottom() + phaseY + pad));
    const int w = x1 - x0;
    const int h = y1 - y0;
    const std::size_t bytes = std::size_t(w) * std::size_t(h) * 4;
    if (w <= 0 || h <= 0 || bytes_ + bytes > memoryBudget)
        return nullptr;
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return nullptr;
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setTransform(QTransform(key.sx, 0, 0, key.sy, phaseX - x0, phaseY - y0));
        drawCatalogSymbol(key.kind, &painter, QPointF(0, 0), QColor::fromRgba64(key.color), key.size);
    }
    bytes_ += bytes;
    auto [placed, added] = pictures_.emplace(key, Picture{std::move(image), QPoint(x0, y0), pass_});
    return &placed->second;
}

void SymbolSprites::endPass() {
    std::erase_if(pictures_, [&](const auto& entry) {
        if (entry.second.pass == pass_)
            return false;
        bytes_ -= std::size_t(entry.second.image.width()) * std::size_t(entry.second.image.height()) * 4;
        return true;
    });
}

} // namespace nl::canvas
