/*
 * Translates object designations between text and compact integer codes, in both directions.
 * `withName` hands the text to the parser of the requested type, which matches a regular
 * expression, checks each number against the room its code has, and packs the parts into one
 * integer, with 0 standing for text that is no valid designation. `name` narrows the stored
 * integer and unpacks it into the printed form, so each `codeFor…` and `nameWith…` pair must keep
 * the same bit or base layout. `normalizeName` runs both steps in turn. The Bayer and
 * variable-star parsers also use letter tables that are built once on first use and only read
 * afterwards.
 */
#include "catalogs/CatalogObjectIdentifier.h"

#include "catalogs/Constellation.h"

#include <array>
#include <limits>
#include <vector>

#include <QHash>
#include <QRegularExpression>

namespace nl {

namespace {

// ---------------------------------------------------------------------------------------------
// Patterns

enum Pattern {
    kMessierPattern,
    kNGCICPattern,
    kPGCPattern,
    kGCVSPattern,
    kPKPattern,
    kWDSPattern,
    kGaiaPattern,
    kTychoPattern,
    kHRPattern,
    kHDPattern,
    kSAOPattern,
    kADSPattern,
    kHIPPattern,
    kUGCPattern,
    k3CPattern,
    kBayerPattern,
    kFlamsteedPattern,
    kDMPattern,
    kMCGPattern,
    kArpPattern,
    kMrkPattern,
    kHCGPattern,
    // Must stay last: its value is the length of both the pattern table and the compiled set.
    kPatternCount
};

struct PatternSpec {
    const char16_t* text;
    bool caseSensitive;
};

// Indexed by `Pattern`, so the rows must keep the order of that enum; a row left out would shift
// the later ones and leave a null text at the end. `plainNumber` relies on group 1 being the
// prefix and group 2 the digits. The variable-star and Bayer rows are case-sensitive because case
// carries meaning there: the component class `[A-B]` must not take a lower-case letter, or "RR
// Lyra" would read as component "a" of "RR Lyr".
constexpr std::array<PatternSpec, kPatternCount> kPatternSpecs = {{
    {u"^(M|Messier)\\s*(\\d+)$", false},
    {u"^(NGC|IC)\\s*(\\d+)([A-Z]?)\\s*(\\d?)$", false},
    {u"^(PGC|LEDA)\\s*(\\d+)$", false},
    {u"^([αβγδεζηθικλμνξοπρστυφχψωA-Za-z]*\\.?)\\s*(\\d*)\\s*([A-Za-z]{3})\\s*([A-B]?)$", true},
    {u"^(PK)\\s*(\\d+)([-+])(\\d+)\\.(\\d+)$", false},
    {u"^(WDS)[-]?\\s*(\\d+)([-+]\\d+)$", false},
    {u"^(Gaia|Gaia DR2)\\s*(\\d+)$", false},
    {u"^(TYC)\\s*(\\d+)-(\\d+)-(\\d+)$", false},
    {u"^(HR)\\s*(\\d+)$", false},
    {u"^(HD)\\s*(\\d+)$", false},
    {u"^(SAO)\\s*(\\d+)$", false},
    {u"^(ADS)\\s*(\\d+)$", false},
    {u"^(HIP)\\s*(\\d+)$", false},
    {u"^(UGC)\\s*(\\d+)$", false},
    {u"^(3C)\\s*(\\d+)$", false},
    {u"^([αβγδεζηθικλμνξοπρστυφχψωA-Za-z]*)\\s*(\\d*)\\s*([A-Za-z]{3,})$", true},
    {u"^(\\d*)\\s*([A-Za-z]{3,})$", false},
    {u"^(BD|CD|CoD|CP|CPD)\\s*([-+])(\\d{2})\\s*(\\d+)$", false},
    {u"^(MCG)\\s*([-+]?)(\\d{1,2})-(\\d{1,2})-(\\d{1,3})$", false},
    {u"^(Arp|APG)\\s*(\\d+)$", false},
    {u"^(MKN|MRK)\\s*(\\d+)$", false},
    {u"^(HCG|Hick)\\s*(\\d+)([A-Z]?)$", false},
}};

// QRegularExpression is reentrant, not thread-safe: each thread compiles its own set once.
struct CompiledPatterns {
    std::array<QRegularExpression, kPatternCount> expressions;

