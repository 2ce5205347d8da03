#pragma once

// Catalog: one catalog chunk of a catalog container file and every query of the catalogs.
//
// A chunk holds a header, an optional zone block (the sky cut into `nspd` rows of south polar
// distance and `nra` columns of right ascension, each zone a run of consecutive records), an
// optional index block (designation indexes sorted by code or name, each entry starting with a
// record number) and `nrecords` fixed-size records that decode to `CatalogObject`s. All integers
// are little-endian; block offsets count from the chunk's first byte and are kept as absolute
// 64-bit file offsets.
//
// The file is outside input. Loading checks that every block the queries use lies inside the
// chunk (the record block inside the file), that the zone table is exactly nspd × nra entries
// with nspd and nra above 0, that every zone's records exist, that a record holds its fields and
// that index entries hold a record number; a catalog that fails is refused with a corrupt-file
// error (259) and a developer-log line. Queries check each index record number and the length of
// every read, so no query reads outside what was checked.
//
// Only the headers, the zone table and the index headers are kept; records are read afresh for
// every query through the shared `CatalogFile`. A catalog never changes after loading: every
// query may run on any thread at any time. `SolarSystemCatalog` replaces the five virtual
// operations and keeps the rest.

#include "catalogs/CatalogFile.h"
#include "catalogs/CatalogObject.h"
#include "catalogs/SkyProjection.h"
#include "foundation/math/Geometry.h"
#include "platform/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

namespace nl {

struct CatalogHeader {
    static constexpr std::size_t kSize = 41;
    std::uint16_t flags = 0; // bit 0 zone block, bit 1 or 2 index block
    std::uint64_t ptype = 0; // 1 << identifier type of the primary designation
    std::uint64_t fields = 0;
    std::uint8_t otype = 0;
    std::int16_t mag0 = 0;               // 0.01 mag
    std::uint16_t epoch = 0;             // 0.1 year
    std::uint64_t zoneblockoffset = 0;   // absolute after loading; 0 = none
    std::uint64_t indexblockoffset = 0;  // absolute after loading; 0 = none
    std::uint64_t recordblockoffset = 0; // absolute after loading
    std::uint16_t recordsize = 0;
    std::uint32_t nrecords = 0;
};

struct ZoneBlockHeader {
    static constexpr std::size_t kSize = 11;
    std::uint8_t btype = 0;
    std::uint32_t zoneblocksize = 0;
    std::uint16_t zoneFlags = 0;
    std::uint16_t nspd = 0;
    std::uint16_t nra = 0;
};

struct IndexBlockHeader {
    static constexpr std::size_t kSize = 14;
    std::uint8_t btype = 0;
    std::uint32_t indexblocksize = 0;
    std::uint8_t nindexes = 0;
    std::uint64_t fields = 0;
};

struct IndexHeader {
    static constexpr std::size_t kSize = 18;
    std::uint64_t fields = 0;
    std::uint32_t size = 0;
    std::uint16_t entrysize = 0;
    std::uint32_t count = 0;
    std::uint64_t offset = 0; // absolute file offset of this header (not stored in the file)
};

// One entry of the zone table.
struct ZoneEntry {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// One zone: its row (south polar distance) and column (right ascension).
struct CatalogZone {
    std::uint64_t row = 0;
    std::uint64_t column = 0;

    friend auto operator<=>(const CatalogZone&, const CatalogZone&) = default;
};

class Catalog {
public:
    // Loads the catalog chunk at file offset `offset` whose chunk header gives `chunkLength`.
    [[nodiscard]] static Expected<std::shared_ptr<Catalog>>
    load(std::shared_ptr<const CatalogFile> file, std::uint64_t offset, std::uint64_t chunkLength);
    virtual ~Catalog() = default;

    const CatalogHeader& catalogHeader() const { return m_header; }
    const ZoneBlockHeader& zoneBlockHeader() const { return m_zoneHeader; }
    const IndexBlockHeader& indexBlockHeader() const { return m_indexBlockHeader; }
    const std::vector<IndexHeader>& indexHeaders() const { return m_indexHeaders; }
    const std::vector<ZoneEntry>& zones() const { return m_zones; }
    // The file the catalog reads; null for a catalog without a file.
    const std::shared_ptr<const CatalogFile>& file() const { return m_file; }

    std::uint64_t primaryFieldType() const { return m_header.ptype; }
    std::uint64_t fields() const { return m_header.fields; }
    std::int64_t objectType() const { return m_header.otype; }
    double mag0() const { return m_header.mag0 / 100.0; }
    double epoch() const { return m_header.epoch / 10.0; }
    // (zone height in south polar distance, zone width in right ascension), degrees.
    Point interval() const;
    bool hasZoneTable() const { return !m_zones.empty(); }

