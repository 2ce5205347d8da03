#pragma once

// JPEG files of 8-bit pictures (previews, thumbnails, channel strips) with their colour space:
// a Grayscale8 picture gets a gray gamma-2.2 ICC profile embedded (Qt's writer embeds none for
// gray), other pictures carry the ICC profile of their own colour space as Qt's writer embeds it.
//
// A file is written to a temporary file beside the target and renamed over it once complete.
// There is no sync to disk: such pictures are caches made again from their image.
//
// Errors: the program's domain, 103 (previewError); a failed file operation has the system's
// error beneath (POSIX domain: ENOSPC for a full disk). Thread-safe: plain functions.

#include "platform/Error.h"

#include <QByteArray>
#include <QImage>
#include <QString>

namespace nl::jpeg_writer {

// The JPEG bytes of the picture at the quality (0 … 100).
[[nodiscard]] Expected<QByteArray> encode(const QImage& image, int quality);
// Encodes the picture into a temporary file next to `path` (its folder made first) and renames
// it over `path`; the file is readable by everyone, writable by its owner.
[[nodiscard]] Expected<void> write(const QImage& image, const QString& path, int quality);

// An ICC (version 2.1) monitor profile of the gray colour space with a gamma of 2.2 and the D50
// white point.
const QByteArray& grayGamma22Profile();
// The JPEG with the ICC profile inserted as an APP2 "ICC_PROFILE" segment after the JFIF segment
// (profiles up to one segment, 65519 bytes); the bytes unchanged when they are not a JPEG or the
// profile does not fit.
QByteArray withICCProfile(const QByteArray& jpeg, const QByteArray& profile);

} // namespace nl::jpeg_writer
