/*
 * Turns date texts into UTC instants and finds the starts of calendar periods in local time. For
 * reading, the pattern texts are compiled once into token lists; each list in turn drives a Reader
 * over the trimmed text and fills a Fields, which is then checked and made into a date. The first
 * pattern that both consumes the whole text and names a real date wins. If none does, the number
 * at the start of the text is tried as a Julian or modified Julian date. The period functions move
 * to local time, pick a calendar day, take its first instant and go back to UTC.
 */
#include "foundation/text/DateExtensions.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include <QLocale>
#include <QTimeZone>

namespace nl::astronomy {

namespace {

// --- Patterns ------------------------------------------------------------------------------------

enum class Field { Year, Month, MonthName, Day, Hour, Minute, Second, Fraction, Zone, Space, Literal };

// One step of a compiled pattern. The width stays 0 for spaces and literals, and `fixed` is set
// only after the whole pattern has been split, since it depends on the neighbouring tokens.
struct Token {
    Token(Field f, int w = 0, QChar c = {}) : field(f), width(w), literal(c) {}

    Field field;
    int width = 0;      // the number of pattern letters
    QChar literal;      // of Field::Literal
    bool fixed = false; // abuts another number: exactly `width` digits
};

using Pattern = std::vector<Token>;

// Compiles a Unicode date pattern of the letters y M d H m s S Z, quoted literals and other
// literal characters.
Pattern compile(const char* text) {
    Pattern pattern;
    const QString source = QString::fromLatin1(text);
    for (qsizetype i = 0; i < source.size();) {
        const QChar c = source[i];
        if (c == u'\'') {
            // Quoted characters become one literal each, so 'T' yields a single T and is not taken
            // for a pattern letter. The increment after the loop steps over the closing quote.
            for (++i; i < source.size() && source[i] != u'\''; ++i)
                pattern.push_back(Token(Field::Literal, 0, source[i]));
            ++i;
            continue;
        }
        // Equal characters in a row form one token whose width is their count: "yyyy" is a year of
        // width 4. Only literals are split up again, one token per character.
        qsizetype run = 1;
        while (i + run < source.size() && source[i + run] == c)
            ++run;
        const int width = int(run);
        switch (c.unicode()) {
        case u'y':
            pattern.push_back(Token(Field::Year, width));
            break;
        case u'M':
            // The letter count picks the form: "MM" reads digits, "MMM" a name.
            pattern.push_back(Token(width >= 3 ? Field::MonthName : Field::Month, width));
            break;
        case u'd':
            pattern.push_back(Token(Field::Day, width));
            break;
        case u'H':
            pattern.push_back(Token(Field::Hour, width));
            break;
        case u'm':
            pattern.push_back(Token(Field::Minute, width));
            break;
        case u's':
            pattern.push_back(Token(Field::Second, width));
            break;
        case u'S':
            pattern.push_back(Token(Field::Fraction, width));
            break;
        case u'Z':
            pattern.push_back(Token(Field::Zone, width));
            break;
        case u' ':
            pattern.push_back(Token(Field::Space));
            break;
        default:
            for (qsizetype k = 0; k < run; ++k)
                pattern.push_back(Token(Field::Literal, 0, c));
            break;
        }
        i += run;
    }
    // Numbers that follow each other without a separator take exactly their width.
    auto numeric = [](const Token& t) {
        return t.field == Field::Year || t.field == Field::Month || t.field == Field::Day ||
               t.field == Field::Hour || t.field == Field::Minute || t.field == Field::Second;
    };
    // Both neighbours are marked, so in "yyMMdd" all three fields take exactly two digits. In
    // "dd/MM/yy" the slashes keep the fields apart and none is fixed.
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (numeric(pattern[i]) && numeric(pattern[i + 1]))
            pattern[i].fixed = pattern[i + 1].fixed = true;
    }
    return pattern;
}

const std::vector<Pattern>& patterns() {
    // Compiled on the first call; initialisation of a function-local static is thread-safe, and
    // the list is only read afterwards.
    static const std::vector<Pattern> compiled = [] {
        const std::array texts{
            "yyyy-MM-dd HH:mm:ss",
            "yyyy-MM-dd HH:mm:ss Z",
            "yyyy-MM-dd HH:mm:ss.S",
            "yyyy-MM-dd HH:mm:ss.S Z",
            "yyyy-MM-dd'T'HH:mm:ss",
            "yyyy-MM-dd'T'HH:mm:ss Z",
            "yyyy-MM-dd'T'HH:mm:ss.S",
            "yyyy-MM-dd'T'HH:mm:ss.S Z",
            "yyyy:MM:dd HH:mm:ss",
            "yyyy:MM:dd HH:mm:ss.S",
            "yyyy-MM-dd",
            "dd/MM/yy",
            "yyMMdd",
            "MMM d yyyy",
            "HH:mm:ss",
            "HH:mm:ss.S",
        };
        std::vector<Pattern> result;
        for (const char* text : texts)
            result.push_back(compile(text));
        return result;
    }();
    return compiled;
}

// --- Reading one pattern -------------------------------------------------------------------------

struct Fields {
    // The defaults stand for whatever a pattern doesn't mention: midnight, no offset from UTC.
    int year = 1;
    bool twoDigitYear = false;
    int month = 1;
    int day = 1;
    // Set by the year token alone, which is enough because each pattern with a month or day also
    // has a year.
    bool hasDate = false;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int offsetSeconds = 0;
};

bool isAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// A cursor over the text; successful reads move it past what they took. A failed read may leave it
// moved (number() keeps the digits it consumed), so the caller must give up on the pattern rather
// than try something else at the same place.
class Reader {
public:
    explicit Reader(QStringView text) : m_text(text) {}

