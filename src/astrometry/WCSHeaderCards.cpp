#include "astrometry/WCSHeaderCards.h"

#include "foundation/NumberScanner.h"

#include <array>
#include <charconv>
#include <cmath>

namespace nl::wcsheader {

namespace {

const QString kSGPCreator = QStringLiteral("CREATOR = 'Sequence Generator");
const QString kASIAIRCreator = QStringLiteral("CREATOR = 'ZWO ASIAIR");
const QString kPixInsightComment = QStringLiteral("COMMENT  /Astrometric solution by PixInsight");

// 15 significant digits, locale-free, upper-case exponent, and a decimal point or an exponent so
// that FITS readers take the value as a real number.
QString valueText(double value) {
    std::array<char, 40> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general, 15);
    QString text = QString::fromLatin1(buffer.data(), result.ptr - buffer.data()).toUpper();
    if (!std::isfinite(value))
        return text;
    if (!text.contains(QLatin1Char('.'))) {
        const qsizetype exponent = text.indexOf(QLatin1Char('E'));
        if (exponent < 0)
            text.append(QLatin1String(".0"));
        else
            text.insert(exponent, QLatin1String(".0"));
    }
    return text;
}

QString padded(QString card) {
    if (card.size() < kCardLength)
        card.append(QString(kCardLength - card.size(), QLatin1Char(' ')));
    else
        card.truncate(kCardLength);
    return card;
}

// Replaces the card at `offset` (up to 80 characters of it) by `card`.
void replaceCard(QString& text, qsizetype offset, const QString& card) {
    text.replace(offset, std::min(kCardLength, text.size() - offset), card);
}

void removeCard(QString& text, QStringView prefix) {
    const qsizetype offset = cardOffset(text, prefix);
    if (offset >= 0)
        text.remove(offset, std::min(kCardLength, text.size() - offset));
}

bool positiveFinite(const std::optional<double>& value) {
    return value && std::isfinite(*value) && *value > 0;
}

} // namespace

qsizetype cardOffset(QStringView text, QStringView prefix) {
    if (prefix.isEmpty())
        return -1;
    for (qsizetype offset = 0; offset + prefix.size() <= text.size(); offset += kCardLength) {
        if (text.mid(offset, prefix.size()) == prefix)
            return offset;
    }
    return -1;
}

bool hasCard(QStringView text, QStringView prefix) {
    return cardOffset(text, prefix) >= 0;
}

std::optional<double> scanDoubleValue(QStringView text, QStringView prefix) {
    const qsizetype offset = cardOffset(text, prefix);
    if (offset < 0)
        return std::nullopt;
    const qsizetype start = offset + prefix.size();
    const qsizetype end = std::min(offset + kCardLength, text.size());
    QString field = text.mid(start, end - start).toString();
    // The number token ends at a blank or the comment slash; its D exponent reads as E.
    qsizetype i = 0;
    while (i < field.size() && field[i] == QLatin1Char(' '))
        ++i;
    for (qsizetype j = i; j < field.size() && field[j] != QLatin1Char(' ') && field[j] != QLatin1Char('/');
         ++j) {
        if (field[j] == QLatin1Char('D') || field[j] == QLatin1Char('d'))
            field[j] = QLatin1Char('E');
    }
    NumberScanner scanner(field);
    double value = 0;
    if (!scanner.scanDouble(value) || std::isinf(value))
        return std::nullopt;
    return value;
}

QString cardWithValue(QStringView prefix, double value) {
    const QString number = valueText(value);
    QString card = prefix.toString();
    // Fixed format: a value that fits ends in column 30 (after a 10-column "NAME    = ").
    if (prefix.size() == 10 && number.size() <= 20)
        card.append(QString(20 - number.size(), QLatin1Char(' ')));
    card.append(number);
    return padded(card);
}

bool updateDoubleValue(QString& text, QStringView prefix, double value) {
    const qsizetype offset = cardOffset(text, prefix);
    if (offset < 0)
        return false;
    replaceCard(text, offset, cardWithValue(prefix, value));
    return true;
}

