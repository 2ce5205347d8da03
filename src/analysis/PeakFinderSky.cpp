#include "analysis/PeakFinderDetail.h"
#include "analysis/SurfaceFit.h"
#include "image/SampleValues.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace nl::peakfinder_detail {

namespace {

constexpr std::uint64_t kCell = CellGrid::kCell;

// The Catmull-Rom weights of the four levels about each of the 64 samples of a span between two
// cell centres: sample k of the span lies at u = (k + ½) / 64 past the first centre. Held weight
// by weight, so that a span's samples are made on vectors.
struct SpanWeights {
    std::array<std::array<double, kCell>, 4> w{};
    SpanWeights() {
        for (std::uint64_t k = 0; k < kCell; ++k) {
            const double u = (static_cast<double>(k) + 0.5) / static_cast<double>(kCell);
            const double u2 = u * u, u3 = u2 * u;
            w[0][k] = 0.5 * (-u3 + 2 * u2 - u);
            w[1][k] = 0.5 * (3 * u3 - 5 * u2 + 2);
            w[2][k] = 0.5 * (-3 * u3 + 4 * u2 + u);
            w[3][k] = 0.5 * (u3 - u2);
        }
    }
    // The level at sample k of a span from its four levels.
    double operator()(std::uint64_t k, double l0, double l1, double l2, double l3) const {
        return w[0][k] * l0 + w[1][k] * l1 + w[2][k] * l2 + w[3][k] * l3;
    }
};

const SpanWeights& spanWeights() {
    static const SpanWeights weights;
    return weights;
}

// The span of sample i (a column or a row) of a grid of `cells` cells: the first of its four
// levels in the extended grid (which has two levels before the first cell) and the sample's place
// in the span. Sample i lies at (i + ½ − 32) / 64 cells past the first cell's centre, so between
// the centres of cells (i + 32) / 64 − 1 and (i + 32) / 64; the samples before the first centre lie
// in the span from the level before it, those after the last in the span after it.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t phase = 0;
};

Span spanOf(std::uint64_t i, std::uint64_t cells) {
    const std::uint64_t first = (i + kCell / 2) / kCell;
    if (first > cells) // beyond the grid's last span: its last sample
        return {cells, kCell - 1};
    return {first, (i + kCell / 2) % kCell};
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

// A cell's level stands out from the 3 × 3 cells around it when it lies more than this many times
// their spread from their median.
constexpr double kStandingOut = 3.0;

// The bounds of the weights. A cell of little noise lifts what is left by half at most: a
// region of one value (a saturated star's core, a filled border) has none, and lifting the
// star's wings or the sky beside it as far as that would make stars of their noise.
constexpr double kLeastWeight = 1.0 / 16;
constexpr double kMostWeight = 1.5;

// Visits the cells of the 3 × 3 block about cell (i, j) that lie within the grid, by index.
template <typename Visit>
void forAround(std::uint64_t i, std::uint64_t j, std::uint64_t nx, std::uint64_t ny, Visit&& visit) {
    for (std::uint64_t b = i > 0 ? i - 1 : 0; b <= std::min(i + 1, ny - 1); ++b)
        for (std::uint64_t a = j > 0 ? j - 1 : 0; a <= std::min(j + 1, nx - 1); ++a)
            visit(b * nx + a);
}

// The median of up to nine values (both middle values averaged for an even count).
double medianOf(double* values, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) // insertion: nine values at most
        for (std::size_t k = i; k > 0 && values[k] < values[k - 1]; --k)
            std::swap(values[k], values[k - 1]);
    return count % 2 ? values[count / 2] : 0.5 * (values[count / 2 - 1] + values[count / 2]);
}

