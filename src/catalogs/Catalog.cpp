/*
 * Decodes a catalog chunk of a CatalogFile and answers queries for the sky objects in it. Loading
 * comes first: it reads the headers, checks the sizes and offsets the queries rely on, and keeps
 * the zone table and index headers in memory, while records stay in the file and are read on
 * demand. Spatial queries turn a circle or pixel rectangle into a generous set of grid zones, read
 * the records of those zones, then test each object exactly and sort what is left. Identifier
 * lookups binary search an index whose entries point at records, and the text search scans the
 * records in order. Zone rows count from declination -90, since the code works in spd, which is
 * declination plus 90.
 */
#include "catalogs/Catalog.h"

#include "foundation/math/MathFunctions.h"
#include "platform/DeveloperLog.h"
#include "platform/Progress.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace nl {

namespace {

constexpr const char* kCategory = "Catalog";
// Slack added around computed zone ranges so that objects on a range's edge are never missed
// to rounding.
constexpr double kEdgeSlack = 1e-9;

// Assembles a little-endian number whatever the byte order or alignment rules of the host. It
// walks from the last byte down, so the bytes 34 12 (hex) give 0x1234. `bytes` may be at most 8,
// or the high bytes are shifted out.
std::uint64_t le(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

// Work that runs without a current Progress counts as not cancelled.
bool cancelled() {
    const auto progress = Progress::current();
    return progress && progress->isCancelled();
}

double degrees(double radians) {
    return radians * 180 / std::numbers::pi;
}
double radians(double degrees) {
    return degrees * std::numbers::pi / 180;
}

// The columns covering right ascensions [low, high] (degrees, any range, low ≤ high) of `nra`
// columns of width `width`; every column when the range spans the circle.
std::vector<std::uint64_t> columnsCovering(double low, double high, std::uint64_t nra, double width) {
    std::vector<std::uint64_t> columns;
    // Written as a negated comparison so that a NaN limit also selects all the columns instead of
    // none.
    if (!(high - low < 360)) {
        for (std::uint64_t c = 0; c < nra; ++c)
            columns.push_back(c);
        return columns;
    }
    // Column numbers are counted on the unrolled axis first and may be negative or beyond nra. For
    // low -10, high 10 and 36 columns of 10 degrees they run from -1 to 1, fold to 35, 0, 1 and
    // come back sorted as 0, 1, 35.
    const double first = std::floor(low / width);
    const double last = std::floor(high / width);
    const double n = double(nra);
    // The size test ends the walk after nra columns, when the circle has been covered and further
    // steps could only repeat.
    for (double c = first; c <= last && columns.size() < nra; ++c) {
        double folded = std::fmod(c, n);
        // fmod keeps the sign of its first argument, so a column west of 0 needs one turn added
        // before the unsigned conversion.
        if (folded < 0)
            folded += n;
        columns.push_back(std::min<std::uint64_t>(nra - 1, std::uint64_t(folded)));
    }
    // unique removes only neighbouring duplicates, so the sort must come first. Callers visit a
    // zone once per column listed, and a repeated column would return its objects twice.
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    return columns;
}

// The rows covering declinations [low, high] (degrees, clamped to the poles).
std::pair<std::uint64_t, std::uint64_t> rowsCovering(double low, double high, std::uint64_t nspd,
                                                     double height) {
    auto row = [&](double dec) {
        const double spd = std::clamp(dec + 90, 0.0, 180.0);
        // Declination 90 falls exactly on the end of the last row: with 18 rows of 10 degrees, 180
        // / 10 gives 18, which is pulled back to row 17.
        return std::min<std::uint64_t>(nspd - 1, std::uint64_t(std::floor(spd / height)));
    };
    return {row(low), row(high)};
}

} // namespace

// ---- Structures ----

CatalogHeader Catalog::readCatalogHeader(const std::uint8_t* d) {
    // Each field is picked out by its byte offset, so the result does not depend on how the
    // compiler pads the struct. `d` must hold at least 41 bytes. The block offsets are left as
    // stored; loadBlocks makes them absolute.
    CatalogHeader h;
    h.flags = std::uint16_t(le(d, 2));
    h.ptype = le(d + 2, 8);
    h.fields = le(d + 10, 8);
    h.otype = d[18];
    // The cast through the unsigned 16-bit type restores the sign: the bytes FF FF become -1, not
    // 65535.
    h.mag0 = std::int16_t(std::uint16_t(le(d + 19, 2)));
    h.epoch = std::uint16_t(le(d + 21, 2));
    h.zoneblockoffset = le(d + 23, 4);
    h.indexblockoffset = le(d + 27, 4);
    h.recordblockoffset = le(d + 31, 4);
    h.recordsize = std::uint16_t(le(d + 35, 2));
    h.nrecords = std::uint32_t(le(d + 37, 4));
    return h;
}

ZoneBlockHeader Catalog::readZoneBlockHeader(const std::uint8_t* d) {
    ZoneBlockHeader h;
    h.btype = d[0];
    h.zoneblocksize = std::uint32_t(le(d + 1, 4));
    h.zoneFlags = std::uint16_t(le(d + 5, 2));
    h.nspd = std::uint16_t(le(d + 7, 2));
    h.nra = std::uint16_t(le(d + 9, 2));
    return h;
}

IndexBlockHeader Catalog::readIndexBlockHeader(const std::uint8_t* d) {
    IndexBlockHeader h;
    h.btype = d[0];
    h.indexblocksize = std::uint32_t(le(d + 1, 4));
    h.nindexes = d[5];
    h.fields = le(d + 6, 8);
    return h;
}

IndexHeader Catalog::readIndexHeader(const std::uint8_t* d) {
    // `offset` is not part of the stored bytes; loadBlocks fills it in with the place the header
    // was read from.
    IndexHeader h;
    h.fields = le(d, 8);
    h.size = std::uint32_t(le(d + 8, 4));
    h.entrysize = std::uint16_t(le(d + 12, 2));
    h.count = std::uint32_t(le(d + 14, 4));
    return h;
}

// ---- Loading ----

Expected<std::shared_ptr<Catalog>> Catalog::load(std::shared_ptr<const CatalogFile> file,
                                                 std::uint64_t offset, std::uint64_t chunkLength) {
    std::shared_ptr<Catalog> catalog(new Catalog());
    // loadBlocks dereferences m_file, so the file has to be in place before the call. If loading
    // fails, the half-filled catalog is released here and the caller gets only the error.
    catalog->m_file = std::move(file);
    if (auto loaded = catalog->loadBlocks(offset, chunkLength); !loaded)
        return fail(loaded.error());
    return catalog;
}

// Reads the blocks in dependency order: the catalog header first, then the record geometry, which
// needs its field mask, then the zone table, which is checked against the record count, and last
// the indexes. The queries further down rely on these checks and do not repeat most of them.
Expected<void> Catalog::loadBlocks(std::uint64_t offset, std::uint64_t chunkLength) {
    const CatalogFile& file = *m_file;
    const std::uint64_t chunkEnd = offset + chunkLength;
    auto insideChunk = [&](std::uint64_t start, std::uint64_t length) {
        // The length is compared with the space left rather than added to `start`, because a huge
        // length could wrap the sum around and seem to fit. The middle test keeps that subtraction
        // from going below zero.
        return start >= offset && start <= chunkEnd && length <= chunkEnd - start;
    };
    auto corrupt = [&](const QString& what) {
        return fail(
            file.corruptError(QStringLiteral("%1 (catalog chunk at offset %2)").arg(what).arg(offset)));
    };

    // The header starts 10 bytes after the chunk's own offset, whereas the block offsets below are
    // counted from the chunk's offset itself.
    if (!insideChunk(offset + 10, CatalogHeader::kSize))
        return corrupt(QStringLiteral("the catalog header does not fit its chunk"));
    std::uint8_t headerBytes[CatalogHeader::kSize];
    if (auto read = file.readExactly(offset + 10, headerBytes); !read)
        return fail(read.error());
    m_header = readCatalogHeader(headerBytes);
    // From here on the three offsets are positions in the file. Zero is kept as zero so that the
    // later tests can still recognise an absent block.
    for (std::uint64_t* block :
         {&m_header.zoneblockoffset, &m_header.indexblockoffset, &m_header.recordblockoffset})
        if (*block != 0)
            *block += offset;

    // Records: their fields fit the record size and the block lies in the file.
    m_fieldBytes = CatalogObject::recordFieldBytes(m_header.fields);
    if (m_header.nrecords > 0) {
        // Records of no bytes would let a few bytes of header declare billions of objects.
        if (m_header.recordsize == 0)
            return corrupt(QStringLiteral("%1 records of 0 bytes").arg(m_header.nrecords));
        // A record may be longer than its fields, as readers step by recordsize and pass over the
        // rest. It may not be shorter, or decoding would run on into the next record and past the
        // buffer at the last one.
        if (m_fieldBytes > m_header.recordsize)
            return corrupt(QStringLiteral("records of %1 bytes cannot hold their %2 bytes of fields")
                               .arg(m_header.recordsize)
                               .arg(m_fieldBytes));
        // The product is formed in 64 bits, since a 32-bit count times a 16-bit size can exceed 32
        // bits.
        const std::uint64_t recordBytes = std::uint64_t(m_header.nrecords) * m_header.recordsize;
        // Records are held to the end of the file, not to the end of the chunk as the zone and
        // index blocks are.
        if (m_header.recordblockoffset > file.size() ||
            recordBytes > file.size() - m_header.recordblockoffset)
            return corrupt(
                QStringLiteral("the record block of %1 records of %2 bytes at offset %3 lies beyond the "
                               "end of the file")
                    .arg(m_header.nrecords)
                    .arg(m_header.recordsize)
                    .arg(m_header.recordblockoffset));
    }

    if (m_header.flags & 1) {
        const std::uint64_t zoneOffset = m_header.zoneblockoffset;
        // The explicit zero test matters for a chunk at offset 0, where position 0 would otherwise
        // pass as lying inside the chunk.
        if (!insideChunk(zoneOffset, ZoneBlockHeader::kSize) || zoneOffset == 0)
            return corrupt(
                QStringLiteral("the zone block header at offset %1 lies outside the chunk").arg(zoneOffset));
        std::uint8_t zoneBytes[ZoneBlockHeader::kSize];
        if (auto read = file.readExactly(zoneOffset, zoneBytes); !read)
            return fail(read.error());
        m_zoneHeader = readZoneBlockHeader(zoneBytes);
        if (m_zoneHeader.nspd == 0 || m_zoneHeader.nra == 0)
            return corrupt(
                QStringLiteral("a zone table of %1 × %2 zones").arg(m_zoneHeader.nspd).arg(m_zoneHeader.nra));
        const std::uint64_t entries = std::uint64_t(m_zoneHeader.nspd) * m_zoneHeader.nra;
        // The size must match the grid exactly: 18 × 36 zones are 648 entries of 8 bytes, so 5184
        // bytes after the header. The first test keeps the unsigned subtraction from wrapping when
        // the block claims to be smaller than its header.
        if (m_zoneHeader.zoneblocksize < ZoneBlockHeader::kSize ||
            m_zoneHeader.zoneblocksize - ZoneBlockHeader::kSize != entries * 8)
            return corrupt(QStringLiteral("a zone block of %1 bytes for %2 × %3 zones")
                               .arg(m_zoneHeader.zoneblocksize)
                               .arg(m_zoneHeader.nspd)
                               .arg(m_zoneHeader.nra));
        // Both limits are tested before the table is allocated, so the memory asked for can't
        // exceed the size of the file.
        if (!insideChunk(zoneOffset, m_zoneHeader.zoneblocksize) ||
            zoneOffset + m_zoneHeader.zoneblocksize > file.size())
            return corrupt(
                QStringLiteral("the zone table at offset %1 lies outside the chunk").arg(zoneOffset));
        std::vector<std::uint8_t> table(entries * 8);
        if (auto read = file.readExactly(zoneOffset + ZoneBlockHeader::kSize, table); !read)
            return fail(read.error());
        m_zones.resize(entries);
        for (std::uint64_t i = 0; i < entries; ++i) {
            ZoneEntry& zone = m_zones[i];
            zone.first = std::uint32_t(le(&table[i * 8], 4));
            zone.count = std::uint32_t(le(&table[i * 8 + 4], 4));
            // Widened to 64 bits because first plus count could wrap in 32 and slip under
            // nrecords. This check lets the zone queries compute record positions without testing
            // them again.
            if (std::uint64_t(zone.first) + zone.count > m_header.nrecords)
                return corrupt(QStringLiteral("zone %1 names records %2 to %3 of %4")
                                   .arg(i)
                                   .arg(zone.first)
                                   .arg(std::uint64_t(zone.first) + zone.count)
                                   .arg(m_header.nrecords));
            // Empty zones are left out: they contain no record, and one sharing its start with a
            // filled zone could hide that zone from the search in zoneIndexOfRecord. The stored
            // number is row * nra + column.
            if (zone.count > 0)
                m_zonesByFirst.push_back(std::uint32_t(i));
        }
        // zoneIndexOfRecord runs a binary search over this list and needs it ascending by first
        // record.
        std::stable_sort(m_zonesByFirst.begin(), m_zonesByFirst.end(), [&](std::uint32_t a, std::uint32_t b) {
            return m_zones[a].first < m_zones[b].first;
        });
    }

    // Either of the two flag bits is enough for the index block to be read.
    if (m_header.flags & 6) {
        std::uint64_t position = m_header.indexblockoffset;
        if (!insideChunk(position, IndexBlockHeader::kSize) || position == 0)
            return corrupt(
                QStringLiteral("the index block header at offset %1 lies outside the chunk").arg(position));
        std::uint8_t blockBytes[IndexBlockHeader::kSize];
        if (auto read = file.readExactly(position, blockBytes); !read)
            return fail(read.error());
        m_indexBlockHeader = readIndexBlockHeader(blockBytes);
        position += IndexBlockHeader::kSize;
        m_indexHeaders.reserve(m_indexBlockHeader.nindexes);
        for (int i = 0; i < m_indexBlockHeader.nindexes; ++i) {
            if (!insideChunk(position, IndexHeader::kSize))
                return corrupt(QStringLiteral("index header %1 at offset %2 lies outside the chunk")
                                   .arg(i)
                                   .arg(position));
            std::uint8_t indexBytes[IndexHeader::kSize];
            if (auto read = file.readExactly(position, indexBytes); !read)
                return fail(read.error());
            IndexHeader index = readIndexHeader(indexBytes);
            // The lookup finds an index's entries from this position, directly behind the header.
            index.offset = position;
            if (index.count > 0) {
                // The lookup reads a 4-byte record number at the start of each entry, so shorter
                // entries can't be used. Longer ones are fine, as the search steps by entrysize.
                if (index.entrysize < 4)
                    return corrupt(
                        QStringLiteral("index %1 has entries of %2 bytes").arg(i).arg(index.entrysize));
                if (!insideChunk(position + IndexHeader::kSize, std::uint64_t(index.count) * index.entrysize))
                    return corrupt(QStringLiteral("the %1 entries of index %2 lie outside the chunk")
                                       .arg(index.count)
                                       .arg(i));
            }
            m_indexHeaders.push_back(index);
            // The next header is found through the stored size, not through count times entrysize,
            // so an index may take more room than its entries.
            position += index.size;
        }
    }
    return {};
}

Point Catalog::interval() const {
    // Zone size in degrees, with x along spd and y along right ascension: 18 × 36 zones give {10,
    // 10}. Where a count is 0 the divisor becomes 1, and a single zone spans 180 by 360 degrees.
    return {180.0 / std::max<int>(m_zoneHeader.nspd, 1), 360.0 / std::max<int>(m_zoneHeader.nra, 1)};
}

Point Catalog::zoneOrigin(CatalogZone zone) const {
    const Point size = interval();
    // The corner with the lowest spd and right ascension; in a grid of 10-degree zones, row 3 and
    // column 5 give {30, 50}. Record decoding takes this corner along with the record bytes.
    return {double(zone.row) * size.x, double(zone.column) * size.y};
}

QString Catalog::debugDescription() const {
    return QStringLiteral("Fields: 0x%1\nRecord Size [bytes]: %2\nNumber of Records: %3")
        .arg(m_header.fields, 0, 16)
        .arg(m_header.recordsize)
        .arg(m_header.nrecords);
}

// ---- Zones and records ----

CatalogZone Catalog::zone(double spd, double ra) const {
    const std::uint64_t nspd = std::max<std::uint64_t>(m_zoneHeader.nspd, 1);
    const std::uint64_t nra = std::max<std::uint64_t>(m_zoneHeader.nra, 1);
    // Takes angles in any range: the absolute value mirrors an spd below 0 back over the pole.
    // With 18 × 36 zones, spd 95 and right ascension -5 become 95 and 355, which is row 9, column
    // 35.
    double s = std::fabs(NormalizeAngle180(spd));
    double a = NormalizeAngle180(ra);
    if (a < 0)
        a += 360;
    auto index = [](double value, double width, std::uint64_t n) -> std::uint64_t {
        const double cell = std::floor(value / width);
        // The negated test sends NaN to cell 0, as converting NaN to an integer is undefined.
        if (!(cell >= 0))
            return 0;
        // The clamp is made while the value is still a double, so an spd of exactly 180 lands in
        // the last row instead of one past it.
        return cell >= double(n - 1) ? n - 1 : std::uint64_t(cell);
    };
    return {index(s, 180.0 / double(nspd), nspd), index(a, 360.0 / double(nra), nra)};
}

Expected<std::vector<CatalogObject>> Catalog::readCatalogObjects(std::uint64_t first, std::uint64_t count,
                                                                 double zoneSPD, double zoneRA) const {
    std::vector<CatalogObject> objects;
    if (count == 0)
        return objects;
    // `first` is tested before it is subtracted from nrecords, so the remainder can't wrap. An
    // empty request has already returned above, even for a catalog without a file.
    if (!m_file || first > m_header.nrecords || count > m_header.nrecords - first)
        return fail(
            m_file ? m_file->corruptError(QStringLiteral("records %1 to %2 of %3 were asked for")
                                              .arg(first)
                                              .arg(first + count)
                                              .arg(m_header.nrecords))
                   : Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("The catalog has no records.")));
    const std::size_t stride = m_header.recordsize;
    // One buffer per thread keeps its capacity from call to call, and queries on different threads
    // do not write over each other's bytes.
    thread_local std::vector<std::uint8_t> buffer;
    const RecordFormat format = recordFormat();
    // The reservation stops at 65536 objects; longer runs let the vector grow as records are
    // actually read.
    objects.reserve(std::min<std::uint64_t>(count, 1 << 16));
    // Large runs are read in slices so that the buffer stays bounded.
    const std::uint64_t perSlice =
        std::max<std::uint64_t>(1, (std::uint64_t(1) << 22) / std::max<std::size_t>(stride, 1));
    for (std::uint64_t done = 0; done < count;) {
        // A slice holds about 4 MiB. With 100-byte records that is 41943 records, so 100000
        // records are read as 41943, 41943 and 16114. A failed slice discards the objects gathered
        // so far and returns the error.
        const std::uint64_t n = std::min(perSlice, count - done);
        buffer.resize(n * stride);
        const std::uint64_t at = m_header.recordblockoffset + (first + done) * stride;
        if (auto read = m_file->readExactly(at, buffer); !read)
            return fail(read.error());
        for (std::uint64_t i = 0; i < n; ++i)
            objects.push_back(CatalogObject::fromRecord(format, zoneSPD, zoneRA, buffer.data() + i * stride));
        done += n;
    }
    return objects;
}

