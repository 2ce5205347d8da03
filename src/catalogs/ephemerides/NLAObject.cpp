/*
 * Finds the planets, asteroids and comets within a circle of the sky at a given date. Each body's
 * heliocentric position is corrected for light time and turned into an apparent place, which gives
 * the magnitude; bodies that pass the brightness and distance tests become objects. Planets are
 * computed one by one from NLAVSOP2013, while asteroids and comets pair information entries with
 * orbits by index and run in parallel. All searches need Earth's position first and return nothing
 * without it.
 */
#include "catalogs/ephemerides/NLAObject.h"

#include "catalogs/Vector3.h"
#include "catalogs/ephemerides/NLAMPC.h"
#include "catalogs/ephemerides/NLAOrbit.h"
#include "catalogs/ephemerides/NLAVSOP2013.h"
#include "foundation/math/MathFunctions.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>

namespace nl {

namespace {

constexpr double kSpeedOfLight = 173.1446326742403; // au per day
constexpr double kDegreesPerRadian = 180 / std::numbers::pi;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The arguments of asin and acos are clamped: rounding can carry a cosine just past ±1.
double clampedAsin(double x) {
    return std::asin(std::clamp(x, -1.0, 1.0));
}
double clampedAcos(double x) {
    return std::acos(std::clamp(x, -1.0, 1.0));
}

struct ApparentPlace {
    double ra = 0;      // degrees
    double dec = 0;     // degrees
    double r = 0;       // heliocentric distance, au
    double delta = 0;   // geocentric distance, au
    double phase = 0;   // radians
    Vector3 equatorial; // geocentric, au
};

// The place of a body whose heliocentric position at a date is position(T); none when the body
// has no position at either date.
template <typename PositionAt>
std::optional<ApparentPlace> apparentPlace(const PositionAt& position, const Vector3& earth, double jde) {
    // The position is asked for twice, first at the date and then at the earlier moment when the
    // light left. Callers may rely on this order to carry state from the first call to the second.
    const std::optional<Vector3> now = position(jde);
    if (!now)
        return std::nullopt;
    // One correction step, not repeated. A body 1.7314 au away is taken 0.01 day (about 14
    // minutes) earlier, while Earth stays at the date itself.
    const double lightTime = VectorNorm(VectorDifference(*now, earth)) / kSpeedOfLight;
    const std::optional<Vector3> then = position(jde - lightTime);
    if (!then)
        return std::nullopt;
    ApparentPlace place;
    place.r = VectorNorm(*then);
    const Vector3 geocentric = VectorDifference(*then, earth);
    place.delta = VectorNorm(geocentric);
    place.equatorial = EclipticToEquatorial(geocentric);
    // atan2 gives −180 … 180 degrees, so the right ascension can be negative here.
    place.ra = std::atan2(place.equatorial.y, place.equatorial.x) * kDegreesPerRadian;
    place.dec = clampedAsin(place.equatorial.z / place.delta) * kDegreesPerRadian;
    // The angle at the body between the directions to the Sun and to Earth. At opposition both
    // vectors point the same way, the cosine is 1 and the phase 0. A body at the Sun's centre
    // would divide by zero, hence the test of r.
    place.phase = place.r > 0 ? clampedAcos(DotProduct(*then, UnitVector(geocentric)) / place.r) : 0;
    return place;
}

bool selected(float vmag, double ra, double dec, Point center, double r, double magnitudeLimit) {
    // A body of infinite magnitude gets through only when the limit is 18 or fainter. A NaN
    // magnitude fails both tests, so such a body is never selected.
    const bool bright = magnitudeLimit >= vmag || (magnitudeLimit >= 18 && std::isinf(vmag));
    if (!bright)
        return false;
    // Every position lies within half a turn of the centre.
    if (r >= 180)
        return std::isfinite(ra) && std::isfinite(dec);
    // A separation of NaN also compares false, so a body without a usable place is left out.
    return AngularSeparation(ra, dec, center.x, center.y) <= r;
}

NLAObject makeObject(std::int64_t type, std::uint64_t identifier, const QString& name,
                     const ApparentPlace& place, float vmag) {
    NLAObject object;
    object.setType(type);
    object.setIdentifier(identifier);
    object.setNames({name});
    object.setRa(place.ra);
    object.setDec(place.dec);
    object.setDistance(place.delta);
    // The lit fraction of the disc: 1 at phase 0, 0.5 at 90 degrees and 0 at 180 degrees.
    object.setIllumination((1 + std::cos(place.phase)) / 2);
    object.setVmag(vmag);
    return object;
}

std::optional<Vector3> planetPosition(int body, double jde) {
    const auto pv = NLAVSOP2013(jde).eclipticHeliocentricPositionVelocity(body);
    if (!pv)
        return std::nullopt;
    return pv->position;
}

std::optional<Vector3> earthPosition(double jde) {
    return planetPosition(3, jde);
}

// L is the dimming with both distances; each case adds its planet's constant and terms in the
// phase angle i, in degrees. Mars at r = 1.5, Δ = 0.5 and i = 0 gets −0.62 − 1.52 = −2.14. Earth
// and unknown numbers give NaN, which selected() rejects.
double planetMagnitude(int body, const ApparentPlace& place) {
    const double i = place.phase * kDegreesPerRadian;
    const double L = 5 * std::log10(place.r * place.delta);
    switch (body) {
    case 1:
        return L - 0.42 + 0.038 * i - 0.000273 * i * i + 0.000002 * i * i * i;
    case 2:
        return L - 4.4 + 0.0009 * i + 0.000239 * i * i - 0.00000065 * i * i * i;
    case 4:
        return L - 1.52 + 0.016 * i;
    case 5:
        return L - 9.4 + 0.005 * i;
    case 6: {
        static const Vector3 pole =
            SphericalToCartesian(SphericalVector(40.589 / kDegreesPerRadian, 83.537 / kDegreesPerRadian));
        // The cosine of the angle between the line of sight and the pole. Its sign does not
        // matter, since only |s| and s² are used: s = 0.4 and s = −0.4 both add −1.04 + 0.2 =
        // −0.84. Both vectors must be equatorial, which is why ApparentPlace keeps that form.
        const double s = DotProduct(UnitVector(place.equatorial), pole);
        return L - 8.88 + 0.044 * i - 2.6 * std::abs(s) + 1.25 * s * s;
    }
    case 7:
        return L - 7.19 + 0.0028 * i;
    case 8:
        return L - 6.87;
    case 9:
        return L - 1.01 + 0.041 * i;
    default:
        return std::nan("");
    }
}

enum class MinorKind { asteroid, comet };

std::vector<NLAObject> minorBodiesAround(MinorKind kind, Point center, double r, double jde,
                                         double magnitudeLimit) {
    const auto info = kind == MinorKind::asteroid ? NLAMPC::asteroids() : NLAMPC::comets();
    const auto orbits =
        kind == MinorKind::asteroid ? NLAOrbit::asteroidOrbits(jde) : NLAOrbit::cometOrbits(jde);
    // Leaves before Earth's position is computed when no elements exist for the date.
    if (orbits->empty())
        return {};
    const std::optional<Vector3> earth = earthPosition(jde);
    if (!earth)
        return {};
    // Bodies are computed in parallel, a run of them per task, and kept in file order.
    constexpr std::size_t kBodiesPerTask = 256;
    // Entries and orbits belong together by index alone. If the files differ in length, the
    // surplus of the longer one is ignored, which keeps both lookups below in range.
    const std::size_t count = std::min(info->size(), orbits->size());
    // Rounded up so that a partial run gets its own slot: 600 bodies give 855 / 256 = 3 runs, the
    // last covering 512 … 599. No bodies give no runs.
    std::vector<std::vector<NLAObject>> runs((count + kBodiesPerTask - 1) / kBodiesPerTask);
    // Each task appends only to its own element of runs, whose size is fixed beforehand, so the
    // tasks need no lock.
    dispatch::concurrentPerform(runs.size(), [&](std::size_t run) {
        const std::size_t end = std::min(count, (run + 1) * kBodiesPerTask);
        for (std::size_t k = run * kBodiesPerTask; k < end; ++k) {
            const NLAOrbit& orbit = (*orbits)[k];
            const NLAMPC& entry = (*info)[k];
            // The light-time date's solution starts from the date's.
            const NLAOrbit::Orientation orientation = orbit.orientation();
            // Declared inside the loop so that one body's anomaly never becomes the starting value
            // of the next. NaN marks that there is none yet.
            double anomaly = std::numeric_limits<double>::quiet_NaN();
            const auto position = [&](double T) -> std::optional<Vector3> {
                return orbit.position(T, orientation, &anomaly);
            };
            const auto place = apparentPlace(position, *earth, jde);
            float vmag;
            if (kind == MinorKind::asteroid) {
                // The H, G phase law for asteroids. At phase 0, t is 0 and both exponentials are
                // 1, so D = 1 whatever G is, and the magnitude is H plus the distance term.
                const double t = std::tan(place->phase / 2);
                const double phi1 = std::exp(-3.33 * std::pow(t, 0.63));
                const double phi2 = std::exp(-1.87 * std::pow(t, 1.22));
                const float D = float((1 - entry.g()) * phi1 + entry.g() * phi2);
                // The logarithm needs a positive D, but a slope parameter outside 0 … 1 can make
                // it zero or negative. Such a body counts as infinitely faint, and selected()
                // still shows it at limits from 18.
                vmag = D > 0
                           ? float(entry.h() + 5 * std::log10(place->r * place->delta) - 2.5 * std::log10(D))
                           : kInfinity;
            } else {
                // Here G scales the Sun distance instead of shaping a phase curve: G = 4 at r = 2
                // adds 10·log 2 = 3.01 magnitudes. The phase angle has no part in it.
                vmag =
                    float(entry.h() + 5 * std::log10(place->delta) + 2.5 * entry.g() * std::log10(place->r));
            }
            // Minor bodies get the identifier 0, so they are told apart by type and name; planets
            // carry their body number.
            if (selected(vmag, place->ra, place->dec, center, r, magnitudeLimit))
                runs[run].push_back(
                    makeObject(kind == MinorKind::asteroid ? NLAObject::asteroid : NLAObject::comet, 0,
                               entry.name(), *place, vmag));
        }
    });
    std::vector<NLAObject> found;
    std::size_t total = 0;
    for (const auto& run : runs)
        total += run.size();
    found.reserve(total);
    // Joining the runs by index restores the file order, whichever task finished first.
    for (auto& run : runs)
        std::move(run.begin(), run.end(), std::back_inserter(found));
    return found;
}

} // namespace

QString NLAObject::planetName(int body) {
    static const std::array<const char*, 9> names = {"Mercury", "Venus",  "Earth",   "Mars", "Jupiter",
                                                     "Saturn",  "Uranus", "Neptune", "Pluto"};
    if (body < 1 || body > 9)
        return {};
    return QString::fromLatin1(names[std::size_t(body - 1)]);
}

std::vector<NLAObject> NLAObject::planetsAround(Point center, double r, double jde, double magnitudeLimit) {
    const std::optional<Vector3> earth = earthPosition(jde);
    if (!earth)
        return {};
    std::vector<NLAObject> found;
    // Earth, number 3, is left out because it is the place of observation.
    for (int body : {1, 2, 4, 5, 6, 7, 8, 9}) {
        const auto position = [body](double T) { return planetPosition(body, T); };
        const auto place = apparentPlace(position, *earth, jde);
        // Only this planet is dropped; the others are still searched.
        if (!place)
            continue;
        // Rounded to a tenth before the selection, so the limit applies to the rounded value: 6.04
        // becomes 6.0 and passes a limit of 6.
        const float v = std::round(float(planetMagnitude(body, *place)) * 10.0f) / 10.0f;
        if (selected(v, place->ra, place->dec, center, r, magnitudeLimit))
            found.push_back(makeObject(planet, std::uint64_t(body), planetName(body), *place, v));
    }
    return found;
}

std::vector<NLAObject> NLAObject::asteroidsAround(Point center, double r, double jde, double magnitudeLimit) {
    return minorBodiesAround(MinorKind::asteroid, center, r, jde, magnitudeLimit);
}

std::vector<NLAObject> NLAObject::cometsAround(Point center, double r, double jde, double magnitudeLimit) {
    return minorBodiesAround(MinorKind::comet, center, r, jde, magnitudeLimit);
}

} // namespace nl
