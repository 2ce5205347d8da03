/*
 * Converts QVariant trees to XML property list text and back, and loads and saves them as files.
 * On the way out, normalized narrows a value to a small set of types, checkWritable refuses what
 * cannot be stored, and writeValue prints the narrowed tree recursively. On the way in, Reader
 * pulls tokens from a stream parser, builds the tree from the same set of types and stops at the
 * first error with its position. The file functions choose between the XML and the binary form,
 * and wrap or log failures.
 */
#include "platform/PropertyList.h"

#include "platform/DeveloperLog.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <QUrl>
#include <QXmlStreamReader>

namespace nl::PropertyList {
namespace {

// Bounds the recursion of Reader, where each nested value uses more call stack. The root is at
// depth 0, so 512 levels are read and a value at depth 512 is refused.
constexpr int maxDepth = 512;
// 256 × 1,048,576 = 268,435,456 bytes.
constexpr qint64 maxFileSize = qint64(256) << 20;

// Dates are written as UTC with four-digit years, and the calendar has no year 0: a moment whose
// UTC year lies outside 1 to 9999 ("9999-12-31T23:59:59-14:00" is in the year 10000 in UTC) can
// be neither written nor, so that what is read can always be written back, read.
bool isWritableDate(const QDateTime& date) {
    if (!date.isValid())
        return false;
    const int year = date.toUTC().date().year();
    return year >= 1 && year <= 9999;
}

// The first date (at any depth) that isWritableDate refuses, if any.
std::optional<QDateTime> firstUnwritableDate(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QDateTime:
        // An invalid date passes here because it has no year to report; normalized refuses it
        // afterwards.
        if (const QDateTime date = value.toDateTime(); date.isValid() && !isWritableDate(date))
            return date;
        return std::nullopt;
    case QMetaType::QDate:
        // A plain date has no time zone, so its own year is tested. The start of the day in UTC
        // only turns it into the type this function returns.
        if (const QDate date = value.toDate(); date.isValid() && (date.year() < 1 || date.year() > 9999))
            return date.startOfDay(Qt::UTC);
        return std::nullopt;
    case QMetaType::QVariantList:
        for (const QVariant& item : value.toList())
            if (auto bad = firstUnwritableDate(item))
                return bad;
        return std::nullopt;
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        // A hash is converted to a map as well, so one loop serves both and the first bad date is
        // the first in key order.
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            if (auto bad = firstUnwritableDate(it.value()))
                return bad;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// Calls normalized for each item, which comes back here for nested lists. One refused item refuses
// the whole list, so no caller gets a list with items missing.
std::optional<QVariant> normalizedList(const QVariantList& list) {
    QVariantList out;
    out.reserve(list.size());
    for (const QVariant& item : list) {
        auto value = normalized(item);
        if (!value)
            return std::nullopt;
        out.append(std::move(*value));
    }
    return QVariant(out);
}

template <typename Map>
std::optional<QVariant> normalizedMap(const Map& map) {
    // The result is a sorted map even when the source is a hash, so the order of keys in the
    // written text does not depend on hashing.
    QVariantMap out;
    for (auto it = map.begin(); it != map.end(); ++it) {
        auto value = normalized(it.value());
        if (!value)
            return std::nullopt;
        out.insert(it.key(), std::move(*value));
    }
    return QVariant(out);
}

// Whether XML 1.0 can hold every character of the text.
bool isXMLText(const QString& text) {
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c >= 0x20 && c < 0xD800)
            continue;
        if (c == 0x9 || c == 0xA || c == 0xD || (c >= 0xE000 && c <= 0xFFFD))
            continue;
        // Characters above U+FFFF take two units: U+1F600 is D83D followed by DE00. Both are
        // accepted together and the second is skipped. A surrogate without its partner, most
        // control characters, FFFE and FFFF reach the return below.
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            ++i;
            continue;
        }
        return false;
    }
    return true;
}

