/*
 * Turns catalog rows, or JSON lines that describe them, into the bytes of a chunked file whose
 * numbers are stored little-endian. fileFromJsonLines collects a spec and its rows and passes them
 * to catalogChunk once a later line or the end of the text closes that catalog. catalogChunk
 * orders the rows by zone, encodes them with encodeRecord, then lays out header, tables and
 * records and fills in the header last, when the offsets are known. A row's place in the zone
 * order is its record number, which the zone table and the indexes both refer to. Errors pass up
 * through Expected, so one refused value means no chunk at all.
 */
#include "KcatWriter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSaveFile>

namespace nl::kcat {

namespace {

Error invalid(const QString& text) {
    return Error::cocoa(Error::featureUnsupported, text);
}

bool bit(std::uint64_t fields, int b) {
    return (fields >> b) & 1;
}
// Fields that come in twos are written only when both bits are set; a lone bit of such a pair adds
// no bytes.
bool pair(std::uint64_t fields, int b) {
    return bit(fields, b) && bit(fields, b + 1);
}

// Width in bytes of the designation of type t (0 … 31); 0 for types without a field.
int designationWidth(int t) {
    switch (t) {
    case 0:
        return 1;
    case 7:
        return 8;
    case 9:
    case 12:
    case 14:
    case 15:
    case 17:
    case 19:
    case 20:
    case 21:
    case 22:
        return 2;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8:
    case 10:
    case 11:
    case 13:
    case 16:
    case 18:
        return 4;
    case 29:
    case 30:
    case 31:
        return 32;
    default:
        return 0;
    }
}

// Lowest byte first: 0x1234 in 2 bytes becomes 34 12. Bits above the width are dropped, which is
// how negative values end up as two's complement, so range checks belong before the call.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

// Overwrites bytes in place, for lengths and offsets known only later; the range must already
// exist in `out`.
void putAt(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[at + std::size_t(i)] = std::uint8_t(value >> (8 * i));
}

// A rounded non-negative integer below `limit`, or an error naming the field.
Expected<std::uint64_t> quantise(double value, double scale, std::uint64_t limit, const char* field) {
    const double q = std::round(value * scale);
    // The negated comparison also refuses NaN. The test comes after rounding, so a difference a
    // hair below zero becomes 0 and passes.
    if (!(q >= 0) || q >= double(limit))
        return fail(invalid(
            QStringLiteral("%1 %2 does not fit its field").arg(QString::fromLatin1(field)).arg(value)));
    return std::uint64_t(q);
}

// A 12-bit magnitude: hundredths in -2048 … 2046, 2047 for unknown.
Expected<std::uint64_t> magnitude12(const std::optional<double>& m, const char* field) {
    // 2047 is kept out of the accepted range below because it stands for an absent value.
    if (!m)
        return 2047;
    const double q = std::round(*m * 100);
    if (!(q >= -2048 && q <= 2046))
        return fail(invalid(
            QStringLiteral("magnitude %1 %2 does not fit 12 bits").arg(QString::fromLatin1(field)).arg(*m)));
    // Two's complement in 12 bits: 12.34 gives 1234 = 0x4D2, and -1.44 gives -144, stored as
    // 0xF70.
    return std::uint64_t(std::int64_t(q)) & 0xFFF;
}

// An absent value is 0xFFFF; passing the same number as the exclusive limit keeps real values at
// 65534 or less. At scale 3600 that allows about 18.2 degrees.
Expected<std::uint64_t> u16Size(const std::optional<double>& value, double scale, const char* field) {
    if (!value)
        return 0xFFFF;
    return quantise(*value, scale, 0xFFFF, field);
}

double normalizedRA(double ra) {
    double a = std::fmod(ra, 360.0);
    if (a < 0)
        a += 360;
    // fmod keeps the sign, so -10 becomes 350. Adding 360 to a tiny negative remainder can round
    // to exactly 360, which has to wrap to 0 to stay inside the last zone column.
    return a >= 360 ? 0 : a;
}

// Points into the caller's rows instead of copying them, so the row vector must stay unchanged
// while these are in use.
struct Placed {
    const Row* row;
    std::uint64_t zone; // index in the zone table (0 without one)
};

// Appends one record to `out`. The order of the blocks below is the byte order of the record, and
// it does not always follow the bit numbers. On failure `out` may hold part of a record, so
// callers give up the whole buffer. The zone origin matters only to the two zone-relative position
// forms.
Expected<void> encodeRecord(const CatalogSpec& spec, const Row& row, double zoneSPD, double zoneRA,
                            std::vector<std::uint8_t>& out) {
    const std::uint64_t f = spec.fields;
    const std::size_t start = out.size();
    for (int t = 0; t < 32; ++t) {
        const int width = designationWidth(t);
        // Types 23 to 28 have no width, so their bits are passed over without an error.
        if (!bit(f, t) || width == 0)
            continue;
        if (width == 32) {
            const auto it = row.names.find(t);
            const QByteArray text = it == row.names.end() ? QByteArray() : it->second.toLatin1();
            if (text.size() > 32)
                return fail(invalid(QStringLiteral("name “%1” is longer than 32 bytes").arg(it->second)));
            // Shorter names are padded with zero bytes; a name of exactly 32 bytes has no
            // terminator.
            for (int i = 0; i < 32; ++i)
                out.push_back(i < text.size() ? std::uint8_t(text[i]) : 0);
            continue;
        }
        const auto it = row.codes.find(t);
        std::int64_t code = it == row.codes.end() ? 0 : it->second;
        // Types 16 and 18 are signed, so -1 is stored as FF FF FF FF. The others must be
        // non-negative and fit their width: 70000 in 2 bytes leaves 1 after the shift by 16 and is
        // refused. The 8-byte type skips that test, since shifting a 64-bit value by 64 is
        // undefined.
        if (t == 16 || t == 18) {
            if (code < INT32_MIN || code > INT32_MAX)
                return fail(
                    invalid(QStringLiteral("code %1 of type %2 does not fit 32 bits").arg(code).arg(t)));
        } else if (width < 8 && (code < 0 || std::uint64_t(code) >> (8 * width)))
            return fail(invalid(
                QStringLiteral("code %1 of type %2 does not fit %3 bytes").arg(code).arg(t).arg(width)));
        put(out, std::uint64_t(code), width);
    }
    // Counting from the south pole makes the angle run from 0 to 180, so it can be stored
    // unsigned.
    const double spd = row.dec + 90;
    const double ra = normalizedRA(row.ra);
    // Absolute position in hundredths of an arcsecond, 360000 to the degree; a full circle is
    // 129600000 and fits 32 bits easily.
    if (pair(f, 32)) {
        auto a = quantise(ra, 360000, 1ull << 32, "right ascension");
        auto s = quantise(spd, 360000, 1ull << 32, "south polar distance");
        if (!a || !s)
            return fail(!a ? a.error() : s.error());
        put(out, *a, 4);
        put(out, *s, 4);
    }
    // Offsets from the zone's corner, 20 bits each, so they reach just over 2.91 degrees and the
    // zones must be small enough for that. Right ascension takes the upper bits: offsets 1 and 2
    // pack to 0x100002, written 02 00 10 00 00.
    if (pair(f, 34)) {
        auto a = quantise(ra - zoneRA, 360000, 1ull << 20, "zone right ascension");
        auto s = quantise(spd - zoneSPD, 360000, 1ull << 20, "zone south polar distance");
        if (!a || !s)
            return fail(!a ? a.error() : s.error());
        put(out, *a << 20 | *s, 5);
    }
    // The 16-bit form reaches only about 0.18 degrees from the zone's corner. Here south polar
    // distance is written first, unlike in the 32-bit form.
    if (pair(f, 36)) {
        auto a = quantise(ra - zoneRA, 360000, 1ull << 16, "zone right ascension");
        auto s = quantise(spd - zoneSPD, 360000, 1ull << 16, "zone south polar distance");
        if (!a || !s)
            return fail(!a ? a.error() : s.error());
        put(out, *s, 2);
        put(out, *a, 2);
    }
    // Bit 39 comes before bit 38 in the record.
    if (bit(f, 39))
        put(out, std::uint64_t(row.type.value_or(spec.otype)) & 0xFF, 1);
    if (bit(f, 38))
        put(out, std::uint64_t(row.constellation) & 0xFF, 1);
    struct Size16 {
        int bit;
        const std::optional<double>* value;
        double scale;
        const char* name;
    };
    // The scales set the stored units: arcseconds for the axes, tenths of an arcsecond for the
    // separation, whole degrees for the position angle.
    for (const Size16& s :
         {Size16{40, &row.asize, 3600, "major axis"}, Size16{41, &row.bsize, 3600, "minor axis"},
          Size16{42, &row.separation, 36000, "separation"}, Size16{43, &row.pa, 1, "position angle"}}) {
        if (!bit(f, s.bit))
            continue;
        auto v = u16Size(*s.value, s.scale, s.name);
        if (!v)
            return fail(v.error());
        put(out, *v, 2);
    }
    if (bit(f, 44)) {
        std::uint64_t v = 0xFF;
        if (row.vmag) {
            // Hundredths of a magnitude relative to mag0. With mag0 = 500, 5.25 is stored as 25. A
            // difference of -1 would be the byte 0xFF, which marks an absent magnitude, so 4.99 is
            // refused.
            const double q = std::round((*row.vmag - spec.mag0 / 100.0) * 100);
            if (!(q >= -128 && q <= 127) || q == -1)
                return fail(invalid(QStringLiteral("V magnitude %1 does not fit one byte around %2")
                                        .arg(*row.vmag)
                                        .arg(spec.mag0 / 100.0)));
            v = std::uint64_t(std::int64_t(q)) & 0xFF;
        }
        put(out, v, 1);
    }
    {
        std::uint64_t packed = 0;
        int shift = 0;
        // The bands present are packed 12 bits each with no gaps, the highest field bit in the
        // lowest bits. With only bits 48 and 45 set, imag takes bits 0 to 11 and vmag bits 12 to
        // 23.
        for (auto [b, m] : {std::pair{48, &row.imag}, {47, &row.rmag}, {46, &row.bmag}, {45, &row.vmag}}) {
            if (!bit(f, b))
                continue;
            auto v = magnitude12(*m, "packed");
            if (!v)
                return fail(v.error());
            packed |= *v << shift;
            shift += 12;
        }
        const int bands = shift / 12;
        // Rounds up to whole bytes: 1, 2, 3 or 4 bands take 2, 3, 5 or 6 bytes, and no bands take
        // none.
        put(out, packed, (3 * bands + 1) / 2);
    }
    // Covers bits 49 with 50 and 51 with 52. Each pair shares 24 bits, the first member in the
    // upper 12.
    for (auto [b, hi, lo] : {std::tuple{49, &row.vmag1, &row.vmag2}, {51, &row.vmagmin, &row.vmagmax}}) {
        if (!pair(f, b))
            continue;
        auto h = magnitude12(*hi, "upper");
        auto l = magnitude12(*lo, "lower");
        if (!h || !l)
            return fail(!h ? h.error() : l.error());
        put(out, *h << 12 | *l, 3);
    }
    if (bit(f, 53)) {
        // All ones marks an absent period; a given one is rounded to whole seconds.
        std::uint64_t v = 0xFFFFFFFFull;
        if (row.period) {
            if (!(*row.period >= 0 && *row.period <= 4294967295.0))
                return fail(invalid(QStringLiteral("period %1 does not fit 32 bits").arg(*row.period)));
            v = std::uint64_t(std::llround(*row.period));
        }
        put(out, v, 4);
    }
    const std::size_t used = out.size() - start;
    // A fixed record size may exceed the fields' bytes, and the rest is filled with zeros. It may
    // not be smaller, since that would cut fields off.
    const std::size_t size = spec.recordSize ? spec.recordSize : used;
    if (used > size)
        return fail(invalid(
            QStringLiteral("records of %1 bytes cannot hold %2 bytes of fields").arg(size).arg(used)));
    out.resize(start + size, 0);
    return {};
}

} // namespace

// Measures by running the real encoder on a default row, so the result follows any change to the
// layout. Bits 0, 32 and 33 give 1 + 4 + 4 = 9.
std::size_t fieldBytes(std::uint64_t fields) {
    CatalogSpec spec;
    spec.fields = fields;
    std::vector<std::uint8_t> out;
    Row row;
    // An empty row encodes every field at its width (positions at 0 fit every form).
    if (!encodeRecord(spec, row, 90, 0, out))
        return 0;
    return out.size();
}

std::vector<std::uint8_t> rawChunk(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out = {'K', 'C', 'A', 'T', kind, 0};
    // The length counts the 10 header bytes too: 4 letters, kind, a zero byte and these 4.
    put(out, 10 + payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Expected<std::vector<std::uint8_t>> catalogChunk(const CatalogSpec& spec, const std::vector<Row>& rows) {
    // Both counts must be above 0; otherwise the whole sky acts as a single zone 0 and no table is
    // written.
    const bool zoned = spec.nspd > 0 && spec.nra > 0;
    const double height = zoned ? 180.0 / spec.nspd : 180;
    const double width = zoned ? 360.0 / spec.nra : 360;

    std::vector<Placed> placed;
    placed.reserve(rows.size());
    for (const Row& row : rows) {
        std::uint64_t zone = 0;
        if (zoned) {
            const double spd = std::clamp(row.dec + 90, 0.0, 180.0);
            // The north pole, at exactly 180, would land one past the last row, so it is pulled
            // back. With nspd = 2, 180 / 90 = 2 becomes row 1.
            const auto r = std::min<std::uint64_t>(spec.nspd - 1, std::uint64_t(std::floor(spd / height)));
            const auto c = std::min<std::uint64_t>(spec.nra - 1,
                                                   std::uint64_t(std::floor(normalizedRA(row.ra) / width)));
            // Columns run fastest. With nspd = 2 and nra = 4, dec 10 and ra 100 give row 1, column
            // 1, zone 5; the division and remainder further down recover both.
            zone = r * spec.nra + c;
        }
        placed.push_back({&row, zone});
    }
    // Must be stable so that rows of one zone keep their input order. From here on, an element's
    // position is its record number.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.zone < b.zone; });

    // Records are encoded ahead of the header and tables, so a value that does not fit stops the
    // work early and the record size can be measured.
    std::vector<std::uint8_t> records;
    for (const Placed& p : placed) {
        const double zoneSPD = zoned ? double(p.zone / spec.nra) * height : 0;
        const double zoneRA = zoned ? double(p.zone % spec.nra) * width : 0;
        if (auto encoded = encodeRecord(spec, *p.row, zoneSPD, zoneRA, records); !encoded)
            return fail(encoded.error());
    }
    // Every record of a chunk has the same length, so the division is exact. Without rows there is
    // nothing to divide, and the size comes from the spec or the mask.
    const std::size_t recordSize = rows.empty()
                                       ? (spec.recordSize ? spec.recordSize : fieldBytes(spec.fields))
                                       : records.size() / rows.size();

    std::vector<std::uint8_t> out = rawChunk(0);
    const std::size_t headerAt = out.size();
    // Reserves the 41 header bytes, which are filled in at the end. Offsets count from the start
    // of the chunk, because `out` begins with its chunk header.
    out.resize(out.size() + 41, 0);

    std::uint64_t zoneOffset = 0, indexOffset = 0;
    if (zoned) {
        zoneOffset = out.size();
        const std::uint64_t entries = std::uint64_t(spec.nspd) * spec.nra;
        out.push_back(1);
        // 11 bytes precede the entries: tag, length and three 2-byte values. A grid of 2 by 4
        // takes 11 + 8 * 8 = 75 bytes.
        put(out, 11 + entries * 8, 4);
        put(out, 0, 2);
        put(out, spec.nspd, 2);
        put(out, spec.nra, 2);
        std::vector<std::uint32_t> counts(entries, 0);
        for (const Placed& p : placed)
            ++counts[p.zone];
        std::uint32_t first = 0;
        // Each entry is the zone's first record number and its count. An empty zone gets count 0
        // and the number where the next records begin.
        for (std::uint64_t z = 0; z < entries; ++z) {
            put(out, first, 4);
            put(out, counts[z], 4);
            first += counts[z];
        }
    }
    if (!spec.indexes.empty()) {
        // Each entry holds a 4-byte record number, and a smaller size would make the padding
        // resize below cut into it. The number of indexes is stored in one byte.
        if (spec.indexEntrySize < 4 || spec.indexes.size() > 255)
            return fail(invalid(QStringLiteral("index entries need 4 bytes and at most 255 indexes")));
        indexOffset = out.size();
        std::uint64_t all = 0;
        for (std::uint64_t mask : spec.indexes)
            all |= mask;
        out.push_back(2);
        const std::size_t sizeAt = out.size();
        // Placeholder for the table's length, patched once all indexes are written.
        put(out, 0, 4);
        put(out, spec.indexes.size(), 1);
        put(out, all, 8);
        for (std::uint64_t mask : spec.indexes) {
            if (mask == 0)
                return fail(invalid(QStringLiteral("an index without a type")));
            // The lowest set bit picks the sort key. A zero mask has none and would give 64, hence
            // the check before it.
            const int t = std::countr_zero(mask);
            // Comparing as unsigned puts negative codes after all positive ones: 5 sorts before
            // -5. The stored 32-bit forms, read as unsigned, have the same order.
            auto code = [&](std::uint32_t n) -> std::uint64_t {
                const auto it = placed[n].row->codes.find(t);
                return it == placed[n].row->codes.end() ? 0 : std::uint64_t(it->second);
            };
            auto name = [&](std::uint32_t n) -> QString {
                const auto it = placed[n].row->names.find(t);
                return it == placed[n].row->names.end() ? QString() : it->second;
            };
            const bool named = t >= 29 && t <= 31;
            std::vector<std::uint32_t> order;
            order.reserve(placed.size());
            for (std::uint32_t n = 0; n < placed.size(); ++n)
                if (!spec.sparseIndexes || (named ? !name(n).isEmpty() : code(n) != 0))
                    order.push_back(n);
            // Stable sorting leaves rows with equal keys in record order.
            if (named)
                std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                    return QString::compare(name(a), name(b)) < 0;
                });
            else
                std::stable_sort(order.begin(), order.end(),
                                 [&](std::uint32_t a, std::uint32_t b) { return code(a) < code(b); });
            put(out, mask, 8);
            // 18 is the index's own header: mask 8, length 4, entry size 2, count 4. A hundred
            // 4-byte entries give 418.
            put(out, 18 + std::uint64_t(order.size()) * spec.indexEntrySize, 4);
            put(out, spec.indexEntrySize, 2);
            put(out, order.size(), 4);
            for (std::uint32_t n : order) {
                put(out, n, 4);
                out.resize(out.size() + spec.indexEntrySize - 4, 0);
            }
        }
        putAt(out, sizeAt, out.size() - indexOffset, 4);
    }
    const std::uint64_t recordOffset = out.size();
    out.insert(out.end(), records.begin(), records.end());
    // The 4-byte lengths and offsets written above lie within the chunk's size, so this one check
    // covers them as well.
    if (out.size() > 0xFFFFFFFFull)
        return fail(invalid(QStringLiteral("a catalog chunk beyond 4 GiB")));

    std::uint16_t flags = 0;
    if (zoned)
        flags |= 1;
    if (!spec.indexes.empty())
        flags |= 2;
    // Replaces the length of 10 that rawChunk wrote for an empty payload.
    putAt(out, 6, out.size(), 4);
    std::size_t at = headerAt;
    putAt(out, at, flags, 2);
    putAt(out, at + 2, spec.ptype, 8);
    putAt(out, at + 10, spec.fields, 8);
    out[at + 18] = spec.otype;
    putAt(out, at + 19, std::uint16_t(spec.mag0), 2);
    putAt(out, at + 21, spec.epoch, 2);
    // An offset of 0 means that the table is absent, in step with the flag bits; a real table
    // cannot start there because the headers come first.
    putAt(out, at + 23, zoneOffset, 4);
    putAt(out, at + 27, indexOffset, 4);
    putAt(out, at + 31, recordOffset, 4);
    putAt(out, at + 35, recordSize, 2);
    putAt(out, at + 37, rows.size(), 4);
    return out;
}

// Any early return leaves the QSaveFile uncommitted, so it drops its temporary file and a file
// already at `path` keeps its contents.
Expected<void> writeFile(const QString& path, std::span<const std::uint8_t> bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) !=
            qint64(bytes.size()) ||
        !file.commit())
        return fail(
            Error::cocoa(Error::fileWriteUnknown,
                         QStringLiteral("“%1” could not be written: %2").arg(path, file.errorString())));
    return {};
}

