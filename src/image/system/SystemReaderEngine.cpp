#include "image/system/SystemReaderEngine.h"

#include "foundation/system/NativeNames.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "image/engine/NLIEngineInterval.h"
#include "image/fits/FITSKeywordTable.h"
#include "image/system/CameraRawDecoder.h"
#include "image/system/ImageOrientation.h"
#include "image/system/QtImageFormats.h"
#include "image/system/SystemReaderImageMetadata.h"
#include "image/system/TIFFSamples.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <utility>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QScopeGuard>

namespace nl {

namespace {

Error unreadable(const QUrl& url, const QString& reason = {}) {
    return Error::cocoa(
        Error::fileReadCorruptFile,
        QStringLiteral("The file \u201C%1\u201D couldn\u2019t be opened because it isn\u2019t in the "
                       "correct format.")
            .arg(url.fileName()),
        reason);
}

Error outOfMemory() {
    return Error::cocoa(Error::fileReadTooLarge, QStringLiteral("There is not enough memory for the image."));
}

// Rows per conversion band: about 256 Ki samples, so that a large picture is cut into many more
// bands than there are workers and a worker that starts late does not hold up the rest.
std::uint64_t rowsPerBand(std::uint64_t width) {
    constexpr std::uint64_t samplesPerBand = std::uint64_t{1} << 18;
    return std::max<std::uint64_t>(1, samplesPerBand / std::max<std::uint64_t>(width, 1));
}

void unlockPlanes(const MOImage::BufferList& planes) {
    for (const auto& plane : planes)
        plane->unlockMutableData();
}

// `count` planes of width × height with their storage made, locked for writing. Making the
// storage touches every page of it, which for a large picture takes longer than converting the
// samples, so the planes are made side by side. None when the storage cannot be made.
std::optional<MOImage::BufferList> lockedPlanes(std::uint64_t width, std::uint64_t height, int count) {
    MOImage::BufferList planes;
    for (int c = 0; c < count; ++c)
        planes.push_back(std::make_shared<PixelBuffer>(width, height));
    std::array<bool, 3> locked{};
    dispatch::concurrentPerform(
        planes.size(),
        [&](std::size_t c) { locked[c] = planes[c]->lockMutableData() && planes[c]->mutableData(); },
        planes.size());
    for (std::size_t c = 0; c < planes.size(); ++c) {
        if (!locked[c]) {
            unlockPlanes(planes);
            return std::nullopt;
        }
    }
    return planes;
}

// Planes made ahead of the decoder, for the size and colour model the file declares. Taken by
// makePlanes() when the decoded picture has that size and number of planes; unlocked and dropped
// otherwise.
struct PreparedPlanes {
    MOImage::BufferList planes; // locked for writing; empty when none were made
    PreparedPlanes() = default;
    PreparedPlanes(const PreparedPlanes&) = delete;
    PreparedPlanes& operator=(const PreparedPlanes&) = delete;
    ~PreparedPlanes() { unlockPlanes(planes); }

