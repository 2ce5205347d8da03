/*
 * Turns property-list values into one-line texts and back, and gives QSettings the functions that
 * load and store a file of such lines. On the way out, write passes each value through encodeValue
 * and then escapeLine; read undoes this in the opposite order with unescapeLine and decodeValue.
 * Arrays and dictionaries go through jsonOf and fromJson, which come back to encodeValue and
 * decodeValue for items inside them. Neither read nor write encodes or decodes keys, so encodeKey
 * must be applied before a key enters the settings map and decodeKey after it comes out.
 */
#include "platform/DefaultsFile.h"

#include "platform/DeveloperLog.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace nl::defaults_file {
namespace {

QString realText(double value) {
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char buffer[64];
    // 1.0 is written as 1, and only the Real tag keeps it from coming back as an integer. A double
    // in shortest form takes at most 24 characters, so the buffer can't run out.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

std::optional<double> parseReal(const QString& text) {
    const QByteArray ascii = text.toLatin1();
    if (ascii == "nan")
        return std::numeric_limits<double>::quiet_NaN();
    if (ascii == "inf")
        return std::numeric_limits<double>::infinity();
    if (ascii == "-inf")
        return -std::numeric_limits<double>::infinity();
    double value = 0;
    auto result = std::from_chars(ascii.constData(), ascii.constData() + ascii.size(), value);
    // The number must fill the whole text: 1.5x stops before the x and is refused, as is a number
    // outside the range of a double, such as 1e999.
    if (result.ec != std::errc() || result.ptr != ascii.constData() + ascii.size())
        return std::nullopt;
    return value;
}

std::optional<QVariant> parseInteger(const QString& text) {
    const QByteArray ascii = text.toLatin1();
    const char* begin = ascii.constData();
    const char* end = begin + ascii.size();
    qint64 value = 0;
    auto result = std::from_chars(begin, end, value);
    if (result.ec == std::errc() && result.ptr == end)
        return QVariant(value);
    // A value past the signed range, such as 18446744073709551615, is tried again as unsigned. A
    // quint64 that fits the signed range therefore comes back as a qint64.
    quint64 unsignedValue = 0;
    result = std::from_chars(begin, end, unsignedValue);
    if (result.ec == std::errc() && result.ptr == end)
        return QVariant(unsignedValue);
    return std::nullopt;
}

QString taggedString(const QString& s) {
    // The string @home becomes @@home, so that decodeValue can't take it for a tagged value; it
    // drops the first @ again.
    return s.startsWith(QLatin1Char('@')) ? QLatin1Char('@') + s : s;
}

QString tag(const char* name, const QString& payload) {
    return QLatin1Char('@') + QLatin1String(name) + QLatin1Char('(') + payload + QLatin1Char(')');
}

// Builds the JSON tree by recursion. Strings, booleans and containers become their JSON kinds, and
// the default branch stores the rest as tagged strings, so the integer 5 becomes the string
// @Integer(5). A bare number would not do, as fromJson takes it as a double, which can't hold
// every whole number above 2^53.
QJsonValue jsonOf(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return QJsonValue(value.toBool());
    case QMetaType::QString:
        return QJsonValue(taggedString(value.toString()));
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant& item : value.toList())
            array.append(jsonOf(item));
        return array;
    }
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object.insert(it.key(), jsonOf(it.value()));
        return object;
    }
    default:
        return QJsonValue(encodeValue(value));
    }
}

std::optional<QVariant> fromJson(const QJsonValue& json) {
    switch (json.type()) {
    case QJsonValue::Bool:
        return QVariant(json.toBool());
    case QJsonValue::String:
        return decodeValue(json.toString());
    case QJsonValue::Double: {
        // Not written by this program, but a hand-edited file may hold plain numbers.
        const double d = json.toDouble();
        // The bound lies under 2^53 (about 9.007e15), below which doubles hold each integer
        // exactly, and it keeps the cast within qint64. So 3 becomes an integer and 2.5 stays a
        // double.
        if (std::trunc(d) == d && std::abs(d) < 9.0e15)
            return QVariant(qint64(d));
        return QVariant(d);
    }
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue& item : json.toArray()) {
            auto value = fromJson(item);
            // One item that can't be decoded fails the whole tree, so a damaged list is not
            // returned half read.
            if (!value)
                return std::nullopt;
            list.append(std::move(*value));
        }
        return QVariant(list);
    }
    case QJsonValue::Object: {
        QVariantMap map;
        const QJsonObject object = json.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            auto value = fromJson(it.value());
            if (!value)
                return std::nullopt;
            map.insert(it.key(), std::move(*value));
        }
        return QVariant(map);
    }
    default:
        // A JSON null ends here and so makes the list or map around it malformed.
        return std::nullopt;
    }
}

