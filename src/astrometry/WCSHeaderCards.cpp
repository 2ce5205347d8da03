#include "astrometry/WCSHeaderCards.h"

#include "foundation/NLFConsole.h"
#include "foundation/NumberScanner.h"

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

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

// The text of the quoted string value of the first card with the prefix, without its trailing
// blanks; none when there is no such card or no quoted value.
std::optional<QString> stringValue(QStringView text, QStringView prefix) {
    const qsizetype offset = cardOffset(text, prefix);
    if (offset < 0)
        return std::nullopt;
    const QStringView card = text.mid(offset + prefix.size(), kCardLength - prefix.size());
    const qsizetype open = card.indexOf(QLatin1Char('\''));
    if (open < 0 || !card.left(open).trimmed().isEmpty())
        return std::nullopt;
    const qsizetype close = card.indexOf(QLatin1Char('\''), open + 1);
    if (close < 0)
        return std::nullopt;
    QString value = card.mid(open + 1, close - open - 1).toString();
    while (value.endsWith(QLatin1Char(' ')))
        value.chop(1);
    return value;
}

// The parameter number m of a "PVi_m   =" card of axis i (primary description, i of one digit),
// or none.
std::optional<int> projectionParameter(QStringView card, int axis) {
    const QString start = QStringLiteral("PV%1_").arg(axis);
    if (!card.startsWith(start))
        return std::nullopt;
    qsizetype i = start.size();
    int m = 0;
    const qsizetype digitsStart = i;
    while (i < 8 && card.size() > i && card[i].isDigit())
        m = m * 10 + card[i++].digitValue();
    if (i == digitsStart)
        return std::nullopt;
    while (i < 8 && card.size() > i && card[i] == QLatin1Char(' '))
        ++i;
    if (i != 8 || card.mid(8, 2) != QLatin1String("= "))
        return std::nullopt;
    return m;
}

// One console note per distinct repaired header: headers are parsed again whenever a solution is
// read, and the note is worth seeing once. Bounded: past the limit the set starts over.
bool firstRepairOf(const QString& text) {
    static std::mutex lock;
    static std::unordered_set<std::size_t> seen;
    constexpr std::size_t kLimit = 4096;
    const std::size_t key = qHash(text);
    std::lock_guard guard(lock);
    if (seen.size() >= kLimit)
        seen.clear();
    return seen.insert(key).second;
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

QString adjustSCAMPHeader(const QString& text) {
    // Axes of a gnomonic projection with SIP polynomials.
    std::set<int> sipAxes;
    if (hasCard(text, u"A_ORDER =") || hasCard(text, u"B_ORDER =")) {
        for (int axis : {1, 2}) {
            const auto type = stringValue(text, QStringLiteral("CTYPE%1  = ").arg(axis));
            if (type && type->contains(QLatin1String("-TAN")) && type->endsWith(QLatin1String("-SIP")))
                sipAxes.insert(axis);
        }
    }
    if (sipAxes.empty())
        return text;
    // The PV cards of those axes by parameter number, card offsets in text order.
    std::map<int, std::set<int>> parameters;
    std::vector<qsizetype> offsets;
    for (qsizetype offset = 0; offset + 10 <= text.size(); offset += kCardLength) {
        const QStringView card = QStringView(text).mid(offset, std::min(kCardLength, text.size() - offset));
        for (int axis : sipAxes) {
            if (const auto m = projectionParameter(card, axis)) {
                parameters[axis].insert(*m);
                offsets.push_back(offset);
            }
        }
    }
    if (offsets.empty())
        return text;
    // The radial terms of the polynomial (3, 11, 23, 39) below its highest term mean the cards
    // describe something SIP cannot stand in for: left as they are.
    for (const auto& [axis, ms] : parameters) {
        const int highest = *ms.rbegin();
        for (int radial : {3, 11, 23, 39})
            if (radial < highest && ms.contains(radial))
                return text;
    }
    QString result = text;
    for (auto offset = offsets.rbegin(); offset != offsets.rend(); ++offset)
        result.remove(*offset, std::min(kCardLength, result.size() - *offset));
    if (firstRepairOf(text))
        NLFConsole::sharedConsole()->log(
            QStringLiteral("wcs"),
            QStringLiteral("Removed %d redundant PV distortion cards of a TAN-SIP header; the SIP "
                           "polynomials describe the distortion"),
            qint64(offsets.size()));
    return result;
}

} // namespace nl::wcsheader
