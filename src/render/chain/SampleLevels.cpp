#include "image/SampleValues.h"
#include "platform/device/RowCopy.h"
#include "render/chain/StepStatistics.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace nl::render::stepstatistics {

namespace {

// As the histogram's MAD: 1.4826 × MAD is the standard deviation of normal noise.
constexpr double kMadToSigma = 1.4826;

// The share of sorted samples below t, each value present spread evenly over its cell, which
// reaches halfway to the next value present on either side (a unit for whole numbers in a row;
// wider where a scaling of whole numbers leaves some out; next to nothing for real data), and
// the outermost cells as wide on the outside as on the inside. The share is then continuous and
// piecewise linear, so that the median and the MAD of two textures of the same noise compare to a
// small fraction of their sample spacing, not to the nearest half of it.
double shareBelow(const std::vector<float>& sorted, double t) {
    const auto n = std::ptrdiff_t(sorted.size());
    const auto at = [&](std::ptrdiff_t i) { return double(sorted[std::size_t(i)]); };
    // The run of the value v: [first, last), and the edges of its cell.
    struct Cell {
        std::ptrdiff_t first, last;
        double lower, upper;
    };
    const auto cellOf = [&](std::ptrdiff_t index) {
        const float v = sorted[std::size_t(index)];
        Cell cell;
        cell.first = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
        cell.last = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
        const bool below = cell.first > 0, above = cell.last < n;
        const double lowerHalf = below ? 0.5 * (double(v) - at(cell.first - 1)) : 0;
        const double upperHalf = above ? 0.5 * (at(cell.last) - double(v)) : 0;
        const double outer = below || above ? std::max(lowerHalf, upperHalf) : 0.5;
        cell.lower = double(v) - (below ? lowerHalf : outer);
        cell.upper = double(v) + (above ? upperHalf : outer);
        return cell;
    };
    const std::ptrdiff_t p = std::upper_bound(sorted.begin(), sorted.end(), float(t)) - sorted.begin();
    // t lies in the cell of the largest value not above it or of the smallest above it.
    Cell cell = cellOf(p > 0 ? p - 1 : 0);
    if (p > 0 && p < n && t >= cell.upper)
        cell = cellOf(p);
    if (t <= cell.lower)
        return double(cell.first) / double(n);
    if (t >= cell.upper)
        return double(cell.last) / double(n);
    return (double(cell.first) +
            (t - cell.lower) / (cell.upper - cell.lower) * double(cell.last - cell.first)) /
           double(n);
}

// The smallest x in [low, high] where a non-decreasing f reaches ½, to a fraction of the span.
template <typename F>
double whereHalf(F f, double low, double high) {
    const double tolerance = 1e-9 * std::max({1.0, std::fabs(low), std::fabs(high)});
    for (int step = 0; step < 200 && high - low > tolerance; ++step) {
        const double middle = 0.5 * (low + high);
        (f(middle) < 0.5 ? low : high) = middle;
    }
    return 0.5 * (low + high);
}

// ---------------------------------------------------------------------------------------------
// The same levels in linear time. Only the samples next to the median and next to median ± MAD
// decide them (the share below t depends on the values present around t and on how many lie
// below), so those windows are found with histograms, narrowed coarse to fine, and only the few
// samples inside them are collected and sorted. Most frames take two passes: a subsample shows
// roughly where the three points lie, one pass counts the samples in fine cells around them and
// a second collects the few in the cells the counts point to (guessedLevels). Whole numbers are
// counted one cell per value, and what the guess cannot place is narrowed from the whole range.
// Every pass walks the rows in place in parallel bands. A window is checked before it is used:
// when the crossing could lie outside it, it is widened and collected again, up to every sample.

// Cells of a histogram (128 KiB a band).
constexpr std::size_t kCells = 1 << 14;
// A window of at most this many samples is collected and sorted rather than narrowed further.
constexpr std::int64_t kCollectLimit = 1 << 18;
// Whole numbers spanning fewer values than this are counted one cell per value.
constexpr double kWholeCells = 1 << 17;

// Calls fn(sample) for the `width` samples of a row, `step` floats apart (a loop of its own for
// adjacent samples, which the compiler can widen).
template <typename Fn>
void forRow(const float* row, std::uint64_t width, std::uint64_t step, Fn&& fn) {
    if (step == 1) {
        for (std::uint64_t x = 0; x < width; ++x)
            fn(row[x]);
    } else {
        for (std::uint64_t x = 0; x < width; ++x)
            fn(row[x * step]);
    }
}

// Whether low <= x < high (low < high), with one test of the result rather than a branch on
// either comparison. False for NaN.
inline bool within(float x, float low, float high) {
    return int(x >= low) - int(x >= high) != 0;
}

// A lane's rows, of each row only the samples of its span when spans are given (one a row).
struct Area : texturetransfer::LaneRows {
    const RowSpan* spans = nullptr;

