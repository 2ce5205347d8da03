/*
 * Decodes the binary information and element files into lists that callers share. An information
 * list is loaded once and kept; element lists are kept for one epoch per kind. A requested date is
 * first rounded to an epoch, then answered from the cache, or read from the decade file and, if
 * that yields nothing, from the file of the single date. Both kinds of file pass the same header
 * check. A failed load is logged and gives an empty list, which is kept like any other result.
 */
#include "catalogs/ephemerides/NLAMPC.h"

#include "catalogs/JulianDate.h"
#include "catalogs/ephemerides/EphemerisData.h"
#include "platform/DeveloperLog.h"
#include "platform/UnfairLock.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numbers>
#include <optional>

#include <QFile>

namespace nl {

namespace {

constexpr std::uint64_t kInfoHeader = 32;
constexpr std::uint64_t kInfoRecord = 72;
constexpr std::uint64_t kElementHeader = 40;
constexpr std::uint64_t kElementRecord = 56;
constexpr double kRadiansPerDegree = std::numbers::pi / 180;

// Copying with memcpy allows any alignment within the buffer. The bytes are not swapped, so the
// value is right on a little-endian host.
template <typename T>
T readLittleEndian(const char* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

struct HeaderFields {
    bool valid = false;
    std::uint64_t length = 0;
    std::uint64_t count = 0;
};

// The checks shared by both kinds: magic, format, the zero byte, record length and
// length = header + record·n, all in 64 bits.
HeaderFields checkHeader(const char* header, int format, std::uint64_t headerSize, std::uint64_t recordSize) {
    HeaderFields fields;
    if (std::memcmp(header, "KMPC", 4) != 0 || std::uint8_t(header[4]) != format || header[5] != 0)
        return fields;
    fields.length = readLittleEndian<std::uint32_t>(header + 8);
    fields.count = readLittleEndian<std::uint32_t>(header + 20);
    const std::uint64_t recordLength = readLittleEndian<std::uint32_t>(header + 24);
    // Three information records need length = 32 + 72·3 = 248. Both factors come from 32-bit
    // fields widened to 64 bits, so the product cannot wrap and make a huge count look consistent.
    fields.valid = fields.length >= headerSize && recordLength == recordSize &&
                   fields.length == headerSize + recordSize * fields.count;
    return fields;
}

using OrbitList = std::shared_ptr<const std::vector<NLAOrbit>>;
using InfoList = std::shared_ptr<const std::vector<NLAMPC>>;

// The epoch is empty until the first load. NaN is also a valid key: it holds the empty result for
// a date out of range.
struct ElementCache {
    std::optional<double> epoch;
    OrbitList orbits;
};

// One lock for both element caches.
UnfairLock g_cacheLock;
ElementCache g_asteroidCache;
ElementCache g_cometCache;

std::mutex g_infoMutex;
InfoList g_asteroids;
InfoList g_comets;

// The lock is held while the file is read, so threads that arrive together wait and the file is
// read once. A failed load still stores a non-null empty list, so it is not tried again until
// resetSharedState.
InfoList sharedInfo(InfoList& list, const char* fileName) {
    std::lock_guard lock(g_infoMutex);
    if (!list)
        list = std::make_shared<const std::vector<NLAMPC>>(NLAMPC::loadInfo(QString::fromLatin1(fileName)));
    return list;
}

OrbitList orbitsFor(double jde, ElementCache& cache, const char* prefix) {
    const double epoch = NLAMPC::orbitalElementsEpoch(jde);
    {
        std::lock_guard lock(g_cacheLock);
        if (cache.epoch && *cache.epoch == epoch && cache.orbits)
            return cache.orbits;
        // NaN never compares equal to itself, so it needs its own test; without it each request
        // for a date out of range would miss the cache.
        if (std::isnan(epoch) && cache.epoch && std::isnan(*cache.epoch) && cache.orbits)
            return cache.orbits;
    }
    std::vector<NLAOrbit> orbits;
    const QDateTime date = astronomy::dateFromJD(epoch);
    if (date.isValid()) {
        const QDate day = date.toUTC().date();
        // The decade is that of the epoch, not of the requested date: 1 November 2029 rounds to 1
        // January 2030 and so reads the 2030 file. Floor keeps negative years in their own decade:
        // −5 gives −10, where integer division would give 0.
        const int decade = int(std::floor(day.year() / 10.0)) * 10;
        const QString prefixText = QString::fromLatin1(prefix);
        orbits = NLAMPC::loadOrbitalElements(
            QStringLiteral("%1_%2").arg(prefixText).arg(decade, 4, 10, QLatin1Char('0')), epoch);
        if (orbits.empty()) {
            // Second try, with the full date of the epoch: 2 July 2024 gives the suffix 20240702.
            // It also runs when the decade file exists but has no usable block for this epoch.
            orbits = NLAMPC::loadOrbitalElements(QStringLiteral("%1_%2%3%4")
                                                     .arg(prefixText)
                                                     .arg(day.year(), 4, 10, QLatin1Char('0'))
                                                     .arg(day.month(), 2, 10, QLatin1Char('0'))
                                                     .arg(day.day(), 2, 10, QLatin1Char('0')),
                                                 epoch);
        }
    }
    // Two threads that miss together may both read the files; the later one fills the cache and
    // each returns its own list. Replacing the cached list does not disturb callers that still
    // hold the old one, as they share its ownership.
    auto result = std::make_shared<const std::vector<NLAOrbit>>(std::move(orbits));
    std::lock_guard lock(g_cacheLock);
    cache.epoch = epoch;
    cache.orbits = result;
    return result;
}

void readError(const QString& description) {
    devlog::error(QStringLiteral("Error while reading orbital elements: %1").arg(description));
}

} // namespace

std::shared_ptr<const std::vector<NLAMPC>> NLAMPC::asteroids() {
    return sharedInfo(g_asteroids, "MPCMP");
}

std::shared_ptr<const std::vector<NLAMPC>> NLAMPC::comets() {
    return sharedInfo(g_comets, "MPCC");
}

Expected<std::vector<NLAMPC>> NLAMPC::infoFromData(const QByteArray& data) {
    const auto invalid = [] {
        return fail(Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("Invalid MPC info file")));
    };
    // Must come before checkHeader, which reads fixed offsets without knowing how many bytes there
    // are.
    if (std::uint64_t(data.size()) < kInfoHeader)
        return invalid();
    const HeaderFields header = checkHeader(data.constData(), 0, kInfoHeader, kInfoRecord);
    // Bytes after the stated length are tolerated, missing ones are not. This also bounds the
    // count by the real data size before memory is reserved for it.
    if (!header.valid || std::uint64_t(data.size()) < header.length)
        return invalid();
    std::vector<NLAMPC> entries;
    entries.reserve(header.count);
    for (std::uint64_t k = 0; k < header.count; ++k) {
        const char* record = data.constData() + kInfoHeader + kInfoRecord * k;
        // The name field has a fixed width, so its NUL padding is decoded along with the text and
        // has to be removed.
        QString name = QString::fromUtf8(record + 16, 56);
        name.remove(QChar(u'\0'));
        entries.emplace_back(readLittleEndian<float>(record), readLittleEndian<float>(record + 4),
                             std::move(name));
    }
    return entries;
}

std::vector<NLAMPC> NLAMPC::loadInfo(const QString& fileName) {
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, "NLAMPC", "LoadMPCInfo");
    const QString path = ephemeris_data::pathForDataFile(fileName);
    if (path.isEmpty()) {
        devlog::error(QStringLiteral("Missing MPC info file"));
        return {};
    }
    QFile file(path);
    QByteArray data;
    if (file.open(QIODevice::ReadOnly))
        data = file.readAll();
    // A failed open leaves data empty and the error set, so this one test covers a failed open, a
    // failed read and a file shorter than the header. Only the last is logged without a reason.
    if (file.error() != QFileDevice::NoError || std::uint64_t(data.size()) < kInfoHeader) {
        devlog::error(QStringLiteral("Error while reading MPC info: %1")
                          .arg(file.error() != QFileDevice::NoError ? file.errorString() : QString()));
        return {};
    }
    auto entries = infoFromData(data);
    if (!entries) {
        devlog::error(QStringLiteral("Invalid MPC info file"));
        return {};
    }
    return std::move(*entries);
}

