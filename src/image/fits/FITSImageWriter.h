#pragma once

// Writes an image as a FITS file: the composite of its visible layers as one gray plane or three
// RGB planes, with BITPIX 16 (unsigned 16-bit levels whose mapping to the image's values is
// recorded in BSCALE and BZERO) or BITPIX -32 (floats, invalid samples as NaN), and a header card
// for every image property that has a FITS keyword. The file is written beside the target under
// a temporary name and renamed over the target only when everything succeeded. Internal to the
// FITS writer engine.
//
// Runs on the caller's thread; the image must not change while it is written.

#include "platform/Error.h"

#include <optional>

#include <QDateTime>
#include <QString>

namespace nl {

class MOImage;

namespace fits {

// How samples become 16-bit levels: level = round((value − offset) / step), clamped to
// 0 … topLevel; the physical value of a level is offset + step × level, which BZERO and BSCALE
// record. Invalid samples take `blankLevel` (recorded as BLANK) when there is one.
struct LevelMapping {
    double offset = 0;
    double step = 1;
    int topLevel = 65535;
    std::optional<int> blankLevel;

    // Integer samples within 0 … 65535 are kept as they are (BZERO 32768, BSCALE 1); anything
    // else is spread over the levels between the minimum and the maximum. One level is given up
    // for BLANK when there are invalid samples and no level is free.
    static LevelMapping choose(double minimum, double maximum, bool allIntegers, bool hasInvalid);

    double bzero() const { return offset + 32768.0 * step; }
    double bscale() const { return step; }
};

// The text of a date card: UTC, "yyyy-MM-dd'T'HH:mm:ss" with ".zzz" when the date has
// milliseconds, and the date alone for 0 h (what a date card without a time means).
QString dateText(const QDateTime& date);

// A right ascension in degrees as the sexagesimal hours of the OBJCTRA convention, "05 35 17.30".
QString sexagesimalHours(double degrees);
// A declination as FITS cards hold it in OBJCTDEC: "+DD MM SS.s".
QString sexagesimalDegrees(double degrees);

// Writes the image at exactly this path (no file-name syntax of the FITS library applies).
// `bitpix` is 16 or -32. Fails with a Cocoa 512 error and leaves an existing file untouched.
[[nodiscard]] Expected<void> writeImage(const MOImage& image, const QString& path, int bitpix);

} // namespace fits
} // namespace nl
