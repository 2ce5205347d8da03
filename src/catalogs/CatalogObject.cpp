/*
 * Decodes fixed-size catalog records into objects, merges objects that share a designation, and
 * renders an object as a styled chart label. A 64-bit field mask says which fields a record holds;
 * they follow each other without gaps, in one fixed order. `recordFieldBytes`, `recordLayout` and
 * `fromRecord` each walk that order, so a change to a field's width or place must be made in all
 * three. The decoders do not check lengths: the caller must supply at least `recordFieldBytes`
 * bytes.
 */
#include "catalogs/CatalogObject.h"

#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/formatters/RightAscensionFormatter.h"
#include "platform/StringFormat.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace nl {

namespace {

constexpr bool has(std::uint64_t fields, int bit) {
    return (fields >> bit) & 1;
}
// Fields that take two adjacent mask bits count as present only when both are set; a lone bit adds
// no bytes in any of the walks.
constexpr bool hasPair(std::uint64_t fields, int bit) {
    return has(fields, bit) && has(fields, bit + 1);
}

// Bytes of the designation field of each mask bit 0 to 31 (0: no field).
constexpr std::array<std::uint8_t, 32> kDesignationBytes = {
    1, 4, 4, 4, 4, 4, 4, 8, 4, 2, 4, 4, 2, 4,  2,  2, // 0 … 15
    4, 2, 4, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 32, 32, 32};

// Bits 16 and 18 (DM, MCG) are signed.
constexpr bool isSignedDesignation(int bit) {
    return bit == 16 || bit == 18;
}

// Goes from the last byte to the first, so the bytes 34 12 give 0x1234. Eight bytes is the most
// the result can hold.
std::uint64_t readLE(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

int packedBandCount(std::uint64_t fields) {
    // Each band takes 12 bits, and callers round the total up to whole bytes with (3 * n + 1) / 2:
    // one band takes 2 bytes, two take 3, three take 5 and four take 6.
    return int(has(fields, 45)) + int(has(fields, 46)) + int(has(fields, 47)) + int(has(fields, 48));
}

// A 12-bit two's-complement magnitude in hundredths; 2047 is unknown.
double packedMagnitude(std::uint64_t raw) {
    // The mask lets callers pass a value with further bands above the low 12 bits. 0xF9C is -100
    // and gives magnitude -1.00; 0x7FF is the unknown mark, so 20.46 is the faintest value that
    // can be stored.
    const std::int64_t value = SignExtend(std::int64_t(raw & 0xFFF), 12);
    return value == 2047 ? CatalogObject::kUnknownMagnitude : double(value) / 100.0;
}

// Stored angles count hundredths of an arcsecond, so 360000 is one degree.
double rawAngle(std::uint64_t raw) {
    return double(raw) / 3600.0 / 100.0;
}

// Display rank of the identifier types: the earlier in this list, the earlier the identifier is
// sorted.
constexpr std::array<std::uint8_t, 27> kPriority = {0,  1, 2,  5,  19, 17, 18, 20, 21, 3,  22, 14, 15, 9,
                                                    10, 4, 16, 11, 12, 6,  13, 8,  7,  61, 29, 30, 31};

} // namespace

// Sums the widths of the fields present, which is the least size a record of this mask can have.
std::size_t CatalogObject::recordFieldBytes(std::uint64_t fields) {
    std::size_t bytes = 0;
    for (int bit = 0; bit < 32; ++bit)
        if (has(fields, bit))
            bytes += kDesignationBytes[std::size_t(bit)];
    if (hasPair(fields, AbsolutePosition))
        bytes += 8;
    if (hasPair(fields, ZonePosition))
        bytes += 5;
    if (hasPair(fields, ShortZonePosition))
        bytes += 4;
    bytes += has(fields, Type) + has(fields, Constellation);
    for (int bit : {MajorAxis, MinorAxis, Separation, PositionAngle})
        bytes += has(fields, bit) ? 2 : 0;
    bytes += has(fields, VMagnitudeByte);
    bytes += std::size_t((3 * packedBandCount(fields) + 1) / 2);
    bytes += hasPair(fields, DoubleStarMagnitudes) ? 3 : 0;
    bytes += hasPair(fields, VariableStarRange) ? 3 : 0;
    bytes += has(fields, Period) ? 4 : 0;
    return bytes;
}

// Works out where the position and the V magnitude sit for a given mask, so that `summarizeRecord`
// can go straight to them without decoding the fields before them.
CatalogObject::RecordLayout CatalogObject::recordLayout(std::uint64_t fields) {
    RecordLayout layout;
    std::size_t at = 0;
    for (int bit = 0; bit < 32; ++bit)
        if (has(fields, bit))
            at += kDesignationBytes[std::size_t(bit)];
    // The last position group read stands.
    for (auto [group, bytes] :
         {std::pair{int(AbsolutePosition), 8}, {int(ZonePosition), 5}, {int(ShortZonePosition), 4}}) {
        // The offset moves past each group present, even one that a later group replaces;
        // otherwise the offsets behind it would be wrong.
        if (hasPair(fields, group)) {
            layout.positionGroup = group;
            layout.positionOffset = at;
            at += std::size_t(bytes);
        }
    }
    at += has(fields, Type) + has(fields, Constellation);
    for (int bit : {MajorAxis, MinorAxis, Separation, PositionAngle})
        at += has(fields, bit) ? 2 : 0;
    if (has(fields, VMagnitudeByte)) {
        layout.vBand = VMagnitudeByte;
        layout.vOffset = at;
        at += 1;
    }
    if (has(fields, PackedV)) {
        // The packed V is decoded after the byte and replaces it.
        layout.vBand = PackedV;
        layout.vOffset = at;
        // V occupies the highest 12 bits of the packed group, so the shift drops the bands below
        // it. With B and V present the group has 3 bytes and the shift is 12; with all four bands
        // it has 6 bytes and the shift is 36.
        layout.vShift =
            12 * (int(has(fields, PackedB)) + int(has(fields, PackedR)) + int(has(fields, PackedI)));
        layout.vBytes = (3 * packedBandCount(fields) + 1) / 2;
    }
    return layout;
}

// Must give the same position and V magnitude as `fromRecord` for the same record, since both
// decode them with their own copy of the formulas. Without a position group or a V band, the
// summary keeps its default values.
CatalogObject::Summary CatalogObject::summarizeRecord(const RecordLayout& layout, const RecordFormat& format,
                                                      double zoneSPD, double zoneRA,
                                                      const std::uint8_t* bytes) {
    Summary summary;
    const std::uint8_t* p = bytes + layout.positionOffset;
    switch (layout.positionGroup) {
    // Absolute positions ignore the zone origin; the two zone forms are offsets from it.
    case AbsolutePosition:
        summary.ra = rawAngle(readLE(p, 4));
        summary.spd = rawAngle(readLE(p + 4, 4));
        break;
    case ZonePosition: {
        // 40 bits hold two 20-bit offsets, right ascension in the upper half. The largest offset,
        // 0xFFFFF, is about 2.91 degrees.
        const std::uint64_t v = readLE(p, 5);
        summary.ra = rawAngle(v >> 20) + zoneRA;
        summary.spd = rawAngle(v & 0xFFFFF) + zoneSPD;
        break;
    }
    case ShortZonePosition:
        // In this form the polar distance comes first, unlike in the other two. 16 bits reach
        // about 0.18 degrees from the zone origin.
        summary.spd = rawAngle(readLE(p, 2)) + zoneSPD;
        summary.ra = rawAngle(readLE(p + 2, 2)) + zoneRA;
        break;
    default:
        break;
    }
    if (layout.vBand == VMagnitudeByte) {
        const std::uint8_t v = bytes[layout.vOffset];
        // 0xFF must be tested before the signed conversion, which would turn it into -0.01. Other
        // values are hundredths around `mag0`: with `mag0` 10, the byte 50 gives 10.50 and 0xCE
        // (-50) gives 9.50.
        summary.vmag = v == 0xFF ? kUnknownMagnitude : double(std::int8_t(v)) / 100.0 + format.mag0;
    } else if (layout.vBand == PackedV) {
        summary.vmag = packedMagnitude(readLE(bytes + layout.vOffset, layout.vBytes) >> layout.vShift);
    }
    return summary;
}

// A type missing from the list gets the list's length, 27, and so ranks behind the listed ones.
int CatalogObject::identifierPriority(std::uint8_t type) {
    const auto* it = std::find(kPriority.begin(), kPriority.end(), type);
    return int(it - kPriority.begin());
}

void CatalogObject::sortIdentifiers() {
    // Stability matters for equal ranks: types missing from the list share one and keep the order
    // they had.
    std::stable_sort(m_identifiers.begin(), m_identifiers.end(),
                     [](const CatalogObjectIdentifier& a, const CatalogObjectIdentifier& b) {
                         return identifierPriority(a.identifierType()) <
                                identifierPriority(b.identifierType());
                     });
}

// `p` moves past each field present, whether or not its value turns out to be known. Skipping an
// advance would shift the fields that follow.
CatalogObject CatalogObject::fromRecord(const RecordFormat& format, double zoneSPD, double zoneRA,
                                        const std::uint8_t* bytes) {
    CatalogObject object;
    // The catalog's type stands unless the record carries its own type byte below.
    object.m_type = format.objectType;
    const std::uint64_t fields = format.fields;
    const std::uint8_t* p = bytes;

    // The mask covers the bits with a designation width, 0 to 22 and 29 to 31, so records without
    // designations skip the loop.
    if (fields & 0xE07FFFFFull) {
        object.m_identifiers.reserve(4);
        for (int bit = 0; bit < 32; ++bit) {
            if (!has(fields, bit) || kDesignationBytes[std::size_t(bit)] == 0)
                continue;
            const int width = kDesignationBytes[std::size_t(bit)];
            if (width == 32) {
                // ASCII text padded (or interspersed) with NULs, which are dropped; other bytes as Latin-1.
                QString name;
                for (int i = 0; i < 32; ++i)
                    if (p[i] != 0)
                        name.append(QChar(char16_t(p[i])));
                // A field of nothing but NULs means the object has no such name; its 32 bytes are
                // still stepped over below.
                if (!name.isEmpty()) {
                    CatalogObjectIdentifier id(std::uint8_t(bit), 0);
                    id.setName(name);
                    object.m_identifiers.push_back(std::move(id));
                }
            } else {
                std::uint64_t code = readLE(p, width);
                // Both signed designations are 4 bytes wide, so the code is widened from 32 bits
                // with its sign: FB FF FF FF becomes -5 as a 64-bit pattern, not 4294967291.
                if (isSignedDesignation(bit))
                    code = std::uint64_t(std::int64_t(std::int32_t(std::uint32_t(code))));
                // Code 0 marks a designation the object does not have.
                if (code != 0)
                    object.m_identifiers.emplace_back(std::uint8_t(bit), code);
            }
            p += width;
        }
        if (object.m_identifiers.size() > 1)
            object.sortIdentifiers();
    }

    // Up to three position groups may be present; each later one overwrites the earlier, the same
    // choice `recordLayout` makes.
    if (hasPair(fields, AbsolutePosition)) {
        object.m_ra = rawAngle(readLE(p, 4));
        object.m_spd = rawAngle(readLE(p + 4, 4));
        p += 8;
    }
    if (hasPair(fields, ZonePosition)) {
        const std::uint64_t v = readLE(p, 5);
        object.m_ra = rawAngle(v >> 20) + zoneRA;
        object.m_spd = rawAngle(v & 0xFFFFF) + zoneSPD;
        p += 5;
    }
    if (hasPair(fields, ShortZonePosition)) {
        object.m_spd = rawAngle(readLE(p, 2)) + zoneSPD;
        object.m_ra = rawAngle(readLE(p + 2, 2)) + zoneRA;
        p += 4;
    }
    if (has(fields, Type))
        object.m_type = *p++;
    if (has(fields, Constellation))
        object.m_constellation = *p++;
    if (has(fields, MajorAxis)) {
        const std::uint64_t v = readLE(p, 2);
        // Axes are stored in whole arcseconds and kept in degrees, so 90 becomes 0.025. 0xFFFF
        // means unknown.
        object.m_asize = v == 0xFFFF ? kUnknownSize : double(v) / 3600.0;
        p += 2;
    }
    if (has(fields, MinorAxis)) {
        const std::uint64_t v = readLE(p, 2);
        object.m_bsize = v == 0xFFFF ? kUnknownSize : double(v) / 3600.0;
        p += 2;
    }
    if (has(fields, Separation)) {
        const std::uint64_t v = readLE(p, 2);
        // Separations are stored in tenths of an arcsecond, hence the divisor of 36000: 15 is 1.5
        // arcseconds.
        object.m_separation = v == 0xFFFF ? kUnknownSize : double(v) / 36000.0;
        p += 2;
    }
    if (has(fields, PositionAngle)) {
        object.m_pa = double(readLE(p, 2));
        p += 2;
    }
    if (has(fields, VMagnitudeByte)) {
        const std::uint8_t v = *p++;
        object.m_vmag = v == 0xFF ? kUnknownMagnitude : double(std::int8_t(v)) / 100.0 + format.mag0;
    }
    // Runs after the V byte, so a packed V replaces that value, even when the packed one is
    // unknown.
    if (const int bands = packedBandCount(fields)) {
        const int width = (3 * bands + 1) / 2;
        std::uint64_t v = readLE(p, width);
        p += width;
        // From the least significant end: I, R, B, V.
        for (int bit : {PackedI, PackedR, PackedB, PackedV}) {
            if (!has(fields, bit))
                continue;
            // The low 12 bits are the current band, and the shift brings down the next one
            // present. With B and V in the mask, 0x4B03E8 gives B = 0x3E8 = 10.00, then V = 0x4B0
            // = 12.00.
            const double magnitude = packedMagnitude(v);
            v >>= 12;
            switch (bit) {
            case PackedI:
                object.m_imag = magnitude;
                break;
            case PackedR:
                object.m_rmag = magnitude;
                break;
            case PackedB:
                object.m_bmag = magnitude;
                break;
            default:
                object.m_vmag = magnitude;
                break;
            }
        }
    }
    if (hasPair(fields, DoubleStarMagnitudes)) {
        // Two 12-bit magnitudes share 3 bytes, the first star's in the upper half.
        const std::uint64_t v = readLE(p, 3);
        object.m_vmag1 = packedMagnitude(v >> 12);
        object.m_vmag2 = packedMagnitude(v);
        p += 3;
    }
    if (hasPair(fields, VariableStarRange)) {
        const std::uint64_t v = readLE(p, 3);
        // The minimum sits in the upper half and the maximum in the lower.
        object.m_vmagmin = packedMagnitude(v >> 12);
        object.m_vmagmax = packedMagnitude(v);
        p += 3;
    }
    // The period is kept in seconds; the label converts it to days.
    if (has(fields, Period))
        object.m_period = double(readLE(p, 4));
    return object;
}

// The pointer refers to an element of the identifier list, so it is valid only until that list
// changes, for instance by a merge. Null when the object has no identifier of that type.
const CatalogObjectIdentifier* CatalogObject::identifierWithType(std::uint8_t type) const {
    for (const auto& id : m_identifiers)
        if (id.identifierType() == type)
            return &id;
    return nullptr;
}

QString CatalogObject::tagNameForType(std::int64_t type) {
    switch (type) {
    case 2:
        return QStringLiteral("Quasar");
    case 3:
        return QStringLiteral("Galaxy Cluster");
    case 4:
    case 5:
        return QStringLiteral("Galaxy");
    case 6:
        return QStringLiteral("Globular Cluster");
    case 7:
        return QStringLiteral("Dark Nebula");
    case 8:
        return QStringLiteral("Emission Nebula");
    case 9:
        return QStringLiteral("Reflection Nebula");
    case 10:
    case 11:
        return QStringLiteral("Open Cluster");
    case 12:
        return QStringLiteral("Planetary Nebula");
    case 13:
        return QStringLiteral("Supernova Remnant");
    case 14:
        return QStringLiteral("Asterism");
    case 15:
        return QStringLiteral("Binary Star");
    case 16:
        return QStringLiteral("Variable Star");
    case 17:
        return QStringLiteral("Variable Double Star");
    case 19:
        return QStringLiteral("Exoplanet");
    case 20:
        return QStringLiteral("Sun");
    case 21:
        return QStringLiteral("Moon");
    case 22:
        return QStringLiteral("Planet");
    case 23:
        return QStringLiteral("Dwarf Planet");
    case 24:
        return QStringLiteral("Minor Planet");
    case 25:
        return QStringLiteral("Comet");
    // Also reached for type 18, which gets its name from `typeName` instead, so plain stars have
    // no tag.
    default:
        return {};
    }
}

QString CatalogObject::typeName() const {
    return m_type == 18 ? QStringLiteral("Star") : tagNameForType(m_type);
}

// ---- Display ----

namespace {

constexpr double kPlainSize = 10;
constexpr double kBandSize = 8;

// Collects the label's text and the ranges of its band letters.
struct LabelBuilder {
    QString text;
    QList<AttributeRun> bands;
    // A name line does not set this, so the first item after the line break gets no leading space.
    bool lineHasItem = false;

