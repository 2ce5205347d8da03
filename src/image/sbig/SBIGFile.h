#pragma once

// Reading and writing the pixels of SBIG camera files: after the 2048-byte header, W × H
// unsigned 16-bit little-endian samples row after row, or H compressed rows (SBIGRowCodec.h).
// Internal to the SBIG reader and writer engines, which add the engine interface around them.
//
// Plain functions on the caller's thread; calls on different files are independent.

#include "foundation/math/Geometry.h"
#include "platform/Error.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace nl {

class MOImage;
class PixelBuffer;

namespace sbig {

// Decodes the samples that follow the header in the whole file `file` into a W × H float plane
// (samples 0 … 65535 kept as they are, file row order). Fails with the Cocoa error 259 when the
// file is not longer than the header, when uncompressed data is not exactly 2·W·H bytes, or when
// a compressed row is damaged or runs past the end.
[[nodiscard]] Expected<std::shared_ptr<PixelBuffer>> decodePixels(QByteArrayView file, std::uint64_t width,
                                                                  std::uint64_t height, bool compressed);

// The header text of a gray image: the first line, the key lines of the image's properties and
// "End" with the byte 0x1A. Text values have their line breaks replaced by spaces and other
// control characters removed. None for an image that is not gray or when the text would not
// fit the 2048 bytes of the header.
std::optional<QByteArray> createSBIGHeader(const MOImage& image, Size canvasSize, bool compression);

// The widest image whose rows fit the 16-bit row length of the compressed form.
inline constexpr std::uint64_t kMaxCompressedWidth = 32767;

// Writes the image as an SBIG file at `path`: its composite between the image's minimum and
// maximum as samples 0 … 65535, rows compressed (uncompressed for images too wide for the
// compressed form). Written beside the target and renamed over it only when complete. Fails
// with the Cocoa error 3328 for an image that is not gray and 512 when it cannot be written.
[[nodiscard]] Expected<void> writeFile(const MOImage& image, const QString& path);

} // namespace sbig
} // namespace nl
