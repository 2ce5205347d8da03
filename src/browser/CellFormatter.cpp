/*
 * Turns one value of a version into the one-line text of a list cell, picked by the column's type
 * number. text() calls valueText(), whose switch reads the version, and then folds the result into
 * a single line. Numbers that may be missing pass through formatted() or printed(), which leave
 * the cell empty. alignment() has its own switch over the same type numbers, so a new numeric
 * column needs a case in both.
 */
#include "browser/CellFormatter.h"

#include "foundation/text/DateExtensions.h"
#include "foundation/text/StringExtensions.h"
#include "image/MOImage.h"
#include "model/MOAlbum.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOSourceFolder.h"
#include "model/MOVersion.h"

#include <algorithm>

namespace nl::browser {

namespace {

// Compared exactly, which works because -999 has an exact double value. A value that was scaled or
// converted first would no longer match and would be printed.
constexpr double Missing = -999.0;

QString formatted(double value, const Formatter& formatter) {
    return value == Missing ? QString() : formatter.stringForObjectValue(value);
}

// The format goes to a varargs call unchecked, so it must hold exactly one conversion for a
// double, such as "%.2f".
QString printed(double value, const char* format) {
    return value == Missing ? QString() : QString::asprintf(format, value);
}

} // namespace

CellFormatter::CellFormatter() {
    // The unit is part of a formatter's state, so lengths and areas need a LengthFormatter each.
    m_millimetres.setUnit(QStringLiteral("mm"));
    m_squareMillimetres.setUnit(QStringLiteral("mm²"));
}

QString CellFormatter::dateText(const MOVersion& version) {
    return astronomy::stringFromDateValue(version.exposureDate());
}

QString CellFormatter::text(const MOVersion& version, int type) const {
    return foundation::singleLineText(valueText(version, type));
}

QString CellFormatter::valueText(const MOVersion& version, int type) const {
    switch (type) {
    case 0:
        return version.name();
    case 3: {
        static const QString stars = QStringLiteral("★★★★★");
        // The rating is cut to a whole number and then clamped: 3 gives three stars, 9 gives five,
        // and -999 gives none.
        return stars.left(std::clamp(int(version.rating()), 0, 5));
    }
    case 4:
        return version.status();
    case 5:
        // Weight is stored as a fraction and shown as a whole percentage, so 0.256 reads "26%".
        return QString::asprintf("%.0f%%", version.weight() * 100);
    case 6:
        return version.imageType();
    case 8:
        return formatted(version.exposureDuration(), m_duration);
    case 9:
        return QString::asprintf("%d x %d", int(version.binningWidth()), int(version.binningHeight()));
    case 10:
        return QString::asprintf("%d x %d", int(version.canvasWidth()), int(version.canvasHeight()));
    case 11:
        return version.filterName();
    case 12: {
        const double w = version.pixelWidth();
        const double h = version.pixelHeight();
        // Both sizes must be above 0, which also rules out the missing value -999 without a test
        // of its own.
        return w > 0 && h > 0 ? QString::asprintf("%.1f x %.1f", w, h) : QString();
    }
    case 13:
        return formatted(version.temperature(), m_temperature);
    case 14:
        return version.constellationAbbreviation(); // empty outside 1 to 88
    case 15:
        return formatted(version.rightAscension(), m_rightAscension);
    case 16:
        return formatted(version.declination(), m_declination);
    case 17:
        return formatted(version.azimuth(), m_angle);
    case 18:
        return formatted(version.altitude(), m_angle);
    case 19:
        return version.telescopeName();
    case 20:
        return formatted(version.focalLength(), m_millimetres);
    case 21:
        return formatted(version.apertureDiameter(), m_millimetres);
    case 22:
        return formatted(version.apertureArea(), m_squareMillimetres);
    case 23:
        return version.cameraName();
    case 24:
        return version.guiderName();
    case 25:
        return version.observerName();
    case 26:
        return version.observatoryName();
    case 27: {
        const auto master = version.master();
        const auto file = master ? master->file() : nullptr;
        return file ? astronomy::localStringFromDateValue(file->createdDate()) : QString();
    }
    case 28:
        return printed(version.isoSpeed(), "%.0f");
    case 29:
        return printed(version.pedestal(), "%.0f");
    case 30:
        return printed(version.gain(), "%.2f");
    case 31:
        return formatted(version.rotatorAngle(), m_angle);
    case 32:
        return printed(version.masterMedian(), "%.2f");
    case 33: {
        const double hfd = version.masterHFD();
        // An HFD of 0 counts as not measured and leaves the cell empty. The missing value -999 is
        // caught by printed() below.
        if (hfd == 0 || IsCalibrationImageType(version.imageType()))
            return {};
        return printed(hfd, "%.2f");
    }
    case 34: {
        const auto album = version.album();
        return album ? album->name() : QString();
    }
    case 35: {
        const auto master = version.master();
        const auto folder = master ? master->sourceFolder() : nullptr;
        return folder ? folder->path() : QString();
    }
    case 36:
        return version.objectName();
    // Types 1, 2 and 7 have no case and end here, as do numbers outside the table.
    default:
        return {};
    }
}

// Depends on the type alone, so a column keeps its side whatever its cells hold. Pairs such as "1
// x 1" and the coordinates 15 to 18 take the left-aligned default.
Qt::Alignment CellFormatter::alignment(int type) {
    switch (type) {
    case 5:
    case 8:
    case 13:
    case 20:
    case 21:
    case 22:
    case 28:
    case 29:
    case 30:
    case 31:
    case 32:
    case 33:
        return Qt::AlignRight | Qt::AlignVCenter;
    default:
        return Qt::AlignLeft | Qt::AlignVCenter;
    }
}

} // namespace nl::browser
