#pragma once

// One set of osculating heliocentric orbital elements and its position and velocity at a date,
// by Kepler's equation for elliptic (e < 1), parabolic (e exactly 1) and hyperbolic (e > 1)
// orbits. The planetary series turn their elements into an orbit at one date; the minor-planet
// element files give one orbit per asteroid or comet (see NLAMPC.h for `asteroidOrbits` and
// `cometOrbits`, which read them).
//
// The reference frame is that of the source (the dynamical ecliptic and equinox J2000 of the
// planetary series and of the minor-planet elements); results are in that frame.
//
// Parabolic orbits: `m` holds the value W of Barker's equation s³ + 3s = W (s = tan(ν/2)) at the
// epoch and `mm` its rate, 3k/√(2q³) with k the square root of the gravitational parameter, so
// that W(T) = m + (T − t)·mm.
//
// A small value type; immutable in every use, so any thread may call it.

#include "catalogs/Vector3.h"

#include <memory>
#include <vector>

namespace nl {

class NLAOrbit {
public:
    // All elements 0.
    NLAOrbit() = default;
    // Stores the values unchecked: epoch (JDE), perihelion distance (au), eccentricity,
    // inclination, argument of perihelion, longitude of the ascending node, mean anomaly at the
    // epoch (radians) and mean motion (radians per day).
    NLAOrbit(double t, double q, double e, double i, double w, double n, double m, double mm)
        : m_t(t), m_q(q), m_e(e), m_i(i), m_w(w), m_n(n), m_m(m), m_mm(mm) {}

    double t() const { return m_t; }
    double q() const { return m_q; }
    double e() const { return m_e; }
    double i() const { return m_i; }
    double w() const { return m_w; }
    double n() const { return m_n; }
    double m() const { return m_m; }
    double mm() const { return m_mm; }
    void setT(double value) { m_t = value; }
    void setQ(double value) { m_q = value; }
    void setE(double value) { m_e = value; }
    void setI(double value) { m_i = value; }
    void setW(double value) { m_w = value; }
    void setN(double value) { m_n = value; }
    void setM(double value) { m_m = value; }
    void setMm(double value) { m_mm = value; }

    // The true anomaly ν (radians) and heliocentric distance r (au) at the date. The
    // eccentricity used is |e|; a perihelion distance of 0 gives ν = 0 and r = 0. Each iteration
    // stops after at most 1000 steps. The outputs stay as passed when no branch sets them.
    void solveKeplerEquation(double jde, double& nu, double& r) const;

    // Heliocentric position (au) and velocity (au per day) at the date.
    PositionVelocity toPositionVelocity(double jde) const;

    // The orientation of the orbit: unit vectors towards perihelion (p) and 90° ahead of it in
    // the orbit's plane (q), in the frame of the elements.
    struct Orientation {
        Vector3 p;
        Vector3 q;
    };
    Orientation orientation() const;
    // The heliocentric position alone (au), equal to toPositionVelocity's to rounding, for the
    // many-body computations: the orientation is computed once per orbit; for elliptic orbits
    // the eccentric anomaly starts at M + e·sin M, or at `*anomaly` when that holds the solution
    // for a nearby date (it is NaN otherwise), and the solution is stored there, with the same
    // stopping rules as solveKeplerEquation; parabolic orbits solve Barker's equation in closed
    // form; hyperbolic ones go through solveKeplerEquation.
    Vector3 position(double jde, const Orientation& orientation, double* anomaly = nullptr) const;

    // The orbits of the asteroids (comets) for the element epoch nearest the date, one per
    // record of the element block, in the order of the information file; empty when no block is
    // found. Defined with the minor-planet files (NLAMPC.cpp); the result is shared and cached.
    static std::shared_ptr<const std::vector<NLAOrbit>> asteroidOrbits(double jde);
    static std::shared_ptr<const std::vector<NLAOrbit>> cometOrbits(double jde);

    friend bool operator==(const NLAOrbit&, const NLAOrbit&) = default;

private:
    double m_t = 0;
    double m_q = 0;
    double m_e = 0;
    double m_i = 0;
    double m_w = 0;
    double m_n = 0;
    double m_m = 0;
    double m_mm = 0;
};

} // namespace nl
