/*
 * Lays out a whole raw file in memory: an eight-byte little-endian TIFF header, one directory with
 * its longer values, then a single strip of sensor samples. dngFile paints the pixels first,
 * because the directory states their byte count, then encodes the tags through dngValues,
 * dngRationals and ExifTag::ascii; exif_detail::ifd sorts them and places their data. The
 * directory is built twice, since the strip's position depends on the directory's own length.
 */
#pragma once

// A minimal camera raw file for the tests: an uncompressed DNG of 16-bit RGGB colour-filter
// samples, made byte by byte, so that the raw decoder is exercised on data it did not write.

#include "ExifFixture.h"

#include <cstdint>
#include <vector>

#include <QByteArray>

namespace nl::test {

struct DNGOptions {
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    std::uint16_t orientation = 1;
    QByteArray model = "Test Camera";
    // The level of every red, green and blue site.
    std::uint16_t red = 20000;
    std::uint16_t green = 20000;
    std::uint16_t blue = 20000;
};

// Types 1 and 3 take one and two bytes a value, others four, low byte first. The count is of
// values, not bytes: {2, 2} as type 3 becomes 02 00 02 00 with count 2.
inline ExifTag dngValues(std::uint16_t tag, std::uint16_t type, const std::vector<std::uint32_t>& values) {
    QByteArray data;
    const int size = type == 1 ? 1 : (type == 3 ? 2 : 4);
    for (std::uint32_t v : values)
        for (int i = 0; i < size; ++i)
            data += char((v >> (8 * i)) & 0xFF);
    return {tag, type, static_cast<std::uint32_t>(values.size()), data};
}

// The cast to unsigned keeps the two's complement bits, so -15372 reads back as negative under the
// signed type 10.
inline ExifTag dngRationals(std::uint16_t tag, std::uint16_t type,
                            const std::vector<std::pair<std::int32_t, std::int32_t>>& values) {
    QByteArray data;
    for (const auto& [n, d] : values)
        for (std::uint32_t v : {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(d)})
            for (int i = 0; i < 4; ++i)
                data += char((v >> (8 * i)) & 0xFF);
    return {tag, type, static_cast<std::uint32_t>(values.size()), data};
}

inline QByteArray dngFile(const DNGOptions& o) {
    QByteArray pixels;
    for (std::uint32_t y = 0; y < o.height; ++y) {
        for (std::uint32_t x = 0; x < o.width; ++x) {
            const bool evenRow = y % 2 == 0;
            const bool evenColumn = x % 2 == 0;
            const std::uint16_t v =
                evenRow && evenColumn ? o.red : (!evenRow && !evenColumn ? o.blue : o.green);
            pixels += char(v & 0xFF);
            pixels += char(v >> 8);
        }
    }
    const auto tags = [&](std::uint32_t stripOffset) {
        return std::vector<ExifTag>{
            dngValues(254, 4, {0}), dngValues(256, 4, {o.width}), dngValues(257, 4, {o.height}),
            dngValues(258, 3, {16}), dngValues(259, 3, {1}), dngValues(262, 3, {32803}),
            ExifTag::ascii(271, "Test Maker"), ExifTag::ascii(272, o.model), dngValues(273, 4, {stripOffset}),
            dngValues(274, 3, {o.orientation}), dngValues(277, 3, {1}), dngValues(278, 4, {o.height}),
            dngValues(279, 4, {static_cast<std::uint32_t>(pixels.size())}), dngValues(284, 3, {1}),
            dngValues(33421, 3, {2, 2}), dngValues(33422, 1, {0, 1, 1, 2}), dngValues(50706, 1, {1, 4, 0, 0}),
            dngValues(50707, 1, {1, 1, 0, 0}), ExifTag::ascii(50708, o.model), dngValues(50714, 3, {0}),
            dngValues(50717, 3, {65535}),
            // XYZ to linear sRGB: the camera's colours are sRGB's.
            dngRationals(50721, 10,
                         {{32406, 10000},
                          {-15372, 10000},
                          {-4986, 10000},
                          {-9689, 10000},
                          {18758, 10000},
                          {415, 10000},
                          {557, 10000},
                          {-2040, 10000},
                          {10570, 10000}}),
            dngRationals(50728, 5, {{1, 1}, {1, 1}, {1, 1}}),
            dngValues(50778, 3, {21}), // CalibrationIlluminant1: D65
        };
    };
    QByteArray tiff("II*\0", 4);
    exif_detail::put32(tiff, 8);
    // The strip offset fills a four-byte slot whatever its value, so a probe with 0 has the final
    // length. With the default options that is 294 bytes of directory and 132 of values, and the
    // pixels start at 434.
    const QByteArray probe = exif_detail::ifd(8, tags(0), 0);
    std::uint32_t offset = 8 + static_cast<std::uint32_t>(probe.size());
    offset += offset % 2;
    tiff += exif_detail::ifd(8, tags(offset), 0);
    // Matches the rounding of the offset above, so that the pixels begin exactly where tag 273
    // points.
    if (tiff.size() % 2)
        tiff += '\0';
    return tiff + pixels;
}

} // namespace nl::test