Expected<std::vector<CatalogObject>> Catalog::catalogObjects(CatalogZone zone) const {
    // Without a zone table the argument is ignored: the whole catalog acts as one zone with its
    // origin at 0, 0.
    if (m_zones.empty())
        return readCatalogObjects(0, m_header.nrecords, 0, 0);
    const std::uint64_t nra = m_zoneHeader.nra;
    // A zone outside the grid is an empty result, not an error.
    if (zone.row >= m_zoneHeader.nspd || zone.column >= nra)
        return std::vector<CatalogObject>();
    const ZoneEntry& entry = m_zones[zone.row * nra + zone.column];
    const Point origin = zoneOrigin(zone);
    return readCatalogObjects(entry.first, entry.count, origin.x, origin.y);
}

Expected<std::vector<CatalogObject>>
Catalog::catalogObjects(CatalogZone zone, const SkyProjection& projection, Rect bounds) const {
    auto objects = catalogObjects(zone);
    if (!objects)
        return objects;
    // A Rect may have a negative width or height, so its limits are put in order first.
    const double minX = std::min(bounds.minX(), bounds.maxX()), maxX = std::max(bounds.minX(), bounds.maxX());
    const double minY = std::min(bounds.minY(), bounds.maxY()), maxY = std::max(bounds.minY(), bounds.maxY());
    std::vector<Point> world(objects->size()), pixels(objects->size());
    std::vector<std::uint8_t> valid(objects->size(), 0);
    for (std::size_t i = 0; i < objects->size(); ++i)
        world[i] = {(*objects)[i].ra(), (*objects)[i].dec()};
    std::vector<CatalogObject> inside;
    // A projection that can't convert the batch yields no objects instead of an error.
    if (!projection.worldToPixels(world, pixels, valid))
        return inside;
    for (std::size_t i = 0; i < objects->size(); ++i) {
        const Point p = pixels[i];
        // The low edges are included and the high edges are not, so an object on the border of two
        // adjoining rectangles belongs to just one of them. Points without a valid pixel are
        // dropped before their coordinates are looked at.
        if (valid[i] && p.x >= minX && p.x < maxX && p.y >= minY && p.y < maxY)
            inside.push_back(std::move((*objects)[i]));
    }
    return inside;
}

