/*
 * Counts the samples of a pixel plane, or the luminance of three planes, into equal bins and
 * answers questions about the result. A single plane is read under a lock, split into row bands
 * that may run at once, and each band keeps its own extremes and 32-bit counts, which are summed
 * into doubles afterwards. Luminance is counted by one plain loop on the calling thread. Both ways
 * end in adoptCounts, which stores bins and range together and clears the lazily found area and
 * peak. Percentiles, the mode and the layer presets then work from the stored bins alone.
 */
#include "image/Histogram.h"

#include "image/MOChannel.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace nl {

namespace {

// The rows and columns of a locked buffer that hold samples: its frame clipped to its storage.
struct Plane {
    const float* data = nullptr;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t stride = 0; // samples from one row to the next
};

// The callers take a read lock first and keep it for as long as they use the returned pointer.
// Without storage the plane keeps a null pointer and zero sizes, which callers test for.
Plane planeOf(const PixelBuffer& buffer) {
    const PlaneDescriptor d = buffer.buffer();
    Plane p;
    p.data = static_cast<const float*>(d.data);
    if (!p.data)
        return p;
    // A frame 100 samples wide over storage 80 wide gives 80, so no row is read past what is
    // stored. The stride is taken separately because rows may be spaced wider than the part that
    // is read.
    p.width = std::min(buffer.width(), d.width);
    p.height = std::min(buffer.height(), d.height);
    p.stride = buffer.rowStride();
    return p;
}

// Minimum and maximum of the numbers in n samples; NaN is passed over. Eight lanes, so that the
// comparisons vectorise without changing what NaN does.
void extremes(const float* row, std::uint64_t n, float& lo, float& hi) {
    float a[8];
    float b[8];
    for (int k = 0; k < 8; ++k) {
        // The lanes start from the caller's running extremes, so calling this row after row with
        // the same pair accumulates over a whole band.
        a[k] = lo;
        b[k] = hi;
    }
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; ++k) {
            const float v = row[i + k];
            // A comparison with NaN is false, so the old extreme stays. Written the other way
            // round, as a < v ? a : v, a NaN would replace it.
            a[k] = v < a[k] ? v : a[k];
            b[k] = v > b[k] ? v : b[k];
        }
    }
    // The last n mod 8 samples go through lane 0; a row of 19 leaves three of them here.
    for (; i < n; ++i) {
        const float v = row[i];
        a[0] = v < a[0] ? v : a[0];
        b[0] = v > b[0] ? v : b[0];
    }
    for (int k = 0; k < 8; ++k) {
        lo = a[k] < lo ? a[k] : lo;
        hi = b[k] > hi ? b[k] : hi;
    }
}

// The bin of each sample of a row, or `outside` for samples not in [low, high) (NaN included);
// a sample just below `high` whose bin rounds up to the count lands in the last bin, and with
// `closed` so does `high` itself. Free of branches so that it vectorises; the counting is a
// separate scatter.
template <bool closed>
void binIndices(const float* row, std::uint64_t n, double low, float lowF, float highF, double scale,
                std::int32_t last, std::int32_t outside, std::int32_t* out) {
    const double top = last;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float v = row[i];
        // With low 0 and four bins up to 1 the scale is 4, so a sample of 0.6 gives 2.4 and lands
        // in bin 2.
        double t = (static_cast<double>(v) - low) * scale;
        t = t >= 0.0 ? t : 0.0; // NaN becomes 0 here and is sent outside below
        // Clamping at both ends keeps the cast below within the 32-bit range even for infinite
        // samples, whatever the range test then decides.
        t = t < top ? t : top;
        // The range test uses the original float bounds and not the computed position, so rounding
        // in the product cannot move a sample across low or high.
        const bool inside = v >= lowF && (closed ? v <= highF : v < highF);
        out[i] = inside ? static_cast<std::int32_t>(t) : outside;
    }
}

// The parallel bands of a plane: one per 8 Mi samples, at most one per performance core and per
// row, and enough that no band holds more samples than its 32-bit counts take.
struct Bands {
    std::size_t count = 1;
    std::uint64_t rowsPerBand = 0;