// ---- JSON lines ----

namespace {

// A plain number passes through a double, which is exact for integers only up to 2^53; masks that
// mix higher and low bits need the text or list form. The list [0, 32, 33] gives 0x300000001. Text
// follows C prefixes, so "0x10" is 16 and "010" is 8.
Expected<std::uint64_t> maskFrom(const QJsonValue& value) {
    if (value.isDouble())
        return std::uint64_t(value.toDouble());
    if (value.isString()) {
        bool ok = false;
        const std::uint64_t mask = value.toString().toULongLong(&ok, 0);
        if (ok)
            return mask;
    }
    if (value.isArray()) {
        std::uint64_t mask = 0;
        for (const QJsonValue& b : value.toArray()) {
            // Anything that is not an integer becomes -1 and is refused, and the range keeps the
            // shift below 64.
            const int n = b.toInt(-1);
            if (n < 0 || n > 63)
                return fail(invalid(QStringLiteral("bit %1 is not 0 to 63").arg(n)));
            mask |= 1ull << n;
        }
        return mask;
    }
    return fail(invalid(QStringLiteral("a field mask is a number, a \"0x…\" text or a list of bits")));
}

// A missing key, null or text all count as absent, and the encoder then writes the field's marker
// for an unknown value.
std::optional<double> number(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
}

Expected<std::vector<std::uint8_t>> hexBytes(const QJsonValue& value) {
    const QByteArray hex = value.toString().toLatin1();
    const QByteArray bytes = QByteArray::fromHex(hex);
    // fromHex skips characters that are not hex digits, so the lengths are compared: "4b 43"
    // yields 2 bytes from 5 characters and is refused. A missing value reads as empty text and
    // gives no bytes, without an error.
    if (bytes.size() * 2 != hex.size())
        return fail(invalid(QStringLiteral("not hexadecimal bytes")));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Expected<CatalogSpec> specFrom(const QJsonObject& o) {
    CatalogSpec spec;
    if (o.contains(QLatin1String("fields"))) {
        auto mask = maskFrom(o.value(QLatin1String("fields")));
        if (!mask)
            return fail(mask.error());
        spec.fields = *mask;
    }
    if (o.contains(QLatin1String("ptype"))) {
        auto mask = maskFrom(o.value(QLatin1String("ptype")));
        if (!mask)
            return fail(mask.error());
        spec.ptype = *mask;
    }
    spec.otype = std::uint8_t(o.value(QLatin1String("otype")).toInt(0));
    spec.mag0 = std::int16_t(o.value(QLatin1String("mag0")).toInt(0));
    spec.epoch = std::uint16_t(o.value(QLatin1String("epoch")).toInt(20000));
    spec.nspd = std::uint16_t(o.value(QLatin1String("nspd")).toInt(0));
    spec.nra = std::uint16_t(o.value(QLatin1String("nra")).toInt(0));
    spec.indexEntrySize = std::uint16_t(o.value(QLatin1String("indexEntrySize")).toInt(4));
    spec.recordSize = std::uint16_t(o.value(QLatin1String("recordSize")).toInt(0));
    spec.sparseIndexes = o.value(QLatin1String("sparseIndexes")).toBool(false);
    for (const QJsonValue& index : o.value(QLatin1String("indexes")).toArray()) {
        // Here a number is a type, not a mask as in "fields": 7 means 0x80. A list such as [7, 9]
        // goes through maskFrom and gives 0x280.
        if (index.isDouble()) {
            spec.indexes.push_back(1ull << (index.toInt() & 63));
        } else {
            auto mask = maskFrom(index);
            if (!mask)
                return fail(mask.error());
            spec.indexes.push_back(*mask);
        }
    }
    return spec;
}

Row rowFrom(const QJsonObject& o) {
    Row row;
    row.ra = o.value(QLatin1String("ra")).toDouble();
    row.dec = o.value(QLatin1String("dec")).toDouble();
    // Left unset unless it is a number, so that the encoder falls back to the catalog's otype.
    if (o.value(QLatin1String("type")).isDouble())
        row.type = o.value(QLatin1String("type")).toInt();
    row.constellation = o.value(QLatin1String("constellation")).toInt(0);
    row.vmag = number(o, "vmag");
    row.bmag = number(o, "bmag");
    row.rmag = number(o, "rmag");
    row.imag = number(o, "imag");
    row.asize = number(o, "asize");
    row.bsize = number(o, "bsize");
    row.pa = number(o, "pa");
    row.separation = number(o, "separation");
    row.vmag1 = number(o, "vmag1");
    row.vmag2 = number(o, "vmag2");
    row.vmagmin = number(o, "vmagmin");
    row.vmagmax = number(o, "vmagmax");
    row.period = number(o, "period");
    const QJsonObject ids = o.value(QLatin1String("ids")).toObject();
    // Codes may be given as text so that values beyond a double's 2^53 stay exact; prefixes such
    // as 0x work there too.
    for (auto it = ids.begin(); it != ids.end(); ++it)
        row.codes[it.key().toInt()] = it.value().isString() ? it.value().toString().toLongLong(nullptr, 0)
                                                            : std::int64_t(it.value().toDouble());
    const QJsonObject names = o.value(QLatin1String("names")).toObject();
    for (auto it = names.begin(); it != names.end(); ++it)
        row.names[it.key().toInt()] = it.value().toString();
    return row;
}

} // namespace

Expected<std::vector<std::uint8_t>> fileFromJsonLines(const QByteArray& text) {
    std::vector<std::uint8_t> file;
    std::optional<CatalogSpec> spec;
    // Rows are encoded only when their catalog is flushed, so errors in them are reported at the
    // line of the catalog, not of the row.
    qsizetype specLine = 0;
    std::vector<Row> rows;
    // Writes the open catalog, if there is one, and closes it. Clearing the spec makes a repeated
    // call do nothing. A catalog line with no rows still yields a chunk.
    auto flush = [&]() -> Expected<void> {
        if (!spec)
            return {};
        auto chunk = catalogChunk(*spec, rows);
        if (!chunk)
            return fail(invalid(QStringLiteral("line %1 (the catalog's rows): %2")
                                    .arg(specLine)
                                    .arg(chunk.error().localizedDescription())));
        file.insert(file.end(), chunk->begin(), chunk->end());
        spec.reset();
        rows.clear();
        return {};
    };
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QByteArray line = lines[n].trimmed();
        if (line.isEmpty())
            continue;
        auto lineError = [&](const QString& what) {
            return fail(invalid(QStringLiteral("line %1: %2").arg(n + 1).arg(what)));
        };
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
        if (!document.isObject())
            return lineError(parseError.errorString());
        const QJsonObject o = document.object();
        if (o.contains(QLatin1String("catalog"))) {
            // The previous catalog must be flushed before specLine changes, or its errors would
            // name the new catalog's line.
            if (auto flushed = flush(); !flushed)
                return fail(flushed.error());
            specLine = n + 1;
            auto parsed = specFrom(o.value(QLatin1String("catalog")).toObject());
            if (!parsed)
                return lineError(parsed.error().localizedDescription());
            spec = *parsed;
        } else if (o.contains(QLatin1String("chunk")) || o.contains(QLatin1String("raw"))) {
            // Flushing first keeps the chunks in the order of the lines. It also closes the
            // catalog, so rows after this line need a new catalog line.
            if (auto flushed = flush(); !flushed)
                return fail(flushed.error());
            if (o.contains(QLatin1String("raw"))) {
                auto bytes = hexBytes(o.value(QLatin1String("raw")));
                if (!bytes)
                    return lineError(bytes.error().localizedDescription());
                // Raw bytes go in without a header, so the input must supply one if it wants a
                // well-formed chunk.
                file.insert(file.end(), bytes->begin(), bytes->end());
            } else {
                const QJsonObject chunk = o.value(QLatin1String("chunk")).toObject();
                auto payload = hexBytes(chunk.value(QLatin1String("payload")));
                if (!payload)
                    return lineError(payload.error().localizedDescription());
                const auto bytes =
                    rawChunk(std::uint8_t(chunk.value(QLatin1String("kind")).toInt(1)), *payload);
                file.insert(file.end(), bytes.begin(), bytes.end());
            }
        } else {
            if (!spec)
                return lineError(QStringLiteral("a row before the first catalog line"));
            rows.push_back(rowFrom(o));
        }
    }
    // The last catalog has no later line to close it.
    if (auto flushed = flush(); !flushed)
        return fail(flushed.error());
    return file;
}

} // namespace nl::kcat