// The first string (or key) of a normalized tree that XML cannot hold, if any.
std::optional<QString> firstUnwritableText(const QVariant& value) {
    // Only the two container types that normalized produces are walked. A QStringList or a hash
    // would fall to the default case unchecked, which is why the caller must pass the normalized
    // tree.
    switch (value.typeId()) {
    case QMetaType::QString:
        if (!isXMLText(value.toString()))
            return value.toString();
        return std::nullopt;
    case QMetaType::QVariantList:
        for (const QVariant& item : value.toList())
            if (auto bad = firstUnwritableText(item))
                return bad;
        return std::nullopt;
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            // Keys are written as text too, so they obey the same rule as strings.
            if (!isXMLText(it.key()))
                return it.key();
            if (auto bad = firstUnwritableText(it.value()))
                return bad;
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

void appendEscaped(QByteArray& out, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // Going byte by byte is sound in UTF-8: the bytes of a multi-byte character are all 0x80 or
    // above, so none of them can look like one of the ASCII characters handled here.
    for (char c : utf8) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        // XML forbids a raw "]]>" in text, and escaping this character rules that sequence out.
        case '>':
            out += "&gt;";
            break;
        case '\r':
            out += "&#13;"; // a raw carriage return would be read back as a line feed
            break;
        default:
            out += c;
        }
    }
}

QByteArray realText(double value) {
    // The words written for these special values are among those parseReal accepts, so they
    // survive a round trip.
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "+infinity" : "-infinity";
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // whatever the locale: 0.1 becomes "0.1" and 1.0 becomes "1". It writes no terminator, so the
    // length comes from result.ptr.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QByteArray(buffer, result.ptr - buffer);
}

// Expects a normalized value. The depth is the number of tabs before the element: the root starts
// at 0, and keys and items sit one tab deeper than their container.
void writeValue(QByteArray& out, const QVariant& value, int depth) {
    const QByteArray indent(depth, '\t');
    out += indent;
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        if (map.isEmpty()) {
            out += "<dict/>\n";
            return;
        }
        out += "<dict>\n";
        for (auto it = map.begin(); it != map.end(); ++it) {
            out += indent;
            out += "\t<key>";
            appendEscaped(out, it.key());
            out += "</key>\n";
            writeValue(out, it.value(), depth + 1);
        }
        out += indent;
        out += "</dict>\n";
        return;
    }
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        if (list.isEmpty()) {
            out += "<array/>\n";
            return;
        }
        out += "<array>\n";
        for (const QVariant& item : list)
            writeValue(out, item, depth + 1);
        out += indent;
        out += "</array>\n";
        return;
    }
    case QMetaType::QString:
        out += "<string>";
        appendEscaped(out, value.toString());
        out += "</string>\n";
        return;
    case QMetaType::LongLong:
        out += "<integer>" + QByteArray::number(value.toLongLong()) + "</integer>\n";
        return;
    // After normalized, this type is left only for numbers above 9223372036854775807, and
    // parseInteger returns such numbers in the same type.
    case QMetaType::ULongLong:
        out += "<integer>" + QByteArray::number(value.toULongLong()) + "</integer>\n";
        return;
    case QMetaType::Double:
        out += "<real>" + realText(value.toDouble()) + "</real>\n";
        return;
    case QMetaType::Bool:
        out += value.toBool() ? "<true/>\n" : "<false/>\n";
        return;
    case QMetaType::QDateTime:
        // The format ends at whole seconds, so a fraction of a second is not written. The
        // conversion to UTC must come first, because the final Z is a fixed letter in the pattern.
        out += "<date>" +
               value.toDateTime().toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")).toLatin1() +
               "</date>\n";
        return;
    case QMetaType::QByteArray: {
        const QByteArray base64 = value.toByteArray().toBase64();
        // 68 characters of base64 hold 51 bytes. So 51 bytes stay on one line, while 52 bytes give
        // 72 characters and are split into lines of 68 and 4. Reader drops the white space again
        // before decoding.
        if (base64.size() <= 68) {
            out += "<data>" + base64 + "</data>\n";
            return;
        }
        out += "<data>\n";
        for (qsizetype i = 0; i < base64.size(); i += 68) {
            out += indent;
            out += base64.mid(i, 68);
            out += '\n';
        }
        out += indent;
        out += "</data>\n";
        return;
    }
    default:
        // normalized() admits no other type.
        out += "<string/>\n";
        return;
    }
}