    // The planes, still locked, when they fit; none otherwise (and they are dropped).
    std::optional<MOImage::BufferList> take(std::uint64_t width, std::uint64_t height, int count) {
        MOImage::BufferList taken = std::exchange(planes, {});
        const bool fits = !taken.empty() && taken.size() == static_cast<std::size_t>(count) &&
                          std::all_of(taken.begin(), taken.end(), [&](const auto& plane) {
                              return plane->width() == width && plane->height() == height;
                          });
        if (fits)
            return taken;
        unlockPlanes(taken);
        return std::nullopt;
    }
};

// Whether `count` float planes of width × height fit in the memory Qt's decoders may take for
// one picture (QImageReader::allocationLimit(); none when there is no limit).
bool planesFitDecoderLimit(std::uint64_t width, std::uint64_t height, int count) {
    const int limitMiB = QImageReader::allocationLimit();
    std::uint64_t bytes = 0;
    if (limitMiB <= 0 || width == 0 || height == 0 || __builtin_mul_overflow(width, height, &bytes) ||
        __builtin_mul_overflow(bytes, std::uint64_t(count) * sizeof(float), &bytes))
        return false;
    return bytes <= (std::uint64_t(limitMiB) << 20);
}

// Planes of `count` (1 or 3) float buffers filled from interleaved components: pixel x of row y
// has component c at row(y)[x * stride + offsets[c]]. Rows are converted in parallel bands.
// The prepared planes are used when they fit.
template <typename T, typename RowFn>
Expected<MOImage::BufferList> makePlanes(std::uint64_t width, std::uint64_t height, int count, int stride,
                                         std::array<int, 3> offsets, RowFn&& row,
                                         PreparedPlanes* prepared = nullptr) {
    std::optional<MOImage::BufferList> made;
    if (prepared)
        made = prepared->take(width, height, count);
    if (!made)
        made = lockedPlanes(width, height, count);
    if (!made) {
        devlog::error(QStringLiteral("Image not read because its planes could not be made"));
        return fail(outOfMemory());
    }
    const MOImage::BufferList planes = std::move(*made);
    std::array<float*, 3> out{};
    std::array<std::uint64_t, 3> strides{};
    for (int c = 0; c < count; ++c) {
        out[c] = planes[c]->mutableData();
        strides[c] = planes[c]->rowStride();
    }
    const auto convert = [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t y = first; y < end; ++y) {
            const T* in = row(y);
            if (count == 1) {
                float* g = out[0] + y * strides[0];
                const int o = offsets[0];
                for (std::uint64_t x = 0; x < width; ++x)
                    g[x] = static_cast<float>(in[x * stride + o]);
                continue;
            }
            float* r = out[0] + y * strides[0];
            float* g = out[1] + y * strides[1];
            float* b = out[2] + y * strides[2];
            const int o0 = offsets[0];
            const int o1 = offsets[1];
            const int o2 = offsets[2];
            for (std::uint64_t x = 0; x < width; ++x) {
                const T* pixel = in + x * stride;
                r[x] = static_cast<float>(pixel[o0]);
                g[x] = static_cast<float>(pixel[o1]);
                b[x] = static_cast<float>(pixel[o2]);
            }
        }
    };
    const std::uint64_t perBand = rowsPerBand(width);
    const std::uint64_t bands = (height + perBand - 1) / perBand;
    if (bands <= 1) {
        convert(0, height);
    } else {
        dispatch::concurrentPerform(static_cast<std::size_t>(bands), [&](std::size_t k) {
            const std::uint64_t first = k * perBand;
            convert(first, std::min(first + perBand, height));
        });
    }
    unlockPlanes(planes);
    return planes;
}

// A decoded Qt image as planes: gray images one plane, others red, green and blue; 8-bit
// formats as 0 … 255 and formats of more bits as 0 … 65535. Transparent pixels are taken over
// black. None for floating-point formats.
Expected<MOImage::BufferList> planesOfImage(const QImage& decoded, const QUrl& url,
                                            PreparedPlanes& prepared) {
    const QImage::Format format = decoded.format();
    if (systemimage::isFloatFormat(format)) {
        devlog::error(QStringLiteral("Image not read because its sample depth is not supported"));
        return fail(unreadable(url, QStringLiteral("Floating-point samples are not supported.")));
    }
    const bool sixteen = systemimage::isSixteenBit(format);
    const bool gray = format == QImage::Format_Grayscale8 || format == QImage::Format_Grayscale16 ||
                      ((format == QImage::Format_Indexed8 || format == QImage::Format_Mono ||
                        format == QImage::Format_MonoLSB) &&
                       decoded.isGrayscale());
    const auto width = static_cast<std::uint64_t>(decoded.width());
    const auto height = static_cast<std::uint64_t>(decoded.height());
    const bool alpha = decoded.hasAlphaChannel();
    const int count = gray ? 1 : 3;
    const int stride = gray ? 1 : 4;
    // Opaque 32-bit pixels (what JPEG decodes to) are read as they are: a QRgb holds blue, green
    // and red from its lowest byte up.
    if (!gray && !sixteen && format == QImage::Format_RGB32) {
        constexpr std::array<int, 3> rgb32 =
            Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? std::array<int, 3>{2, 1, 0} : std::array<int, 3>{1, 2, 3};
        return makePlanes<std::uint8_t>(
            width, height, count, stride, rgb32,
            [&](std::uint64_t y) {
                return reinterpret_cast<const std::uint8_t*>(decoded.constScanLine(static_cast<int>(y)));
            },
            &prepared);
    }
    QImage image;
    if (gray)
        image = decoded.convertToFormat(sixteen ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8);
    else if (sixteen)
        image = decoded.convertToFormat(alpha ? QImage::Format_RGBA64_Premultiplied : QImage::Format_RGBX64);
    else
        image =
            decoded.convertToFormat(alpha ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGBX8888);
    if (image.isNull()) {
        devlog::error(QStringLiteral("Image not read because its samples could not be converted"));
        return fail(outOfMemory());
    }
    constexpr std::array<int, 3> inOrder = {0, 1, 2};
    if (sixteen)
        return makePlanes<std::uint16_t>(
            width, height, count, stride, inOrder,
            [&](std::uint64_t y) {
                return reinterpret_cast<const std::uint16_t*>(image.constScanLine(static_cast<int>(y)));
            },
            &prepared);
    return makePlanes<std::uint8_t>(
        width, height, count, stride, inOrder,
        [&](std::uint64_t y) {
            return reinterpret_cast<const std::uint8_t*>(image.constScanLine(static_cast<int>(y)));
        },
        &prepared);
}

// The file's birth time, asked by the bytes of its name; invalid where the file system keeps none.
QDateTime fileBirthTime(const QString& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, nativeName(path).constData(), 0, STATX_BTIME, &stx) != 0 ||
        !(stx.stx_mask & STATX_BTIME))
        return {};
    return QDateTime::fromMSecsSinceEpoch(qint64(stx.stx_btime.tv_sec) * 1000 +
                                          stx.stx_btime.tv_nsec / 1000000);
}

} // namespace