    bool atEnd() const { return m_pos == m_text.size(); }
    bool atLetter() const { return m_pos < m_text.size() && m_text[m_pos].isLetter(); }

    // Between `minDigits` and `maxDigits` ASCII digits.
    bool number(int minDigits, int maxDigits, int& value, int& digits) {
        // Callers ask for at most four digits, so the value can't overflow. Digits beyond the
        // maximum stay in the text and make a later token or the final end check fail.
        value = 0;
        digits = 0;
        while (digits < maxDigits && m_pos < m_text.size() && isAsciiDigit(m_text[m_pos])) {
            value = value * 10 + (m_text[m_pos].unicode() - u'0');
            ++digits;
            ++m_pos;
        }
        return digits >= minDigits;
    }

    // A fraction of a second of any number of digits, truncated to milliseconds.
    bool fraction(int& milliseconds) {
        int digits = 0;
        milliseconds = 0;
        while (m_pos < m_text.size() && isAsciiDigit(m_text[m_pos])) {
            // Digits after the third are consumed but not counted, so "123456" gives 123.
            if (digits < 3)
                milliseconds = milliseconds * 10 + (m_text[m_pos].unicode() - u'0');
            ++digits;
            ++m_pos;
        }
        // Short fractions are scaled up: "5" becomes 500 and "05" becomes 50.
        for (int d = digits; d < 3; ++d)
            milliseconds *= 10;
        return digits > 0;
    }

    void skipSpace() {
        while (m_pos < m_text.size() && m_text[m_pos].isSpace())
            ++m_pos;
    }

    bool literal(QChar c) {
        // Case is ignored, so a lower-case t also separates date and time.
        if (m_pos < m_text.size() && m_text[m_pos].toCaseFolded() == c.toCaseFolded()) {
            ++m_pos;
            return true;
        }
        return false;
    }

    bool word(QStringView w) {
        if (m_text.mid(m_pos).startsWith(w, Qt::CaseInsensitive)) {
            m_pos += w.size();
            return true;
        }
        return false;
    }

    // The longest month name of `names` (index 0 = January) at the position, with an optional
    // trailing dot.
    bool monthName(const QList<QStringList>& names, int& month) {
        // The longest match must win: for "March", stopping at "Mar" would leave "ch" behind and
        // the next token would fail. `month` is untouched when nothing matches.
        qsizetype best = 0;
        const QStringView rest = m_text.mid(m_pos);
        for (int m = 0; m < names.size(); ++m) {
            for (const QString& name : names[m]) {
                if (name.size() > best && rest.startsWith(name, Qt::CaseInsensitive)) {
                    best = name.size();
                    month = m + 1;
                }
            }
        }
        if (best == 0)
            return false;
        m_pos += best;
        // The result is ignored because the dot is optional.
        literal(u'.');
        return true;
    }

