#pragma once

// One designation of a catalog object: an identifier type (the catalog the designation belongs to)
// and either a 64-bit code or, for proper names and solar-system bodies, a text.
//
// Codes are the compact form kept in catalog records and indexes; names are the form users type
// and read. For each of 22 designation families the class holds one rule that turns a typed name
// into a code (`codeFor…Name`, 0 meaning "not a valid designation") and one that prints a code
// (`nameWith…Code`). Each rule takes and returns the code in its family's width. Signed families
// (DM, MCG) are widened to 64 bits with their sign.
//
// A typed number that does not fit the bits of its field (an NGC number above 8191, a u16 family
// above 65535, a DM star number above 99999, a PK or WDS part beyond its byte or half-word, a GCVS
// superscript above 15) is not a valid designation: packing it would spill into the neighbouring
// fields and name another object.
//
// Name rules match the whole text. They are case-insensitive except the Bayer and GCVS rules,
// whose letters are case-sensitive ("alpha Cen" is Bayer, "Alpha Cen" is not); white space between
// parts is optional and may be any Unicode white space; digits may be any Unicode decimal digits.
//
// Thread-safety: identifiers are plain values (each object belongs to one thread at a time, copies
// are independent). The class operations are pure; the only shared state is the two letter tables
// (Bayer, GCVS), built once on first use and read-only afterwards, so every class operation may be
// called from any thread.

#include <cstdint>
#include <optional>

#include <QString>
#include <QStringView>

namespace nl {

class CatalogObjectIdentifier {
public:
    // Identifier types. In catalog records the designation of type t is the field of mask bit t.
    // Types 23 to 28, 32 to 60 and above 61 are unused.
    enum Type : std::uint8_t {
        Messier = 0,    // u8
        NGC = 1,        // u32, shares its code layout with IC
        IC = 2,         // u32
        PGC = 3,        // u32 (LEDA)
        GCVS = 4,       // u32
        PK = 5,         // u32, planetary nebulae
        WDS = 6,        // u32
        GaiaDR2 = 7,    // u64
        Tycho = 8,      // u32
        HR = 9,         // u16
        HD = 10,        // u32
        SAO = 11,       // u32
        ADS = 12,       // u16
        HIP = 13,       // u32
        Bayer = 14,     // u16
        Flamsteed = 15, // u16
        DM = 16,        // i32 (BD, CD, CP)
        UGC = 17,       // u16
        MCG = 18,       // i32
        Arp = 19,       // u16
        Mrk = 20,       // u16
        HCG = 21,       // u16
        ThreeC = 22,    // u16
        ProperName1 = 29,
        ProperName2 = 30,
        ProperName3 = 31,
        SolarSystemBody = 61,
    };

    // An identifier with that type and code, without checks.
    CatalogObjectIdentifier(std::uint8_t type, std::uint64_t value) : m_type(type), m_u64(value) {}

    // The identifier of a typed designation, or none when the text is not a valid designation of
    // that type:
    // - proper names (29, 30, 31) and solar-system bodies (61) store the text as it is, always;
    // - NGC and IC take the NGC/IC rule, and only a text that starts with "NGC" (type NGC) or "IC"
    //   (type IC), in any case;
    // - every other type 0 to 22 takes the rule of its family;
    // - unused types give none, as does a code of 0.
    static std::optional<CatalogObjectIdentifier> withName(std::uint8_t type, QStringView text);

    std::uint8_t identifierType() const { return m_type; }
    void setIdentifierType(std::uint8_t type) { m_type = type; }
    // The code; 0 for the text types.
    std::uint64_t u64() const { return m_u64; }
    void setU64(std::uint64_t value) { m_u64 = value; }

    // The printed designation: the family's printing rule applied to the code narrowed to the
    // family's width; the stored text for types 29 to 31 and 61; none for unused types.
    std::optional<QString> name() const;
    // Stores a text (the designation of the text types).
    void setName(const QString& text) { m_text = text; }

    friend bool operator==(const CatalogObjectIdentifier&, const CatalogObjectIdentifier&) = default;

    // The canonical spelling of a typed designation: the printed name of the first identifier that
    // withName makes with the types 0, 1, 2, … 22; a text that no family accepts comes back
    // unchanged. Printed forms that no rule reads back (the NGC component digit, "NGC 1234A-2")
    // also stay as they are.
    static QString normalizeName(QStringView text);

    // The family rules. Each code rule answers 0 for a text that is not a valid designation.

    // "M 31", "Messier 31": 1 to 110. Printed "M %d".
    static std::uint8_t codeForMName(QStringView text);
    static QString nameWithMCode(std::uint8_t code);

    // "NGC 1234", "IC 434", with an optional upper-case component letter and digit ("NGC 1234A2"):
    // number (13 bits) + 8192 × (letter − 64) + 262144 × digit, bit 31 for IC. Printed "NGC 1234A-2"
    // (the digit behind a hyphen, a form no rule reads back).
    static std::uint32_t codeForNGCICName(QStringView text);
    static QString nameWithNGCICCode(std::uint32_t code);

    // "PGC 2557", "LEDA 2557": at least 1. Printed "LEDA %u".
    static std::uint32_t codeForPGCName(QStringView text);
    static QString nameWithPGCCode(std::uint32_t code);

