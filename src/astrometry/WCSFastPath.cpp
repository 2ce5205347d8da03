#include "astrometry/internal/WCSFastPath.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dis.h>
#include <limits>
#include <numbers>
#include <type_traits>
#include <wcs.h>

namespace nl {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegrees = 180 / std::numbers::pi;
constexpr double kRadians = std::numbers::pi / 180;
// Newton steps of the SIP inversion: at most this many, until the corrected offset is met within
// kTolerance of its size (1 + |offset|) on both axes (3e-9 px at 3000 px from the reference
// pixel), or a step moves no more than that.
constexpr int kMaximumSteps = 30;
constexpr double kTolerance = 1e-12;

bool isDegrees(const char* unit) {
    return unit[0] == '\0' || std::strcmp(unit, "deg") == 0;
}

// Inverse of a row-major 2 × 2 matrix; false when singular.
bool invert(const std::array<double, 4>& m, std::array<double, 4>& inverse) {
    const double det = m[0] * m[3] - m[1] * m[2];
    if (!(det != 0) || !std::isfinite(det))
        return false;
    inverse = {m[3] / det, -m[1] / det, -m[2] / det, m[0] / det};
    return true;
}

// Sine and cosine of an angle in degrees, reduced by quarter turns first, so that multiples of 90°
// give exact zeros and ones as in WCSLIB (a gnomonic position exactly 90° from the tangent point
// then fails as it does there).
inline void sincosDegrees(double angle, double& s, double& c) {
    if (!(std::abs(angle) < 1e15)) {
        s = c = kNaN;
        return;
    }
    const double turns = double(static_cast<long long>(angle / 90 + (angle < 0 ? -0.5 : 0.5)));
    double sr, cr;
    ::sincos((angle - 90 * turns) * kRadians, &sr, &cr);
    switch (static_cast<long long>(turns) & 3) { // two's complement: −1 & 3 is 3
    case 0:
        s = sr, c = cr;
        break;
    case 1:
        s = cr, c = -sr;
        break;
    case 2:
        s = -sr, c = -cr;
        break;
    default:
        s = -cr, c = sr;
        break;
    }
}

// WCSLIB's range for a celestial longitude made from the native pole's longitude alpha.
double normalizedLongitude(double lng, double alpha) {
    if (alpha >= 0) {
        if (lng < 0)
            lng += 360;
    } else if (lng > 0) {
        lng -= 360;
    }
    if (lng > 360)
        lng -= 360;
    else if (lng < -360)
        lng += 360;
    return lng;
}

// Calls f with the order as a constant: std::integral_constant<int, −1 … 9>.
template <class F>
decltype(auto) withOrder(int order, F&& f) {
    switch (order) {
    case 0:
        return f(std::integral_constant<int, 0>());
    case 1:
        return f(std::integral_constant<int, 1>());
    case 2:
        return f(std::integral_constant<int, 2>());
    case 3:
        return f(std::integral_constant<int, 3>());
    case 4:
        return f(std::integral_constant<int, 4>());
    case 5:
        return f(std::integral_constant<int, 5>());
    case 6:
        return f(std::integral_constant<int, 6>());
    case 7:
        return f(std::integral_constant<int, 7>());
    case 8:
        return f(std::integral_constant<int, 8>());
    case 9:
        return f(std::integral_constant<int, 9>());
    default:
        return f(std::integral_constant<int, -1>());
    }
}

} // namespace

// Horner's scheme in u over polynomials in v.
template <int Order>
Point WCSFastPath::Polynomial::at(double u, double v) const {
    double ra = 0, rb = 0;
#pragma GCC unroll 10
    for (int p = Order; p >= 0; --p) {
        const auto& ap = a[std::size_t(p)];
        const auto& bp = b[std::size_t(p)];
        double qa = 0, qb = 0;
#pragma GCC unroll 10
        for (int q = Order - p; q >= 0; --q) {
            qa = qa * v + ap[std::size_t(q)];
            qb = qb * v + bp[std::size_t(q)];
        }
        ra = ra * u + qa;
        rb = rb * u + qb;
    }
    return {ra, rb};
}

