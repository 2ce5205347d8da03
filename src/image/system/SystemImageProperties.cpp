/*
 * Chooses the decoder for a file and gathers its properties from headers, without decoding pixels.
 * imageSourceProperties() tries TIFF, then Qt, then camera raw, turns the winner's answer into a
 * dictionary and lays it beneath the file's own tags and density. mapProperties() later walks
 * propertyMap() over such a dictionary, looks values up with valueAtKeyPath() and merges them into
 * standard properties. Numbers are mostly stored as doubles, and an absent key stands for an
 * unknown value.
 */
#include "image/system/SystemImageProperties.h"

#include "foundation/system/NativeNames.h"
#include "foundation/values/VariantProperty.h"
#include "image/TypeIdentifiers.h"
#include "image/system/CameraRawDecoder.h"
#include "image/system/ExifProperties.h"
#include "image/system/QtImageFormats.h"
#include "image/system/TIFFSamples.h"

#include <cmath>
#include <cstring>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QMap>

namespace nl::systemimage {

namespace {

// The EXIF orientation of a Qt transformation.
int orientationOfTransformation(QImageIOHandler::Transformations t) {
    // The argument is a set of flags. As one integer, a combination such as mirror plus quarter
    // turn matches its own case instead of two separate ones.
    switch (static_cast<int>(t)) {
    case QImageIOHandler::TransformationMirror:
        return 2;
    case QImageIOHandler::TransformationRotate180:
        return 3;
    case QImageIOHandler::TransformationFlip:
        return 4;
    case QImageIOHandler::TransformationFlipAndRotate90:
        return 5;
    case QImageIOHandler::TransformationRotate90:
        return 6;
    case QImageIOHandler::TransformationMirrorAndRotate90:
        return 7;
    case QImageIOHandler::TransformationRotate270:
        return 8;
    default:
        return 1;
    }
}

std::uint16_t be16(const uchar* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
// The bytes are widened to unsigned before shifting, as a first byte of 0x80 or more would not fit
// a signed int when moved up by 24. The caller makes sure that four bytes are there.
std::uint32_t be32(const uchar* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The pixel density a JPEG's JFIF header or a PNG's pHYs chunk gives, in dots per inch; none
// when the file gives no absolute density. Only the file's first 64 KiB are looked at.
std::optional<std::pair<double, double>> headerDensity(const QString& path) {
    QFile file;
    if (!openForReading(file, path))
        return std::nullopt;
    const QByteArray head = file.read(64 * 1024);
    const auto* p = reinterpret_cast<const uchar*>(head.constData());
    const qsizetype n = head.size();
    // In a JFIF header the unit is at byte 13 and the two densities are at 14 and 16; requiring 20
    // bytes covers these reads.
    if (n >= 20 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF && p[3] == 0xE0 &&
        std::memcmp(p + 6, "JFIF\0", 5) == 0) {
        const int units = p[13];
        const double x = be16(p + 14);
        const double y = be16(p + 16);
        if ((units == 1 || units == 2) && x > 0 && y > 0) {
            // Unit 2 is dots per centimetre: 118 becomes 118 × 2.54 = 299.72 dpi. Unit 0 gives
            // just an aspect ratio and so ends in no density.
            const double factor = units == 2 ? 2.54 : 1.0;
            return std::pair{x * factor, y * factor};
        }
        return std::nullopt;
    }
    static const uchar pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n >= 8 && std::memcmp(p, pngSignature, 8) == 0) {
        qsizetype at = 8;
        // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence 12
        // bytes plus the length. The condition guarantees that length and type can be read.
        while (at + 12 <= n) {
            const std::uint32_t length = be32(p + at);
            const uchar* type = p + at + 4;
            // pHYs has to stand before the picture data, so the search can end at the first IDAT.
            if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0)
                break;
            if (std::memcmp(type, "pHYs", 4) == 0 && length == 9 && at + 8 + 9 <= n) {
                const double x = be32(p + at + 8);
                const double y = be32(p + at + 12);
                // Unit 1 is pixels per metre: 2835 becomes 2835 × 0.0254 = 72.009 dpi. Another
                // unit gives no absolute density.
                if (p[at + 16] == 1 && x > 0 && y > 0)
                    return std::pair{x * 0.0254, y * 0.0254};
                return std::nullopt;
            }
            // A chunk longer than all the bytes read cannot be followed by another one here.
            // Stopping also keeps the step below small.
            if (length > static_cast<std::uint32_t>(n))
                break;
            at += 12 + static_cast<qsizetype>(length);
        }
    }
    return std::nullopt;
}

// Paletted and one-bit formats are not listed, as the format alone does not tell whether their
// colours are gray. They are reported as "RGB", while the plane conversion looks at the decoded
// picture.
bool isGrayFormat(QImage::Format format) {
    return format == QImage::Format_Grayscale8 || format == QImage::Format_Grayscale16 ||
           format == QImage::Format_Alpha8;
}

QVariantMap qtProperties(QImageReader& reader) {
    QVariantMap p;
    const QSize size = reader.size();
    // Qt gives an invalid size of -1 × -1 when it cannot tell the size beforehand; the keys are
    // then left out.
    if (size.width() > 0 && size.height() > 0) {
        p.insert(QStringLiteral("PixelWidth"), static_cast<double>(size.width()));
        p.insert(QStringLiteral("PixelHeight"), static_cast<double>(size.height()));
    }
    const QImage::Format format = reader.imageFormat();
    if (format != QImage::Format_Invalid) {
        // The comparison relies on Qt's enumerators: the 32-bit float formats follow the 16-bit
        // ones. The 10-bit formats are reported as 16, the depth to which their samples are
        // widened.
        p.insert(QStringLiteral("Depth"), isFloatFormat(format)
                                              ? (format >= QImage::Format_RGBX32FPx4 ? 32.0 : 16.0)
                                              : (isSixteenBit(format) ? 16.0 : 8.0));
        p.insert(QStringLiteral("ColorModel"),
                 isGrayFormat(format) ? QStringLiteral("Gray") : QStringLiteral("RGB"));
    }
    const int orientation = orientationOfTransformation(reader.transformation());
    // Orientation 1 is left out on purpose of the merge: imageSourceProperties() drops the file's
    // own tag just when this key is present.
    if (orientation != 1)
        p.insert(QStringLiteral("Orientation"), static_cast<double>(orientation));
    return p;
}

QVariantMap tiffProperties(const TIFFLayout& layout) {
    QVariantMap p;
    if (layout.width > 0 && layout.height > 0) {
        p.insert(QStringLiteral("PixelWidth"), static_cast<double>(layout.width));
        p.insert(QStringLiteral("PixelHeight"), static_cast<double>(layout.height));
    }
    p.insert(QStringLiteral("Depth"), static_cast<double>(layout.bitsPerSample));
    p.insert(QStringLiteral("ColorModel"), layout.isGray() ? QStringLiteral("Gray") : QStringLiteral("RGB"));
    // Readers of the dictionary need this beside the depth: openURL() sets white to 1 for
    // floating-point samples instead of 2^bits - 1.
    if (layout.isFloat())
        p.insert(QStringLiteral("FloatingPoint"), true);
    if (layout.orientation != 1)
        p.insert(QStringLiteral("Orientation"), static_cast<double>(layout.orientation));
    return p;
}

QVariantMap rawProperties(const CameraRawInfo& info) {
    QVariantMap p;
    p.insert(QStringLiteral("PixelWidth"), static_cast<double>(info.width));
    p.insert(QStringLiteral("PixelHeight"), static_cast<double>(info.height));
    p.insert(QStringLiteral("Depth"), 16.0);
    p.insert(QStringLiteral("ColorModel"), QStringLiteral("RGB"));
    p.insert(QStringLiteral("Orientation"), static_cast<double>(info.orientation));
    QVariantMap exif;
    // Values of zero or less count as unknown and leave no key. For the aperture the test also
    // keeps the logarithm finite.
    if (info.exposureTime > 0)
        exif.insert(QStringLiteral("ExposureTime"), info.exposureTime);
    if (info.aperture > 0) // the APEX value of the f-number
        exif.insert(QStringLiteral("ApertureValue"), 2 * std::log2(info.aperture));
    if (info.focalLength > 0)
        exif.insert(QStringLiteral("FocalLength"), info.focalLength);
    if (info.isoSpeed > 0)
        exif.insert(QStringLiteral("ISOSpeedRatings"), QVariantList{info.isoSpeed});
    if (info.date.isValid())
        exif.insert(QStringLiteral("DateTimeOriginal"),
                    info.date.toUTC().toString(QStringLiteral("yyyy:MM:dd HH:mm:ss")));
    QVariantMap tiff;
    if (!info.model.isEmpty())
        tiff.insert(QStringLiteral("Model"), info.model);
    if (!info.make.isEmpty())
        tiff.insert(QStringLiteral("Make"), info.make);
    if (!exif.isEmpty())
        p.insert(QStringLiteral("{Exif}"), exif);
    if (!tiff.isEmpty())
        p.insert(QStringLiteral("{TIFF}"), tiff);
    return p;
}

// Entries of `extra` that `base` lacks, sub-dictionaries merged key by key.
void mergeMissing(QVariantMap& base, const QVariantMap& extra) {
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
        if (!base.contains(it.key())) {
            base.insert(it.key(), it.value());
        } else if (it.value().metaType().id() == QMetaType::QVariantMap &&
                   base.value(it.key()).metaType().id() == QMetaType::QVariantMap) {
            // toMap() yields a copy, so the merged dictionary has to be put back under its key.
            QVariantMap inner = base.value(it.key()).toMap();
            mergeMissing(inner, it.value().toMap());
            base.insert(it.key(), inner);
        }
    }
}

} // namespace