// ---- Radius query ----

Expected<std::vector<CatalogObject>> Catalog::catalogObjectsAround(Point centre, double radius,
                                                                   double magnitudeLimit) const {
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, kCategory, "catalogObjectsAround");
    const double ra = centre.x, dec = centre.y;
    // The negated comparison rejects a NaN radius together with a negative one.
    if (!std::isfinite(ra) || !std::isfinite(dec) || !(radius >= 0))
        return std::vector<CatalogObject>();

    const std::uint64_t nspd = std::max<std::uint64_t>(m_zoneHeader.nspd, 1);
    const std::uint64_t nra = std::max<std::uint64_t>(m_zoneHeader.nra, 1);
    const Point size = interval();
    // The centre's declination brought into [-90, 90] (a position beyond a pole lies on the other
    // side of it, half a turn away in right ascension).
    double d = NormalizeAngle180(dec), a = ra;
    // For example, declination 100 becomes 80 with half a turn added to the right ascension. The
    // folded pair d, a serves only the zone choice and the box test; the final distance uses the
    // centre as given.
    if (d > 90) {
        d = 180 - d;
        a += 180;
    } else if (d < -90) {
        d = -180 - d;
        a += 180;
    }
    const double r = std::min(radius, 180.0);

    // The slack can add a row on purpose: d 60 and r 10 on 10-degree rows give a low edge just
    // under 50, hence rows 13 to 16, where an exact 50 would start at row 14.
    const double low = d - r - kEdgeSlack, high = d + r + kEdgeSlack;
    const auto [rowLow, rowHigh] = rowsCovering(low, high, nspd, size.x);
    std::vector<std::uint64_t> columns;
    // A circle that reaches a pole touches all right ascensions, so no column can be ruled out.
    const bool holdsPole = high >= 90 || low <= -90;
    // Sine of the half-width in right ascension of a circle of radius r at declination d. For d 60
    // and r 10 it is 0.1736 / 0.5 = 0.347, or about 20.3 degrees, twice the radius because
    // meridians draw together towards the pole.
    const double s = std::sin(radians(r)) / std::cos(radians(d));
    // The cap's right-ascension half-width also bounds a cheap box test that spares most objects
    // outside the cap their great-circle distance (the box never leaves out one inside).
    double halfWidth = 360;
    // The formula holds only while the circle stays clear of the poles and below 90 degrees, so
    // the other cases take the full circle. The negated test also catches a NaN from the division.
    if (holdsPole || r >= 90 || !(s < 1)) {
        columns = columnsCovering(0, 360, nra, size.y);
    } else {
        halfWidth = degrees(std::asin(s)) + kEdgeSlack;
        columns = columnsCovering(a - halfWidth, a + halfWidth, nra, size.y);
    }

    std::vector<CatalogObject> kept;
    // Objects without a known V magnitude come through only when the limit is 18 or fainter.
    const bool keepUnknown = magnitudeLimit >= 18;
    const bool raBox = halfWidth < 180;
    auto wanted = [&](double objectRA, double objectDec, double v) {
        // The tests run from cheap to costly: magnitude, then the declination and right-ascension
        // box, then the great-circle distance, which alone decides whether an object is within the
        // radius.
        if (!(v <= magnitudeLimit || (keepUnknown && v == CatalogObject::kUnknownMagnitude)))
            return false;
        // The difference is normalized so that 359 and 1 degree count as 2 apart, not 358.
        if (objectDec < low || objectDec > high ||
            (raBox && std::fabs(NormalizeAngle180(objectRA - a)) > halfWidth))
            return false;
        return AngularSeparation(objectRA, objectDec, ra, dec) <= radius;
    };
    // Catalogs read from a file look at each record's position and magnitude before decoding it
    // whole; others (made without a file) go through their own catalogObjects.
    const RecordFormat format = recordFormat();
    // The layout depends only on the field mask, so it is worked out once for all records.
    const CatalogObject::RecordLayout layout = CatalogObject::recordLayout(format.fields);
    const std::size_t stride = m_header.recordsize;
    std::vector<std::uint8_t> buffer;
    for (std::uint64_t row = rowLow; row <= rowHigh; ++row) {
        for (std::uint64_t column : columns) {
            const CatalogZone zone{row, column};
            if (!m_file) {
                auto objects = catalogObjects(zone);
                if (!objects)
                    return fail(objects.error());
                for (CatalogObject& object : *objects)
                    if (wanted(object.ra(), object.dec(), object.vmag()))
                        kept.push_back(std::move(object));
            } else {
                const ZoneEntry entry = m_zones.empty() ? ZoneEntry{0, m_header.nrecords}
                                                        : m_zones[row * m_zoneHeader.nra + column];
                const Point origin = m_zones.empty() ? Point{0, 0} : zoneOrigin(zone);
                buffer.resize(std::size_t(entry.count) * stride);
                // Zone entries were checked against nrecords and the record block against the
                // file when the catalog was loaded.
                if (auto read = m_file->readExactly(
                        m_header.recordblockoffset + std::uint64_t(entry.first) * stride, buffer);
                    !read)
                    return fail(read.error());
                for (std::uint32_t i = 0; i < entry.count; ++i) {
                    const std::uint8_t* record = buffer.data() + std::size_t(i) * stride;
                    // Only position and magnitude are extracted here; the full decoding below is
                    // paid for by accepted records alone.
                    const auto summary =
                        CatalogObject::summarizeRecord(layout, format, origin.x, origin.y, record);
                    if (wanted(summary.ra, summary.spd - 90, summary.vmag))
                        kept.push_back(CatalogObject::fromRecord(format, origin.x, origin.y, record));
                }
            }
            // Checked after each zone, so a cancelled query ends with an error and not with a
            // partial list.
            if (cancelled())
                return fail(Error::cancelled());
        }
    }
    sortCatalogObjects(kept);
    return kept;
}

