/*
 * Builds a FITS header in memory as one string of 80-character cards and hands it to the WCS
 * parser, so a benchmark gets a sky projection without an image file.
 */
#pragma once

// A gnomonic WCS for the benchmarks: `width` × `height` pixels of `arcsecondsPerPixel`, east to the
// left, the frame's middle on (ra, dec), parsed by the real WCSLIB from FITS header cards.

#include "astrometry/WCS.h"

#include <memory>

#include <QString>

namespace nl::bench {

inline QString card(const QString& name, const QString& value) {
    // Cards are joined without line breaks, so each must fill exactly 80 characters or the ones
    // after it shift. The padding never truncates: a name over 8 or a value over 70 characters
    // would break this.
    return (name.leftJustified(8) + QStringLiteral("= ") + value.rightJustified(20)).leftJustified(80);
}

inline std::shared_ptr<const WCS> tanWcs(double ra, double dec, double arcsecondsPerPixel, int width,
                                         int height) {
    // CD terms are in degrees per pixel: 1.8 arcseconds gives 0.0005.
    const double scale = arcsecondsPerPixel / 3600;
    // FITS counts pixel centres from 1, so the middle of 100 pixels is 50.5 and of 101 is 51.0.
    // CD1_1 is negative because right ascension grows towards the left.
    const QString text = card(QStringLiteral("SIMPLE"), QStringLiteral("T")) +
                         card(QStringLiteral("BITPIX"), QStringLiteral("16")) +
                         card(QStringLiteral("NAXIS"), QStringLiteral("2")) +
                         card(QStringLiteral("NAXIS1"), QString::number(width)) +
                         card(QStringLiteral("NAXIS2"), QString::number(height)) +
                         card(QStringLiteral("CTYPE1"), QStringLiteral("'RA---TAN'")) +
                         card(QStringLiteral("CTYPE2"), QStringLiteral("'DEC--TAN'")) +
                         card(QStringLiteral("CRPIX1"), QString::number(width / 2.0 + 0.5, 'f', 1)) +
                         card(QStringLiteral("CRPIX2"), QString::number(height / 2.0 + 0.5, 'f', 1)) +
                         card(QStringLiteral("CRVAL1"), QString::number(ra, 'f', 9)) +
                         card(QStringLiteral("CRVAL2"), QString::number(dec, 'f', 9)) +
                         card(QStringLiteral("CD1_1"), QString::number(-scale, 'e', 12)) +
                         card(QStringLiteral("CD1_2"), QStringLiteral("0.0")) +
                         card(QStringLiteral("CD2_1"), QStringLiteral("0.0")) +
                         card(QStringLiteral("CD2_2"), QString::number(scale, 'e', 12)) +
                         QStringLiteral("END").leftJustified(80);
    return WCS::initWithString(text);
}

} // namespace nl::bench
