/*
 * Expands a printf-style template over a list of QVariants in one pass from left to right.
 * stringWithFormat copies the plain text, parses each directive into a Directive, picks its
 * argument and hands both to the formatter for that conversion letter. The formatters first coerce
 * the argument (integerOf, realOf or describe), then build the digits or text, and last pad to the
 * width, so padding always sees the finished length. Apart from the running argument index, which
 * lives in one call, nothing is shared between directives.
 */
#include "platform/StringFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <QUrl>

namespace nl {
namespace {

struct Directive {
    bool left = false;  // "-"
    bool plus = false;  // "+"
    bool space = false; // " "
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1;  // -1: none given
    // Used by formatInteger only, when an unsigned conversion meets a negative value.
    int lengthBits = 32; // from the length modifier: 8, 16, 32 or 64
    char conversion = 0;
};

// Declared ahead because describe and describeList call each other for nested containers.
QString describe(const QVariant& value);

QString describeList(const QVariantList& list) {
    QStringList parts;
    for (const QVariant& item : list)
        parts.append(describe(item));
    return QLatin1Char('(') + parts.join(QLatin1String(", ")) + QLatin1Char(')');
}

// Chosen by the stored type, not by nullness: a null QString gives empty text, and only a QVariant
// without a type gives "(null)". Nested values come back through here, so a list holding 1 and "a"
// prints as (1, a), with no quotes around strings.
QString describe(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return QStringLiteral("(null)");
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
    case QMetaType::Char:
        return QString::number(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return QString::number(value.toULongLong());
    case QMetaType::Float:
    case QMetaType::Double:
        // The shortest digits that read back as the same double, so 0.1 prints as 0.1 and 3.0 as
        // 3.
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::QChar:
        return QString(value.toChar());
    case QMetaType::QDateTime:
        // Converted to UTC first, because the "+0000" in the pattern is literal text and would be
        // false for a local time.
        return value.toDateTime().toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
    case QMetaType::QUrl:
        return value.toUrl().toString();
    case QMetaType::QByteArray:
        return QLatin1Char('<') + QString::fromLatin1(value.toByteArray().toHex()) + QLatin1Char('>');
    case QMetaType::QStringList:
        return QLatin1Char('(') + value.toStringList().join(QLatin1String(", ")) + QLatin1Char(')');
    case QMetaType::QVariantList:
        return describeList(value.toList());
    // QVariantMap iterates in key order, so equal maps print alike: a=1 and b=2 give {a = 1; b =
    // 2;}.
    case QMetaType::QVariantMap: {
        QStringList parts;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            parts.append(it.key() + QLatin1String(" = ") + describe(it.value()) + QLatin1Char(';'));
        return QLatin1Char('{') + parts.join(QLatin1Char(' ')) + QLatin1Char('}');
    }
    // Types with a string conversion use it; for the others the type's name stands in for the
    // value.
    default:
        if (value.canConvert<QString>())
            return value.toString();
        return QString::fromLatin1(value.typeName());
    }
}

// Lets integerOf read these types with toULongLong, since values above the qint64 maximum would
// not survive toLongLong.
bool isUnsignedType(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

// The argument as an integer: (negative?, magnitude).
std::pair<bool, quint64> integerOf(const QVariant& value) {
    if (isUnsignedType(value))
        return {false, value.toULongLong()};
    switch (value.typeId()) {
    case QMetaType::Float:
    case QMetaType::Double: {
        // Drops the fraction toward zero as a C cast does, so -2.7 becomes (true, 2). The checks
        // below come before the casts because converting NaN or an out-of-range double to an
        // integer is undefined; such values become 0 or the nearest limit.
        const double d = std::trunc(value.toDouble());
        if (std::isnan(d))
            return {false, 0};
        if (d >= 1.8446744073709552e19)
            return {false, std::numeric_limits<quint64>::max()};
        if (d <= -9.2233720368547758e18)
            return {true, quint64(1) << 63};
        return d < 0 ? std::pair{true, quint64(-qint64(d))} : std::pair{false, quint64(d)};
    }
    case QMetaType::QChar:
        return {false, value.toChar().unicode()};
    case QMetaType::QString: {
        bool ok = false;
        const qint64 v = value.toString().trimmed().toLongLong(&ok);
        // Subtracting in unsigned arithmetic also works for the lowest qint64, whose negation
        // would overflow as a signed value; it gives 2^63.
        if (ok)
            return v < 0 ? std::pair{true, quint64(0) - quint64(v)} : std::pair{false, quint64(v)};
        // Second try for numbers between the qint64 and quint64 maxima, such as
        // "18446744073709551615". Text that is no integer counts as 0.
        const quint64 u = value.toString().trimmed().toULongLong(&ok);
        return {false, ok ? u : 0};
    }
    default: {
        const qint64 v = value.toLongLong();
        return v < 0 ? std::pair{true, quint64(0) - quint64(v)} : std::pair{false, quint64(v)};
    }
    }
}

// Strings are parsed after trimming, and text that is no number counts as 0.0.
double realOf(const QVariant& value) {
    if (value.typeId() == QMetaType::QString) {
        bool ok = false;
        const double d = value.toString().trimmed().toDouble(&ok); // QString::toDouble is locale-free
        return ok ? d : 0.0;
    }
    return value.toDouble();
}

// Pads with spaces only and never shortens: a body as long as the width or longer is returned
// whole. Zero padding is decided earlier, in paddedNumber.
QString padded(QString body, const Directive& directive) {
    const qsizetype missing = directive.width - body.size();
    if (missing <= 0)
        return body;
    if (directive.left)
        return body + QString(missing, QLatin1Char(' '));
    return QString(missing, QLatin1Char(' ')) + body;
}

// Sign or prefix, then digits; zero padding goes between the two.
QString paddedNumber(const QString& prefix, const QString& digits, const Directive& directive,
                     bool zeroAllowed) {
    const qsizetype missing = directive.width - prefix.size() - digits.size();
    // "-" wins over "0", as in C. For -42 and width 6, "%06d" gives -00042, while "%-06d" gives
    // -42 and three spaces.
    if (missing > 0 && !directive.left && directive.zero && zeroAllowed)
        return prefix + QString(missing, QLatin1Char('0')) + digits;
    return padded(prefix + digits, directive);
}

QString formatInteger(const QVariant& value, const Directive& directive) {
    auto [negative, magnitude] = integerOf(value);
    const char c = directive.conversion;
    const bool isSigned = c == 'd' || c == 'i';
    if (!isSigned && negative) {
        // Two's complement at the width of the length modifier, as the C conversion reads it.
        quint64 bits = quint64(0) - magnitude;
        // A shift by 64 would be undefined, so the full width skips the mask. For -1, "%x" keeps
        // 32 bits and gives ffffffff, "%hhx" gives ff.
        if (directive.lengthBits < 64)
            bits &= (quint64(1) << directive.lengthBits) - 1;
        magnitude = bits;
        negative = false;
    }
    const int base = c == 'x' || c == 'X' || c == 'p' ? 16 : c == 'o' ? 8 : 10;
    char buffer[72];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, base);
    QString digits = QString::fromLatin1(buffer, result.ptr - buffer);
    if (c == 'X')
        digits = digits.toUpper();
    // As in C, zero with precision 0 has no digits at all; this must come before the octal prefix
    // below, which then still gives "0" for "%#.0o".
    if (directive.precision == 0 && magnitude == 0 && c != 'p')
        digits.clear();
    // Precision is a minimum digit count: "%.3d" of 7 gives 007. The cap of 4096 limits how many
    // zeros a template can ask for.
    if (directive.precision > digits.size())
        digits.prepend(QString(std::min(directive.precision, 4096) - digits.size(), QLatin1Char('0')));
    QString prefix;
    if (isSigned)
        prefix = negative          ? QStringLiteral("-")
                 : directive.plus  ? QStringLiteral("+")
                 : directive.space ? QStringLiteral(" ")
                                   : QString();
    if (c == 'p' || (directive.alternate && (c == 'x' || c == 'X') && magnitude != 0))
        prefix += c == 'X' ? QStringLiteral("0X") : QStringLiteral("0x");
    // Runs after the precision zeros, which may already supply the leading 0: "%#.3o" of 8 is 010,
    // not 0010.
    if (directive.alternate && c == 'o' && !digits.startsWith(QLatin1Char('0')))
        digits.prepend(QLatin1Char('0'));
    // A given precision turns the "0" flag off, so "%05.3d" of 7 is two spaces and 007.
    return paddedNumber(prefix, digits, directive, directive.precision < 0);
}

QString formatReal(double value, const Directive& directive) {
    const char c = directive.conversion;
    const bool upper = c == 'F' || c == 'E' || c == 'G' || c == 'A';
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss: "%f" of
    // -0.0 gives -0.000000. The digits are then made from the magnitude, keeping the sign in the
    // prefix where zero padding can follow it.
    const bool negative = std::signbit(value);
    const QString sign = negative          ? QStringLiteral("-")
                         : directive.plus  ? QStringLiteral("+")
                         : directive.space ? QStringLiteral(" ")
                                           : QString();
    const double magnitude = std::fabs(value);
    if (!std::isfinite(value)) {
        QString text = std::isnan(value) ? QStringLiteral("nan") : QStringLiteral("inf");
        // Infinity and NaN are padded with spaces even under the "0" flag.
        return paddedNumber(sign, upper ? text.toUpper() : text, directive, false);
    }
    // The cap and the buffer size belong together: the largest double has 309 digits before the
    // point, so fixed notation needs at most 309 + 1 + 1000 = 1310 characters. The error code of
    // to_chars is not looked at, so raising the cap means enlarging the buffer too.
    const int precision = std::min(directive.precision, 1000);
    std::vector<char> buffer(1400);
    std::to_chars_result result;
    switch (c) {
    case 'f':
    case 'F':
        result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                               std::chars_format::fixed, precision < 0 ? 6 : precision);
        break;
    case 'e':
    case 'E':
        result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                               std::chars_format::scientific, precision < 0 ? 6 : precision);
        break;
    case 'g':
    case 'G':
        result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                               std::chars_format::general, precision < 0 ? 6 : std::max(precision, 1));
        break;
    default: // a, A
        result = precision < 0 ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                                               std::chars_format::hex)
                               : std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                                               std::chars_format::hex, precision);
        break;
    }
    QString digits = QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
    if (directive.alternate && !digits.contains(QLatin1Char('.')) && (c == 'f' || c == 'F'))
        digits += QLatin1Char('.');
    QString prefix = sign;
    // to_chars writes hex floats without "0x"; as part of the prefix it stays ahead of any padding
    // zeros.
    if (c == 'a' || c == 'A')
        prefix += QStringLiteral("0x");
    if (upper) {
        digits = digits.toUpper();
        prefix = prefix.toUpper();
    }
    return paddedNumber(prefix, digits, directive, true);
}