template <int Order>
Point WCSFastPath::Polynomial::at(double u, double v, std::array<double, 4>& jacobian) const {
    double ra = 0, rb = 0, au = 0, av = 0, bu = 0, bv = 0;
#pragma GCC unroll 10
    for (int p = Order; p >= 0; --p) {
        const auto& ap = a[std::size_t(p)];
        const auto& bp = b[std::size_t(p)];
        double qa = 0, qb = 0, qav = 0, qbv = 0;
#pragma GCC unroll 10
        for (int q = Order - p; q >= 0; --q) {
            qav = qav * v + qa;
            qbv = qbv * v + qb;
            qa = qa * v + ap[std::size_t(q)];
            qb = qb * v + bp[std::size_t(q)];
        }
        au = au * u + ra;
        bu = bu * u + rb;
        ra = ra * u + qa;
        rb = rb * u + qb;
        av = av * u + qav;
        bv = bv * u + qbv;
    }
    jacobian = {au, av, bu, bv};
    return {ra, rb};
}

Point WCSFastPath::Polynomial::at(double u, double v) const {
    return withOrder(order, [&](auto n) { return at<decltype(n)::value>(u, v); });
}

std::unique_ptr<const WCSFastPath> WCSFastPath::make(const wcsprm& wcs) {
    if (wcs.naxis != 2 || wcs.lng < 0 || wcs.lat < 0 || wcs.lng == wcs.lat || wcs.ntab != 0 ||
        wcs.cubeface >= 0)
        return nullptr;
    if (!isDegrees(wcs.cunit[wcs.lng]) || !isDegrees(wcs.cunit[wcs.lat]))
        return nullptr;
    const celprm& cel = wcs.cel;
    const prjprm& prj = cel.prj;
    auto result = std::unique_ptr<WCSFastPath>(new WCSFastPath);
    if (std::strcmp(prj.code, "TAN") == 0) {
        result->m_orthographic = false;
    } else if (std::strcmp(prj.code, "SIN") == 0 && prj.pv[1] == 0 && prj.pv[2] == 0) {
        result->m_orthographic = true;
    } else {
        return nullptr;
    }
    // The fiducial point at the native pole, no offsets, a plain sphere radius, WCSLIB's bounds
    // checks on (which turn away the far side of the sky).
    if (cel.offset || prj.phi0 != 0 || prj.theta0 != 90 || prj.x0 != 0 || prj.y0 != 0 || !(prj.r0 > 0) ||
        (prj.bounds & 1) == 0)
        return nullptr;

    const linprm& lin = wcs.lin;
    if (lin.disseq || !lin.crpix || !lin.pc || !lin.cdelt)
        return nullptr;
    result->m_origin = {lin.crpix[0] - 1, lin.crpix[1] - 1};

    // piximg = CDELT · PC (rows are intermediate axes), then rows reordered to (x, y) = (lng, lat).
    const std::array<double, 4> piximg = {lin.cdelt[0] * lin.pc[0], lin.cdelt[0] * lin.pc[1],
                                          lin.cdelt[1] * lin.pc[2], lin.cdelt[1] * lin.pc[3]};
    const double* xRow = &piximg[std::size_t(2 * wcs.lng)];
    const double* yRow = &piximg[std::size_t(2 * wcs.lat)];
    // Native direction n = (−y, x, r0) / r0 for the gnomonic projection (and the first two
    // components of the orthographic one), then turned by −φp: (a, b) = R(−φp)·(nx, ny).
    const double phiP = cel.euler[2] * kRadians;
    const double cp = std::cos(phiP);
    const double sp = std::sin(phiP);
    const double r0 = prj.r0;
    for (int j = 0; j < 2; ++j) {
        const double nx = -yRow[j] / r0;
        const double ny = xRow[j] / r0;
        result->m_toNative[std::size_t(j)] = cp * nx + sp * ny;
        result->m_toNative[std::size_t(2 + j)] = -sp * nx + cp * ny;
    }
    if (!invert(result->m_toNative, result->m_toPixel))
        return nullptr;
    result->m_alphaP = cel.euler[0];
    result->m_beta = cel.euler[1];
    result->m_cosBeta = cel.euler[3];
    result->m_sinBeta = cel.euler[4];

    if (const disprm* dis = lin.dispre) {
        if (dis->naxis != 2 || !dis->dtype || !dis->Nhat || !dis->axmap || !dis->offset || !dis->scale)
            return nullptr;
        // SIP on the axes that are distorted, with the same origin on both and no scaling.
        bool any = false;
        for (int j = 0; j < 2; ++j) {
            if (dis->dtype[j][0] == '\0')
                continue;
            if (std::strcmp(dis->dtype[j], "SIP") != 0 || dis->Nhat[j] != 2 || dis->axmap[j][0] != 0 ||
                dis->axmap[j][1] != 1 || dis->scale[j][0] != 1 || dis->scale[j][1] != 1)
                return nullptr;
            const Point origin{dis->offset[j][0] - 1, dis->offset[j][1] - 1};
            if (any && (origin.x != result->m_sipOrigin.x || origin.y != result->m_sipOrigin.y))
                return nullptr;
            result->m_sipOrigin = origin;
            any = true;
        }
        if (!any)
            return nullptr;
        for (int k = 0; k < dis->ndp; ++k) {
            const dpkey& key = dis->dp[k];
            const int axis = key.j - 1;
            if (axis < 0 || axis > 1)
                return nullptr;
            if (dis->dtype[axis][0] == '\0')
                continue;
            const char* dot = std::strchr(key.field, '.');
            if (!dot)
                return nullptr;
            const char* field = dot + 1;
            const bool fwd = std::strncmp(field, "SIP.FWD.", 8) == 0;
            const bool rev = std::strncmp(field, "SIP.REV.", 8) == 0;
            if (fwd || rev) {
                int p = -1, q = -1;
                char rest = 0;
                if (std::sscanf(field + 8, "%d_%d%c", &p, &q, &rest) != 2 || p < 0 || q < 0 || p + q > 9)
                    return nullptr;
                const double value = dpkeyd(&key);
                if (!std::isfinite(value))
                    return nullptr;
                Polynomial& polynomial = fwd ? result->m_forward : result->m_reverse;
                (axis == 0 ? polynomial.a : polynomial.b)[std::size_t(p)][std::size_t(q)] = value;
                if (value != 0)
                    polynomial.order = std::max(polynomial.order, p + q);
            } else if (std::strcmp(field, "NAXES") != 0 && std::strncmp(field, "AXIS.", 5) != 0 &&
                       std::strncmp(field, "OFFSET.", 7) != 0 && std::strncmp(field, "SCALE.", 6) != 0) {
                return nullptr; // DOCORR or anything else this path does not model
            }
        }
    }
    return result;
}