std::optional<QVariant> parseInteger(QStringView text) {
    // Characters outside Latin-1 turn into a substitute that is no digit, so the number parser
    // below refuses them.
    const QByteArray ascii = text.trimmed().toLatin1();
    const char* p = ascii.constData();
    const char* end = p + ascii.size();
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts no sign for an unsigned number. It
    // comes before the base prefix, so "-0x10" gives a magnitude of 16 and the result -16.
    if (p != end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    int base = 10;
    // At least one character must follow the prefix. A bare "0x" is parsed in base 10, stops at
    // the x and is refused by the test for leftover text.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (p == end)
        return std::nullopt;
    quint64 magnitude = 0;
    auto result = std::from_chars(p, end, magnitude, base);
    // The first test catches numbers too large for 64 bits, the second catches leftovers such as
    // the "a" in "12a".
    if (result.ec != std::errc() || result.ptr != end)
        return std::nullopt;
    constexpr quint64 int64Max = quint64(std::numeric_limits<qint64>::max());
    if (negative) {
        if (magnitude > int64Max + 1)
            return std::nullopt;
        // The lowest value, -9223372036854775808, has a magnitude one above the largest qint64, so
        // it cannot be converted first and negated afterwards. It is returned directly.
        return QVariant(magnitude == int64Max + 1 ? std::numeric_limits<qint64>::min() : -qint64(magnitude));
    }
    if (magnitude <= int64Max)
        return QVariant(qint64(magnitude));
    // Between 9223372036854775808 and 18446744073709551615 the value stays unsigned.
    return QVariant(magnitude);
}

std::optional<double> parseReal(QStringView text) {
    // Lower case lets one spelling of each special word match, so "NaN" and "Infinity" are
    // accepted as well.
    const QByteArray ascii = text.trimmed().toLatin1().toLower();
    if (ascii == "nan" || ascii == "+nan" || ascii == "-nan")
        return std::numeric_limits<double>::quiet_NaN();
    if (ascii == "inf" || ascii == "+inf" || ascii == "infinity" || ascii == "+infinity")
        return std::numeric_limits<double>::infinity();
    if (ascii == "-inf" || ascii == "-infinity")
        return -std::numeric_limits<double>::infinity();
    const char* p = ascii.constData();
    const char* end = p + ascii.size();
    // from_chars accepts a leading minus but no plus, so the plus is skipped here.
    if (p != end && *p == '+')
        ++p;
    if (p == end)
        return std::nullopt;
    double value = 0;
    auto result = std::from_chars(p, end, value);
    // A number outside the range of a double, such as 1e400, is refused rather than turned into
    // infinity.
    if (result.ec != std::errc() || result.ptr != end)
        return std::nullopt;
    return value;
}

std::optional<QDateTime> parseDate(QStringView text) {
    // The pattern insists on a full date and time with Z or an offset. Qt's own ISO parsing is
    // more lenient and would take a text without an offset as local time, which makes the result
    // depend on the machine.
    static const QRegularExpression form(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:?\d{2})$)"));
    const QString trimmed = text.trimmed().toString();
    if (!form.match(trimmed).hasMatch())
        return std::nullopt;
    QDateTime date = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    // The pattern checks only the shape: month 13 matches it and is refused here.
    if (!date.isValid())
        return std::nullopt;
    // "2024-05-01T10:00:00+02:00" comes back as 08:00 UTC.
    return date.toUTC();
}

// Recursive descent over a forward-only token stream, so one instance reads one document. The read
// functions share a rule: readValue is entered with a value's start element as the current token
// and, on success, leaves with its end element current. Breaking that rule would make the
// enclosing dictionary or array mistake a child's end for its own.
class Reader {
public:
    explicit Reader(const QByteArray& data) : m_xml(data) {}

