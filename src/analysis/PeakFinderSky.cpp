#include "analysis/PeakFinderDetail.h"
#include "analysis/SurfaceFit.h"
#include "image/SampleValues.h"

#include <algorithm>
#include <cstddef>

namespace nl::peakfinder_detail {

namespace {

constexpr std::uint64_t kCell = SkyModel::kCell;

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

// The median of up to nine values (both middle values averaged for an even count).
double medianOf(double* values, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) // insertion: nine values at most
        for (std::size_t k = i; k > 0 && values[k] < values[k - 1]; --k)
            std::swap(values[k], values[k - 1]);
    return count % 2 ? values[count / 2] : 0.5 * (values[count / 2 - 1] + values[count / 2]);
}

} // namespace

SkyModel::SkyModel(const SurfaceFit& surface) {
    const std::vector<double> solution = surface.solution();
    for (std::size_t i = 0; i < std::min(solution.size(), m_parameters.size()); ++i)
        m_parameters[i] = static_cast<float>(solution[i]);
}

std::optional<SkyModel> SkyModel::fromCells(const std::vector<float>& cells, std::uint64_t nx, std::uint64_t ny) {
    if (nx == 0 || ny == 0 || cells.size() < nx * ny)
        return std::nullopt;
    std::vector<double> levels(nx * ny, 0);
    std::vector<std::uint8_t> known(nx * ny, 0);
    std::uint64_t missing = 0;
    for (std::uint64_t i = 0; i < nx * ny; ++i) {
        known[i] = isValidSample(cells[i]) ? 1 : 0;
        levels[i] = known[i] ? static_cast<double>(cells[i]) : 0.0;
        missing += known[i] ? 0 : 1;
    }
    if (missing == nx * ny)
        return std::nullopt;
    const auto cellRange = [](std::uint64_t c, std::uint64_t n) {
        return std::pair{c > 0 ? c - 1 : 0, std::min(c + 1, n - 1)};
    };
    // Cells without a level (a frame's border without data, a masked region) take the mean of
    // their neighbours that have one, ring by ring inwards.
    while (missing > 0) {
        std::vector<std::pair<std::uint64_t, double>> filled;
        for (std::uint64_t i = 0; i < ny; ++i) {
            for (std::uint64_t j = 0; j < nx; ++j) {
                if (known[i * nx + j])
                    continue;
                double sum = 0;
                int count = 0;
                const auto [i0, i1] = cellRange(i, ny);
                const auto [j0, j1] = cellRange(j, nx);
                for (std::uint64_t b = i0; b <= i1; ++b)
                    for (std::uint64_t a = j0; a <= j1; ++a)
                        if (known[b * nx + a]) {
                            sum += levels[b * nx + a];
                            ++count;
                        }
                if (count > 0)
                    filled.emplace_back(i * nx + j, sum / count);
            }
        }
        for (const auto& [index, value] : filled) {
            levels[index] = value;
            known[index] = 1;
        }
        missing -= filled.size();
    }

    SkyModel model;
    model.m_nx = nx;
    model.m_ny = ny;
    model.m_levels.resize(nx * ny);
    for (std::uint64_t i = 0; i < ny; ++i) {
        for (std::uint64_t j = 0; j < nx; ++j) {
            double around[9];
            std::size_t count = 0;
            const auto [i0, i1] = cellRange(i, ny);
            const auto [j0, j1] = cellRange(j, nx);
            for (std::uint64_t b = i0; b <= i1; ++b)
                for (std::uint64_t a = j0; a <= j1; ++a)
                    around[count++] = levels[b * nx + a];
            model.m_levels[i * nx + j] = medianOf(around, count);
        }
    }

    // Two levels more on every side, on the straight line through the outermost two (the same
    // level when there is one).
    const std::uint64_t ex = nx + 4, ey = ny + 4;
    std::vector<double>& e = model.m_extended;
    e.assign(ex * ey, 0);
    const auto extend = [](double* line, std::uint64_t n, std::uint64_t step) {
        // line[2·step] … line[(n + 1)·step] hold the levels; fill two places on either side.
        const auto at = [&](std::uint64_t k) -> double& { return line[k * step]; };
        const double firstSlope = n > 1 ? at(3) - at(2) : 0;
        const double lastSlope = n > 1 ? at(n + 1) - at(n) : 0;
        at(1) = at(2) - firstSlope;
        at(0) = at(2) - 2 * firstSlope;
        at(n + 2) = at(n + 1) + lastSlope;
        at(n + 3) = at(n + 1) + 2 * lastSlope;
    };
    for (std::uint64_t i = 0; i < ny; ++i) {
        double* line = e.data() + (i + 2) * ex;
        std::copy_n(model.m_levels.data() + i * nx, nx, line + 2);
        extend(line, nx, 1);
    }
    for (std::uint64_t j = 0; j < ex; ++j)
        extend(e.data() + j, ny, ex);
    return model;
}

// The levels of extended column `column` interpolated across the rows to row y.
double SkyModel::node(std::uint64_t column, std::uint64_t y) const {
    const Span span = spanOf(y, m_ny);
    const std::uint64_t ex = m_nx + 4;
    const double* e = m_extended.data() + span.first * ex + column;
    return spanWeights()(span.phase, e[0], e[ex], e[2 * ex], e[3 * ex]);
}

void SkyModel::rowLevels(std::uint64_t y, std::vector<double>& levels) const {
    if (m_levels.empty()) {
        const RowPolynomial m = rowPolynomial(m_parameters, static_cast<double>(y) + 0.5);
        levels.assign({m.c0, m.c1, m.c2, m.c3});
        return;
    }
    levels.resize(m_nx + 4);
    for (std::uint64_t j = 0; j < levels.size(); ++j)
        levels[j] = node(j, y);
}

double SkyModel::alongRow(const std::vector<double>& levels, std::uint64_t x) const {
    if (m_levels.empty())
        return RowPolynomial{levels[0], levels[1], levels[2], levels[3]}(static_cast<double>(x) + 0.5);
    const Span span = spanOf(x, m_nx);
    return spanWeights()(span.phase, levels[span.first], levels[span.first + 1], levels[span.first + 2],
                         levels[span.first + 3]);
}

void SkyModel::row(std::uint64_t y, std::uint64_t width, double* out) const {
    std::vector<double> levels;
    rowLevels(y, levels);
    if (m_levels.empty()) {
        const RowPolynomial m{levels[0], levels[1], levels[2], levels[3]};
        for (std::uint64_t x = 0; x < width; ++x)
            out[x] = m(static_cast<double>(x) + 0.5);
        return;
    }
    const SpanWeights& weights = spanWeights();
    for (std::uint64_t x = 0; x < width;) {
        const Span span = spanOf(x, m_nx);
        const std::uint64_t end = std::min(width, x + (kCell - span.phase));
        const double l0 = levels[span.first], l1 = levels[span.first + 1];
        const double l2 = levels[span.first + 2], l3 = levels[span.first + 3];
        for (std::uint64_t k = span.phase; x < end; ++x, ++k)
            out[x] = weights(k, l0, l1, l2, l3);
    }
}

double SkyModel::at(std::uint64_t x, std::uint64_t y) const {
    if (m_levels.empty())
        return rowPolynomial(m_parameters, static_cast<double>(y) + 0.5)(static_cast<double>(x) + 0.5);
    const Span span = spanOf(x, m_nx);
    return spanWeights()(span.phase, node(span.first, y), node(span.first + 1, y), node(span.first + 2, y),
                         node(span.first + 3, y));
}

} // namespace nl::peakfinder_detail
