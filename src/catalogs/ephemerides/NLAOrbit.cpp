#include "catalogs/ephemerides/NLAOrbit.h"

#include <algorithm>
#include <cmath>

namespace nl {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kTolerance = 1e-9;
constexpr int kMaximumSteps = 1000;

// sinh(H) − H without the cancellation of the two for small H.
double sinhMinusIdentity(double H) {
    if (std::abs(H) >= 0.5)
        return std::sinh(H) - H;
    const double h2 = H * H;
    // The series' terms fall by at least 1/80 each; seven of them reach double precision.
    double term = H * h2 / 6, sum = term;
    for (int k = 4; k < 18; k += 2) {
        term *= h2 / (k * (k + 1));
        sum += term;
    }
    return sum;
}

// The hyperbolic anomaly H of e·sinh(H) − H = M (e > 1). Written as (e − 1)·sinh(H) + (sinh(H) − H)
// so that orbits barely above the parabola (e − 1 of 1e-11 and less, where M itself is tiny)
// keep their precision, started from the root of the cubic (e − 1)·H + H³/6 = M (exact near
// perihelion and for such orbits) or, far out, from the logarithm, and iterated until the step
// is at rounding level.
double hyperbolicAnomaly(double M, double e) {
    const double excess = e - 1;
    const double m = std::abs(M);
    if (m == 0)
        return 0;
    // H³ + 6·excess·H − 6m = 0: H = Y − 2·excess / Y with Y³ = 3m + √(9m² + 8·excess³).
    const double Y = std::cbrt(3 * m + std::sqrt(9 * m * m + 8 * excess * excess * excess));
    double H = std::min(Y - 2 * excess / Y, std::log(2 * m / e + 1.8));
    for (int steps = 0; steps < 100; ++steps) {
        const double f = excess * std::sinh(H) + sinhMinusIdentity(H) - m;
        const double half = std::sinh(H / 2);
        const double slope = excess * std::cosh(H) + 2 * half * half;
        const double delta = f / slope;
        // f is convex for H > 0: a step never leaves the positive side by more than the root.
        H = std::max(H - delta, H / 2);
        if (std::abs(delta) <= 4e-16 * H)
            break;
    }
    return std::copysign(H, M);
}

} // namespace

void NLAOrbit::solveKeplerEquation(double jde, double& nu, double& r) const {
    const double meanAnomaly = m_m + (jde - m_t) * m_mm;
    const double e = std::abs(m_e);
    if (m_q == 0) {
        nu = 0;
        r = 0;
    }
    if (e < 1) {
        double M = std::fmod(meanAnomaly, kTwoPi);
        if (M < 0)
            M += kTwoPi;
        double E = M;
        double f = 0;
        int steps = 0;
        do {
            f = E - e * std::sin(E) - M;
            const double delta = std::clamp(f / (1 - e * std::cos(E)), -0.5, 0.5);
            E -= delta;
            ++steps;
        } while (std::abs(E) < 1e8 && std::abs(f) > kTolerance && steps < kMaximumSteps);
        nu = 2 * std::atan(std::tan(E / 2) * std::sqrt((1 + e) / (1 - e)));
        r = (1 + e) * m_q / (1 + e * std::cos(nu));
    } else if (e == 1) {
        // Newton's method for s³ + 3s = W.
        const double W = meanAnomaly;
        double s = W;
        double next = s;
        for (int steps = 1;; ++steps) {
            next = (2 * s * s * s + W) / (3 * (s * s + 1));
            if (std::abs(3 * next + s * s * s - W) <= kTolerance || steps >= kMaximumSteps)
                break;
            s = next;
        }
        nu = 2 * std::atan(next);
        r = m_q * (1 + s * s);
    } else if (e > 1) {
        const double H = hyperbolicAnomaly(meanAnomaly, e);
        nu = 2 * std::atan(std::tanh(H / 2) * std::sqrt((e + 1) / (e - 1)));
        r = (1 + e) * m_q / (1 + e * std::cos(nu));
    }
}

