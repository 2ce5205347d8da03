/*
 * Decodes a binary file of trigonometric series into a table and evaluates it at one date to place
 * a body around the Sun. A table is filled by the decoder, then shared by evaluators that only
 * read it. Each evaluator fixes the powers of time and the 17 arguments in its constructor; the
 * element sums then reuse them for whichever body is asked. The elements are turned into an
 * NLAOrbit whose epoch is the evaluation date itself, and that class solves Kepler's equation for
 * position and velocity.
 */
#include "catalogs/ephemerides/NLAVSOP2013.h"

#include "catalogs/ephemerides/EphemerisData.h"
#include "catalogs/ephemerides/NLAOrbit.h"
#include "foundation/math/MathFunctions.h"
#include "platform/DeveloperLog.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include <QFile>

namespace nl {

namespace {

constexpr int kHeaderSize = 6;
constexpr int kTermSize = 42;
constexpr double kGMSun = 2.959122083684144e-4;
// Indexed by body − 1, in the same unit as kGMSun so that the two can be added.
constexpr std::array<double, 9> kGMBody = {
    4.912547451450812e-11,  7.243452486162703e-10,  8.997011603631609e-10,
    9.549535105779258e-11,  2.825345842083778e-07,  8.459715185680659e-08,
    1.2920249167819694e-08, 1.5243589007842763e-08, 2.1886997654259697e-12,
};

// λ₀ and frequencies of the 17 arguments (Simon et al. 2013): Mercury … Neptune with the four
// big asteroids between Mars and Jupiter, Pluto's μ (no constant term) and the lunar D, F, l.
constexpr std::array<double, 17> kLambda0 = {
    4.402608631669, 3.176134461576,
    1.753470369433, 6.203500014141,
    4.091360003050, 1.713740719173,
    5.598641292287, 2.805136360408,
    2.326989734620, 0.599546107035,
    0.874018510107, 5.481225395663,
    5.311897933164, 0.0,
    5.19846640063,  1.62790513602,
    2.35555563875,
};
// Same order as kLambda0, in radians per unit of t (365250 days): entry 2, 6283.0758…, is about
// 0.017202 radians per day.
constexpr std::array<double, 17> kFrequency = {
    0.2608790314068555e5, 0.1021328554743445e5, 0.6283075850353215e4, 0.3340612434145457e4,
    0.1731170452721855e4, 0.1704450855027201e4, 0.1428948917844273e4, 0.1364756513629990e4,
    0.1361923207632842e4, 0.5296909615623250e3, 0.2132990861084880e3, 0.7478165903077800e2,
    0.3813297222612500e2, 0.3595362285049309e0, 77713.7714481804,     84334.6615717837,
    83286.9142477147,
};

// Copies instead of casting the pointer, because the fields of a term start at odd offsets such as
// 11 and 19.
template <typename T>
T readLittleEndian(const char* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value); // the program runs on little-endian machines only
    return value;
}

// `what` must have its own markers filled already, since the second arg() replaces the lowest one
// left. Example: "body 12 outside 1 to 9 at offset 48".
Error damaged(qsizetype offset, const QString& what) {
    return Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("%1 at offset %2").arg(what).arg(offset));
}

// Guards g_shared, both when it is filled and when it is dropped.
std::mutex g_sharedMutex;
std::shared_ptr<const VSOPSeriesTable> g_shared;

} // namespace