    // "Z", "UTC", "GMT", "UT", each optionally followed by an offset, or an offset alone:
    // +HH, +HHMM or +HH:MM.
    bool zone(int& offsetSeconds) {
        offsetSeconds = 0;
        // "UTC" is tested before "UT", which would otherwise match its first two letters and leave
        // the C unread.
        if (word(u"UTC") || word(u"GMT") || word(u"UT")) {
            // Any other character after the name is left for the end check in read().
            if (atEnd() || !isSign(m_text[m_pos]))
                return true;
        } else if (literal(u'Z')) {
            return true;
        }
        if (atEnd() || !isSign(m_text[m_pos]))
            return false;
        // The sign may also be the Unicode minus U+2212; whatever isn't a plus counts as negative
        // here.
        const int sign = m_text[m_pos] == u'+' ? 1 : -1;
        ++m_pos;
        int hours = 0;
        int minutes = 0;
        int digits = 0;
        // Hours and minutes without a colon arrive as one number: "+0530" reads as 530 with four
        // digits and is split into 5 and 30. One or two digits are hours alone, perhaps followed
        // by a colon and exactly two minute digits. Three digits are refused.
        if (!number(1, 4, hours, digits))
            return false;
        if (digits > 2) {
            if (digits == 3)
                return false;
            minutes = hours % 100;
            hours /= 100;
        } else if (literal(u':')) {
            int minuteDigits = 0;
            if (!number(2, 2, minutes, minuteDigits))
                return false;
        }
        if (hours > 23 || minutes > 59)
            return false;
        // "-0330" gives -(3 * 3600 + 30 * 60) = -12600.
        offsetSeconds = sign * (hours * 3600 + minutes * 60);
        return true;
    }

private:
    static bool isSign(QChar c) { return c == u'+' || c == u'-' || c == QChar(0x2212); }

