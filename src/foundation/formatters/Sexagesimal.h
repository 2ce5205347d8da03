#pragma once

// The sexagesimal arithmetic shared by the right-ascension and declination formatters: splitting
// a non-negative value into whole units, minutes and rounded seconds with the carry, and reading
// up to three numbers from typed text split at separator characters.
//
// Stateless: every function may be called from any thread.

#include <QString>
#include <QStringView>

namespace nl::sexagesimal {

// Decimals of the seconds limited to 0 to 6.
int clampDecimals(int decimals);

struct Parts {
    long long whole = 0; // hours or degrees
    int minutes = 0;
    double seconds = 0;
};

// whole = the whole part of `value` (>= 0), minutes and seconds of the remainder, the seconds
// rounded to `decimals` (0 to 6) digits as floor(s / 10^-decimals + 0.5) * 10^-decimals; seconds
// that reach 60 carry into the minutes, and minutes that reach 60 into the whole units.
Parts split(double value, int decimals);

// The seconds as printf's "%02.0f" without decimals, else "%0<decimals+3>.<decimals>f", of the
// double value (never narrowed to a float, which would misprint the sixth decimal).
QString secondsText(double seconds, int decimals);

struct Reading {
    int count = 0; // pieces read, 0 to 3
    double numbers[3] = {0, 0, 0};
    QStringView firstPiece; // the first piece as split, empty when there is none
};

// Splits `text` at every character of `separators` (empty pieces skipped) and reads the number at
// the start of each of the first three pieces. A piece that holds more than its number ends the
// reading after it. False when a piece read does not begin with a number.
bool read(QStringView text, QStringView separators, Reading& reading);

} // namespace nl::sexagesimal
