#pragma once

// Cartesian 3-vectors of the ephemeris code and the few operations on them, and the fixed rotation
// from the ecliptic frame of the planetary theory (dynamical ecliptic and equinox J2000, also the
// frame of minor-planet elements) to equatorial coordinates of the same epoch.
//
// Plain values passed by value; pure functions that any thread may call.

namespace nl {

// Three doubles. In spherical form the slots hold longitude (radians), latitude (radians) and
// radius.
struct Vector3 {
    double x = 0;
    double y = 0;
    double z = 0;

    friend bool operator==(const Vector3&, const Vector3&) = default;
};

// Position (astronomical units) and velocity (astronomical units per day): the result of the
// orbit and planetary-theory computations.
struct PositionVelocity {
    Vector3 position;
    Vector3 velocity;

    friend bool operator==(const PositionVelocity&, const PositionVelocity&) = default;
};

// The spherical vector (lon, lat, 1).
Vector3 SphericalVector(double longitude, double latitude);
// √(x² + y² + z²).
double VectorNorm(Vector3 v);
// (r·cos lat·cos lon, r·cos lat·sin lon, r·sin lat) for v = (lon, lat, r).
Vector3 SphericalToCartesian(Vector3 v);
// v / |v|, or (0, 0, 0) when the norm is 0 (or not a number).
Vector3 UnitVector(Vector3 v);
// a − b, component by component.
Vector3 VectorDifference(Vector3 a, Vector3 b);
// a.x·b.x + a.y·b.y + a.z·b.z.
double DotProduct(Vector3 a, Vector3 b);
// M·v with M the ecliptic → equatorial rotation below.
Vector3 EclipticToEquatorial(Vector3 v);

// The ecliptic → equatorial rotation, row by row (output x, y, z from input x, y, z). The two
// entries 0.917482132728… differ in their last digits; both are used exactly as written.
inline constexpr double kEclipticToEquatorial[3][3] = {
    {0.9999999999999684, 2.3076633339445195e-7, -1.0004940139786859e-7},
    {-2.5152133775962465e-7, 0.9174821327285749, -0.3977769929542964},
    {0, 0.397776992954309, 0.9174821327286039},
};

} // namespace nl
