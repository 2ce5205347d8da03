#include "export/ExportName.h"

#include "catalogs/Constellation.h"
#include "catalogs/JulianDate.h"
#include "foundation/formatters/Sexagesimal.h"
#include "foundation/text/StringExtensions.h"
#include "image/kxif/CreatorInfo.h"
#include "model/MOAlbum.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>
#include <optional>

#include <QLocale>
#include <QTimeZone>

namespace nl::exporting {

namespace {

const QString kName = QStringLiteral("name");
const QString kTemplate = QStringLiteral("template");
const QString kCounterStart = QStringLiteral("counterStart");
const QString kCounterDigits = QStringLiteral("counterDigits");
const QString kMakeLowerCase = QStringLiteral("makeLowerCase");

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
    if (!values.exposureDate.isValid() || !values.duration || *values.duration < 0)
        return values.exposureDate;
    return values.exposureDate.addMSecs(std::llround(*values.duration * 500.0));
}

// How a token's value is written.
enum class Write : std::uint8_t {
    Text,          // a text value as it stands
    Number,        // a number (times `scale`) through `format`
    DegreeField,   // signed degrees, minutes or whole seconds of an angle (`part` 0 to 2)
    HourField,     // hours, minutes or whole seconds of the right ascension (`part` 0 to 2)
    DateField,     // one field of a date (`part` 0 to 8, LocalDate::append)
    JulianDate,    // a date as its Julian date
    Constellation, // the constellation's abbreviation
    CustomName,    // the name the user typed for the export
    Counter,       // the counter, zero-padded to the template's digits
    One,           // the number of exposures of one version
};

// The three dates a name can show.
enum class DateOf : std::uint8_t { Exposure, MidExposure, Now };

// One token: its text, the NameValues fields it reads, and how its value is written.
struct TokenRow {
    std::u16string_view text;
    std::uint32_t fields = 0;
    Write write = Write::Text;
    QString NameValues::*string = nullptr;
    std::optional<double> NameValues::*number = nullptr;
    const char* format = nullptr;
    double scale = 1;
    int part = 0;
    DateOf date = DateOf::Exposure;
};

using V = NameValues;

constexpr TokenRow text(std::u16string_view token, std::uint32_t fields, QString V::*member) {
    return {.text = token, .fields = fields, .write = Write::Text, .string = member};
}
constexpr TokenRow number(std::u16string_view token, std::uint32_t fields, std::optional<double> V::*member,
                          const char* format, double scale = 1) {
    return {.text = token, .fields = fields, .write = Write::Number, .number = member, .format = format, .scale = scale};
}
constexpr TokenRow angle(std::u16string_view token, std::uint32_t fields, std::optional<double> V::*member, Write write,
                         int part) {
    return {.text = token, .fields = fields, .write = write, .number = member, .part = part};
}
constexpr std::uint32_t dateFields(DateOf date) {
    switch (date) {
    case DateOf::Exposure:
        return V::ExposureDateField;
    case DateOf::MidExposure:
        return V::ExposureDateField | V::DurationField;
    case DateOf::Now:
        break;
    }
    return 0;
}
constexpr TokenRow date(std::u16string_view token, DateOf date, int part) {
    return {.text = token, .fields = dateFields(date), .write = Write::DateField, .part = part, .date = date};
}
constexpr TokenRow julian(std::u16string_view token, DateOf date) {
    return {.text = token, .fields = dateFields(date), .write = Write::JulianDate, .date = date};
}
constexpr TokenRow other(std::u16string_view token, Write write, std::uint32_t fields = 0) {
    return {.text = token, .fields = fields, .write = write};
}

// Every token, in its fixed order: the stored templates name tokens by text, the preferences
// pane's menus list them in this order.
constexpr std::array<TokenRow, ExportName::kTokenCount> kTokenTable{{
    text(u"name:", V::NameField, &V::name),
    text(u"status:", V::StatusField, &V::status),
    text(u"album:", V::AlbumField, &V::album),
    text(u"path:", V::PathField, &V::path),
    text(u"observer:", V::ObserverField, &V::observer),
    text(u"telescope:", V::TelescopeField, &V::telescope),
    number(u"aperture:", V::ApertureField, &V::aperture, "%.0f", 1000),
    number(u"fl:", V::FocalLengthField, &V::focalLength, "%.0f", 1000),
    number(u"lat:", V::LatitudeField, &V::latitude, "%+08.4f"),
    angle(u"lat-sdd:", V::LatitudeField, &V::latitude, Write::DegreeField, 0),
    angle(u"lat-mm:", V::LatitudeField, &V::latitude, Write::DegreeField, 1),
    angle(u"lat-ss:", V::LatitudeField, &V::latitude, Write::DegreeField, 2),
    number(u"long:", V::LongitudeField, &V::longitude, "%+09.4f"),
    angle(u"long-sddd:", V::LongitudeField, &V::longitude, Write::DegreeField, 0),
    angle(u"long-mm:", V::LongitudeField, &V::longitude, Write::DegreeField, 1),
    angle(u"long-ss:", V::LongitudeField, &V::longitude, Write::DegreeField, 2),
    number(u"ra:", V::RightAscensionField, &V::rightAscension, "%07.4f"),
    angle(u"ra-hh:", V::RightAscensionField, &V::rightAscension, Write::HourField, 0),
    angle(u"ra-mm:", V::RightAscensionField, &V::rightAscension, Write::HourField, 1),
    angle(u"ra-ss:", V::RightAscensionField, &V::rightAscension, Write::HourField, 2),
    number(u"dec:", V::DeclinationField, &V::declination, "%+08.4f"),
    angle(u"dec-sdd:", V::DeclinationField, &V::declination, Write::DegreeField, 0),
    angle(u"dec-mm:", V::DeclinationField, &V::declination, Write::DegreeField, 1),
    angle(u"dec-ss:", V::DeclinationField, &V::declination, Write::DegreeField, 2),
    number(u"az:", V::AzimuthField, &V::azimuth, "%08.4f"),
    number(u"alt:", V::AltitudeField, &V::altitude, "%+08.4f"),
    number(u"airmass:", V::AirmassField, &V::airmass, "%+05.2f"),
    other(u"constellation:", Write::Constellation, V::ConstellationField),
    text(u"detector:", V::CameraField, &V::camera),
    number(u"temp (setpoint):", V::TemperatureField, &V::temperature, "%+03.0f"),
    number(u"temp:", V::TemperatureField, &V::temperature, "%+05.1f"),
    number(u"xbin:", V::BinningWidthField, &V::binningWidth, "%.0f"),
    number(u"ybin:", V::BinningHeightField, &V::binningHeight, "%.0f"),
    text(u"filter:", V::FilterField, &V::filter),
    text(u"type:", V::ImageTypeField, &V::imageType),
    date(u"date:", DateOf::Exposure, 0),
    date(u"YYYY:", DateOf::Exposure, 1),
    date(u"MM:", DateOf::Exposure, 2),
    date(u"DD:", DateOf::Exposure, 3),
    date(u"time:", DateOf::Exposure, 4),
    date(u"hh:", DateOf::Exposure, 5),
    date(u"mm:", DateOf::Exposure, 6),
    date(u"ss:", DateOf::Exposure, 7),
    date(u"mss:", DateOf::Exposure, 8),
    julian(u"jd:", DateOf::Exposure),
    date(u"date (mid):", DateOf::MidExposure, 0),
    date(u"YYYY (mid):", DateOf::MidExposure, 1),
    date(u"MM (mid):", DateOf::MidExposure, 2),
    date(u"DD (mid):", DateOf::MidExposure, 3),
    date(u"time (mid):", DateOf::MidExposure, 4),
    date(u"hh (mid):", DateOf::MidExposure, 5),
    date(u"mm (mid):", DateOf::MidExposure, 6),
    date(u"ss (mid):", DateOf::MidExposure, 7),
    date(u"mss (mid):", DateOf::MidExposure, 8),
    julian(u"jd (mid):", DateOf::MidExposure),
    number(u"duration (total):", V::DurationField, &V::duration, "%.0f"),
    number(u"duration-ms (total):", V::DurationField, &V::duration, "%f", 1000),
    other(u"exposures:", Write::One),
    number(u"duration:", V::DurationField, &V::duration, "%.0f"),
    number(u"duration-ms:", V::DurationField, &V::duration, "%f", 1000),
    number(u"width:", V::WidthField, &V::width, "%.0f"),
    number(u"height:", V::HeightField, &V::height, "%.0f"),
    date(u"date (sys):", DateOf::Now, 0),
    date(u"YYYY (sys):", DateOf::Now, 1),
    date(u"MM (sys):", DateOf::Now, 2),
    date(u"DD (sys):", DateOf::Now, 3),
    date(u"time (sys):", DateOf::Now, 4),
    date(u"hh (sys):", DateOf::Now, 5),
    date(u"mm (sys):", DateOf::Now, 6),
    date(u"ss (sys):", DateOf::Now, 7),
    date(u"mss (sys):", DateOf::Now, 8),
    julian(u"jd (sys):", DateOf::Now),
    other(u"custom-name:", Write::CustomName),
    other(u"counter:", Write::Counter),
    number(u"iso:", V::IsoField, &V::iso, "%.0f"),
    number(u"offset:", V::PedestalField, &V::pedestal, "%.0f"),
    number(u"gain:", V::GainField, &V::gain, "%.2f"),
    text(u"object:", V::ObjectField, &V::object),
}};

static_assert(kTokenTable[ExportName::kPathToken].text == u"path:");
static_assert(kTokenTable[ExportName::kCounterToken].write == Write::Counter);

const QHash<QString, int>& tokenMap() {
    static const QHash<QString, int> map = [] {
        QHash<QString, int> m;
        for (int i = 0; i < ExportName::kTokenCount; ++i)
            m.insert(QString::fromUtf16(kTokenTable[i].text.data(), kTokenTable[i].text.size()), i);
        return m;
    }();
    return map;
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
        if (index < 0 || index >= ExportName::kTokenCount)
            return;
        const TokenRow& row = kTokenTable[index];
        const std::optional<double> number = row.number ? m_values.*row.number : std::nullopt;
        switch (row.write) {
        case Write::Text:
            out += m_values.*row.string;
            break;
        case Write::Number:
            if (number)
                out += QString::asprintf(row.format, *number * row.scale);
            break;
        case Write::DegreeField:
            if (number)
                appendDegreeField(out, *number, row.part);
            break;
        case Write::HourField:
            if (number)
                appendHourField(out, *number, row.part);
            break;
        case Write::DateField:
            date(row.date).append(out, row.part);
            break;
        case Write::JulianDate:
            date(row.date).appendJulianDate(out);
            break;
        case Write::Constellation:
            if (m_values.constellation >= 1 && m_values.constellation <= Constellation::kCount)
                out += Constellation::abbreviationWithCode(m_values.constellation);
            break;
        case Write::CustomName:
            out += m_customName;
            break;
        case Write::Counter:
            appendInteger(out, m_counter, m_counterDigits);
            break;
        case Write::One:
            out += u'1';
            break;
        }
    }

private:
    const LocalDate& date(DateOf which) {
        std::optional<LocalDate>& slot = m_dates[int(which)];
        if (!slot) {
            switch (which) {
            case DateOf::Exposure:
                slot.emplace(m_values.exposureDate);
                break;
            case DateOf::MidExposure:
                slot.emplace(midExposureDate(m_values));
                break;
            case DateOf::Now:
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
        v.aperture = version.apertureDiameterIfKnown();
    if (wants(FocalLengthField))
        v.focalLength = version.focalLengthIfKnown();
    if (wants(LatitudeField))
        v.latitude = version.latitudeIfKnown();
    if (wants(LongitudeField))
        v.longitude = version.longitudeIfKnown();
    if (wants(RightAscensionField))
        v.rightAscension = version.rightAscensionIfKnown();
    if (wants(DeclinationField))
        v.declination = version.declinationIfKnown();
    if (wants(AzimuthField))
        v.azimuth = version.azimuthIfKnown();
    if (wants(AltitudeField))
        v.altitude = version.altitudeIfKnown();
    if (wants(AirmassField))
        v.airmass = version.airmassIfKnown();
    if (wants(TemperatureField))
        v.temperature = version.temperatureIfKnown();
    if (wants(BinningWidthField))
        v.binningWidth = version.binningWidth();
    if (wants(BinningHeightField))
        v.binningHeight = version.binningHeight();
    if (wants(DurationField))
        v.duration = version.exposureDurationIfKnown();
    if (wants(WidthField))
        v.width = version.canvasWidth();
    if (wants(HeightField))
        v.height = version.canvasHeight();
    if (wants(IsoField))
        v.iso = version.isoSpeedIfKnown();
    if (wants(PedestalField))
        v.pedestal = version.pedestalIfKnown();
    if (wants(GainField))
        v.gain = version.gainIfKnown();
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
    if (index < 0 || index >= kTokenCount)
        return {};
    return QString::fromUtf16(kTokenTable[index].text.data(), kTokenTable[index].text.size());
}

int ExportName::tokenIndex(const QString& element) {
    return tokenMap().value(element, -1);
}

std::uint32_t ExportName::tokenFields(int index) {
    return index < 0 || index >= kTokenCount ? 0 : kTokenTable[index].fields;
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

QList<ExportName> ExportName::load(const QString& defaultsKey, const UserDefaults& store) {
    QList<ExportName> names;
    for (const QVariant& record : store.arrayForKey(defaultsKey))
        names.append(fromDictionary(record.toMap()));
    return names;
}

void ExportName::save(const QList<ExportName>& names, const QString& defaultsKey, UserDefaults& store) {
    QVariantList records;
    records.reserve(names.size());
    for (const ExportName& name : names)
        records.append(name.dictionary());
    store.setObject(records, defaultsKey);
}

QList<ExportName> ExportName::loadFolders(const UserDefaults& store) {
    return load(QLatin1String(ExportFolderNamesKey), store);
}

QList<ExportName> ExportName::loadFiles(const UserDefaults& store) {
    return load(QLatin1String(ExportFileNamesKey), store);
}

void ExportName::saveFolders(const QList<ExportName>& names, UserDefaults& store) {
    save(names, QLatin1String(ExportFolderNamesKey), store);
}

void ExportName::saveFiles(const QList<ExportName>& names, UserDefaults& store) {
    save(names, QLatin1String(ExportFileNamesKey), store);
}

} // namespace nl::exporting
