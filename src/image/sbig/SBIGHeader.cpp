/*
 * Parses the fixed-length text header at the start of an SBIG file into a list of named
 * properties. The bytes are cut at the first zero and after the End line, the first line decides
 * whether the file is accepted and compressed, and the keys are then looked up by name, so their
 * order in the file does not matter. A missing size or an unsupported version fails the whole
 * header, while other missing or unreadable values are just left out or get a default. The order
 * of the resulting list does matter: a name can occur twice, and consumers that apply the list in
 * order keep the last value.
 */
#include "image/sbig/SBIGHeader.h"

#include "foundation/math/MathFunctions.h"
#include "foundation/system/NativeNames.h"
#include "foundation/text/AttributedString.h"
#include "foundation/values/VariantProperty.h"
#include "platform/DeveloperLog.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace nl {

namespace {

// The cameras of the first line; the compressed forms are tried first, in this order.
constexpr std::array<const char*, 13> kCameras = {"SBIG",  "ST-6",      "ST-4X",     "ST-5", "ST-7",
                                                  "ST-8",  "PixCel255", "PixCel237", "ST-9", "ST-1K",
                                                  "ST-10", "ST-2K",     "ST-V"};

// Selects how a value is scanned: Integer as a 32-bit whole number, Number as a double, Text as
// the rest of the line.
enum class Kind { Integer, Number, Text };

// One key of the header and the property it gives. `factor` multiplies numbers; `single` rounds
// them to 32-bit floats first.
struct Key {
    // Matched exactly, including upper and lower case.
    const char* key;
    Kind kind;
    // Null marks the one entry whose value is split into two properties instead of being stored
    // under one name.
    const char* property;
    // Used for Kind::Number only; the other kinds ignore it, and `single` as well.
    double factor = 1;
    bool single = false;
};

// The keys that become properties directly, in table order.
const Key kPlainKeys[] = {
    {"Exposure", Kind::Number, "exposureDuration", 0.01},
    {"Focal_length", Kind::Number, "focalLength", 25.4},
    {"Aperture", Kind::Number, "apertureArea", 25.4 * 25.4},
    {"Response_factor", Kind::Number, "responseFactorCCD", 1, true},
    {"Note", Kind::Text, "notes"},
    {"Exposure_state", Kind::Integer, "exposureStateCCD"},
    {"Temperature", Kind::Number, "temperature", 1, true},
    {"Number_exposures", Kind::Integer, "numberOfExposures"},
    {"Each_exposure", Kind::Number, "individualExposureDuration", 0.01},
    {"History", Kind::Text, "history"},
    {"Observer", Kind::Text, "observerName"},
    {"Pedestal", Kind::Integer, "pedestal"},
    {"E_gain", Kind::Number, "gain", 1, true},
    {"User_1", Kind::Text, "observationSoftware"},
    {"User_2", Kind::Text, "cameraName"},
    {"User_3", Kind::Text, nullptr}, // the two durations, below
    {"Readout_mode", Kind::Integer, "readoutModeCCD"},
    {"Sat_level", Kind::Integer, "saturation"},
    {"Track_time", Kind::Number, "trackingExposureDuration", 0.01},
    {"Filter", Kind::Text, "filterName"},
};

Error corrupt(const QString& description) {
    return Error::cocoa(Error::fileReadCorruptFile, description);
}

// The header text: the value of a key is read from the first "\n\r<key> = " up to the next LF or
// CR (or the end of the text), never further.
class HeaderText {
public:
    explicit HeaderText(QByteArray text) : m_text(std::move(text)) {}

    // The leading line break keeps a key from matching inside another value: "Exposure = " also
    // occurs within the User_3 line, but not right after "\n\r". If a key is repeated, the first
    // one counts. The result is a view into this object's text and is valid only as long as the
    // object lives.
    std::optional<QByteArrayView> value(const char* key) const {
        const QByteArray needle = QByteArray("\n\r") + key + " = ";
        const qsizetype at = m_text.indexOf(needle);
        if (at < 0)
            return std::nullopt;
        const qsizetype begin = at + needle.size();
        qsizetype end = begin;
        // Either character ends the value, so "\n\rWidth = 765\n\r" gives "765". The end of the
        // text serves as a line end too.
        while (end < m_text.size() && m_text[end] != '\n' && m_text[end] != '\r')
            ++end;
        return QByteArrayView(m_text).sliced(begin, end - begin);
    }

