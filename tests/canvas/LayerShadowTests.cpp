// The layer shadow against a plain pixel-by-pixel box blur: the block-wise shortcuts must give the
// same pixels where marks sit on block edges, image edges and far apart.

#include "canvas/overlays/LayerShadow.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

// The shadow as its definition reads, over every pixel.
QImage plainShadow(const QImage& picture, int radius, double opacity) {
    QImage out = picture.copy();
    const int w = picture.width();
    const int h = picture.height();
    const int window = 2 * radius + 1;
    const auto factor = std::uint32_t(std::lround(opacity / double(window * window) * 65536.0));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint32_t sum = 0;
            for (int v = std::max(0, y - radius); v <= std::min(h - 1, y + radius); ++v)
                for (int u = std::max(0, x - radius); u <= std::min(w - 1, x + radius); ++u)
                    sum += qAlpha(picture.pixel(u, v));
            const auto shadow = std::min<std::uint32_t>(255, (sum * factor + 0x8000) >> 16);
            const QRgb p = picture.pixel(x, y);
            const std::uint32_t a = qAlpha(p);
            out.setPixel(x, y, (p & 0x00FFFFFF) | ((a + (shadow * (255 - a) + 127) / 255) << 24));
        }
    return out;
}

QRect paintedBox(const QImage& image) {
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                box = box.united(QRect(x, y, 1, 1));
    return box;
}

struct ShadowCase {
    const char* name;
    int width;
    int height;
    int radius;
    std::vector<QPoint> marks; // opaque orange pixels
    int randomMarks = 0;
};

TEST(LayerShadow, MatchesThePlainBoxBlur) {
    const ShadowCase cases[] = {
        {"block edges", 100, 40, 1, {{31, 5}, {32, 20}, {63, 39}, {64, 0}, {95, 10}}},
        {"image edges", 70, 30, 2, {{0, 0}, {69, 29}, {0, 29}, {69, 0}}},
        {"last partial block", 33, 10, 2, {{32, 5}}},
        {"radius beyond a block", 130, 50, 32, {{40, 25}, {127, 2}}},
        {"scattered", 300, 120, 4, {}, 60},
        {"nothing", 64, 64, 2, {}},
    };
    LayerShadowScratch scratch; // shared, as the canvas shares it between layers
    for (const ShadowCase& c : cases) {
        QImage picture(c.width, c.height, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        for (QPoint p : c.marks)
            picture.setPixel(p, qRgba(255, 149, 0, 255));
        std::mt19937 random(5);
        for (int i = 0; i < c.randomMarks; ++i) {
            const int x = std::uniform_int_distribution<int>(0, c.width - 1)(random);
            const int y = std::uniform_int_distribution<int>(0, c.height - 1)(random);
            const int a = std::uniform_int_distribution<int>(40, 255)(random);
            picture.setPixel(x, y, qRgba(a, a / 2, 0, a)); // premultiplied
        }
        const QImage want = plainShadow(picture, c.radius, 0.5);
        QImage got = picture;
        const QRect painted = addLayerShadow(got, c.radius, 0.5, scratch);
        EXPECT_EQ(got, want) << c.name;
        EXPECT_EQ(painted, paintedBox(want)) << c.name;
    }
}

} // namespace
} // namespace nl::canvas
