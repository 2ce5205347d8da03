#include "export/ExportName.h"

#include "catalogs/Constellation.h"
#include "catalogs/JulianDate.h"
#include "foundation/formatters/Sexagesimal.h"
#include "foundation/text/StringExtensions.h"
#include "image/kxif/CreatorInfo.h"
#include "model/MOAlbum.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"

#include <cmath>
#include <ctime>

#include <QLocale>
#include <QTimeZone>

namespace nl::exporting {

namespace {

constexpr double kUnset = -999.0;

const QString kName = QStringLiteral("name");
const QString kTemplate = QStringLiteral("template");
const QString kCounterStart = QStringLiteral("counterStart");
const QString kCounterDigits = QStringLiteral("counterDigits");
const QString kMakeLowerCase = QStringLiteral("makeLowerCase");

const QHash<QString, int>& tokenMap() {
    static const QHash<QString, int> map = [] {
        QHash<QString, int> m;
        for (int i = 0; i < int(ExportName::kTokens.size()); ++i)
            m.insert(QString::fromUtf16(ExportName::kTokens[i].data(), ExportName::kTokens[i].size()), i);
        return m;
    }();
    return map;
}

bool isSet(double value) {
    return value != kUnset;
}

QString number(const char* format, double value) {
    return isSet(value) ? QString::asprintf(format, value) : QString();
}

// The nine date fields of the date tokens, in the user's time zone and locale. The local time is
// the C library's for the zone it last read (each of Qt's own local conversions reads it again),
// which spares a look at the zone file per field; locales that write other digits, and years
// outside 1000–9999, take Qt's formatting.
QString dateField(const QDateTime& date, int field) {
    static constexpr const char* patterns[] = {"yyyyMMdd", "yyyy", "MM", "dd", "HHmmss",
                                               "HH",       "mm",   "ss", "zzz"};
    if (!date.isValid())
        return {};
    const QLocale locale;
    const qint64 msecs = date.toMSecsSinceEpoch();
    const qint64 seconds = msecs >= 0 ? msecs / 1000 : -((-msecs + 999) / 1000);
    const int millis = int(msecs - seconds * 1000);
    const std::time_t time = std::time_t(seconds);
    std::tm local{};
    if (localtime_r(&time, &local) && local.tm_year >= 1000 - 1900 && local.tm_year <= 9999 - 1900 &&
        locale.zeroDigit() == u'0') {
        const int year = local.tm_year + 1900, month = local.tm_mon + 1;
        switch (field) {
        case 0:
            return QString::asprintf("%04d%02d%02d", year, month, local.tm_mday);
        case 1:
            return QString::asprintf("%04d", year);
        case 2:
            return QString::asprintf("%02d", month);
        case 3:
            return QString::asprintf("%02d", local.tm_mday);
        case 4:
            return QString::asprintf("%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
        case 5:
            return QString::asprintf("%02d", local.tm_hour);
        case 6:
            return QString::asprintf("%02d", local.tm_min);
        case 7:
            return QString::asprintf("%02d", local.tm_sec);
        default:
            return QString::asprintf("%03d", millis);
        }
    }
    return locale.toString(date.toLocalTime(), QLatin1String(patterns[field]));
}

QString julianDate(const QDateTime& date) {
    return date.isValid() ? QString::asprintf("%013.5f", astronomy::jd(date)) : QString();
}

// Hour form: hours, minutes and the whole seconds of the right ascension rounded to 0.01 s.
QString hourField(double degrees, int field) {
    if (!isSet(degrees))
        return {};
    double reduced = std::fmod(degrees, 360.0);
    if (reduced < 0)
        reduced += 360.0;
    const sexagesimal::Parts parts = sexagesimal::split(reduced / 15.0, 2);
    switch (field) {
    case 0:
        return QString::asprintf("%02lld", parts.whole % 24);
    case 1:
        return QString::asprintf("%02d", parts.minutes);
    default:
        return QString::asprintf("%02d", int(std::floor(parts.seconds)));
    }
}

// Declination form: the signed degrees (at least two digits), minutes and the whole seconds
// rounded to 0.1″.
QString degreeField(double degrees, int field) {
    if (!isSet(degrees))
        return {};
    const sexagesimal::Parts parts = sexagesimal::split(std::fabs(degrees), 1);
    switch (field) {
    case 0:
        return QString::asprintf("%c%02lld", degrees < 0 ? '-' : '+', parts.whole);
    case 1:
        return QString::asprintf("%02d", parts.minutes);
    default:
        return QString::asprintf("%02d", int(std::floor(parts.seconds)));
    }
}

QDateTime midExposureDate(const NameValues& values) {
    if (!values.exposureDate.isValid() || values.duration < 0)
        return values.exposureDate;
    return values.exposureDate.addMSecs(std::llround(values.duration * 500.0));
}

// Assembles a name from the elements; `value` gives a token's text (null or empty for none).
template <typename Value>
QString assemble(const ExportName& name, Value&& value, bool placeholderForNone) {
    QStringList levels;
    QString current;
    for (const QString& element : name.elements) {
        const int index = ExportName::tokenIndex(element);
        if (index < 0) {
            current += element;
            continue;
        }
        const QString text = value(index);
        if (text.isEmpty()) {
            if (placeholderForNone)
                current += u'?';
            continue;
        }
        if (index != ExportName::kPathToken) {
            current += text;
            continue;
        }
        const QStringList parts = text.split(u'/');
        current += parts.first();
        for (qsizetype i = 1; i < parts.size(); ++i) {
            levels << current;
            current = parts[i];
        }
    }
    levels << current;
    for (QString& level : levels) {
        if (name.makeLowerCase)
            level = level.toLower();
        level = foundation::safeFileName(level);
        // An empty level would make the name absolute or skip a level.
        if (level.isEmpty() && levels.size() > 1)
            level = QStringLiteral("_");
    }
    return levels.join(u'/');
}

} // namespace

NameValues NameValues::of(const MOVersion& version) {
    NameValues v;
    v.name = version.name();
    v.status = version.status();
    if (const auto album = version.album()) {
        v.album = album->name();
        v.path = album->path();
    }
    v.observer = version.observerName();
    v.telescope = version.telescopeName();
    v.camera = version.cameraName();
    v.filter = version.filterName();
    v.imageType = version.imageType();
    v.object = version.objectName();
    v.aperture = version.apertureDiameter();
    v.focalLength = version.focalLength();
    v.latitude = version.latitude();
    v.longitude = version.longitude();
    v.rightAscension = version.rightAscension();
    v.declination = version.declination();
    v.azimuth = version.azimuth();
    v.altitude = version.altitude();
    v.airmass = version.airmass();
    v.temperature = version.temperature();
    v.binningWidth = version.binningWidth();
    v.binningHeight = version.binningHeight();
    v.duration = version.exposureDuration();
    v.width = version.canvasWidth();
    v.height = version.canvasHeight();
    v.iso = version.isoSpeed();
    v.pedestal = version.pedestal();
    v.gain = version.gain();
    v.constellation = version.constellation();
    v.exposureDate = version.exposureDate();
    return v;
}

NameValues NameValues::sample() {
    NameValues v;
    v.name = QStringLiteral("NGC 869");
    v.status = QStringLiteral("final");
    v.album = QStringLiteral("My Album");
    v.path = QStringLiteral("My Folder/My Album");
    v.observer = creatorinfo::userFullName();
    v.telescope = QStringLiteral("ED80");
    v.camera = QStringLiteral("SBIG ST-7XE");
    v.filter = QStringLiteral("V");
    v.imageType = QStringLiteral("Light");
    v.object = QStringLiteral("NGC 869");
    v.aperture = 0.080;
    v.focalLength = 0.600;
    v.latitude = 37.77;
    v.longitude = -122.4469;
    v.rightAscension = 34.75;
    v.declination = 57.15;
    v.azimuth = 42.31;
    v.altitude = 67.0739;
    v.airmass = 1.09;
    v.temperature = -20;
    v.duration = 1800;
    v.width = 765;
    v.height = 510;
    v.iso = 200;
    v.pedestal = 100;
    v.gain = 50;
    v.constellation = Constellation::codeForAbbreviation(u"Per");
    v.exposureDate = QDateTime(QDate(2010, 8, 16), QTime(11, 0));
    return v;
}

QString ExportName::token(int index) {
    if (index < 0 || index >= int(kTokens.size()))
        return {};
    return QString::fromUtf16(kTokens[index].data(), kTokens[index].size());
}

int ExportName::tokenIndex(const QString& element) {
    return tokenMap().value(element, -1);
}

QString ExportName::tokenValue(int index, const NameValues& v, const QString& customName, qint32 counter,
                               qint32 counterDigits, const QDateTime& now) {
    switch (index) {
    case 0:
        return v.name;
    case 1:
        return v.status;
    case 2:
        return v.album;
    case 3:
        return v.path;
    case 4:
        return v.observer;
    case 5:
        return v.telescope;
    case 6:
        return isSet(v.aperture) ? QString::asprintf("%.0f", v.aperture * 1000) : QString();
    case 7:
        return isSet(v.focalLength) ? QString::asprintf("%.0f", v.focalLength * 1000) : QString();
    case 8:
        return number("%+08.4f", v.latitude);
    case 9:
    case 10:
    case 11:
        return degreeField(v.latitude, index - 9);
    case 12:
        return number("%+09.4f", v.longitude);
    case 13:
    case 14:
    case 15:
        return degreeField(v.longitude, index - 13);
    case 16:
        return number("%07.4f", v.rightAscension);
    case 17:
    case 18:
    case 19:
        return hourField(v.rightAscension, index - 17);
    case 20:
        return number("%+08.4f", v.declination);
    case 21:
    case 22:
    case 23:
        return degreeField(v.declination, index - 21);
    case 24:
        return number("%08.4f", v.azimuth);
    case 25:
        return number("%+08.4f", v.altitude);
    case 26:
        return number("%+05.2f", v.airmass);
    case 27:
        return v.constellation >= 1 && v.constellation <= Constellation::kCount
                   ? Constellation::abbreviationWithCode(v.constellation)
                   : QString();
    case 28:
        return v.camera;
    case 29:
        return number("%+03.0f", v.temperature);
    case 30:
        return number("%+05.1f", v.temperature);
    case 31:
        return QString::asprintf("%.0f", v.binningWidth);
    case 32:
        return QString::asprintf("%.0f", v.binningHeight);
    case 33:
        return v.filter;
    case 34:
        return v.imageType;
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 41:
    case 42:
    case 43:
        return dateField(v.exposureDate, index - 35);
    case 44:
        return julianDate(v.exposureDate);
    case 45:
    case 46:
    case 47:
    case 48:
    case 49:
    case 50:
    case 51:
    case 52:
    case 53:
        return dateField(midExposureDate(v), index - 45);
    case 54:
        return julianDate(midExposureDate(v));
    case 55:
    case 58:
        return number("%.0f", v.duration);
    case 56:
    case 59:
        return isSet(v.duration) ? QString::asprintf("%f", v.duration * 1000) : QString();
    case 57:
        return QStringLiteral("1");
    case 60:
        return QString::asprintf("%.0f", v.width);
    case 61:
        return QString::asprintf("%.0f", v.height);
    case 62:
    case 63:
    case 64:
    case 65:
    case 66:
    case 67:
    case 68:
    case 69:
    case 70:
        return dateField(now.isValid() ? now : QDateTime::currentDateTime(), index - 62);
    case 71:
        return julianDate(now.isValid() ? now : QDateTime::currentDateTime());
    case 72:
        return customName;
    case 73:
        return QString::asprintf("%0*d", int(counterDigits), int(counter));
    case 74:
        return number("%.0f", v.iso);
    case 75:
        return number("%.0f", v.pedestal);
    case 76:
        return number("%.2f", v.gain);
    case 77:
        return v.object;
    default:
        return {};
    }
}

QString ExportName::createName(const MOVersion& version, const QString& customName, qint32 counter) const {
    return createName(NameValues::of(version), customName, counter);
}

QString ExportName::createName(const NameValues& values, const QString& customName, qint32 counter,
                               const QDateTime& now) const {
    return assemble(
        *this, [&](int index) { return tokenValue(index, values, customName, counter, counterDigits, now); },
        true);
}

bool ExportName::validateName(const MOVersion& version, const QString& customName, qint32 counter) const {
    return validateName(NameValues::of(version), customName, counter);
}

bool ExportName::validateName(const NameValues& values, const QString& customName, qint32 counter,
                              const QDateTime& now) const {
    bool empty = true;
    for (const QString& element : elements) {
        const int index = tokenIndex(element);
        if (index < 0) {
            empty = empty && element.isEmpty();
            continue;
        }
        if (tokenValue(index, values, customName, counter, counterDigits, now).isEmpty())
            return false;
        empty = false;
    }
    return !empty;
}

QString ExportName::createNameWithDictionary(const QHash<QString, QString>& values) const {
    return assemble(
        *this, [&](int index) { return values.value(token(index)); }, false);
}

QString ExportName::example() const {
    return createName(NameValues::sample(), QStringLiteral("CustomName"), counterStart);
}

ExportName ExportName::fromDictionary(const QVariantMap& record) {
    ExportName name;
    name.name = record.value(kName).toString();
    const QString elements = record.value(kTemplate).toString();
    if (!elements.isEmpty())
        name.elements = elements.split(u',');
    name.counterStart = record.value(kCounterStart).toInt();
    name.counterDigits = record.value(kCounterDigits).toInt();
    name.makeLowerCase = record.value(kMakeLowerCase).toBool();
    return name;
}

QVariantMap ExportName::dictionary() const {
    return {{kName, name},
            {kTemplate, elements.join(u',')},
            {kCounterStart, qint64(counterStart)},
            {kCounterDigits, qint64(counterDigits)},
            {kMakeLowerCase, makeLowerCase}};
}

QList<ExportName> ExportName::load(const QString& defaultsKey) {
    QList<ExportName> names;
    for (const QVariant& record : UserDefaults::standard()->arrayForKey(defaultsKey))
        names.append(fromDictionary(record.toMap()));
    return names;
}

void ExportName::save(const QList<ExportName>& names, const QString& defaultsKey) {
    QVariantList records;
    records.reserve(names.size());
    for (const ExportName& name : names)
        records.append(name.dictionary());
    UserDefaults::standard()->setObject(records, defaultsKey);
}

QList<ExportName> ExportName::loadFolders() {
    return load(QLatin1String(ExportFolderNamesKey));
}

QList<ExportName> ExportName::loadFiles() {
    return load(QLatin1String(ExportFileNamesKey));
}

void ExportName::saveFolders(const QList<ExportName>& names) {
    save(names, QLatin1String(ExportFolderNamesKey));
}

void ExportName::saveFiles(const QList<ExportName>& names) {
    save(names, QLatin1String(ExportFileNamesKey));
}

} // namespace nl::exporting