bool scanAndMultiplyDoubleValue(QString& text, QStringView prefix, double factor) {
    const std::optional<double> value = scanDoubleValue(text, prefix);
    if (!value)
        return false;
    return updateDoubleValue(text, prefix, *value * factor);
}

QString adjustSGPHeader(const QString& text) {
    if (!hasCard(text, kSGPCreator))
        return text;
    QString result = text;
    if (!hasCard(result, u"CROTA2  =")) {
        const std::optional<double> angle = scanDoubleValue(result, u"ANGLE   = ");
        if (angle && std::isfinite(*angle))
            result.insert(cardOffset(result, u"ANGLE   = "), cardWithValue(u"CROTA2  = ", *angle));
    }
    if (!hasCard(result, u"CDELT1  =") && !hasCard(result, u"CDELT2  =")) {
        const std::optional<double> scale = scanDoubleValue(result, u"PIXSCALE= ");
        if (scale && std::isfinite(*scale)) {
            const qsizetype offset = cardOffset(result, u"PIXSCALE= ");
            result.insert(offset, cardWithValue(u"CDELT2  = ", *scale / 3600.0));
            result.insert(offset, cardWithValue(u"CDELT1  = ", *scale / 3600.0));
        }
    }
    result.replace(QLatin1String("RA---DEF"), QLatin1String("RA---TAN"));
    result.replace(QLatin1String("DEC--DEF"), QLatin1String("DEC--TAN"));
    return result;
}

QString adjustZWOASIAIRHeader(const QString& text) {
    if (!hasCard(text, kASIAIRCreator) || !hasCard(text, u"IMAGEW  =") || !hasCard(text, u"IMAGEH  ="))
        return text;
    const std::optional<double> naxis1 = scanDoubleValue(text, u"NAXIS1  = ");
    const std::optional<double> naxis2 = scanDoubleValue(text, u"NAXIS2  = ");
    const std::optional<double> imagew = scanDoubleValue(text, u"IMAGEW  = ");
    const std::optional<double> imageh = scanDoubleValue(text, u"IMAGEH  = ");
    if (!naxis1 || !naxis2 || !imagew || !imageh)
        return text;
    // A size of 0, a negative or a not-a-number one would give an infinite or meaningless factor.
    if (!positiveFinite(naxis1) || !positiveFinite(naxis2) || !positiveFinite(imagew) ||
        !positiveFinite(imageh))
        return text;
    const double factor = std::fmax(std::round(*naxis1 / *imagew), std::round(*naxis2 / *imageh));
    if (!std::isfinite(factor) || factor < 2)
        return text;
    QString result = text;
    for (const char16_t* prefix : {u"CRPIX1  = ", u"CRPIX2  = "}) {
        if (!scanAndMultiplyDoubleValue(result, prefix, factor))
            return text;
    }
    for (const char16_t* prefix : {u"CD1_1   = ", u"CD1_2   = ", u"CD2_1   = ", u"CD2_2   = "}) {
        if (!scanAndMultiplyDoubleValue(result, prefix, 1.0 / factor))
            return text;
    }
    return result;
}

QString adjustPIXINSIGHTHeader(const QString& text) {
    if (!hasCard(text, kPixInsightComment))
        return text;
    QString result = text;
    removeCard(result, u"PV1_1   =");
    removeCard(result, u"PV1_2   =");
    removeCard(result, u"REFSPLIN=");
    const std::optional<double> naxis2 = scanDoubleValue(result, u"NAXIS2  = ");
    const std::optional<double> crpix2 = scanDoubleValue(result, u"CRPIX2  = ");
    if (naxis2 && crpix2)
        updateDoubleValue(result, u"CRPIX2  = ", *naxis2 - *crpix2 - 1);
    if (!scanAndMultiplyDoubleValue(result, u"CD1_2   = ", -1) ||
        !scanAndMultiplyDoubleValue(result, u"CD2_2   = ", -1))
        return text;
    return result;
}

} // namespace nl::wcsheader