    // None stands for a missing key as well as for an unreadable value; a caller that has to tell
    // them apart also asks value().
    std::optional<int> integer(const char* key) const {
        const auto v = value(key);
        return v ? scanInteger(*v) : std::nullopt;
    }
    std::optional<double> number(const char* key) const {
        const auto v = value(key);
        return v ? scanNumber(*v) : std::nullopt;
    }
    // The text of a key, up to its line end; none when empty.
    std::optional<QString> text(const char* key) const {
        const auto v = value(key);
        if (!v || v->isEmpty())
            return std::nullopt;
        return QString::fromUtf8(*v);
    }

    // A leading whole number after white space ("%d"); none when there is none or it does not
    // fit 32 bits.
    static std::optional<int> scanInteger(QByteArrayView v) { return scanLeading<int>(v); }

    // A leading number after white space ("%f"), locale-free.
    static std::optional<double> scanNumber(QByteArrayView v) { return scanLeading<double>(v); }

private:
    // A leading number of type T after spaces, tabs and an optional '+'.
    template <typename T>
    static std::optional<T> scanLeading(QByteArrayView v) {
        const char* p = v.data();
        const char* end = p + v.size();
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        // std::from_chars skips no white space and accepts no plus sign, so both are stepped over
        // by hand.
        if (p < end && *p == '+')
            ++p;
        T result = 0;
        // Parsing stops at the first character that does not belong to the number, and the rest is
        // ignored: "12.5abc" gives 12.5 as a double and 12 as an int. A value out of range sets
        // the error code and gives none.
        const auto [next, ec] = std::from_chars(p, end, result);
        if (ec != std::errc() || next == p)
            return std::nullopt;
        return result;
    }

    QByteArray m_text;
};

void append(SBIGHeader::PropertyList& list, const char* name, const QVariant& value) {
    // When no property can be made for the name and value, the entry is silently left out.
    if (auto property = VariantProperty::propertyWithStandardName(QString::fromLatin1(name), value))
        list.push_back(std::move(property));
}

// The two durations of User_3, "Exposure = %f, Each_exposure = %f", in seconds.
std::optional<std::pair<double, double>> user3Durations(QByteArrayView v) {
    static const QByteArray first = "Exposure = ";
    static const QByteArray second = ", Each_exposure = ";
    if (!v.startsWith(first))
        return std::nullopt;
    // For "Exposure = 12.500, Each_exposure = 2.500" the rest starts at "12.500"; the scan stops
    // at the comma, and the second number is found through its own label. Both have to be
    // readable, so one duration alone gives none, as does the "-" the writer uses.
    const QByteArrayView rest = v.sliced(first.size());
    const auto exposure = HeaderText::scanNumber(rest);
    const qsizetype at = rest.indexOf(second);
    if (!exposure || at < 0)
        return std::nullopt;
    const auto each = HeaderText::scanNumber(rest.sliced(at + second.size()));
    if (!each)
        return std::nullopt;
    return std::pair{*exposure, *each};
}

} // namespace

// Picks the one year ending in yy that lies between 79 years before and 20 years after the
// reference. With 2024 as reference, 44 gives 2044, while 45 gives 2045, which is too late and
// becomes 1945. With 2090, 5 gives 2005, which is too early and becomes 2105. Expects yy from 0 to
// 99.
int SBIGHeader::expandTwoDigitYear(int yy, int referenceYear) {
    int year = referenceYear - referenceYear % 100 + yy;
    if (year > referenceYear + 20)
        year -= 100;
    else if (year <= referenceYear - 80)
        year += 100;
    return year;
}

