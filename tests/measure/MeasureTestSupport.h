#pragma once

// Images for the measuring tools' tests: gray and RGB images around synthetic planes (flat sky
// with Gaussian stars, pixel centres on integers), and the header of a plain gnomonic solution.

#include "analysis/StarTestSupport.h"
#include "astrometry/WCSTestSupport.h"
#include "attributes/AttributeView.h"
#include "attributes/AttributesViewController.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"

#include <memory>
#include <random>

namespace nl::test {

// Whether the row of `key` in a section shows (its view is not hidden); false without such a row.
inline bool rowShown(const AttributesViewController& section, const QString& key) {
    for (const AttributeView* row : section.rows())
        if (row->key() == key)
            return !row->isHidden();
    return false;
}

inline std::shared_ptr<MOImage> grayImageOf(const std::shared_ptr<PixelBuffer>& plane) {
    return MOImage::initGrayImage(plane);
}

inline std::shared_ptr<MOImage> rgbImageOf(const std::shared_ptr<PixelBuffer>& r,
                                           const std::shared_ptr<PixelBuffer>& g,
                                           const std::shared_ptr<PixelBuffer>& b) {
    return MOImage::initRGBImage({r, g, b});
}

// Adds Gaussian noise of the given standard deviation, the same for the same seed.
inline void addNoise(PixelBuffer& plane, double sigma, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, static_cast<float>(sigma));
    PixelBuffer::WriteLock lock(plane);
    float* data = plane.mutableData();
    for (std::uint64_t y = 0; y < plane.height(); ++y)
        for (std::uint64_t x = 0; x < plane.width(); ++x)
            data[y * plane.rowStride() + x] += noise(random);
}

// A flat sky of 100 with one star of the given standard deviation centred on plane index (x, y).
inline std::shared_ptr<PixelBuffer> starPlane(std::uint64_t width, std::uint64_t height, double x, double y,
                                              double sigma = 1.5, double flux = 20000) {
    auto plane = flatPlane(width, height, 100);
    addNoise(*plane, 2);
    addGaussian(*plane, x, y, flux, sigma);
    return plane;
}

} // namespace nl::test
