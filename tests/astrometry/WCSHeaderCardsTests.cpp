// Card reading and rewriting, and the capture-program adjusters, on small headers.

#include "WCSTestSupport.h"
#include "astrometry/WCS.h"
#include "astrometry/WCSHeaderCards.h"
#include "foundation/NLFConsole.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::cards;
using test::withEnd;

// The prefix is a card's first ten columns: the keyword padded to eight, then "= ". A card that is
// missing or holds no usable number gives NaN, which equals nothing, so an EXPECT_EQ or
// EXPECT_NEAR on it fails instead of passing on a default.
double value(const QString& text, const char16_t* prefix) {
    return wcsheader::scanDoubleValue(text, prefix).value_or(std::nan(""));
}

// Every card of the text is 80 columns and starts with a keyword or is blank.
void expectWholeCards(const QString& text) {
    // ASSERT leaves only this helper, not the calling test. It comes first because the loop below
    // relies on every slice of 80 being a full card.
    ASSERT_EQ(text.size() % 80, 0) << text.toStdString();
    for (qsizetype offset = 0; offset < text.size(); offset += 80) {
        const QString name = text.mid(offset, 8);
        // A card inserted or removed with the wrong length shifts all later ones, so a value or
        // blank padding would land in the keyword columns. The blank check comes first, which
        // keeps at(0) off an empty name.
        EXPECT_TRUE(name.trimmed().isEmpty() || name.at(0).isLetter())
            << "card " << offset / 80 << ": " << text.mid(offset, 80).toStdString();
    }
}

// The scan must match a keyword at the start of a card only; the same characters deeper in a card
// are text.
TEST(WCSHeaderCardsTest, ScanReadsOnlyWholeCards) {
    // The COMMENT quoting CRPIX1 stands before the real CRPIX1 card, so a plain search through the
    // text would find 17.0 first. CRPIX2 occurs in the HISTORY text alone and must not be found at
    // all.
    const QString text = cards({{"NAXIS1", "6000"},
                                {"COMMENT", "CRPIX1  = 17.0 was the guess"},
                                {"HISTORY", "  CRPIX2  = 5"},
                                {"CRPIX1", "1500.25 / reference"},
                                {"CD1_1", "1.5D-03"},
                                {"BIG", "1E999"},
                                {"TEXT", "'abc'"}});
    // The number ends before the slash that opens the card's comment, so "1500.25 / reference"
    // reads as 1500.25.
    EXPECT_EQ(value(text, u"CRPIX1  = "), 1500.25);
    EXPECT_FALSE(wcsheader::scanDoubleValue(text, u"CRPIX2  = ")) << "only inside HISTORY text";
    EXPECT_DOUBLE_EQ(value(text, u"CD1_1   = "), 1.5e-3) << "FITS D exponent";
    // 1E999 is beyond the range of a double. It counts as no value, so callers never calculate
    // with infinity.
    EXPECT_FALSE(wcsheader::scanDoubleValue(text, u"BIG     = ")) << "infinite";
    EXPECT_FALSE(wcsheader::scanDoubleValue(text, u"TEXT    = ")) << "no number";
    EXPECT_EQ(value(text, u"NAXIS1  = "), 6000) << "the first card counts too";
}