// ---- Rectangle query ----

std::optional<std::vector<CatalogZone>>
Catalog::catalogZonesWithBounds(Rect bounds, const SkyProjection& projection) const {
    const double minX = std::min(bounds.minX(), bounds.maxX()), maxX = std::max(bounds.minX(), bounds.maxX());
    const double minY = std::min(bounds.minY(), bounds.maxY()), maxY = std::max(bounds.minY(), bounds.maxY());
    // A rectangle without area or with unbounded sides has no border to sample. The subtraction
    // brings NaN and infinite edges into one test.
    if (!(maxX > minX) || !(maxY > minY) || !std::isfinite(maxX - minX) || !std::isfinite(maxY - minY))
        return std::nullopt;

    // The border, walked once around, densely enough that the sky between two neighbouring samples
    // stays within their distance of them. The extremes of declination and of unwrapped right
    // ascension of an area lie on its border unless it holds a pole.
    constexpr int kPerEdge = 64;
    std::vector<Point> border;
    border.reserve(4 * kPerEdge);
    // Each edge stops one step short of its far corner, which the next edge supplies. That gives
    // 256 distinct samples in order around the loop.
    for (int i = 0; i < kPerEdge; ++i) {
        const double t = double(i) / kPerEdge;
        border.push_back({minX + t * (maxX - minX), minY});
    }
    for (int i = 0; i < kPerEdge; ++i)
        border.push_back({maxX, minY + double(i) / kPerEdge * (maxY - minY)});
    for (int i = 0; i < kPerEdge; ++i)
        border.push_back({maxX - double(i) / kPerEdge * (maxX - minX), maxY});
    for (int i = 0; i < kPerEdge; ++i)
        border.push_back({minX, maxY - double(i) / kPerEdge * (maxY - minY)});
    // The centre goes last so that it is converted in the same batch; it is taken off again before
    // the border is walked.
    border.push_back({(minX + maxX) / 2, (minY + maxY) / 2});

    std::vector<Point> sky(border.size());
    std::vector<std::uint8_t> valid(border.size(), 0);
    // One unmappable sample is enough to give up, because the extremes found from the rest could
    // miss part of the area.
    if (!projection.pixelsToWorld(border, sky, valid) ||
        std::any_of(valid.begin(), valid.end(), [](std::uint8_t v) { return !v; }))
        return std::nullopt;
    const Point centre = sky.back();
    sky.pop_back();

    // Unwrap the right ascension along the border, starting next to the centre's.
    double unwrapped = centre.x + NormalizeAngle180(sky[0].x - centre.x);
    double raLow = unwrapped, raHigh = unwrapped;
    double decLow = sky[0].y, decHigh = sky[0].y;
    double gap = 0;
    // The loop runs one step past the last sample, back to sample 0. That step closes the loop for
    // the gap and the winding but adds no new extreme.
    for (std::size_t i = 1; i <= sky.size(); ++i) {
        const Point& p = sky[i % sky.size()];
        const Point& q = sky[i - 1];
        gap = std::max(gap, AngularSeparation(p.x, p.y, q.x, q.y));
        unwrapped += NormalizeAngle180(p.x - q.x);
        if (i < sky.size()) {
            raLow = std::min(raLow, unwrapped);
            raHigh = std::max(raHigh, unwrapped);
            decLow = std::min(decLow, p.y);
            decHigh = std::max(decHigh, p.y);
        }
    }
    // Around the loop the right ascension comes back to its start, unless the border winds
    // around a pole.
    const double winding = unwrapped - (centre.x + NormalizeAngle180(sky[0].x - centre.x));
    auto poleInside = [&](double poleDec) {
        // All right ascensions meet at a pole, so 0 serves as well as another.
        const auto pixel = projection.worldToPixel({0, poleDec});
        return pixel && pixel->x >= minX && pixel->x <= maxX && pixel->y >= minY && pixel->y <= maxY;
    };
    bool north = poleInside(90), south = poleInside(-90);
    // The winding is close to 0 or to a full turn either way, so 180 separates the cases. If the
    // border circles a pole that the projection did not place inside, the pole on the centre's
    // side of the equator is taken.
    if (std::fabs(winding) > 180 && !north && !south)
        (centre.y >= 0 ? north : south) = true;

    // The area may bulge between two samples by up to their distance, so the range grows by the
    // widest gap found.
    const double pad = gap + kEdgeSlack;
    decLow = south ? -90 : decLow - pad;
    decHigh = north ? 90 : decHigh + pad;
    const std::uint64_t nspd = std::max<std::uint64_t>(m_zoneHeader.nspd, 1);
    const std::uint64_t nra = std::max<std::uint64_t>(m_zoneHeader.nra, 1);
    const Point size = interval();
    const auto [rowLow, rowHigh] = rowsCovering(decLow, decHigh, nspd, size.x);
    std::vector<std::uint64_t> columns;
    // Meridians are closest together at the row furthest from the equator, so that declination
    // sets the padding. A pad of 0.1 degrees at declination 60 needs 0.2 degrees of right
    // ascension; at 90 the division breaks down and all columns are taken.
    const double widest = std::max(std::fabs(decLow), std::fabs(decHigh));
    if (north || south || widest >= 90) {
        columns = columnsCovering(0, 360, nra, size.y);
    } else {
        const double raPad = pad / std::cos(radians(widest));
        columns = columnsCovering(raLow - raPad, raHigh + raPad, nra, size.y);
    }
    std::vector<CatalogZone> zones;
    for (std::uint64_t row = rowLow; row <= rowHigh; ++row)
        for (std::uint64_t column : columns)
            zones.push_back({row, column});
    return zones;
}

