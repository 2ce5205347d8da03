/*
 * Converts point lists between pixels and sky degrees, with worldToPixels undoing pixelsToWorld.
 * Both work from the constants set in the constructor and report per point through `valid`, while
 * the return value is true in either case. Output spans must be at least as long as the input,
 * since their sizes aren't checked.
 */
#pragma once

// A small gnomonic projection for the catalog tests and benchmarks (the program's own world
// coordinate system lives in astrometry, above catalogs).

#include "catalogs/SkyProjection.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nl::testing {

// A gnomonic (TAN) projection: tangent point (ra0, dec0) at pixel `reference`, `scale` degrees
// per pixel, x towards increasing right ascension rotated by `rotation` degrees, y towards north.
class TanProjection : public SkyProjection {
public:
    // Angles are stored in radians, but the scale stays in degrees per pixel and must not be 0,
    // because worldToPixels divides by it.
    TanProjection(double ra0, double dec0, double scale, Point reference, double rotation = 0)
        : m_ra0(rad(ra0)), m_dec0(rad(dec0)), m_scale(scale), m_reference(reference),
          m_rotation(rad(rotation)) {}

    bool pixelsToWorld(std::span<const Point> pixels, std::span<Point> world,
                       std::span<std::uint8_t> valid) const override {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const double u = (pixels[i].x - m_reference.x) * m_scale,
                         v = (pixels[i].y - m_reference.y) * m_scale;
            // With a rotation of 90°, a step along x gives xi = 0 and eta = u, so x then points
            // north.
            const double xi = rad(u * std::cos(m_rotation) - v * std::sin(m_rotation));
            const double eta = rad(u * std::sin(m_rotation) + v * std::cos(m_rotation));
            const double rho = std::hypot(xi, eta);
            double ra = m_ra0, dec = m_dec0;
            // At the reference pixel rho is 0 and the declination formula would divide 0 by 0, so
            // the tangent point is kept as the answer.
            if (rho > 0) {
                // rho is the tangent of the angular distance: rho = 1 means 45°.
                const double c = std::atan(rho);
                ra = m_ra0 + std::atan2(xi * std::sin(c), rho * std::cos(m_dec0) * std::cos(c) -
                                                              eta * std::sin(m_dec0) * std::sin(c));
                // Rounding can push the sine just past ±1, where asin gives NaN.
                dec = std::asin(std::clamp(
                    std::cos(c) * std::sin(m_dec0) + eta * std::sin(c) * std::cos(m_dec0) / rho, -1.0, 1.0));
            }
            // fmod keeps the sign, so −10 stays −10 and becomes 350 below.
            double raDeg = std::fmod(deg(ra), 360.0);
            if (raDeg < 0)
                raDeg += 360;
            world[i] = {raDeg, deg(dec)};
            valid[i] = 1;
        }
        return true;
    }
    bool worldToPixels(std::span<const Point> world, std::span<Point> pixels,
                       std::span<std::uint8_t> valid) const override {
        for (std::size_t i = 0; i < world.size(); ++i) {
            const double a = rad(world[i].x), d = rad(world[i].y);
            const double cosc =
                std::sin(m_dec0) * std::sin(d) + std::cos(m_dec0) * std::cos(d) * std::cos(a - m_ra0);
            // cosc is the cosine of the distance from the tangent point; at 90° or more there is
            // no image. The negated test also rejects NaN. The pixel of a rejected point is left
            // unwritten.
            if (!(cosc > 1e-9)) {
                valid[i] = 0;
                continue;
            }
            const double xi = deg(std::cos(d) * std::sin(a - m_ra0) / cosc);
            const double eta =
                deg((std::cos(m_dec0) * std::sin(d) - std::sin(m_dec0) * std::cos(d) * std::cos(a - m_ra0)) /
                    cosc);
            // The transpose of the rotation in pixelsToWorld; changing a sign in one requires the
            // same in the other.
            const double u = xi * std::cos(m_rotation) + eta * std::sin(m_rotation);
            const double v = -xi * std::sin(m_rotation) + eta * std::cos(m_rotation);
            pixels[i] = {m_reference.x + u / m_scale, m_reference.y + v / m_scale};
            valid[i] = 1;
        }
        return true;
    }

private:
    static double rad(double d) { return d * std::numbers::pi / 180; }
    static double deg(double r) { return r * 180 / std::numbers::pi; }
    double m_ra0, m_dec0, m_scale;
    Point m_reference;
    double m_rotation;
};

} // namespace nl::testing