template <int Order>
bool WCSFastPath::undistort(Point corrected, Point& offset) const {
    // Started from the inverse polynomials, or else one fixed-point step away from the corrected
    // offset, which for small corrections is already close.
    Point t;
    if (m_reverse.order >= 0) {
        const Point d = m_reverse.at(corrected.x, corrected.y);
        t = {corrected.x + d.x, corrected.y + d.y};
    } else {
        const Point d = m_forward.at<Order>(corrected.x, corrected.y);
        t = {corrected.x - d.x, corrected.y - d.y};
    }
    const double tolerance = kTolerance * (1 + std::max(std::abs(corrected.x), std::abs(corrected.y)));
    std::array<double, 4> j;
    for (int step = 0; step < kMaximumSteps; ++step) {
        const Point d = m_forward.at<Order>(t.x, t.y, j);
        const double fx = t.x + d.x - corrected.x;
        const double fy = t.y + d.y - corrected.y;
        if (std::abs(fx) <= tolerance && std::abs(fy) <= tolerance) {
            offset = t;
            return true;
        }
        const double j00 = 1 + j[0], j01 = j[1], j10 = j[2], j11 = 1 + j[3];
        const double inverse = 1 / (j00 * j11 - j01 * j10);
        const double dx = (j11 * fx - j01 * fy) * inverse;
        const double dy = (j00 * fy - j10 * fx) * inverse;
        t.x -= dx;
        t.y -= dy;
        if (!std::isfinite(t.x) || !std::isfinite(t.y))
            return false;
        if (std::abs(dx) <= tolerance && std::abs(dy) <= tolerance) {
            offset = t;
            return true;
        }
    }
    return false;
}

std::size_t WCSFastPath::pixelsToWorld(std::span<const Point> pixels, std::span<Point> world) const {
    return withOrder(m_forward.order, [&](auto n) { return toWorld<decltype(n)::value>(pixels, world); });
}

