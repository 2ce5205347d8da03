/*
 * Renders an image to 8-bit or 16-bit samples and encodes it with a Qt image plugin. The type
 * option is turned into a Qt format name first, so an unwritable type fails before any rendering.
 * The picture then comes from the preview option, from the 16-bit path, or from an 8-bit bitmap
 * context. It is encoded into a QSaveFile, whose commit puts it in place of the target. The target
 * is the URL stored by openURL, which therefore has to come before writeImage.
 */
#include "image/system/SystemWriterEngine.h"

#include "image/MOImage.h"
#include "image/TypeIdentifiers.h"
#include "image/engine/NLIEngineInterval.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <cmath>

#include <QImage>
#include <QImageWriter>
#include <QSaveFile>

namespace nl {

namespace {

Error notWritten(const QUrl& url, const QString& reason = {}) {
    return Error::cocoa(Error::fileWriteUnknown,
                        QStringLiteral("Failed to export \u201C%1\u201D.").arg(url.fileName()), reason);
}

// Maps 0 … 1 to 0 … 65535, rounding to the nearest level: 0.5 gives 32767.5, which becomes 32768
// under the default rounding mode. Values outside the range are clamped before the cast, since
// converting an out-of-range float to an integer is undefined. NaN fails the first comparison and
// becomes 0.
std::uint16_t toLevel16(float t) {
    const float v = std::nearbyint(t * 65535.0f);
    return static_cast<std::uint16_t>(v > 0 ? (v < 65535.0f ? v : 65535.0f) : 0.0f);
}

// The composite as a 16-bit Qt image (Grayscale16 or RGBX64), rows top first.
Expected<QImage> sixteenBitPicture(const MOImage& image, Size size) {
    auto bitmap = image.newBitmapContext(size, false, image.min(), image.max(), true);
    if (!bitmap)
        return fail(bitmap.error());
    const bool gray = bitmap->colorSpace() == Bitmap::ColorSpace::Gray;
    QImage picture(static_cast<int>(bitmap->width()), static_cast<int>(bitmap->height()),
                   gray ? QImage::Format_Grayscale16 : QImage::Format_RGBX64);
    if (picture.isNull())
        return fail(Error::cocoa(Error::fileWriteUnknown,
                                 QStringLiteral("There is not enough memory for the image.")));
    // Each row is fetched through scanLine because Qt pads rows to 32 bits: a gray row of 3 pixels
    // holds 6 bytes but takes 8.
    for (std::uint64_t y = 0; y < bitmap->height(); ++y) {
        const float* in = bitmap->floatRow(y);
        auto* out = reinterpret_cast<std::uint16_t*>(picture.scanLine(static_cast<int>(y)));
        if (gray) {
            for (std::uint64_t x = 0; x < bitmap->width(); ++x)
                out[x] = toLevel16(in[x]);
        } else {
            for (std::uint64_t x = 0; x < bitmap->width(); ++x) {
                out[4 * x] = toLevel16(in[4 * x]);
                out[4 * x + 1] = toLevel16(in[4 * x + 1]);
                out[4 * x + 2] = toLevel16(in[4 * x + 2]);
                // The X component of RGBX64 must hold full opacity, so it is set here and not
                // taken from the context.
                out[4 * x + 3] = 65535;
            }
        }
    }
    return picture;
}

} // namespace

Expected<void> SystemWriterEngine::writeImage(const std::shared_ptr<MOImage>& image,
                                              const std::shared_ptr<NLIImageMetadata>&) {
    NLIEngineInterval interval("SystemWriterEngine", "writeImage", m_url);
    const NLIOptions settings = options();
    const QString type = settings.value(nli_option::type, type_identifiers::publicJPEG).toString();
    bool ok = false;
    double quality = settings.value(nli_option::quality).toDouble(&ok);
    // A missing or non-numeric option leaves ok false. Testing ok, not the value, keeps a quality
    // of 0 usable.
    if (!ok)
        quality = 0.75;
    int depth = settings.value(nli_option::depth).toInt(&ok);
    if (!ok)
        depth = 8;

    const QByteArray format = type_identifiers::qtFormatForTypeIdentifier(type);
    if (format.isEmpty() || !QImageWriter::supportedImageFormats().contains(format)) {
        devlog::error(QStringLiteral("System image not written because the type has no writer"));
        return fail(
            notWritten(m_url, QStringLiteral("The type \u201C%1\u201D cannot be written.").arg(type)));
    }

    QImage picture;
    const QVariant preview = settings.value(nli_option::previewImage);
    // A usable preview wins over the image and is encoded as it stands, so the depth option has no
    // effect on it and a null image is accepted.
    if (preview.metaType().id() == QMetaType::QImage && !preview.value<QImage>().isNull()) {
        picture = preview.value<QImage>();
    } else if (!image) {
        devlog::error(QStringLiteral("System image not written because there is no image"));
        return fail(notWritten(m_url));
    } else {
        const Size size = image->canvasSize();
        const bool holdsSixteen = format == "png" || format == "tiff";
        // A depth of 16 for another format, such as JPEG, falls through to the 8-bit path without
        // an error, as does any depth other than 16.
        if (depth == 16 && holdsSixteen) {
            auto rendered = sixteenBitPicture(*image, size);
            if (!rendered) {
                devlog::error(
                    QStringLiteral("System image not written because the image could not be rendered"));
                return fail(notWritten(m_url, rendered.error().localizedDescription()));
            }
            picture = std::move(*rendered);
        } else {
            auto bitmap = image->newBitmapContext(size, false, image->min(), image->max(), false);
            if (bitmap)
                picture = bitmap->toQImage();
            // Covers both a context that could not be made and a conversion that gave a null
            // image; only the first has an error text to pass on.
            if (picture.isNull()) {
                devlog::error(
                    QStringLiteral("System image not written because the image could not be rendered"));
                return fail(notWritten(m_url, bitmap ? QString() : bitmap.error().localizedDescription()));
            }
        }
    }

    // Returning before commit discards the temporary file, so a failed encoding leaves an existing
    // target as it was.
    QSaveFile file(m_url.toLocalFile());
    if (!file.open(QIODevice::WriteOnly)) {
        devlog::error(QStringLiteral("System image not written because the file could not be created"));
        return fail(notWritten(m_url, file.errorString()));
    }
    QImageWriter writer(&file, format);
    // Qt takes quality as 0 … 100: the default 0.75 becomes 75, and 1.7 is clamped to 100.
    writer.setQuality(static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100)));
    if (!writer.write(picture)) {
        devlog::error(QStringLiteral("System image not written because the encoder failed"));
        return fail(notWritten(m_url, writer.errorString()));
    }
    if (!file.commit()) {
        devlog::error(QStringLiteral("System image not written because the file could not be saved"));
        return fail(notWritten(m_url, file.errorString()));
    }
    // Reached only after the commit; the failure paths return without marking the interval as
    // succeeded.
    interval.succeed();
    return {};
}

} // namespace nl