PositionVelocity NLAOrbit::toPositionVelocity(double jde) const {
    double nu = 0;
    double r = 1;
    solveKeplerEquation(jde, nu, r);

    const double e = std::abs(m_e);
    double k = 0;
    if (e < 1)
        k = m_mm * std::sqrt(std::pow(m_q / (1 - e), 3));
    else if (e > 1)
        k = m_mm * std::sqrt(std::pow(m_q / (e - 1), 3));
    else
        k = m_mm * std::sqrt(2 * m_q * m_q * m_q) / 3;
    const double mu = k * k;
    const double p = m_q * (1 + e);
    const double h = std::sqrt(mu * p);
    const double radialSpeed = e * h * std::sin(nu) / p;
    const double transverseSpeed = h / r;

    const double u = m_w + nu;
    const double cosU = std::cos(u), sinU = std::sin(u);
    const double cosNode = std::cos(m_n), sinNode = std::sin(m_n);
    const double cosI = std::cos(m_i), sinI = std::sin(m_i);

    PositionVelocity result;
    Vector3& position = result.position;
    position.x = r * (cosNode * cosU - sinNode * sinU * cosI);
    position.y = r * (sinNode * cosU + cosNode * sinU * cosI);
    position.z = r * sinU * sinI;
    const Vector3 transverse{-cosNode * sinU - sinNode * cosU * cosI, -sinNode * sinU + cosNode * cosU * cosI,
                             cosU * sinI};
    result.velocity.x = transverseSpeed * transverse.x + radialSpeed * position.x / r;
    result.velocity.y = transverseSpeed * transverse.y + radialSpeed * position.y / r;
    result.velocity.z = transverseSpeed * transverse.z + radialSpeed * position.z / r;
    return result;
}

NLAOrbit::Orientation NLAOrbit::orientation() const {
    const double cosW = std::cos(m_w), sinW = std::sin(m_w);
    const double cosNode = std::cos(m_n), sinNode = std::sin(m_n);
    const double cosI = std::cos(m_i), sinI = std::sin(m_i);
    return {{cosNode * cosW - sinNode * sinW * cosI, sinNode * cosW + cosNode * sinW * cosI, sinW * sinI},
            {-cosNode * sinW - sinNode * cosW * cosI, -sinNode * sinW + cosNode * cosW * cosI, cosW * sinI}};
}

Vector3 NLAOrbit::position(double jde, const Orientation& orientation, double* anomaly) const {
    const double e = std::abs(m_e);
    double x = 0, y = 0; // in the orbit's plane, towards perihelion and 90° ahead of it
    if (e < 1) {
        double M = std::fmod(m_m + (jde - m_t) * m_mm, kTwoPi);
        if (M < 0)
            M += kTwoPi;
        double E;
        if (anomaly && std::isfinite(*anomaly)) {
            // The nearby solution, brought to the same turn as M.
            E = *anomaly + kTwoPi * std::round((M - *anomaly) / kTwoPi);
        } else {
            E = M + e * std::sin(M);
        }
        double f = 0, sinE = 0, cosE = 0;
        int steps = 0;
        do {
            sinE = std::sin(E);
            cosE = std::cos(E);
            f = E - e * sinE - M;
            const double delta = std::clamp(f / (1 - e * cosE), -0.5, 0.5);
            E -= delta;
            ++steps;
        } while (std::abs(E) < 1e8 && std::abs(f) > kTolerance && steps < kMaximumSteps);
        if (anomaly)
            *anomaly = E;
        sinE = std::sin(E);
        cosE = std::cos(E);
        const double a = m_q / (1 - e);
        x = a * (cosE - e);
        y = a * std::sqrt((1 - e) * (1 + e)) * sinE;
    } else if (e == 1) {
        // Barker's equation s³ + 3s = W in closed form, s = Y − 1/Y with Y³ = W/2 + √(W²/4 + 1),
        // taken for |W| (s is odd in W) so that the sum does not cancel; s = tan(ν/2).
        const double W = m_m + (jde - m_t) * m_mm;
        const double half = std::abs(W) / 2;
        const double Y = std::cbrt(half + std::sqrt(half * half + 1));
        const double s = std::copysign(Y - 1 / Y, W);
        x = m_q * (1 - s * s);
        y = 2 * m_q * s;
    } else {
        double nu = 0, r = 1;
        solveKeplerEquation(jde, nu, r);
        x = r * std::cos(nu);
        y = r * std::sin(nu);
    }
    const Vector3& p = orientation.p;
    const Vector3& q = orientation.q;
    return {x * p.x + y * q.x, x * p.y + y * q.y, x * p.z + y * q.z};
}

} // namespace nl
