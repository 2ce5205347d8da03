#include "image/SampleValues.h"
#include "platform/device/RowCopy.h"
#include "render/chain/StepStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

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
// samples inside them are collected and sorted. Every pass walks the rows in place in parallel
// bands. A window is checked before it is used: when the crossing could lie outside it, it is
// widened and collected again, up to every sample.

// Cells of a histogram; its few kilobytes a band stay in the cache.
constexpr std::size_t kCells = 1 << 14;
// A window of at most this many samples is collected and sorted rather than narrowed further.
constexpr std::int64_t kCollectLimit = 1 << 18;
// Whole numbers spanning fewer values than this are counted one cell per value.
constexpr double kWholeCells = 1 << 17;

// Calls visit(sample) for every valid sample of the lane in parallel bands, each band into its
// own copy of `empty`, and merges the copies.
template <typename Accumulator>
Accumulator accumulate(const texturetransfer::LaneRows& lane, const Accumulator& empty) {
    Accumulator total = empty;
    std::mutex merging;
    device::forEachRowBand(lane.height, lane.width * lane.step * sizeof(float), 0,
                           [&](std::uint64_t first, std::uint64_t end) {
                               Accumulator part = empty;
                               for (std::uint64_t y = first; y < end; ++y) {
                                   const float* row = lane.first + y * lane.rowStride;
                                   if (lane.step == 1) {
                                       for (std::uint64_t x = 0; x < lane.width; ++x)
                                           if (isValidSample(row[x]))
                                               part.add(row[x]);
                                   } else {
                                       for (std::uint64_t x = 0; x < lane.width; ++x)
                                           if (const float v = row[x * lane.step]; isValidSample(v))
                                               part.add(v);
                                   }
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
    void add(float v) {
        ++n;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        whole = whole && std::trunc(v) == v;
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

// Counts of the samples over [a, b) in equal cells, and of those below a. With a centre, of the
// samples' distances from it instead.
struct Histogram {
    Span span;
    double scale = 0;
    std::optional<double> centre;
    std::vector<std::int64_t> counts;
    std::int64_t below = 0;

    Histogram(Span s, std::size_t cells, std::optional<double> c)
        : span(s), scale(double(cells) / (s.b - s.a)), centre(c), counts(cells, 0) {}
    void add(float v) {
        const double x = centre ? std::fabs(double(v) - *centre) : double(v);
        if (x < span.a) {
            ++below;
            return;
        }
        if (!(x < span.b))
            return;
        const auto cell = std::min(std::size_t((x - span.a) * scale), counts.size() - 1);
        ++counts[cell];
    }
    void merge(const Histogram& other) {
        below += other.below;
        for (std::size_t i = 0; i < counts.size(); ++i)
            counts[i] += other.counts[i];
    }
    double edge(std::size_t i) const {
        return i >= counts.size() ? span.b : span.a + (span.b - span.a) * double(i) / double(counts.size());
    }
};

// The samples inside one or two ranges, and for each range those below it and the values present
// next to it on either side.
struct Collection {
    struct Part {
        Span span;
        std::int64_t below = 0;
        float before = -std::numeric_limits<float>::infinity();
        float after = std::numeric_limits<float>::infinity();
        std::vector<float> inside;
    };
    std::vector<Part> parts;

    void add(float v) {
        for (Part& part : parts) {
            const double x = double(v);
            if (x < part.span.a) {
                ++part.below;
                part.before = std::max(part.before, v);
            } else if (x < part.span.b) {
                part.inside.push_back(v);
            } else {
                part.after = std::min(part.after, v);
            }
        }
    }
    void merge(const Collection& other) {
        for (std::size_t k = 0; k < parts.size(); ++k) {
            Part& part = parts[k];
            const Part& more = other.parts[k];
            part.below += more.below;
            part.before = std::max(part.before, more.before);
            part.after = std::min(part.after, more.after);
            part.inside.insert(part.inside.end(), more.inside.begin(), more.inside.end());
        }
    }
};

// The values present in a stretch of the sorted samples, each with the rank of its first sample,
// and the values present next to the stretch: enough to give the share below t, exactly as
// shareBelow does over all samples, for every t from the stretch's first value to its last (and
// beyond an end that is the end of all samples).
struct Stretch {
    std::vector<double> values;
    std::vector<std::int64_t> first;
    std::int64_t end = 0, n = 0;
    std::optional<double> before, after;

    // The range of t the share is exact for.
    double low() const { return before ? values.front() : -std::numeric_limits<double>::infinity(); }
    double high() const { return after ? values.back() : std::numeric_limits<double>::infinity(); }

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
            const double previous = i > 0 ? values[std::size_t(i - 1)] : before.value_or(v);
            const double next = i + 1 < size ? values[std::size_t(i + 1)] : after.value_or(v);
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

Stretch stretchOf(Collection::Part& part, std::int64_t n) {
    std::ranges::sort(part.inside);
    Stretch stretch;
    stretch.n = n;
    for (std::size_t i = 0; i < part.inside.size(); ++i)
        if (i == 0 || part.inside[i] != part.inside[i - 1]) {
            stretch.values.push_back(double(part.inside[i]));
            stretch.first.push_back(part.below + std::int64_t(i));
        }
    stretch.end = part.below + std::int64_t(part.inside.size());
    if (part.below > 0)
        stretch.before = double(part.before);
    if (stretch.end < n)
        stretch.after = double(part.after);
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
Span narrowAround(const texturetransfer::LaneRows& lane, Span range, std::int64_t rank,
                  std::optional<double> centre) {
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

Collection collect(const texturetransfer::LaneRows& lane, std::initializer_list<Span> spans) {
    Collection empty;
    for (const Span& span : spans)
        empty.parts.push_back({span});
    return accumulate(lane, empty);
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

Levels levelsOf(const texturetransfer::LaneRows& lane) {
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
        Collection found = collect(lane, {window});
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
            Collection found = collect(lane, {Span{m - distances.b, m + distances.b}});
            const Stretch around = stretchOf(found.parts[0], n);
            mad = madOf(around, around, m, lo, hi);
        } else {
            Collection found = collect(
                lane, {Span{m - distances.b, m - distances.a}, Span{m + distances.a, m + distances.b}});
            mad = madOf(stretchOf(found.parts[0], n), stretchOf(found.parts[1], n), m, lo, hi);
        }
        if (!mad && distances.a <= 0 && distances.b >= farthest)
            return {nan, nan};
        distances = {std::max(0.0, distances.a - width), std::min(farthest, distances.b + width)};
    }
    return {m, kMadToSigma * *mad};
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
