/*
 * Parses and formats the header attribute texts. The parsers walk a NumberScanner through the
 * text, and most of them rely on scanSeparator() between numbers. They differ in how they treat
 * leftovers: unsignedFields() and parseBlockList() report them through an optional flag, while the
 * other parsers ignore whatever follows the values they need. The formatters write numbers that
 * read back unchanged.
 */
#include "image/kxif/HeaderValues.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <QStringList>

namespace nl::headervalues {

bool scanSeparator(NumberScanner& scanner, QChar separator) {
    // Saved before the white space is skipped, so that a failed attempt undoes that skip too.
    const qsizetype saved = scanner.position();
    scanner.skipWhitespace();
    const QStringView rest = scanner.rest();
    qsizetype n = 0;
    while (n < rest.size() && rest[n] == separator)
        ++n;
    if (n == 0) {
        scanner.setPosition(saved);
        return false;
    }
    scanner.setPosition(scanner.position() + n);
    return true;
}

std::vector<std::uint64_t> unsignedFields(QStringView text, bool* complete) {
    std::vector<std::uint64_t> fields;
    NumberScanner scanner(text);
    std::uint64_t value = 0;
    bool ok = true;
    while (true) {
        if (!scanner.scanUInt64(value)) {
            // Reached for an empty text and after a trailing ":", so "640:480:" returns both
            // numbers but counts as incomplete.
            ok = false;
            break;
        }
        fields.push_back(value);
        if (!scanSeparator(scanner, u':'))
            break;
    }
    scanner.skipWhitespace();
    if (complete)
        *complete = ok && scanner.atEnd();
    return fields;
}

std::optional<CompressionValue> parseCompressionValue(const QString& text) {
    // An empty name is the uncompressed codec's.
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0)
        return std::nullopt;
    CompressionValue value;
    value.codecName = text.left(colon);
    // The rest keeps its ":", so scanSeparator() can consume it together with any repeats.
    NumberScanner scanner(QStringView(text).mid(colon));
    if (!scanSeparator(scanner, u':') || !scanner.scanUInt64(value.uncompressedLength))
        return std::nullopt;
    // Read into a separate variable so that a missing or unreadable item size leaves the default
    // of 1 and does not reject the value. An explicit 0 is passed on as read, so code that divides
    // by it must check first.
    std::uint64_t itemSize = 0;
    if (scanSeparator(scanner, u':') && scanner.scanUInt64(itemSize))
        value.itemSize = itemSize;
    return value;
}

std::optional<LocationValue> parseLocationValue(const QString& text) {
    // Unlike a codec name, the kind may not be empty, so a ":" at the very start is rejected as
    // well.
    const qsizetype colon = text.indexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    LocationValue value;
    value.kind = text.left(colon);
    NumberScanner scanner(QStringView(text).mid(colon));
    if (!scanSeparator(scanner, u':') || !scanner.scanUInt64(value.position))
        return std::nullopt;
    if (!scanSeparator(scanner, u':') || !scanner.scanUInt64(value.length))
        return std::nullopt;
    return value;
}

std::vector<BlockLengths> parseBlockList(const QString& text, bool* wellFormed) {
    std::vector<BlockLengths> blocks;
    NumberScanner scanner(text);
    bool ok = true;
    scanner.skipWhitespace();
    // Pairs read before a malformed one stay in the result, so callers that need the whole list
    // must look at the flag. A text ending directly after a ":" still counts as well formed,
    // because the loop ends there with ok set.
    while (!scanner.atEnd()) {
        BlockLengths block;
        if (!scanner.scanUInt64(block.compressedLength) || !scanSeparator(scanner, u',') ||
            !scanner.scanUInt64(block.uncompressedLength)) {
            ok = false;
            break;
        }
        blocks.push_back(block);
        if (!scanSeparator(scanner, u':')) {
            scanner.skipWhitespace();
            ok = scanner.atEnd();
            break;
        }
    }
    if (wellFormed)
        *wellFormed = ok;
    return blocks;
}

QString blockListString(const std::vector<BlockLengths>& blocks) {
    // An empty list gives an empty text, which parseBlockList() accepts as a well-formed empty
    // list.
    QStringList parts;
    parts.reserve(qsizetype(blocks.size()));
    for (const BlockLengths& block : blocks)
        parts.append(QString::number(block.compressedLength) + u',' +
                     QString::number(block.uncompressedLength));
    return parts.join(u':');
}

QString floatText(float value) {
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char text[64];
    // std::to_chars writes no terminator, so one byte is held back for the zero that strtod and
    // fromLatin1 need.
    auto written = std::to_chars(text, text + sizeof text - 1, value);
    *written.ptr = '\0';
    // The shortest float text could in principle lie so close to the middle between two floats
    // that a reader going through double lands on the other one; the double's own shortest text
    // is exact for both.
    if (float(std::strtod(text, nullptr)) != value) {
        written = std::to_chars(text, text + sizeof text - 1, double(value));
        *written.ptr = '\0';
    }
    return QString::fromLatin1(text);
}

QString boundsText(float low, float high) {
    // Written as a negation so that a NaN high is replaced too. Equal bounds of 1 become "1:2". At
    // 1e10 neighbouring floats lie 1024 apart, so adding 1 rounds back to low and the next float
    // is taken. A low that is not finite leaves both bounds as given.
    if (!(high > low) && std::isfinite(low)) {
        high = float(double(low) + 1);
        if (!(high > low))
            high = std::nextafter(low, std::numeric_limits<float>::infinity());
    }
    return floatText(low) + u':' + floatText(high);
}

std::optional<std::pair<double, double>> parseRealPair(const QString& text) {
    NumberScanner scanner(text);
    double low = 0;
    double high = 0;
    if (!scanner.scanDouble(low, true) || !scanSeparator(scanner, u':') || !scanner.scanDouble(high, true))
        return std::nullopt;
    return std::make_pair(low, high);
}

std::optional<Rect> parseRect(const QString& text) {
    double n[4] = {};
    int found = 0;
    NumberScanner scanner(text);
    // Where no number starts, one character is skipped and the scan is tried again, so braces,
    // commas and other text between the numbers are not checked. Anything after the fourth number
    // is ignored.
    while (found < 4 && !scanner.atEnd()) {
        double number = 0;
        if (scanner.scanDouble(number))
            n[found++] = number;
        else
            scanner.setPosition(scanner.position() + 1);
    }
    if (found < 4)
        return std::nullopt;
    return Rect::make(n[0], n[1], n[2], n[3]);
}

} // namespace nl::headervalues