    // Compiles the rows in index order, so that a `Pattern` value selects its own expression.
    CompiledPatterns() {
        for (std::size_t i = 0; i < kPatternCount; ++i) {
            // With Unicode properties `\d` and `\s` go beyond ASCII, so other decimal digits and a
            // no-break space also match; `digitsValue` therefore converts through
            // `QChar::digitValue` and not by subtracting '0'.
            QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
            if (!kPatternSpecs[i].caseSensitive)
                options |= QRegularExpression::CaseInsensitiveOption;
            // The whole text must match: "$" alone would also accept a trailing newline.
            expressions[i] = QRegularExpression(
                QRegularExpression::anchoredPattern(QString::fromUtf16(kPatternSpecs[i].text)), options);
            // Checked in debug builds only; elsewhere an expression that fails to compile matches
            // nothing, and the names of its family would all be refused.
            Q_ASSERT(expressions[i].isValid());
        }
    }
};

// The match of a pattern against the whole text; invalid when it does not match.
QRegularExpressionMatch matchWhole(Pattern pattern, QStringView text) {
    // Built at the first match on each thread and kept until that thread ends. The returned match
    // refers to the caller's characters without copying them, so `text` must outlive the match and
    // the views captured from it.
    thread_local const CompiledPatterns compiled;
    return compiled.expressions[pattern].match(text);
}

// ---------------------------------------------------------------------------------------------
// Numbers

// The value of a run of decimal digits (any Unicode decimal digits); 0 for an empty run; none when
// it does not fit 64 bits.
std::optional<std::uint64_t> digitsValue(QStringView digits) {
    std::uint64_t value = 0;
    for (const QChar c : digits) {
        // `digitValue` gives -1 for anything but a decimal digit. Digits outside the basic plane
        // arrive as two surrogates, which also give -1, so such a number is refused.
        const int digit = c.digitValue();
        if (digit < 0)
            return std::nullopt;
        // Tests before multiplying, since unsigned overflow would wrap silently. At value
        // 1844674407370955161 a digit 5 still passes and gives 18446744073709551615, the largest
        // 64-bit value; a digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - std::uint64_t(digit)) / 10)
            return std::nullopt;
        value = value * 10 + std::uint64_t(digit);
    }
    return value;
}

// The number of a captured group when it lies in [minimum, maximum]; none otherwise.
std::optional<std::uint64_t> number(const QRegularExpressionMatch& match, int group, std::uint64_t minimum,
                                    std::uint64_t maximum) {
    // An empty optional group counts as 0, so a minimum of 1 also makes the digits compulsory, as
    // for the number of a Flamsteed name.
    const auto value = digitsValue(match.capturedView(group));
    if (!value || *value < minimum || *value > maximum)
        return std::nullopt;
    return value;
}

// A plain catalogue number: "<prefix> <n>" with minimum ≤ n ≤ maximum; 0 when not valid.
std::uint64_t plainNumber(Pattern pattern, QStringView text, std::uint64_t maximum) {
    const auto match = matchWhole(pattern, text);
    if (!match.hasMatch())
        return 0;
    // The minimum is 1 because 0 already means "not valid" to the callers. The upper bound must
    // fit the type that the caller casts to, or the cast would cut off high bits.
    return number(match, 2, 1, maximum).value_or(0);
}

constexpr std::uint64_t kU16Max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The values pass through C varargs, so each must have the type its conversion expects: the
// callers cast narrow or 64-bit values to int for `%d` and pass 32-bit unsigned codes to `%u`.
QString format(const char* text, auto... values) {
    return QString::asprintf(text, values...);
}

// The constellation of a Bayer or Flamsteed designation: by abbreviation, then name, then genitive.
std::int32_t constellationCode(QStringView text) {
    // A code of 0 means "unknown" and moves on to the next lookup; when the genitive is unknown
    // too, that 0 reaches the caller, which refuses the name.
    if (const auto code = Constellation::codeForAbbreviation(text))
        return code;
    if (const auto code = Constellation::codeForName(text))
        return code;
    return Constellation::codeForGenitive(text);
}

// ---------------------------------------------------------------------------------------------
// Letter tables: spelling → number, and number → first spelling in table order.

struct LetterTable {
    // Keys are case-sensitive, as capital and small letters can be different designations: the
    // Bayer table gives "A" the number 25 and "a" the number 49.
    QHash<QString, int> numberBySpelling;
    // Holds the form used for printing. The first spelling added for a number stays, so the order
    // of the `add` calls decides how a code is printed: "alpha" and "alp" both come back as "α".
    QHash<int, QString> firstSpelling;
    int spellingCount = 0;