Expected<std::vector<CatalogObject>>
Catalog::catalogObjectsWithBounds(Rect bounds, const SkyProjection& projection) const {
    devlog::Signpost signpost(devlog::Subsystem::WCS, kCategory, "catalogObjectsWithBounds");
    std::vector<CatalogObject> result;
    const auto zones = catalogZonesWithBounds(bounds, projection);
    // Bounds that can't be mapped to the sky give an empty list, so callers can't tell them from a
    // patch of sky without objects.
    if (!zones)
        return result;
    for (const CatalogZone& zone : *zones) {
        // The zone list errs on the large side, and this overload trims each zone's objects to the
        // pixel rectangle.
        auto objects = catalogObjects(zone, projection, bounds);
        if (!objects)
            return fail(objects.error());
        std::move(objects->begin(), objects->end(), std::back_inserter(result));
        if (cancelled())
            return fail(Error::cancelled());
    }
    sortCatalogObjects(result);
    return result;
}

// ---- Sorting ----

void Catalog::sortCatalogObjects(std::vector<CatalogObject>& objects) {
    // The keys are sorted with the objects' places; each object moves once, at the end.
    struct Key {
        double band[3]; // V, R, B
        int positionBits;
        std::uint32_t index;
    };
    std::vector<Key> keys(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const CatalogObject& o = objects[i];
        // The last key counts the set bits in the low 32 bits of each coordinate's double. It
        // gives a repeatable order that says nothing about where the objects lie.
        keys[i] = {{o.vmag(), o.rmag(), o.bmag()},
                   std::popcount(std::uint32_t(std::bit_cast<std::uint64_t>(o.ra()))) +
                       std::popcount(std::uint32_t(std::bit_cast<std::uint64_t>(o.spd()))),
                   std::uint32_t(i)};
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& p, const Key& q) {
        for (int b = 0; b < 3; ++b) {
            // A later band is consulted only when both objects lack the earlier one. Two objects
            // of equal known V therefore tie whatever their R, and the stable sort keeps their
            // input order. If just one magnitude is unknown, kUnknownMagnitude itself is compared
            // as a number.
            if (p.band[b] != CatalogObject::kUnknownMagnitude ||
                q.band[b] != CatalogObject::kUnknownMagnitude)
                return p.band[b] < q.band[b];
        }
        return p.positionBits < q.positionBits;
    });
    std::vector<CatalogObject> sorted;
    sorted.reserve(objects.size());
    for (const Key& key : keys)
        sorted.push_back(std::move(objects[key.index]));
    objects = std::move(sorted);
}

