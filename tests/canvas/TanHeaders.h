#pragma once

// Gnomonic WCS headers of 1″ per pixel for the canvas tests, parsed by the real WCSLIB.

#include "astrometry/WCS.h"

#include <memory>

#include <QString>

#include <gtest/gtest.h>

namespace nl::test {

inline QString card(const QString& name, const QString& value) {
    return (name.leftJustified(8) + QStringLiteral("= ") + value.rightJustified(20)).leftJustified(80);
}

// A 4000 × 3000 gnomonic frame of 1″ per pixel, east to the left, its reference pixel at CRPIX
// (FITS, 1-based) on (ra, dec); `mirrored` turns east to the right.
inline std::shared_ptr<const WCS> tanWCS(double ra, double dec, bool mirrored = false, double crpix1 = 2000.5,
                                         double crpix2 = 1500.5) {
    const double scale = 1.0 / 3600;
    QString text = card(QStringLiteral("SIMPLE"), QStringLiteral("T")) +
                   card(QStringLiteral("BITPIX"), QStringLiteral("16")) +
                   card(QStringLiteral("NAXIS"), QStringLiteral("2")) +
                   card(QStringLiteral("NAXIS1"), QStringLiteral("4000")) +
                   card(QStringLiteral("NAXIS2"), QStringLiteral("3000")) +
                   card(QStringLiteral("CTYPE1"), QStringLiteral("'RA---TAN'")) +
                   card(QStringLiteral("CTYPE2"), QStringLiteral("'DEC--TAN'")) +
                   card(QStringLiteral("CRPIX1"), QString::number(crpix1, 'f', 3)) +
                   card(QStringLiteral("CRPIX2"), QString::number(crpix2, 'f', 3)) +
                   card(QStringLiteral("CRVAL1"), QString::number(ra, 'f', 9)) +
                   card(QStringLiteral("CRVAL2"), QString::number(dec, 'f', 9)) +
                   card(QStringLiteral("CD1_1"), QString::number(mirrored ? scale : -scale, 'e', 12)) +
                   card(QStringLiteral("CD1_2"), QStringLiteral("0.0")) +
                   card(QStringLiteral("CD2_1"), QStringLiteral("0.0")) +
                   card(QStringLiteral("CD2_2"), QString::number(scale, 'e', 12)) +
                   QStringLiteral("END").leftJustified(80);
    auto wcs = WCS::initWithString(text);
    EXPECT_TRUE(wcs) << text.toStdString();
    return wcs;
}

} // namespace nl::test
