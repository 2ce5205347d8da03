#include "analysis/PeakFinderDetail.h"
#include "analysis/SurfaceFit.h"
#include "image/SampleValues.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace nl::peakfinder_detail {

namespace {

// A band of at least this many rows, so that the two rows a band reads beyond its own stay
// a small part of its work.
constexpr std::uint64_t kMinimumBandRows = 32;

std::size_t bandsFor(std::uint64_t rows) {
    const std::uint64_t most = std::max<std::uint64_t>(1, rows / kMinimumBandRows);
    return static_cast<std::size_t>(std::min<std::uint64_t>(most, 4 * dispatch::defaultWidth()));
}

// The model along one row as a cubic in x, from parameters held as 32-bit floats and evaluated
// in double at sample centres (x + ½, y + ½): the arithmetic of the surface kernels, so that
// both subtract the same values.
struct RowPolynomial {
    double c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    double operator()(double x) const { return ((c3 * x + c2) * x + c1) * x + c0; }
};

RowPolynomial rowPolynomial(const std::array<float, 10>& p, double y) {
    const auto at = [&](int i) { return static_cast<double>(p[static_cast<std::size_t>(i)]); };
    RowPolynomial r;
    r.c0 = at(0) + at(2) * y + at(5) * y * y + at(9) * y * y * y;
    r.c1 = at(1) + at(4) * y + at(8) * y * y;
    r.c2 = at(3) + at(7) * y;
    r.c3 = at(6);
    return r;
}

// The valid samples of row y with the model subtracted (invalid samples stay as they are).
void subtractedRow(const float* in, std::uint64_t width, const std::array<float, 10>& parameters, std::uint64_t y,
                   float* row) {
    const RowPolynomial m = rowPolynomial(parameters, static_cast<double>(y) + 0.5);
    for (std::uint64_t x = 0; x < width; ++x) {
        const float v = in[x];
        row[x] = isValidSample(v) ? static_cast<float>(static_cast<double>(v) - m(static_cast<double>(x) + 0.5)) : v;
    }
}

bool modelParameters(const SurfaceFit& model, std::array<float, 10>& parameters) {
    const std::vector<double> solution = model.solution();
    if (solution.size() > 10)
        return false;
    parameters.fill(0);
    for (std::size_t i = 0; i < solution.size(); ++i)
        parameters[i] = static_cast<float>(solution[i]);
    return true;
}

} // namespace

namespace {

// What a band of rows keeps of the isolated faint stars: (index, value) of the samples to write.
struct KeptStars {
    std::vector<std::pair<std::uint64_t, float>> samples;
    std::uint64_t stars = 0;
};

// The rule of keepIsolatedStars over rows with the model subtracted (not thresholded).
class IsolatedStarRule {
public:
    IsolatedStarRule(const float* data, std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                     const std::array<float, 10>& parameters, float threshold, float low)
        : m_data(data), m_width(width), m_height(height), m_stride(stride), m_parameters(parameters),
          m_threshold(threshold), m_low(low) {}

