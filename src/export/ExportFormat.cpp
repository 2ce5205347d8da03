#include "export/ExportFormat.h"

#include "platform/UserDefaults.h"

namespace nl::exporting {

namespace {

const QString kName = QStringLiteral("name");
const QString kFormat = QStringLiteral("format");
const QString kRelativeSizeType = QStringLiteral("relativeSizeType");
const QString kFitWithinWidth = QStringLiteral("fitWithinWidth");
const QString kFitWithinHeight = QStringLiteral("fitWithinHeight");
const QString kRelativeSize = QStringLiteral("relativeSize");
const QString kInterpolation = QStringLiteral("interpolation");
const QString kQuality = QStringLiteral("quality");

} // namespace

ExportFormat ExportFormat::fromDictionary(const QVariantMap& record) {
    ExportFormat format;
    format.name = record.value(kName).toString();
    format.format = record.value(kFormat).toLongLong();
    format.relativeSizeType = record.value(kRelativeSizeType).toLongLong();
    format.fitWithinWidth = record.value(kFitWithinWidth).toInt();
    format.fitWithinHeight = record.value(kFitWithinHeight).toInt();
    format.relativeSize = record.value(kRelativeSize).toDouble();
    format.interpolation = record.value(kInterpolation).toLongLong();
    format.quality = record.value(kQuality).toDouble();
    return format;
}

QVariantMap ExportFormat::dictionary() const {
    return {{kName, name},
            {kFormat, format},
            {kRelativeSizeType, relativeSizeType},
            {kFitWithinWidth, qint64(fitWithinWidth)},
            {kFitWithinHeight, qint64(fitWithinHeight)},
            {kRelativeSize, relativeSize},
            {kInterpolation, interpolation},
            {kQuality, quality}};
}

QString ExportFormat::extensionOf(qint64 format) {
    switch (format) {
    case Fits32:
    case Fits16:
        return QStringLiteral("fits");
    case Sbig:
        return QStringLiteral("sbig");
    case Tiff8:
    case Tiff16:
        return QStringLiteral("tiff");
    case Jpeg:
        return QStringLiteral("jpeg");
    case Png:
        return QStringLiteral("png");
    default:
        return {};
    }
}

QList<ExportFormat> ExportFormat::loadFormats(const UserDefaults& store) {
    QList<ExportFormat> formats;
    for (const QVariant& record : store.arrayForKey(QLatin1String(ExportFormatsKey)))
        formats.append(fromDictionary(record.toMap()));
    return formats;
}

void ExportFormat::saveFormats(const QList<ExportFormat>& formats, UserDefaults& store) {
    QVariantList records;
    records.reserve(formats.size());
    for (const ExportFormat& format : formats)
        records.append(format.dictionary());
    store.setObject(records, QLatin1String(ExportFormatsKey));
}

} // namespace nl::exporting
