#pragma once

// Kept pictures of catalog symbols for the overlay drawing pass. Stroking a symbol's outline is the
// costly part of the pass; a symbol drawn once into a small picture at the painter's device scale
// and sub-pixel position (to 1/16 of a device pixel) is afterwards copied onto the layer, which
// costs one small blend. A picture is keyed by everything it shows (kind, colour, size values,
// device scale and sub-pixel phase), so the same figure moved by whole device pixels, as a scroll
// at magnification 1 moves it, is copied again.
//
// A pass uses pictures only where copying gives what drawing would: the painter only scales and
// translates, composes source-over at full opacity, and its device frame sits on whole pixels.
// Elsewhere, and for figures larger than 256 device pixels on a side or beyond the memory budget,
// the symbol is drawn straight. Pictures not used by a pass are dropped when it ends.
//
// Owned by one overlay layer; GUI thread only (QPainter).

#include "canvas/overlays/CatalogSymbols.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <QImage>
#include <QPoint>
#include <QRectF>
#include <QTransform>

class QPainter;

namespace nl::canvas {

class SymbolSprites {
public:
    // The pictures a pass may keep, in bytes.
    static constexpr std::size_t memoryBudget = std::size_t(32) << 20;

    // One drawing pass: from construction to destruction the painter's transform is the pass's own;
    // it is put back afterwards.
    class Pass {
    public:
        // `painter` stands in the layer's frame (y up, as OverlayPainter sets it).
        Pass(SymbolSprites& sprites, QPainter& painter);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        // Draws the symbol of `kind` at `p` as drawCatalogSymbol does; `bounds` is the rectangle
        // drawCatalogSymbol returns for it.
        void draw(CatalogKind kind, QPointF p, const QColor& color, const SymbolSize& size,
                  const QRectF& bounds);
        // Whether pictures are in use (for tests).
        bool usesPictures() const { return m_usable; }

    private:
        void drawStraight(CatalogKind kind, QPointF p, const QColor& color, const SymbolSize& size);

        SymbolSprites& m_sprites;
        QPainter& m_painter;
        QTransform m_world;  // the painter's world transform: the layer's frame
        QTransform m_device; // the layer's frame to device pixels
        QTransform m_blit;   // a world transform under which device pixels are whole units
        QPointF m_blitOffset;
        bool m_usable = false;
        bool m_blitting = false;
    };

    SymbolSprites() = default;
    // A copy starts empty: pictures belong to the layer that drew them.
    SymbolSprites(const SymbolSprites&) {}
    SymbolSprites& operator=(const SymbolSprites&) { return *this; }

    std::size_t count() const { return m_pictures.size(); }
    std::size_t bytes() const { return m_bytes; }

private:
    struct Key {
        CatalogKind kind;
        QRgba64 color;
        SymbolSize size;
        double sx;
        double sy;
        int phaseX;
        int phaseY;
        bool operator==(const Key& other) const;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    struct Picture {
        QImage image;
        QPoint offset; // of its top-left pixel from the whole device pixel of the figure's point
        std::uint64_t pass = 0;
    };

    // The picture for `key`, drawn now when missing; null when the figure is not to be kept.
    const Picture* picture(const Key& key, const QRectF& extent);
    void endPass();

    std::unordered_map<Key, Picture, KeyHash> m_pictures;
    std::size_t m_bytes = 0;
    std::uint64_t m_pass = 0;
};

} // namespace nl::canvas