// Cells without a value (a frame's border without data, a masked region) take the mean of their
// neighbours that have one, ring by ring inwards. False when no cell has a value.
bool fillMissing(std::vector<double>& values, std::vector<std::uint8_t>& known, std::uint64_t nx,
                 std::uint64_t ny) {
    std::uint64_t missing = 0;
    for (const std::uint8_t k : known)
        missing += k ? 0 : 1;
    if (missing == nx * ny)
        return false;
    while (missing > 0) {
        std::vector<std::pair<std::uint64_t, double>> filled;
        for (std::uint64_t i = 0; i < ny; ++i) {
            for (std::uint64_t j = 0; j < nx; ++j) {
                if (known[i * nx + j])
                    continue;
                double sum = 0;
                int count = 0;
                forAround(i, j, nx, ny, [&](std::uint64_t index) {
                    if (known[index]) {
                        sum += values[index];
                        ++count;
                    }
                });
                if (count > 0)
                    filled.emplace_back(i * nx + j, sum / count);
            }
        }
        for (const auto& [index, value] : filled) {
            values[index] = value;
            known[index] = 1;
        }
        missing -= filled.size();
    }
    return true;
}

} // namespace

CellGrid::CellGrid(std::vector<double> values, std::uint64_t nx, std::uint64_t ny)
    : m_values(std::move(values)), m_nx(nx), m_ny(ny) {
    // Two values more on every side, on the straight line through the outermost two (the same
    // value when there is one).
    const std::uint64_t ex = nx + 4, ey = ny + 4;
    m_extended.assign(ex * ey, 0);
    const auto extend = [](double* line, std::uint64_t n, std::uint64_t step) {
        // line[2·step] … line[(n + 1)·step] hold the values; fill two places on either side.
        const auto at = [&](std::uint64_t k) -> double& { return line[k * step]; };
        const double firstSlope = n > 1 ? at(3) - at(2) : 0;
        const double lastSlope = n > 1 ? at(n + 1) - at(n) : 0;
        at(1) = at(2) - firstSlope;
        at(0) = at(2) - 2 * firstSlope;
        at(n + 2) = at(n + 1) + lastSlope;
        at(n + 3) = at(n + 1) + 2 * lastSlope;
    };
    for (std::uint64_t i = 0; i < ny; ++i) {
        double* line = m_extended.data() + (i + 2) * ex;
        std::copy_n(m_values.data() + i * nx, nx, line + 2);
        extend(line, nx, 1);
    }
    for (std::uint64_t j = 0; j < ex; ++j)
        extend(m_extended.data() + j, ny, ex);
}

// The values of extended column `column` interpolated across the rows to row y.
double CellGrid::node(std::uint64_t column, std::uint64_t y) const {
    const Span span = spanOf(y, m_ny);
    const std::uint64_t ex = m_nx + 4;
    const double* e = m_extended.data() + span.first * ex + column;
    return spanWeights()(span.phase, e[0], e[ex], e[2 * ex], e[3 * ex]);
}

void CellGrid::rowLevels(std::uint64_t y, std::vector<double>& levels) const {
    levels.resize(m_nx + 4);
    for (std::uint64_t j = 0; j < levels.size(); ++j)
        levels[j] = node(j, y);
}

void CellGrid::samples(std::uint64_t y, std::uint64_t x0, std::uint64_t step, std::uint64_t width,
                       double* out) const {
    thread_local std::vector<double> levels;
    rowLevels(y, levels);
    const SpanWeights& weights = spanWeights();
    for (std::uint64_t x = x0; x < width;) {
        const Span span = spanOf(x, m_nx);
        const std::uint64_t end = std::min(width, x + (kCell - span.phase));
        const double l0 = levels[span.first], l1 = levels[span.first + 1];
        const double l2 = levels[span.first + 2], l3 = levels[span.first + 3];
        for (std::uint64_t k = span.phase; x < end; x += step, k += step)
            *out++ = weights(k, l0, l1, l2, l3);
    }
}