    void beginItem() {
        if (lineHasItem)
            text += QLatin1Char(' ');
        lineHasItem = true;
    }
    // The run is recorded before the band is appended, so that it starts at the band letter: for
    // "12.3mV" it starts at 5 with length 1.
    void magnitude(double value, const QString& band) {
        text += format(QStringLiteral("%.1fm"), value);
        bands.push_back({text.size(),
                         band.size(),
                         {{AttributedString::fontSizeAttribute, kBandSize},
                          {AttributedString::superscriptAttribute, -1}}});
        text += band;
    }
    AttributedString finish(const QString& color) const {
        QList<AttributeRun> runs;
        // An empty label returns early, which avoids runs of length 0.
        if (text.isEmpty())
            return AttributedString();
        // The runs overlap, so their order is part of the result: plain size over the whole text,
        // then the band letters, then the colour over the whole text.
        runs.push_back({0, text.size(), {{AttributedString::fontSizeAttribute, kPlainSize}}});
        runs += bands;
        runs.push_back({0, text.size(), {{AttributedString::foregroundColorAttribute, color}}});
        return AttributedString(text, runs);
    }
};

// Exact comparison works because the unknown mark is assigned as it is and not calculated.
bool knownMagnitude(double m) {
    return m != CatalogObject::kUnknownMagnitude;
}
bool knownSize(double s) {
    return s != CatalogObject::kUnknownSize;
}

// Arcminutes when at least one, else arcseconds; rounded half away from zero.
QString sizeText(double degrees) {
    const double minutes = degrees * 60;
    if (minutes >= 1)
        return format(QStringLiteral("%.0f"), std::round(minutes)) + QChar(0x2032);
    // 0.01 degrees is 0.6 arcminutes and so appears as 36 arcseconds, while 0.05 degrees appears
    // as 3 arcminutes. Rounding before formatting matters for halves: 2.5 becomes 3, where printf
    // alone would give 2.
    return format(QStringLiteral("%.0f"), std::round(degrees * 3600)) + QChar(0x2033);
}

} // namespace

// Unlike the full label, this carries no colour run, so the caller decides the colour.
AttributedString CatalogObject::magnitudeAttributedString(double magnitude, const QString& band) {
    LabelBuilder label;
    label.magnitude(magnitude, band);
    QList<AttributeRun> runs{{0, label.text.size(), {{AttributedString::fontSizeAttribute, kPlainSize}}}};
    runs += label.bands;
    return AttributedString(label.text, runs);
}

AttributedString CatalogObject::attributedString(const QString& color, bool showIdentifier) const {
    LabelBuilder label;
    // A designation without a name adds no first line.
    if (showIdentifier && identifier()) {
        if (auto name = identifier()->name())
            label.text = *name + QLatin1Char('\n');
    }
    const QString V = QStringLiteral("V");
    for (auto [value, band] :
         {std::pair{m_bmag, QStringLiteral("B")}, {m_vmag, V}, {m_rmag, QStringLiteral("R")}}) {
        if (knownMagnitude(value)) {
            label.beginItem();
            label.magnitude(value, band);
        }
    }
    const bool majorShown = knownSize(m_asize);
    if (majorShown) {
        label.beginItem();
        label.text += sizeText(m_asize);
    }
    if (knownSize(m_bsize)) {
        // The minor axis joins the major one as a single item, such as 5′x3′; alone it must start
        // an item of its own.
        if (majorShown)
            label.text += QLatin1Char('x');
        else
            label.beginItem();
        label.text += sizeText(m_bsize);
    }
    if (knownSize(m_pa)) {
        label.beginItem();
        label.text += format(QStringLiteral("%.0f"), m_pa) + QChar(0x00B0);
    }
    // One known end is enough to show the range, and the comma stays in place, so an unknown
    // maximum gives a form like "[,12.0mV]".
    if (knownMagnitude(m_vmagmin) || knownMagnitude(m_vmagmax)) {
        label.beginItem();
        label.text += QLatin1Char('[');
        if (knownMagnitude(m_vmagmax))
            label.magnitude(m_vmagmax, V);
        label.text += QLatin1Char(',');
        if (knownMagnitude(m_vmagmin))
            label.magnitude(m_vmagmin, V);
        label.text += QLatin1Char(']');
    }
    if (m_period != kUnknownPeriod) {
        label.beginItem();
        // 216000 seconds appear as "2.50d".
        label.text += format(QStringLiteral("%.2fd"), m_period / 24 / 3600);
    }
    if (knownSize(m_separation)) {
        label.beginItem();
        // Back from degrees to arcseconds, the unit of the stored value.
        label.text += format(QStringLiteral("%.1f"), m_separation * 3600) + QChar(0x2033);
    }
    for (double value : {m_vmag1, m_vmag2}) {
        if (knownMagnitude(value)) {
            label.beginItem();
            label.magnitude(value, V);
        }
    }
    return label.finish(color);
}

QString CatalogObject::rastr() const {
    return RightAscensionFormatter::rightAscensionToString(m_ra, 2);
}

QString CatalogObject::decstr() const {
    return DeclinationFormatter::declinationToString(dec(), 2);
}

// Takes in data from objects of the same type that share at least one identifier. It makes a
// single pass, so order counts: identifiers gained from one object can match a later one, but an
// object already passed over is not tried again. Position and constellation stay as they are.
void CatalogObject::mergeWithCatalogObjects(std::span<const CatalogObject> others) {
    for (const CatalogObject& other : others) {
        if (other.m_type != m_type)
            continue;
        const bool shares =
            std::any_of(other.m_identifiers.begin(), other.m_identifiers.end(), [&](const auto& id) {
                return std::find(m_identifiers.begin(), m_identifiers.end(), id) != m_identifiers.end();
            });
        if (!shares)
            continue;
        // New identifiers go to the end without sorting, so those already present keep their
        // places.
        for (const auto& id : other.m_identifiers)
            if (std::find(m_identifiers.begin(), m_identifiers.end(), id) == m_identifiers.end())
                m_identifiers.push_back(id);

        // A known value is not overwritten, so where several objects supply the same quantity, the
        // first known one in `others` wins.
        auto fillMagnitude = [](double& mine, double theirs) {
            if (mine == kUnknownMagnitude)
                mine = theirs;
        };
        auto fillSize = [](double& mine, double theirs) {
            if (mine == kUnknownSize)
                mine = theirs;
        };
        fillMagnitude(m_vmag, other.m_vmag);
        fillMagnitude(m_bmag, other.m_bmag);
        fillMagnitude(m_rmag, other.m_rmag);
        fillMagnitude(m_imag, other.m_imag);
        fillSize(m_asize, other.m_asize);
        fillSize(m_bsize, other.m_bsize);
        // The position angle shares the unknown mark of the sizes, hence the same helper.
        fillSize(m_pa, other.m_pa);
        fillMagnitude(m_vmagmin, other.m_vmagmin);
        fillMagnitude(m_vmagmax, other.m_vmagmax);
        if (m_period == kUnknownPeriod)
            m_period = other.m_period;
        fillSize(m_separation, other.m_separation);
        fillMagnitude(m_vmag1, other.m_vmag1);
        fillMagnitude(m_vmag2, other.m_vmag2);
    }
}

} // namespace nl
