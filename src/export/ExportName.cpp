#include "export/ExportName.h"

#include "catalogs/Constellation.h"
#include "catalogs/JulianDate.h"
#include "foundation/formatters/Sexagesimal.h"
#include "foundation/text/StringExtensions.h"
#include "image/kxif/CreatorInfo.h"
#include "model/MOAlbum.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>
#include <optional>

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

// Appends `value` as printf's "%0<width>lld" writes it: zero-padded after the sign to `width`
// characters (no padding for a width below 1).
void appendInteger(QString& out, long long value, int width) {
    char digits[24];
    const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value);
    const char* first = digits;
    if (value < 0) {
        out += u'-';
        ++first;
        --width;
    }
    for (qsizetype pad = width - (end - first); pad > 0; --pad)
        out += u'0';
    out += QLatin1StringView(first, end - first);
}

void appendNumber(QString& out, const char* format, double value) {
    if (isSet(value))
        out += QString::asprintf(format, value);
}

// The fields of one date in the user's time zone, worked out once per name however many of its
// fields the name shows. The local time is the C library's for the zone it last read (each of
// Qt's own local conversions reads it again), which spares a look at the zone file per field;
// locales that write other digits, and years outside 1000–9999, take Qt's formatting.
struct LocalDate {
    QDateTime date;
    std::tm local{};
    int millis = 0;
    bool digits = false; // `local` and `millis` hold the fields

    explicit LocalDate(const QDateTime& instant) : date(instant) {
        if (!date.isValid())
            return;
        const qint64 msecs = date.toMSecsSinceEpoch();
        const qint64 seconds = msecs >= 0 ? msecs / 1000 : -((-msecs + 999) / 1000);
        millis = int(msecs - seconds * 1000);
        const std::time_t time = std::time_t(seconds);
        digits = localtime_r(&time, &local) && local.tm_year >= 1000 - 1900 && local.tm_year <= 9999 - 1900 &&
                 QLocale().zeroDigit() == u'0';
    }

    // Field 0 to 8: "yyyyMMdd", "yyyy", "MM", "dd", "HHmmss", "HH", "mm", "ss", "zzz".
    void append(QString& out, int field) const {
        static constexpr const char* patterns[] = {"yyyyMMdd", "yyyy", "MM", "dd", "HHmmss",
                                                   "HH",       "mm",   "ss", "zzz"};
        if (!date.isValid())
            return;
        if (!digits) {
            out += QLocale().toString(date.toLocalTime(), QLatin1String(patterns[field]));
            return;
        }
        const int year = local.tm_year + 1900, month = local.tm_mon + 1;
        switch (field) {
        case 0:
            appendInteger(out, year, 4);
            appendInteger(out, month, 2);
            appendInteger(out, local.tm_mday, 2);
            break;
        case 1:
            appendInteger(out, year, 4);
            break;
        case 2:
            appendInteger(out, month, 2);
            break;
        case 3:
            appendInteger(out, local.tm_mday, 2);
            break;
        case 4:
            appendInteger(out, local.tm_hour, 2);
            appendInteger(out, local.tm_min, 2);
            appendInteger(out, local.tm_sec, 2);
            break;
        case 5:
            appendInteger(out, local.tm_hour, 2);
            break;
        case 6:
            appendInteger(out, local.tm_min, 2);
            break;
        case 7:
            appendInteger(out, local.tm_sec, 2);
            break;
        default:
            appendInteger(out, millis, 3);
            break;
        }
    }

    void appendJulianDate(QString& out) const {
        if (date.isValid())
            out += QString::asprintf("%013.5f", astronomy::jd(date));
    }
};

// Hour form: hours, minutes and the whole seconds of the right ascension rounded to 0.01 s.
void appendHourField(QString& out, double degrees, int field) {
    if (!isSet(degrees))
        return;
    double reduced = std::fmod(degrees, 360.0);
    if (reduced < 0)
        reduced += 360.0;
    const sexagesimal::Parts parts = sexagesimal::split(reduced / 15.0, 2);
    switch (field) {
    case 0:
        appendInteger(out, parts.whole % 24, 2);
        break;
    case 1:
        appendInteger(out, parts.minutes, 2);
        break;
    default:
        appendInteger(out, int(std::floor(parts.seconds)), 2);
        break;
    }
}

// Declination form: the signed degrees (at least two digits), minutes and the whole seconds
// rounded to 0.1″.
void appendDegreeField(QString& out, double degrees, int field) {
    if (!isSet(degrees))
        return;
    const sexagesimal::Parts parts = sexagesimal::split(std::fabs(degrees), 1);
    switch (field) {
    case 0:
        out += degrees < 0 ? u'-' : u'+';
        appendInteger(out, parts.whole, 2);
        break;
    case 1:
        appendInteger(out, parts.minutes, 2);
        break;
    default:
        appendInteger(out, int(std::floor(parts.seconds)), 2);
        break;
    }
}