// ---- Lookups ----

std::optional<std::size_t> Catalog::zoneIndexOfRecord(std::uint64_t n) const {
    // Zones hold consecutive records, so the zone of a record is the last non-empty zone that
    // starts at or before it, if the record lies within it.
    auto it =
        std::upper_bound(m_zonesByFirst.begin(), m_zonesByFirst.end(), n,
                         [&](std::uint64_t value, std::uint32_t z) { return value < m_zones[z].first; });
    if (it == m_zonesByFirst.begin())
        return std::nullopt;
    const std::uint32_t z = *std::prev(it);
    // With zones holding records 0 to 9, 10 to 14 and 20 to 24, record 12 is found in the second.
    // Record 17 also leads to the second zone but lies past its end, so it belongs to none.
    if (n >= std::uint64_t(m_zones[z].first) + m_zones[z].count)
        return std::nullopt;
    return z;
}

std::optional<CatalogObject>
Catalog::catalogObjectWithCatalogObjectIdentifier(const CatalogObjectIdentifier& id) const {
    const std::uint8_t t = id.identifierType();
    // Types of 64 and above are refused before the shift, which would be undefined for a 64-bit
    // mask.
    if (!m_file || !(m_header.flags & 6) || t >= 64 || !((m_indexBlockHeader.fields >> t) & 1))
        return std::nullopt;
    const auto index = std::find_if(m_indexHeaders.begin(), m_indexHeaders.end(),
                                    [&](const IndexHeader& h) { return (h.fields >> t) & 1; });
    if (index == m_indexHeaders.end() || index->count == 0 || m_header.nrecords == 0)
        return std::nullopt;

    // These three types are compared as text and the others as 64-bit codes.
    const bool byName = t >= 29 && t <= 31;
    const QString wantedName = byName ? id.name().value_or(QString()) : QString();
    const std::uint64_t entries = index->offset + IndexHeader::kSize;
    std::vector<std::uint8_t> record(m_header.recordsize);
    auto readRecord = [&](std::uint64_t n, double zoneSPD, double zoneRA) -> std::optional<CatalogObject> {
        // Record numbers inside index entries are not checked at load time, so this is where they
        // are held to nrecords.
        if (n >= m_header.nrecords) {
            m_file->corruptError(
                QStringLiteral("an index entry names record %1 of %2").arg(n).arg(m_header.nrecords));
            return std::nullopt;
        }
        if (!m_file->readExactly(m_header.recordblockoffset + n * m_header.recordsize, record))
            return std::nullopt;
        return CatalogObject::fromRecord(recordFormat(), zoneSPD, zoneRA, record.data());
    };

    std::uint64_t lo = 0, hi = index->count;
    // Binary search over entries that must be ordered by identifier. An entry gives only a record
    // number, so each step also reads that record to get the key; 1000 entries take at most 10
    // steps. A failed read ends the lookup with no result.
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        std::uint8_t entry[4];
        if (!m_file->readExactly(entries + mid * index->entrysize, entry))
            return std::nullopt;
        const std::uint64_t n = le(entry, 4);
        // The search needs only the identifier, so a zero origin will do here; the zone is looked
        // up once a match is found.
        const auto object = readRecord(n, 0, 0);
        if (!object)
            return std::nullopt;
        // A record lacking this type is compared as an empty name or as code 0.
        const CatalogObjectIdentifier* own = object->identifierWithType(t);
        int order;
        if (byName) {
            const QString name = own ? own->name().value_or(QString()) : QString();
            order = QString::compare(wantedName, name, Qt::CaseSensitive);
        } else {
            const std::uint64_t code = own ? own->u64() : 0;
            order = id.u64() < code ? -1 : id.u64() > code ? 1 : 0;
        }
        if (order < 0) {
            hi = mid;
        } else if (order > 0) {
            lo = mid + 1;
        } else {
            if (m_zones.empty())
                return object;
            const auto z = zoneIndexOfRecord(n);
            if (!z)
                return object;
            // Splits the zone number back into row and column: with 36 columns, zone 113 is row 3,
            // column 5. The record is then decoded again, this time with its zone's origin.
            const Point origin = zoneOrigin({*z / m_zoneHeader.nra, *z % m_zoneHeader.nra});
            return readRecord(n, origin.x, origin.y);
        }
    }
    return std::nullopt;
}