// Reads month/day/year and a 24-hour time as local time. Both patterns are anchored only at the
// start, so text after the numbers is ignored. A result that is no real date or time, such as
// 02/30, gives none.
std::optional<QDateTime> SBIGHeader::dateFromHeaderFields(const QString& date, const QString& time) {
    static const QRegularExpression dateForm(QStringLiteral("^\\s*(\\d{1,2})/(\\d{1,2})/(\\d{1,4})"));
    static const QRegularExpression timeForm(QStringLiteral("^\\s*(\\d{1,2}):(\\d{1,2}):(\\d{1,2})"));
    const auto d = dateForm.match(date);
    const auto t = timeForm.match(time);
    if (!d.hasMatch() || !t.hasMatch())
        return std::nullopt;
    int year = d.captured(3).toInt();
    // The number of digits decides, not the value: "24" is expanded to a century, while a year of
    // three or four digits is taken as written.
    if (d.captured(3).size() <= 2)
        year = expandTwoDigitYear(year, QDate::currentDate().year());
    const QDate day(year, d.captured(1).toInt(), d.captured(2).toInt());
    const QTime clock(t.captured(1).toInt(), t.captured(2).toInt(), t.captured(3).toInt());
    if (!day.isValid() || !clock.isValid())
        return std::nullopt;
    return QDateTime(day, clock, Qt::LocalTime);
}

Expected<std::shared_ptr<SBIGHeader>> SBIGHeader::initWithContentsOfURL(const QString& path) {
    QFile file;
    const QString name = displayName(QFileInfo(path).fileName());
    auto unreadable = [&] {
        return corrupt(
            QStringLiteral("The file \u201C%1\u201D couldn\u2019t be opened because it isn\u2019t in the "
                           "correct format.")
                .arg(name));
    };
    if (auto opened = openForReading(file, path); !opened) {
        devlog::error(QStringLiteral("SBIG header not read because the file could not be opened"));
        return fail(opened.error());
    }
    // A file of just the header length has no pixel data, so it is refused before any parsing.
    if (file.size() <= static_cast<qint64>(kHeaderLength)) {
        devlog::error(QStringLiteral("SBIG header not read because the file is too short"));
        return fail(unreadable());
    }
    // Only the header is read here; the pixels are left to the reader engine.
    const QByteArray head = file.read(kHeaderLength);
    if (head.size() != static_cast<qsizetype>(kHeaderLength)) {
        devlog::error(QStringLiteral("SBIG header not read because the file could not be read"));
        return fail(unreadable());
    }
    auto properties = propertiesWithData(head);
    if (!properties) {
        Error error = unreadable();
        // The caller sees the general format message with the file name, and the exact reason from
        // the parser travels along as the underlying error.
        error.setUnderlyingError(properties.error());
        return fail(error);
    }
    return std::make_shared<SBIGHeader>(std::move(*properties));
}