double NLAMPC::orbitalElementsEpoch(double jd) {
    const QDateTime date = astronomy::dateFromJD(jd);
    if (!date.isValid())
        return std::nan("");
    const int year = date.toUTC().date().year();
    // The next 1 January is needed for late dates: 1 December is closer to it than to 2 July. For
    // 1 October 2024 the distances are 91 days to 2 July and 92 to 1 January 2025, so 2 July wins.
    const QDate candidates[] = {QDate(year, 1, 1), QDate(year, 7, 2), QDate(year + 1, 1, 1)};
    double best = std::nan("");
    double bestDistance = 0;
    for (const QDate& day : candidates) {
        const double candidate = astronomy::jd(QDateTime(day, QTime(0, 0), Qt::UTC));
        const double distance = std::abs(candidate - jd);
        // The strict comparison keeps the earlier candidate on a tie; the NaN test lets the first
        // candidate in.
        if (std::isnan(best) || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

std::vector<NLAOrbit> NLAMPC::readOrbitalElements(QIODevice& file, const QString& fileName, double epoch) {
    // A sequential device has no known size. With 0 here, the bounds check below turns down any
    // matching block that has records.
    const std::uint64_t fileSize = file.isSequential() ? 0 : std::uint64_t(file.size());
    for (;;) {
        char header[kElementHeader];
        const qint64 got = file.read(header, qint64(kElementHeader));
        // Running out of blocks also ends here: the read returns 0 bytes, and the log line carries
        // no reason.
        if (got != qint64(kElementHeader)) {
            readError(got < 0 ? file.errorString() : QString());
            return {};
        }
        const HeaderFields fields = checkHeader(header, 1, kElementHeader, kElementRecord);
        if (!fields.valid) {
            devlog::error(QStringLiteral("Invalid orbital elements file '%1'").arg(fileName));
            return {};
        }
        const double blockEpoch = readLittleEndian<double>(header + 32);
        const std::uint64_t position = std::uint64_t(file.pos());
        // The epochs must be exactly equal, with no tolerance. A NaN epoch matches no block, so
        // the search then runs to the end.
        if (blockEpoch != epoch) {
            // The length includes the header just read, so only the rest is skipped: two records
            // give length 152 and a step of 112. The header check ensures length is at least 40,
            // so this cannot go below the current position.
            if (!file.seek(qint64(position + fields.length - kElementHeader))) {
                readError(file.errorString());
                return {};
            }
            continue;
        }
        const std::uint64_t bytes = fields.count * kElementRecord;
        // The position is compared first so that the subtraction cannot wrap. The check comes
        // before the read, so a false count does not cause a large allocation.
        if (position > fileSize || bytes > fileSize - position) {
            readError(QString()); // the block claims more records than the file holds
            return {};
        }
        const QByteArray records = file.read(qint64(bytes));
        if (std::uint64_t(records.size()) != bytes) {
            readError(QString());
            return {};
        }
        std::vector<NLAOrbit> orbits;
        orbits.reserve(fields.count);
        for (std::uint64_t k = 0; k < fields.count; ++k) {
            const char* record = records.constData() + kElementRecord * k;
            double v[7];
            std::memcpy(v, record, sizeof v);
            const double e = v[4];
            // Negative for a hyperbolic orbit, yet q stays positive: e = 1.5 and a = −2 give (1 −
            // 1.5)·(−2) = 1.
            const double a = v[6];
            // For e = 1 the record's a holds the perihelion distance itself.
            const double q = e == 1 ? a : (1 - e) * a;
            // The arguments are not in record order: inclination comes first, then ω, Ω, M and the
            // mean motion. The angles become radians and the mean motion radians per day.
            orbits.emplace_back(blockEpoch, q, e, v[3] * kRadiansPerDegree, v[1] * kRadiansPerDegree,
                                v[2] * kRadiansPerDegree, v[0] * kRadiansPerDegree, v[5] * kRadiansPerDegree);
        }
        // A matching block without records does not end the search; the file already stands at the
        // next header.
        if (!orbits.empty())
            return orbits;
    }
}

std::vector<NLAOrbit> NLAMPC::loadOrbitalElements(const QString& fileName, double epoch) {
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, "NLAOrbit", "LoadOrbitalElements");
    const QString path = ephemeris_data::pathForDataFile(fileName);
    if (path.isEmpty()) {
        devlog::error(QStringLiteral("Missing orbital elements file '%1'").arg(fileName));
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        readError(file.errorString());
        return {};
    }
    return readOrbitalElements(file, fileName, epoch);
}

// The two locks are taken one after the other, never nested, so this adds no lock order to
// respect. Lists already handed out stay valid for their holders.
void NLAMPC::resetSharedState() {
    {
        std::lock_guard lock(g_infoMutex);
        g_asteroids.reset();
        g_comets.reset();
    }
    std::lock_guard lock(g_cacheLock);
    g_asteroidCache = {};
    g_cometCache = {};
}

std::shared_ptr<const std::vector<NLAOrbit>> NLAOrbit::asteroidOrbits(double jde) {
    return orbitsFor(jde, g_asteroidCache, "MPCMP");
}

std::shared_ptr<const std::vector<NLAOrbit>> NLAOrbit::cometOrbits(double jde) {
    return orbitsFor(jde, g_cometCache, "MPCC");
}

} // namespace nl
