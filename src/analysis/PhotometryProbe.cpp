/*
 * Converts the three photometry radii to and from two forms that share one set of keys, a binary
 * archive and a plain map. archivedData and unarchive fix the stream version, then leave the work
 * to encodeWithCoder and initWithCoder. The two readers differ in strictness: an archive with a
 * wrongly typed value is refused whole, while a map has each bad value replaced by its default.
 */
#include "analysis/PhotometryProbe.h"

#include "platform/DeveloperLog.h"

#include <cmath>

#include <QIODevice>
#include <QMap>
#include <QVariant>

namespace nl {

namespace {

// Writer and reader must set the same version; changing it can make archives already saved
// unreadable.
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_0;

const QString kApertureRadius = QStringLiteral("apertureRadius");
const QString kAnnulusGap = QStringLiteral("annulusGap");
const QString kAnnulusWidth = QStringLiteral("annulusWidth");

Error damaged() {
    devlog::error(QStringLiteral("Photometry probe archive not read because it is damaged"));
    return Error::cocoa(Error::fileReadCorruptFile,
                        QStringLiteral("The photometry probe settings are damaged."));
}

} // namespace

void PhotometryProbe::encodeWithCoder(QDataStream& stream) const {
    QVariantMap values;
    values.insert(kApertureRadius, m_apertureRadius);
    values.insert(kAnnulusGap, m_annulusGap);
    values.insert(kAnnulusWidth, m_annulusWidth);
    stream << values;
}

Expected<PhotometryProbe> PhotometryProbe::initWithCoder(QDataStream& stream) {
    QVariantMap values;
    stream >> values;
    if (stream.status() != QDataStream::Ok)
        return std::unexpected(damaged());
    PhotometryProbe probe;
    struct Field {
        const QString& key;
        double PhotometryProbe::*member;
    };
    for (const Field field : {Field{kApertureRadius, &PhotometryProbe::m_apertureRadius},
                              Field{kAnnulusGap, &PhotometryProbe::m_annulusGap},
                              Field{kAnnulusWidth, &PhotometryProbe::m_annulusWidth}}) {
        // A missing key has to be set to 0 explicitly, since the new probe starts at 6, 3 and 4.
        const auto it = values.constFind(field.key);
        if (it == values.constEnd()) {
            probe.*field.member = 0;
            continue;
        }
        // The stored type must be exactly double: an integer 6 or a string "6" is refused here,
        // though fromMap would convert either.
        if (it->typeId() != QMetaType::Double)
            return std::unexpected(damaged());
        probe.*field.member = it->toDouble();
    }
    return probe;
}

PhotometryProbe PhotometryProbe::fromMap(const QVariantMap& map) {
    PhotometryProbe probe;
    const auto read = [&map](const QString& key, double fallback) {
        bool ok = false;
        const double value = map.value(key).toDouble(&ok);
        return ok && std::isfinite(value) && value >= 0 ? value : fallback;
    };
    probe.m_apertureRadius = read(kApertureRadius, probe.m_apertureRadius);
    probe.m_annulusGap = read(kAnnulusGap, probe.m_annulusGap);
    probe.m_annulusWidth = read(kAnnulusWidth, probe.m_annulusWidth);
    return probe;
}

QVariantMap PhotometryProbe::toMap() const {
    return {
        {kApertureRadius, m_apertureRadius}, {kAnnulusGap, m_annulusGap}, {kAnnulusWidth, m_annulusWidth}};
}

QByteArray PhotometryProbe::archivedData() const {
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream.setVersion(kStreamVersion);
    encodeWithCoder(stream);
    return data;
}

Expected<PhotometryProbe> PhotometryProbe::unarchive(const QByteArray& data) {
    QDataStream stream(data);
    stream.setVersion(kStreamVersion);
    return initWithCoder(stream);
}

} // namespace nl