std::size_t WCSFastPath::worldToPixels(std::span<const Point> world, std::span<Point> pixels) const {
    return withOrder(m_forward.order, [&](auto n) { return toPixels<decltype(n)::value>(world, pixels); });
}

template <int Order>
std::size_t WCSFastPath::toWorld(std::span<const Point> pixels, std::span<Point> world) const {
    const std::size_t count = std::min(pixels.size(), world.size());
    const auto [n00, n01, n10, n11] = m_toNative;
    const Point toReference{m_sipOrigin.x - m_origin.x, m_sipOrigin.y - m_origin.y};
    std::size_t failures = 0;
    for (std::size_t i = 0; i < count; ++i) {
        double u, v;
        if constexpr (Order >= 0) {
            const double tu = pixels[i].x - m_sipOrigin.x;
            const double tv = pixels[i].y - m_sipOrigin.y;
            const Point d = m_forward.at<Order>(tu, tv);
            u = tu + d.x + toReference.x;
            v = tv + d.y + toReference.y;
        } else {
            u = pixels[i].x - m_origin.x;
            v = pixels[i].y - m_origin.y;
        }
        const double a = n00 * u + n01 * v;
        const double b = n10 * u + n11 * v;
        double w = 1;
        if (m_orthographic) {
            const double r2 = a * a + b * b;
            w = r2 <= 1 ? std::sqrt(1 - r2) : kNaN;
        }
        // The celestial direction relative to the native pole's longitude.
        const double x = w * m_sinBeta - a * m_cosBeta;
        const double y = -b;
        const double z = w * m_cosBeta + a * m_sinBeta;
        double dlng;
        if (x != 0 || y != 0) {
            dlng = std::atan2(y, x) * kDegrees;
        } else {
            // A celestial pole: WCSLIB's choice of longitude there.
            const double dphi = a == 0 && b == 0 ? 0 : std::atan2(b, a) * kDegrees;
            dlng = m_beta < 90 ? dphi + 180 : -dphi;
        }
        Point p{normalizedLongitude(m_alphaP + dlng, m_alphaP),
                std::atan2(z, std::sqrt(x * x + y * y)) * kDegrees};
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            p = {kNaN, kNaN};
            ++failures;
        }
        world[i] = p;
    }
    return failures;
}

template <int Order>
std::size_t WCSFastPath::toPixels(std::span<const Point> world, std::span<Point> pixels) const {
    const std::size_t count = std::min(pixels.size(), world.size());
    const auto [m00, m01, m10, m11] = m_toPixel;
    const Point fromReference{m_origin.x - m_sipOrigin.x, m_origin.y - m_sipOrigin.y};
    std::size_t failures = 0;
    for (std::size_t i = 0; i < count; ++i) {
        double sinLng, cosLng, sinLat, cosLat;
        sincosDegrees(world[i].x - m_alphaP, sinLng, cosLng);
        sincosDegrees(world[i].y, sinLat, cosLat);
        const double x = cosLat * cosLng;
        const double y = cosLat * sinLng;
        const double z = sinLat;
        // The native direction: (a, b) turned as in toWorld, c its height over the plane.
        const double a = z * m_sinBeta - x * m_cosBeta;
        const double b = -y;
        const double c = x * m_sinBeta + z * m_cosBeta;
        // Gnomonic: nothing on or behind the horizon; orthographic: nothing behind it.
        double scale = 1;
        if (m_orthographic) {
            if (c < 0)
                scale = kNaN;
        } else {
            scale = c > 0 ? 1 / c : kNaN;
        }
        double u = (m00 * a + m01 * b) * scale;
        double v = (m10 * a + m11 * b) * scale;
        if constexpr (Order >= 0) {
            Point t;
            if (std::isfinite(u) && std::isfinite(v) &&
                undistort<Order>({u + fromReference.x, v + fromReference.y}, t)) {
                u = t.x - fromReference.x;
                v = t.y - fromReference.y;
            } else {
                u = v = kNaN;
            }
        }
        Point p{m_origin.x + u, m_origin.y + v};
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            p = {kNaN, kNaN};
            ++failures;
        }
        pixels[i] = p;
    }
    return failures;
}

} // namespace nl
