#pragma once

// Plain functions over arrays of 32-bit floats from which every statistic of the program is
// built: selection of the k-th smallest value, median, mean, root mean square about a centre,
// median absolute deviation, histogram median, weighted median, and (from Gaussian.h beside it)
// the value of a circular Gaussian. They hold no state, allocate only where stated, and are
// safe on distinct arrays from any thread. Callers pass valid samples only: no value is
// excluded here.

#include "image/Gaussian.h"

#include <cstdint>

namespace nl {

// The value that would stand at index k (0-based, k < n) if the array were sorted ascending.
// Reorders the array in place (partition with a median-of-three pivot).
float QuickSelectFloat(float* array, std::uint64_t n, std::uint64_t k);

// The median: the middle value for odd n, the mean of the two middle values for even n; 0 for
// n = 0. May reorder the array (64 values or more are left in place; up to 2^16 of them use a
// scratch that each thread keeps, more a temporary).
float FloatMedian(float* array, std::uint64_t n);

// FloatMedian's value, by counting the values' bits (no comparisons; the array is left as it
// is): for large arrays several times faster than FloatMedian's partition. Beyond FloatMedian's
// own limit one pass counts the values below a bound that a spread-out sample of 2^15 of them
// sets and gathers the few per cent near the middle, in scratch that each thread keeps (at most
// 1 MiB held between calls); should the sample mislead, the values are counted by their upper
// 16 bits (256 KiB of counters). 0 when memory runs out.
float MedianByCounting(const float* array, std::uint64_t n);

// MedianByCounting of |array[i] − centre| (the difference taken in float), without a copy of
// the deviations.
float MedianDeviationByCounting(const float* array, std::uint64_t n, float centre);

// The arithmetic mean; 0 for n = 0.
float FloatMean(const float* array, std::uint64_t n);

// sqrt(S / n) and S / n, where S is the sum of (x − centre)² accumulated in double precision.
// n = 0 gives NaN for both.
struct RootMeanSquare {
    double rms = 0;
    double meanSquare = 0;
};
RootMeanSquare RootMeanSquareAbout(const float* array, std::uint64_t n, float centre);

// The median of |x − centre| (no scale factor); 0 for n = 0. The array is not modified; a
// temporary of n floats is used.
float MedianAbsoluteDeviation(const float* array, std::uint64_t n, float centre);

// An approximate median from a histogram of `bins` bins of width w = (hi − lo) / bins over
// [lo, hi], with one more bin on either side: the lower edge lo + k·w of the bin that holds the
// middle sample (sample n / 2 counted from 0), or hi when that bin is not reached. 0 when the
// histogram cannot be made (no bins, hi not above lo, or no memory).
float HistogramMedian(const float* array, std::uint64_t n, std::uint64_t bins, float lo, float hi);

// The weighted median: walking the values in ascending order, the first value after which the
// remaining weight is no longer above half the total; on an exact half the mean of that value
// and the next one of non-zero weight. 0 when the weights sum to 0. `indices` is scratch of n
// entries; values and weights stay in place.
double WeightedMedian(const float* values, const float* weights, std::uint64_t* indices, std::uint64_t n);

} // namespace nl
