#pragma once

// The 88 constellations: their abbreviations, genitives and names, numbered 1 to 88 in the order
// of the table (1 "And" … 88 "Vul"), and the constellation that contains a sky position.
//
// Catalog objects and versions store a constellation as its code (0 meaning none); labels and
// inspectors show the abbreviation; the position-hint parser turns typed names into codes. Some
// spellings of the table are kept as the stored data has them: the name "Ophiucus", the name
// "Chamaleon" with the genitive "Chamaleontis", and the genitive "Canun Venaticorum"; the name
// of code 9 is "Boötes" with the diaeresis.
//
// The position lookup precesses the position from its equinox to 1875.0 (Herget's formulation)
// and finds it in the constellation boundary table for equinox 1875.0 (Roman 1987, CDS VI/42).
//
// Thread-safety: a class without instances. The tables are built once and read-only afterwards;
// the precession matrix of the last equinox is kept per thread. Every operation may be called
// from any thread at any time.

#include <cstdint>

#include <QString>
#include <QStringView>

namespace nl {

class Constellation {
public:
    Constellation() = delete;

    static constexpr std::int32_t kCount = 88;

    // The texts of a row. Callers pass codes from 1 to 88; any other code gives an empty text.
    static QString abbreviationWithCode(std::int32_t code);
    static QString genitiveWithCode(std::int32_t code);
    static QString nameWithCode(std::int32_t code);

    // The code of the first row whose abbreviation (genitive, name) equals the whole text,
    // ignoring case (Unicode case folding: "BOÖTES" finds "Boötes", "Bootes" finds nothing); 0 when
    // no row does.
    static std::int32_t codeForAbbreviation(QStringView text);
    static std::int32_t codeForGenitive(QStringView text);
    static std::int32_t codeForName(QStringView text);

    // The place of the range check of a code. It accepts every value: callers pass only codes
    // from 1 to 88 and test 0 (no constellation) beforehand.
    static void assertValidCode(std::int32_t code);

    // The abbreviation of the constellation containing a position given in degrees (right
    // ascension, declination) at an equinox given as a year (2000.0 for J2000):
    // abbreviationForEquinox(equinox, ra / 15, dec).
    static QString abbreviationForRA(double rightAscension, double declination, double equinox);
    // The same with the right ascension in hours and the declination in degrees. Every position
    // has an answer: the south cap "Oct" closes the table, and positions that are not numbers fall
    // to it too.
    static QString abbreviationForEquinox(double equinox, double rightAscensionHours,
                                          double declinationDegrees);
    // The code (1 to 88) of that constellation, without making a text.
    static std::int32_t codeForEquinox(double equinox, double rightAscensionHours, double declinationDegrees);
};

} // namespace nl