// Rewriting replaces the value inside the existing card: fifteen significant digits, right-aligned
// to column 30, with a decimal point or an exponent so that it stays a floating-point value.
// 3000.123456789012 has sixteen digits and becomes 3000.12345678901; 6000 becomes 6000.0.
TEST(WCSHeaderCardsTest, RewrittenCardsKeepFifteenDigitsInAValidField) {
    struct Case {
        double value;
        const char* field; // columns 11 to 30
    };
    // The last case is the one that outgrows the field: sign, "0.", three zeros and fifteen digits
    // make 21 characters. The digits are kept and the value runs one column past column 30.
    const Case cases[] = {
        {3000.123456789012, "    3000.12345678901"},
        {6000, "              6000.0"},
        {-1.5e-7, "            -1.5E-07"},
        {1e20, "             1.0E+20"},
        {-2.77777777777778e-4, "-0.000277777777777778"},
    };
    for (const Case& c : cases) {
        QString text = cards({{"NAXIS1", "6000"}, {"CRPIX1", "1.0"}, {"CRPIX2", "2.0"}});
        ASSERT_TRUE(wcsheader::updateDoubleValue(text, u"CRPIX1  = ", c.value));
        expectWholeCards(text);
        // Three cards before, three after: the rewrite neither adds a card nor lengthens one, not
        // even for the 21-character value.
        EXPECT_EQ(text.size(), 240);
        const QString card = text.mid(80, 80);
        // Column 11 is index 10. A field of 20 characters is compared whole, leading blanks
        // included; the longer one is compared over its own length, since 20 columns would cut off
        // its last digit.
        if (QByteArray(c.field).size() == 20)
            EXPECT_EQ(card.mid(10, 20), QLatin1String(c.field));
        else
            EXPECT_EQ(card.mid(10, QByteArray(c.field).size()), QLatin1String(c.field));
        // Rounding to fifteen digits changes a value by at most 5e-15 of its size, so a relative
        // 1e-14 holds for 1e20 as well as for -1.5e-7.
        EXPECT_NEAR(value(text, u"CRPIX1  = "), c.value, std::fabs(c.value) * 1e-14);
        // The next card must survive, which it would not if the new value ran over the end of its
        // own card.
        EXPECT_EQ(value(text, u"CRPIX2  = "), 2.0);
    }
    // Without the card both functions report false and leave the text alone; they do not append a
    // card.
    QString text = cards({{"NAXIS1", "6000"}});
    EXPECT_FALSE(wcsheader::updateDoubleValue(text, u"CRPIX1  = ", 1));
    EXPECT_FALSE(wcsheader::scanAndMultiplyDoubleValue(text, u"CRPIX1  = ", 2));
    EXPECT_EQ(text, cards({{"NAXIS1", "6000"}}));
}

// Tests depend on the order here: COMMENT is card 7 counted from 0, with the cards that must not
// change before it, and CD2_2 is last so that pop_back takes away a solution card.
std::vector<std::pair<QString, QString>> asiairEntries(const QString& imagew, const QString& imageh) {
    return {{"SIMPLE", "T"},
            {"NAXIS", "2"},
            {"NAXIS1", "6000"},
            {"NAXIS2", "4000"},
            {"CREATOR", "'ZWO ASIAIR'"},
            {"IMAGEW", imagew},
            {"IMAGEH", imageh},
            {"COMMENT", "CRPIX1  = 1500.25 solved on the binned frame"},
            {"CTYPE1", "'RA---TAN'"},
            {"CTYPE2", "'DEC--TAN'"},
            {"CRPIX1", "1500.25"},
            {"CRPIX2", "1000.75"},
            {"CRVAL1", "150.0"},
            {"CRVAL2", "30.0"},
            {"CD1_1", "-5.4E-4"},
            {"CD1_2", "3.0E-6"},
            {"CD2_1", "2.4E-6"},
            {"CD2_2", "5.4E-4"}};
}

// The factor is the frame's size over the solved image's, 6000 / 3000 = 2. The reference pixel is
// multiplied by it (1500.25 to 3000.5) and the CD terms are divided by it (-5.4E-4 to -2.7E-4),
// because each full-frame pixel covers half the angle.
TEST(WCSHeaderCardsTest, AsiairSolutionOfABinnedFrameIsScaledToTheFullFrame) {
    const QString text = withEnd(cards(asiairEntries("3000", "2000")));
    const QString adjusted = wcsheader::adjustZWOASIAIRHeader(text);
    expectWholeCards(adjusted);
    EXPECT_EQ(value(adjusted, u"CRPIX1  = "), 3000.5);
    EXPECT_EQ(value(adjusted, u"CRPIX2  = "), 2001.5);
    EXPECT_DOUBLE_EQ(value(adjusted, u"CD1_1   = "), -2.7e-4);
    EXPECT_DOUBLE_EQ(value(adjusted, u"CD1_2   = "), 1.5e-6);
    EXPECT_DOUBLE_EQ(value(adjusted, u"CD2_1   = "), 1.2e-6);
    EXPECT_DOUBLE_EQ(value(adjusted, u"CD2_2   = "), 2.7e-4);
    // The COMMENT quoting CRPIX1 stays as it was, and so does every other card.
    EXPECT_EQ(adjusted.mid(7 * 80, 80), text.mid(7 * 80, 80));
    // IMAGEW and IMAGEH are among these cards and keep their values, so the adjusted text still
    // looks like that of a binned solution.
    EXPECT_EQ(adjusted.mid(0, 7 * 80), text.mid(0, 7 * 80));

    // This reads the raw text, not the adjusted one, so it shows that initWithString applies the
    // adjuster itself.
    const std::shared_ptr<const WCS> wcs = WCS::initWithString(text);
    ASSERT_TRUE(wcs);
    // The card counts pixels from 1 and the class from 0: 3000.5 - 1 = 2999.5.
    EXPECT_NEAR(wcs->fiducialPixelPoint().x, 2999.5, 1e-12);
    // 2.7E-4° × 3600 is 0.972″ per pixel; unscaled it would be 1.944″.
    EXPECT_NEAR(wcs->pixelScaleSize().width * 3600, 0.972, 1e-3);
}

