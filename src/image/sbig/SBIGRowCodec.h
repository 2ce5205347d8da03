#pragma once

// The row functions of SBIG camera files: copying rows of 16-bit samples, and the row
// compression of the compressed forms. A compressed row is an unsigned 16-bit little-endian
// length word n followed by n bytes: n = 2W is a raw row of W samples; otherwise the first
// sample (2 bytes), then per sample either one signed byte, the difference to the previous
// sample (−127 … 127), or the escape byte 0x80 followed by the sample itself (2 bytes).
//
// Plain functions on caller-owned memory; any thread.

#include "platform/Error.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace nl {

// Copies `count` samples from the file's little-endian bytes into host samples (nothing when
// both are the same place on a little-endian host).
void SBIGCopyRow(std::uint16_t* destination, const std::uint8_t* source, std::size_t count);

// Compresses one row of W ≥ 1 samples into `destination`, which must hold 2W + 2 bytes. Returns
// the bytes written, length word included: n + 2, or 2W + 2 when the coded row would not be
// shorter than the raw one (a row of one sample gives length word 2 and result 4).
std::size_t SBIGCompressRow(const std::uint16_t* source, std::size_t width, std::uint8_t* destination);

// Decodes the row starting at its length word at the front of `source` (the rest of the file)
// into W samples. Returns the bytes the row takes (n + 2). A coded row that gives fewer samples
// than W leaves the rest at 0; samples beyond W are dropped. Fails with the Cocoa error 259 when
// the length word or the row runs past `source`, when n is below 2, or when an escape byte lacks
// its two sample bytes.
[[nodiscard]] Expected<std::size_t> SBIGDecompressRow(std::uint16_t* destination, std::size_t width,
                                                      std::span<const std::uint8_t> source);

} // namespace nl