// The reader keeps a pointer to `file` without owning it, so `file` must outlive the reader's use.
// Callers declare it before the reader, which is then destroyed first.
Expected<void> openImageReader(QImageReader& reader, QFile& file, const QString& path) {
    if (auto opened = openForReading(file, path); !opened)
        return opened;
    reader.setDevice(&file);
    reader.setFormat(QFileInfo(path).suffix().toLower().toLatin1());
    return {};
}

SourceProperties imageSourceProperties(const QString& path) {
    SourceProperties source;
    // Raw files are picked out first because many raw formats are built on TIFF and could pass for
    // ordinary TIFF files.
    const bool raw = type_identifiers::isCameraRaw(type_identifiers::typeIdentifierForFile(path));
    if (!raw) {
        // A TIFF that is recognised but not meant for the reader here goes on to Qt.
        if (const auto tiff = probeTIFF(path); tiff && tiff->readHere()) {
            source.decoder = Decoder::TIFF;
            source.properties = tiffProperties(*tiff);
        } else {
            QFile file;
            QImageReader reader;
            reader.setAutoTransform(false);
            if (openImageReader(reader, file, path) && reader.canRead()) {
                source.decoder = Decoder::Qt;
                source.properties = qtProperties(reader);
            }
        }
    }
    std::optional<CameraRawInfo> rawInfo;
    // Reached with a raw extension or after both other decoders declined. A file with a raw
    // extension that fails this probe is not offered to Qt afterwards.
    if (source.decoder == Decoder::None) {
        rawInfo = probeCameraRaw(path);
        if (!rawInfo)
            return source;
        source.decoder = Decoder::CameraRaw;
        source.properties = rawProperties(*rawInfo);
    }

    // The file's own EXIF and TIFF tags come first; the decoders fill what they lack. The
    // orientation is the decoder's own, as it decodes the picture.
    QVariantMap exif = exifProperties(path);
    // This has to precede the merge, in which existing entries win. When a Qt or TIFF decoder
    // reported no orientation, the file's own tag stays in force.
    if (source.decoder == Decoder::CameraRaw || source.properties.contains(QStringLiteral("Orientation")))
        exif.remove(QStringLiteral("Orientation"));
    // The header's density replaces a DPI value already taken from the tags.
    if (const auto density = headerDensity(path)) {
        exif.insert(QStringLiteral("DPIWidth"), density->first);
        exif.insert(QStringLiteral("DPIHeight"), density->second);
    }
    mergeMissing(exif, source.properties);
    source.properties = exif;
    return source;
}

