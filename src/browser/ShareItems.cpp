#include "browser/ShareItems.h"

#include "foundation/text/StringExtensions.h"

#include "model/MOVersion.h"
#include "model/NoteManager.h"

#include <QDateTime>
#include <QStringList>

namespace nl::browser::share {

namespace {

void addLine(QStringList& lines, const QString& label, const QString& value) {
    if (!value.isEmpty())
        lines << QStringLiteral("%1: %2").arg(label, value);
}

QString known(double value, int decimals, const QString& unit = {}) {
    if (value == -999.0)
        return {};
    return QString::number(value, 'f', decimals) + unit;
}

} // namespace

QString nameText(const MOVersion& version) {
    return version.name();
}

QString metadataText(const MOVersion& v) {
    QStringList lines;
    if (const QDateTime date = v.exposureDate(); date.isValid())
        addLine(lines, QStringLiteral("Exposure Date"), date.toUTC().toString(Qt::ISODate));
    addLine(lines, QStringLiteral("Exposure"), known(v.exposureDuration(), 1, QStringLiteral(" s")));
    addLine(lines, QStringLiteral("Image Type"), v.imageType());
    addLine(lines, QStringLiteral("Filter"), v.filterName());
    addLine(lines, QStringLiteral("Temperature"), known(v.temperature(), 1, QStringLiteral(" °C")));
    addLine(lines, QStringLiteral("Object"), v.objectName());
    addLine(lines, QStringLiteral("Telescope"), v.telescopeName());
    addLine(lines, QStringLiteral("Camera"), v.cameraName());
    addLine(lines, QStringLiteral("Observer"), v.observerName());
    addLine(lines, QStringLiteral("Observatory"), v.observatoryName());
    if (v.binningWidth() > 0 && v.binningHeight() > 0)
        addLine(lines, QStringLiteral("Binning"),
                QStringLiteral("%1 × %2").arg(v.binningWidth()).arg(v.binningHeight()));
    return lines.join(QLatin1Char('\n'));
}

QString astrometryText(const MOVersion& v) {
    if (v.wcs().isNull())
        return {};
    QStringList lines;
    if (v.rightAscension() != -999.0 && v.declination() != -999.0)
        addLine(lines, QStringLiteral("Center"),
                QStringLiteral("RA %1°, Dec %2°")
                    .arg(v.rightAscension(), 0, 'f', 5)
                    .arg(v.declination(), 0, 'f', 5));
    if (v.canvasWidth() > 0 && v.canvasHeight() > 0 && v.pixelScaleWidth() > 0 && v.pixelScaleHeight() > 0)
        addLine(lines, QStringLiteral("Field of View"),
                QStringLiteral("%1′ × %2′")
                    .arg(v.canvasWidth() * v.pixelScaleWidth() / 60.0, 0, 'f', 1)
                    .arg(v.canvasHeight() * v.pixelScaleHeight() / 60.0, 0, 'f', 1));
    addLine(lines, QStringLiteral("Position Angle"), known(v.positionAngle(), 2, QStringLiteral("°")));
    addLine(lines, QStringLiteral("Air Mass"), known(v.airmass(), 3));
    return lines.join(QLatin1Char('\n'));
}

QString text(const std::vector<std::shared_ptr<MOVersion>>& versions, const NoteManager* notes) {
    QStringList blocks;
    for (const auto& version : versions) {
        QStringList parts;
        for (const QString& part : {nameText(*version), metadataText(*version), astrometryText(*version)})
            if (!part.isEmpty())
                parts << part;
        if (notes && notes->hasNote(version->uuid()))
            if (auto note = notes->readNote(version->uuid()); note && !note->string().isEmpty())
                parts << note->string();
        if (!parts.isEmpty())
            blocks << parts.join(QLatin1Char('\n'));
    }
    return blocks.join(QStringLiteral("\n\n"));
}

QString imageFileName(const MOVersion& version) {
    QString name = version.name().trimmed();
    if (name.isEmpty())
        name = version.uuid();
    return foundation::safeFileName(name) + QStringLiteral(".png");
}

} // namespace nl::browser::share