    QStringView m_text;
    qsizetype m_pos = 0;
};

// Month names (abbreviated and full, formatting and stand-alone forms) of the user's locale and
// of English, without trailing dots.
QList<QStringList> monthNames() {
    // Index 0 is January. The lists are rebuilt on each call, so they follow the current default
    // locale. Final dots are removed because Reader::monthName accepts a dot by itself, and empty
    // names are left out.
    QList<QStringList> names(12);
    const QLocale locales[] = {QLocale(), QLocale(QLocale::English, QLocale::UnitedStates)};
    for (const QLocale& locale : locales) {
        for (int m = 1; m <= 12; ++m) {
            for (auto format : {QLocale::LongFormat, QLocale::ShortFormat}) {
                for (QString name : {locale.monthName(m, format), locale.standaloneMonthName(m, format)}) {
                    while (name.endsWith(u'.'))
                        name.chop(1);
                    if (!name.isEmpty() && !names[m - 1].contains(name))
                        names[m - 1].append(name);
                }
            }
        }
    }
    return names;
}

// Runs the tokens in order and succeeds only if they use up the whole text. On failure `fields`
// may be partly filled and must not be used.
bool read(const Pattern& pattern, QStringView text, Fields& fields) {
    Reader reader(text);
    int digits = 0;
    for (const Token& token : pattern) {
        const int minDigits = token.fixed ? token.width : 1;
        switch (token.field) {
        case Field::Year:
            // A year that isn't fixed may have up to four digits even for "yy", so "4/3/2021"
            // keeps 2021 as written.
            if (!reader.number(minDigits, token.fixed ? token.width : 4, fields.year, digits))
                return false;
            // Only "yy" with exactly two digits is moved into a century; "21-3-4" read by
            // "yyyy-MM-dd" is the year 21.
            fields.twoDigitYear = token.width == 2 && digits == 2;
            fields.hasDate = true;
            break;
        case Field::Month:
            if (!reader.number(minDigits, 2, fields.month, digits))
                return false;
            break;
        case Field::MonthName:
            // The names are gathered only for a text that can hold one.
            if (!reader.atLetter() || !reader.monthName(monthNames(), fields.month))
                return false;
            break;
        case Field::Day:
            if (!reader.number(minDigits, 2, fields.day, digits))
                return false;
            break;
        case Field::Hour:
            if (!reader.number(minDigits, 2, fields.hour, digits))
                return false;
            break;
        case Field::Minute:
            if (!reader.number(minDigits, 2, fields.minute, digits))
                return false;
            break;
        case Field::Second:
            if (!reader.number(minDigits, 2, fields.second, digits))
                return false;
            break;
        case Field::Fraction:
            if (!reader.fraction(fields.millisecond))
                return false;
            break;
        case Field::Zone:
            if (!reader.zone(fields.offsetSeconds))
                return false;
            break;
        case Field::Space:
            reader.skipSpace();
            break;
        case Field::Literal:
            if (!reader.literal(token.literal))
                return false;
            break;
        }
    }
    return reader.atEnd();
}

// A two-digit year of the century that starts 80 years before today (UTC).
int slidingCenturyYear(int twoDigits, int month, int day) {
    // With today at 2025-06-15 the window starts at 1945-06-15. Year 44 gives 1944, which is
    // before the window, and becomes 2044; 45 with 14 June becomes 2045, while 45 with 15 June
    // stays 1945. Month and day are not validated yet and are only compared here.
    const QDate start = QDateTime::currentDateTimeUtc().date().addYears(-80);
    int year = start.year() / 100 * 100 + twoDigits;
    if (year < start.year())
        year += 100;
    if (year == start.year() && std::pair(month, day) < std::pair(start.month(), start.day()))
        year += 100;
    return year;
}

std::optional<QDateTime> dateFromFields(Fields fields) {
    // This comes before the year check below, so a two-digit 00 becomes a year such as 2000 and
    // isn't refused as year 0.
    if (fields.twoDigitYear)
        fields.year = slidingCenturyYear(fields.year, fields.month, fields.day);
    // A time of day alone lies on 1 January of year 1, without fractions.
    const QDate date = fields.hasDate ? QDate(fields.year, fields.month, fields.day) : QDate(1, 1, 1);
    const QTime time(fields.hour, fields.minute, fields.second, fields.hasDate ? fields.millisecond : 0);
    if (fields.year == 0 || !date.isValid() || !time.isValid())
        return std::nullopt;
    // The text gives local time at the offset, so the offset is subtracted: 12:00 at +02:00 is
    // 10:00 UTC.
    return QDateTime(date, time, QTimeZone::utc()).addSecs(-fields.offsetSeconds);
}

// The number at the start of the text, as a scanner reads it; 0 when there is none.
double leadingNumber(QStringView text) {
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    // The number is copied as ASCII for std::from_chars, which doesn't accept a leading plus; that
    // sign is skipped and only a minus is kept.
    QByteArray number;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        if (text[i] == u'-')
            number.append('-');
        ++i;
    }
    // Counts digits on both sides of the point, so ".5" is a number but "." or "-" alone is not.
    qsizetype mantissaDigits = 0;
    auto digits = [&] {
        while (i < text.size() && isAsciiDigit(text[i])) {
            number.append(char(text[i].unicode()));
            ++mantissaDigits;
            ++i;
        }
    };
    digits();
    if (i < text.size() && text[i] == u'.') {
        number.append('.');
        ++i;
        digits();
    }
    if (mantissaDigits == 0)
        return 0;
    if (i + 1 < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        qsizetype j = i + 1;
        QByteArray exponent("e");
        if (text[j] == u'+' || text[j] == u'-')
            exponent.append(char(text[j++].unicode()));
        // The exponent is added only once a digit is found, so "12e" and "12e+" both read as 12.
        if (j < text.size() && isAsciiDigit(text[j])) {
            while (j < text.size() && isAsciiDigit(text[j]))
                exponent.append(char(text[j++].unicode()));
            number.append(exponent);
        }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(number.constData(), number.constData() + number.size(), value);
    // A number out of range becomes 0, which dateFromJulianNumber turns down.
    if (error != std::errc())
        return 0;
    return value;
}

std::optional<QDateTime> dateFromJulianNumber(double d) {
    constexpr double unixEpochJD = 2440587.5;
    constexpr double unixEpochMJD = 40587.0;
    double daysSinceUnixEpoch = 0;
    // The two ranges cover the same span of days and don't overlap, so the size of the number
    // decides its kind. Both 59215 and 2459215.5 give 18628 days after 1970-01-01, which is
    // 2021-01-01.
    if (d >= 15020 && d <= 69807) {
        daysSinceUnixEpoch = d - unixEpochMJD;
    } else if (d >= 2415020.5 && d <= 2469807.5) {
        daysSinceUnixEpoch = d - unixEpochJD;
    } else {
        return std::nullopt;
    }
    const auto milliseconds = static_cast<qint64>(std::llround(daysSinceUnixEpoch * 86400000.0));
    return QDateTime::fromMSecsSinceEpoch(milliseconds, QTimeZone::utc());
}

} // namespace