QDateTime midExposureDate(const NameValues& values) {
    if (!values.exposureDate.isValid() || values.duration < 0)
        return values.exposureDate;
    return values.exposureDate.addMSecs(std::llround(values.duration * 500.0));
}

// What the tokens of one name share: its values, and its three dates (exposure, mid-exposure,
// now), each converted to local time at its first use.
class NameState {
public:
    NameState(const NameValues& values, const QString& customName, qint32 counter, qint32 counterDigits,
              const QDateTime& now)
        : m_values(values), m_customName(customName), m_counter(counter), m_counterDigits(counterDigits),
          m_now(now) {}

    // Appends the value of the token at `index`; nothing when it has none.
    void append(QString& out, int index) {
        const NameValues& v = m_values;
        switch (index) {
        case 0:
            out += v.name;
            break;
        case 1:
            out += v.status;
            break;
        case 2:
            out += v.album;
            break;
        case 3:
            out += v.path;
            break;
        case 4:
            out += v.observer;
            break;
        case 5:
            out += v.telescope;
            break;
        case 6:
            if (isSet(v.aperture))
                out += QString::asprintf("%.0f", v.aperture * 1000);
            break;
        case 7:
            if (isSet(v.focalLength))
                out += QString::asprintf("%.0f", v.focalLength * 1000);
            break;
        case 8:
            appendNumber(out, "%+08.4f", v.latitude);
            break;
        case 9:
        case 10:
        case 11:
            appendDegreeField(out, v.latitude, index - 9);
            break;
        case 12:
            appendNumber(out, "%+09.4f", v.longitude);
            break;
        case 13:
        case 14:
        case 15:
            appendDegreeField(out, v.longitude, index - 13);
            break;
        case 16:
            appendNumber(out, "%07.4f", v.rightAscension);
            break;
        case 17:
        case 18:
        case 19:
            appendHourField(out, v.rightAscension, index - 17);
            break;
        case 20:
            appendNumber(out, "%+08.4f", v.declination);
            break;
        case 21:
        case 22:
        case 23:
            appendDegreeField(out, v.declination, index - 21);
            break;
        case 24:
            appendNumber(out, "%08.4f", v.azimuth);
            break;
        case 25:
            appendNumber(out, "%+08.4f", v.altitude);
            break;
        case 26:
            appendNumber(out, "%+05.2f", v.airmass);
            break;
        case 27:
            if (v.constellation >= 1 && v.constellation <= Constellation::kCount)
                out += Constellation::abbreviationWithCode(v.constellation);
            break;
        case 28:
            out += v.camera;
            break;
        case 29:
            appendNumber(out, "%+03.0f", v.temperature);
            break;
        case 30:
            appendNumber(out, "%+05.1f", v.temperature);
            break;
        case 31:
            out += QString::asprintf("%.0f", v.binningWidth);
            break;
        case 32:
            out += QString::asprintf("%.0f", v.binningHeight);
            break;
        case 33:
            out += v.filter;
            break;
        case 34:
            out += v.imageType;
            break;
        case 35:
        case 36:
        case 37:
        case 38:
        case 39:
        case 40:
        case 41:
        case 42:
        case 43:
            date(Exposure).append(out, index - 35);
            break;
        case 44:
            date(Exposure).appendJulianDate(out);
            break;
        case 45:
        case 46:
        case 47:
        case 48:
        case 49:
        case 50:
        case 51:
        case 52:
        case 53:
            date(MidExposure).append(out, index - 45);
            break;
        case 54:
            date(MidExposure).appendJulianDate(out);
            break;
        case 55:
        case 58:
            appendNumber(out, "%.0f", v.duration);
            break;
        case 56:
        case 59:
            if (isSet(v.duration))
                out += QString::asprintf("%f", v.duration * 1000);
            break;
        case 57:
            out += u'1';
            break;
        case 60:
            out += QString::asprintf("%.0f", v.width);
            break;
        case 61:
            out += QString::asprintf("%.0f", v.height);
            break;
        case 62:
        case 63:
        case 64:
        case 65:
        case 66:
        case 67:
        case 68:
        case 69:
        case 70:
            date(Now).append(out, index - 62);
            break;
        case 71:
            date(Now).appendJulianDate(out);
            break;
        case 72:
            out += m_customName;
            break;
        case 73:
            appendInteger(out, m_counter, m_counterDigits);
            break;
        case 74:
            appendNumber(out, "%.0f", v.iso);
            break;
        case 75:
            appendNumber(out, "%.0f", v.pedestal);
            break;
        case 76:
            appendNumber(out, "%.2f", v.gain);
            break;
        case 77:
            out += v.object;
            break;
        default:
            break;
        }
    }

private:
    enum Which { Exposure, MidExposure, Now };

