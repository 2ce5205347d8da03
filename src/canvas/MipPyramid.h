#pragma once

// An image and its reductions by box halving, for showing it reduced: level k is the image at
// 2^−k of its size, each pixel the mean of the 2 × 2 pixels of level k − 1 it covers (an odd last
// row or column is left out, so level pixel j covers pixels [2^k·j, 2^k·(j + 1)) of the image).
// Levels are made on first request and kept. Works on RGB32 and premultiplied ARGB32 images,
// whose channels average alike. A plain object for one thread; QImage sharing makes copies cheap.

#include <vector>

#include <QImage>

namespace nl::canvas {

class MipPyramid {
public:
    MipPyramid() = default;
    explicit MipPyramid(QImage image);

    bool isNull() const { return m_levels.empty() || m_levels.front().isNull(); }
    const QImage& image() const;
    // Level k, cut to the last level (one pixel on both sides); the image itself for k ≤ 0.
    const QImage& level(int k);
    // How many levels have been made so far (the image counts as one).
    int builtLevels() const { return int(m_levels.size()); }

    // The level to sample at magnification m: the largest k with 2^k ≤ 1 / m, 0 from m = 1.
    static int levelFor(float m);
    // The image at half its size (at least one pixel on each side), each pixel the rounded mean of
    // the 2 × 2 pixels it covers.
    static QImage halve(const QImage& image);

private:
    std::vector<QImage> m_levels;
};

} // namespace nl::canvas
