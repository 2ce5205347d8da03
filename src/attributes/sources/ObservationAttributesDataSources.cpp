#include "attributes/sources/ObservationAttributesDataSources.h"

#include "attributes/MultiValue.h"
#include "foundation/values/NumberValue.h"

#include <array>

namespace nl {

namespace {

using RowTable = std::initializer_list<std::tuple<const char*, RowKind, const char*>>;

QList<RowDescriptor> rowsOf(RowTable table) {
    QList<RowDescriptor> rows;
    for (const auto& [key, kind, label] : table)
        rows.append(KeyedAttributesDataSource::row(QString::fromLatin1(key), kind, QString::fromUtf8(label)));
    return rows;
}

} // namespace

QString archiveSourceName(quint64 sourceId) {
    static const std::array<const char*, 16> names = {nullptr,
                                                      nullptr,
                                                      "Digitized Sky Survey",
                                                      "Sloan Digital Sky Survey",
                                                      "ESO Archive",
                                                      "ESO Archive",
                                                      "Hubble Data Archive",
                                                      "Hubble Legacy Archive",
                                                      "Two Micron All Sky Survey",
                                                      "Keck Observatory Archive",
                                                      "Wide-field Infrared Survey Explorer Archive",
                                                      "Spitzer Heritage Archive",
                                                      "Palomar Transient Factory Archive",
                                                      "Gemini Observatory Archive",
                                                      "SkyMapper Southern Sky Survey",
                                                      "Zwicky Transient Facility Archive"};
    if (sourceId >= names.size() || !names[sourceId])
        return {};
    return QString::fromLatin1(names[sourceId]);
}

// ---- Overview ----

OverviewAttributesDataSource::OverviewAttributesDataSource(QObject* parent)
    : KeyedAttributesDataSource(QStringLiteral("Overview"),
                                {"imageType", "exposureDate", "exposureDuration", "totalExposureCount",
                                 "totalExposureDuration", "size", "filterName", "objectName", "temperature",
                                 "isoSpeed", "pedestal", "gain", "telescope", "focalLength", "camera",
                                 "observatory", "masterMedian", "masterHFD"},
                                parent) {}

QList<RowDescriptor> OverviewAttributesDataSource::attributes() const {
    struct Entry {
        const char* key;
        RowKind kind;
        const char* label;
        const char* tooltip;
    };
    static const Entry entries[] = {
        {"imageType", RowKind::Text, QT_TR_NOOP("Type"), QT_TR_NOOP("Image type")},
        {"exposureDate", RowKind::Date, QT_TR_NOOP("Date/time"),
         QT_TR_NOOP("Date and time exposure started (UTC)")},
        {"objectName", RowKind::Text, QT_TR_NOOP("Object"), QT_TR_NOOP("Object name")},
        {"exposureDuration", RowKind::Text, QT_TR_NOOP("Duration"), QT_TR_NOOP("Exposure duration [s]")},
        {"totalExposureCount", RowKind::Number, QT_TR_NOOP("Subframes"), QT_TR_NOOP("Number of subframes")},
        {"totalExposureDuration", RowKind::Text, QT_TR_NOOP("Total Duration"),
         QT_TR_NOOP("Total exposure duration [s]")},
        {"isoSpeed", RowKind::Number, QT_TR_NOOP("ISO speed"), QT_TR_NOOP("Camera ISO speed")},
        {"pedestal", RowKind::Number, QT_TR_NOOP("Offset"), QT_TR_NOOP("Bias offset")},
        {"gain", RowKind::Number, QT_TR_NOOP("Gain"), QT_TR_NOOP("Camera gain")},
        {"size", RowKind::Size, QT_TR_NOOP("Size"), QT_TR_NOOP("Canvas size [px]")},
        {"filterName", RowKind::Text, QT_TR_NOOP("Filter"), QT_TR_NOOP("Name of filter used for exposure")},
        {"temperature", RowKind::Text, QT_TR_NOOP("Sensor temp."),
         QT_TR_NOOP("Sensor temperature during exposure [℃]")},
        {"telescope", RowKind::Text, QT_TR_NOOP("Telescope"),
         QT_TR_NOOP("Telescope used for acquiring the image")},
        {"focalLength", RowKind::Text, QT_TR_NOOP("Focal length"),
         QT_TR_NOOP("Effective focal length of telescope or camera [mm]")},
        {"camera", RowKind::Text, QT_TR_NOOP("Camera"),
         QT_TR_NOOP("Name or description of camera used for acquiring the image")},
        {"observatory", RowKind::Text, QT_TR_NOOP("Location"), QT_TR_NOOP("Name or location of observatory")},
        {"masterMedian", RowKind::Number, QT_TR_NOOP("Median"), QT_TR_NOOP("Median of master image [ADU]")},
        {"masterHFD", RowKind::Number, QT_TR_NOOP("HFD"),
         QT_TR_NOOP("Median Half Flux Diameter of master image [px]")},
    };
    QList<RowDescriptor> rows;
    for (const Entry& entry : entries) {
        const QString key = QString::fromLatin1(entry.key);
        RowDescriptor descriptor = row(key, entry.kind, tr(entry.label));
        descriptor.labelTooltip = tr(entry.tooltip);
        descriptor.labelWidth = 90;
        descriptor.hidden = !value(key).isValid();
        if (key == QLatin1String("size")) {
            descriptor.suffix = QStringLiteral(" px");
            descriptor.readonly = true;
        } else if (key == QLatin1String("masterMedian")) {
            descriptor.sublabel = tr("(master)");
        } else if (key == QLatin1String("masterHFD")) {
            descriptor.sublabel = tr("(master)");
            descriptor.suffix = QStringLiteral(" px");
            // No measured diameter (0) shows nothing either; differing values show.
            const QVariant hfd = value(key);
            descriptor.hidden =
                !hfd.isValid() || (number_value::isNumber(hfd) && number_value::toDouble(hfd) == 0.0);
        }
        rows.append(descriptor);
    }
    return rows;
}

// ---- Observation ----

ImageAttributesDataSource::ImageAttributesDataSource(QObject* parent)
    : KeyedAttributesDataSource(QStringLiteral("Observation"),
                                {"sourceId", "dataId", "exposureDate", "exposureDuration", "binning",
                                 "filterName", "objectName", "pixelSize", "temperature", "isoSpeed",
                                 "pedestal", "gain"},
                                parent) {
    // Connected before any row, so the rows rebuilding on needsDisplay read the new text.
    connect(this, &AttributesDataSource::valueChanged, this, [this](const QString& key) {
        if (key == needsDisplayKey)
            adoptValue(attribute_keys::sourceIdDisplay, sourceIdDisplay());
    });
}

QVariant ImageAttributesDataSource::sourceIdDisplay() const {
    return sourceIdDisplayFor(value(QStringLiteral("sourceId")));
}

QVariant sourceIdDisplayFor(const QVariant& sourceId) {
    if (number_value::isNumber(sourceId) && !MultiValue::isMultiValue(sourceId)) {
        const auto number = static_cast<quint64>(number_value::toInt64(sourceId));
        if (number < 16) {
            const QString name = archiveSourceName(number);
            return name.isNull() ? QVariant() : QVariant(name);
        }
    }
    return sourceId;
}

QList<RowDescriptor> ImageAttributesDataSource::attributes() const {
    QList<RowDescriptor> rows = rowsOf({{"exposureDate", RowKind::Date, "Date/time"},
                                        {"objectName", RowKind::Text, "Object"},
                                        {"exposureDuration", RowKind::Text, "Duration"},
                                        {"isoSpeed", RowKind::Number, "ISO speed"},
                                        {"pedestal", RowKind::Number, "Offset"},
                                        {"gain", RowKind::Number, "Gain"},
                                        {"binning", RowKind::Size, "Binning"},
                                        {"filterName", RowKind::Text, "Filter"},
                                        {"pixelSize", RowKind::Size, "Pixel size"},
                                        {"temperature", RowKind::Text, "Sensor temp."},
                                        {"sourceIdDisplay", RowKind::Text, "Source"},
                                        {"dataId", RowKind::Text, "Id"}});
    rows[8].suffix = QStringLiteral(" μm");
    rows[10].readonly = true;
    rows[11].readonly = true;
    return rows;
}

// ---- Location, Instrument, Advanced ----

ObservatoryAttributesDataSource::ObservatoryAttributesDataSource(QObject* parent)
    : KeyedAttributesDataSource(QStringLiteral("Location"),
                                {"observerName", "observatory", "siteLatitude", "siteLongitude"}, parent) {}

QList<RowDescriptor> ObservatoryAttributesDataSource::attributes() const {
    return rowsOf({{"observerName", RowKind::Text, "Observer"},
                   {"observatory", RowKind::Text, "Observatory"},
                   {"siteLatitude", RowKind::Text, "Latitude"},
                   {"siteLongitude", RowKind::Text, "Longitude"}});
}

EquipmentAttributesDataSource::EquipmentAttributesDataSource(QObject* parent)
    : KeyedAttributesDataSource(QStringLiteral("Instrument"),
                                {"telescope", "focalLength", "apertureDiameter", "apertureArea", "camera",
                                 "guiding", "temperatureSetpoint", "subframe", "saturation",
                                 "responseFactorCCD", "exposureStateCCD", "readoutModeCCD", "rotatorAngle"},
                                parent) {}

QList<RowDescriptor> EquipmentAttributesDataSource::attributes() const {
    return rowsOf({{"telescope", RowKind::Text, "Telescope"},
                   {"focalLength", RowKind::Text, "Focal length"},
                   {"apertureDiameter", RowKind::Text, "Aperture diam."},
                   {"apertureArea", RowKind::Text, "Aperture area"},
                   {"camera", RowKind::Text, "Camera"},
                   {"rotatorAngle", RowKind::Text, "Rotator angle"},
                   {"guiding", RowKind::Text, "Guider"}});
}

AdvancedAttributesDataSource::AdvancedAttributesDataSource(QObject* parent)
    : KeyedAttributesDataSource(QStringLiteral("Advanced"),
                                {"midExposureDateTime", "observationSoftware", "numberOfExposures",
                                 "individualExposureDuration", "trackingExposureDuration", "history",
                                 "processingSoftware", "storageZero", "storageScale", "storageBlank"},
                                parent) {}

QList<RowDescriptor> AdvancedAttributesDataSource::attributes() const {
    return rowsOf({{"midExposureDateTime", RowKind::Date, "mid date/time"},
                   {"observationSoftware", RowKind::Text, "obs. softw."},
                   {"numberOfExposures", RowKind::Number, "exposures"},
                   {"individualExposureDuration", RowKind::Text, "sub-duration"},
                   {"trackingExposureDuration", RowKind::Text, "tracking duration"},
                   {"history", RowKind::Text, "history"},
                   {"processingSoftware", RowKind::Text, "proc. softw."},
                   {"storageZero", RowKind::Number, "zero"},
                   {"storageScale", RowKind::Number, "scale"},
                   {"storageBlank", RowKind::Number, "blank"}});
}

} // namespace nl