    Expected<QVariant> read() {
        // The prolog up to the root element.
        for (;;) {
            const auto token = m_xml.readNext();
            if (token == QXmlStreamReader::StartElement)
                break;
            if (token == QXmlStreamReader::DTD) {
                // Refused before the root is read, so no entity defined by the document is ever
                // expanded. A document type without declarations of its own, like the one writeXML
                // puts out, passes.
                if (!m_xml.entityDeclarations().isEmpty())
                    return fail(error(QStringLiteral("the document type declares entities")));
                continue;
            }
            if (auto skipped = skippable(token); !skipped)
                return fail(skipped.error());
        }
        Expected<QVariant> value = readRoot();
        if (!value)
            return value;
        // Only comments and white space may follow.
        for (;;) {
            const auto token = m_xml.readNext();
            // The value is handed out only once the document has ended properly, so a broken tail
            // fails the read even though the root was complete.
            if (token == QXmlStreamReader::EndDocument)
                return value;
            if (token == QXmlStreamReader::StartElement)
                return fail(error(QStringLiteral("content follows the root element")));
            if (auto skipped = skippable(token); !skipped)
                return fail(skipped.error());
        }
    }

private:
    // The position is the parser's current one, so an error has to be built before another token
    // is read. A final period is cut because the sentence adds its own.
    Error error(QString what) const {
        if (what.endsWith(QLatin1Char('.')))
            what.chop(1);
        return Error::cocoa(Error::fileReadCorruptFile,
                            QStringLiteral("The property list is malformed at line %1, column %2: %3.")
                                .arg(m_xml.lineNumber())
                                .arg(m_xml.columnNumber())
                                .arg(what));
    }

    // Tokens between elements that carry nothing: white space, comments, instructions.
    Expected<void> skippable(QXmlStreamReader::TokenType token) const {
        switch (token) {
        case QXmlStreamReader::StartDocument:
        case QXmlStreamReader::Comment:
        case QXmlStreamReader::ProcessingInstruction:
            return {};
        case QXmlStreamReader::Characters:
            // Indentation between elements passes; other text there is an error, quoted up to 40
            // characters.
            if (m_xml.isWhitespace())
                return {};
            return fail(error(QStringLiteral("unexpected text \"%1\"").arg(m_xml.text().left(40))));
        case QXmlStreamReader::Invalid:
            return fail(error(m_xml.errorString()));
        case QXmlStreamReader::EndDocument:
            return fail(error(QStringLiteral("the document ends too early")));
        default:
            return fail(error(QStringLiteral("unexpected %1").arg(m_xml.tokenString())));
        }
    }

    // Moves to the next start or end element.
    Expected<QXmlStreamReader::TokenType> nextElement() {
        for (;;) {
            const auto token = m_xml.readNext();
            if (token == QXmlStreamReader::StartElement || token == QXmlStreamReader::EndElement)
                return token;
            if (auto skipped = skippable(token); !skipped)
                return fail(skipped.error());
        }
    }

    Expected<QVariant> readRoot() {
        // A document may also have the value itself as its root, without the enclosing plist
        // element.
        if (m_xml.name() != QLatin1String("plist"))
            return readValue(0);
        auto token = nextElement();
        if (!token)
            return fail(token.error());
        if (*token == QXmlStreamReader::EndElement)
            return fail(error(QStringLiteral("the plist element holds no value")));
        Expected<QVariant> value = readValue(0);
        if (!value)
            return value;
        // The value's own end element has been consumed, so the next element token must be the end
        // of plist. A start element here means a second value.
        token = nextElement();
        if (!token)
            return fail(token.error());
        if (*token != QXmlStreamReader::EndElement)
            return fail(error(QStringLiteral("the plist element holds more than one value")));
        return value;
    }

    Expected<QString> elementText() {
        // Joins the text up to the end element and leaves that as the current token. A child
        // element raises a parser error while the text read so far is still returned, so the error
        // must be checked before the text is used.
        QString text = m_xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        if (m_xml.hasError())
            return fail(error(m_xml.errorString()));
        return text;
    }

