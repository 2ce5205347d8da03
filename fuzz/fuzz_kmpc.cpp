// Feeds arbitrary bytes to the minor-planet file readers: as an information file, and as an
// element file searched for the epoch of its first block header. The first orbits read are
// turned into positions, so Kepler's equation meets arbitrary elements too.

#include "Fuzzing.h"
#include "catalogs/ephemerides/NLAMPC.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <QBuffer>
#include <QByteArray>
#include <QtGlobal>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    (void)nl::NLAMPC::infoFromData(bytes);

    double epoch = 2460310.5;
    if (size >= 40)
        std::memcpy(&epoch, data + 32, sizeof epoch);
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return 0;
    const auto orbits = nl::NLAMPC::readOrbitalElements(buffer, QStringLiteral("fuzz"), epoch);
    for (std::size_t k = 0; k < std::min<std::size_t>(orbits.size(), 8); ++k)
        (void)orbits[k].toPositionVelocity(orbits[k].t() + 100.5);
    return 0;
}