    void add(int number, const QString& spelling) {
        ++spellingCount;
        numberBySpelling.insert(spelling, number);
        if (!firstSpelling.contains(number))
            firstSpelling.insert(number, spelling);
    }
    // 0 means an unknown spelling, which is why the numbers given to `add` start at 1.
    int number(const QString& spelling) const { return numberBySpelling.value(spelling, 0); }
};

// The Greek letters 1 to 24 with their spellings, the first being the printed one.
const std::array<std::vector<const char16_t*>, 24>& greekSpellings() {
    // The position in the array sets the letter's number, and so the codes built from it: entries
    // may gain spellings at the end but must not be reordered. The dotted forms "mu.", "nu." and
    // "pi." can only be reached through the variable-star pattern, which allows a dot after the
    // letters; the Bayer pattern does not.
    static const std::array<std::vector<const char16_t*>, 24> spellings = {{
        {u"α", u"alpha", u"alp", u"alf"},
        {u"β", u"beta", u"bet"},
        {u"γ", u"gamma", u"gam"},
        {u"δ", u"delta", u"del"},
        {u"ε", u"epsilon", u"eps"},
        {u"ζ", u"zeta", u"zet"},
        {u"η", u"eta"},
        {u"θ", u"theta", u"the", u"tet"},
        {u"ι", u"iota", u"iot"},
        {u"κ", u"kappa", u"kap"},
        {u"λ", u"lambda", u"lam"},
        {u"μ", u"mu", u"mu."},
        {u"ν", u"nu", u"nu."},
        {u"ξ", u"xi", u"ksi"},
        {u"ο", u"omicron", u"omi"},
        {u"π", u"pi", u"pi."},
        {u"ρ", u"rho"},
        {u"σ", u"sigma", u"sig"},
        {u"τ", u"tau"},
        {u"υ", u"upsilon", u"ups"},
        {u"φ", u"phi"},
        {u"χ", u"chi"},
        {u"ψ", u"psi"},
        {u"ω", u"omega", u"ome"},
    }};
    return spellings;
}

// Numbers run from 1 to 64 without gaps: 24 Greek letters, then 40 Latin ones. The Bayer code
// stores them in base 65, so a further letter would need a new base and would change the existing
// codes.
const LetterTable& bayerTable() {
    static const LetterTable table = [] {
        LetterTable t;
        const auto& greek = greekSpellings();
        for (std::size_t i = 0; i < greek.size(); ++i) {
            for (const char16_t* spelling : greek[i])
                t.add(int(i + 1), QString::fromUtf16(spelling));
        }
        // Letter numbers 25 to 64: single Latin letters.
        const QString latin = QStringLiteral("AbcdefghiklmnopqrstuwxyzaBCDEGHIjJKFLMOv");
        // The position in the string is the number, so the order is part of the code: "A" is 25,
        // "b" is 26 and the final "v" is 64.
        for (qsizetype i = 0; i < latin.size(); ++i)
            t.add(int(25 + i), QString(latin[i]));
        return t;
    }();
    return table;
}

// Maps the letter part of a variable-star name to the star number stored in its code. Numbers 1 to
// 334 are the letter designations; from 335 on a star is named "V" and its number, which is why
// the parser refuses "V334" and the printer falls back to that form for numbers missing here.
const LetterTable& gcvsTable() {
    static const LetterTable table = [] {
        LetterTable t;
        // Argelander designations: R … Z (1 to 9), RR … RZ, SS … SZ, … ZZ (10 to 54), then AA … AZ,
        // BB … BZ, … QQ … QZ (55 to 334), the letter J never used.
        int number = 1;
        for (char16_t c = u'R'; c <= u'Z'; ++c)
            t.add(number++, QString(QChar(c)));
        // Starting the second letter at the first one skips pairs in falling order, such as "SR".
        // The pairs number 9 + 8 + … + 1 = 45, from "RR" as 10 to "ZZ" as 54.
        for (char16_t first = u'R'; first <= u'Z'; ++first) {
            for (char16_t second = first; second <= u'Z'; ++second)
                t.add(number++, QString(QChar(first)) + QChar(second));
        }
        // The sixteen first letters, A to Q without J, have 25 down to 10 partners, 280 pairs in
        // all. Added to the 54 before them they end at 334, so the counter stands at 335, as
        // asserted below.
        for (char16_t first = u'A'; first <= u'Q'; ++first) {
            if (first == u'J')
                continue;
            for (char16_t second = first; second <= u'Z'; ++second) {
                if (second != u'J')
                    t.add(number++, QString(QChar(first)) + QChar(second));
            }
        }
        Q_ASSERT(number == 335);
        // Greek letters 9001 to 9024: the Bayer spellings, "khi" for chi, one capitalised form.
        static constexpr std::array<const char16_t*, 24> capitalised = {
            u"Alp", u"Bet", u"Gam", u"Del", u"Eps", u"Zet", u"Eta", u"The", u"Iot", u"Kap", u"Lam", u"Mu",
            u"Nu",  u"Xi",  u"Omi", u"Pi",  u"Rho", u"Sig", u"Tau", u"Ups", u"Phi", u"Chi", u"Psi", u"Ome"};
        const auto& greek = greekSpellings();
        for (std::size_t i = 0; i < greek.size(); ++i) {
            const int letter = 9001 + int(i);
            for (const char16_t* spelling : greek[i])
                t.add(letter, QString::fromUtf16(spelling));
            // Index 21 is chi, number 9022. The extra spelling comes after those of the Greek
            // list, so the code still prints as "χ".
            if (i == 21)
                t.add(letter, QStringLiteral("khi"));
            t.add(letter, QString::fromUtf16(capitalised[i]));
        }
        // Single letters: 9100 + alphabet position in lower case, 9200 + position in upper case.
        for (const char16_t c : std::u16string_view(u"bcdgilou"))
            t.add(9100 + (c - u'a' + 1), QString(QChar(c)));
        // Shares number 9121 with "u", the 21st letter, which was added just before and stays the
        // printed form.
        t.add(9121, QStringLiteral("u."));
        for (const char16_t c : std::u16string_view(u"BLNPQ"))
            t.add(9200 + (c - u'A' + 1), QString(QChar(c)));
        return t;
    }();
    return table;
}

// ---------------------------------------------------------------------------------------------
// Code widths of the families, by type.

std::optional<std::uint64_t> codeForType(std::uint8_t type, QStringView text) {
    using T = CatalogObjectIdentifier;
    // Two outcomes mean failure: none for a type that has no numeric code, and 0 for text that the
    // type's parser refuses. `withName` turns both into none. NGC and IC share a parser whose code
    // records the catalogue in its top bit, so the parser alone does not check the requested type.
    switch (type) {
    case T::Messier:
        return T::codeForMName(text);
    case T::NGC:
    case T::IC:
        return T::codeForNGCICName(text);
    case T::PGC:
        return T::codeForPGCName(text);
    case T::GCVS:
        return T::codeForGCVSName(text);
    case T::PK:
        return T::codeForCGPNName(text);
    case T::WDS:
        return T::codeForWDSName(text);
    case T::GaiaDR2:
        return T::codeForGaiaName(text);
    case T::Tycho:
        return T::codeForTychoName(text);
    case T::HR:
        return T::codeForHRName(text);
    case T::HD:
        return T::codeForHDName(text);
    case T::SAO:
        return T::codeForSAOName(text);
    case T::ADS:
        return T::codeForADSName(text);
    case T::HIP:
        return T::codeForHIPName(text);
    case T::Bayer:
        return T::codeForBayerName(text);
    case T::Flamsteed:
        return T::codeForFlamsteedName(text);
    case T::DM:
        // Widened through a signed type, so a southern zone keeps its sign in all 64 bits; `name`
        // goes back through the low 32 bits, which hold the same negative number.
        return std::uint64_t(std::int64_t(T::codeForDMName(text)));
    case T::UGC:
        return T::codeForUGCName(text);
    case T::MCG:
        return std::uint64_t(std::int64_t(T::codeForMCGName(text)));
    case T::Arp:
        return T::codeForARPName(text);
    case T::Mrk:
        return T::codeForMKNName(text);
    case T::HCG:
        return T::codeForHCGName(text);
    case T::ThreeC:
        return T::codeFor3CName(text);
    default:
        return std::nullopt;
    }
}

// These types keep their name as text, with a numeric code of 0, so they bypass the parsers and
// the rule that 0 is not valid.
bool isTextType(std::uint8_t type) {
    using T = CatalogObjectIdentifier;
    return type == T::ProperName1 || type == T::ProperName2 || type == T::ProperName3 ||
           type == T::SolarSystemBody;
}

} // namespace

// -------------------------------------------------------------------------------------------------
// Identifiers

std::optional<CatalogObjectIdentifier> CatalogObjectIdentifier::withName(std::uint8_t type,
                                                                         QStringView text) {
    // Text types accept whatever they are given, the empty string included, and never yield none.
    if (isTextType(type)) {
        CatalogObjectIdentifier identifier(type, 0);
        identifier.setName(text.toString());
        return identifier;
    }
    auto code = codeForType(type, text);
    if (!code)
        return std::nullopt;
    // The shared parser accepts both prefixes, so the one asked for is checked here; without this
    // "IC 10" would pass as an NGC identifier.
    if (type == NGC || type == IC) {
        const QString upper = text.toString().toUpper();
        if (!upper.startsWith(type == NGC ? QLatin1StringView("NGC") : QLatin1StringView("IC")))
            code = 0;
    }
    if (*code == 0)
        return std::nullopt;
    return CatalogObjectIdentifier(type, *code);
}

std::optional<QString> CatalogObjectIdentifier::name() const {
    // Each case narrows the 64-bit value to the width its family's parser returns; Gaia uses all
    // 64 bits.
    const std::uint64_t c = m_u64;
    switch (m_type) {
    case Messier:
        return nameWithMCode(std::uint8_t(c));
    case NGC:
    case IC:
        return nameWithNGCICCode(std::uint32_t(c));
    case PGC:
        return nameWithPGCCode(std::uint32_t(c));
    case GCVS:
        return nameWithGCVSCode(std::uint32_t(c));
    case PK:
        return nameWithCGPNCode(std::uint32_t(c));
    case WDS:
        return nameWithWDSCode(std::uint32_t(c));
    case GaiaDR2:
        return nameWithGaiaCode(c);
    case Tycho:
        return nameWithTychoCode(std::uint32_t(c));
    case HR:
        return nameWithHRCode(std::uint16_t(c));
    case HD:
        return nameWithHDCode(std::uint32_t(c));
    case SAO:
        return nameWithSAOCode(std::uint32_t(c));
    case ADS:
        return nameWithADSCode(std::uint16_t(c));
    case HIP:
        return nameWithHIPCode(std::uint32_t(c));
    case Bayer:
        return nameWithBayerCode(std::uint16_t(c));
    case Flamsteed:
        return nameWithFlamsteedCode(std::uint16_t(c));
    case DM:
        return nameWithDMCode(std::int32_t(std::uint32_t(c)));
    case UGC:
        return nameWithUGCCode(std::uint16_t(c));
    case MCG:
        return nameWithMCGCode(std::int32_t(std::uint32_t(c)));
    case Arp:
        return nameWithARPCode(std::uint16_t(c));
    case Mrk:
        return nameWithMKNCode(std::uint16_t(c));
    case HCG:
        return nameWithHCGCode(std::uint16_t(c));
    case ThreeC:
        return nameWith3CCode(std::uint16_t(c));
    default:
        if (isTextType(m_type))
            return m_text;
        return std::nullopt;
    }
}

QString CatalogObjectIdentifier::normalizeName(QStringView text) {
    // Tries the types in numeric order and stops at the first that accepts the text, so the lower
    // type number wins when a text suits several. For example "messier 31" becomes "M 31". The
    // patterns allow no leading blanks, so the caller has to trim the text.
    for (int type = Messier; type <= ThreeC; ++type) {
        if (const auto identifier = withName(std::uint8_t(type), text))
            return identifier->name().value_or(QString());
    }
    return text.toString(); // what the solar-system type, which takes any text, would print
}

// -------------------------------------------------------------------------------------------------
// Messier, NGC/IC, PGC

std::uint8_t CatalogObjectIdentifier::codeForMName(QStringView text) {
    return std::uint8_t(plainNumber(kMessierPattern, text, 110));
}

QString CatalogObjectIdentifier::nameWithMCode(std::uint8_t code) {
    return format("M %d", int(code));
}

// Packs the number in bits 0 to 12, a suffix letter in bits 13 to 17, a suffix digit from bit 18
// and the IC flag in bit 31. "NGC 1234A" gives 1234 + 8192 = 9426, and "IC 10" gives 0x8000000A.
std::uint32_t CatalogObjectIdentifier::codeForNGCICName(QStringView text) {
    const auto match = matchWhole(kNGCICPattern, text);
    if (!match.hasMatch())
        return 0;
    // 0 is let through here, but a bare "NGC 0" then packs to 0 and so counts as not valid.
    const auto n = number(match, 2, 0, 8191); // 13 bits
    if (!n)
        return 0;
    std::uint64_t code = *n;
    if (const QStringView letter = match.capturedView(3); !letter.isEmpty()) {
        const std::uint64_t term = letter.front().unicode() - 64u; // 'A' is 1; 'a' (33) is too wide
        if (letter.front().unicode() < 64 || term > 31)
            return 0;
        code += 8192 * term;
    }
    if (const QStringView digit = match.capturedView(4); !digit.isEmpty())
        code += 262144 * std::uint64_t(digit.front().digitValue());
    if (match.capturedView(1).compare(QLatin1StringView("IC"), Qt::CaseInsensitive) == 0)
        code |= 1u << 31;
    return std::uint32_t(code);
}

QString CatalogObjectIdentifier::nameWithNGCICCode(std::uint32_t code) {
    QString name = (code & (1u << 31)) ? QStringLiteral("IC ") : QStringLiteral("NGC ");
    name += QString::number(code & 0x1FFF);
    // A letter field of 0 means no suffix; otherwise adding 64 undoes the packing, as 1 + 64 is
    // 65, "A".
    if (const std::uint32_t letter = (code >> 13) & 0x1F)
        name += QChar(char16_t(letter + 64));
    if (const std::uint32_t digit = (code >> 18) & 0x1F)
        name += format("-%d", int(digit));
    return name;
}

std::uint32_t CatalogObjectIdentifier::codeForPGCName(QStringView text) {
    return std::uint32_t(plainNumber(kPGCPattern, text, kU32Max));
}

QString CatalogObjectIdentifier::nameWithPGCCode(std::uint32_t code) {
    // Both accepted prefixes share one code, so "PGC 2557" is printed as "LEDA 2557".
    return format("LEDA %u", code);
}

// -------------------------------------------------------------------------------------------------
// GCVS

std::uint32_t CatalogObjectIdentifier::codeForGCVSName(QStringView text) {
    // Packs the constellation in bits 0 to 6, the star number in bits 7 to 20, a superscript or
    // component in bits 21 to 24, and in bit 25 whether those four bits hold a component. "RR Lyr"
    // has star number 10 and so gives 10 × 128 = 1280 plus the constellation code.
    initializeGCVS();
    const auto match = matchWhole(kGCVSPattern, text);
    if (!match.hasMatch())
        return 0;
    const std::int32_t constellation = Constellation::codeForAbbreviation(match.capturedView(3));
    if (constellation == 0)
        return 0;
    const auto numberPart = digitsValue(match.capturedView(2));
    if (!numberPart)
        return 0;
    const QStringView componentText = match.capturedView(4);
    // The pattern admits only "A" or "B", so this is 1 or 2, and 0 when no component is given.
    const std::uint32_t component = componentText.isEmpty() ? 0 : componentText.front().unicode() - u'A' + 1;
    const QString letters = match.captured(1);

    std::uint32_t star = 0;
    std::uint32_t extra = 0; // bits 21 to 24
    // "V" followed by a number is a numbered variable, but "V" alone is the letter designation
    // with star number 5, so a missing number (0) must go to the table instead.
    if (letters.toUpper() == QLatin1StringView("V") && *numberPart >= 1) {
        if (*numberPart < 335 || *numberPart > 9999)
            return 0;
        star = std::uint32_t(*numberPart);
        extra = component;
    } else {
        const LetterTable& table = gcvsTable();
        // The exact spelling comes first, since "b" (9102) and "B" (9202) are different stars;
        // only a spelling the table lacks is tried in capitals, so that "rr" finds "RR".
        int found = table.number(letters);
        if (found == 0)
            found = table.number(letters.toUpper());
        if (found == 0)
            return 0;
        star = std::uint32_t(found);
        // Component and superscript share the same four bits, and a component takes them.
        if (component != 0) {
            extra = component;
        } else {
            if (*numberPart > 15) // the superscript has four bits
                return 0;
            extra = std::uint32_t(*numberPart);
        }
    }
    return std::uint32_t(constellation) | (star << 7) | (extra << 21) | (component != 0 ? 1u << 25 : 0u);
}

QString CatalogObjectIdentifier::nameWithGCVSCode(std::uint32_t code) {
    initializeGCVS();
    const int star = int((code >> 7) & 0x3FFF);
    const std::uint32_t extra = (code >> 21) & 0xF;
    // Numbers without a letter spelling are printed as "V" with at least four digits, so 335
    // becomes "V0335"; the parser reads the leading zero back without change.
    QString designation = gcvsTable().firstSpelling.value(star);
    if (designation.isEmpty())
        designation = format("V%04d", star);
    const QString constellation = Constellation::abbreviationWithCode(std::int32_t(code & 0x7F));
    if (code & (1u << 25)) {
        const QString componentText = extra != 0 ? QString(QChar(char16_t(extra + 64))) : QString();
        return designation + u' ' + constellation + u' ' + componentText;
    }
    const QString superscript = extra != 0 ? QString::number(extra) : QString();
    return designation + superscript + u' ' + constellation;
}

// -------------------------------------------------------------------------------------------------
// PK, WDS, Gaia, Tycho

std::uint32_t CatalogObjectIdentifier::codeForCGPNName(QStringView text) {
    const auto match = matchWhole(kPKPattern, text);
    if (!match.hasMatch())
        return 0;
    // Longitude takes bits 16 to 30, latitude bits 8 to 15 and the decimal the low byte, with the
    // sign in bit 31. "PK 64+5.1" gives 4194304 + 1280 + 1 = 4195585 and prints as "PK 064+05.1".
    // The sign needs its own bit because the latitude may be 0.
    const auto longitude = number(match, 2, 0, 0x7FFF); // bits 16 to 30
    const auto latitude = number(match, 4, 0, 0xFF);
    const auto decimal = number(match, 5, 0, 0xFF);
    if (!longitude || !latitude || !decimal)
        return 0;
    std::uint32_t code = std::uint32_t((*longitude << 16) | (*latitude << 8) | *decimal);
    if (match.capturedView(3) == u"-")
        code |= 1u << 31;
    return code;
}

QString CatalogObjectIdentifier::nameWithCGPNCode(std::uint32_t code) {
    return format("PK %03d%c%02d.%d", int((code >> 16) & 0x7FFF), (code & (1u << 31)) ? '-' : '+',
                  int((code >> 8) & 0xFF), int(code & 0xFF));
}

std::uint32_t CatalogObjectIdentifier::codeForWDSName(QStringView text) {
    const auto match = matchWhole(kWDSPattern, text);
    if (!match.hasMatch())
        return 0;
    // Both parts are printed as signed half-words.
    const auto first = number(match, 2, 0, 0x7FFF);
    const QStringView signedSecond = match.capturedView(3);
    const bool negative = signedSecond.front() == u'-';
    const auto second = digitsValue(signedSecond.mid(1));
    // The range is checked before the conversion to 32 bits below, so the negation cannot
    // overflow. A negative half-word reaches one further than a positive one, hence the two
    // limits.
    if (!first || !second || *second > (negative ? 0x8000u : 0x7FFFu))
        return 0;
    const std::int32_t secondValue = negative ? -std::int32_t(*second) : std::int32_t(*second);
    // The mask keeps the sign extension of a negative second part out of the upper half: -1643 is
    // stored as 63893, and the 16-bit cast in `nameWithWDSCode` turns it back into -1643.
    return std::uint32_t(*first << 16) | (std::uint32_t(secondValue) & 0xFFFF);
}

QString CatalogObjectIdentifier::nameWithWDSCode(std::uint32_t code) {
    return format("WDS %05d%+04d", int(std::int16_t(std::uint16_t(code >> 16))),
                  int(std::int16_t(std::uint16_t(code & 0xFFFF))));
}

std::uint64_t CatalogObjectIdentifier::codeForGaiaName(QStringView text) {
    return plainNumber(kGaiaPattern, text, std::numeric_limits<std::uint64_t>::max());
}

QString CatalogObjectIdentifier::nameWithGaiaCode(std::uint64_t code) {
    return QStringLiteral("Gaia DR2 ") + QString::number(code);
}

std::uint32_t CatalogObjectIdentifier::codeForTychoName(QStringView text) {
    const auto match = matchWhole(kTychoPattern, text);
    if (!match.hasMatch())
        return 0;
    // The first two limits lie below 16384, so each number fits 14 bits, and the third starts at
    // bit 28. "TYC 1-2-3" gives 1 + 32768 + 805306368 = 805339137.
    const auto n1 = number(match, 2, 1, 9537);
    const auto n2 = number(match, 3, 1, 12121);
    const auto n3 = number(match, 4, 1, 3);
    if (!n1 || !n2 || !n3)
        return 0;
    return std::uint32_t(*n1 + 16384 * *n2 + 268435456 * *n3);
}

QString CatalogObjectIdentifier::nameWithTychoCode(std::uint32_t code) {
    return format("TYC %d-%d-%d", int(code & 0x3FFF), int((code >> 14) & 0x3FFF), int(code >> 28));
}

// -------------------------------------------------------------------------------------------------
// Plain catalogue numbers

std::uint16_t CatalogObjectIdentifier::codeForHRName(QStringView text) {
    // The limit matters for the cast: without it "HR 65537" would wrap to 1 and name another star.
    return std::uint16_t(plainNumber(kHRPattern, text, kU16Max));
}
QString CatalogObjectIdentifier::nameWithHRCode(std::uint16_t code) {
    return format("HR %d", int(code));
}

std::uint32_t CatalogObjectIdentifier::codeForHDName(QStringView text) {
    return std::uint32_t(plainNumber(kHDPattern, text, kU32Max));
}
QString CatalogObjectIdentifier::nameWithHDCode(std::uint32_t code) {
    return format("HD %u", code);
}

std::uint32_t CatalogObjectIdentifier::codeForSAOName(QStringView text) {
    return std::uint32_t(plainNumber(kSAOPattern, text, kU32Max));
}
QString CatalogObjectIdentifier::nameWithSAOCode(std::uint32_t code) {
    return format("SAO %u", code);
}

std::uint16_t CatalogObjectIdentifier::codeForADSName(QStringView text) {
    return std::uint16_t(plainNumber(kADSPattern, text, kU16Max));
}
QString CatalogObjectIdentifier::nameWithADSCode(std::uint16_t code) {
    return format("ADS %d", int(code));
}

std::uint32_t CatalogObjectIdentifier::codeForHIPName(QStringView text) {
    return std::uint32_t(plainNumber(kHIPPattern, text, kU32Max));
}
QString CatalogObjectIdentifier::nameWithHIPCode(std::uint32_t code) {
    return format("HIP %u", code);
}

std::uint16_t CatalogObjectIdentifier::codeForUGCName(QStringView text) {
    return std::uint16_t(plainNumber(kUGCPattern, text, kU16Max));
}
QString CatalogObjectIdentifier::nameWithUGCCode(std::uint16_t code) {
    return format("UGC %d", int(code));
}

std::uint16_t CatalogObjectIdentifier::codeFor3CName(QStringView text) {
    // The limit is the highest number accepted, well below what the 16-bit code could hold.
    return std::uint16_t(plainNumber(k3CPattern, text, 471));
}
QString CatalogObjectIdentifier::nameWith3CCode(std::uint16_t code) {
    return format("3C %d", int(code));
}

std::uint16_t CatalogObjectIdentifier::codeForARPName(QStringView text) {
    return std::uint16_t(plainNumber(kArpPattern, text, kU16Max));
}
QString CatalogObjectIdentifier::nameWithARPCode(std::uint16_t code) {
    // Both accepted prefixes share one code, so "Arp 220" is printed as "APG 220".
    return format("APG %d", int(code));
}

std::uint16_t CatalogObjectIdentifier::codeForMKNName(QStringView text) {
    return std::uint16_t(plainNumber(kMrkPattern, text, kU16Max));
}
QString CatalogObjectIdentifier::nameWithMKNCode(std::uint16_t code) {
    return format("Mrk %d", int(code));
}

// -------------------------------------------------------------------------------------------------
// Bayer and Flamsteed

std::uint16_t CatalogObjectIdentifier::codeForBayerName(QStringView text) {
    // The code is constellation + 89 × letter + 5785 × superscript, which can only be undone while
    // the constellation code is below 89 and the letter below 65. "α2" of constellation c gives c
    // + 89 + 11570 = c + 11659. In a name without blanks the last three letters become the
    // constellation, so "alpCen" splits into "alp" and "Cen".
    initializeBayer();
    const auto match = matchWhole(kBayerPattern, text);
    if (!match.hasMatch())
        return 0;
    const std::int32_t constellation = constellationCode(match.capturedView(3));
    const int letter = bayerTable().number(match.captured(1));
    const auto superscript = digitsValue(match.capturedView(2));
    // The superscript is bounded before it is multiplied, as a huge one could wrap around 64 bits
    // and end up as a small code that looks valid.
    if (constellation == 0 || letter == 0 || !superscript || *superscript > kU16Max)
        return 0;
    const std::uint64_t code =
        std::uint64_t(constellation) + 89 * std::uint64_t(letter) + 89 * 65 * *superscript;
    // Sixteen bits do not hold every combination: superscript 11 fits only with the lower letter
    // numbers and 12 not at all, and such names are refused instead of cut.
    return code <= kU16Max ? std::uint16_t(code) : 0;
}

QString CatalogObjectIdentifier::nameWithBayerCode(std::uint16_t code) {
    initializeBayer();
    // Undoes the base 89 and base 65 steps: for c + 11659 q is 131, so the letter is 131 % 65 = 1,
    // "α", and the superscript 131 / 65 = 2. Below 65 there is no superscript.
    const int q = code / 89;
    QString letter = bayerTable().firstSpelling.value(q % 65);
    if (q >= 65)
        letter += QString::number(q / 65);
    return letter + u' ' + Constellation::abbreviationWithCode(code % 89);
}

std::uint16_t CatalogObjectIdentifier::codeForFlamsteedName(QStringView text) {
    const auto match = matchWhole(kFlamsteedPattern, text);
    if (!match.hasMatch())
        return 0;
    const std::int32_t constellation = constellationCode(match.capturedView(2));
    // The digits are optional in the pattern; the minimum of 1 refuses a constellation name on its
    // own.
    const auto n = number(match, 1, 1, kU16Max);
    if (constellation == 0 || !n)
        return 0;
    // The constellation is the remainder of 89 and the number the quotient: "61 Cyg" gives 5429
    // plus the constellation code. Numbers above 736 exceed 16 bits and are refused.
    const std::uint64_t code = std::uint64_t(constellation) + 89 * *n;
    return code <= kU16Max ? std::uint16_t(code) : 0;
}

QString CatalogObjectIdentifier::nameWithFlamsteedCode(std::uint16_t code) {
    return QString::number(code / 89) + u' ' + Constellation::abbreviationWithCode(code % 89);
}

// -------------------------------------------------------------------------------------------------
// DM and MCG

std::int32_t CatalogObjectIdentifier::codeForDMName(QStringView text) {
    const auto match = matchWhole(kDMPattern, text);
    if (!match.hasMatch())
        return 0;
    const QStringView prefix = match.capturedView(1);
    const auto is = [&](const char* p) {
        return prefix.compare(QLatin1StringView(p), Qt::CaseInsensitive) == 0;
    };
    // The pattern admits only five prefixes, so whatever is not BD, CD or CoD is CP or CPD. The
    // offset puts the survey in the hundreds of the zone.
    const std::int64_t offset = is("BD") ? 0 : (is("CD") || is("CoD")) ? 100 : 200;
    const auto zone = number(match, 3, 0, 99);
    const auto n = number(match, 4, 1, 99999); // five digits below the zone
    if (!zone || !n)
        return 0;
    // The decimal digits hold survey, two-digit zone and five-digit number: "CD -45 12" gives
    // -14500012. As the number is at least 1 the magnitude is never 0, so the sign survives even
    // in zone 00, where "BD -00 123" becomes -123.
    const std::int64_t magnitude = (offset + std::int64_t(*zone)) * 100000 + std::int64_t(*n);
    return std::int32_t(match.capturedView(2) == u"-" ? -magnitude : magnitude);
}

QString CatalogObjectIdentifier::nameWithDMCode(std::int32_t code) {
    const std::int64_t magnitude = code < 0 ? -std::int64_t(code) : std::int64_t(code);
    // The survey follows from the magnitude, which stays below 10 million for BD, 20 million for
    // CD and 30 million for CP. The `% 100` below then takes the survey offset off the zone again.
    const char* prefix = magnitude <= 9999999    ? "BD"
                         : magnitude <= 19999999 ? "CD"
                         : magnitude <= 29999999 ? "CP"
                                                 : "";
    return format("%s%c%02d %d", prefix, code < 0 ? '-' : '+', int((magnitude / 100000) % 100),
                  int(magnitude % 100000));
}

std::int32_t CatalogObjectIdentifier::codeForMCGName(QStringView text) {
    const auto match = matchWhole(kMCGPattern, text);
    if (!match.hasMatch())
        return 0;
    const auto zone = number(match, 3, 0, 99);
    const auto field = number(match, 4, 1, 99);
    const auto n = number(match, 5, 1, 999);
    if (!zone || !field || !n)
        return 0;
    // Two digits for the field and three for the number sit below the zone: "MCG -1-2-3" gives
    // -102003 and prints as "MCG-01-02-003". A missing sign counts as plus.
    const std::int64_t magnitude =
        std::int64_t(*zone) * 100000 + std::int64_t(*field) * 1000 + std::int64_t(*n);
    return std::int32_t(match.capturedView(2) == u"-" ? -magnitude : magnitude);
}

QString CatalogObjectIdentifier::nameWithMCGCode(std::int32_t code) {
    const std::int64_t magnitude = code < 0 ? -std::int64_t(code) : std::int64_t(code);
    return format("MCG%c%02d-%02d-%03d", code < 0 ? '-' : '+', int(magnitude / 100000),
                  int((magnitude / 1000) % 100), int(magnitude % 1000));
}

// -------------------------------------------------------------------------------------------------
// HCG

std::uint16_t CatalogObjectIdentifier::codeForHCGName(QStringView text) {
    const auto match = matchWhole(kHCGPattern, text);
    if (!match.hasMatch())
        return 0;
    const auto n = number(match, 2, 1, 100);
    if (!n)
        return 0;
    // The number, at most 100, fills the low byte and the letter, counted from 64, the high byte.
    // "HCG 92A" gives 92 + 256 = 348; a small "a" counts as 33 and gives 8540, so the case of the
    // letter is kept when printed.
    std::uint64_t code = *n;
    if (const QStringView letter = match.capturedView(3); !letter.isEmpty()) {
        if (letter.front().unicode() < 64)
            return 0;
        code += 256 * std::uint64_t(letter.front().unicode() - 64u);
    }
    return code <= kU16Max ? std::uint16_t(code) : 0;
}

QString CatalogObjectIdentifier::nameWithHCGCode(std::uint16_t code) {
    QString name = format("HCG %d", int(code & 0xFF));
    // Numbers alone stay at or below 100, so a code above 255 means that a letter is present.
    if (code > 255)
        name += QChar(char16_t((code >> 8) + 64));
    return name;
}

// -------------------------------------------------------------------------------------------------
// Letter tables

void CatalogObjectIdentifier::initializeBayer() {
    (void)bayerTable();
}

// Forces the table to be built now instead of at the first variable-star name. Repeated calls do
// no further work, and the language makes the first one build it only once, even when threads
// race.
void CatalogObjectIdentifier::initializeGCVS() {
    (void)gcvsTable();
}

} // namespace nl
