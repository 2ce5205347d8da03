#pragma once

// The camera raw files behind the system reader (CR2, CR3, NEF, ARW, DNG, RAF, ORF, RW2 and the
// rest that libraw knows): what a file declares (size, orientation, camera, exposure) and its
// picture developed to 16-bit linear RGB with the camera's white balance and no automatic
// brightening, so that frames of one camera keep one scale.
//
// Plain functions for any thread (the thread-safe libraw is used; each call has its own
// decoder).

#include "platform/Error.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QString>

namespace nl::systemimage {

struct CameraRawInfo {
    std::uint64_t width = 0; // as stored, before the orientation
    std::uint64_t height = 0;
    int orientation = 1; // EXIF orientation of the stored picture
    QString make;
    QString model;
    double isoSpeed = 0;     // 0 when unknown
    double exposureTime = 0; // seconds
    double aperture = 0;     // f-number
    double focalLength = 0;  // mm
    QDateTime date;          // invalid when unknown
};

// What the file declares; none when libraw cannot open it.
std::optional<CameraRawInfo> probeCameraRaw(const QString& path);

struct CameraRawPicture {
    std::uint64_t width = 0; // as stored (not turned by the orientation)
    std::uint64_t height = 0;
    int colors = 3; // samples per pixel: 3 (red, green, blue) or 1 (gray)
    // width × height pixels of `colors` samples each, row after row; `samples` points into the
    // decoder's own picture, which `storage` keeps alive.
    const std::uint16_t* samples = nullptr;
    std::shared_ptr<const void> storage;

    const std::uint16_t* row(std::uint64_t y) const {
        return samples + y * width * static_cast<std::uint64_t>(colors);
    }
};

// The developed picture. Fails with the Cocoa error 259 when libraw cannot decode the file.
[[nodiscard]] Expected<CameraRawPicture> decodeCameraRaw(const QString& path);

} // namespace nl::systemimage