QString escapeLine(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // The backslash must be escaped too, or a string holding a backslash followed by n would
        // come back with a line break in it.
        if (u == '\\')
            out += QLatin1String("\\\\");
        else if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7F || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString unescapeLine(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\\') || i + 1 == text.size()) {
            out += c;
            continue;
        }
        const QChar next = text.at(++i);
        switch (next.unicode()) {
        case 'n':
            out += QLatin1Char('\n');
            break;
        case 'r':
            out += QLatin1Char('\r');
            break;
        case 't':
            out += QLatin1Char('\t');
            break;
        case 'u': {
            bool ok = false;
            const uint code = i + 4 < text.size() ? text.mid(i + 1, 4).toUInt(&ok, 16) : 0;
            if (ok) {
                out += QChar(char16_t(code));
                i += 4;
            } else {
                out += QLatin1String("\\u");
            }
            break;
        }
        default: // "\\" and anything unknown: the character itself
            out += next;
        }
    }
    return out;
}

} // namespace

QSettings::Format format() {
    // The static makes the registration happen once, even when several threads call first; each
    // further registerFormat call would use up one of the few custom formats QSettings has.
    static const QSettings::Format registered =
        QSettings::registerFormat(QStringLiteral("conf"), &read, &write, Qt::CaseSensitive);
    return registered;
}

QString encodeKey(const QString& key) {
    QString out;
    const QByteArray utf8 = key.toUtf8();
    const qsizetype n = utf8.size();
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8.at(i));
        const bool edge = i == 0 || i == n - 1;
        // These characters would be misread in a key: = ends it, / separates groups in QSettings,
        // % starts an escape, read trims spaces at the ends, and it skips lines that start with [,
        // ; or #. So a=b becomes a%3Db, while a space in the middle stays.
        const bool special = c < 0x20 || c == 0x7F || c == '%' || c == '=' || c == '/' || c == '\\' ||
                             (edge && c == ' ') || (i == 0 && (c == '[' || c == ';' || c == '#'));
        if (special)
            out += QStringLiteral("%%1").arg(int(c), 2, 16, QLatin1Char('0')).toUpper();
        else if (c < 0x80)
            out += QLatin1Char(char(c));
        else {
            // A run of UTF-8 bytes: copy the whole character.
            qsizetype j = i + 1;
            // Continuation bytes have the form 10xxxxxx, so j stops at the first byte of the next
            // character. Afterwards i is set to the last byte copied, because the loop adds one.
            while (j < n && (static_cast<unsigned char>(utf8.at(j)) & 0xC0) == 0x80)
                ++j;
            out += QString::fromUtf8(utf8.constData() + i, j - i);
            i = j - 1;
        }
    }
    return out;
}

QString decodeKey(const QString& encoded) {
    if (!encoded.contains(QLatin1Char('%')))
        return encoded;
    return QString::fromUtf8(QByteArray::fromPercentEncoding(encoded.toUtf8()));
}

QString encodeValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QString:
        return taggedString(value.toString());
    case QMetaType::Bool:
        return tag("Bool", value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
    case QMetaType::LongLong:
        return tag("Integer", QString::number(value.toLongLong()));
    case QMetaType::ULongLong:
        return tag("Integer", QString::number(value.toULongLong()));
    case QMetaType::Double:
        return tag("Real", realText(value.toDouble()));
    case QMetaType::QByteArray:
        return tag("Data", QString::fromLatin1(value.toByteArray().toBase64()));
    case QMetaType::QDateTime:
        // Stored in UTC, so the instant doesn't depend on the time zone of the reading machine.
        // The zone of the value isn't kept; decodeValue returns UTC as well.
        return tag("Date", value.toDateTime().toUTC().toString(Qt::ISODateWithMs));
    case QMetaType::QVariantList:
        return tag("Json",
                   QString::fromUtf8(QJsonDocument(jsonOf(value).toArray()).toJson(QJsonDocument::Compact)));
    case QMetaType::QVariantMap:
        return tag("Json",
                   QString::fromUtf8(QJsonDocument(jsonOf(value).toObject()).toJson(QJsonDocument::Compact)));
    default:
        // A type without a case, such as a plain int, gives an empty text, which reads back as an
        // empty string; this is why the value must be normalized first.
        return {};
    }
}

