#pragma once

// Reads the one image of a FITS file: the first image HDU of two or three axes, primary or
// extension, as float planes with the file's scaling applied, optionally shrunk by a whole step
// to a size limit (keeping the Bayer phase of colour-filter data), with the keywords of the whole
// file applied as standard properties. Internal to the FITS reader engine, which adds the engine
// interface around it.
//
// Every call opens and closes the file itself; calls on different threads are independent.

#include "image/fits/FITSKeyword.h"
#include "image/fits/FITSPlaneReader.h"
#include "platform/Error.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <QList>
#include <QString>

namespace nl {

class MOImage;

namespace fits {

// What opening a file learns about it.
struct ImageSummary {
    std::uint64_t canvasWidth = 0; // 0 × 0 when the file has no image of two or three axes
    std::uint64_t canvasHeight = 0;
    std::int64_t colorSpace = 1; // 1 gray, 2 RGB (three planes)
    float black = 0;             // CBLACK, when it reads as a number
    float white = 0;             // CWHITE, when it reads as a number
    QString imageType;           // from the file's path, "Light" when it names none
    QList<FITSKeyword> keywords; // of every HDU
};

// Examines the file. Fails with a Cocoa 259 error when it cannot be opened or its HDUs or
// keywords cannot be read; a file without a suitable image still succeeds (0 × 0).
[[nodiscard]] Expected<ImageSummary> examineFile(const QString& path);

// Reads the image. Fails with a Cocoa 259 error (described by the FITS library's text when it
// reported the failure) when the file cannot be read, has no image of two or three axes, or
// holds less data than its header declares. `keywords`, when given, are the file's keywords as
// examineFile read them, so that they are not read again.
[[nodiscard]] Expected<std::shared_ptr<MOImage>> readImage(const QString& path, const ReadLimits& limits,
                                                           const QList<FITSKeyword>* keywords = nullptr);

// Sets the frame type from the path ("Light" when it names none), then applies the keywords.
void updateImage(MOImage& image, const QList<FITSKeyword>& keywords, const QString& path);

} // namespace fits
} // namespace nl
