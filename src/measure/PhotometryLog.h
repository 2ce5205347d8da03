#pragma once

// The photometry log: one console line (category "phot") per photometry result, after a header
// line written once per run of the program, so that the lines can be copied out as CSV.
//
// Any thread (the console queues its lines).

#include "foundation/math/Geometry.h"

#include <QString>

namespace nl {

class NLFConsole;

namespace photometry_log {

inline const QString category = QStringLiteral("phot");
inline const QString header =
    QStringLiteral("JD,Cpos,VPos,Cnpix (ann.),Vnpix (ann.),Cbkg (σ),Vbkg (σ),Cflux (σ),Vflux (σ),Cmag,Vmag");

// One result: the exposure's Julian date (0 without one), C's and V's positions, the photometry
// tool's texts, and C's magnitude with its error.
struct Entry {
    double jd = 0;
    Point c, v;
    QString cnpix, vnpix, cbkg, vbkg, cflux, vflux;
    double cmag = 0, cmagError = 0;
    QString vmag;
};

// The result's line, without the header.
QString line(const Entry& entry);
// Writes the header first when this run has not written it yet, then the line.
void write(const Entry& entry, NLFConsole& console);

} // namespace photometry_log
} // namespace nl