std::optional<CatalogObject> Catalog::catalogObjectWithName(const QString& name) const {
    // Types are tried in ascending order and the first one that finds a record wins, so a name
    // readable as several types resolves to the lowest. A lookup that fails on a read counts as a
    // miss and the next type is tried.
    for (std::uint8_t type = 0; type < 32; ++type) {
        const auto id = CatalogObjectIdentifier::withName(type, name);
        if (!id)
            continue;
        if (auto object = catalogObjectWithCatalogObjectIdentifier(*id))
            return object;
    }
    return std::nullopt;
}

std::optional<std::vector<CatalogObject>> Catalog::catalogObjectsMatchingName(const QString& text) const {
    std::vector<CatalogObject> matches;
    constexpr std::uint64_t kSlice = 4096;
    // No index helps with text inside a name, so all records are read, 4096 at a time: 10000
    // records take slices of 4096, 4096 and 1808.
    for (std::uint64_t first = 0; first < m_header.nrecords; first += kSlice) {
        auto objects =
            readCatalogObjects(first, std::min<std::uint64_t>(kSlice, m_header.nrecords - first), 0, 0);
        // No value means that a read failed, whereas an empty list means that nothing matched.
        if (!objects)
            return std::nullopt;
        for (CatalogObject& object : *objects) {
            for (std::uint8_t type : {29, 30, 31}) {
                const CatalogObjectIdentifier* id = object.identifierWithType(type);
                if (id && id->name().value_or(QString()).contains(text, Qt::CaseInsensitive)) {
                    matches.push_back(std::move(object));
                    // The object has just been moved away and must not be examined for further
                    // types; stopping here also keeps it from being listed twice.
                    break;
                }
            }
        }
    }
    return matches;
}

} // namespace nl
