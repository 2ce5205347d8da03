#pragma once

// The value of a circular Gaussian of unit volume, used by the synthetic star of the image model
// and by the statistics of the analysis library. A plain function for any thread.

#include <cmath>

namespace nl {

// exp(-(dx² + dy²) / (2 sigma²)) / (sigma √(2π)). Callers never pass a sigma of 0.
inline double GaussianValue(double dx, double dy, double sigma) {
    constexpr double sqrtTwoPi = 2.5066282746310002;
    return 1.0 / (sigma * sqrtTwoPi) * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));
}

} // namespace nl