SystemReaderEngine::SystemReaderEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (QImageReader::allocationLimit() < kAllocationLimitMiB)
            QImageReader::setAllocationLimit(kAllocationLimitMiB);
    });
}

QUrl SystemReaderEngine::url() const {
    std::lock_guard guard(m_lock);
    return m_url;
}

Expected<void> SystemReaderEngine::openURL(const QUrl& url) {
    {
        std::lock_guard guard(m_lock);
        m_url = url;
    }
    auto record = std::make_shared<SystemReaderImageMetadata>();
    const QString path = url.toLocalFile();
    const systemimage::SourceProperties source = systemimage::imageSourceProperties(path);
    m_decoder = source.decoder;
    m_orientation = 1;
    m_gray = false;
    if (source.decoder != systemimage::Decoder::None) {
        const QVariantMap& p = source.properties;
        m_gray = p.value(QStringLiteral("ColorModel")).toString() == QLatin1String("Gray");
        bool ok = false;
        const double depth = p.value(QStringLiteral("Depth")).toDouble(&ok);
        if (p.value(QStringLiteral("FloatingPoint")).toBool()) {
            record->setWhite(1); // floating-point pictures keep white at 1
        } else if (ok && depth > 0) {
            // 32-bit integers reach 2^32 - 1 (the bits taken modulo 32 would make white 0).
            const auto bits = depth >= 32 ? 32 : static_cast<std::uint32_t>(depth);
            record->setWhite(static_cast<float>((std::uint64_t{1} << bits) - 1));
        }
        const double width = p.value(QStringLiteral("PixelWidth")).toDouble();
        const double height = p.value(QStringLiteral("PixelHeight")).toDouble();
        record->setCanvasWidth(width > 0 ? static_cast<std::uint64_t>(width) : 0);
        record->setCanvasHeight(height > 0 ? static_cast<std::uint64_t>(height) : 0);
        const double orientation = p.value(QStringLiteral("Orientation"), 1.0).toDouble();
        m_orientation = static_cast<std::int64_t>(orientation);

        auto properties = systemimage::mapProperties(p);
        bool hasDate = false;
        for (const auto& property : properties)
            hasDate = hasDate || property->name() == QLatin1String("exposureDate");
        if (!hasDate) {
            const QDateTime created = fileBirthTime(path);
            if (created.isValid()) {
                if (auto date =
                        VariantProperty::propertyWithStandardName(QStringLiteral("exposureDate"), created))
                    properties.push_back(std::move(date));
            }
        }
        for (auto& property : properties)
            record->properties().append(std::move(property));
    }
    appendImageMetadata(record);
    if (record->canvasWidth() == 0 || record->canvasHeight() == 0) {
        devlog::error(
            QStringLiteral("System image not opened because no decoder reads it or it has no size"));
        return fail(unreadable(url));
    }
    record->setImageType(
        fits_keyword_table::normalizeImageTypeString(path).value_or(QStringLiteral("Light")));
    return {};
}