std::optional<QDateTime> beginningOfDay(const QDateTime& date) {
    if (!date.isValid())
        return std::nullopt;
    // The day is the one the local clock shows. startOfDay() gives its first valid moment, which
    // may be later than 00:00 where a clock change skips midnight.
    const QDateTime start = date.toLocalTime().date().startOfDay();
    if (!start.isValid())
        return std::nullopt;
    return start.toUTC();
}

std::optional<QDateTime> beginningOfWeek(const QDateTime& date) {
    if (!date.isValid())
        return std::nullopt;
    const QDate day = date.toLocalTime().date();
    // Days to step back, from 0 to 6. Qt counts Monday as 1 and Sunday as 7: for a Wednesday in a
    // week that starts on Sunday, (3 - 7 + 7) % 7 = 3. Adding 7 keeps the remainder from being
    // negative.
    const int back = (day.dayOfWeek() - int(QLocale::system().firstDayOfWeek()) + 7) % 7;
    const QDateTime start = day.addDays(-back).startOfDay();
    if (!start.isValid())
        return std::nullopt;
    return start.toUTC();
}

std::optional<QDateTime> beginningOfMonth(const QDateTime& date) {
    if (!date.isValid())
        return std::nullopt;
    const QDate day = date.toLocalTime().date();
    const QDateTime start = QDate(day.year(), day.month(), 1).startOfDay();
    if (!start.isValid())
        return std::nullopt;
    return start.toUTC();
}

std::optional<QDateTime> beginningOfToday() {
    return beginningOfDay(QDateTime::currentDateTimeUtc());
}

std::optional<QDateTime> beginningOfYesterday() {
    // Steps back one calendar day instead of 24 hours, because a day with a clock change can last
    // 23 or 25 hours.
    const QDateTime start = QDateTime::currentDateTime().date().addDays(-1).startOfDay();
    if (!start.isValid())
        return std::nullopt;
    return start.toUTC();
}

std::optional<QDateTime> dateFromStringValue(const QString& text) {
    const QStringView trimmed = QStringView(text).trimmed();
    // Each pattern gets new Fields, so values left by a failed attempt can't leak into the next
    // one.
    for (const Pattern& pattern : patterns()) {
        // A text that fits a pattern but names no real date or time (30 February) tries the next.
        Fields fields;
        if (!read(pattern, trimmed, fields))
            continue;
        if (auto date = dateFromFields(fields))
            return date;
    }
    // A five-digit modified Julian date gets here because "yyMMdd" needs six digits. A refused
    // text such as "2021-02-30" gets here too, but its leading 2021 lies outside both ranges and
    // gives none.
    return dateFromJulianNumber(leadingNumber(trimmed));
}

QString stringFromDateValue(const QDateTime& date) {
    if (!date.isValid())
        return {};
    const QDateTime utc = date.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    // dateFromStringValue reads this form back with its first pattern, to the whole second, for
    // years 1 to 9999.
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", d.year(), d.month(), d.day(), t.hour(),
                             t.minute(), t.second());
}

QString localStringFromDateValue(const QDateTime& date) {
    if (!date.isValid())
        return {};
    const QDateTime local = date.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    // Meant for display: dateFromStringValue doesn't read zone abbreviations such as CET.
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d ", d.year(), d.month(), d.day(), t.hour(),
                             t.minute(), t.second()) +
           local.timeZoneAbbreviation();
}

} // namespace nl::astronomy
