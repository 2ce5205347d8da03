#pragma once

// The planets, asteroids and comets within an angular radius of a sky position at a date that
// are at least as bright as a magnitude limit: geocentric astrometric positions corrected for
// light time (one step), the distance, the illuminated fraction and the visual magnitude.
//
// Positions are equatorial J2000 (EclipticToEquatorial of the ecliptic frame of the series and
// the minor-planet elements), without precession, nutation or aberration; the observer is the
// Earth-Moon barycentre. The Sun and the Moon are not computed.
//
// Without the planetary series there is no Earth and every operation answers an empty list;
// without minor-planet elements the asteroid and comet operations answer empty lists.
//
// The class operations keep no state between calls and may be called on any thread.

#include "foundation/math/Geometry.h"

#include <cstdint>
#include <vector>

#include <QStringList>

namespace nl {

class NLAObject {
public:
    enum Type : std::int64_t { planet = 1, asteroid = 3, comet = 4 };

    // 1 planet, 3 asteroid, 4 comet.
    std::int64_t type() const { return m_type; }
    // The body index of the planetary series for planets; 0 for asteroids and comets.
    std::uint64_t identifier() const { return m_identifier; }
    // One name: the planet's, or that of the minor-planet information file.
    const QStringList& names() const { return m_names; }
    // Right ascension in degrees, in (−180, 180].
    double ra() const { return m_ra; }
    double dec() const { return m_dec; }
    // Geocentric distance (au).
    double distance() const { return m_distance; }
    // Illuminated fraction of the disc, 0 to 1.
    double illumination() const { return m_illumination; }
    // Visual magnitude; +∞ when it cannot be computed.
    float vmag() const { return m_vmag; }

    void setType(std::int64_t value) { m_type = value; }
    void setIdentifier(std::uint64_t value) { m_identifier = value; }
    void setNames(QStringList value) { m_names = std::move(value); }
    void setRa(double value) { m_ra = value; }
    void setDec(double value) { m_dec = value; }
    void setDistance(double value) { m_distance = value; }
    void setIllumination(double value) { m_illumination = value; }
    void setVmag(float value) { m_vmag = value; }

    // The bodies near `center` (x right ascension, y declination, degrees) within `r` degrees at
    // the Julian Ephemeris Date with V ≤ `magnitudeLimit` (and, for a limit of 18 or more, those
    // without a magnitude), in the order examined: planets by body index (the Earth skipped),
    // minor bodies in the order of their information file.
    static std::vector<NLAObject> planetsAround(Point center, double r, double jde, double magnitudeLimit);
    static std::vector<NLAObject> asteroidsAround(Point center, double r, double jde, double magnitudeLimit);
    static std::vector<NLAObject> cometsAround(Point center, double r, double jde, double magnitudeLimit);

    // The name of a planet by body index ("Mercury" … "Pluto", 3 "Earth"); empty otherwise.
    static QString planetName(int body);

private:
    std::int64_t m_type = 0;
    std::uint64_t m_identifier = 0;
    QStringList m_names;
    double m_ra = 0;
    double m_dec = 0;
    double m_distance = 0;
    double m_illumination = 0;
    float m_vmag = 0;
};

} // namespace nl