    // Reads the value whose start element is the current token, up to its end element.
    Expected<QVariant> readValue(int depth) {
        // Dictionaries and arrays recurse only through this function with depth + 1, so this one
        // test covers both kinds of nesting.
        if (depth >= maxDepth)
            return fail(error(QStringLiteral("values are nested deeper than %1 levels").arg(maxDepth)));
        const QString name = m_xml.name().toString();
        if (name == QLatin1String("dict"))
            return readDictionary(depth);
        if (name == QLatin1String("array"))
            return readArray(depth);
        if (name == QLatin1String("true") || name == QLatin1String("false")) {
            auto text = elementText();
            if (!text)
                return fail(text.error());
            if (!text->trimmed().isEmpty())
                return fail(error(QStringLiteral("<%1> holds text").arg(name)));
            return QVariant(name == QLatin1String("true"));
        }
        // Tested before the text is read, so an unknown element is reported by its name and not by
        // whatever it contains. After this test, the code that falls through to the end can only
        // be dealing with data.
        if (name != QLatin1String("string") && name != QLatin1String("integer") &&
            name != QLatin1String("real") && name != QLatin1String("date") && name != QLatin1String("data"))
            return fail(error(QStringLiteral("unknown element <%1>").arg(name)));

        const auto text = elementText();
        if (!text)
            return fail(text.error());
        if (name == QLatin1String("string"))
            return QVariant(*text);
        if (name == QLatin1String("integer")) {
            if (auto value = parseInteger(*text))
                return *value;
            return fail(error(QStringLiteral("\"%1\" is not an integer").arg(text->left(40))));
        }
        if (name == QLatin1String("real")) {
            if (auto value = parseReal(*text))
                return QVariant(*value);
            return fail(error(QStringLiteral("\"%1\" is not a real number").arg(text->left(40))));
        }
        if (name == QLatin1String("date")) {
            if (auto value = parseDate(*text)) {
                // The year is tested after conversion to UTC: "0001-01-01T00:00:00+01:00" falls an
                // hour before year 1 and is refused. This gets its own message because the text is
                // a well-formed date.
                if (!isWritableDate(*value))
                    return fail(
                        error(QStringLiteral("the date \"%1\" lies outside the years 1 to 9999 in UTC")
                                  .arg(text->left(40))));
                return QVariant(*value);
            }
            return fail(error(QStringLiteral("\"%1\" is not a date").arg(text->left(40))));
        }
        QByteArray base64;
        base64.reserve(text->size());
        for (QChar c : *text)
            if (!c.isSpace())
                base64.append(char(c.unicode() < 128 ? c.unicode() : '!'));
        // White space had to go first, because with this option the decoder stops at any character
        // outside its alphabet.
        auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
        if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
            return fail(error(QStringLiteral("the data is not valid base64")));
        return QVariant(decoded.decoded);
    }

    Expected<QVariant> readDictionary(int depth) {
        QVariantMap map;
        for (;;) {
            auto token = nextElement();
            if (!token)
                return fail(token.error());
            if (*token == QXmlStreamReader::EndElement)
                return QVariant(map);
            // Keys and values must alternate. Each round of the loop reads one key and its value,
            // so a value without a key before it is caught here.
            if (m_xml.name() != QLatin1String("key"))
                return fail(error(QStringLiteral("expected <key>, found <%1>").arg(m_xml.name())));
            auto key = elementText();
            if (!key)
                return fail(key.error());
            token = nextElement();
            if (!token)
                return fail(token.error());
            if (*token == QXmlStreamReader::EndElement)
                return fail(error(QStringLiteral("the key \"%1\" has no value").arg(key->left(40))));
            auto value = readValue(depth + 1);
            if (!value)
                return value;
            // When a key occurs twice, insert replaces the earlier value and the last one stays.
            map.insert(*key, std::move(*value));
        }
    }

    Expected<QVariant> readArray(int depth) {
        QVariantList list;
        for (;;) {
            auto token = nextElement();
            if (!token)
                return fail(token.error());
            // readValue consumes the end element of each item, so an end element seen here belongs
            // to the array itself.
            if (*token == QXmlStreamReader::EndElement)
                return QVariant(list);
            auto value = readValue(depth + 1);
            if (!value)
                return value;
            list.append(std::move(*value));
        }
    }

    QXmlStreamReader m_xml;
};

QString displayName(const QString& path) {
    return QFileInfo(path).fileName();
}

} // namespace

