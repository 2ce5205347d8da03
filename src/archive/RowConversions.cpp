#include "archive/RowConversions.h"

#include "catalogs/JulianDate.h"
#include "foundation/text/NumberScanner.h"

#include <cmath>

#include <QLocale>

namespace nl::archive::conversions {

double number(QStringView text) {
    NumberScanner scanner(text);
    double value = 0;
    return scanner.scanDouble(value) && std::isfinite(value) ? value : 0;
}

std::int64_t integer(QStringView text) {
    NumberScanner scanner(text);
    std::int64_t value = 0;
    return scanner.scanInt64(value) ? value : 0;
}

QDateTime mjdDate(QStringView text) {
    return astronomy::dateFromMJD(number(text));
}

QSizeF sizeText(QStringView text) {
    NumberScanner scanner(text);
    double width = 0, height = 0;
    if (!scanner.scanDouble(width))
        return {0, 0};
    // Past the separators (blanks, commas) to the second number.
    while (!scanner.atEnd()) {
        const QChar c = scanner.rest().front();
        if (c.isDigit() || c == u'-' || c == u'+' || c == u'.')
            break;
        scanner.setPosition(scanner.position() + 1);
    }
    if (!scanner.scanDouble(height))
        height = 0;
    return {std::isfinite(width) ? width : 0, std::isfinite(height) ? height : 0};
}

std::optional<QSizeF> scalePair(QStringView text, double divisor) {
    const QSizeF size = sizeText(text);
    if (size.width() == 0 && size.height() == 0)
        return std::nullopt;
    return QSizeF(std::abs(size.width()) / divisor, std::abs(size.height()) / divisor);
}

QSizeF singleScale(QStringView text) {
    const double x = number(text);
    return {x, x};
}

QString decimalText(double value) {
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

} // namespace nl::archive::conversions
