#pragma once

// TIFF pictures whose samples Qt's decoder does not hand over as they are: floating point (16,
// 32 or 64 bits, as other astronomy programs export them), 32-bit integers and signed integers.
// libtiff reads them, with the values the file holds (floats as they are, integers as their
// numbers), gray (one sample, or two with alpha) or RGB (three, or more with alpha), in strips or
// tiles, interleaved or in planes, with any compression and predictor libtiff knows. Every other
// TIFF (8- and 16-bit unsigned samples, palettes, bilevel, CMYK and the like) stays with Qt.
//
// Plain functions for any thread; libtiff's messages go to the developer log, and its errors
// into the reason of the error returned.

#include "image/PixelBuffer.h"
#include "platform/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

namespace nl::systemimage {

struct TIFFLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samplesPerPixel = 1;
    std::uint16_t bitsPerSample = 1;
    std::uint16_t sampleFormat = 1; // 1 unsigned integer, 2 signed integer, 3 floating point
    std::uint16_t photometric = 1;  // 1 gray (black is zero), 2 RGB
    std::uint16_t orientation = 1;  // EXIF / TIFF orientation, 1 … 8

    bool isFloat() const { return sampleFormat == 3; }
    bool isGray() const { return photometric == 1; }
    // Whether the picture is read here rather than by Qt's decoder.
    bool readHere() const;
};

// The layout of the first picture of a TIFF file; none when the file is no TIFF or libtiff
// cannot read its first directory.
std::optional<TIFFLayout> probeTIFF(const QString& path);

// The first picture as one plane (gray) or three (red, green, blue), each width × height, top
// row first, as stored (the orientation is the caller's). Fails with a plain reason for a sample
// format or colour model not read here.
Expected<std::vector<std::shared_ptr<PixelBuffer>>> readTIFFPlanes(const QString& path);

} // namespace nl::systemimage
