#pragma once

// The text and alignment of one list cell: a version's value in a column (ColumnTable.h).
//
// One CellFormatter holds every formatter the columns need, each made once with the user's
// settings of the moment (units and decimals from the user defaults), so the list makes a new
// one on each reload and every cell of that reload reads the same settings.
//
// - A numeric value equal to -999 (a missing value) gives an empty cell; so do a constellation
//   outside 1 to 88, a pixel size that is not above 0 in both directions, and a missing album,
//   master or source folder. A rating is read as 0 to 5 stars whatever is stored.
// - The HFD of a calibration frame ("Bias", "Dark", "Flat" and their "Master" kinds, whole names
//   only) is not shown.
// - A cell is one line: a line break in a value (a file name holding a newline) shows as "↵"
//   (foundation::singleLineText), as the grid's titles do.
// - Number columns are right-aligned, also when empty; the rest are left-aligned.
//
// Used on one thread at a time (the list's: main).

#include "foundation/formatters/AngleFormatter.h"
#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/DurationFormatter.h"
#include "foundation/formatters/LengthFormatter.h"
#include "foundation/formatters/RightAscensionFormatter.h"
#include "foundation/formatters/TemperatureFormatter.h"

#include <QString>

namespace nl {
class MOVersion;
}

namespace nl::browser {

class CellFormatter {
public:
    CellFormatter();

    // The cell's text for the column type (empty for types without text: badges, label, the
    // date outside the first column, anything outside the table).
    QString text(const MOVersion& version, int type) const;
    // The exposure date of the first column, "yyyy-MM-dd HH:mm:ss" in UTC; empty without one.
    static QString dateText(const MOVersion& version);
    static Qt::Alignment alignment(int type);

private:
    QString valueText(const MOVersion& version, int type) const;

    DurationFormatter m_duration;
    TemperatureFormatter m_temperature;
    RightAscensionFormatter m_rightAscension;
    DeclinationFormatter m_declination;
    AngleFormatter m_angle;
    LengthFormatter m_millimetres;
    LengthFormatter m_squareMillimetres;
};

} // namespace nl::browser
