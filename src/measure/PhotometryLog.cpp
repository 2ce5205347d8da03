#include "measure/PhotometryLog.h"

#include "foundation/console/NLFConsole.h"

#include <mutex>

#include <QStringList>

namespace nl::photometry_log {

QString line(const Entry& e) {
    return QStringList{QString::asprintf("%.6f", e.jd),
                       QString::asprintf("%.2f %.2f", e.c.x, e.c.y),
                       QString::asprintf("%.2f %.2f", e.v.x, e.v.y),
                       e.cnpix,
                       e.vnpix,
                       e.cbkg,
                       e.vbkg,
                       e.cflux,
                       e.vflux,
                       QString::asprintf("%.3f ± %.3f", e.cmag, e.cmagError),
                       e.vmag}
        .join(QLatin1Char(','));
}

void write(const Entry& entry, NLFConsole& console) {
    static std::once_flag headerWritten;
    std::call_once(headerWritten, [&] { console.log(category, QStringLiteral("%@"), header); });
    console.log(category, QStringLiteral("%@"), line(entry));
}

} // namespace nl::photometry_log