QString formatCharacter(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString().left(1);
    case QMetaType::QChar:
        return QString(value.toChar());
    default: {
        const auto [negative, code] = integerOf(value);
        // Numbers outside the Unicode range become U+FFFD rather than being cut to fit.
        if (negative || code > 0x10FFFF)
            return QString(QChar::ReplacementCharacter);
        const char32_t ucs4 = char32_t(code);
        return QString::fromUcs4(&ucs4, 1);
    }
    }
}

QString formatText(const QVariant& value, const Directive& directive) {
    QString text;
    // Only "%s" decodes bytes as UTF-8; under "%@" the same QByteArray prints as hex in angle
    // brackets.
    if (directive.conversion == 's' && value.typeId() == QMetaType::QByteArray)
        text = QString::fromUtf8(value.toByteArray());
    else
        text = describe(value);
    // Precision is a maximum here, counted in QString units after decoding: "%.2@" of "abc" gives
    // ab. It is applied before padding, so the width still holds.
    if (directive.precision >= 0 && directive.precision < text.size())
        text.truncate(directive.precision);
    return padded(text, directive);
}

// Reads decimal digits at `i`; returns -1 when there are none. Large values are capped.
int readNumber(QStringView format, qsizetype& i) {
    if (i >= format.size() || !format.at(i).isDigit())
        return -1;
    int value = 0;
    while (i < format.size() && format.at(i).isDigit()) {
        // Capping at every digit keeps value * 10 within int however long the number is.
        value = std::min(value * 10 + (format.at(i).unicode() - '0'), 100000);
        ++i;
    }
    return value;
}

} // namespace