    explicit Bands(const Plane& p) {
        const std::uint64_t samples = p.width * p.height;
        std::uint64_t n = std::max<std::size_t>(1, pixelbuffer_detail::bandCount(samples, p.height));
        constexpr std::uint64_t maxBandSamples = std::uint64_t{1} << 31;
        // Rounded up: 2^31 + 1 samples ask for two bands. A band's count for one bin can then not
        // pass the 32-bit limit, even if every sample falls into that bin.
        n = std::max<std::uint64_t>(n, (samples + maxBandSamples - 1) / maxBandSamples);
        // More bands than rows would be empty; the inner maximum keeps n at 1 for a plane without
        // rows, which the division below relies on.
        n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(p.height, 1));
        count = static_cast<std::size_t>(n);
        // Rounded up so that the bands reach the last row. Ten rows in four bands give three rows
        // each, and the fourth band takes only row 9.
        rowsPerBand = (p.height + n - 1) / n;
    }
    template <typename Fn>
    void run(const Plane& p, Fn&& band) const {
        // Five rows in four bands give two each, so the last band would start at row 6 and end at
        // row 5. Callers loop while y < end, which makes such a band empty.
        const auto one = [&](std::size_t k) {
            const std::uint64_t first = k * rowsPerBand;
            band(k, first, std::min(first + rowsPerBand, p.height));
        };
        if (count > 1)
            dispatch::concurrentPerform(count, one);
        else
            one(0);
    }
};

// Minimum and maximum of every number of the plane; 0 and 0 when it holds none.
std::pair<float, float> planeExtremes(const Plane& p) {
    const Bands bands(p);
    // One slot per band, written by that band alone, so the parallel part needs no lock. The
    // infinities are replaced by the first number met.
    std::vector<std::pair<float, float>> found(
        bands.count, {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()});
    bands.run(p, [&](std::size_t k, std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t y = first; y < end; ++y)
            extremes(p.data + y * p.stride, p.width, found[k].first, found[k].second);
    });
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (const auto& [a, b] : found) {
        lo = std::min(lo, a);
        hi = std::max(hi, b);
    }
    // The starting infinities are still in place only if no band met a number, as in a plane full
    // of NaN.
    if (lo > hi)
        lo = hi = 0; // no numbers at all
    return {lo, hi};
}

} // namespace

std::shared_ptr<Histogram> Histogram::initWithPixelBuffer(const PixelBuffer& buffer, std::uint64_t bins,
                                                          float low, float high) {
    auto histogram = std::make_shared<Histogram>();
    if (!histogram->countPixelBuffer(buffer, bins, low, high))
        return nullptr;
    return histogram;
}

// Reads the plane twice, first for the extremes and then, through the other factory, for the
// counts. A constant plane gives equal bounds, and so a histogram whose bins are all 0.
std::shared_ptr<Histogram> Histogram::initWithPixelBuffer(const PixelBuffer& buffer, std::uint64_t bins) {
    if (bins == 0)
        return nullptr;
    PixelBuffer::ReadLock lock(buffer);
    const Plane p = planeOf(buffer);
    if (!lock.ok() || !p.data)
        return nullptr;
    const auto [lo, hi] = planeExtremes(p);
    return initWithPixelBuffer(buffer, bins, lo, hi);
}

std::shared_ptr<Histogram> Histogram::initWithRedPixelBuffer(const PixelBuffer& red, const PixelBuffer& green,
                                                             const PixelBuffer& blue, std::uint64_t bins,
                                                             float low, float high) {
    auto histogram = std::make_shared<Histogram>();
    if (!histogram->countLuminance(red, green, blue, bins, low, high))
        return nullptr;
    return histogram;
}

std::shared_ptr<Histogram> Histogram::initWithPixelBuffer(const PixelBuffer&, const PixelBuffer&,
                                                          std::int64_t, std::int64_t, std::uint64_t, float,
                                                          float) {
    return nullptr;
}