    // General Catalogue of Variable Stars: "RR Lyr", "V0335 Sgr", "alpha2 Cen", "V1500 Cyg A".
    // Bits 0–6 the constellation (by abbreviation), 7–20 the star number (Argelander letters 1 to
    // 334, V numbers 335 to 9999, Greek letters 9001 to 9024, single letters 9102 to 9217), 21–24
    // the component (A = 1, B = 2) when bit 25 is set, else a superscript number (0 to 15).
    static std::uint32_t codeForGCVSName(QStringView text);
    static QString nameWithGCVSCode(std::uint32_t code);

    // Planetary nebulae "PK 064+05.1": 65536 × longitude (15 bits) + 256 × latitude (8 bits) +
    // decimal (8 bits), bit 31 for a negative latitude. Printed "PK %03d%c%02d.%d".
    static std::uint32_t codeForCGPNName(QStringView text);
    static QString nameWithCGPNCode(std::uint32_t code);

    // Washington Double Stars "WDS 12345+6789": 65536 × first number + the signed second number's
    // low 16 bits, each part a signed half-word. Printed "WDS %05d%+04d".
    static std::uint32_t codeForWDSName(QStringView text);
    static QString nameWithWDSCode(std::uint32_t code);

    // "Gaia 1234567890123456789", "Gaia DR2 1234567890123456789": the source id. Printed
    // "Gaia DR2 %llu".
    static std::uint64_t codeForGaiaName(QStringView text);
    static QString nameWithGaiaCode(std::uint64_t code);

    // "TYC 4514-1512-1": n1 (1 to 9537) + 16384 × n2 (1 to 12121) + 268435456 × n3 (1 to 3).
    static std::uint32_t codeForTychoName(QStringView text);
    static QString nameWithTychoCode(std::uint32_t code);

    // Plain catalogue numbers, at least 1 and within the family's width: "HR %d", "HD %d",
    // "SAO %d", "ADS %d", "HIP %d", "UGC %d", "3C %d" (3C: 1 to 471).
    static std::uint16_t codeForHRName(QStringView text);
    static QString nameWithHRCode(std::uint16_t code);
    static std::uint32_t codeForHDName(QStringView text);
    static QString nameWithHDCode(std::uint32_t code);
    static std::uint32_t codeForSAOName(QStringView text);
    static QString nameWithSAOCode(std::uint32_t code);
    static std::uint16_t codeForADSName(QStringView text);
    static QString nameWithADSCode(std::uint16_t code);
    static std::uint32_t codeForHIPName(QStringView text);
    static QString nameWithHIPCode(std::uint32_t code);
    static std::uint16_t codeForUGCName(QStringView text);
    static QString nameWithUGCCode(std::uint16_t code);
    static std::uint16_t codeFor3CName(QStringView text);
    static QString nameWith3CCode(std::uint16_t code);

    // Bayer "alpha Cen", "α Cen", "alf Centaurus", "alpha2 Cen": constellation (by abbreviation,
    // then name, then genitive) + 89 × letter number + 89 × 65 × superscript; the letter spelled
    // exactly as in the Bayer table. Printed with the letter's first spelling: "α2 Cen".
    static std::uint16_t codeForBayerName(QStringView text);
    static QString nameWithBayerCode(std::uint16_t code);

    // Flamsteed "61 Cyg", "61 Cygni": constellation + 89 × number (at least 1). Printed "%d %@".
    static std::uint16_t codeForFlamsteedName(QStringView text);
    static QString nameWithFlamsteedCode(std::uint16_t code);

    // Durchmusterung "BD+05 1668", "CD-30 1234", "CPD-60 100" (prefix in any case; CoD counts as
    // CD, CPD as CP): ±((offset + zone) × 100000 + number), offsets 0 BD, 100 CD, 200 CP; the zone
    // has two digits, the number 1 to 99999. Printed with the prefix the magnitude implies.
    static std::int32_t codeForDMName(QStringView text);
    static QString nameWithDMCode(std::int32_t code);

    // "MCG-02-33-015": ±(zone × 100000 + field × 1000 + number), an absent sign counting as "+".
    static std::int32_t codeForMCGName(QStringView text);
    static QString nameWithMCGCode(std::int32_t code);

    // "Arp 244", "APG 244": printed "APG %d". "Mrk 421", "MKN 421": printed "Mrk %d".
    static std::uint16_t codeForARPName(QStringView text);
    static QString nameWithARPCode(std::uint16_t code);
    static std::uint16_t codeForMKNName(QStringView text);
    static QString nameWithMKNCode(std::uint16_t code);

    // Hickson compact groups "HCG 92", "HCG 92C", "HCG 92c": number (1 to 100) + 256 × (letter −
    // 64); the letter keeps the case it was typed with.
    static std::uint16_t codeForHCGName(QStringView text);
    static QString nameWithHCGCode(std::uint16_t code);

    // Build the letter tables (Bayer: 108 spellings of 64 letter numbers; GCVS: 441 spellings).
    // Every Bayer and GCVS rule calls these first; calling them again does nothing.
    static void initializeBayer();
    static void initializeGCVS();

private:
    std::uint8_t m_type = 0;
    std::uint64_t m_u64 = 0;
    QString m_text;
};

} // namespace nl