// Every case must return the identical text, so not even the format of a number may change.
TEST(WCSHeaderCardsTest, AsiairHeaderWithoutAUsableFactorIsLeftUnchanged) {
    struct Case {
        const char* what;
        QString imagew, imageh;
    };
    // Width and height must both be usable: a valid height of 2000 does not make up for a width of
    // 0, which would mean dividing by zero. The last case gives 6000 / 30000 = 0.2, a frame
    // smaller than the image that was solved.
    const Case cases[] = {
        {"same size", "6000", "4000"},
        {"width 0", "0", "2000"},
        {"both 0", "0", "0"},
        {"negative width", "-3000", "2000"},
        {"infinite width", "1E999", "2000"},
        {"width not a number", "'wide'", "2000"},
        {"frame much smaller than the solved image", "30000", "20000"},
    };
    for (const Case& c : cases) {
        const QString text = withEnd(cards(asiairEntries(c.imagew, c.imageh)));
        EXPECT_EQ(wcsheader::adjustZWOASIAIRHeader(text), text) << c.what;
    }
    // A missing solution card: nothing is half-scaled.
    auto entries = asiairEntries("3000", "2000");
    // Sizes of 3000 × 2000 give a valid factor of 2, so the missing CD2_2 alone must stop the
    // change. Scaling the other cards would leave a matrix of mixed scales.
    entries.pop_back();
    const QString text = withEnd(cards(entries));
    EXPECT_EQ(wcsheader::adjustZWOASIAIRHeader(text), text);
}

// ANGLE becomes CROTA2, PIXSCALE in arc seconds becomes both CDELT cards in degrees, and the DEF
// projection code becomes TAN.
TEST(WCSHeaderCardsTest, SequenceGeneratorCardsBecomeStandardCards) {
    const QString text = withEnd(cards({{"SIMPLE", "T"},
                                        {"NAXIS", "2"},
                                        {"NAXIS1", "6000"},
                                        {"NAXIS2", "4000"},
                                        {"CREATOR", "'Sequence Generator Pro v4'"},
                                        {"CTYPE1", "'RA---DEF'"},
                                        {"CTYPE2", "'DEC--DEF'"},
                                        {"CRPIX1", "3000.5"},
                                        {"CRPIX2", "2000.5"},
                                        {"CRVAL1", "150.0"},
                                        {"CRVAL2", "30.0"},
                                        {"ANGLE", "12.5"},
                                        {"PIXSCALE", "1.23"}}));
    const QString adjusted = wcsheader::adjustSGPHeader(text);
    expectWholeCards(adjusted);
    EXPECT_EQ(value(adjusted, u"CROTA2  = "), 12.5);
    // 1.23 / 3600 is about 3.4167E-4; the tolerance is again that of fifteen written digits.
    EXPECT_NEAR(value(adjusted, u"CDELT1  = "), 1.23 / 3600, 1.23 / 3600 * 1e-14);
    EXPECT_NEAR(value(adjusted, u"CDELT2  = "), 1.23 / 3600, 1.23 / 3600 * 1e-14);
    EXPECT_TRUE(adjusted.contains(QLatin1String("'RA---TAN'")));
    EXPECT_TRUE(adjusted.contains(QLatin1String("'DEC--TAN'")));
    // The new CROTA2 card goes directly in front of the ANGLE card it comes from.
    EXPECT_EQ(wcsheader::cardOffset(adjusted, u"CROTA2  = ") + 80,
              wcsheader::cardOffset(adjusted, u"ANGLE   = "));

    const std::shared_ptr<const WCS> wcs = WCS::initWithString(text);
    ASSERT_TRUE(wcs);
    EXPECT_NEAR(wcs->pixelScaleSize().width * 3600, 1.23, 1e-9);
    EXPECT_NEAR(wcs->pixelScaleSize().height * 3600, 1.23, 1e-9);

    // Existing cards win; other programs' headers pass untouched.
    const QString withRotation = withEnd(cards({{"CREATOR", "'Sequence Generator Pro'"},
                                                {"CROTA2", "3.0"},
                                                {"CDELT1", "-1.0E-4"},
                                                {"ANGLE", "12.5"},
                                                {"PIXSCALE", "1.23"}}));
    // CDELT2 is missing here and still not added from PIXSCALE: one existing CDELT card is enough
    // to hold back the pair.
    EXPECT_EQ(wcsheader::adjustSGPHeader(withRotation), withRotation);
    const QString other =
        withEnd(cards({{"CREATOR", "'Other'"}, {"CTYPE1", "'RA---DEF'"}, {"ANGLE", "12.5"}}));
    // The CTYPE1 and ANGLE cards would both be converted under the other creator, so the CREATOR
    // card alone decides.
    EXPECT_EQ(wcsheader::adjustSGPHeader(other), other);
}