Expected<VSOPSeriesTable> VSOPSeriesTable::fromData(const QByteArray& data) {
    VSOPSeriesTable table;
    const char* bytes = data.constData();
    const qsizetype size = data.size();
    qsizetype offset = 0;
    while (size - offset >= kHeaderSize) {
        const int body = std::uint8_t(bytes[offset]);
        const int variable = std::uint8_t(bytes[offset + 1]);
        const int power = std::uint8_t(bytes[offset + 2]);
        const qsizetype count = readLittleEndian<std::uint16_t>(bytes + offset + 4);
        if (body < 1 || body > kBodies)
            return fail(damaged(offset, QStringLiteral("body %1 outside 1 to 9").arg(body)));
        if (variable < 1 || variable > kVariables)
            return fail(damaged(offset, QStringLiteral("variable %1 outside 1 to 6").arg(variable)));
        if (power >= kPowers)
            return fail(damaged(offset, QStringLiteral("power %1 above 20").arg(power)));
        auto& bodySeries = table.m_bodies[std::size_t(body - 1)];
        // Tested before the append, so the reserve below is never outgrown and the body's vector
        // is allocated once.
        if (bodySeries.size() >= std::size_t(kMaximumSeriesPerBody))
            return fail(damaged(offset, QStringLiteral("more than 126 series for body %1").arg(body)));
        offset += kHeaderSize;
        // Dividing the bytes left bounds the count before memory is sized by it. With 125 bytes
        // left, 125 / 42 = 2, so 3 announced terms (126 bytes) are refused. The offset reported
        // here is already past the header.
        if (count > (size - offset) / kTermSize)
            return fail(
                damaged(offset, QStringLiteral("%1 terms announced, the file ends first").arg(count)));
        if (bodySeries.empty())
            bodySeries.reserve(kMaximumSeriesPerBody);
        Series series{variable, power, {}};
        series.terms.resize(std::size_t(count));
        for (Term& term : series.terms) {
            // Bytes 0 and 1, the term number, are skipped; terms keep their file order.
            const char* t = bytes + offset;
            for (int j = 0; j < 9; ++j)
                term.multipliers[std::size_t(j)] = std::int8_t(t[2 + j]);
            for (int j = 0; j < 4; ++j)
                term.multipliers[std::size_t(9 + j)] = readLittleEndian<std::int16_t>(t + 11 + 2 * j);
            term.multipliers[13] = readLittleEndian<std::int32_t>(t + 19);
            for (int j = 0; j < 3; ++j)
                term.multipliers[std::size_t(14 + j)] = std::int8_t(t[23 + j]);
            term.sine = readLittleEndian<double>(t + 26);
            term.cosine = readLittleEndian<double>(t + 34);
            offset += kTermSize;
        }
        bodySeries.push_back(std::move(series));
    }
    // Fewer than 6 bytes left end the file, like the end of the file itself.
    return table;
}

VSOPSeriesTable VSOPSeriesTable::load(const QString& path) {
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        devlog::error(QStringLiteral("Invalid planetary series file '%1': %2").arg(path, file.errorString()));
        return {};
    }
    const QByteArray data = file.readAll();
    auto table = fromData(data);
    if (!table) {
        devlog::error(QStringLiteral("Invalid planetary series file '%1': %2")
                          .arg(path, table.error().localizedDescription()));
        return {};
    }
    // The move hands over the term vectors, which a plain return of *table would copy.
    return std::move(*table);
}

std::shared_ptr<const VSOPSeriesTable> VSOPSeriesTable::shared() {
    // Held during the load too, so simultaneous first callers wait for one read of the file.
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared) {
        devlog::Signpost signpost(devlog::Subsystem::Nightloom, "NLAVSOP2013", "load");
        QString path = ephemeris_data::pathForDataFile(QStringLiteral("VSOP2013"));
        // Only an empty lookup result leads to the second name; a file that is found but damaged
        // does not.
        if (path.isEmpty())
            path = ephemeris_data::pathForDataFile(QStringLiteral("VSOP2013-10"));
        // An empty table is kept as well, so a failed load is not retried until resetShared().
        g_shared = std::make_shared<const VSOPSeriesTable>(load(path));
    }
    return g_shared;
}

void VSOPSeriesTable::resetShared() {
    std::lock_guard lock(g_sharedMutex);
    // Evaluators already built hold their own pointer and keep the old table.
    g_shared.reset();
}