Expected<std::shared_ptr<MOImage>> SystemReaderEngine::readImageAtIndex(std::uint64_t index) {
    const QUrl file = url();
    const auto record = imageMetadataAtIndex(index);
    if (!record) {
        devlog::error(QStringLiteral("System image not read because the index is out of range"));
        return fail(unreadable(file, QStringLiteral("The file holds no image %1.").arg(index)));
    }
    NLIEngineInterval interval("SystemReaderEngine", "readImageAtIndex", file);
    const QString path = file.toLocalFile();

    Expected<MOImage::BufferList> planes = fail(unreadable(file));
    if (m_decoder == systemimage::Decoder::TIFF) {
        planes = systemimage::readTIFFPlanes(path);
    } else if (m_decoder == systemimage::Decoder::CameraRaw) {
        auto picture = systemimage::decodeCameraRaw(path);
        if (!picture)
            return fail(picture.error());
        // Gray pictures fill all three planes from their one sample.
        const bool rgb = picture->colors == 3;
        planes = makePlanes<std::uint16_t>(picture->width, picture->height, 3, rgb ? 3 : 1,
                                           rgb ? std::array<int, 3>{0, 1, 2} : std::array<int, 3>{0, 0, 0},
                                           [&](std::uint64_t y) { return picture->row(y); });
    } else {
        // Qt's decoders run on one thread, and making the planes' storage takes about as long
        // again: the planes for the size the file declares are made on the worker pool meanwhile.
        PreparedPlanes prepared;
        dispatch::Group making;
        const auto waitForPlanes = qScopeGuard([&making] { making.wait(); });
        const std::uint64_t declaredWidth = record->canvasWidth();
        const std::uint64_t declaredHeight = record->canvasHeight();
        const int declaredCount = m_gray ? 1 : 3;
        // Only within the memory Qt would give the decoded picture: a header declaring a huge
        // size must not make planes before the decoder has refused it.
        if (planesFitDecoderLimit(declaredWidth, declaredHeight, declaredCount)) {
            dispatch::Queue::global(dispatch::QoS::UserInitiated)->async(making, [&] {
                if (auto made = lockedPlanes(declaredWidth, declaredHeight, declaredCount))
                    prepared.planes = std::move(*made);
            });
        }

        QFile source;
        QImageReader reader;
        reader.setAutoTransform(false);
        if (auto opened = systemimage::openImageReader(reader, source, path); !opened)
            return fail(opened.error());
        QImage decoded;
        const bool read = reader.read(&decoded);
        making.wait();
        if (!read) {
            devlog::error(QStringLiteral("System image not read because the decoder failed"));
            return fail(unreadable(file, reader.errorString()));
        }
        planes = planesOfImage(decoded, file, prepared);
    }
    if (!planes)
        return fail(planes.error());

    for (auto& plane : *planes) {
        auto upright = orientedPixelBuffer(plane, m_orientation);
        if (!upright)
            return fail(upright.error());
        plane = std::move(*upright);
    }
    auto image =
        planes->size() == 1 ? MOImage::initGrayImage(planes->front()) : MOImage::initRGBImage(*planes);
    image->setImageType(record->imageType());
    for (const auto& property : record->properties())
        image->setProperty(property);
    image->mergePropertyWithStandardPath(QStringLiteral("name"),
                                         displayName(QFileInfo(file.fileName()).completeBaseName()));
    interval.succeed();
    return image;
}

} // namespace nl
