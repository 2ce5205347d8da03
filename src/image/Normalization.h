#pragma once

// The mapping of float samples between a black and a white level onto 0 … 1 (and 0 … 255),
// shared by layer images, compositing and the images of single planes. Samples are clamped to
// [black, white] and scaled linearly, so the no-data pattern and −∞ map to 0 and +∞ and other
// huge positive values to 1; NaN maps to 0. When black equals white (a constant image) nothing
// is divided: samples above the level map to 1 and the rest to 0. A white level below black
// inverts the ramp.
//
// Plain values and inline loops for any thread.

#include <cmath>
#include <cstdint>

namespace nl {

struct Normalization {
    float black = 0;
    float range = 1; // white - black, computed in float as the mapping does
    bool step = false;

    Normalization() = default;
    Normalization(float blackLevel, float whiteLevel)
        : black(blackLevel), range(whiteLevel - blackLevel), step(!(whiteLevel != blackLevel)) {
        if (!std::isfinite(range) || range == 0)
            step = true;
    }

    // One sample onto 0 … 1.
    float operator()(float v) const {
        if (step)
            return v > black ? 1.0f : 0.0f;
        const float t = (v - black) / range;
        return t > 0 ? (t < 1 ? t : 1.0f) : 0.0f; // NaN fails both tests and gives 0
    }

    // n samples onto 0 … 1; the loop vectorises.
    void row(const float* in, float* out, std::uint64_t n) const {
        if (step) {
            for (std::uint64_t i = 0; i < n; ++i)
                out[i] = in[i] > black ? 1.0f : 0.0f;
            return;
        }
        const float b = black;
        const float r = range;
        for (std::uint64_t i = 0; i < n; ++i) {
            const float t = (in[i] - b) / r;
            out[i] = t > 0 ? (t < 1 ? t : 1.0f) : 0.0f;
        }
    }

    // The same into every `stride`-th float of out (one component of interleaved pixels).
    void stridedRow(const float* in, float* out, std::uint64_t n, std::uint64_t stride) const {
        if (step) {
            for (std::uint64_t i = 0; i < n; ++i)
                out[i * stride] = in[i] > black ? 1.0f : 0.0f;
            return;
        }
        const float b = black;
        const float r = range;
        for (std::uint64_t i = 0; i < n; ++i) {
            const float t = (in[i] - b) / r;
            out[i * stride] = t > 0 ? (t < 1 ? t : 1.0f) : 0.0f;
        }
    }
};

// A normalised value onto 0 … 255, rounded to nearest.
inline std::uint8_t normalizedToByte(float t) {
    return static_cast<std::uint8_t>(t * 255.0f + 0.5f);
}

} // namespace nl
