#pragma once

// The half-flux diameter of one star: around a peak pixel of a float plane, a local background
// and noise from the corners of a 37 × 37 box, the star's centre of gravity, a symmetry test that
// shrinks the measuring box until nearby stars drop out, the star's radius from a radial
// histogram, and then the half-flux diameter (twice the flux-weighted mean distance from the
// centre), the full width at half maximum, a signal-to-noise figure and the total flux.
//
// Positions are pixel indices of the data (sample centres on integers). Only valid samples
// (magnitude at most 2^97) count: sub-pixel samples come from the valid ones of their four
// neighbours, and a position with none adds nothing. Plain functions for any thread; they
// allocate nothing.

#include <cstdint>

namespace nl {

struct HalfFluxMeasurement {
    double hfd = 999; // 999 whenever the measurement fails
    double fwhm = 0;
    double snr = 0; // 0 also when the peak is too near the edge
    double flux = 0;
    double xc = 0, yc = 0; // centre of gravity
};

// Measures the star at (x, y) of `data` (width × height samples, `stride` samples from one row to
// the next). True when it was measured; `out` then holds every value, otherwise hfd 999.
bool MeasureHalfFluxDiameter(std::int64_t x, std::int64_t y, const float* data, std::uint64_t width,
                             std::uint64_t height, std::uint64_t stride, HalfFluxMeasurement& out);

// The bilinear sample at (x, y): the no-data pattern when trunc(x) ≥ width − 1 or
// trunc(y) ≥ height − 1 (negative positions included); otherwise the weighted mean of the valid
// ones of the four neighbours, their bilinear weights scaled to a sum of 1 (the no-data pattern
// when no neighbour of weight above 0 is valid).
float BilinearSample(const float* data, std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                     double x, double y);

} // namespace nl
