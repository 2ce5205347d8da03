#pragma once

// WCSFastPath: batch conversions of the common descriptions computed here instead of through
// WCSLIB, for speed: the gnomonic (TAN) and orthographic (SIN without obliqueness parameters)
// projections with a linear transformation (CD, or PC and CDELT), optionally behind SIP
// polynomials. It is taken from a description WCSLIB has already set up (wcsset), so WCSLIB's
// parsing, unit conversion and Euler angles (LONPOLE, LATPOLE) stay the reference; anything else
// (other projections, offset fiducial points, other distortions, tables) gives no fast path and
// WCS converts through WCSLIB.
//
// The results agree with WCSLIB's wcsp2s/wcss2p to rounding (far below 1e-9° and 1e-6 px), with
// the same failures: a gnomonic sky position on or behind the tangent plane's horizon, an
// orthographic one behind it, an orthographic pixel outside the projected sphere, and anything
// not finite. Right ascension comes out in WCSLIB's range ([0, 360] for a non-negative CRVAL1).
// Pixels are 0-based as everywhere in WCS.
//
// A pixel goes through the linear transformation to a direction vector of the native sphere,
// which one constant rotation turns into the celestial one, so a conversion costs two arc
// tangents one way and two sines and cosines the other way. World → pixel of a SIP description
// inverts the forward polynomials by Newton steps (from the inverse polynomials AP/BP when the
// header has them), as precisely as WCSLIB's iteration; a point where they do not converge fails
// on its own rather than failing its whole batch.
//
// Immutable after construction and free of scratch memory: any number of threads may convert
// through one object at once.

#include "foundation/math/Geometry.h"

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

struct wcsprm;

namespace nl {

class WCSFastPath {
public:
    // Null unless `wcs` (set up by wcsset, two axes, celestial) is one of the common cases.
    static std::unique_ptr<const WCSFastPath> make(const wcsprm& wcs);

    // As WCS's batch forms: min of the two sizes converted, failures (NaN, NaN) and counted.
    std::size_t pixelsToWorld(std::span<const Point> pixels, std::span<Point> world) const;
    std::size_t worldToPixels(std::span<const Point> world, std::span<Point> pixels) const;

private:
    // SIP polynomials of one direction: the corrections of both pixel axes, sum of
    // c[p][q]·u^p·v^q over p + q ≤ order.
    struct Polynomial {
        int order = -1;                             // −1: none
        std::array<std::array<double, 10>, 10> a{}; // first pixel axis
        std::array<std::array<double, 10>, 10> b{}; // second pixel axis
        // The corrections at offset (u, v) from the SIP origin, and with `jacobian` the four
        // partial derivatives (da/du, da/dv, db/du, db/dv); `Order` is `order` as a constant.
        template <int Order>
        Point at(double u, double v) const;
        template <int Order>
        Point at(double u, double v, std::array<double, 4>& jacobian) const;
        Point at(double u, double v) const;
    };

    // The batch conversions for forward polynomials of order `Order` (−1: no distortion).
    template <int Order>
    std::size_t toWorld(std::span<const Point> pixels, std::span<Point> world) const;
    template <int Order>
    std::size_t toPixels(std::span<const Point> world, std::span<Point> pixels) const;
    // The offset t from the SIP origin whose corrected offset t + A(t) is `corrected`.
    template <int Order>
    bool undistort(Point corrected, Point& offset) const;

    bool m_orthographic = false;
    Point m_origin; // 0-based reference pixel (CRPIX − 1)
    // Pixel offset from the reference pixel → (a, b), the native direction (x, y over the
    // projection radius, turned by the native longitude of the celestial pole); and back.
    std::array<double, 4> m_toNative{};
    std::array<double, 4> m_toPixel{};
    double m_alphaP = 0; // celestial longitude of the native pole (degrees)
    double m_beta = 0;   // its celestial colatitude (degrees), with cosine and sine
    double m_cosBeta = 1;
    double m_sinBeta = 0;
    Point m_sipOrigin;    // 0-based origin of the SIP offsets
    Polynomial m_forward; // SIP A and B
    Polynomial m_reverse; // SIP AP and BP (may be empty)
};

} // namespace nl
