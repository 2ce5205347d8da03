#include "foundation/formatters/Sexagesimal.h"

#include "foundation/text/NumberScanner.h"
#include "foundation/text/NumberText.h"

#include <algorithm>
#include <cmath>

namespace nl::sexagesimal {

int clampDecimals(int decimals) {
    return std::clamp(decimals, 0, 6);
}

Parts split(double value, int decimals) {
    Parts parts;
    parts.whole = (long long)value;
    const double minutes = (value - double(parts.whole)) * 60;
    parts.minutes = int(minutes);
    const double step = std::pow(10.0, -decimals);
    parts.seconds = std::floor((minutes - parts.minutes) * 60 / step + 0.5) * step;
    if (parts.seconds >= 60) {
        parts.seconds -= 60;
        parts.minutes += 1;
        if (parts.minutes >= 60) {
            parts.minutes = 0;
            parts.whole += 1;
        }
    }
    return parts;
}

QString secondsText(double seconds, int decimals) {
    // Printed at double precision: the seconds are already rounded to `decimals`, and a float
    // (about 7 digits) would change the sixth decimal and turn 59.999999 into 60.000000.
    const int width = decimals < 1 ? 2 : decimals + 3;
    return number_text::fixed(seconds, decimals).rightJustified(width, QLatin1Char('0'));
}

bool read(QStringView text, QStringView separators, Reading& reading) {
    reading = Reading();
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (reading.count < 3) {
        while (i < n && separators.contains(text[i]))
            ++i;
        if (i >= n)
            break;
        qsizetype end = i;
        while (end < n && !separators.contains(text[end]))
            ++end;
        const QStringView piece = text.mid(i, end - i);
        i = end;
        NumberScanner scanner(piece);
        double number = 0;
        if (!scanner.scanDouble(number))
            return false;
        if (reading.count == 0)
            reading.firstPiece = piece;
        reading.numbers[reading.count++] = number;
        if (!scanner.atEnd())
            break;
    }
    return true;
}

} // namespace nl::sexagesimal