    // The zone of a position (south polar distance, right ascension; degrees). Angles are folded
    // into range; a position beyond a pole is mirrored back without a change of right ascension.
    virtual CatalogZone zone(double spd, double ra) const;
    // Every object of the zone, in record order. Without a zone table the one zone is the whole
    // catalog.
    [[nodiscard]] virtual Expected<std::vector<CatalogObject>> catalogObjects(CatalogZone zone) const;
    // The objects of the zone whose pixel position lies in the rectangle (minimum edges
    // included, maximum edges excluded).
    [[nodiscard]] Expected<std::vector<CatalogObject>>
    catalogObjects(CatalogZone zone, const SkyProjection& projection, Rect bounds) const;

    // The objects within `radius` degrees (great circle) of `centre` (right ascension,
    // declination), with V at most `magnitudeLimit` (or unknown when the limit is 18 or more),
    // sorted. Covers exactly the zones the cap touches, poles and the 0/360 wrap included.
    // A failed read fails the query; a cancelled current progress ends it with code 3072.
    [[nodiscard]] Expected<std::vector<CatalogObject>> catalogObjectsAround(Point centre, double radius,
                                                                            double magnitudeLimit) const;
    // The zones that the sky area of a pixel rectangle touches, sorted; none for an empty
    // rectangle or when a sample point of it has no sky position.
    std::optional<std::vector<CatalogZone>> catalogZonesWithBounds(Rect bounds,
                                                                   const SkyProjection& projection) const;
    // The objects whose pixel position lies in the rectangle, sorted. Empty when the rectangle
    // gives no zones; a failed read fails the query; a cancelled current progress (checked after
    // each zone) ends it with code 3072.
    [[nodiscard]] Expected<std::vector<CatalogObject>>
    catalogObjectsWithBounds(Rect bounds, const SkyProjection& projection) const;

    // Brightest first by V, then R, then B (the first band either object knows decides); objects
    // without any of them in a fixed order of their position bits. Stable.
    static void sortCatalogObjects(std::vector<CatalogObject>& objects);

    // The object with that designation through the catalog's index of its type (binary search;
    // the first mid is count / 2; a record without the type compares as code 0 or the empty
    // name); none when the catalog has no such index or object, or a read fails (logged).
    virtual std::optional<CatalogObject>
    catalogObjectWithCatalogObjectIdentifier(const CatalogObjectIdentifier& id) const;
    // The first object found for the designation made from the name with the types 0 to 31.
    virtual std::optional<CatalogObject> catalogObjectWithName(const QString& name) const;
    // The objects with a proper name (types 29, 30, 31) containing the text, ignoring case, in
    // record order; positions of a zoned catalog are not meaningful here. None when a read fails.
    virtual std::optional<std::vector<CatalogObject>> catalogObjectsMatchingName(const QString& text) const;

    // `count` records from record `first`, decoded with the zone origin (degrees). Records beyond
    // `nrecords` or a short read are a corrupt-file error (259).
    [[nodiscard]] Expected<std::vector<CatalogObject>>
    readCatalogObjects(std::uint64_t first, std::uint64_t count, double zoneSPD, double zoneRA) const;

    // The structures decoded at their table offsets (`data` holds at least their kSize bytes);
    // block offsets stay relative.
    static CatalogHeader readCatalogHeader(const std::uint8_t* data);
    static ZoneBlockHeader readZoneBlockHeader(const std::uint8_t* data);
    static IndexBlockHeader readIndexBlockHeader(const std::uint8_t* data);
    static IndexHeader readIndexHeader(const std::uint8_t* data);

    // "Fields: 0x…\nRecord Size [bytes]: …\nNumber of Records: …".
    QString debugDescription() const;

protected:
    // A catalog without a file: all header fields zero, no zones, no index.
    Catalog() = default;
    RecordFormat recordFormat() const { return {m_header.fields, m_header.otype, mag0()}; }

private:
    Expected<void> loadBlocks(std::uint64_t offset, std::uint64_t chunkLength);
    // The origin (south polar distance, right ascension) of a zone.
    Point zoneOrigin(CatalogZone zone) const;
    // The zone table index holding record n, or none.
    std::optional<std::size_t> zoneIndexOfRecord(std::uint64_t n) const;

    std::shared_ptr<const CatalogFile> m_file;
    CatalogHeader m_header;
    ZoneBlockHeader m_zoneHeader;
    IndexBlockHeader m_indexBlockHeader;
    std::vector<IndexHeader> m_indexHeaders;
    std::vector<ZoneEntry> m_zones;
    std::vector<std::uint32_t> m_zonesByFirst; // non-empty zones ordered by their first record
    std::size_t m_fieldBytes = 0;
};

} // namespace nl
