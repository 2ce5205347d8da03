#pragma once

// Turning a decoded picture upright by its EXIF orientation: 1 as stored, 2 mirrored left to
// right, 3 turned by 180°, 4 mirrored top to bottom, 5 transposed (the first row becomes the
// first column), 6 turned a quarter clockwise (the first row becomes the last column), 7
// transversed (the first row becomes the last column read upwards), 8 turned a quarter
// counter-clockwise. 5 to 8 exchange width and height; any other value leaves the picture as
// it is.
//
// Plain functions for any thread; the source is locked for reading, the result is new.

#include "platform/Error.h"

#include <cstdint>
#include <memory>

namespace nl {

class PixelBuffer;

// True for the orientations that exchange width and height (5 to 8).
bool orientationSwapsAxes(std::int64_t orientation);

// The plane turned upright; the source itself for orientation 1 and values outside 1 … 8. Fails
// when the new plane's storage cannot be made.
[[nodiscard]] Expected<std::shared_ptr<PixelBuffer>>
orientedPixelBuffer(const std::shared_ptr<PixelBuffer>& source, std::int64_t orientation);

} // namespace nl