// Order matters where two keys fill one property: DateTimeOriginal is offered to the merge before
// DateTime.
const std::vector<PropertyMapEntry>& propertyMap() {
    static const std::vector<PropertyMapEntry> map = {
        {QStringLiteral("{Exif}.ApertureValue"), QStringLiteral("apertureDiameter"), {}},
        {QStringLiteral("{Exif}.ExposureBiasValue"), QStringLiteral("pedestal"), {}},
        {QStringLiteral("{Exif}.GainControl"), QStringLiteral("gain"), {}},
        {QStringLiteral("{Exif}.DateTimeOriginal"), QStringLiteral("exposureDate"), {}},
        {QStringLiteral("{TIFF}.DateTime"), QStringLiteral("exposureDate"), {}},
        {QStringLiteral("{Exif}.ExposureTime"), QStringLiteral("exposureDuration"), {}},
        {QStringLiteral("{Exif}.FocalLength"), QStringLiteral("focalLength"), {}},
        {QStringLiteral("{Exif}.ISOSpeedRatings"), QStringLiteral("isoSpeed"), {}},
        {QStringLiteral("{TIFF}.Model"), QStringLiteral("cameraName"), {}},
        {QStringLiteral("PixelWidth"), QStringLiteral("size.width"), {}},
        {QStringLiteral("PixelHeight"), QStringLiteral("size.height"), {}},
        {QStringLiteral("DPIWidth"), QStringLiteral("pixelSize.width"), QStringLiteral("dpi")},
        {QStringLiteral("DPIHeight"), QStringLiteral("pixelSize.height"), QStringLiteral("dpi")},
    };
    return map;
}

