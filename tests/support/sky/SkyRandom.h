#pragma once

// Random numbers for the synthetic sky: a seed mixer that derives one independent stream per
// (seed, frame, row, …) tuple, a small fast generator for each stream, and normal and Poisson
// deviates drawn with our own code so that a seed gives the same frames with any standard library.
//
// A Random is used by one thread at a time; streams are cheap to make, so every row of a frame
// gets its own and the result does not depend on how rows are spread over threads.

#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace nl::test::sky {

// One step of SplitMix64: advances the state and returns a well-mixed 64-bit value.
inline std::uint64_t splitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A 64-bit hash of a tuple of integers: different tuples give unrelated values.
inline std::uint64_t mixSeed(std::initializer_list<std::uint64_t> parts) {
    std::uint64_t state = 0x6A09E667F3BCC909ull;
    std::uint64_t h = splitMix64(state);
    for (std::uint64_t p : parts) {
        state ^= p + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h = splitMix64(state);
    }
    return h;
}

// A uniform double in (0, 1) made of the top 53 bits of a 64-bit value; never 0, never 1.
inline double unitInterval(std::uint64_t bits) {
    return (double(bits >> 11) + 0.5) * 0x1.0p-53;
}

// xoshiro256** seeded through SplitMix64.
class Random {
public:
    explicit Random(std::uint64_t seed) {
        for (auto& word : m_s)
            word = splitMix64(seed);
    }

    std::uint64_t next() {
        const std::uint64_t result = rotl(m_s[1] * 5, 7) * 9;
        const std::uint64_t t = m_s[1] << 17;
        m_s[2] ^= m_s[0];
        m_s[3] ^= m_s[1];
        m_s[1] ^= m_s[2];
        m_s[0] ^= m_s[3];
        m_s[2] ^= t;
        m_s[3] = rotl(m_s[3], 45);
        return result;
    }

    // Uniform in (0, 1).
    double uniform() { return unitInterval(next()); }
    // Uniform in [low, high).
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    // An integer in [0, n), n > 0.
    std::uint64_t below(std::uint64_t n) { return std::uint64_t(uniform() * double(n)) % n; }

    // A standard normal deviate (Marsaglia's polar method; the second value of a pair is kept).
    double normal() {
        if (m_hasSpare) {
            m_hasSpare = false;
            return m_spare;
        }
        double u, v, s;
        do {
            u = 2.0 * uniform() - 1.0;
            v = 2.0 * uniform() - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        const double f = std::sqrt(-2.0 * std::log(s) / s);
        m_spare = v * f;
        m_hasSpare = true;
        return u * f;
    }

    // A Poisson deviate of mean `lambda` (0 for lambda ≤ 0): multiplication of uniforms below 10,
    // Hörmann's transformed rejection (PTRS) from 10 on.
    double poisson(double lambda) {
        if (!(lambda > 0.0))
            return 0.0;
        if (lambda < 10.0) {
            const double limit = std::exp(-lambda);
            double product = uniform();
            double k = 0;
            while (product > limit) {
                product *= uniform();
                k += 1;
            }
            return k;
        }
        const double sqrtLambda = std::sqrt(lambda);
        const double b = 0.931 + 2.53 * sqrtLambda;
        const double a = -0.059 + 0.02483 * b;
        const double invAlpha = 1.1239 + 1.1328 / (b - 3.4);
        const double vr = 0.9277 - 3.6224 / (b - 2.0);
        for (;;) {
            const double u = uniform() - 0.5;
            const double v = uniform();
            const double us = 0.5 - std::fabs(u);
            const double k = std::floor((2.0 * a / us + b) * u + lambda + 0.43);
            if (us >= 0.07 && v <= vr)
                return k;
            if (k < 0.0 || (us < 0.013 && v > us))
                continue;
            int sign = 0;
            const double logFactorial = ::lgamma_r(k + 1.0, &sign);
            if (std::log(v) + std::log(invAlpha) - std::log(a / (us * us) + b) <=
                -lambda + k * std::log(lambda) - logFactorial)
                return k;
        }
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    std::uint64_t m_s[4];
    double m_spare = 0;
    bool m_hasSpare = false;
};

} // namespace nl::test::sky