TEST(WCSHeaderCardsTest, PixInsightSolutionIsFlippedAndLosesItsPolynomialCards) {
    // Only the COMMENT card names the program here; there is no CREATOR card.
    std::vector<std::pair<QString, QString>> entries = {{"SIMPLE", "T"},
                                                        {"NAXIS", "2"},
                                                        {"NAXIS1", "6000"},
                                                        {"NAXIS2", "4000"},
                                                        {"COMMENT", " /Astrometric solution by PixInsight"},
                                                        {"CTYPE1", "'RA---TAN'"},
                                                        {"CTYPE2", "'DEC--TAN'"},
                                                        {"CRPIX1", "3000.5"},
                                                        {"CRPIX2", "1000.5"},
                                                        {"CRVAL1", "150.0"},
                                                        {"CRVAL2", "30.0"},
                                                        {"PV1_1", "0.0"},
                                                        {"PV1_2", "90.0"},
                                                        {"REFSPLIN", "'x'"},
                                                        {"CD1_1", "-2.7E-4"},
                                                        {"CD1_2", "1.5E-6"},
                                                        {"CD2_1", "1.2E-6"},
                                                        {"CD2_2", "2.7E-4"}};
    const QString text = withEnd(cards(entries));
    const QString adjusted = wcsheader::adjustPIXINSIGHTHeader(text);
    expectWholeCards(adjusted);
    // The three cards are cut out, not blanked, so the text gets 240 characters shorter.
    EXPECT_EQ(adjusted.size(), text.size() - 3 * 80);
    // REFSPLIN fills all eight keyword columns, so its equals sign follows without padding.
    for (const char16_t* gone : {u"PV1_1   =", u"PV1_2   =", u"REFSPLIN="})
        EXPECT_FALSE(wcsheader::hasCard(adjusted, gone));
    EXPECT_EQ(value(adjusted, u"CRPIX2  = "), 4000 - 1000.5 - 1);
    // Reversing the rows changes the sign of the second pixel axis, and so of the matrix's second
    // column, CD1_2 and CD2_2. The first column belongs to x and stays.
    EXPECT_EQ(value(adjusted, u"CD1_2   = "), -1.5e-6);
    EXPECT_EQ(value(adjusted, u"CD2_2   = "), -2.7e-4);
    EXPECT_EQ(value(adjusted, u"CD1_1   = "), -2.7e-4);

    entries.pop_back(); // no CD2_2: the whole copy is dropped, PV cards and all
    const QString incomplete = withEnd(cards(entries));
    EXPECT_EQ(wcsheader::adjustPIXINSIGHTHeader(incomplete), incomplete);
}

// Console lines of the category "wcs" that tell of removed PV cards.
std::size_t removalNotes() {
    // The console is shared by the whole process and may already hold such lines, so callers
    // compare counts before and after instead of expecting a fixed number.
    const auto lines = NLFConsole::sharedConsole()->lines();
    return std::size_t(std::count_if(lines.begin(), lines.end(), [](const NLFConsoleLine& line) {
        return line.ns == QLatin1String("wcs") && line.s.contains(QLatin1String("PV"));
    }));
}

