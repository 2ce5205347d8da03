#pragma once

// Pictures that tell their versions apart at any scale, for the tests of commands that draw the
// pictures of several versions: picture i is a dark sky of 3 × 2 blocks of which block i is
// bright, with a little texture so that a display stretch has levels to work with. What a page,
// frame or file shows is read back block by block, so that a blank, missing or repeated picture
// fails. Header only: the tests that include it link Qt's GUI module.

#include "support/sky/SkyFiles.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QImage>

namespace nl::test::blocks {

inline constexpr int Columns = 3;
inline constexpr int Rows = 2;
inline constexpr int Side = 20; // pixels of a block's side
inline constexpr int Count = Columns * Rows;

// A FITS light whose block `bright` (0 to Count − 1) is bright; `cards` as sky::writeFITS takes them.
[[nodiscard]] inline Expected<void> writeFrame(int bright, const QString& path,
                                               const QStringList& cards = {}) {
    const int width = Columns * Side;
    const int height = Rows * Side;
    std::vector<float> values(std::size_t(width * height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool lit = (y / Side) * Columns + x / Side == bright;
            values[std::size_t(y * width + x)] = float((lit ? 6000 : 1000) + 40 * ((x * 7 + y * 13) % 11));
        }
    return sky::writeFITS(values, width, height,
                          sky::frameSpec(sky::FrameKind::Light, 30, std::uint64_t(bright)),
                          sky::CFAPattern::None, path, cards);
}

// The mean lightness (0 to 255) of the middle half of each block of the grid laid over the
// picture (a scaled picture's block edges blur).
inline std::vector<double> blockMeans(const QImage& picture) {
    std::vector<double> means;
    const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
    for (int row = 0; row < Rows; ++row)
        for (int column = 0; column < Columns; ++column) {
            const int x0 = gray.width() * (4 * column + 1) / (4 * Columns);
            const int x1 = gray.width() * (4 * column + 3) / (4 * Columns);
            const int y0 = gray.height() * (4 * row + 1) / (4 * Rows);
            const int y1 = gray.height() * (4 * row + 3) / (4 * Rows);
            double sum = 0;
            int n = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x, ++n)
                    sum += qGray(gray.pixel(x, y));
            means.push_back(n ? sum / n : 0);
        }
    return means;
}

// The block that stands out from every other, or −1 when none does.
inline int brightBlock(const QImage& picture) {
    if (picture.isNull())
        return -1;
    const std::vector<double> means = blockMeans(picture);
    const auto brightest = std::ranges::max_element(means);
    for (auto it = means.begin(); it != means.end(); ++it)
        if (it != brightest && *brightest - *it < 60)
            return -1;
    return int(brightest - means.begin());
}

// The largest difference of lightness between a block of the picture and the same block of
// `own` (the version's own render), `own` scaled to the picture's size.
inline double blockDistance(const QImage& picture, const QImage& own) {
    const std::vector<double> a = blockMeans(picture);
    const std::vector<double> b = blockMeans(own.scaled(picture.size()));
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

} // namespace nl::test::blocks