QString stringWithFormat(const QString& format, const QVariantList& arguments) {
    QString out;
    out.reserve(format.size() + 16 * arguments.size());
    const QStringView f(format);
    qsizetype nextArgument = 0;
    auto argumentAt = [&](qsizetype index) -> const QVariant* {
        return index >= 0 && index < arguments.size() ? &arguments.at(index) : nullptr;
    };

    qsizetype i = 0;
    while (i < f.size()) {
        const qsizetype percent = f.indexOf(QLatin1Char('%'), i);
        if (percent < 0) {
            out += f.mid(i);
            break;
        }
        out += f.mid(i, percent - i);
        qsizetype j = percent + 1;
        if (j >= f.size()) {
            out += QLatin1Char('%');
            break;
        }
        if (f.at(j) == QLatin1Char('%')) {
            out += QLatin1Char('%');
            i = j + 1;
            continue;
        }

        Directive directive;
        qsizetype position = -1;
        {
            // Looks ahead with a separate index, because digits here may be a position, a width or
            // a "0" flag. Only a following "$" makes them a position and moves j; in "%05d" j
            // stays, and the flag loop sees the 0.
            qsizetype k = j;
            const int n = readNumber(f, k);
            if (n > 0 && k < f.size() && f.at(k) == QLatin1Char('$')) {
                position = n - 1;
                j = k + 1;
            }
        }
        for (; j < f.size(); ++j) {
            const char16_t c = f.at(j).unicode();
            if (c == '-')
                directive.left = true;
            else if (c == '+')
                directive.plus = true;
            else if (c == ' ')
                directive.space = true;
            else if (c == '#')
                directive.alternate = true;
            else if (c == '0')
                directive.zero = true;
            else if (c != '\'')
                break;
        }
        auto takeStarArgument = [&]() -> int {
            // Stars take arguments from the same running index as values, and before the value:
            // "%*d" with 5 and 42 prints 42 in a width of 5. The clamp precedes the narrowing to
            // int and matches the cap in readNumber.
            const QVariant* value = argumentAt(nextArgument++);
            return value ? int(std::clamp<qint64>(value->toLongLong(), -100000, 100000)) : 0;
        };
        if (j < f.size() && f.at(j) == QLatin1Char('*')) {
            ++j;
            const int width = takeStarArgument();
            // A negative star width means left alignment, as in C: -6 acts like "-" with width 6.
            if (width < 0)
                directive.left = true;
            directive.width = std::abs(width);
        } else {
            directive.width = std::max(readNumber(f, j), 0);
        }
        if (j < f.size() && f.at(j) == QLatin1Char('.')) {
            ++j;
            if (j < f.size() && f.at(j) == QLatin1Char('*')) {
                ++j;
                const int precision = takeStarArgument();
                // A negative star precision counts as none given, so the conversion's default
                // applies.
                directive.precision = precision < 0 ? -1 : precision;
            } else {
                // A bare "." means precision 0, so -1 from readNumber is raised to 0.
                directive.precision = std::max(readNumber(f, j), 0);
            }
        }
        // Length modifiers.
        while (j < f.size()) {
            const char16_t c = f.at(j).unicode();
            if (c == 'h') {
                // The second h of "hh" finds 16 and turns it into 8.
                directive.lengthBits = directive.lengthBits == 16 ? 8 : 16;
            } else if (c == 'l' || c == 'q' || c == 'L' || c == 'z' || c == 't' || c == 'j') {
                directive.lengthBits = 64;
            } else {
                break;
            }
            ++j;
        }
        if (j >= f.size()) {
            out += f.mid(percent); // an unfinished conversion prints as written
            break;
        }
        // Non-ASCII characters become 0, which the test below rejects. A plain cast could turn one
        // into a valid letter: U+0164 would end up as "d".
        directive.conversion = char(f.at(j).unicode() < 128 ? f.at(j).unicode() : 0);
        const qsizetype end = j + 1;
        constexpr std::string_view known = "@diuxXofFeEgGaAscCSpn";
        if (directive.conversion == 0 || known.find(directive.conversion) == std::string_view::npos) {
            out += f.mid(percent, end - percent);
            i = end;
            continue;
        }
        // A positional argument leaves the running index alone: "%2$@ %@" with a and b prints "b
        // a".
        const QVariant* value = argumentAt(position >= 0 ? position : nextArgument++);
        // Set before the missing-argument check, whose continue would otherwise meet the same
        // directive again without end.
        i = end;
        if (!value)
            continue; // a missing argument prints nothing
        switch (directive.conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'p':
            out += formatInteger(*value, directive);
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            out += formatReal(realOf(*value), directive);
            break;
        case 'c':
        case 'C':
            out += padded(formatCharacter(*value), directive);
            break;
        // The argument has already been taken above, so later directives keep their places.
        case 'n':
            break; // never writes through an argument
        default:   // @, s, S
            out += formatText(*value, directive);
            break;
        }
    }
    return out;
}

} // namespace nl