// "{Exif}.FocalLength" takes two steps, first to the sub-dictionary and then to its entry. A step
// into something that is not a dictionary gives none, but the final value may itself be a
// dictionary.
std::optional<QVariant> valueAtKeyPath(const QVariantMap& properties, const QString& keyPath) {
    const QStringList steps = keyPath.split(u'.');
    QVariant current = properties;
    for (const QString& step : steps) {
        if (current.metaType().id() != QMetaType::QVariantMap)
            return std::nullopt;
        const QVariantMap map = current.toMap();
        const auto it = map.constFind(step);
        if (it == map.constEnd())
            return std::nullopt;
        current = *it;
    }
    return current;
}

std::vector<std::shared_ptr<VariantProperty>> mapProperties(const QVariantMap& properties) {
    QMap<QString, std::shared_ptr<VariantProperty>> merged;
    for (const PropertyMapEntry& entry : propertyMap()) {
        auto value = valueAtKeyPath(properties, entry.key);
        if (!value)
            continue;
        if (value->metaType().id() == QMetaType::QVariantList) {
            const QVariantList list = value->toList();
            if (list.isEmpty())
                continue;
            value = list.first();
        }
        bool isNumber = false;
        const double number = value->toDouble(&isNumber);
        if (isNumber && value->metaType().id() != QMetaType::QString &&
            (number == 2147483647.0 || number == -2147483647.0))
            continue;
        // "size.width" and "size.height" share the name "size", so the second is merged into the
        // property made by the first. For a new name value() gives a null pointer and the merge
        // starts afresh.
        const QString first = entry.property.section(u'.', 0, 0);
        auto property =
            VariantProperty::mergeProperty(merged.value(first), entry.property, *value, entry.unit);
        // A value that yields no property is skipped, and the entry already collected under that
        // name stays.
        if (!property)
            continue;
        if ((first == QLatin1String("pedestal") || first == QLatin1String("gain")) &&
            property->doubleValue() == 0)
            continue;
        merged.insert(first, property);
    }
    // Iterating a QMap yields its values, so the names used as keys are dropped here.
    return {merged.cbegin(), merged.cend()};
}

} // namespace nl::systemimage
