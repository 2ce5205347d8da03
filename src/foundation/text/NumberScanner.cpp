/*
 * Scans numbers from a text at a moving position. Each scan skips white space, then either
 * succeeds, stores the value and leaves the position just past the number, or fails and puts back
 * the old position with the caller's value untouched. Integers are accumulated digit by digit and
 * saturate at the ends of their range. Floating-point numbers are first measured as a token and
 * then converted, independently of the user's locale.
 */
#include "foundation/text/NumberScanner.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

#include <QChar>

namespace nl {
namespace {

// Only ASCII digits count; QChar::isDigit would also accept those of other scripts, which neither
// the digit arithmetic nor the narrowing to char in convert() could handle.
bool isDigit(QChar c) {
    return c.unicode() >= u'0' && c.unicode() <= u'9';
}

// Reads the run of decimal digits starting at i, leaving i just past it. Past
// limit the result saturates at limit; the remaining digits are still consumed.
std::uint64_t accumulateDigits(QStringView text, qsizetype& i, std::uint64_t limit) {
    std::uint64_t magnitude = 0;
    bool saturated = false;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        const unsigned digit = text[i].unicode() - u'0';
        if (saturated)
            continue;
        // Tests whether magnitude * 10 + digit would pass the limit, without computing it. With
        // limit 9223372036854775807 and magnitude 922337203685477580, a digit 7 still fits
        // exactly, while 8 saturates.
        if (magnitude > (limit - digit) / 10) {
            saturated = true;
            magnitude = limit;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    return magnitude;
}

// The "C" locale for strtod_l: the decimal separator never follows the user's locale.
locale_t cLocale() {
    // Created once and kept for the life of the process.
    static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    return locale;
}

double toDouble(const char* text) {
    return strtod_l(text, nullptr, cLocale());
}
// Parses straight to float; going through double would round twice.
float toFloat(const char* text) {
    return strtof_l(text, nullptr, cLocale());
}

template <typename T>
T convert(QStringView token) {
    // The token is ASCII by construction.
    char small[64];
    std::string large;
    char* buffer = small;
    // Up to 63 characters fit on the stack with their terminator; longer tokens use the heap
    // string.
    if (token.size() >= qsizetype(sizeof small)) {
        large.resize(std::size_t(token.size()) + 1);
        buffer = large.data();
    }
    for (qsizetype i = 0; i < token.size(); ++i)
        buffer[i] = char(token[i].unicode());
    // std::from_chars works from the end pointer, but strtod_l and strtof_l need the terminator.
    buffer[token.size()] = '\0';
    // A decimal number in range the quick way (correctly rounded, as strtod is); a sign "+",
    // the special words and numbers out of range through strtod.
    T value = 0;
    const char* end = buffer + token.size();
    const auto [last, error] = std::from_chars(buffer, end, value, std::chars_format::general);
    // The quick result counts only if the whole token was used. "+1.5" fails here because of its
    // plus, and "1e999" because it is out of range, for which strtod_l returns infinity.
    if (error == std::errc() && last == end)
        return value;
    if constexpr (std::is_same_v<T, float>)
        return toFloat(buffer);
    else
        return toDouble(buffer);
}

} // namespace

void NumberScanner::skipWhitespace() {
    while (m_position < m_text.size() && m_text[m_position].isSpace())
        ++m_position;
}

bool NumberScanner::scanInt64(std::int64_t& value) {
    const qsizetype saved = m_position;
    skipWhitespace();
    // Works on a copy of the position, so a sign without digits can be given up.
    qsizetype i = m_position;
    bool negative = false;
    if (i < m_text.size() && (m_text[i] == u'+' || m_text[i] == u'-')) {
        negative = m_text[i] == u'-';
        ++i;
    }
    if (i >= m_text.size() || !isDigit(m_text[i])) {
        m_position = saved;
        return false;
    }
    // The negative side reaches one further: 9223372036854775808 is the magnitude of the smallest
    // value.
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t magnitude = accumulateDigits(m_text, i, limit);
    m_position = i;
    // That magnitude doesn't fit a positive int64, so it maps directly to the minimum instead of
    // being negated. Saturated negative input ends up here as well.
    if (negative)
        value = magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(magnitude);
    else
        value = std::int64_t(magnitude);
    return true;
}

bool NumberScanner::scanUInt64(std::uint64_t& value) {
    const qsizetype saved = m_position;
    skipWhitespace();
    qsizetype i = m_position;
    // A minus is not accepted, so "-1" fails instead of wrapping around.
    if (i < m_text.size() && m_text[i] == u'+')
        ++i;
    if (i >= m_text.size() || !isDigit(m_text[i])) {
        m_position = saved;
        return false;
    }
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t magnitude = accumulateDigits(m_text, i, limit);
    m_position = i;
    value = magnitude;
    return true;
}

// Measures the longest decimal number at `start`, sign included, without moving the position; 0
// means there is none.
qsizetype NumberScanner::decimalLength(qsizetype start) const {
    qsizetype i = start;
    const qsizetype n = m_text.size();
    if (i < n && (m_text[i] == u'+' || m_text[i] == u'-'))
        ++i;
    qsizetype digits = 0;
    while (i < n && isDigit(m_text[i])) {
        ++i;
        ++digits;
    }
    if (i < n && m_text[i] == u'.') {
        qsizetype j = i + 1;
        qsizetype fraction = 0;
        while (j < n && isDigit(m_text[j])) {
            ++j;
            ++fraction;
        }
        // A point needs a digit on at least one side: "5." and ".5" both have length 2, while "."
        // has none.
        if (digits + fraction > 0) {
            i = j;
            digits += fraction;
        }
    }
    if (digits == 0)
        return 0;
    if (i < n && (m_text[i] == u'e' || m_text[i] == u'E')) {
        qsizetype j = i + 1;
        if (j < n && (m_text[j] == u'+' || m_text[j] == u'-'))
            ++j;
        // An exponent without digits is left unread: "1e+" has length 1.
        if (j < n && isDigit(m_text[j])) {
            while (j < n && isDigit(m_text[j]))
                ++j;
            i = j;
        }
    }
    return i - start;
}

qsizetype NumberScanner::specialLength(qsizetype start) const {
    qsizetype i = start;
    if (i < m_text.size() && (m_text[i] == u'+' || m_text[i] == u'-'))
        ++i;
    const QStringView tail = m_text.mid(i);
    // "infinity" comes before "inf", which would match first and leave "inity" in the text.
    for (const auto word : {u"infinity", u"inf", u"nan"}) {
        const QStringView w(word);
        if (tail.startsWith(w, Qt::CaseInsensitive))
            return i - start + w.size();
    }
    return 0;
}

template <typename T>
bool NumberScanner::scanFloating(T& value, bool allowSpecial) {
    const qsizetype saved = m_position;
    skipWhitespace();
    qsizetype length = decimalLength(m_position);
    // The special words are tried only when no decimal number is found.
    if (length == 0 && allowSpecial)
        length = specialLength(m_position);
    if (length == 0) {
        m_position = saved;
        return false;
    }
    value = convert<T>(m_text.mid(m_position, length));
    m_position += length;
    return true;
}

bool NumberScanner::scanDouble(double& value, bool allowSpecial) {
    return scanFloating(value, allowSpecial);
}

bool NumberScanner::scanFloat(float& value, bool allowSpecial) {
    return scanFloating(value, allowSpecial);
}

} // namespace nl