namespace {

// The samples of a row from its levels. Written once and compiled twice, for the processors the
// program is built for and, on x86-64, for those with AVX2 (chosen at run time); no fused
// multiply-add is enabled, so both round every product and sum as at() does.
[[gnu::always_inline]] inline void spansBody(const double* levels, std::uint64_t cells, std::uint64_t width,
                                             double* out) {
    const SpanWeights& weights = spanWeights();
    for (std::uint64_t x = 0; x < width;) {
        const Span span = spanOf(x, cells);
        const std::uint64_t end = std::min(width, x + (kCell - span.phase));
        const double l0 = levels[span.first], l1 = levels[span.first + 1];
        const double l2 = levels[span.first + 2], l3 = levels[span.first + 3];
        for (std::uint64_t k = span.phase; x < end; ++x, ++k)
            out[x] = weights(k, l0, l1, l2, l3);
    }
}

void spansPlain(const double* levels, std::uint64_t cells, std::uint64_t width, double* out) {
    spansBody(levels, cells, width, out);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void spansWide(const double* levels, std::uint64_t cells, std::uint64_t width,
                                               double* out) {
    spansBody(levels, cells, width, out);
}
#endif

using Spans = void (*)(const double*, std::uint64_t, std::uint64_t, double*);

Spans spansKernel() {
#if defined(__x86_64__)
    static const Spans chosen = __builtin_cpu_supports("avx2") ? spansWide : spansPlain;
    return chosen;
#else
    return spansPlain;
#endif
}

} // namespace

void CellGrid::row(std::uint64_t y, std::uint64_t width, double* out) const {
    thread_local std::vector<double> levels;
    rowLevels(y, levels);
    spansKernel()(levels.data(), m_nx, width, out);
}

double CellGrid::at(std::uint64_t x, std::uint64_t y) const {
    const Span span = spanOf(x, m_nx);
    return spanWeights()(span.phase, node(span.first, y), node(span.first + 1, y), node(span.first + 2, y),
                         node(span.first + 3, y));
}

void CellGrid::box(std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h, double* out) const {
    if (w == 0)
        return;
    // The columns of the levels the box's spans take: at most four spans of 64 for 64 samples.
    const std::uint64_t from = spanOf(x0, m_nx).first;
    const std::uint64_t to = spanOf(x0 + w - 1, m_nx).first + 3;
    double nodes[8];
    for (std::uint64_t j = 0; j < h; ++j) {
        for (std::uint64_t c = from; c <= to && c - from < 8; ++c)
            nodes[c - from] = node(c, y0 + j);
        for (std::uint64_t i = 0; i < w; ++i) {
            const Span span = spanOf(x0 + i, m_nx);
            const double* l = nodes + (span.first - from);
            out[j * w + i] = spanWeights()(span.phase, l[0], l[1], l[2], l[3]);
        }
    }
}

SkyModel::SkyModel(const SurfaceFit& surface) {
    const std::vector<double> solution = surface.solution();
    for (std::size_t i = 0; i < std::min(solution.size(), m_parameters.size()); ++i)
        m_parameters[i] = static_cast<float>(solution[i]);
}

std::optional<SkyModel> SkyModel::fromCells(const std::vector<float>& cells, std::uint64_t nx,
                                            std::uint64_t ny) {
    if (nx == 0 || ny == 0 || cells.size() < nx * ny)
        return std::nullopt;
    std::vector<double> levels(nx * ny, 0);
    std::vector<std::uint8_t> known(nx * ny, 0);
    for (std::uint64_t i = 0; i < nx * ny; ++i) {
        known[i] = isValidSample(cells[i]) ? 1 : 0;
        levels[i] = known[i] ? static_cast<double>(cells[i]) : 0.0;
    }
    if (!fillMissing(levels, known, nx, ny))
        return std::nullopt;

    // A cell standing out from those around it takes their median.
    std::vector<double> smoothed(nx * ny);
    for (std::uint64_t i = 0; i < ny; ++i) {
        for (std::uint64_t j = 0; j < nx; ++j) {
            double around[9], spread[9];
            std::size_t count = 0;
            forAround(i, j, nx, ny, [&](std::uint64_t index) { around[count++] = levels[index]; });
            const double own = levels[i * nx + j];
            const double median = medianOf(around, count);
            for (std::size_t k = 0; k < count; ++k)
                spread[k] = std::fabs(around[k] - median);
            const double deviation = 1.4826 * medianOf(spread, count);
            smoothed[i * nx + j] = std::fabs(own - median) > kStandingOut * deviation ? median : own;
        }
    }
    SkyModel model;
    model.m_nx = nx;
    model.m_ny = ny;
    model.m_sky = CellGrid(std::move(smoothed), nx, ny);
    return model;
}

void SkyModel::setCellNoise(const std::vector<double>& noise, double reference) {
    if (m_sky.empty() || noise.size() < m_nx * m_ny || !(reference > 0))
        return;
    std::vector<double> values(m_nx * m_ny, 0);
    std::vector<std::uint8_t> known(m_nx * m_ny, 0);
    for (std::uint64_t i = 0; i < m_nx * m_ny; ++i) {
        known[i] = noise[i] > 0 ? 1 : 0;
        values[i] = known[i] ? noise[i] : 0.0;
    }
    if (!fillMissing(values, known, m_nx, m_ny))
        return;
    // The median of the 3 × 3 cells about each (a cell's noise is known to a few per cent, and one
    // cell holding a galaxy's body or a bright star's halo does not raise its neighbours') and
    // taken as the reference where it lies within kNoiseTolerance of it, so that a flat sky is
    // searched as it is; elsewhere the weights follow it from there, within their bounds.
    std::vector<double> weights(m_nx * m_ny);
    bool weighed = false;
    for (std::uint64_t i = 0; i < m_ny; ++i) {
        for (std::uint64_t j = 0; j < m_nx; ++j) {
            double around[9];
            std::size_t count = 0;
            forAround(i, j, m_nx, m_ny, [&](std::uint64_t index) { around[count++] = values[index]; });
            const double ratio = medianOf(around, count) / reference;
            const double beyond = ratio > 1 + kNoiseTolerance   ? ratio - kNoiseTolerance
                                  : ratio < 1 - kNoiseTolerance ? ratio + kNoiseTolerance
                                                                : 1.0;
            weights[i * m_nx + j] = std::clamp(1 / beyond, kLeastWeight, kMostWeight);
            weighed = weighed || weights[i * m_nx + j] != 1.0;
        }
    }
    if (!weighed)
        return;
    m_weight = CellGrid(std::move(weights), m_nx, m_ny);
}

void SkyModel::row(std::uint64_t y, std::uint64_t width, double* sky, double* weight) const {
    if (m_sky.empty()) {
        const RowPolynomial m = rowPolynomial(m_parameters, static_cast<double>(y) + 0.5);
        for (std::uint64_t x = 0; x < width; ++x)
            sky[x] = m(static_cast<double>(x) + 0.5);
    } else {
        m_sky.row(y, width, sky);
    }
    if (weight && !m_weight.empty())
        m_weight.row(y, width, weight);
}

void SkyModel::box(std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h, double* sky,
                   double* weight) const {
    if (m_sky.empty()) {
        for (std::uint64_t j = 0; j < h; ++j) {
            const RowPolynomial m = rowPolynomial(m_parameters, static_cast<double>(y0 + j) + 0.5);
            for (std::uint64_t i = 0; i < w; ++i)
                sky[j * w + i] = m(static_cast<double>(x0 + i) + 0.5);
        }
    } else {
        m_sky.box(x0, y0, w, h, sky);
    }
    if (m_weight.empty())
        std::fill(weight, weight + w * h, 1.0);
    else
        m_weight.box(x0, y0, w, h, weight);
}

double SkyModel::at(std::uint64_t x, std::uint64_t y) const {
    if (m_sky.empty())
        return rowPolynomial(m_parameters, static_cast<double>(y) + 0.5)(static_cast<double>(x) + 0.5);
    return m_sky.at(x, y);
}

double SkyModel::weightAt(std::uint64_t x, std::uint64_t y) const {
    return m_weight.empty() ? 1.0 : m_weight.at(x, y);
}

void SkyModel::samples(std::uint64_t y, std::uint64_t x0, std::uint64_t step, std::uint64_t width,
                       double* out) const {
    if (!m_sky.empty()) {
        m_sky.samples(y, x0, step, width, out);
        return;
    }
    const RowPolynomial m = rowPolynomial(m_parameters, static_cast<double>(y) + 0.5);
    for (std::uint64_t x = x0; x < width; x += step)
        *out++ = m(static_cast<double>(x) + 0.5);
}

} // namespace nl::peakfinder_detail