    const LocalDate& date(Which which) {
        std::optional<LocalDate>& slot = m_dates[which];
        if (!slot) {
            switch (which) {
            case Exposure:
                slot.emplace(m_values.exposureDate);
                break;
            case MidExposure:
                slot.emplace(midExposureDate(m_values));
                break;
            case Now:
                // The current time is read only for a name that shows it, and once for all of
                // its fields.
                slot.emplace(m_now.isValid() ? m_now : QDateTime::currentDateTime());
                break;
            }
        }
        return *slot;
    }

    const NameValues& m_values;
    const QString& m_customName;
    qint32 m_counter;
    qint32 m_counterDigits;
    QDateTime m_now;
    std::optional<LocalDate> m_dates[3];
};

// Assembles a name from the elements; `append(out, index)` appends a token's text (nothing for
// none).
template <typename Append>
QString assemble(const std::vector<NamePlan::Element>& elements, bool lowerCase, Append&& append,
                 bool placeholderForNone) {
    QStringList levels;
    QString current;
    for (const NamePlan::Element& element : elements) {
        if (element.token < 0) {
            current += element.literal;
            continue;
        }
        if (element.token != ExportName::kPathToken) {
            const qsizetype before = current.size();
            append(current, element.token);
            if (current.size() == before && placeholderForNone)
                current += u'?';
            continue;
        }
        QString text;
        append(text, element.token);
        if (text.isEmpty()) {
            if (placeholderForNone)
                current += u'?';
            continue;
        }
        const QStringList parts = text.split(u'/');
        current += parts.first();
        for (qsizetype i = 1; i < parts.size(); ++i) {
            levels << current;
            current = parts[i];
        }
    }
    const auto finish = [&](QString level) {
        if (lowerCase)
            level = std::move(level).toLower();
        level = foundation::safeFileName(level);
        // An empty level would make the name absolute or skip a level.
        if (level.isEmpty() && !levels.isEmpty())
            level = QStringLiteral("_");
        return level;
    };
    if (levels.isEmpty())
        return finish(std::move(current));
    levels << current;
    for (QString& level : levels)
        level = finish(std::move(level));
    return levels.join(u'/');
}

} // namespace

