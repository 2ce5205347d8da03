#pragma once

// Writer of catalog container files ("kcat"), for tests, fuzz seeds, benchmarks and the
// generators of catalog data. It is written apart from the program's reader: the byte layout is
// encoded here from the format's tables, so that the reader's tests check two independent
// readings of the format.
//
// A file is chunks laid end to end: `catalogChunk` makes a catalog chunk (header, optional zone
// table, optional designation indexes, records for any field mask) from rows; `rawChunk` makes
// a chunk of any kind around a payload. Rows are values in the units of the program's objects
// (degrees, magnitudes, seconds); the writer quantises them and refuses values that do not fit
// their field.
//
// Plain functions of values; any thread.

#include "platform/Error.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <QString>

namespace nl::kcat {

// One object.
struct Row {
    double ra = 0;                     // degrees
    double dec = 0;                    // degrees
    std::map<int, std::int64_t> codes; // identifier type 0 … 22 → code (DM and MCG signed)
    std::map<int, QString> names;      // identifier type 29 … 31 → name (Latin-1, at most 32 bytes)
    std::optional<int> type;           // written as the catalog's otype when absent
    int constellation = 0;
    std::optional<double> vmag, bmag, rmag, imag;
    std::optional<double> asize, bsize, pa, separation; // degrees
    std::optional<double> vmag1, vmag2, vmagmin, vmagmax;
    std::optional<double> period; // seconds
};

struct CatalogSpec {
    std::uint64_t fields = 0; // field mask of the records
    std::uint64_t ptype = 0;
    std::uint8_t otype = 0;
    std::int16_t mag0 = 0;       // 0.01 mag, the offset of the one-byte V magnitude
    std::uint16_t epoch = 20000; // 0.1 year
    // A zone table when both are above 0; rows are then stored zone by zone.
    std::uint16_t nspd = 0;
    std::uint16_t nra = 0;
    // One index per mask: bit t set = designations of type t. Entries are sorted by the
    // designation of the mask's lowest type (code as unsigned, name as text; a row without it
    // as 0 or the empty name) and include every row.
    std::vector<std::uint64_t> indexes;
    // Index only the rows that have the designation of the mask's lowest type (a code other than
    // 0, a name that is not empty): lookups find the same objects in far fewer entries.
    bool sparseIndexes = false;
    std::uint16_t indexEntrySize = 4; // at least 4; extra bytes are zero
    std::uint16_t recordSize = 0;     // 0: exactly the fields' bytes
};

// Bytes of one record that the mask's fields take.
std::size_t fieldBytes(std::uint64_t fields);

// A whole catalog chunk (its 10-byte chunk header included). Rows keep their order within a zone.
[[nodiscard]] Expected<std::vector<std::uint8_t>> catalogChunk(const CatalogSpec& spec,
                                                               const std::vector<Row>& rows);

// A chunk of `kind`: header (length = 10 + payload size) and payload.
std::vector<std::uint8_t> rawChunk(std::uint8_t kind, std::span<const std::uint8_t> payload = {});

// Writes bytes to a file through a temporary file renamed over it.
[[nodiscard]] Expected<void> writeFile(const QString& path, std::span<const std::uint8_t> bytes);

// Reads JSON lines: {"catalog": {...}} starts a catalog chunk (keys as CatalogSpec: "fields" as a
// number, a "0x…" text or a list of bits; "indexes" as a list of types or of lists of types;
// "ptype", "otype", "mag0", "epoch", "nspd", "nra", "indexEntrySize", "recordSize", "sparseIndexes");
// every other
// object line is a row of the current catalog ("ra", "dec", "type", "constellation", the
// magnitudes and sizes by their names, "ids": {"<type>": code}, "names": {"<type>": text});
// {"chunk": {"kind": k, "payload": "<hex>"}} adds a chunk of another kind; {"raw": "<hex>"}
// appends bytes as they are. Blank lines are skipped. Errors name the line.
[[nodiscard]] Expected<std::vector<std::uint8_t>> fileFromJsonLines(const QByteArray& text);

} // namespace nl::kcat