    // The first sample of row y that belongs to the area, and how many do.
    std::pair<const float*, std::uint64_t> row(std::uint64_t y) const {
        const float* start = first + y * rowStride;
        if (!spans)
            return {start, width};
        const RowSpan span = spans[y];
        const std::uint64_t end = std::min(span.end, width);
        return {start + span.begin * step, end > span.begin ? end - span.begin : 0};
    }
    bool holds(std::uint64_t x, std::uint64_t y) const {
        return !spans || (x >= spans[y].begin && x < spans[y].end);
    }
};

// Runs addRow(row, width, step) of a copy of `empty` for every row of the area, in parallel
// bands, and merges the copies. The rows hold invalid samples too: each accumulator leaves them
// out itself, without a branch per sample (so do its comparisons with the window edges: a
// branch on which side of a window a sample falls is a coin toss for most samples).
template <typename Accumulator>
Accumulator accumulate(const Area& lane, const Accumulator& empty) {
    Accumulator total = empty;
    std::mutex merging;
    device::forEachRowBand(lane.height, lane.width * lane.step * sizeof(float), 0,
                           [&](std::uint64_t first, std::uint64_t end) {
                               Accumulator part = empty;
                               for (std::uint64_t y = first; y < end; ++y) {
                                   const auto [row, count] = lane.row(y);
                                   part.addRow(row, count, lane.step);
                               }
                               const std::lock_guard lock(merging);
                               total.merge(part);
                           });
    return total;
}

// How many valid samples, their extremes, and whether all are whole numbers.
struct Census {
    std::int64_t n = 0;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    bool whole = true;
    void addRow(const float* row, std::uint64_t width, std::uint64_t step) {
        std::int64_t count = 0;
        float low = lo, high = hi;
        bool allWhole = whole;
        forRow(row, width, step, [&](float v) {
            const bool valid = std::fabs(v) <= kAbsentSample;
            count += valid;
            low = std::min(low, valid ? v : low);
            high = std::max(high, valid ? v : high);
            allWhole &= !valid || std::trunc(v) == v;
        });
        n += count;
        lo = low;
        hi = high;
        whole = allWhole;
    }
    void merge(const Census& other) {
        n += other.n;
        lo = std::min(lo, other.lo);
        hi = std::max(hi, other.hi);
        whole = whole && other.whole;
    }
};

// A value range [a, b).
struct Span {
    double a = 0, b = 0;
};

// The largest float not above x and the smallest not below it: a float sample v is at least x
// exactly when it is at least the first, and below x exactly when it is below the second.
float floatBelow(double x) {
    const float f = float(x);
    return double(f) > x ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}
float floatAbove(double x) {
    const float f = float(x);
    return double(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

// Counts of the samples over [a, b) in equal cells, and of those below a (and, for values,
// above b, so that all are counted). With a centre, of the
// samples' distances from it instead. The counting runs in floats: the counts only point to
// where to collect (and for whole numbers the cell of a value is exact).
struct Histogram {
    Span span;
    float a, b, scale, last;
    std::optional<float> centre;
    std::vector<std::int64_t> counts;
    std::int64_t below = 0, above = 0;

    Histogram(Span s, std::size_t cells, std::optional<double> c)
        : span(s), a(floatBelow(s.a)), b(floatAbove(s.b)), scale(float(double(cells) / (s.b - s.a))),
          last(float(cells - 1)), counts(cells, 0) {
        if (c)
            centre = float(*c);
    }
    // The cell of a value, the first or the last for a value outside the span (NaN: the first).
    std::size_t cellOf(float x) const {
        const float position = (x - a) * scale;
        return position > 0 ? std::size_t(std::min(position, last)) : 0;
    }
    void addRow(const float* row, std::uint64_t width, std::uint64_t step) {
        // Counted per row in a type the cells do not share, so that it stays in a register.
        std::uint32_t under = 0, over = 0;
        const float low = a, high = b;
        const auto count = [&](float x) { ++counts[std::size_t(std::min((x - low) * scale, last))]; };
        if (centre) {
            // An invalid sample lies farther than any window reaches, or is not a number.
            const float c = *centre;
            forRow(row, width, step, [&](float v) {
                const float x = std::fabs(v - c);
                under += x < low;
                if (within(x, low, high)) [[unlikely]]
                    count(x);
            });
        } else {
            forRow(row, width, step, [&](float v) {
                under += (v < low) & (v >= -kAbsentSample);
                over += (v >= high) & (v <= kAbsentSample);
                if (within(v, low, high)) [[unlikely]]
                    count(v);
            });
        }
        below += under;
        above += over;
    }
    void merge(const Histogram& other) {
        below += other.below;
        above += other.above;
        for (std::size_t i = 0; i < counts.size(); ++i)
            counts[i] += other.counts[i];
    }
    double edge(std::size_t i) const {
        return i >= counts.size() ? span.b : span.a + (span.b - span.a) * double(i) / double(counts.size());
    }
};

// The samples inside a value range, and how many lie below it.
struct Part {
    Span span;
    float a = 0, b = 0;
    std::int64_t below = 0;
    std::vector<float> inside;
};

// The same for N ranges in one pass.
template <std::size_t N>
struct Collection {
    std::array<Part, N> parts;

    void addRow(const float* row, std::uint64_t width, std::uint64_t step) {
        if (step == 1 && std::ranges::all_of(parts, [](const Part& part) {
                return part.a >= -kAbsentSample && part.b <= kAbsentSample;
            })) {
            // Adjacent samples: every range counted in one loop the compiler widens (an invalid
            // sample lies below or above every range: those below are counted apart and taken
            // off); the rare row that holds samples of a range is walked again for them.
            std::array<float, N> low, high;
            std::array<std::uint32_t, N> under{}, in{};
            for (std::size_t k = 0; k < N; ++k) {
                low[k] = parts[k].a;
                high[k] = parts[k].b;
            }
            std::uint32_t invalid = 0;
            for (std::uint64_t x = 0; x < width; ++x) {
                const float v = row[x];
                invalid += v < -kAbsentSample;
                for (std::size_t k = 0; k < N; ++k) {
                    under[k] += v < low[k];
                    in[k] += within(v, low[k], high[k]);
                }
            }
            for (std::size_t k = 0; k < N; ++k) {
                parts[k].below += under[k] - invalid;
                if (in[k] > 0) [[unlikely]]
                    for (std::uint64_t x = 0; x < width; ++x)
                        if (within(row[x], low[k], high[k]))
                            parts[k].inside.push_back(row[x]);
            }
            return;
        }
        for (Part& part : parts) {
            // Counting first, in a loop the compiler can widen; the rare row that holds samples
            // of the range is walked again for them.
            std::uint32_t under = 0, in = 0;
            const float low = part.a, high = part.b;
            forRow(row, width, step, [&](float v) {
                under += (v < low) & (v >= -kAbsentSample);
                in += within(v, low, high);
            });
            part.below += under;
            if (in > 0) [[unlikely]]
                forRow(row, width, step, [&](float v) {
                    if (within(v, low, high))
                        part.inside.push_back(v);
                });
        }
    }
    void merge(const Collection& other) {
        for (std::size_t k = 0; k < N; ++k) {
            parts[k].below += other.parts[k].below;
            parts[k].inside.insert(parts[k].inside.end(), other.parts[k].inside.begin(),
                                   other.parts[k].inside.end());
        }
    }
};

// The values present in a stretch of the sorted samples, each with the rank of its first sample:
// enough to give the share below t, exactly as shareBelow does over all samples, for every t
// from the stretch's second value to its last but one (and beyond an end that is the end of all
// samples).
struct Stretch {
    std::vector<double> values;
    std::vector<std::int64_t> first;
    std::int64_t end = 0, n = 0;
    // Whether samples lie below and above the stretch. Their values are not known, so the cells
    // of the stretch's first and last values are not either.
    bool before = false, after = false;

    // The range of t the share is exact for: from the second value present to the last but one,
    // and beyond an end that is the end of all samples.
    double low() const {
        const auto infinity = std::numeric_limits<double>::infinity();
        return !before ? -infinity : values.size() >= 2 ? values[1] : infinity;
    }
    double high() const {
        const auto infinity = std::numeric_limits<double>::infinity();
        return !after ? infinity : values.size() >= 2 ? values[values.size() - 2] : -infinity;
    }

    double share(double t) const {
        const auto size = std::ptrdiff_t(values.size());
        std::ptrdiff_t j = std::upper_bound(values.begin(), values.end(), t) - values.begin() - 1;
        j = std::max<std::ptrdiff_t>(j, 0);
        struct Cell {
            double lower, upper;
        };
        const auto cellOf = [&](std::ptrdiff_t i) {
            const double v = values[std::size_t(i)];
            const bool below = i > 0 || before, above = i + 1 < size || after;
            const double previous = i > 0 ? values[std::size_t(i - 1)] : v;
            const double next = i + 1 < size ? values[std::size_t(i + 1)] : v;
            const double lowerHalf = below ? 0.5 * (v - previous) : 0;
            const double upperHalf = above ? 0.5 * (next - v) : 0;
            const double outer = below || above ? std::max(lowerHalf, upperHalf) : 0.5;
            return Cell{v - (below ? lowerHalf : outer), v + (above ? upperHalf : outer)};
        };
        Cell cell = cellOf(j);
        if (j + 1 < size && t >= cell.upper)
            cell = cellOf(++j);
        const double from = double(first[std::size_t(j)]);
        const double to = double(j + 1 < size ? first[std::size_t(j + 1)] : end);
        if (t <= cell.lower)
            return from / double(n);
        if (t >= cell.upper)
            return to / double(n);
        return (from + (t - cell.lower) / (cell.upper - cell.lower) * (to - from)) / double(n);
    }
};

Stretch stretchOf(Part& part, std::int64_t n) {
    std::ranges::sort(part.inside);
    Stretch stretch;
    stretch.n = n;
    for (std::size_t i = 0; i < part.inside.size(); ++i)
        if (i == 0 || part.inside[i] != part.inside[i - 1]) {
            stretch.values.push_back(double(part.inside[i]));
            stretch.first.push_back(part.below + std::int64_t(i));
        }
    stretch.end = part.below + std::int64_t(part.inside.size());
    stretch.before = part.below > 0;
    stretch.after = stretch.end < n;
    return stretch;
}

// All samples from a histogram of one cell per whole number.
Stretch stretchOf(const Histogram& histogram, std::int64_t n) {
    Stretch stretch;
    stretch.n = n;
    std::int64_t rank = 0;
    for (std::size_t i = 0; i < histogram.counts.size(); ++i)
        if (histogram.counts[i] > 0) {
            stretch.values.push_back(histogram.span.a + double(i));
            stretch.first.push_back(rank);
            rank += histogram.counts[i];
        }
    stretch.end = rank;
    return stretch;
}

// Where a non-decreasing f crosses ½ inside [low, high], as whereHalf finds it over a wider range,
// or nothing when it may cross outside (f(low) at ½ or more although low is not `floor`, or
// f(high) below ½).
template <typename F>
std::optional<double> crossing(F f, double low, double high, double floor) {
    if (!(low <= high) || (low > floor && f(low) >= 0.5) || f(high) < 0.5)
        return std::nullopt;
    return whereHalf(f, low, high);
}

std::optional<double> medianOf(const Stretch& s, double lo, double hi) {
    if (s.values.empty())
        return std::nullopt;
    const double span = hi - lo + 1;
    return crossing([&](double t) { return s.share(t); }, std::max(s.low(), lo - span),
                    std::min(s.high(), hi + span), lo - span);
}

// The MAD about the median m from stretches around m − MAD and m + MAD (the same one when they
// meet).
std::optional<double> madOf(const Stretch& below, const Stretch& above, double m, double lo, double hi) {
    if (below.values.empty() || above.values.empty())
        return std::nullopt;
    const double span = hi - lo + 1;
    const double low = std::max({0.0, above.low() - m, m - below.high()});
    const double high = std::min({2 * span, above.high() - m, m - below.low()});
    return crossing([&](double d) { return above.share(m + d) - below.share(m - d); }, low, high, 0.0);
}

// A narrow range of values (or of distances from `centre`) in which the sample of rank `rank`
// lies: histograms of the range narrowed to the cell holding that rank and its two neighbours
// while they hold more than kCollectLimit samples and a narrowing still halves them.
Span narrowAround(const Area& lane, Span range, std::int64_t rank, std::optional<double> centre) {
    std::int64_t held = std::numeric_limits<std::int64_t>::max();
    for (int level = 0; level < 8; ++level) {
        const Histogram histogram = accumulate(lane, Histogram(range, kCells, centre));
        std::int64_t below = histogram.below;
        std::size_t cell = 0;
        while (cell + 1 < kCells && below + histogram.counts[cell] <= rank)
            below += histogram.counts[cell++];
        const std::size_t from = cell > 0 ? cell - 1 : 0, to = std::min(cell + 2, kCells);
        std::int64_t inside = 0;
        for (std::size_t i = from; i < to; ++i)
            inside += histogram.counts[i];
        const Span narrower{histogram.edge(from), histogram.edge(to)};
        if (!(narrower.a < narrower.b))
            break;
        range = narrower;
        if (inside <= kCollectLimit || 2 * inside > held)
            break;
        held = inside;
    }
    return range;
}

template <std::size_t N>
Collection<N> collect(const Area& lane, const Span (&spans)[N]) {
    Collection<N> empty;
    for (std::size_t k = 0; k < N; ++k)
        empty.parts[k] = {spans[k], floatBelow(spans[k].a), floatAbove(spans[k].b)};
    return accumulate(lane, empty);
}

// Every kSubsampleStep-th sample of every kSubsampleStep-th row, for guessing where the windows lie.
constexpr std::uint64_t kSubsampleStep = 11;
// A guess needs at least this many samples of the subsample.
constexpr std::size_t kSubsampleLeast = 2000;

std::vector<float> subsample(const Area& lane) {
    std::vector<float> samples;
    samples.reserve(std::size_t((lane.height / kSubsampleStep + 1) * (lane.width / kSubsampleStep + 1)));
    for (std::uint64_t y = kSubsampleStep / 2; y < lane.height; y += kSubsampleStep) {
        const float* row = lane.first + y * lane.rowStride;
        for (std::uint64_t x = kSubsampleStep / 2; x < lane.width; x += kSubsampleStep)
            if (const float v = row[x * lane.step]; lane.holds(x, y) && isValidSample(v))
                samples.push_back(v);
    }
    return samples;
}

// Histograms over a few windows in one pass.
struct Windows {
    std::vector<Histogram> histograms;
    void addRow(const float* row, std::uint64_t width, std::uint64_t step) {
        if (step != 1 || histograms.size() != 3 || !std::ranges::all_of(histograms, [](const Histogram& h) {
                return !h.centre && h.a >= -kAbsentSample && h.b <= kAbsentSample;
            })) {
            for (Histogram& histogram : histograms)
                histogram.addRow(row, width, step);
            return;
        }
        // Adjacent samples and three windows of values (the levels' guesses): first the samples
        // below and above each window, in a loop of comparisons and sums alone that the compiler
        // widens (an invalid sample lies beyond every window: it is counted apart and taken
        // off), then only the samples inside a window are put in its cells.
        Histogram &h0 = histograms[0], &h1 = histograms[1], &h2 = histograms[2];
        const float a0 = h0.a, b0 = h0.b, a1 = h1.a, b1 = h1.b, a2 = h2.a, b2 = h2.b;
        std::uint32_t under0 = 0, under1 = 0, under2 = 0, over0 = 0, over1 = 0, over2 = 0;
        std::uint32_t invalidLow = 0, invalidHigh = 0;
        for (std::uint64_t x = 0; x < width; ++x) {
            const float v = row[x];
            under0 += v < a0;
            under1 += v < a1;
            under2 += v < a2;
            over0 += v >= b0;
            over1 += v >= b1;
            over2 += v >= b2;
            invalidLow += v < -kAbsentSample;
            invalidHigh += v > kAbsentSample;
        }
        h0.below += under0 - invalidLow;
        h1.below += under1 - invalidLow;
        h2.below += under2 - invalidLow;
        h0.above += over0 - invalidHigh;
        h1.above += over1 - invalidHigh;
        h2.above += over2 - invalidHigh;
        // A sample inside a window is counted in each window's cells, adding 0 where it lies
        // outside (at the nearest cell): no branch on which window it is in.
        const auto addToAll = [&](float v) {
            h0.counts[h0.cellOf(v)] += within(v, a0, b0);
            h1.counts[h1.cellOf(v)] += within(v, a1, b1);
            h2.counts[h2.cellOf(v)] += within(v, a2, b2);
        };
        std::uint64_t x = 0;
#if defined(__SSE2__)
        // Sixteen samples at a time: which lie inside a window, as bits, and only those counted.
        const __m128 low0 = _mm_set1_ps(a0), high0 = _mm_set1_ps(b0), low1 = _mm_set1_ps(a1),
                     high1 = _mm_set1_ps(b1), low2 = _mm_set1_ps(a2), high2 = _mm_set1_ps(b2);
        const auto inside = [&](const float* at) {
            const __m128 v = _mm_loadu_ps(at);
            const __m128 in = _mm_or_ps(_mm_or_ps(_mm_and_ps(_mm_cmpge_ps(v, low0), _mm_cmplt_ps(v, high0)),
                                                  _mm_and_ps(_mm_cmpge_ps(v, low1), _mm_cmplt_ps(v, high1))),
                                        _mm_and_ps(_mm_cmpge_ps(v, low2), _mm_cmplt_ps(v, high2)));
            return unsigned(_mm_movemask_ps(in));
        };
        for (; x + 16 <= width; x += 16) {
            unsigned bits = inside(row + x) | inside(row + x + 4) << 4 | inside(row + x + 8) << 8 |
                            inside(row + x + 12) << 12;
            while (bits != 0) {
                addToAll(row[x + unsigned(std::countr_zero(bits))]);
                bits &= bits - 1;
            }
        }
#endif
        for (; x < width; ++x)
            if (const float v = row[x]; within(v, a0, b0) || within(v, a1, b1) || within(v, a2, b2))
                addToAll(v);
    }
    void merge(const Windows& other) {
        for (std::size_t k = 0; k < histograms.size(); ++k)
            histograms[k].merge(other.histograms[k]);
    }
};

// How many samples lie below t by a histogram (evenly spread within a cell).
double countBelow(const Histogram& histogram, double t) {
    if (t <= histogram.span.a)
        return double(histogram.below);
    const double position = (t - histogram.span.a) * histogram.scale;
    double count = double(histogram.below);
    const auto whole = std::min(std::size_t(position), histogram.counts.size());
    for (std::size_t i = 0; i < whole; ++i)
        count += double(histogram.counts[i]);
    if (whole < histogram.counts.size())
        count += (position - double(whole)) * double(histogram.counts[whole]);
    return count;
}

// The cells of a histogram within `margin` of the cell holding t, as a value range.
Span cellsAround(const Histogram& histogram, double t, std::size_t margin) {
    const double position =
        std::clamp((t - histogram.span.a) * histogram.scale, 0.0, double(histogram.counts.size() - 1));
    const auto cell = std::size_t(position);
    return {histogram.edge(cell > margin ? cell - margin : 0),
            histogram.edge(std::min(cell + margin + 1, histogram.counts.size()))};
}

// The levels in two passes, where a subsample shows roughly where the median and median ± MAD
// lie: the first counts the samples in fine cells over generous windows around them, the second
// collects those in the few cells the counts point to. Nothing when the subsample is too small,
// holds whole numbers only (counted exactly by the caller), or a window turns out not to hold
// its crossing: the caller then narrows from the whole range.
std::optional<Levels> guessedLevels(const Area& lane) {
    std::vector<float> sample = subsample(lane);
    const std::size_t k = sample.size();
    if (k < kSubsampleLeast || std::ranges::all_of(sample, [](float v) { return std::trunc(v) == v; }))
        return std::nullopt;
    std::ranges::sort(sample);
    if (sample.front() == sample.back())
        return std::nullopt;
    const auto quantile = [&](double p) {
        return double(sample[std::size_t(std::clamp(p * double(k), 0.0, double(k - 1)))]);
    };
    // Windows of ± 12 standard errors of a quantile of the subsample.
    const double delta = 6.0 / std::sqrt(double(k));
    const double guess = quantile(0.5);
    std::vector<float> distances(k);
    for (std::size_t i = 0; i < k; ++i)
        distances[i] = std::fabs(sample[i] - float(guess));
    std::ranges::nth_element(distances, distances.begin() + std::ptrdiff_t(k / 2));
    const double spread = double(distances[k / 2]);
    const auto shareOf = [&](double t) {
        return double(std::ranges::lower_bound(sample, float(t)) - sample.begin()) / double(k);
    };
    const auto around = [&](double p, double width) {
        const double a = quantile(p - width), b = quantile(p + width);
        return Span{a, std::nextafter(b, std::numeric_limits<double>::infinity())};
    };
    const Span windows[3] = {around(0.5, delta), around(shareOf(guess - spread), 2 * delta),
                             around(shareOf(guess + spread), 2 * delta)};
    Windows empty;
    for (const Span& window : windows)
        empty.histograms.emplace_back(window, kCells, std::nullopt);
    const Windows counted = accumulate(lane, empty);
    const Histogram &middle = counted.histograms[0], &lower = counted.histograms[1],
                    &upper = counted.histograms[2];
    std::int64_t n = middle.below + middle.above;
    for (const std::int64_t count : middle.counts)
        n += count;

    // The median's cell, and the distance at which the counts within ± d of it reach n / 2.
    const double half = double(n) / 2;
    if (!(countBelow(middle, middle.span.a) < half && countBelow(middle, middle.span.b) >= half))
        return std::nullopt;
    const double m =
        whereHalf([&](double t) { return countBelow(middle, t) / double(n); }, middle.span.a, middle.span.b);
    const auto near = [&](double d) { return countBelow(upper, m + d) - countBelow(lower, m - d); };
    const double dLow = std::max({0.0, upper.span.a - m, m - lower.span.b});
    const double dHigh = std::min(upper.span.b - m, m - lower.span.a);
    if (!(dLow < dHigh) || near(dLow) >= half || near(dHigh) < half)
        return std::nullopt;
    const double d = whereHalf([&](double x) { return near(x) / double(n); }, dLow, dHigh);

    auto found = collect(
        lane, {cellsAround(middle, m, 2), cellsAround(lower, m - d, 4), cellsAround(upper, m + d, 4)});
    const Stretch stretches[3] = {stretchOf(found.parts[0], n), stretchOf(found.parts[1], n),
                                  stretchOf(found.parts[2], n)};
    // The extremes bound the searches only where a stretch reaches the first or the last sample,
    // which it then holds.
    double lo = sample.front(), hi = sample.back();
    for (const Stretch& stretch : stretches)
        if (!stretch.values.empty()) {
            lo = std::min(lo, stretch.values.front());
            hi = std::max(hi, stretch.values.back());
        }
    const auto median = medianOf(stretches[0], lo, hi);
    if (!median)
        return std::nullopt;
    const auto mad = madOf(stretches[1], stretches[2], *median, lo, hi);
    if (!mad)
        return std::nullopt;
    return Levels{*median, kMadToSigma * *mad};
}

} // namespace

Levels sortedLevelsOf(std::vector<float>& samples) {
    const auto invalid = std::ranges::remove_if(samples, [](float v) { return !isValidSample(v); });
    samples.erase(invalid.begin(), invalid.end());
    if (samples.empty())
        return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    std::ranges::sort(samples);
    const double lo = double(samples.front()), hi = double(samples.back());
    if (lo == hi)
        return {lo, 0}; // no spread to measure
    const double span = hi - lo + 1;
    const double median = whereHalf([&](double t) { return shareBelow(samples, t); }, lo - span, hi + span);
    const double mad =
        whereHalf([&](double d) { return shareBelow(samples, median + d) - shareBelow(samples, median - d); },
                  0, 2 * span);
    return {median, kMadToSigma * mad};
}

namespace {

Levels levelsIn(const Area& lane) {
    if (const auto guessed = guessedLevels(lane))
        return *guessed;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Census census = accumulate(lane, Census{});
    if (census.n == 0)
        return {nan, nan};
    const double lo = census.lo, hi = census.hi;
    if (lo == hi)
        return {lo, 0}; // no spread to measure
    const std::int64_t n = census.n;
    if (census.whole && hi - lo < kWholeCells) {
        const Stretch all =
            stretchOf(accumulate(lane, Histogram({lo, hi + 1}, std::size_t(hi - lo + 1), std::nullopt)), n);
        const auto median = medianOf(all, lo, hi);
        const auto mad = median ? madOf(all, all, *median, lo, hi) : std::nullopt;
        if (median && mad)
            return {*median, kMadToSigma * *mad};
        return {nan, nan};
    }
    const double top = std::nextafter(hi, std::numeric_limits<double>::infinity());

    // The median: the window around rank n / 2, widened until the crossing lies inside it.
    std::optional<double> median;
    for (Span window = narrowAround(lane, {lo, top}, n / 2, std::nullopt); !median;) {
        auto found = collect(lane, {window});
        median = medianOf(stretchOf(found.parts[0], n), lo, hi);
        const double width = window.b - window.a;
        if (!median && window.a <= lo && window.b >= top)
            return {nan, nan}; // cannot happen: over every sample the share crosses ½
        window = {std::max(lo, window.a - width), std::min(top, window.b + width)};
    }
    const double m = *median;

    // The MAD: the distances around rank n / 2, as two windows of values on either side of m.
    const double farthest = std::nextafter(std::max(hi - m, m - lo), std::numeric_limits<double>::infinity());
    std::optional<double> mad;
    for (Span distances = narrowAround(lane, {0, farthest}, n / 2, m); !mad;) {
        const double width = distances.b - distances.a;
        if (distances.a <= 0) {
            auto found = collect(lane, {Span{m - distances.b, m + distances.b}});
            const Stretch around = stretchOf(found.parts[0], n);
            mad = madOf(around, around, m, lo, hi);
        } else {
            auto found = collect(
                lane, {Span{m - distances.b, m - distances.a}, Span{m + distances.a, m + distances.b}});
            mad = madOf(stretchOf(found.parts[0], n), stretchOf(found.parts[1], n), m, lo, hi);
        }
        if (!mad && distances.a <= 0 && distances.b >= farthest)
            return {nan, nan};
        distances = {std::max(0.0, distances.a - width), std::min(farthest, distances.b + width)};
    }
    return {m, kMadToSigma * *mad};
}

} // namespace

Levels levelsOf(const texturetransfer::LaneRows& lane) {
    Area area;
    static_cast<texturetransfer::LaneRows&>(area) = lane;
    return levelsIn(area);
}

Levels levelsOf(const texturetransfer::LaneRows& lane, std::span<const RowSpan> rows) {
    Area area;
    static_cast<texturetransfer::LaneRows&>(area) = lane;
    area.height = std::min<std::uint64_t>(lane.height, rows.size());
    area.spans = rows.data();
    return levelsIn(area);
}

std::vector<RowSpan> validSpans(const texturetransfer::LaneRows& lane) {
    std::vector<RowSpan> spans(lane.height);
    device::forEachRowBand(lane.height, lane.width * lane.step * sizeof(float), 0,
                           [&](std::uint64_t first, std::uint64_t end) {
                               for (std::uint64_t y = first; y < end; ++y) {
                                   const float* row = lane.first + y * lane.rowStride;
                                   std::uint64_t a = 0, b = lane.width;
                                   while (a < b && !isValidSample(row[a * lane.step]))
                                       ++a;
                                   while (b > a && !isValidSample(row[(b - 1) * lane.step]))
                                       --b;
                                   spans[y] = {a, b};
                               }
                           });
    return spans;
}

Levels levelsOf(std::vector<float>& samples) {
    texturetransfer::LaneRows lane;
    lane.first = samples.data();
    lane.width = samples.size();
    lane.height = samples.empty() ? 0 : 1;
    lane.rowStride = samples.size();
    return levelsOf(lane);
}

} // namespace nl::render::stepstatistics
