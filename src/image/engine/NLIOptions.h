#pragma once

// The options dictionary of the image engines and its keys. Values are numbers, booleans,
// strings or images (QImage) in QVariants; readers and writers ignore keys they do not use and
// take their own defaults for absent ones.

#include <QString>
#include <QVariantMap>

namespace nl {

using NLIOptions = QVariantMap;

namespace nli_option {

// Type identifier of the file being written; set by ImageDocument on every write (system writer
// default: JPEG).
inline const QString type = QStringLiteral("type");
// Lossy compression quality from 0 to 1 (system writer; default 0.75).
inline const QString quality = QStringLiteral("quality");
// Bits per sample of the written file (system writer, default 8; FITS writer 16 or -32).
inline const QString depth = QStringLiteral("depth");
// Whether the writer receives metadata built from the image's properties (default true).
inline const QString hasImageMetadata = QStringLiteral("hasImageMetadata");
// Whether the channels' data blocks are written (KXIF writer; default true).
inline const QString hasBlocks = QStringLiteral("hasBlocks");
// Largest image width and height the caller wants (FITS reader; default no limit): a larger
// image is read decimated by a whole step.
inline const QString maxWidth = QStringLiteral("maxWidth");
inline const QString maxHeight = QStringLiteral("maxHeight");
// Multiplier of maxWidth and maxHeight for images of one plane (FITS reader; default 1).
inline const QString maxMonoFactor = QStringLiteral("maxMonoFactor");
// Whole factor b by which a reader that can bin while it converts gives the image: each b × b
// block becomes the mean of its valid samples, a partial last row or column of blocks is left
// out (FITS reader, uncompressed data and no size limit; default 1). Readers that cannot, and
// files that do not allow it, give the whole image: the caller compares the image's size.
inline const QString binning = QStringLiteral("binning");
// A ready image written instead of a rendering of the image (system writer; default none).
inline const QString previewImage = QStringLiteral("previewImage");

} // namespace nli_option

} // namespace nl
