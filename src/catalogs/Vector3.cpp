/*
 * Plain double arithmetic without state: the spherical form is turned into Cartesian components,
 * which the norm, difference, dot product and frame rotation then work on.
 */
#include "catalogs/Vector3.h"

#include <cmath>

namespace nl {

Vector3 SphericalVector(double longitude, double latitude) {
    return {longitude, latitude, 1.0};
}

double VectorNorm(Vector3 v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// At longitude 0 and latitude π/2 with radius 2 this gives (0, 0, 2), up to rounding.
Vector3 SphericalToCartesian(Vector3 v) {
    const double lon = v.x;
    const double lat = v.y;
    const double r = v.z;
    const double cosLat = std::cos(lat);
    return {r * cosLat * std::cos(lon), r * cosLat * std::sin(lon), r * std::sin(lat)};
}

Vector3 UnitVector(Vector3 v) {
    const double norm = VectorNorm(v);
    // The negated test is also true for NaN, which `norm <= 0` would let through.
    if (!(norm > 0))
        return {};
    return {v.x / norm, v.y / norm, v.z / norm};
}

Vector3 VectorDifference(Vector3 a, Vector3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

double DotProduct(Vector3 a, Vector3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vector3 EclipticToEquatorial(Vector3 v) {
    const auto& m = kEclipticToEquatorial;
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

} // namespace nl