// Narrows a value to bool, string, bytes, qint64, quint64, double, UTC date-time, list or map,
// recursing into containers. Anything else, including a null variant, gives no value, and one such
// item inside a container refuses the whole tree.
std::optional<QVariant> normalized(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return value;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return QVariant(qint64(value.toLongLong()));
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const quint64 u = value.toULongLong();
        // Unsigned numbers that fit become signed, so 5 ends up as the same type whether it came
        // from an int or a quint64. strictlyEqual compares types and relies on this to call them
        // equal.
        if (u <= quint64(std::numeric_limits<qint64>::max()))
            return QVariant(qint64(u));
        return QVariant(u);
    }
    case QMetaType::Float:
    case QMetaType::Double:
        return QVariant(value.toDouble());
    case QMetaType::QChar:
        return QVariant(QString(value.toChar()));
    case QMetaType::QDateTime: {
        const QDateTime date = value.toDateTime();
        if (!isWritableDate(date))
            return std::nullopt;
        return QVariant(date.toUTC());
    }
    case QMetaType::QDate: {
        const QDate date = value.toDate();
        if (!date.isValid() || date.year() < 1 || date.year() > 9999)
            return std::nullopt;
        // Midnight in UTC, not local time, so the written day stays the same in each time zone.
        return QVariant(QDateTime(date, QTime(0, 0), Qt::UTC));
    }
    case QMetaType::QUrl:
        // The list format has no type for URLs, so one that is written comes back as a string.
        return QVariant(value.toUrl().toString(QUrl::FullyEncoded));
    case QMetaType::QStringList: {
        // The items are strings already and need no further narrowing; only the container type
        // changes.
        QVariantList list;
        for (const QString& s : value.toStringList())
            list.append(s);
        return QVariant(list);
    }
    case QMetaType::QByteArrayList: {
        QVariantList list;
        for (const QByteArray& b : value.value<QByteArrayList>())
            list.append(b);
        return QVariant(list);
    }
    case QMetaType::QVariantList:
        return normalizedList(value.toList());
    case QMetaType::QVariantMap:
        return normalizedMap(value.toMap());
    case QMetaType::QVariantHash:
        return normalizedMap(value.toHash());
    case QMetaType::QJsonValue:
        // JSON is converted to plain variants and sent through again. A JSON null becomes a null
        // variant, so an object or array that holds one is refused.
        return normalized(value.toJsonValue().toVariant());
    case QMetaType::QJsonObject:
        return normalized(value.toJsonObject().toVariantMap());
    case QMetaType::QJsonArray:
        return normalized(value.toJsonArray().toVariantList());
    default:
        return std::nullopt;
    }
}

bool strictlyEqual(const QVariant& a, const QVariant& b) {
    // QVariant's own comparison converts between number types, so integer 1 would equal real 1.0.
    // Here they differ.
    if (a.typeId() != b.typeId())
        return false;
    switch (a.typeId()) {
    case QMetaType::QVariantList: {
        const QVariantList la = a.toList();
        const QVariantList lb = b.toList();
        if (la.size() != lb.size())
            return false;
        for (qsizetype i = 0; i < la.size(); ++i)
            if (!strictlyEqual(la.at(i), lb.at(i)))
                return false;
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap ma = a.toMap();
        const QVariantMap mb = b.toMap();
        if (ma.size() != mb.size())
            return false;
        // Both maps are sorted by key and have the same size, so walking them in step compares
        // matching entries and the second iterator cannot run past its end.
        for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !strictlyEqual(ia.value(), ib.value()))
                return false;
        return true;
    }
    case QMetaType::Double: {
        const double x = a.toDouble();
        const double y = b.toDouble();
        // NaN never equals itself in plain comparison. Without the second half, a tree holding one
        // would differ from its own copy.
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    case QMetaType::QString:
        // A null and an empty string are the same text.
        return a.toString() == b.toString();
    default:
        return a == b;
    }
}

Expected<QVariant> readXML(const QByteArray& data) {
    Reader reader(data);
    Expected<QVariant> value = reader.read();
    if (!value)
        devlog::error(
            QStringLiteral("Property list parse failed: %1").arg(value.error().localizedDescription()));
    return value;
}

Expected<void> checkWritable(const QVariant& value) {
    // Comes before normalized, which would also refuse the date but could not say which one it
    // was.
    if (const auto date = firstUnwritableDate(value))
        return fail(Error::cocoa(
            Error::featureUnsupported,
            QStringLiteral(
                "The date %1 cannot be stored in a property list: its year in UTC lies outside 1 to 9999.")
                .arg(date->toUTC().toString(Qt::ISODate))));
    const auto tree = normalized(value);
    if (!tree)
        return fail(
            Error::cocoa(Error::featureUnsupported,
                         QStringLiteral("The value cannot be stored in a property list: it holds a %1.")
                             .arg(QString::fromLatin1(value.typeName() ? value.typeName() : "null value"))));
    // Runs on the normalized tree, where URLs, single characters and JSON strings have already
    // become plain strings.
    if (auto bad = firstUnwritableText(*tree))
        return fail(
            Error::cocoa(Error::featureUnsupported,
                         QStringLiteral("The text \"%1\" holds characters that a property list cannot store.")
                             .arg(bad->left(40))));
    return {};
}

