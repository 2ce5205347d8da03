/*
 * Opens a camera raw file with libraw and either reports what it declares or develops its picture.
 * Both paths make their own decoder through one helper and check its status before touching any
 * data. Developing runs in a fixed order: open, set parameters, unpack, process, then make the
 * picture in memory. The result is checked for layout and size before a pointer to its samples is
 * handed out together with their owner.
 */
#include "image/system/CameraRawDecoder.h"

#include "foundation/system/NativeNames.h"
#include "platform/DeveloperLog.h"

#include <cmath>
#include <libraw.h>
#include <memory>

#include <QFile>
#include <QFileInfo>

namespace nl::systemimage {

namespace {

// Hands back the decoder even when opening failed; only `status` tells whether its data may be
// read.
std::unique_ptr<LibRaw> openRaw(const QString& path, int& status) {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    status = raw->open_file(nativeName(path).constData());
    return raw;
}

// libraw's flip code as an EXIF orientation.
int orientationOfFlip(int flip) {
    // The codes differ from EXIF only for the quarter turn counter-clockwise: flip 5 becomes
    // orientation 8, while 3 and 6 keep their numbers.
    switch (flip) {
    case 3:
        return 3;
    case 5:
        return 8;
    case 6:
        return 6;
    default:
        return 1;
    }
}

Error undecodable(const QString& path, int status) {
    return Error::cocoa(Error::fileReadCorruptFile,
                        QStringLiteral("The camera raw file \u201C%1\u201D couldn\u2019t be decoded.")
                            .arg(QFileInfo(path).fileName()),
                        QString::fromUtf8(libraw_strerror(status)));
}

} // namespace

std::optional<CameraRawInfo> probeCameraRaw(const QString& path) {
    int status = 0;
    const auto raw = openRaw(path, status);
    if (status != LIBRAW_SUCCESS)
        return std::nullopt;
    const auto& data = raw->imgdata;
    CameraRawInfo info;
    info.width = data.sizes.width;
    info.height = data.sizes.height;
    info.orientation = orientationOfFlip(data.sizes.flip);
    info.make = QString::fromUtf8(data.idata.make).trimmed();
    info.model = QString::fromUtf8(data.idata.model).trimmed();
    info.isoSpeed = data.other.iso_speed;
    info.exposureTime = data.other.shutter;
    info.aperture = data.other.aperture;
    info.focalLength = data.other.focal_len;
    // A timestamp of 0 means none was recorded; converting it would give a date in 1970.
    if (data.other.timestamp > 0)
        info.date = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(data.other.timestamp));
    if (info.width == 0 || info.height == 0)
        return std::nullopt;
    return info;
}

Expected<CameraRawPicture> decodeCameraRaw(const QString& path) {
    int status = 0;
    const auto raw = openRaw(path, status);
    if (status != LIBRAW_SUCCESS) {
        devlog::error(QStringLiteral("Camera raw file not decoded because it could not be opened"));
        return fail(undecodable(path, status));
    }
    auto& params = raw->imgdata.params;
    // These settings must be in place before dcraw_process(), which reads them while developing.
    params.output_bps = 16;
    params.use_camera_wb = 1;
    params.no_auto_bright = 1;
    params.gamm[0] = 1.0; // linear
    params.gamm[1] = 1.0;
    params.output_color = 1; // sRGB primaries
    params.user_flip = 0;    // the reader turns the picture itself
    // Processing needs the unpacked sensor data, and the short circuit leaves in `status` the code
    // of the step that failed.
    if ((status = raw->unpack()) != LIBRAW_SUCCESS || (status = raw->dcraw_process()) != LIBRAW_SUCCESS) {
        devlog::error(QStringLiteral("Camera raw file not decoded because its data could not be developed"));
        return fail(undecodable(path, status));
    }
    // This block is allocated apart from the decoder, so it outlives `raw` and needs its own
    // release call.
    libraw_processed_image_t* image = raw->dcraw_make_mem_image(&status);
    if (!image) {
        devlog::error(QStringLiteral("Camera raw file not decoded because its picture could not be made"));
        return fail(undecodable(path, status));
    }
    // The picture is handed out as libraw made it: no copy of its samples.
    const std::shared_ptr<libraw_processed_image_t> hold(
        image, [](libraw_processed_image_t* p) { LibRaw::dcraw_clear_mem(p); });
    if (image->type != LIBRAW_IMAGE_BITMAP || image->bits != 16 ||
        (image->colors != 3 && image->colors != 1) || image->width == 0 || image->height == 0) {
        devlog::error(
            QStringLiteral("Camera raw file not decoded because its picture has an unexpected layout"));
        // `status` may still say success here, so a general error code is passed to give the
        // message a reason.
        return fail(undecodable(path, LIBRAW_UNSPECIFIED_ERROR));
    }
    CameraRawPicture picture;
    picture.width = image->width;
    picture.height = image->height;
    picture.colors = image->colors;
    // Both factors come from 16-bit fields, so the product fits. A picture of 6000 × 4000 with 3
    // colors must hold 144,000,000 bytes.
    const std::uint64_t pixels = picture.width * picture.height;
    if (image->data_size < pixels * image->colors * 2) {
        devlog::error(QStringLiteral("Camera raw file not decoded because its picture is short"));
        return fail(undecodable(path, LIBRAW_UNSPECIFIED_ERROR));
    }
    picture.samples = reinterpret_cast<const std::uint16_t*>(image->data);
    // The shared pointer to void keeps the original deleter, so the last copy of the picture frees
    // the block correctly.
    picture.storage = hold;
    return picture;
}

} // namespace nl::systemimage
