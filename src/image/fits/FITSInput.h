#pragma once

// What the FITS library is allowed to see. The library trusts much of what a file says: it
// unpacks compressed files in memory at a size taken from the file, allocates from header values
// it has not checked, and follows tile descriptors of compressed images before it checks them
// against the heap. Every FITS file the program opens therefore passes through here first:
//
// - A file is either FITS (it begins with the card "SIMPLE  =") or a gzip stream. Any other
//   packing (zip, compress, pack) is refused. A gzip stream is inflated here, into a buffer that
//   grows only as far as the stream really inflates and never beyond the size its trailer states,
//   which must be within `kMaximumInflatedBytes` and within what deflate can make of the stream's
//   length; the library opens the inflated bytes from memory.
// - Every header is printable ASCII and ends with END within the file; the mandatory cards of
//   every HDU (BITPIX, NAXIS, NAXISn, and PCOUNT, GCOUNT and TFIELDS of extensions) are present
//   and integers in their range. No mandatory card and no card of a tile-compressed image
//   appears twice with different values (the library may take either).
// - In a tile-compressed image every tile descriptor lies within the table's heap (PCOUNT), the
//   cards the library needs to set the image up are all there and valid (it goes on half set up
//   when one is not), Rice tiles decode within their bytes with the parameters the library takes
//   (ZVAL1 and ZVAL2 by position), and HCOMPRESS tiles declare the tile's sample count in rows
//   as long as the tile's and have a scale (ZVAL1) that is a number; PLIO tiles decode within
//   their words; gzip-coded tiles inflate to no more than eight bytes per sample of the tile, and
//   the gzip-coded float tiles of a float image to floats of its width. A tile that is not coded
//   has what the library reads in its place: as many samples as the tile in UNCOMPRESSED_DATA, or a
//   stream in GZIP_COMPRESSED_DATA. Coded tiles are bytes (16-bit words for PLIO), as the library
//   reads them. Images of BZIP2_1 tiles and NOCOMPRESS tiles, which the library cannot decode, are
//   refused. The library reads and writes past its tile buffers otherwise, into memory that later
//   files are read with: what a file gave then depended on the files read before it. A table is a
//   compressed image when the library takes it for one: when its ZIMAGE value begins with T. The
//   tiles of a large image are checked on several workers of the dispatch pool.
//
// Plain functions over bytes; any thread.

#include "platform/Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <QString>

namespace nl::fits {

// The most samples (width × height × planes) one FITS file may make: as many as the largest RGB
// image the document opens (3 × 16384 × 16384, 3 GiB as floats).
inline constexpr std::uint64_t kMaximumSamples = 3ull * 16384 * 16384;

// The most bytes a gzip-compressed FITS file may inflate to: the largest image as 32-bit samples
// plus room for headers and tables. Below 4 GiB, so that the stream's 32-bit size field states
// it exactly.
inline constexpr std::uint64_t kMaximumInflatedBytes = kMaximumSamples * 4 + (std::uint64_t(64) << 20);

// True when the bytes begin a gzip stream.
bool isGzip(const std::uint8_t* data, std::size_t size);

// Inflates a whole gzip stream (one member) into memory allocated with malloc, refusing it with a
// Cocoa 259 error when its stated size is above `limit` or beyond what its length can inflate to,
// when it is damaged or cut, or when it inflates to more or less than it states.
struct InflatedBytes {
    struct Free {
        void operator()(void* p) const;
    };
    std::unique_ptr<std::uint8_t, Free> data;
    std::size_t size = 0;
};
[[nodiscard]] Expected<InflatedBytes> inflateGzip(const std::uint8_t* data, std::size_t size,
                                                  std::uint64_t limit = kMaximumInflatedBytes);

// Checks the structure of FITS bytes as set out above. Nothing when the library may open them,
// else the reason in a sentence.
std::optional<QString> checkStructure(const std::uint8_t* data, std::size_t size);

} // namespace nl::fits
