#pragma once

// The shadow under an overlay layer's picture: the picture's alpha blurred by a box of `radius`
// device pixels on each side (horizontally, then vertically), times `opacity`, in black, with the
// picture over it, as a layer's shadow of offset zero looks. The work is done in blocks of 32
// pixels of a row, and only in blocks within reach of one that holds alpha, so a sparse layer costs
// little more than one look at its pixels. Any thread, on its own picture and scratch.

#include <cstdint>
#include <vector>

#include <QImage>
#include <QRect>

namespace nl::canvas {

// Buffers kept between calls.
struct LayerShadowScratch {
    std::vector<std::uint16_t> sums;    // horizontal sums of alpha, per pixel
    std::vector<std::uint8_t> painted;  // per row and block of 32 pixels: holds alpha
    std::vector<std::uint8_t> summed;   // per row and block: its sums are written
    std::vector<std::uint32_t> columns; // vertical sums of the horizontal sums, per column
    std::vector<int> rowsInWindow;      // per block: rows with sums in the vertical window
};

// Puts the shadow under `picture`, in place; `radius` is at most 32. Returns the pixels that are
// not transparent afterwards. A picture not in premultiplied ARGB32 is left alone (the empty
// rectangle).
QRect addLayerShadow(QImage& picture, int radius, double opacity, LayerShadowScratch& scratch);

} // namespace nl::canvas
