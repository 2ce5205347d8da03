#pragma once

// Header text for the WCS tests: 80-column cards from (name, value) pairs, the header of a
// plain gnomonic solution of a 6000 × 4000 frame at about 1″ per pixel, and a turned one of a
// 400 × 300 frame.

#include "image/fits/FITSKeyword.h"

#include <cmath>
#include <utility>
#include <vector>

#include <QString>

namespace nl::test {

// The cards without an END card. Values are FITS value text ("'RA---TAN'", "3000.5", "T"); a
// null value makes a comment-like card whose text is the comment.
inline QString cards(const std::vector<std::pair<QString, QString>>& entries) {
    QString text;
    for (const auto& [name, value] : entries) {
        if (name == QLatin1String("COMMENT") || name == QLatin1String("HISTORY")) {
            text += (name.leftJustified(8) + value).leftJustified(80, QLatin1Char(' '), true);
            continue;
        }
        const QStringList images = FITSKeyword(name, value).cardImages();
        for (const QString& image : images)
            text += image;
    }
    return text;
}

inline std::vector<std::pair<QString, QString>> tanEntries() {
    return {{"SIMPLE", "T"},      {"BITPIX", "16"},         {"NAXIS", "2"},           {"NAXIS1", "6000"},
            {"NAXIS2", "4000"},   {"CTYPE1", "'RA---TAN'"}, {"CTYPE2", "'DEC--TAN'"}, {"CRPIX1", "3000.5"},
            {"CRPIX2", "2000.5"}, {"CRVAL1", "150.0"},      {"CRVAL2", "30.0"},       {"CD1_1", "-2.7E-4"},
            {"CD1_2", "1.5E-6"},  {"CD2_1", "1.2E-6"},      {"CD2_2", "2.7E-4"}};
}

inline QString withEnd(const QString& text) {
    return text + QStringLiteral("END").leftJustified(80);
}

inline QString tanHeader() {
    return withEnd(cards(tanEntries()));
}

// A gnomonic solution of a 400 × 300 frame around the Pleiades: 7.8″ a pixel, north turned by
// −38°; with `sip`, small distortion terms.
inline QString turnedTanHeader(bool sip = false) {
    const double s = 7.8 / 3600, angle = -38 * 3.14159265358979323846 / 180;
    std::vector<std::pair<QString, QString>> entries = {
        {"CTYPE1", sip ? "'RA---TAN-SIP'" : "'RA---TAN'"},
        {"CTYPE2", sip ? "'DEC--TAN-SIP'" : "'DEC--TAN'"},
        {"CRVAL1", "56.75"},
        {"CRVAL2", "24.12"},
        {"CRPIX1", "200.5"},
        {"CRPIX2", "150.5"},
        {"CD1_1", QString::number(-s * std::cos(angle), 'E', 12)},
        {"CD1_2", QString::number(s * std::sin(angle), 'E', 12)},
        {"CD2_1", QString::number(s * std::sin(angle), 'E', 12)},
        {"CD2_2", QString::number(s * std::cos(angle), 'E', 12)}};
    if (sip)
        entries.insert(entries.end(),
                       {{"A_ORDER", "2"}, {"A_2_0", "3.2E-7"}, {"B_ORDER", "2"}, {"B_0_2", "-1.9E-7"}});
    return withEnd(cards(entries));
}

} // namespace nl::test