    // The stars whose peaks lie on row y (0 < y < height − 1) of the rows above, at and below it.
    void visitRow(const float* up, const float* row, const float* down, std::uint64_t y, KeptStars& out) const {
        for (std::uint64_t x = 1; x + 1 < m_width; ++x) {
            const float v = row[x];
            if (!isValidSample(v) || v < m_threshold)
                continue;
            // A peak among the samples above the threshold around it, too poorly connected
            // to them for the search to take it for a body.
            const float ring[8] = {up[x - 1], up[x], up[x + 1], row[x + 1], down[x + 1], down[x], down[x - 1], row[x - 1]};
            unsigned bits = 0;
            bool maximum = true;
            for (int k = 0; k < 8; ++k) {
                if (!isValidSample(ring[k]) || ring[k] < m_threshold)
                    continue;
                bits |= 1u << k;
                maximum = maximum && !(v < ring[k]);
            }
            if (!maximum || wellConnected(bits))
                continue;
            // A star's light lifts the samples beside its peak; a hot pixel's or a noise
            // spike's neighbours are sky.
            int lifted = 0;
            for (int k = 1; k < 8; k += 2)
                lifted += isValidSample(ring[k]) && ring[k] >= m_low ? 1 : 0;
            if (lifted < 3)
                continue;
            // The star's core: the peak and the samples around it that its light lifts.
            coreOf(x, y, out.samples);
            ++out.stars;
        }
    }

private:
    // The samples of the 5 × 5 box about a kept peak (x, y) that stand at or above `low` and
    // reach the peak through such samples, falling from it: the 3 × 3 ring (all below the peak),
    // then the samples of the outer ring next to one of those and not above it (so a hot pixel
    // or a brighter star two samples away is not taken in). The centroid then has the star's
    // core to weigh, not the peak alone.
    void coreOf(std::uint64_t x, std::uint64_t y, std::vector<std::pair<std::uint64_t, float>>& to) const {
        float box[5][5];
        bool in[5][5] = {};
        for (int j = 0; j < 5; ++j) {
            const std::int64_t yy = static_cast<std::int64_t>(y) + j - 2;
            const RowPolynomial m =
                yy >= 0 ? rowPolynomial(m_parameters, static_cast<double>(yy) + 0.5) : RowPolynomial{};
            for (int i = 0; i < 5; ++i) {
                const std::int64_t xx = static_cast<std::int64_t>(x) + i - 2;
                box[j][i] = noDataSample();
                if (yy < 0 || xx < 0 || yy >= static_cast<std::int64_t>(m_height) ||
                    xx >= static_cast<std::int64_t>(m_width))
                    continue;
                const float v = m_data[static_cast<std::uint64_t>(yy) * m_stride + static_cast<std::uint64_t>(xx)];
                if (isValidSample(v))
                    box[j][i] = static_cast<float>(static_cast<double>(v) - m(static_cast<double>(xx) + 0.5));
            }
        }
        const auto lifted = [&](int j, int i) { return isValidSample(box[j][i]) && box[j][i] >= m_low; };
        in[2][2] = true;
        for (int j = 1; j <= 3; ++j)
            for (int i = 1; i <= 3; ++i)
                in[j][i] = in[j][i] || lifted(j, i);
        for (int j = 0; j < 5; ++j) {
            for (int i = 0; i < 5; ++i) {
                if (j >= 1 && j <= 3 && i >= 1 && i <= 3)
                    continue;
                bool below = false;
                for (int b = std::max(1, j - 1); b <= std::min(3, j + 1); ++b)
                    for (int a = std::max(1, i - 1); a <= std::min(3, i + 1); ++a)
                        below = below || (in[b][a] && lifted(j, i) && box[j][i] <= box[b][a]);
                in[j][i] = below;
            }
        }
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 5; ++i)
                if (in[j][i])
                    to.emplace_back((y + static_cast<std::uint64_t>(j) - 2) * m_width + x +
                                        static_cast<std::uint64_t>(i) - 2,
                                    box[j][i]);
    }

    const float* m_data;
    std::uint64_t m_width, m_height, m_stride;
    std::array<float, 10> m_parameters;
    float m_threshold, m_low;
};

// Writes what the bands kept into the processed plane (after every band is done: a core may reach
// into another band's rows); the number of stars.
std::uint64_t writeKept(const std::vector<KeptStars>& kept, PixelBuffer& processed, std::uint64_t width) {
    std::uint64_t stars = 0;
    PixelBuffer::WriteLock lock(processed);
    float* out = lock.ok() ? processed.mutableData() : nullptr;
    if (!out)
        return 0;
    const std::uint64_t outStride = processed.rowStride();
    for (const KeptStars& k : kept) {
        stars += k.stars;
        for (const auto& [index, value] : k.samples)
            out[(index / width) * outStride + index % width] = value;
    }
    return stars;
}

