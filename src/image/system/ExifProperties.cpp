/*
 * Collects chosen EXIF and TIFF tags of an image file into a nested property dictionary. Tags are
 * looked up by key, turned into doubles or trimmed texts by small helpers, and left out when
 * missing or unusable, so a reader of the map sees an absent key and not a made-up zero. Two
 * sub-dictionaries are filled first and inserted at the end, while orientation and resolution go
 * straight to the top level. Library exceptions stop here and are only logged.
 */
#include "image/system/ExifProperties.h"

#include "foundation/system/NativeNames.h"
#include "platform/DeveloperLog.h"

#include <mutex>
#include <optional>
#include <string>

#include <QFile>
#include <QVariantList>

// libexiv2 0.27 still hands out std::auto_ptr; this file is its only user.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace nl::systemimage {

namespace {

// The XMP parser's set-up is not thread-safe, so it runs once, before the first file is opened;
// concurrent callers wait until it is done. Muting the log keeps the library's own warnings off
// the error stream.
void setUpExiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
    });
}

// The number of a rational, integer or float datum; a zero denominator gives none.
std::optional<double> numberOf(const Exiv2::Exifdatum& datum, long n = 0) {
    // Guards the index: an empty datum, or an `n` past its last value, gives none.
    if (datum.count() <= n)
        return std::nullopt;
    switch (datum.typeId()) {
    case Exiv2::unsignedRational:
    case Exiv2::signedRational: {
        const Exiv2::Rational r = datum.toRational(n);
        if (r.second == 0)
            return std::nullopt;
        // An exposure time stored as 1/125 becomes 0.008.
        return static_cast<double>(r.first) / static_cast<double>(r.second);
    }
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
        return static_cast<double>(datum.toLong(n));
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble:
        return static_cast<double>(datum.toFloat(n));
    default:
        return std::nullopt;
    }
}

// Text tags are often padded with zero bytes or blanks, in either order, so both are stripped from
// the end until another character is met. Leading blanks stay.
QString textOf(const Exiv2::Exifdatum& datum) {
    QString text = QString::fromStdString(datum.toString());
    while (!text.isEmpty() && (text.back() == QChar(0) || text.back().isSpace()))
        text.chop(1);
    return text;
}

// The pointer refers into `exif` and is valid only as long as that data lives.
const Exiv2::Exifdatum* find(const Exiv2::ExifData& exif, const char* key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() ? nullptr : &*it;
}

} // namespace

QVariantMap exifProperties(const QString& path) {
    setUpExiv2();
    QVariantMap properties;
    try {
        // Opening throws for a file that is missing or of an unknown type; the handlers below turn
        // that into an empty map.
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(nativeName(path).toStdString());
        if (!image.get())
            return properties;
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        if (exif.empty())
            return properties;

        QVariantMap exifDictionary;
        QVariantMap tiffDictionary;
        struct Number {
            const char* key;
            QVariantMap* dictionary;
            const char* name;
        };
        for (const Number& n : {Number{"Exif.Photo.ApertureValue", &exifDictionary, "ApertureValue"},
                                Number{"Exif.Photo.ExposureBiasValue", &exifDictionary, "ExposureBiasValue"},
                                Number{"Exif.Photo.GainControl", &exifDictionary, "GainControl"},
                                Number{"Exif.Photo.ExposureTime", &exifDictionary, "ExposureTime"},
                                Number{"Exif.Photo.FocalLength", &exifDictionary, "FocalLength"}}) {
            // A tag of another type or with a zero denominator is skipped like a missing one.
            if (const auto* datum = find(exif, n.key)) {
                if (const auto value = numberOf(*datum))
                    n.dictionary->insert(QString::fromLatin1(n.name), *value);
            }
        }
        struct Text {
            const char* key;
            QVariantMap* dictionary;
            const char* name;
        };
        for (const Text& t : {Text{"Exif.Photo.DateTimeOriginal", &exifDictionary, "DateTimeOriginal"},
                              Text{"Exif.Image.DateTime", &tiffDictionary, "DateTime"},
                              Text{"Exif.Image.Model", &tiffDictionary, "Model"},
                              Text{"Exif.Image.Make", &tiffDictionary, "Make"}}) {
            if (const auto* datum = find(exif, t.key)) {
                const QString text = textOf(*datum);
                // A text made only of padding counts as absent.
                if (!text.isEmpty())
                    t.dictionary->insert(QString::fromLatin1(t.name), text);
            }
        }
        if (const auto* iso = find(exif, "Exif.Photo.ISOSpeedRatings")) {
            QVariantList speeds;
            // The tag may hold several speeds, so the value is a list even for one. Unreadable
            // entries are dropped, which can leave the list empty.
            for (long i = 0; i < iso->count(); ++i) {
                if (const auto value = numberOf(*iso, i))
                    speeds.append(*value);
            }
            exifDictionary.insert(QStringLiteral("ISOSpeedRatings"), speeds);
        }
        // Stored twice, in the TIFF dictionary and at the top level, as a double in both places.
        if (const auto* orientation = find(exif, "Exif.Image.Orientation")) {
            if (const auto value = numberOf(*orientation)) {
                tiffDictionary.insert(QStringLiteral("Orientation"), *value);
                properties.insert(QStringLiteral("Orientation"), *value);
            }
        }
        // Resolution in dots per inch (unit 2, the default) or per centimetre (unit 3).
        double unit = 1;
        if (const auto* resolutionUnit = find(exif, "Exif.Image.ResolutionUnit")) {
            const auto value = numberOf(*resolutionUnit);
            // The factor brings both units to dots per inch: 118 dots per centimetre become 118 ×
            // 2.54 = 299.72. Unit 1 declares no absolute size, so its factor 0 skips the
            // resolution altogether. A missing or unreadable unit counts as inches.
            unit = value && *value == 3 ? 2.54 : (value && *value == 1 ? 0 : 1);
        }
        if (unit > 0) {
            const auto* x = find(exif, "Exif.Image.XResolution");
            const auto* y = find(exif, "Exif.Image.YResolution");
            // A missing or unreadable resolution falls to 0 and is then left out; the two axes are
            // judged separately.
            const double xValue = x ? numberOf(*x).value_or(0.0) : 0.0;
            const double yValue = y ? numberOf(*y).value_or(0.0) : 0.0;
            if (xValue > 0)
                properties.insert(QStringLiteral("DPIWidth"), xValue * unit);
            if (yValue > 0)
                properties.insert(QStringLiteral("DPIHeight"), yValue * unit);
        }
        // The map stores a copy of the dictionary, so this must follow the last insertion into it.
        if (!exifDictionary.isEmpty())
            properties.insert(QStringLiteral("{Exif}"), exifDictionary);
        if (!tiffDictionary.isEmpty())
            properties.insert(QStringLiteral("{TIFF}"), tiffDictionary);
    } catch (const Exiv2::AnyError&) {
        devlog::debug(devlog::Subsystem::ImageIO, "SystemReaderEngine",
                      QStringLiteral("Image properties not read because the metadata library failed"));
    } catch (const std::exception&) {
        // Covers failures from outside the metadata library, such as running out of memory, with
        // the same outcome.
        devlog::debug(devlog::Subsystem::ImageIO, "SystemReaderEngine",
                      QStringLiteral("Image properties not read because the metadata library failed"));
    }
    // After an exception this still returns the top-level values inserted before it, but the
    // sub-dictionaries are missing if they had not been inserted yet.
    return properties;
}

} // namespace nl::systemimage

#pragma GCC diagnostic pop
