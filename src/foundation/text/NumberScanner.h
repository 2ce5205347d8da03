#pragma once

// NumberScanner: reads numbers from the start of a text the way metadata texts and typed values
// are read everywhere in the program: leading white space and line breaks are skipped, the
// longest number is taken, "." is always the decimal separator (never the locale's), and what
// follows the number is left for the caller. Only ASCII digits count; hexadecimal forms are not
// numbers.
//
// A plain value over a text view; the caller keeps the text alive. Any thread may use its own.

#include <cstdint>

#include <QStringView>

namespace nl {

class NumberScanner {
public:
    explicit NumberScanner(QStringView text) : m_text(text) {}

    // The position of the next character to read and the text after it.
    qsizetype position() const { return m_position; }
    void setPosition(qsizetype position) { m_position = position; }
    QStringView rest() const { return m_text.mid(m_position); }
    bool atEnd() const { return m_position >= m_text.size(); }

    // A signed decimal integer with an optional sign. Values beyond the 64-bit range give the
    // nearest limit. False (position unchanged) when no digit follows the white space.
    bool scanInt64(std::int64_t& value);

    // An unsigned decimal integer with an optional "+". Values beyond the range give the largest
    // value. A leading "-" is no unsigned number: false.
    bool scanUInt64(std::uint64_t& value);

    // A decimal floating-point number: optional sign, digits with an optional fraction (".5" and
    // "5." count), then an optional exponent ("e" or "E", optional sign, digits) that is read only
    // when digits follow it. Too large magnitudes give an infinity, too small ones zero.
    // With `allowSpecial`, also "nan", "inf" and "infinity" (any case, optionally signed).
    bool scanDouble(double& value, bool allowSpecial = false);
    bool scanFloat(float& value, bool allowSpecial = false);

    // Skips white space and line breaks.
    void skipWhitespace();

private:
    // The length of the decimal number starting at `start`, or 0.
    qsizetype decimalLength(qsizetype start) const;
    // The length of "nan", "inf" or "infinity" (optionally signed) at `start`, or 0.
    qsizetype specialLength(qsizetype start) const;
    template <typename T>
    bool scanFloating(T& value, bool allowSpecial);

    QStringView m_text;
    qsizetype m_position = 0;
};

} // namespace nl