const std::vector<VSOPSeriesTable::Series>& VSOPSeriesTable::series(int body) const {
    static const std::vector<Series> none;
    if (body < 1 || body > kBodies)
        return none;
    return m_bodies[std::size_t(body - 1)];
}

NLAVSOP2013::NLAVSOP2013(double jde, std::shared_ptr<const VSOPSeriesTable> table)
    : m_jde(jde), m_table(table ? std::move(table) : VSOPSeriesTable::shared()) {
    // At JDE 2488070, 36525 days after the origin, t = 0.1 and m_T[2] = 0.01.
    const double t = (jde - 2451545.0) / 365250.0;
    m_T[0] = 1;
    for (std::size_t k = 1; k < m_T.size(); ++k)
        m_T[k] = m_T[k - 1] * t;
    for (std::size_t j = 0; j < m_lambdas.size(); ++j)
        m_lambdas[j] = kLambda0[j] + kFrequency[j] * t;
}

VSOPElements NLAVSOP2013::orbit(int body) const {
    std::array<double, VSOPSeriesTable::kVariables> sums{};
    for (const auto& series : m_table->series(body)) {
        double sum = 0;
        for (const auto& term : series.terms) {
            double phi = 0;
            for (std::size_t j = 0; j < term.multipliers.size(); ++j) {
                if (term.multipliers[j] != 0)
                    phi += term.multipliers[j] * m_lambdas[j];
            }
            sum += term.sine * std::sin(phi) + term.cosine * std::cos(phi);
        }
        // Adding lets several series share a variable, one per power of time; a repeated pair
        // would add up too.
        sums[std::size_t(series.variable - 1)] += sum * m_T[std::size_t(series.power)];
    }
    return {sums[0], NormalizeRadians(sums[1]), sums[2], sums[3], sums[4], sums[5]};
}

std::optional<PositionVelocity> NLAVSOP2013::eclipticHeliocentricPositionVelocity(int body) const {
    if (!m_table->hasSeries(body))
        return std::nullopt;
    const VSOPElements el = orbit(body);
    // Here k = e·cos ϖ and h = e·sin ϖ, while q and p are sin(i/2) times the cosine and sine of
    // the node. For k = h = 0, atan2 gives 0 and the mean anomaly becomes λ.
    const double e = std::sqrt(el.k * el.k + el.h * el.h);
    const double perihelion = std::atan2(el.h, el.k);
    const double node = std::atan2(el.p, el.q);
    // The cap at 1 keeps asin from returning NaN when the root exceeds 1.
    const double inclination = 2 * std::asin(std::min(1.0, std::sqrt(el.q * el.q + el.p * el.p)));
    const double meanMotion = std::sqrt(gravitationalParameter(body)) / std::pow(el.a, 1.5);
    // With epoch and date equal, the mean motion does not advance the anomaly and serves the
    // velocity alone. If a is 0 the mean motion is infinite, 0 · ∞ makes the anomaly NaN, and the
    // test below answers nullopt.
    const NLAOrbit orbit(m_jde, (1 - e) * el.a, e, inclination, NormalizeRadians(perihelion - node),
                         NormalizeRadians(node), NormalizeRadians(el.lambda - perihelion), meanMotion);
    const PositionVelocity pv = orbit.toPositionVelocity(m_jde);
    if (!std::isfinite(pv.position.x) || !std::isfinite(pv.position.y) || !std::isfinite(pv.position.z))
        return std::nullopt;
    return pv;
}

double NLAVSOP2013::gravitationalParameter(int body) {
    // The sum of both masses governs the motion of one body relative to the other.
    if (body >= 1 && body <= 9)
        return kGMSun + kGMBody[std::size_t(body - 1)];
    return kGMSun;
}

const std::array<double, VSOPSeriesTable::kArguments>& NLAVSOP2013::argumentConstants() {
    return kLambda0;
}

const std::array<double, VSOPSeriesTable::kArguments>& NLAVSOP2013::argumentFrequencies() {
    return kFrequency;
}

} // namespace nl