NameValues NameValues::of(const MOVersion& version, std::uint32_t fields) {
    NameValues v;
    const auto wants = [fields](Field field) { return (fields & field) != 0; };
    if (wants(NameField))
        v.name = version.name();
    if (wants(StatusField))
        v.status = version.status();
    if (wants(AlbumField) || wants(PathField)) {
        if (const auto album = version.album()) {
            if (wants(AlbumField))
                v.album = album->name();
            if (wants(PathField))
                v.path = album->path();
        }
    }
    if (wants(ObserverField))
        v.observer = version.observerName();
    if (wants(TelescopeField))
        v.telescope = version.telescopeName();
    if (wants(CameraField))
        v.camera = version.cameraName();
    if (wants(FilterField))
        v.filter = version.filterName();
    if (wants(ImageTypeField))
        v.imageType = version.imageType();
    if (wants(ObjectField))
        v.object = version.objectName();
    if (wants(ApertureField))
        v.aperture = version.apertureDiameter();
    if (wants(FocalLengthField))
        v.focalLength = version.focalLength();
    if (wants(LatitudeField))
        v.latitude = version.latitude();
    if (wants(LongitudeField))
        v.longitude = version.longitude();
    if (wants(RightAscensionField))
        v.rightAscension = version.rightAscension();
    if (wants(DeclinationField))
        v.declination = version.declination();
    if (wants(AzimuthField))
        v.azimuth = version.azimuth();
    if (wants(AltitudeField))
        v.altitude = version.altitude();
    if (wants(AirmassField))
        v.airmass = version.airmass();
    if (wants(TemperatureField))
        v.temperature = version.temperature();
    if (wants(BinningWidthField))
        v.binningWidth = version.binningWidth();
    if (wants(BinningHeightField))
        v.binningHeight = version.binningHeight();
    if (wants(DurationField))
        v.duration = version.exposureDuration();
    if (wants(WidthField))
        v.width = version.canvasWidth();
    if (wants(HeightField))
        v.height = version.canvasHeight();
    if (wants(IsoField))
        v.iso = version.isoSpeed();
    if (wants(PedestalField))
        v.pedestal = version.pedestal();
    if (wants(GainField))
        v.gain = version.gain();
    if (wants(ConstellationField))
        v.constellation = version.constellation();
    if (wants(ExposureDateField))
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

std::uint32_t ExportName::tokenFields(int index) {
    using V = NameValues;
    static constexpr std::uint32_t byRange[][3] = {
        // first token, last token, fields
        {0, 0, V::NameField},
        {1, 1, V::StatusField},
        {2, 2, V::AlbumField},
        {3, 3, V::PathField},
        {4, 4, V::ObserverField},
        {5, 5, V::TelescopeField},
        {6, 6, V::ApertureField},
        {7, 7, V::FocalLengthField},
        {8, 11, V::LatitudeField},
        {12, 15, V::LongitudeField},
        {16, 19, V::RightAscensionField},
        {20, 23, V::DeclinationField},
        {24, 24, V::AzimuthField},
        {25, 25, V::AltitudeField},
        {26, 26, V::AirmassField},
        {27, 27, V::ConstellationField},
        {28, 28, V::CameraField},
        {29, 30, V::TemperatureField},
        {31, 31, V::BinningWidthField},
        {32, 32, V::BinningHeightField},
        {33, 33, V::FilterField},
        {34, 34, V::ImageTypeField},
        {35, 44, V::ExposureDateField},
        {45, 54, V::ExposureDateField | V::DurationField},
        {55, 56, V::DurationField},
        {58, 59, V::DurationField},
        {60, 60, V::WidthField},
        {61, 61, V::HeightField},
        {74, 74, V::IsoField},
        {75, 75, V::PedestalField},
        {76, 76, V::GainField},
        {77, 77, V::ObjectField},
    };
    for (const auto& range : byRange)
        if (std::uint32_t(index) >= range[0] && std::uint32_t(index) <= range[1])
            return range[2];
    return 0;
}

QString ExportName::tokenValue(int index, const NameValues& values, const QString& customName, qint32 counter,
                               qint32 counterDigits, const QDateTime& now) {
    QString value;
    NameState(values, customName, counter, counterDigits, now).append(value, index);
    return value;
}

QString ExportName::createName(const MOVersion& version, const QString& customName, qint32 counter) const {
    return NamePlan(*this).createName(version, customName, counter);
}

QString ExportName::createName(const NameValues& values, const QString& customName, qint32 counter,
                               const QDateTime& now) const {
    return NamePlan(*this).createName(values, customName, counter, now);
}

bool ExportName::validateName(const MOVersion& version, const QString& customName, qint32 counter) const {
    const NamePlan plan(*this);
    return plan.validateName(NameValues::of(version, plan.fields()), customName, counter);
}

bool ExportName::validateName(const NameValues& values, const QString& customName, qint32 counter,
                              const QDateTime& now) const {
    return NamePlan(*this).validateName(values, customName, counter, now);
}

QString ExportName::createNameWithDictionary(const QHash<QString, QString>& values) const {
    return NamePlan(*this).createNameWithDictionary(values);
}

QString ExportName::example() const {
    return createName(NameValues::sample(), QStringLiteral("CustomName"), counterStart);
}

NamePlan::NamePlan(const ExportName& name)
    : m_counterDigits(name.counterDigits), m_lowerCase(name.makeLowerCase) {
    m_elements.reserve(name.elements.size());
    for (const QString& element : name.elements) {
        const int index = ExportName::tokenIndex(element);
        if (index < 0)
            m_elements.push_back({-1, element});
        else
            m_elements.push_back({index, {}});
        m_fields |= ExportName::tokenFields(index);
    }
}

QString NamePlan::createName(const MOVersion& version, const QString& customName, qint32 counter) const {
    return createName(NameValues::of(version, m_fields), customName, counter);
}

QString NamePlan::createName(const NameValues& values, const QString& customName, qint32 counter,
                             const QDateTime& now) const {
    NameState state(values, customName, counter, m_counterDigits, now);
    return assemble(
        m_elements, m_lowerCase, [&](QString& out, int index) { state.append(out, index); }, true);
}

bool NamePlan::validateName(const NameValues& values, const QString& customName, qint32 counter,
                            const QDateTime& now) const {
    NameState state(values, customName, counter, m_counterDigits, now);
    bool empty = true;
    QString value;
    for (const Element& element : m_elements) {
        if (element.token < 0) {
            empty = empty && element.literal.isEmpty();
            continue;
        }
        value.clear();
        state.append(value, element.token);
        if (value.isEmpty())
            return false;
        empty = false;
    }
    return !empty;
}

QString NamePlan::createNameWithDictionary(const QHash<QString, QString>& values) const {
    return assemble(
        m_elements, m_lowerCase,
        [&](QString& out, int index) { out += values.value(ExportName::token(index)); }, false);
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
