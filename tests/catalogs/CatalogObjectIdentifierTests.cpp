#include "catalogs/CatalogObjectIdentifier.h"
#include "catalogs/Constellation.h"
#include "platform/Dispatch.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

using Id = CatalogObjectIdentifier;

std::uint64_t signedCode(std::int64_t code) {
    return std::uint64_t(code);
}

// One typed designation: the code it parses to (0: rejected) and the text it prints as. Unless
// `printedParsesBack` is false, the printed text parses to the same code again.
struct Designation {
    std::uint8_t type;
    const char16_t* text;
    std::uint64_t code;
    const char16_t* printed = nullptr;
    bool printedParsesBack = true;
};

void PrintTo(const Designation& d, std::ostream* os) {
    *os << int(d.type) << " \"" << QString::fromUtf16(d.text).toStdString() << '"';
}

const Designation kDesignations[] = {
    // Messier: the long and short prefixes, any case, optional space, any white space or digits.
    {Id::Messier, u"messier 31", 31, u"M 31"},
    {Id::Messier, u"M31", 31, u"M 31"},
    {Id::Messier, u"M 31", 31, u"M 31"},
    {Id::Messier, u"M\u00A031", 31, u"M 31"},
    {Id::Messier, u"M ٣١", 31, u"M 31"},
    {Id::Messier, u"M 110", 110, u"M 110"},
    {Id::Messier, u"M 111", 0},
    {Id::Messier, u"M 0", 0},
    {Id::Messier, u"M 31\n", 0},
    {Id::Messier, u" M 31", 0},
    {Id::Messier, u"M 18446744073709551647", 0}, // 2^64 + 31 must not wrap to 31
    // NGC and IC: component letter and digit; the digit prints behind a hyphen no rule reads.
    {Id::NGC, u"NGC 1234A2", 1234 + 8192 + 2 * 262144, u"NGC 1234A-2", false},
    {Id::NGC, u"NGC 1234A-2", 0},
    {Id::NGC, u"ngc 224", 224, u"NGC 224"},
    {Id::NGC, u"ngc 224a", 0}, // a lower-case letter's term (33) exceeds 31
    {Id::NGC, u"NGC 7000Z", 7000 + 26 * 8192, u"NGC 7000Z"},
    {Id::NGC, u"NGC 8191", 8191, u"NGC 8191"},
    {Id::NGC, u"NGC 8192", 0}, // would be "NGC 0A"
    {Id::NGC, u"NGC 16383", 0},
    {Id::NGC, u"NGC 0", 0},
    {Id::NGC, u"IC 434", 0}, // an IC name is not an NGC designation
    {Id::IC, u"IC 434", 434 | 0x8000'0000u, u"IC 434"},
    {Id::IC, u"ic434b", 0},
    {Id::IC, u"IC 434B", (434 + 2 * 8192) | 0x8000'0000u, u"IC 434B"},
    {Id::IC, u"NGC 224", 0},
    // PGC prints as LEDA.
    {Id::PGC, u"PGC 2557", 2557, u"LEDA 2557"},
    {Id::PGC, u"leda 2557", 2557, u"LEDA 2557"},
    {Id::PGC, u"PGC 4294967295", 4294967295u, u"LEDA 4294967295"},
    {Id::PGC, u"PGC 4294967296", 0},
    {Id::PGC, u"PGC 0", 0},
    // GCVS: case-sensitive letters, the table looked up exactly and then upper-cased.
    {Id::GCVS, u"RR Lyr", 52 | 10 << 7, u"RR Lyr"},
    {Id::GCVS, u"rr Lyr", 52 | 10 << 7, u"RR Lyr"},
    {Id::GCVS, u"R Lyr", 52 | 1 << 7, u"R Lyr"},
    {Id::GCVS, u"QZ Lyr", 52 | 334 << 7, u"QZ Lyr"},
    {Id::GCVS, u"JJ Lyr", 0},
    {Id::GCVS, u"V0335 Sgr", 77 | 335 << 7, u"V0335 Sgr"},
    {Id::GCVS, u"V335 Sgr", 77 | 335 << 7, u"V0335 Sgr"},
    {Id::GCVS, u"v 9999 Sgr", 77 | 9999 << 7, u"V9999 Sgr"},
    {Id::GCVS, u"V 334 Sgr", 0},
    {Id::GCVS, u"V10000 Sgr", 0},
    {Id::GCVS, u"V9001 Sgr", 77 | 9001 << 7, u"α Sgr"},
    {Id::GCVS, u"V Sgr", 77 | 5 << 7, u"V Sgr"},
    {Id::GCVS, u"alpha2 Cen", 15 | 9001 << 7 | 2 << 21, u"α2 Cen"},
    {Id::GCVS, u"Alp Cen", 15 | 9001 << 7, u"α Cen"},
    {Id::GCVS, u"khi Cyg", 31 | 9022 << 7, u"χ Cyg"},
    {Id::GCVS, u"Alpha Cen", 0},
    {Id::GCVS, u"alpha15 Cen", 15 | 9001 << 7 | 15 << 21, u"α15 Cen"},
    {Id::GCVS, u"alpha16 Cen", 0}, // would set the component flag
    {Id::GCVS, u"b Per", 63 | 9102 << 7, u"b Per"},
    {Id::GCVS, u"B Per", 63 | 9202 << 7, u"B Per"},
    {Id::GCVS, u"u. Her", 40 | 9121 << 7, u"u Her"},
    {Id::GCVS, u"V1500 Cyg A", 31u | 1500u << 7 | 1u << 21 | 1u << 25, u"V1500 Cyg A"},
    {Id::GCVS, u"RR Lyr B", 52u | 10u << 7 | 2u << 21 | 1u << 25, u"RR Lyr B"},
    {Id::GCVS, u"RR Xyz", 0},
    {Id::GCVS, u"RR Lyra", 0},
    // Planetary nebulae: the sign in bit 31; each part within its field.
    {Id::PK, u"PK 064+05.1", 64 << 16 | 5 << 8 | 1, u"PK 064+05.1"},
    {Id::PK, u"pk 1-2.3", 0x8000'0000u | 1 << 16 | 2 << 8 | 3, u"PK 001-02.3"},
    {Id::PK, u"PK 064+256.1", 0},
    {Id::PK, u"PK 064+05.256", 0},
    {Id::PK, u"PK 32768+05.1", 0},
    // WDS: two signed half-words.
    {Id::WDS, u"WDS 12345+6789", 12345u << 16 | 6789, u"WDS 12345+6789"},
    {Id::WDS, u"WDS-00001-0123", 1u << 16 | 0xFF85, u"WDS 00001-123"},
    {Id::WDS, u"WDS 12345+40000", 0},
    {Id::WDS, u"WDS 40000+1234", 0},
    // Gaia DR2 source ids.
    {Id::GaiaDR2, u"Gaia 1234567890123456789", 1234567890123456789u, u"Gaia DR2 1234567890123456789"},
    {Id::GaiaDR2, u"Gaia DR2 1234567890123456789", 1234567890123456789u, u"Gaia DR2 1234567890123456789"},
    {Id::GaiaDR2, u"gaia dr2 18446744073709551615", 18446744073709551615u, u"Gaia DR2 18446744073709551615"},
    {Id::GaiaDR2, u"Gaia 18446744073709551616", 0},
    // Tycho: each part in its range.
    {Id::Tycho, u"TYC 4514-1512-1", 4514 + 1512 * 16384 + 268435456, u"TYC 4514-1512-1"},
    {Id::Tycho, u"TYC 9537-12121-3", 9537 + 12121 * 16384 + 3u * 268435456, u"TYC 9537-12121-3"},
    {Id::Tycho, u"TYC 0-1-1", 0},
    {Id::Tycho, u"TYC 1-1-4", 0},
    {Id::Tycho, u"TYC 9538-1-1", 0},
    // Plain numbers in their widths.
    {Id::HR, u"HR 7001", 7001, u"HR 7001"},
    {Id::HR, u"HR 65535", 65535, u"HR 65535"},
    {Id::HR, u"HR 65536", 0}, // would be HR 0
    {Id::HD, u"hd209458", 209458, u"HD 209458"},
    {Id::SAO, u"SAO 67174", 67174, u"SAO 67174"},
    {Id::ADS, u"ADS 11640", 11640, u"ADS 11640"},
    {Id::ADS, u"ADS 65537", 0},
    {Id::HIP, u"HIP 91262", 91262, u"HIP 91262"},
    {Id::HIP, u"HIP 4294967297", 0},
    {Id::UGC, u"UGC 12158", 12158, u"UGC 12158"},
    {Id::UGC, u"UGC 70000", 0},
    {Id::ThreeC, u"3C 273", 273, u"3C 273"},
    {Id::ThreeC, u"3c471", 471, u"3C 471"},
    {Id::ThreeC, u"3C 472", 0},
    {Id::Arp, u"Arp 244", 244, u"APG 244"},
    {Id::Arp, u"APG 244", 244, u"APG 244"},
    {Id::Mrk, u"mrk 421", 421, u"Mrk 421"},
    {Id::Mrk, u"MKN 421", 421, u"Mrk 421"},
    {Id::Mrk, u"Mrk 65536", 0},
    // Bayer: the Greek letter and its Latin spellings, exactly; the constellation by abbreviation,
    // name or genitive; superscripts; the code must fit 16 bits.
    {Id::Bayer, u"alpha Cen", 15 + 89, u"α Cen"},
    {Id::Bayer, u"α Cen", 15 + 89, u"α Cen"},
    {Id::Bayer, u"alf Centaurus", 15 + 89, u"α Cen"},
    {Id::Bayer, u"alp Centauri", 15 + 89, u"α Cen"},
    {Id::Bayer, u"alpha2 Cen", 15 + 89 + 89 * 65 * 2, u"α2 Cen"},
    {Id::Bayer, u"alphaCen", 15 + 89, u"α Cen"},
    {Id::Bayer, u"Alpha Cen", 0},
    {Id::Bayer, u"Alp Cen", 0},
    {Id::Bayer, u"ksi UMa", 83 + 89 * 14, u"ξ UMa"},
    {Id::Bayer, u"tet Ori", 60 + 89 * 8, u"θ Ori"},
    {Id::Bayer, u"A Car", 13 + 89 * 25, u"A Car"},
    {Id::Bayer, u"v Pup", 68 + 89 * 64, u"v Pup"},
    {Id::Bayer, u"zeta Cygnus", 31 + 89 * 6, u"ζ Cyg"},
    {Id::Bayer, u"alpha11 Cen", 15 + 89 + 89 * 65 * 11, u"α11 Cen"},
    {Id::Bayer, u"omega11 Cen", 0}, // 65786 does not fit 16 bits
    {Id::Bayer, u"alpha Xyz", 0},
    {Id::Bayer, u"X Cen", 0},
    // Flamsteed.
    {Id::Flamsteed, u"61 Cyg", 31 + 89 * 61, u"61 Cyg"},
    {Id::Flamsteed, u"61 Cygni", 31 + 89 * 61, u"61 Cyg"},
    {Id::Flamsteed, u"61cygnus", 31 + 89 * 61, u"61 Cyg"},
    {Id::Flamsteed, u"736 Cyg", 65535, u"736 Cyg"},
    {Id::Flamsteed, u"737 Cyg", 0},
    {Id::Flamsteed, u"0 Cyg", 0},
    {Id::Flamsteed, u"Cyg", 0},
    // Durchmusterung: the prefix sets the offset and comes back from the magnitude.
    {Id::DM, u"BD+05 1668", 501668, u"BD+05 1668"},
    {Id::DM, u"BD-00 1234", signedCode(-1234), u"BD-00 1234"},
    {Id::DM, u"CD-30 1234", signedCode(-13001234), u"CD-30 1234"},
    {Id::DM, u"cd-30 1234", signedCode(-13001234), u"CD-30 1234"},
    {Id::DM, u"CoD-30 1234", signedCode(-13001234), u"CD-30 1234"},
    {Id::DM, u"CPD-60 100", signedCode(-26000100), u"CP-60 100"},
    {Id::DM, u"CP-60 100", signedCode(-26000100), u"CP-60 100"},
    {Id::DM, u"BD+05 99999", 599999, u"BD+05 99999"},
    {Id::DM, u"BD+05 100000", 0}, // would be BD+06 0
    {Id::DM, u"BD+5 1668", 0},
    {Id::DM, u"BD+05 0", 0},
    // MCG.
    {Id::MCG, u"MCG-02-33-015", signedCode(-233015), u"MCG-02-33-015"},
    {Id::MCG, u"MCG 2-33-15", 233015, u"MCG+02-33-015"},
    {Id::MCG, u"MCG+02-00-015", 0},
    {Id::MCG, u"MCG+02-33-000", 0},
    // Hickson groups: the letter keeps its case.
    {Id::HCG, u"HCG 92", 92, u"HCG 92"},
    {Id::HCG, u"HCG 92C", 92 + 3 * 256, u"HCG 92C"},
    {Id::HCG, u"HCG 92c", 92 + 35 * 256, u"HCG 92c"},
    {Id::HCG, u"Hick 100A", 100 + 256, u"HCG 100A"},
    {Id::HCG, u"HCG 101", 0},
    {Id::HCG, u"HCG 92\u212A", 0}, // the Kelvin sign matches [A-Z] case-insensitively; 0x212A is too wide
};

class Designations : public ::testing::TestWithParam<Designation> {};

TEST_P(Designations, ParsePrintParse) {
    const Designation& d = GetParam();
    const QString text = QString::fromUtf16(d.text);
    const auto identifier = Id::withName(d.type, text);
    if (d.code == 0) {
        EXPECT_FALSE(identifier.has_value()) << "code " << identifier->u64();
        return;
    }
    ASSERT_OK(identifier);
    EXPECT_EQ(identifier->identifierType(), d.type);
    EXPECT_EQ(identifier->u64(), d.code);
    const auto printed = identifier->name();
    ASSERT_OK(printed);
    EXPECT_EQ(*printed, QString::fromUtf16(d.printed));
    const auto again = Id::withName(d.type, *printed);
    if (d.printedParsesBack) {
        ASSERT_OK(again) << printed->toStdString();
        EXPECT_EQ(again->u64(), d.code);
    } else {
        EXPECT_FALSE(again.has_value());
    }
    // An identifier made from the code prints the same.
    EXPECT_EQ(Id(d.type, d.code).name(), printed);
}

INSTANTIATE_TEST_SUITE_P(Table, Designations, ::testing::ValuesIn(kDesignations));

TEST(CatalogObjectIdentifier, TextTypesAndUnusedTypes) {
    for (const std::uint8_t type : {Id::ProperName1, Id::ProperName2, Id::ProperName3, Id::SolarSystemBody}) {
        const auto identifier = Id::withName(type, u"Jupiter");
        ASSERT_OK(identifier) << int(type);
        EXPECT_EQ(identifier->u64(), 0u);
        EXPECT_EQ(identifier->name(), QStringLiteral("Jupiter"));
        EXPECT_EQ(Id::withName(type, u"")->name(), QString()); // always made, even empty
    }
    for (const int type : {23, 28, 32, 60, 62, 255}) {
        EXPECT_FALSE(Id::withName(std::uint8_t(type), u"M 31").has_value()) << type;
        EXPECT_EQ(Id(std::uint8_t(type), 31).name(), std::nullopt) << type;
    }
    // Signed codes are widened with their sign and narrowed back for printing.
    EXPECT_EQ(Id(Id::DM, signedCode(-13001234)).name(), QStringLiteral("CD-30 1234"));
    EXPECT_EQ(Id(Id::MCG, std::uint32_t(-233015)).name(), QStringLiteral("MCG-02-33-015"));
    // Codes are narrowed to the family's width before printing.
    EXPECT_EQ(Id(Id::Messier, 256 + 31).name(), QStringLiteral("M 31"));
    EXPECT_EQ(Id(Id::HR, 65536 + 7001).name(), QStringLiteral("HR 7001"));
}

TEST(CatalogObjectIdentifier, NormalizeName) {
    struct Case {
        const char16_t* text;
        const char16_t* normalized;
    };
    const Case cases[] = {
        {u"m31", u"M 31"},
        {u"Messier 110", u"M 110"},
        {u"ngc 224", u"NGC 224"},
        {u"ic434", u"IC 434"},
        {u"NGC 1234A2", u"NGC 1234A-2"},
        {u"NGC 1234A-2", u"NGC 1234A-2"},
        {u"ngc 224a", u"ngc 224a"},
        {u"NGC 8192", u"NGC 8192"},
        {u"PGC 2557", u"LEDA 2557"},
        {u"rr Lyr", u"RR Lyr"},
        {u"V335 Sgr", u"V0335 Sgr"},
        {u"alpha Cen", u"α Cen"},     // GCVS comes before Bayer and spells it alike
        {u"alf Centaurus", u"α Cen"}, // Bayer only: GCVS wants a three-letter abbreviation
        {u"61 Cygni", u"61 Cyg"},
        {u"cd-30 1234", u"CD-30 1234"},
        {u"MCG 2-33-15", u"MCG+02-33-015"},
        {u"mrk 421", u"Mrk 421"},
        {u"arp 244", u"APG 244"},
        {u"Gaia 42", u"Gaia DR2 42"},
        {u"Jupiter", u"Jupiter"},
        {u"", u""},
        {u"Andromeda Galaxy", u"Andromeda Galaxy"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Id::normalizeName(QString::fromUtf16(c.text)), QString::fromUtf16(c.normalized))
            << QString::fromUtf16(c.text).toStdString();
}

// Every letter of both tables prints its first spelling, which parses back to the same letter.
TEST(CatalogObjectIdentifier, LetterTablesRoundTrip) {
    std::set<QString> printed;
    for (int letter = 1; letter <= 64; ++letter) {
        const auto code = std::uint16_t(83 + 89 * letter); // in UMa
        const QString name = Id::nameWithBayerCode(code);
        EXPECT_EQ(Id::codeForBayerName(name), code) << name.toStdString();
        printed.insert(name);
    }
    EXPECT_EQ(printed.size(), 64u);
    EXPECT_EQ(Id::nameWithBayerCode(83 + 89 * 1), QStringLiteral("α UMa"));
    EXPECT_EQ(Id::nameWithBayerCode(83 + 89 * 24), QStringLiteral("ω UMa"));
    EXPECT_EQ(Id::nameWithBayerCode(83 + 89 * 25), QStringLiteral("A UMa"));
    EXPECT_EQ(Id::nameWithBayerCode(83 + 89 * 48), QStringLiteral("z UMa"));
    EXPECT_EQ(Id::nameWithBayerCode(83 + 89 * 49), QStringLiteral("a UMa"));

    // Argelander 1 to 334 (the letter J never used), then the Greek and single letters.
    printed.clear();
    std::vector<int> stars;
    for (int star = 1; star <= 334; ++star)
        stars.push_back(star);
    for (int star = 9001; star <= 9024; ++star)
        stars.push_back(star);
    for (const int star : {9102, 9103, 9104, 9107, 9109, 9112, 9115, 9121, 9202, 9212, 9214, 9216, 9217})
        stars.push_back(star);
    for (const int star : stars) {
        const std::uint32_t code = 52u | std::uint32_t(star) << 7;
        const QString name = Id::nameWithGCVSCode(code);
        EXPECT_FALSE(name.startsWith(u'V') && name.size() > 5 && name[1].isDigit()) << star;
        EXPECT_FALSE(name.contains(u'J')) << star;
        EXPECT_EQ(Id::codeForGCVSName(name), code) << star << ' ' << name.toStdString();
        printed.insert(name);
    }
    EXPECT_EQ(printed.size(), stars.size());
    EXPECT_EQ(Id::nameWithGCVSCode(52u | 9u << 7), QStringLiteral("Z Lyr"));
    EXPECT_EQ(Id::nameWithGCVSCode(52u | 10u << 7), QStringLiteral("RR Lyr"));
    EXPECT_EQ(Id::nameWithGCVSCode(52u | 54u << 7), QStringLiteral("ZZ Lyr"));
    EXPECT_EQ(Id::nameWithGCVSCode(52u | 55u << 7), QStringLiteral("AA Lyr"));
    EXPECT_EQ(Id::nameWithGCVSCode(52u | 334u << 7), QStringLiteral("QZ Lyr"));
    EXPECT_EQ(Id::nameWithGCVSCode(52u | 9000u << 7), QStringLiteral("V9000 Lyr"));
}

// Many threads parse and print at once, each first use building the shared tables.
TEST(CatalogObjectIdentifier, ConcurrentUseGivesTheSameAnswers) {
    std::vector<QString> texts;
    std::vector<QString> expected;
    for (const Designation& d : kDesignations)
        texts.push_back(QString::fromUtf16(d.text));
    for (const QString& t : texts)
        expected.push_back(Id::normalizeName(t));
    std::atomic<int> wrong = 0;
    dispatch::concurrentPerform(16, [&](std::size_t) {
        for (int pass = 0; pass < 20; ++pass) {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (Id::normalizeName(texts[i]) != expected[i])
                    ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace nl
