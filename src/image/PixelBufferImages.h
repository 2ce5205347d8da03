#pragma once

// What a single plane looks like and what it holds: 8-bit images of a PixelBuffer between a
// black and a white level (gray, tinted through a colour, or coloured with black for invalid
// samples), the list of its valid samples under an optional mask (the input of every
// statistic), and a synthetic Gaussian star added to a plane. RenderTools turns rendered 8-bit
// BGRA planes into images, scaled down to fit a maximum size.
//
// Stateless functions for any thread; they take only the buffers' own locks. Failures are
// written to the developer log and returned as errors.

#include "foundation/math/Geometry.h"
#include "image/PixelBuffer.h"
#include "platform/Error.h"

#include <cstdint>
#include <span>

#include <QColor>
#include <QImage>

namespace nl::pixel_buffer_images {

// A Grayscale8 image: samples clamped to [black, white] and scaled onto 0 … 255 (a constant
// level black = white gives 255 above it and 0 elsewhere). NaN and the no-data pattern give 0,
// +∞ clamps to 255.
[[nodiscard]] Expected<QImage> newGrayscaleImage(const PixelBuffer& buffer, float black, float white);

// A premultiplied RGBA8888 image in which component k (red, green, blue, alpha) is the sample
// scaled from [black × c_k, white × c_k] onto 0 … 255 and clamped, c_k being the colour's
// component; a component of 0 gives 0, and black = white gives 255 above the level and 0
// elsewhere. Meant for 0/1 masks with black 0 and white 1.
[[nodiscard]] Expected<QImage> newImage(const PixelBuffer& buffer, float black, float white,
                                        const QColor& color);

// An RGBX8888 image: each valid sample's level t = (v − black) / (white − black) clamped to
// 0 … 1 times 255 scales the colour's red, green and blue (rounded half away from zero); invalid
// samples are black. With black = white, samples above the level get the full colour.
[[nodiscard]] Expected<QImage> newImageWithColor(const PixelBuffer& buffer, const QColor& color, float black,
                                                 float white);

// Copies the valid samples of the buffer, in row order, into `out`, and returns their number.
// With a mask (a buffer in the same canvas) only positions of the two frames' intersection whose
// mask sample is not 0 count (NaN selects). Without a mask `out` needs room for the buffer's
// count, with one for the mask's; samples beyond out.size() are dropped.
std::uint64_t compress(const PixelBuffer& buffer, std::span<float> out, const PixelBuffer* mask = nullptr);
// The same, keeping only samples with low ≤ v ≤ high (compared in double) and, with a mask,
// only positions whose mask sample is exactly 1.
std::uint64_t compress(const PixelBuffer& buffer, std::span<float> out, const PixelBuffer* mask, double low,
                       double high);

// Adds peak × GaussianValue(x − cx, y − cy, sigma) to every sample within 7 sigma of the centre
// (canvas coordinates; samples are taken at whole positions). The centre sample gains
// peak / (sigma √(2π)). The noise has no effect. Nothing happens for a sigma that is not
// positive.
void generateStar(PixelBuffer& buffer, Point center, float peak, float sigma, float noise);

} // namespace nl::pixel_buffer_images

namespace nl {

// Images of rendered 8-bit planes: four bytes per pixel in memory order blue, green, red, alpha
// (not premultiplied), sRGB.
class RenderTools {
public:
    // An ARGB32 image in sRGB holding a copy of the pixels.
    [[nodiscard]] static Expected<QImage> newImage(const PlaneDescriptor& descriptor);
    // The image scaled down (never up) to fit the maximum size, keeping its proportions; the
    // scaled size is rounded half away from zero, and at least one pixel.
    [[nodiscard]] static Expected<QImage> newScaledImage(const PlaneDescriptor& descriptor, Size maxSize);
};

} // namespace nl
