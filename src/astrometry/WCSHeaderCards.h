#pragma once

// Reading and rewriting single cards of FITS header text (80-column cards without line breaks),
// and the adjusters that repair the WCS cards some capture programs write before WCSLIB parses
// them. A prefix is a card's keyword with its padding and "= " ("CRPIX1  = "); it is looked for
// only at card starts (offsets that are multiples of 80), so a keyword quoted inside COMMENT or
// HISTORY text is never taken for a card.
//
// Rewritten values are written with 15 significant digits, right-justified to column 30 when
// they fit (the fixed format), always with a decimal point or an exponent.
//
// Plain functions; any thread.

#include <optional>

#include <QString>
#include <QStringView>

namespace nl::wcsheader {

inline constexpr qsizetype kCardLength = 80;

// The offset of the first card that starts with `prefix`, or -1.
qsizetype cardOffset(QStringView text, QStringView prefix);
bool hasCard(QStringView text, QStringView prefix);

// The number after the first card with the prefix (leading blanks skipped; a FITS exponent
// written with D counts as E). None when there is no such card, no number, or an infinite one.
std::optional<double> scanDoubleValue(QStringView text, QStringView prefix);

// The 80-column card of the prefix followed by the value as described above.
QString cardWithValue(QStringView prefix, double value);

// Replaces the first card with the prefix by cardWithValue(prefix, value). False (text
// unchanged) when there is no such card.
bool updateDoubleValue(QString& text, QStringView prefix, double value);

// Reads the value as scanDoubleValue() does and rewrites the card with value × factor. False
// (text unchanged) when the card or its finite number is missing.
bool scanAndMultiplyDoubleValue(QString& text, QStringView prefix, double factor);

// Headers of "Sequence Generator": a CROTA2 card from ANGLE when there is none, CDELT1 and
// CDELT2 from PIXSCALE (arcseconds per pixel) when there are neither, and the projection code
// "DEF" read as "TAN". Anything else is returned unchanged.
QString adjustSGPHeader(const QString& text);

// Headers of "ZWO ASIAIR" whose solution (CRPIX, CD) belongs to a binned copy of the image
// (IMAGEW × IMAGEH) while NAXIS1 × NAXIS2 is the full frame: the solution is scaled by the
// whole-number factor between the two. Unchanged when a size is missing, not finite or not
// positive, when the factor is not a finite number of at least 2, or when a solution card is
// missing.
QString adjustZWOASIAIRHeader(const QString& text);

// Headers with a PixInsight astrometric solution: its PV1_1, PV1_2 and REFSPLIN cards are
// removed, CRPIX2 becomes NAXIS2 − CRPIX2 − 1 and CD1_2 and CD2_2 change sign. Unchanged when
// either CD card is missing.
QString adjustPIXINSIGHTHeader(const QString& text);

// Headers with SIP polynomials on a gnomonic projection ("RA---TAN-SIP") that also carry the
// PVi_m cards of the same axes, left over from a distortion polynomial the SIP terms were
// converted from (the PV cards of a TAN axis are no projection parameters, and WCSLIB refuses
// them beside SIP): those PV cards are removed and a console note says so, once per distinct
// header. Unchanged when no TAN axis has SIP polynomials (an A_ORDER or B_ORDER card), when
// there are no such PV cards, or when they hold radial terms (PVi_3, 11, 23 or 39 below the
// highest term), which SIP cannot stand in for.
QString adjustSCAMPHeader(const QString& text);

} // namespace nl::wcsheader