Expected<SBIGHeader::PropertyList> SBIGHeader::propertiesWithData(QByteArrayView data) {
    QByteArray bytes = data.first(std::min<qsizetype>(data.size(), kHeaderLength)).toByteArray();
    // The writer fills the rest of the header with zero bytes, so the first zero ends the text.
    if (const qsizetype zero = bytes.indexOf('\0'); zero >= 0)
        bytes.truncate(zero);

    // The first line.
    std::optional<bool> compressed;
    for (bool withCompression : {true, false}) {
        for (const char* camera : kCameras) {
            const QByteArray line =
                QByteArray(camera) + (withCompression ? " Compressed Image\n\r" : " Image\n\r");
            // The whole line including its break has to match, so a camera name that merely begins
            // like a known one is not accepted.
            if (bytes.startsWith(line)) {
                compressed = withCompression;
                break;
            }
        }
        // The break above leaves only the camera loop; this one ends the outer loop, so a
        // compressed match is not searched for again.
        if (compressed)
            break;
    }
    if (!compressed) {
        devlog::error(QStringLiteral("SBIG header not read because its first line names no known camera"));
        return fail(corrupt(QStringLiteral("The file is not an SBIG image.")));
    }
    static const QByteArray endLine = "\n\rEnd\n\r";
    // Anything after the End line is dropped so that stray bytes there cannot pass for keys. A
    // header without an End line is still accepted.
    if (const qsizetype end = bytes.indexOf(endLine); end >= 0)
        bytes.truncate(end + endLine.size());
    const HeaderText text(std::move(bytes));

    PropertyList list;
    append(list, "isCompressed", *compressed);

    const auto height = text.integer("Height");
    const auto width = text.integer("Width");
    // Both sides are required to be positive, because everything that follows, down to the pixel
    // decoding, depends on them.
    if (!height || !width || *height <= 0 || *width <= 0) {
        devlog::error(
            QStringLiteral("SBIG header not read because its width or height is missing or not positive"));
        return fail(corrupt(QStringLiteral("The SBIG image has no valid size.")));
    }
    append(list, "size", DictionaryFromSize(Size{static_cast<double>(*width), static_cast<double>(*height)}));

    const auto fileVersion = text.value("File_version");
    const auto dataVersion = text.value("Data_version");
    // A missing version line is accepted. A line that is there but holds no number is refused,
    // because an empty optional is unequal to 3 or 1.
    if ((fileVersion && text.integer("File_version") != 3) ||
        (dataVersion && text.integer("Data_version") != 1)) {
        devlog::error(
            QStringLiteral("SBIG header not read because its file or data version is not supported"));
        return fail(corrupt(QStringLiteral("The SBIG image version is not supported.")));
    }

    for (const Key& key : kPlainKeys) {
        if (!key.property) {
            // User_3 repeats the two durations, in seconds; appended after the keys' own values
            // so that, applied by name, these more precise ones win.
            if (const auto v = text.value(key.key)) {
                if (const auto durations = user3Durations(*v)) {
                    append(list, "exposureDuration", durations->first);
                    append(list, "individualExposureDuration", durations->second);
                }
            }
            continue;
        }
        switch (key.kind) {
        case Kind::Integer:
            if (const auto v = text.integer(key.key))
                append(list, key.property, *v);
            break;
        case Kind::Number:
            if (auto v = text.number(key.key)) {
                // Rounding to a float comes before the factor is applied, so `single` affects the
                // number as read from the file and not the product.
                double value = key.single ? static_cast<double>(static_cast<float>(*v)) : *v;
                append(list, key.property, value * key.factor);
            }
            break;
        case Kind::Text:
            // The writer puts "-" for an empty text, so it is read as no value.
            if (const auto v = text.text(key.key); v && *v != QStringLiteral("-")) {
                // Notes are the one text property kept as attributed text; the writer reduces it
                // to plain text again.
                if (QByteArrayView(key.property) == QByteArrayView("notes"))
                    append(list, key.property, QVariant::fromValue(AttributedString(*v)));
                else
                    append(list, key.property, *v);
            }
            break;
        }
    }

    // Held back to the end: pixel size, black and white, and the date.
    const auto xSize = text.number("X_pixel_size");
    const auto ySize = text.number("Y_pixel_size");
    // Both sides have to be present and positive; a single one is ignored. The factor 1000
    // reverses the writer's division, so 0.009 gives 9.
    if (xSize && ySize && *xSize > 0 && *ySize > 0)
        append(list, "pixelSize", DictionaryFromSize(Size{*xSize * 1000, *ySize * 1000}));
    // A missing or unreadable level counts as 0, so black and white are always in the list.
    const int background = text.integer("Background").value_or(0);
    const int range = text.integer("Range").value_or(0);
    append(list, "black", static_cast<double>(background));
    // The sum is formed in doubles, because two large 32-bit integers could overflow. Background
    // 100 and Range 4000 give white 4100.
    append(list, "white", static_cast<double>(background) + static_cast<double>(range));

    const auto dateText = text.text("Date");
    const auto timeText = text.text("Time");
    if (dateText && timeText) {
        if (auto date = dateFromHeaderFields(*dateText, *timeText)) {
            // The two-digit year of Date is only a guess at the century, so a full year in User_4
            // replaces it. The 10 below is the length of "Y2KYear = ".
            if (const auto user4 = text.value("User_4"); user4 && user4->startsWith("Y2KYear = ")) {
                if (const auto year = HeaderText::scanInteger(user4->sliced(10))) {
                    const QDate d = date->date();
                    const QDate withYear(*year, d.month(), d.day());
                    // Changing the year can make the day impossible: 02/29/24 with the year 2023
                    // is no date, and the year from the Date line is then kept.
                    if (withYear.isValid())
                        date = QDateTime(withYear, date->time(), Qt::LocalTime);
                }
            }
            append(list, "exposureDate", *date);
        }
    }
    return list;
}

} // namespace nl