std::optional<QVariant> decodeValue(const QString& text) {
    if (!text.startsWith(QLatin1Char('@')))
        return QVariant(text);
    if (text.startsWith(QLatin1String("@@")))
        return QVariant(text.mid(1));
    // The name ends at the first ( and the payload at the final ), so a payload may hold
    // parentheses of its own. For @Integer(-5), open is 8, the name is the 7 characters from 1 and
    // the payload the 2 characters from 9.
    const qsizetype open = text.indexOf(QLatin1Char('('));
    if (open < 0 || !text.endsWith(QLatin1Char(')')))
        return std::nullopt;
    const QString name = text.mid(1, open - 1);
    const QString payload = text.mid(open + 1, text.size() - open - 2);
    if (name == QLatin1String("Bool")) {
        if (payload == QLatin1String("true"))
            return QVariant(true);
        if (payload == QLatin1String("false"))
            return QVariant(false);
        return std::nullopt;
    }
    if (name == QLatin1String("Integer"))
        return parseInteger(payload);
    if (name == QLatin1String("Real")) {
        if (auto d = parseReal(payload))
            return QVariant(*d);
        return std::nullopt;
    }
    if (name == QLatin1String("Data")) {
        // Without the strict option Qt skips characters outside the Base64 alphabet, and a damaged
        // entry would give wrong bytes instead of nullopt.
        auto decoded =
            QByteArray::fromBase64Encoding(payload.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
            return std::nullopt;
        return QVariant(decoded.decoded);
    }
    if (name == QLatin1String("Date")) {
        QDateTime date = QDateTime::fromString(payload, Qt::ISODateWithMs);
        if (!date.isValid())
            return std::nullopt;
        return QVariant(date.toUTC());
    }
    if (name == QLatin1String("Json")) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(payload.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError)
            return std::nullopt;
        if (document.isArray())
            return fromJson(document.array());
        if (document.isObject())
            return fromJson(document.object());
        return std::nullopt;
    }
    return std::nullopt;
}

bool read(QIODevice& device, QSettings::SettingsMap& map) {
    const QByteArray data = device.readAll();
    const QString text = QString::fromUtf8(data);
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        // CRLF line ends leave a \r here, which would become part of the value. A \r that belongs
        // to the value was written as an escape and isn't touched.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QStringView trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';')) ||
            trimmed.startsWith(QLatin1Char('#')) || trimmed.startsWith(QLatin1Char('[')))
            continue;
        // The first = separates, since encodeKey writes one inside a key as %3D, while a value may
        // hold more, as Base64 padding does.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = line.left(equals).trimmed().toString();
        if (key.isEmpty())
            continue;
        // The value isn't trimmed, because spaces at the ends of a string are written as they are.
        const QString value = unescapeLine(line.mid(equals + 1));
        if (auto decoded = decodeValue(value)) {
            // When a key appears twice, the later line wins.
            map.insert(key, *decoded);
        } else {
            devlog::error(
                QStringLiteral("User defaults file holds a malformed value for the key %1").arg(key));
            // Keeps the entry as a string. A text such as @Integer(x) is then written back as
            // @@Integer(x) and is an ordinary string from then on.
            map.insert(key, value);
        }
    }
    return true;
}

bool write(QIODevice& device, const QSettings::SettingsMap& map) {
    // The leading ; makes read skip this line as a comment.
    QByteArray out = "; Nightloom user defaults: one key=value per line; typed values read @Type(...)\n";
    for (auto it = map.begin(); it != map.end(); ++it) {
        out += it.key().toUtf8();
        out += '=';
        out += escapeLine(encodeValue(it.value())).toUtf8();
        out += '\n';
    }
    // A short write counts as a failure, as does the -1 that a device returns on an error.
    return device.write(out) == out.size();
}

} // namespace nl::defaults_file