// Area 0 and kNoPeak are the marks for "not yet computed". Leaving either out would let area() or
// peak() answer from the bins held before.
void Histogram::adoptCounts(float min, float max, float low, float high, std::vector<double> values) {
    m_min = min;
    m_max = max;
    m_low = low;
    m_high = high;
    m_values = std::move(values);
    m_area = 0;
    m_peakIndex = kNoPeak;
}

bool Histogram::countPixelBuffer(const PixelBuffer& buffer, std::uint64_t bins, float low, float high,
                                 bool closed) {
    // Bin numbers are 32-bit and the value `bins` itself serves as the number of the outside bin,
    // so it has to fit as well.
    if (bins == 0 || bins >= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return false;
    PixelBuffer::ReadLock lock(buffer);
    const Plane p = planeOf(buffer);
    if (!lock.ok() || !p.data)
        return false;

    // The width is rounded to single precision first and the scale is taken from that rounded
    // width, so the bins match the width the class promises.
    const float w = (high - low) / static_cast<float>(bins);
    // A constant or reversed range, or bounds that are not numbers, count nothing.
    const bool counting = w > 0 && std::isfinite(w);
    const double scale = counting ? 1.0 / static_cast<double>(w) : 0.0;
    const auto last = static_cast<std::int32_t>(bins - 1);
    // Sending rejected samples to a real slot lets the counting loop run without a test. With four
    // bins the slots are 0 to 3, and slot 4 collects the rest.
    const auto outside = static_cast<std::int32_t>(bins); // one more bin, dropped afterwards

    const Bands bands(p);
    struct Band {
        float lo = std::numeric_limits<float>::infinity();
        float hi = -std::numeric_limits<float>::infinity();
        std::vector<std::uint32_t> counts;
    };
    std::vector<Band> results(bands.count);
    bands.run(p, [&](std::size_t k, std::uint64_t first, std::uint64_t end) {
        Band& band = results[k];
        std::vector<std::int32_t> index;
        if (counting) {
            // Allocated inside the band, so each thread works on its own memory. When nothing is
            // to be counted the vectors stay empty, and the loop below skips every access to them.
            band.counts.assign(bins + 1, 0);
            index.resize(p.width);
        }
        std::uint32_t* counts = band.counts.data();
        for (std::uint64_t y = first; y < end; ++y) {
            const float* row = p.data + y * p.stride;
            // Taken before the counting test, so min and max are right even for a range that
            // counts nothing.
            extremes(row, p.width, band.lo, band.hi);
            if (!counting)
                continue;
            if (closed)
                binIndices<true>(row, p.width, low, low, high, scale, last, outside, index.data());
            else
                binIndices<false>(row, p.width, low, low, high, scale, last, outside, index.data());
            for (std::uint64_t x = 0; x < p.width; ++x)
                ++counts[index[x]];
        }
    });

    std::vector<double> values(bins, 0.0);
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (const Band& band : results) {
        lo = std::min(lo, band.lo);
        hi = std::max(hi, band.hi);
        // Stopping at `bins` drops the outside slot; the size test covers bands that allocated no
        // counts.
        for (std::uint64_t i = 0; i < bins && i < band.counts.size(); ++i)
            values[i] += band.counts[i];
    }
    if (lo > hi)
        lo = hi = 0; // no numbers at all

    adoptCounts(lo, hi, low, high, std::move(values));
    return true;
}

// Follows the same rules as countPixelBuffer for range and extremes, but keeps doubles from the
// start and finds each bin by division and floor. Nothing is stored in the histogram until all
// three planes have proved readable.
bool Histogram::countLuminance(const PixelBuffer& red, const PixelBuffer& green, const PixelBuffer& blue,
                               std::uint64_t bins, float low, float high) {
    if (bins == 0)
        return false;
    PixelBuffer::ReadLock lockRed(red);
    PixelBuffer::ReadLock lockGreen(green);
    PixelBuffer::ReadLock lockBlue(blue);
    const Plane r = planeOf(red);
    const Plane g = planeOf(green);
    const Plane b = planeOf(blue);
    if (!lockRed.ok() || !lockGreen.ok() || !lockBlue.ok() || !r.data || !g.data || !b.data)
        return false;
    // The red plane sets the size; pixels the other planes lack are not read.
    const std::uint64_t width = std::min({r.width, g.width, b.width});
    const std::uint64_t height = std::min({r.height, g.height, b.height});

    const float w = (high - low) / static_cast<float>(bins);
    const double wd = w;
    std::vector<double> values(bins, 0.0);
    float lo = 0;
    float hi = 0;
    bool first = true;
    for (std::uint64_t y = 0; y < height; ++y) {
        const float* rr = r.data + y * r.stride;
        const float* gg = g.data + y * g.stride;
        const float* bb = b.data + y * b.stride;
        for (std::uint64_t x = 0; x < width; ++x) {
            // The weights add up to 1, so a grey pixel of 0.5 in all three planes has luminance
            // 0.5. The sum is formed in double and rounded once to float before it is compared
            // with the bounds.
            const auto l = static_cast<float>(0.3 * rr[x] + 0.59 * gg[x] + 0.11 * bb[x]);
            // A pixel that is not a number (a NaN in any plane) counts nowhere and is no extreme;
            // the extremes start at the first pixel that is one.
            if (std::isnan(l))
                continue;
            if (first) {
                lo = hi = l;
                first = false;
            }
            lo = l < lo ? l : lo;
            hi = l > hi ? l : hi;
            // Comes after the extremes, so pixels outside the range still shape min and max. The
            // negated form also refuses a width that is NaN.
            if (!(w > 0) || !(l >= low && l < high))
                continue;
            const double bin = std::floor((static_cast<double>(l) - low) / wd);
            // A quotient that rounds up to the bin count is left out here, where countPixelBuffer
            // would put it in the last bin.
            if (bin >= 0 && bin < static_cast<double>(bins))
                values[static_cast<std::uint64_t>(bin)] += 1;
        }
    }

    adoptCounts(lo, hi, low, high, std::move(values));
    return true;
}

// A sum of 0 cannot be told from "not computed", so an empty or all-zero histogram is summed again
// on each call, with the same result.
double Histogram::area() {
    if (m_area == 0) {
        double sum = 0;
        for (double v : m_values)
            sum += v;
        m_area = sum;
    }
    return m_area;
}

double Histogram::peak() {
    if (m_values.empty())
        return 0;
    // An index beyond the bins, as after setCount has shortened them, also starts a new search.
    // Otherwise the kept index is used and its current value read.
    if (m_peakIndex == kNoPeak || m_peakIndex >= m_values.size())
        m_peakIndex =
            static_cast<std::uint64_t>(std::max_element(m_values.begin(), m_values.end()) - m_values.begin());
    return m_values[m_peakIndex];
}

float Histogram::mode() {
    if (m_values.empty())
        return m_low;
    // Called for its effect on m_peakIndex. With five bins over 0 to 10 and the peak in bin 2, the
    // result is 2 × 2.5 = 5.
    peak();
    return static_cast<float>(m_low + (m_high - m_low) / static_cast<float>(m_values.size()) *
                                          (static_cast<double>(m_peakIndex) + 0.5));
}

double Histogram::avgpeak() {
    double best = std::numeric_limits<double>::min();
    // Written as i + 1 < size because size - 1 would wrap round for no bins. Bins 2, 6, 4 have
    // means 4 and 5, so the result is 5.
    for (std::uint64_t i = 0; i + 1 < m_values.size(); ++i)
        best = std::max(best, (m_values[i] + m_values[i + 1]) / 2);
    m_avgpeak = best;
    return best;
}

float Histogram::percentile(double p) {
    const std::uint64_t n = m_values.size();
    if (n == 0)
        return m_low;
    // Bins 1, 3, 4, 2 over 0 to 4 with p 0.5 give a target of 5. The walk passes sums 1 and 4,
    // stops at bin 2 and returns its centre, 2.5. A target of 0 stops at bin 0.
    const double target = p * area();
    double s = 0;
    std::uint64_t i = 0;
    while (i < n && target > s + m_values[i]) {
        s += m_values[i];
        ++i;
    }
    return static_cast<float>(m_low +
                              (static_cast<double>(i) + 0.5) * (m_high - m_low) / static_cast<double>(n));
}

std::shared_ptr<Histogram> Histogram::rebin(std::uint64_t bins, float low, float high) const {
    if (bins == 0)
        return nullptr;
    auto result = std::make_shared<Histogram>();
    result->m_low = low;
    result->m_high = high;
    std::vector<double> out(bins, 0.0);

    const std::uint64_t n = m_values.size();
    const double oldWidth = n > 0 ? (static_cast<double>(m_high) - m_low) / static_cast<double>(n) : 0.0;
    const double newWidth = (static_cast<double>(high) - low) / static_cast<double>(bins);
    // A histogram without bins, or an empty or reversed range on either side, leaves the new bins
    // at 0 and avoids a division by a zero width.
    if (n > 0 && oldWidth > 0 && newWidth > 0) {
        // Walk old and new bins together in increasing order; an old bin that reaches past the
        // current new bin carries its rest into the next.
        std::uint64_t i = 0;
        std::uint64_t j = 0;
        while (i < n && j < bins) {
            const double x0 = m_low + static_cast<double>(i) * oldWidth;
            const double x1 = x0 + oldWidth;
            const double y0 = low + static_cast<double>(j) * newWidth;
            const double y1 = y0 + newWidth;
            const double overlap = std::min(x1, y1) - std::max(x0, y0);
            // Bins 4 and 8 over 0 to 4, spread onto four bins of width 1, become 2, 2, 4, 4.
            // Counts that lie outside the new range are dropped, so the total can shrink.
            if (overlap > 0)
                out[j] += m_values[i] * overlap / oldWidth;
            // Whichever bin ends first is finished and advances. When both end together the old
            // one goes first, and the next round finds no overlap and advances the new one.
            if (x1 <= y1)
                ++i;
            else
                ++j;
        }
    }
    result->m_values = std::move(out);
    return result;
}

// Writes its result through the two references. They keep the caller's values for an unknown
// preset or when no histogram can be built, so callers should set them beforehand.
void Histogram::computeBlack(float& black, float& white, const MOLayer& layer, std::int64_t preset) {
    double blackFraction = 0;
    double whiteFraction = 0;
    switch (preset) {
    case 0:
        blackFraction = 0.017;
        whiteFraction = 0.998;
        break;
    case 1:
        blackFraction = 0.45;
        whiteFraction = 0.989;
        break;
    case 2:
        blackFraction = 0.45;
        whiteFraction = 0.976;
        break;
    case 3:
        black = layer.min();
        white = layer.max();
        return;
    default:
        return;
    }

    const float lo = layer.min();
    const float hi = layer.max();
    // The negated comparison also catches bounds that are NaN, which could not span any bins.
    if (!(hi > lo)) {
        // A constant layer has no spread to take percentiles of.
        black = lo;
        white = hi;
        return;
    }
    const auto channels = layer.channels();
    std::shared_ptr<Histogram> histogram;
    constexpr std::uint64_t kBins = 65536;
    // Type 2 is counted as luminance and needs three channels with buffers; with fewer there is no
    // fallback to channel 0, and the points stay unchanged.
    if (layer.layerType() == 2) {
        if (channels.size() >= 3 && channels[0]->pixelBuffer() && channels[1]->pixelBuffer() &&
            channels[2]->pixelBuffer())
            histogram = initWithRedPixelBuffer(*channels[0]->pixelBuffer(), *channels[1]->pixelBuffer(),
                                               *channels[2]->pixelBuffer(), kBins, lo, hi);
    } else if (!channels.empty() && channels[0]->pixelBuffer()) {
        histogram = initWithPixelBuffer(*channels[0]->pixelBuffer(), kBins, lo, hi);
    }
    if (!histogram)
        return;
    // Both answers are bin centres, so they are no finer than one 65536th of the layer's range.
    black = histogram->percentile(blackFraction);
    white = histogram->percentile(whiteFraction);
}

} // namespace nl
