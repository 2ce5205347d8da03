// Metadata between versions and images: the standard properties an image file carries become a
// version's attributes at import (and when a version is reset to its master), and a version's
// attributes become an image's properties when it is written out.
//
// One table gives every property with its attribute and how absence shows on each side: numbers
// the image lacks are -999 on the version and are left out of the image; texts and dates are nil;
// the constellation is 0; the binning is 1 x 1 unless the image states two positive factors; the
// pixel sizes are taken only when both components are positive. Comparisons with -999 are exact,
// so a NaN is a value. Notes go through the library's note manager, and the plate solution of a
// master's file, where it has one, takes the place of whatever "wcs" the image carried.

#include "astrometry/WCS.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "foundation/text/AttributedString.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/MOImage.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/fits/FITSKeyword.h"
#include "image/xisf/XISFReaderEngine.h"
#include "model/ContextOperations.h"
#include "model/LibraryOwner.h"
#include "model/LibrarySchema.h"
#include "model/NoteManager.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "platform/StringFormat.h"
#include "platform/graph/Context.h"

#include <cmath>
#include <limits>
#include <optional>

namespace nl {

namespace {

const char* const metadataCategory = "MOVersionMetadata";

constexpr double kAbsent = -999;
constexpr int kFITSMaster = 1;
constexpr int kXISFMaster = 3;

const QString notesProperty = QStringLiteral("notes");
const QString processingSoftwareProperty = QStringLiteral("processingSoftware");

enum class Kind {
    Text,          // string, nil when absent
    ObjectName,    // string in its canonical form, nil when absent
    Date,          // date, nil when absent
    Number,        // double, -999 when absent
    ImageType,     // the image's frame type, not a property
    Constellation, // unsigned 32-bit value kept as the 16-bit code, 0 when absent
    Binning,       // size of two positive factors, 1 x 1 otherwise
    Size,          // size of two positive components, -999 each otherwise
};

using NumberGetter = double (MOVersion::*)() const;
using NumberSetter = void (MOVersion::*)(double);
using TextGetter = QString (MOVersion::*)() const;
using TextSetter = void (MOVersion::*)(const QString&);

struct Row {
    QString property;
    Kind kind;
    TextGetter text = nullptr;
    TextSetter setText = nullptr;
    NumberGetter number = nullptr; // for sizes: the width
    NumberSetter setNumber = nullptr;
    NumberGetter height = nullptr; // sizes only
    NumberSetter setHeight = nullptr;
};

Row text(const char* property, TextGetter get, TextSetter set, Kind kind = Kind::Text) {
    return {QString::fromLatin1(property), kind, get, set};
}
Row number(const char* property, NumberGetter get, NumberSetter set) {
    return {QString::fromLatin1(property), Kind::Number, nullptr, nullptr, get, set};
}
Row size(const char* property, NumberGetter width, NumberSetter setWidth, NumberGetter height,
         NumberSetter setHeight) {
    return {QString::fromLatin1(property), Kind::Size, nullptr, nullptr, width, setWidth, height, setHeight};
}
Row special(const char* property, Kind kind) {
    return {QString::fromLatin1(property), kind};
}

// The properties in the order they are transferred, "notes" and "processingSoftware" aside.
const std::vector<Row>& propertyTable() {
    using V = MOVersion;
    static const std::vector<Row> rows = {
        text("name", &V::name, &V::setName),
        special("exposureDate", Kind::Date),
        number("exposureDuration", &V::exposureDuration, &V::setExposureDuration),
        number("temperature", &V::temperature, &V::setTemperature),
        text("filterName", &V::filterName, &V::setFilterName),
        number("isoSpeed", &V::isoSpeed, &V::setIsoSpeed),
        number("pedestal", &V::pedestal, &V::setPedestal),
        number("gain", &V::gain, &V::setGain),
        special("", Kind::ImageType),
        number("rightAscension", &V::rightAscension, &V::setRightAscension),
        number("declination", &V::declination, &V::setDeclination),
        number("positionAngle", &V::positionAngle, &V::setPositionAngle),
        special("constellation", Kind::Constellation),
        text("wcs", &V::wcs, &V::setWcs),
        special("binning", Kind::Binning),
        size("pixelSize", &V::pixelWidth, &V::setPixelWidth, &V::pixelHeight, &V::setPixelHeight),
        size("pixelScaleSize", &V::pixelScaleWidth, &V::setPixelScaleWidth, &V::pixelScaleHeight,
             &V::setPixelScaleHeight),
        number("airmass", &V::airmass, &V::setAirmass),
        number("azimuth", &V::azimuth, &V::setAzimuth),
        number("altitude", &V::altitude, &V::setAltitude),
        number("latitude", &V::latitude, &V::setLatitude),
        number("longitude", &V::longitude, &V::setLongitude),
        number("focalLength", &V::focalLength, &V::setFocalLength),
        number("apertureDiameter", &V::apertureDiameter, &V::setApertureDiameter),
        number("apertureArea", &V::apertureArea, &V::setApertureArea),
        text("objectName", &V::objectName, &V::setObjectName, Kind::ObjectName),
        text("telescopeName", &V::telescopeName, &V::setTelescopeName),
        text("cameraName", &V::cameraName, &V::setCameraName),
        number("rotatorAngle", &V::rotatorAngle, &V::setRotatorAngle),
        text("guiding", &V::guiderName, &V::setGuiderName),
        text("observerName", &V::observerName, &V::setObserverName),
        text("observatoryName", &V::observatoryName, &V::setObservatoryName),
    };
    return rows;
}

bool isPresent(double value) {
    return !(value == kAbsent);
}

// Sizes are written a component at a time, and only where they differ (a NaN always does).
void setIfDifferent(MOVersion& version, NumberGetter get, NumberSetter set, double value) {
    if (!((version.*get)() == value))
        (version.*set)(value);
}

// Binning factors as the version keeps them: whole numbers of at least 1. A size that does not
// give two such factors (zero, negative, fractional below 1, NaN, infinite, beyond the integer
// range) states no binning.
std::optional<std::pair<int, int>> binningFactors(const Size& size) {
    const auto factor = [](double value) -> std::optional<int> {
        if (!(value >= 1) || !(value <= std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        return static_cast<int>(value);
    };
    const auto width = factor(size.width);
    const auto height = factor(size.height);
    if (!width || !height)
        return std::nullopt;
    return std::pair{*width, *height};
}

QVariantMap sizeDictionary(double width, double height) {
    return {{QStringLiteral("width"), width}, {QStringLiteral("height"), height}};
}

// Reads one row from the image into the version. On the context's queue.
void readRow(const Row& row, const MOImage& image, MOVersion& version) {
    if (row.kind == Kind::ImageType) {
        version.setImageType(image.imageType());
        return;
    }
    const std::shared_ptr<Variant> value = image.propertyVariant(row.property);
    switch (row.kind) {
    case Kind::Text:
        (version.*row.setText)(value ? value->stringValue() : QString());
        break;
    case Kind::ObjectName: {
        const QString name = value ? value->stringValue() : QString();
        version.setObjectName(name.isNull() ? name : CatalogObjectIdentifier::normalizeName(name));
        break;
    }
    case Kind::Date:
        version.setExposureDate(value ? value->dateValue() : QDateTime());
        break;
    case Kind::Number:
        (version.*row.setNumber)(value ? value->doubleValue() : kAbsent);
        break;
    case Kind::Constellation:
        version.setConstellation(value ? static_cast<std::int16_t>(value->uint32Value()) : 0);
        break;
    case Kind::Binning: {
        const auto factors = value ? binningFactors(value->sizeValue()) : std::nullopt;
        const auto [width, height] = factors.value_or(std::pair{1, 1});
        if (version.binningWidth() != width)
            version.setBinningWidth(width);
        if (version.binningHeight() != height)
            version.setBinningHeight(height);
        break;
    }
    case Kind::Size: {
        Size size{kAbsent, kAbsent};
        if (value) {
            const Size stated = value->sizeValue();
            if (stated.width > 0 && stated.height > 0)
                size = stated;
        }
        setIfDifferent(version, row.number, row.setNumber, size.width);
        setIfDifferent(version, row.height, row.setHeight, size.height);
        break;
    }
    case Kind::ImageType:
        break;
    }
}

// Writes one row of the version into the image: the property is replaced by the version's value,
// or removed when the version has none. On the context's queue.
void writeRow(const Row& row, const MOVersion& version, MOImage& image) {
    if (row.kind == Kind::ImageType) {
        image.setImageType(version.imageType());
        return;
    }
    image.removeProperty(row.property);
    QVariant value;
    switch (row.kind) {
    case Kind::Text:
    case Kind::ObjectName: {
        const QString text = (version.*row.text)();
        if (!text.isNull())
            value = text;
        break;
    }
    case Kind::Date:
        if (const QDateTime date = version.exposureDate(); date.isValid())
            value = date;
        break;
    case Kind::Number:
        if (const double number = (version.*row.number)(); isPresent(number))
            value = number;
        break;
    case Kind::Constellation:
        if (const int code = version.constellation(); code != 0)
            value = QVariant::fromValue(static_cast<std::int16_t>(code));
        break;
    case Kind::Binning:
        if (version.binningWidth() > 0 && version.binningHeight() > 0)
            value = sizeDictionary(version.binningWidth(), version.binningHeight());
        break;
    case Kind::Size: {
        const double width = (version.*row.number)();
        const double height = (version.*row.height)();
        if (width > 0 && height > 0)
            value = sizeDictionary(width, height);
        break;
    }
    case Kind::ImageType:
        break;
    }
    if (value.isValid())
        image.mergePropertyWithStandardPath(row.property, value);
}

QString processingSoftware() {
    return stringWithFormat(
        QStringLiteral("%@ %@ (%@)"),
        {ApplicationInfo::bundleName(), ApplicationInfo::shortVersion(), ApplicationInfo::buildNumber()});
}

std::shared_ptr<NoteManager> noteManagerOf(const MOVersion& version) {
    const auto document = objectops::libraryDocument(version);
    return document ? document->noteManager() : nullptr;
}

graph::ContextPtr contextOf(const MOVersion& version) {
    graph::ContextPtr context = version.managedObjectContext();
    if (!context)
        devlog::error(devlog::Subsystem::Nightloom, metadataCategory,
                      QStringLiteral("A version without context cannot transfer metadata"));
    return context;
}

} // namespace

void MOVersion::copyPropertiesFromImage(const MOImage& image) {
    const graph::ContextPtr context = contextOf(*this);
    if (!context)
        return;
    QString uuid;
    context->performAndWait([&] {
        for (const Row& row : propertyTable())
            readRow(row, image, *this);
        uuid = this->uuid();
    });

    // The image's note replaces the version's; without one the version keeps its own.
    if (const std::shared_ptr<Variant> notes = image.propertyVariant(notesProperty)) {
        // A note that cannot be written is skipped; the note manager logs why.
        if (const auto manager = noteManagerOf(*this))
            (void)manager->writeNote(notes->attributedStringValue(), uuid);
    }
}

void MOVersion::copyAttributesFromImage(const MOImage& image, const CatalogList* catalogs) {
    const graph::ContextPtr context = contextOf(*this);
    if (!context)
        return;
    const Size canvas = image.canvasSize();
    copyPropertiesFromImage(image);

    std::shared_ptr<MOMasterFile> masterFile;
    int masterType = -1;
    context->performAndWait([&] {
        if (const auto owner = master()) {
            masterFile = owner->file();
            masterType = owner->masterType();
        }
    });

    // The solution the master's file states wins over the image's "wcs".
    if (!masterFile)
        return;
    const std::shared_ptr<const WCS> wcs =
        wcsFromMasterFileHeader(readMasterFileHeader(*masterFile, masterType));
    if (wcs)
        updateWCSAttributes(*wcs, Rect::make(0, 0, canvas.width, canvas.height), tagMagnitudeLimit(),
                            catalogs);
}

void MOVersion::copyAttributesToImage(MOImage& image) {
    const graph::ContextPtr context = contextOf(*this);
    if (!context)
        return;
    QString uuid;
    context->performAndWait([&] {
        image.setCanvasSize(Size{static_cast<double>(canvasWidth()), static_cast<double>(canvasHeight())});
        for (const Row& row : propertyTable())
            writeRow(row, *this, image);
        uuid = this->uuid();
    });

    image.removeProperty(notesProperty);
    if (const auto manager = noteManagerOf(*this); manager && manager->hasNote(uuid)) {
        if (const Expected<AttributedString> note = manager->readNote(uuid))
            image.mergePropertyWithStandardPath(notesProperty, QVariant::fromValue(*note));
    }

    // Merging keeps a property that is already there: replace whatever program the image named.
    image.removeProperty(processingSoftwareProperty);
    image.mergePropertyWithStandardPath(processingSoftwareProperty, processingSoftware());
}

MOVersion::MasterFileHeader MOVersion::readMasterFileHeader(MOMasterFile& file, int masterType) {
    MasterFileHeader header;
    if (masterType != kFITSMaster && masterType != kXISFMaster)
        return header;
    const auto read = file.coordinateReadingWithOptions(0, [&](const QUrl& url) {
        if (masterType == kFITSMaster) {
            const Expected<QString> text =
                FITSKeyword::fitsKeywordsStringWithContentsOfURL(url.toLocalFile());
            if (text)
                header.text = *text;
            else
                devlog::error(devlog::Subsystem::Nightloom, metadataCategory,
                              QStringLiteral("The header of master file '%1' could not be read: %2")
                                  .arg(url.toLocalFile(), text.error().localizedDescription()));
            return;
        }
        XISFReaderEngine engine;
        if (const auto opened = engine.openURL(url); !opened) {
            devlog::error(devlog::Subsystem::Nightloom, metadataCategory,
                          QStringLiteral("The header of master file '%1' could not be read: %2")
                              .arg(url.toLocalFile(), opened.error().localizedDescription()));
            return;
        }
        if (const auto metadata = engine.imageMetadataAtIndex(0)) {
            if (!metadata->fitsKeywords().isEmpty())
                header.text = FITSKeyword::fitsHeaderString(metadata->fitsKeywords());
            header.properties = metadata->properties();
        }
        (void)engine.close();
    });
    if (!read)
        devlog::error(devlog::Subsystem::Nightloom, metadataCategory,
                      QStringLiteral("A master file could not be read for its plate solution: %1")
                          .arg(read.error().localizedDescription()));
    return header;
}

std::shared_ptr<const WCS> MOVersion::wcsFromMasterFileHeader(const MasterFileHeader& header) {
    if (!header.text.isEmpty()) {
        if (auto wcs = WCS::initWithString(header.text))
            return wcs;
    }
    if (!header.properties.isEmpty())
        return WCS::initWithVariantProperties(header.properties);
    return nullptr;
}

} // namespace nl