// The thresholded plane, and with `low` the isolated stars kept in the same pass over the plane.
std::shared_ptr<PixelBuffer> thresholdPass(const PixelBuffer& plane, const SurfaceFit& model, float threshold,
                                           const float* low, std::uint64_t* keptStars) {
    const std::uint64_t width = plane.width();
    const std::uint64_t height = plane.height();
    const float* data = plane.data();
    if (!data || width == 0 || height == 0)
        return nullptr;
    std::array<float, 10> parameters{};
    if (!modelParameters(model, parameters))
        return nullptr;

    // Every sample of the new plane is written, so its storage is taken as it is (no fill). A
    // frame of fractional size keeps the usual buffer, whose storage is rounded up.
    const Rect& frame = plane.frame();
    const bool whole = frame.size.width == static_cast<double>(width) &&
                       frame.size.height == static_cast<double>(height);
    std::shared_ptr<PixelBuffer> processed;
    if (whole) {
        auto storage = PixelBuffer::makeStorage(width, height);
        if (!storage)
            return nullptr;
        processed = PixelBuffer::initWithStorage(std::move(*storage));
        processed->setFrame(frame);
    } else {
        processed = std::make_shared<PixelBuffer>(frame);
    }
    std::optional<PixelBuffer::WriteLock> lock(std::in_place, *processed);
    float* out = lock->ok() ? processed->mutableData() : nullptr;
    if (!out)
        return nullptr;
    const std::uint64_t outStride = processed->rowStride();
    const std::uint64_t stride = plane.rowStride();
    const float pattern = noDataSample();
    std::optional<IsolatedStarRule> isolated;
    if (low && width >= 3 && height >= 3)
        isolated.emplace(data, width, height, stride, parameters, threshold, *low);

    // Row y with the model subtracted (`raw`), and with the threshold applied too (invalid
    // samples stay as they are; a sample below the threshold becomes the no-data pattern).
    const auto thresholdRow = [&](std::uint64_t y, float* raw, float* row) {
        subtractedRow(data + y * stride, width, parameters, y, raw);
        for (std::uint64_t x = 0; x < width; ++x)
            row[x] = raw[x] < threshold ? pattern : raw[x];
    };

    const std::size_t bands = bandsFor(height);
    std::vector<KeptStars> kept(bands);
    dispatch::concurrentPerform(bands, [&](std::size_t band) {
        const std::uint64_t first = height * band / bands;
        const std::uint64_t end = height * (band + 1) / bands;
        // Three rows around the one written, thresholded and not: above, this, below (absent off
        // the plane).
        std::vector<float> buffers(6 * width);
        float* rows[3] = {buffers.data(), buffers.data() + width, buffers.data() + 2 * width};
        float* raws[3] = {buffers.data() + 3 * width, buffers.data() + 4 * width, buffers.data() + 5 * width};
        bool present[3] = {first > 0, true, first + 1 < height};
        if (present[0])
            thresholdRow(first - 1, raws[0], rows[0]);
        thresholdRow(first, raws[1], rows[1]);
        if (present[2])
            thresholdRow(first + 1, raws[2], rows[2]);
        for (std::uint64_t y = first; y < end; ++y) {
            // A valid sample without a valid neighbour (a hot pixel, a noise spike) is dropped.
            const float* up = present[0] ? rows[0] : nullptr;
            const float* row = rows[1];
            const float* down = present[2] ? rows[2] : nullptr;
            float* o = out + y * outStride;
            for (std::uint64_t x = 0; x < width; ++x) {
                const float v = row[x];
                o[x] = v;
                if (!isValidSample(v))
                    continue;
                const std::uint64_t left = x > 0 ? x - 1 : x;
                const std::uint64_t right = x + 1 < width ? x + 1 : x;
                bool any = (left != x && isValidSample(row[left])) || (right != x && isValidSample(row[right]));
                for (const float* r : {up, down}) {
                    if (!r || any)
                        continue;
                    for (std::uint64_t k = left; k <= right; ++k)
                        any = any || isValidSample(r[k]);
                }
                if (!any)
                    o[x] = pattern;
            }
            if (isolated && present[0] && present[2])
                isolated->visitRow(raws[0], raws[1], raws[2], y, kept[band]);
            // Move the window down one row.
            std::rotate(rows, rows + 1, rows + 3);
            std::rotate(raws, raws + 1, raws + 3);
            present[0] = true;
            present[1] = present[2];
            present[2] = y + 2 < height;
            if (present[2])
                thresholdRow(y + 2, raws[2], rows[2]);
        }
    });
    lock.reset();
    const std::uint64_t stars = isolated ? writeKept(kept, *processed, width) : 0;
    if (keptStars)
        *keptStars = stars;
    return processed;
}

} // namespace

std::shared_ptr<PixelBuffer> thresholdedPlane(const PixelBuffer& plane, const SurfaceFit& model, float threshold) {
    return thresholdPass(plane, model, threshold, nullptr, nullptr);
}

std::shared_ptr<PixelBuffer> thresholdedPlaneKeepingIsolatedStars(const PixelBuffer& plane, const SurfaceFit& model,
                                                                  float threshold, float low,
                                                                  std::uint64_t* keptStars) {
    return thresholdPass(plane, model, threshold, &low, keptStars);
}

std::uint64_t keepIsolatedStars(const PixelBuffer& plane, const SurfaceFit& model, float threshold, float low,
                                PixelBuffer& processed) {
    const std::uint64_t width = plane.width();
    const std::uint64_t height = plane.height();
    const float* data = plane.data();
    if (!data || width < 3 || height < 3 || processed.width() != width || processed.height() != height)
        return 0;
    std::array<float, 10> parameters{};
    if (!modelParameters(model, parameters))
        return 0;
    const std::uint64_t stride = plane.rowStride();
    const IsolatedStarRule rule(data, width, height, stride, parameters, threshold, low);

    const std::uint64_t rows = height - 2;
    const std::size_t bands = bandsFor(rows);
    std::vector<KeptStars> kept(bands);
    dispatch::concurrentPerform(bands, [&](std::size_t band) {
        const std::uint64_t first = 1 + rows * band / bands;
        const std::uint64_t end = 1 + rows * (band + 1) / bands;
        // Three rows with the model subtracted: above, this, below.
        std::vector<float> buffers(3 * width);
        float* window[3];
        for (std::uint64_t k = 0; k < 3; ++k) {
            window[k] = buffers.data() + k * width;
            subtractedRow(data + (first - 1 + k) * stride, width, parameters, first - 1 + k, window[k]);
        }
        for (std::uint64_t y = first; y < end; ++y) {
            rule.visitRow(window[0], window[1], window[2], y, kept[band]);
            // Move the window down one row.
            std::rotate(window, window + 1, window + 3);
            if (y + 2 < height)
                subtractedRow(data + (y + 2) * stride, width, parameters, y + 2, window[2]);
        }
    });
    return writeKept(kept, processed, width);
}

} // namespace nl::peakfinder_detail
