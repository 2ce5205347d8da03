// Feeds arbitrary bytes to the planetary series reader; a table that it accepts is evaluated for
// every body at two dates. The reader must refuse damaged files without reading past the data,
// and evaluation must end whatever the amplitudes.

#include "Fuzzing.h"
#include "catalogs/ephemerides/NLAVSOP2013.h"

#include <cstdint>
#include <memory>

#include <QByteArray>
#include <QtGlobal>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto table =
        nl::VSOPSeriesTable::fromData(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!table)
        return 0;
    const auto shared = std::make_shared<const nl::VSOPSeriesTable>(std::move(*table));
    for (double jde : {2451545.0, 2460000.5}) {
        const nl::NLAVSOP2013 theory(jde, shared);
        for (int body = 0; body <= 10; ++body)
            (void)theory.eclipticHeliocentricPositionVelocity(body);
    }
    return 0;
}