// PV cards go only when the projection is TAN-SIP and the SIP terms already carry the distortion;
// otherwise the header must come back unchanged and without a note.
TEST(WCSHeaderCardsTest, PVCardsBesideTanSipPolynomialsAreRemovedWithANote) {
    // A gnomonic solution with SIP terms and the PV cards of the polynomial they came from.
    const auto header = [](const char* ctype1, const char* ctype2,
                           const std::vector<std::pair<QString, QString>>& pv, bool sip = true) {
        std::vector<std::pair<QString, QString>> entries = {
            {"SIMPLE", "T"},        {"NAXIS", "2"},           {"NAXIS1", "2048"},       {"NAXIS2", "4096"},
            {"CTYPE1", ctype1},     {"CTYPE2", ctype2},       {"CRPIX1", "1175.0"},     {"CRPIX2", "945.9"},
            {"CRVAL1", "333.44"},   {"CRVAL2", "3.09"},       {"CD1_1", "2.81E-4"},     {"CD1_2", "-5.0E-9"},
            {"CD2_1", "-2.1E-7"},   {"CD2_2", "-2.81E-4"}};
        entries.insert(entries.end(), pv.begin(), pv.end());
        if (sip)
            entries.insert(entries.end(), {{"A_ORDER", "2"}, {"A_0_2", "7.0E-8"}, {"A_1_1", "-1.7E-7"},
                                           {"A_2_0", "2.3E-7"}, {"B_ORDER", "2"}, {"B_0_2", "-7.7E-8"},
                                           {"B_1_1", "2.5E-7"}, {"B_2_0", "3.4E-8"}});
        return withEnd(cards(entries));
    };
    const std::vector<std::pair<QString, QString>> polynomial = {
        {"PV1_0", "0.0"},     {"PV1_1", "1.0"},     {"PV1_2", "0.0"},      {"PV1_4", "8.1E-4"},
        {"PV1_5", "6.1E-4"},  {"PV1_10", "-1.5E-4"}, {"PV2_0", "0.0"},     {"PV2_1", "1.0"},
        {"PV2_2", "0.0"},     {"PV2_4", "2.7E-4"},  {"PV2_16", "5.2E-3"}};
    // PV1_3 multiplies the radius, which SIP's whole powers of the pixel offsets cannot express.
    // This one card keeps all the PV cards in place.
    auto radial = polynomial;
    radial.push_back({"PV1_3", "1.0E-5"});
    struct Case {
        const char* what;
        QString text;
        // Zero also stands for an unchanged text and no console line.
        qsizetype removed; // cards
    };
    // In the TAN case without SIP the PV cards are the only distortion terms, and for ZPN they are
    // parameters of the projection itself, so removing them would change the solution.
    const Case cases[] = {
        {"TAN-SIP with PV cards", header("'RA---TAN-SIP'", "'DEC--TAN-SIP'", polynomial), 11},
        {"with a radial term", header("'RA---TAN-SIP'", "'DEC--TAN-SIP'", radial), 0},
        {"TAN without SIP", header("'RA---TAN'", "'DEC--TAN'", polynomial, false), 0},
        {"TAN-SIP without PV cards", header("'RA---TAN-SIP'", "'DEC--TAN-SIP'", {}), 0},
        {"a projection with parameters", header("'RA---ZPN-SIP'", "'DEC--ZPN-SIP'", {{"PV2_1", "1.0"}}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, before the first call that can write a note.
        const std::size_t notesBefore = removalNotes();
        const QString adjusted = wcsheader::adjustSCAMPHeader(c.text);
        expectWholeCards(adjusted);
        EXPECT_EQ(adjusted.size(), c.text.size() - c.removed * 80);
        // Eleven removed cards still make a single note.
        EXPECT_EQ(removalNotes(), notesBefore + (c.removed ? 1 : 0));
        if (!c.removed) {
            EXPECT_EQ(adjusted, c.text);
            continue;
        }
        // Names are padded to eight columns to match the cards, PV1_10 by two blanks and PV1_1 by
        // three.
        for (const auto& [name, v] : polynomial)
            EXPECT_FALSE(wcsheader::hasCard(adjusted, QString(name.leftJustified(8) + "= "))) << name.toStdString();
        for (const char16_t* kept : {u"A_0_2   = ", u"B_2_0   = ", u"CD2_2   = ", u"CRVAL1  = "})
            EXPECT_TRUE(wcsheader::hasCard(adjusted, kept));
        // The repaired header reads as a solution; one note per distinct header.
        EXPECT_TRUE(WCS::initWithString(c.text));
        // The direct call above has already noted this header, so neither of the two reads may add
        // another line.
        EXPECT_TRUE(WCS::initWithString(c.text));
        EXPECT_EQ(removalNotes(), notesBefore + 1);
    }
}

} // namespace
} // namespace nl
