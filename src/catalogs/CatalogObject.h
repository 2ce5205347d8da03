#pragma once

// One entry of a catalog: a star, a deep-sky object or a solar-system body, with its designations,
// type code, position, magnitudes in up to four bands, constellation, sizes, position angle and
// the fields of double and variable stars; and the text shown for it (the styled label beside a
// catalog symbol, the magnitude with its band, the formatted position) and the merging of what
// several catalogs know about one object.
//
// Objects are decoded from one fixed-size record of a catalog file (`fromRecord`), whose 64-bit
// field mask selects the fields a record holds, in the order of `RecordField`; or filled field by
// field. Values the source does not give keep the markers `kUnknownMagnitude` (32767, magnitudes),
// `kUnknownSize` (65535, sizes, angles, separations) and `kUnknownPeriod` (4294967295, periods),
// which every reader compares against.
//
// A plain value: each query hands out new objects that the caller owns; copies are independent
// and may be read from any thread.

#include "catalogs/CatalogObjectIdentifier.h"
#include "foundation/text/AttributedString.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <QString>
#include <QStringList>

namespace nl {

// What a record decoder needs of its catalog: the field mask, the object type of records without
// a type field, and the magnitude offset of the one-byte V magnitude.
struct RecordFormat {
    std::uint64_t fields = 0;
    std::int64_t objectType = 0;
    double mag0 = 0; // magnitudes
};

class CatalogObject {
public:
    static constexpr double kUnknownMagnitude = 32767;
    static constexpr double kUnknownSize = 65535;
    static constexpr double kUnknownPeriod = 4294967295.0;

    // Mask bits of the record fields. Designation fields use the bit of their identifier type
    // (0 to 22 and 29 to 31); the position, double-star and variable-star groups are read only
    // when both of their bits are set.
    enum RecordField : int {
        AbsolutePosition = 32,  // + 33: u32 ra, u32 spd, 0.01″
        ZonePosition = 34,      // + 35: 40 bits, ra in the upper 20, spd in the lower 20
        ShortZonePosition = 36, // + 37: u16 spd, u16 ra
        Constellation = 38,     // u8, stored after the type byte
        Type = 39,              // u8
        MajorAxis = 40,         // u16 arcseconds
        MinorAxis = 41,         // u16 arcseconds
        Separation = 42,        // u16 0.1″
        PositionAngle = 43,     // u16 degrees
        VMagnitudeByte = 44,    // i8 0.01 mag + mag0
        PackedV = 45,           // 12-bit packed magnitudes, 45 to 48: V, B, R, I
        PackedB = 46,
        PackedR = 47,
        PackedI = 48,
        DoubleStarMagnitudes = 49, // + 50
        VariableStarRange = 51,    // + 52
        Period = 53,               // u32 seconds
    };

    // Bytes of one record that the mask's fields occupy.
    static std::size_t recordFieldBytes(std::uint64_t fields);

    // Where a record keeps its position and V magnitude, for queries that look at these before
    // decoding a whole record.
    struct RecordLayout {
        int positionGroup = 0; // the group whose position stands (32, 34, 36), 0 for none
        std::size_t positionOffset = 0;
        int vBand = 0; // 45 packed, 44 one byte, 0 none
        std::size_t vOffset = 0;
        int vShift = 0; // bits below V in the packed magnitudes
        int vBytes = 0; // bytes of the packed magnitudes
    };
    static RecordLayout recordLayout(std::uint64_t fields);
    // Position (right ascension, south polar distance) and V magnitude of a record, exactly as
    // fromRecord decodes them.
    struct Summary {
        double ra = 0, spd = 0, vmag = kUnknownMagnitude;
    };
    static Summary summarizeRecord(const RecordLayout& layout, const RecordFormat& format, double zoneSPD,
                                   double zoneRA, const std::uint8_t* bytes);

    CatalogObject() = default;

    // Decodes one record. `bytes` holds at least recordFieldBytes(format.fields) bytes (the caller
    // checks); zone-relative positions add the zone origin (south polar distance, right
    // ascension, degrees).
    static CatalogObject fromRecord(const RecordFormat& format, double zoneSPD, double zoneRA,
                                    const std::uint8_t* bytes);

    // Designations in priority order (Messier before NGC, Bayer before HD, proper names last).
    const std::vector<CatalogObjectIdentifier>& identifiers() const { return m_identifiers; }
    // Stores the list as given; `identifier` becomes its first entry.
    void setIdentifiers(std::vector<CatalogObjectIdentifier> identifiers) {
        m_identifiers = std::move(identifiers);
    }
    // Sorts the list by the identifier priority (stable).
    void sortIdentifiers();
    // The primary designation: the first of `identifiers`.
    const CatalogObjectIdentifier* identifier() const {
        return m_identifiers.empty() ? nullptr : &m_identifiers.front();
    }
    // The first designation of that identifier type, or null.
    const CatalogObjectIdentifier* identifierWithType(std::uint8_t type) const;
    // The rank of an identifier type in the priority order; unlisted types rank last.
    static int identifierPriority(std::uint8_t type);