QByteArray writeXML(const QVariant& value) {
    if (auto writable = checkWritable(value); !writable) {
        devlog::error(
            QStringLiteral("Property list write refused: %1").arg(writable.error().localizedDescription()));
        // Successful output always has at least the header, so empty bytes mean that the value was
        // refused.
        return {};
    }
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                     "<plist version=\"1.0\">\n";
    // The dereference relies on checkWritable having just succeeded, which means normalized has a
    // value for this input.
    writeValue(out, *normalized(value), 0);
    out += "</plist>\n";
    return out;
}

Expected<QVariant> readFile(const QString& path) {
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, "PropertyList", "readFile");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        devlog::error(QStringLiteral("Property list file could not be opened: %1").arg(file.errorString()));
        return fail(Error::cocoa(Error::fileReadCorruptFile,
                                 QStringLiteral("The file “%1” couldn’t be opened.").arg(displayName(path))));
    }
    // The size on disk is only a hint; the read itself is bounded.
    const QByteArray data = file.read(maxFileSize + 1);
    // An empty result could also come from an empty file, so a failed read is told apart by the
    // error state.
    if (file.error() != QFileDevice::NoError) {
        devlog::error(QStringLiteral("Property list file could not be read: %1").arg(file.errorString()));
        return fail(Error::cocoa(Error::fileReadCorruptFile,
                                 QStringLiteral("The file “%1” couldn’t be read.").arg(displayName(path))));
    }
    if (data.size() > maxFileSize) {
        devlog::error(QStringLiteral("Property list file is larger than 256 MiB"));
        return fail(Error::cocoa(
            Error::fileReadTooLarge,
            QStringLiteral("The file “%1” is too large to be a property list.").arg(displayName(path))));
    }
    // The first eight bytes decide the form. Everything else, an empty file included, goes to the
    // XML parser, which reports what is wrong.
    Expected<QVariant> value = data.startsWith("bplist00") ? readBinary(data) : readXML(data);
    if (!value) {
        Error error = Error::cocoa(
            Error::fileReadCorruptFile,
            QStringLiteral("The file “%1” couldn’t be read because it isn’t in the correct format.")
                .arg(displayName(path)));
        // The outer message names the file for the user; for XML, the inner error keeps the line
        // and column.
        error.setUnderlyingError(value.error());
        return fail(error);
    }
    return value;
}

Expected<void> writeFile(const QVariant& value, const QString& path, Format format) {
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, "PropertyList", "writeFile");
    // The binary form holds any text; the XML form checks its characters too.
    if (auto writable = format == Format::Binary ? checkBinaryWritable(value) : checkWritable(value); !writable) {
        devlog::error(
            QStringLiteral("Property list write refused: %1").arg(writable.error().localizedDescription()));
        return writable;
    }
    const QByteArray bytes = format == Format::Binary ? writeBinary(value) : writeXML(value);
    auto failed = [&](const QString& reason) {
        devlog::error(QStringLiteral("Property list file could not be written: %1").arg(reason));
        return fail(Error::cocoa(Error::fileWriteUnknown,
                                 QStringLiteral("The file “%1” couldn’t be saved.").arg(displayName(path))));
    };
    // QSaveFile writes to a temporary file and replaces the target in commit, so a failure before
    // that leaves the earlier file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failed(file.errorString());
    if (file.write(bytes) != bytes.size()) {
        // Taken first, because cancelWriting sets an error text of its own.
        const QString reason = file.errorString();
        file.cancelWriting();
        return failed(reason);
    }
    // Buffered data is flushed and the file renamed here, so saving can still fail after each byte
    // was accepted by write.
    if (!file.commit())
        return failed(file.errorString());
    return {};
}

} // namespace nl::PropertyList
