/*
 * Blurs a picture's alpha with a box in two passes and lays the picture over the result. The first
 * pass reads the pixels and writes horizontal sums into the scratch, flagging the blocks it
 * filled; the second slides a vertical window over those sums and rewrites the picture. Since the
 * second pass takes its blur from the sums alone, rows can be changed in place, but the first pass
 * has to be finished by then.
 */
#include "canvas/overlays/LayerShadow.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nl::canvas {

QRect addLayerShadow(QImage& picture, int radius, double opacity, LayerShadowScratch& scratch) {
    const int w = picture.width();
    const int h = picture.height();
    if (w == 0 || h == 0 || radius < 0 || picture.format() != QImage::Format_ARGB32_Premultiplied)
        return {};
    // The limit keeps the sums in range: a box is at most 65 pixels wide, so a horizontal sum is
    // at most 65 × 255 = 16575 and fits 16 bits.
    radius = std::min(radius, 32);
    constexpr int blockWidth = 32;
    // Rounded up, so the last block may be partial: w = 100 gives 4 blocks, the last one 4 pixels
    // wide.
    const int blocks = (w + blockWidth - 1) / blockWidth;
    const int reach = (radius + blockWidth - 1) / blockWidth; // in blocks
    const std::size_t cells = std::size_t(blocks) * std::size_t(h);
    // The sums only grow and are not cleared, so they may hold values of an earlier picture. The
    // flags reset below tell which blocks are valid; read no sum whose block is not flagged.
    if (scratch.sums.size() < std::size_t(w) * std::size_t(h))
        scratch.sums.resize(std::size_t(w) * std::size_t(h));
    scratch.painted.assign(cells, 0);
    scratch.summed.assign(cells, 0);
    auto cell = [&](int y, int b) { return std::size_t(y) * std::size_t(blocks) + std::size_t(b); };

    // Row by row, while the row is at hand: which blocks hold alpha, then the horizontal sums of
    // alpha over [x − radius, x + radius] in blocks within reach of those.
    bool anyAlpha = false;
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        bool rowAlpha = false;
        for (int b = 0; b < blocks; ++b) {
            const int x0 = b * blockWidth;
            QRgb any = 0;
            if (x0 + blockWidth <= w) {
                // A whole block, two pixels at a time.
                std::uint64_t pair = 0;
                for (int x = x0; x < x0 + blockWidth; x += 2) {
                    std::uint64_t two;
                    // Copying the bytes avoids an aliased or misaligned 64-bit read. Both halves
                    // are merged afterwards, so their order does not matter.
                    std::memcpy(&two, row + x, sizeof two);
                    pair |= two;
                }
                any = QRgb(pair) | QRgb(pair >> 32);
            } else {
                for (int x = x0; x < w; ++x)
                    any |= row[x];
            }
            if (qAlpha(any) != 0) {
                scratch.painted[cell(y, b)] = 1;
                rowAlpha = true;
            }
        }
        if (!rowAlpha)
            continue;
        anyAlpha = true;
        std::uint16_t* sums = scratch.sums.data() + std::size_t(y) * std::size_t(w);
        for (int b = 0; b < blocks; ++b) {
            bool near = false;
            for (int k = std::max(0, b - reach); k <= std::min(blocks - 1, b + reach) && !near; ++k)
                near = scratch.painted[cell(y, k)] != 0;
            if (!near)
                continue;
            scratch.summed[cell(y, b)] = 1;
            const int x0 = b * blockWidth;
            const int x1 = std::min(w, x0 + blockWidth);
            int sum = 0;
            // The full sum for the block's first pixel; positions outside the picture count as 0.
            // Each later pixel adds one on the right and drops one on the left: for radius 2,
            // going from x = 32 to 33 adds pixel 35 and drops 30.
            for (int x = std::max(0, x0 - radius); x <= std::min(w - 1, x0 + radius); ++x)
                sum += qAlpha(row[x]);
            for (int x = x0; x < x1; ++x) {
                if (x > x0) {
                    if (x + radius < w)
                        sum += qAlpha(row[x + radius]);
                    if (x - radius - 1 >= 0)
                        sum -= qAlpha(row[x - radius - 1]);
                }
                sums[x] = std::uint16_t(sum);
            }
        }
    }
    if (!anyAlpha)
        return {};

    // Vertical sums over [y − radius, y + radius], kept per column as the window slides down and
    // scaled to alpha in 16.16 fixed point, and the picture laid over its shadow. Rows whose block
    // holds no sums add nothing; a block with none in the window stays transparent.
    const int window = 2 * radius + 1;
    // For radius 1 and opacity 0.5 this is 3641. A fully opaque box sums to 9 × 255 = 2295, and
    // 2295 × 3641, rounded and shifted by 16, gives 128.
    const auto factor = std::uint32_t(std::lround(opacity / double(window * window) * 65536.0));
    scratch.columns.assign(std::size_t(w), 0);
    scratch.rowsInWindow.assign(std::size_t(blocks), 0);
    // Adds or removes row k. Each row has to enter before it leaves, with its flags unchanged, or
    // the unsigned columns and the row counts would wrap or go negative.
    auto slide = [&](int k, bool entering) {
        const std::uint16_t* sums = scratch.sums.data() + std::size_t(k) * std::size_t(w);
        for (int b = 0; b < blocks; ++b) {
            if (!scratch.summed[cell(k, b)])
                continue;
            const int x0 = b * blockWidth;
            const int x1 = std::min(w, x0 + blockWidth);
            std::uint32_t* columns = scratch.columns.data();
            if (entering) {
                ++scratch.rowsInWindow[std::size_t(b)];
                for (int x = x0; x < x1; ++x)
                    columns[x] += sums[x];
            } else {
                --scratch.rowsInWindow[std::size_t(b)];
                for (int x = x0; x < x1; ++x)
                    columns[x] -= sums[x];
            }
        }
    };
    // Loads all but the last row of the first window; the main loop adds that one. With radius 2,
    // rows 0 and 1 go in here and y = 0 adds row 2; y = 3 adds row 5 and drops row 0.
    for (int k = 0; k < std::min(h, radius); ++k)
        slide(k, true);
    int minX = w;
    int maxX = -1;
    int minY = h;
    int maxY = -1;
    for (int y = 0; y < h; ++y) {
        if (y + radius < h)
            slide(y + radius, true);
        if (y - radius - 1 >= 0)
            slide(y - radius - 1, false);
        auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int b = 0; b < blocks; ++b) {
            // A block with alpha in row y is flagged for that row, and row y lies in its own
            // window, so a count of 0 also means the picture is empty here.
            if (scratch.rowsInWindow[std::size_t(b)] == 0)
                continue; // transparent, picture and shadow alike
            const int x0 = b * blockWidth;
            const int x1 = std::min(w, x0 + blockWidth);
            for (int x = x0; x < x1; ++x) {
                const std::uint32_t column = scratch.columns[std::size_t(x)];
                // The cap is needed because the factor is rounded: at radius 32 and opacity 1 it
                // is 16 instead of 15.5, and a full box would give 263.
                const auto shadow = std::min<std::uint32_t>(255, (column * factor + 0x8000) >> 16);
                if (shadow == 0 && row[x] == 0)
                    continue;
                // The picture over the black shadow (premultiplied): colour stays, alpha adds up.
                const std::uint32_t a = qAlpha(row[x]);
                // The shadow shows only through what the picture leaves open: a = 100 and shadow =
                // 128 give 100 + 78 = 178. An opaque pixel stays at 255, and the sum cannot exceed
                // 255.
                const std::uint32_t alpha = a + (shadow * (255 - a) + 127) / 255;
                row[x] = (row[x] & 0x00FFFFFF) | (alpha << 24);
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }
    }
    // Both corners are inclusive: minX = 3 and maxX = 5 make a width of 3.
    return maxX < 0 ? QRect() : QRect(QPoint(minX, minY), QPoint(maxX, maxY));
}

} // namespace nl::canvas