    std::int64_t type() const { return m_type; }
    void setType(std::int64_t type) { m_type = type; }
    double ra() const { return m_ra; }
    void setRa(double ra) { m_ra = ra; }
    // South polar distance: declination + 90, degrees.
    double spd() const { return m_spd; }
    void setSpd(double spd) { m_spd = spd; }
    double dec() const { return m_spd - 90; }
    void setDec(double dec) { m_spd = dec + 90; }

    double vmag() const { return m_vmag; }
    void setVmag(double v) { m_vmag = v; }
    double bmag() const { return m_bmag; }
    void setBmag(double v) { m_bmag = v; }
    double rmag() const { return m_rmag; }
    void setRmag(double v) { m_rmag = v; }
    double imag() const { return m_imag; }
    void setImag(double v) { m_imag = v; }
    std::int32_t constellation() const { return m_constellation; }
    void setConstellation(std::int32_t code) { m_constellation = code; }
    double asize() const { return m_asize; }
    void setAsize(double v) { m_asize = v; }
    double bsize() const { return m_bsize; }
    void setBsize(double v) { m_bsize = v; }
    double pa() const { return m_pa; }
    void setPa(double v) { m_pa = v; }
    double separation() const { return m_separation; }
    void setSeparation(double v) { m_separation = v; }
    double vmag1() const { return m_vmag1; }
    void setVmag1(double v) { m_vmag1 = v; }
    double vmag2() const { return m_vmag2; }
    void setVmag2(double v) { m_vmag2 = v; }
    double vmagmin() const { return m_vmagmin; }
    void setVmagmin(double v) { m_vmagmin = v; }
    double vmagmax() const { return m_vmagmax; }
    void setVmagmax(double v) { m_vmagmax = v; }
    // Seconds.
    double period() const { return m_period; }
    void setPeriod(double v) { m_period = v; }

    // The name of an object type (2 "Quasar" … 25 "Comet"), also the name of the automatic
    // object-type tag; null for 0, 1, 18, negative codes and codes above 25.
    static QString tagNameForType(std::int64_t type);
    // "Star" for type 18, else tagNameForType.
    QString typeName() const;

    // The full names of the solar-system bodies that a text names: a planet, a numbered asteroid
    // ("(1) Ceres") or a comet ("1P/Halley") whose short name ("Ceres", "Halley") contains the
    // text, or whose full name equals it, ignoring case; planets first, then asteroids and comets
    // in the order of the minor-planet information files. Empty when none matches. The list of
    // names is built once, from the minor-planet lists of the process (defined with the
    // solar-system catalog, ephemerides/SolarSystemCatalog.cpp).
    static QStringList findMatchingSolarSystemCatalogObjectNames(const QString& text);

    // The label beside a catalog symbol: the primary designation's name and a line break (when
    // asked and present), then one line of the known values separated by spaces (B, V and R
    // magnitudes, sizes "30′x15′", position angle, variability range "[max,min]", period in
    // days, separation of a double star, component magnitudes). Plain runs are 10-point text,
    // a band letter 8-point subscript; the colour (a name QColor reads) covers the whole text.
    AttributedString attributedString(const QString& color, bool showIdentifier) const;
    // "%.1fm" of the magnitude at 10 points, then the band at 8 points as a subscript.
    static AttributedString magnitudeAttributedString(double magnitude, const QString& band);
    // The right ascension as hours, minutes and seconds with 2 decimals; the declination as
    // degrees, minutes and seconds with 2 decimals.
    QString rastr() const;
    QString decstr() const;

    // Completes this object from other entries of the same object: each one of the same type that
    // shares a designation adds the designations this object lacks (after its own, unsorted) and
    // fills the values this object does not know. Earlier entries win.
    void mergeWithCatalogObjects(std::span<const CatalogObject> others);

private:
    std::vector<CatalogObjectIdentifier> m_identifiers;
    std::int64_t m_type = 0;
    double m_ra = 0;
    double m_spd = 0;
    double m_vmag = kUnknownMagnitude;
    double m_bmag = kUnknownMagnitude;
    double m_rmag = kUnknownMagnitude;
    double m_imag = kUnknownMagnitude;
    std::int32_t m_constellation = 0;
    double m_asize = kUnknownSize;
    double m_bsize = kUnknownSize;
    double m_pa = kUnknownSize;
    double m_separation = kUnknownSize;
    double m_vmag1 = kUnknownMagnitude;
    double m_vmag2 = kUnknownMagnitude;
    double m_vmagmin = kUnknownMagnitude;
    double m_vmagmax = kUnknownMagnitude;
    double m_period = kUnknownPeriod;
};

} // namespace nl
