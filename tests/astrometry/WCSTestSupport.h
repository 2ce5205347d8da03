#pragma once

// Header text for the WCS tests: 80-column cards from (name, value) pairs, and the header of a
// plain gnomonic solution of a 6000 × 4000 frame at about 1″ per pixel.

#include "image/fits/FITSKeyword.h"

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

} // namespace nl::test
