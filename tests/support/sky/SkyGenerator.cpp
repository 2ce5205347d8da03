/*
 * Simulates the frames of a camera from a seed, a sensor and a scene. The constructor fixes what
 * the frames share: column bias, defects and pixel response. For a light, stars() moves the
 * scene's stars into frame coordinates, patches() turns them into pixel weights, and render() adds
 * them up in bands of rows that run in parallel; the other kinds skip the stars. Noise comes from
 * one random stream per row, so the result does not depend on the number of threads or on which
 * band runs first. The const methods only read the constructor's tables, which lets the bands
 * share them without locks.
 */
#include "support/sky/SkyGenerator.h"

#include "platform/Dispatch.h"
#include "support/sky/SkyRandom.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace nl::test::sky {

namespace {

// Rows rendered together: the stars touching them are gathered once per band.
constexpr std::int64_t bandRows = 8;

// Tags that keep the random streams of different purposes apart.
enum : std::uint64_t {
    // Each tag goes into mixSeed() beside the seed, so changing one redraws that part of the
    // simulation for existing seeds.
    streamColumns = 0x636F6C,
    streamResponse = 0x707266,
    streamDefects = 0x646566,
    streamStars = 0x737472,
    streamNoise = 0x6E6F69,
};

// Gauss–Legendre nodes and weights on [−½, ½].
struct Quadrature {
    // Ascending, with the weights in the same order. The weights add up to 1, so a weighted sum
    // over both axes is the integral over a pixel of unit area.
    std::vector<double> nodes;
    std::vector<double> weights;
};

// Takes the positive half of a symmetric rule on [−1, 1], in ascending order, and mirrors it;
// halving nodes and weights maps it to a pixel. The centre weight is given only for rules with an
// odd number of nodes. The three-point rule, for example, becomes nodes −0.387, 0, 0.387 with
// weights 5/18, 8/18, 5/18.
Quadrature legendre(const std::vector<double>& positive, const std::vector<double>& positiveWeights,
                    std::optional<double> centreWeight) {
    Quadrature q;
    // The test decrements after comparing, so the unsigned index runs down to 0 and stops without
    // wrapping.
    for (std::size_t k = positive.size(); k-- > 0;) {
        q.nodes.push_back(-0.5 * positive[k]);
        q.weights.push_back(0.5 * positiveWeights[k]);
    }
    if (centreWeight) {
        q.nodes.push_back(0.0);
        q.weights.push_back(0.5 * *centreWeight);
    }
    for (std::size_t k = 0; k < positive.size(); ++k) {
        q.nodes.push_back(0.5 * positive[k]);
        q.weights.push_back(0.5 * positiveWeights[k]);
    }
    return q;
}

// Eight nodes per axis, 64 evaluations per pixel, for the steep core of a Moffat star. The static
// is initialised once even when several threads of patches() arrive together.
const Quadrature& fineQuadrature() {
    static const Quadrature q = legendre(
        {0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363},
        {0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763}, std::nullopt);
    return q;
}

// Three nodes per axis, 9 evaluations per pixel, enough where the profile is smooth.
const Quadrature& coarseQuadrature() {
    static const Quadrature q = legendre({std::sqrt(0.6)}, {5.0 / 9.0}, 8.0 / 9.0);
    return q;
}

// The upper bound wins if the bounds are reversed, a case std::clamp leaves undefined. A NaN
// passes through.
double clampToRange(double v, double low, double high) {
    return std::min(std::max(v, low), high);
}

} // namespace

// Returns the index used for the colour triples of stars, sky and flats; no array gives 1
// throughout. The enumerator's value picks the table row, so both must keep the same order. For
// RGGB at (3, 2) the phase is 0 · 2 + 1 = 1, which gives 1.
int cfaColour(CFAPattern pattern, std::int64_t x, std::int64_t y) {
    // The 2 × 2 cell read row by row: (0, 0), (1, 0), (0, 1), (1, 1).
    static constexpr int cells[5][4] = {
        {1, 1, 1, 1}, // none
        {0, 1, 1, 2}, // RGGB
        {2, 1, 1, 0}, // BGGR
        {1, 0, 2, 1}, // GRBG
        {1, 2, 0, 1}, // GBRG
    };
    const int phase = int(y & 1) * 2 + int(x & 1);
    return cells[int(pattern)][phase];
}

QString cfaName(CFAPattern pattern) {
    switch (pattern) {
    case CFAPattern::None:
        return {};
    case CFAPattern::RGGB:
        return QStringLiteral("RGGB");
    case CFAPattern::BGGR:
        return QStringLiteral("BGGR");
    case CFAPattern::GRBG:
        return QStringLiteral("GRBG");
    case CFAPattern::GBRG:
        return QStringLiteral("GBRG");
    }
    return {};
}

QString frameKindName(FrameKind kind) {
    switch (kind) {
    case FrameKind::Bias:
        return QStringLiteral("bias");
    case FrameKind::Dark:
        return QStringLiteral("dark");
    case FrameKind::Flat:
        return QStringLiteral("flat");
    case FrameKind::DarkFlat:
        return QStringLiteral("darkflat");
    case FrameKind::Light:
        return QStringLiteral("light");
    }
    return {};
}

// Transform, transparency and trail keep the defaults of FrameSpec; callers set them afterwards.
FrameSpec frameSpec(FrameKind kind, double exposure, std::uint64_t index) {
    FrameSpec spec;
    spec.kind = kind;
    spec.exposure = exposure;
    spec.index = index;
    return spec;
}

// Square root of the area scale, so mirroring, which only turns the determinant negative, has no
// effect. A determinant of 4 gives 2; stars() widens the FWHM by this factor.
double Affine::linearScale() const {
    return std::sqrt(std::fabs(xa * yb - xb * ya));
}

// A singular transform, such as one of scale 0, yields a default-constructed Affine instead of
// dividing by zero.
Affine Affine::inverse() const {
    const double det = xa * yb - xb * ya;
    if (det == 0)
        return {};
    Affine a;
    a.xa = yb / det;
    a.xb = -xb / det;
    a.ya = -ya / det;
    a.yb = xa / det;
    // The offsets use the inverted matrix computed just above, so they must come after it: x =
    // M⁻¹X − M⁻¹c.
    a.xc = -(a.xa * xc + a.xb * yc);
    a.yc = -(a.ya * xc + a.yb * yc);
    return a;
}

// Mirrors first, then scales and rotates about the frame centre, then shifts. Pixel centres lie on
// whole numbers, hence the centre at (width − 1)/2. With a width of 101 and only flipX set, xa =
// −1 and xc = 50 + 50 = 100, so x = 10 goes to 90.
Affine FrameTransform::affine(std::int64_t width, std::int64_t height) const {
    const double cx = 0.5 * double(width - 1);
    const double cy = 0.5 * double(height - 1);
    const double theta = rotation * std::numbers::pi / 180.0;
    const double c = std::cos(theta) * scale;
    const double s = std::sin(theta) * scale;
    const double mx = flipX ? -1.0 : 1.0;
    const double my = flipY ? -1.0 : 1.0;
    Affine a;
    a.xa = c * mx;
    a.xb = -s * my;
    a.ya = s * mx;
    a.yb = c * my;
    // Chosen so that the centre lands on the centre plus the shift, whatever the rotation, scale
    // or mirroring.
    a.xc = cx + shiftX - a.xa * cx - a.xb * cy;
    a.yc = cy + shiftY - a.ya * cx - a.yb * cy;
    return a;
}

// Position and flux are drawn from one stream, star after star. A parameter that changes how many
// positions are rejected, such as the separation, therefore changes all later stars too. Both flux
// limits must be above zero.
std::vector<Star> Scene::randomStars(std::uint64_t seed, int count, std::int64_t width, std::int64_t height,
                                     double fluxMin, double fluxMax, double fwhm, double margin,
                                     double separation) {
    Random random(mixSeed({seed, streamStars}));
    std::vector<Star> stars;
    stars.reserve(std::size_t(std::max(count, 0)));
    const double x0 = margin, x1 = double(width - 1) - margin;
    const double y0 = margin, y1 = double(height - 1) - margin;
    const double separation2 = separation * separation;
    for (int k = 0; k < count; ++k) {
        Star star;
        // After 100 crowded positions the last one is kept, so the requested count is met and the
        // separation may be broken in a dense field.
        for (int attempt = 0; attempt < 100; ++attempt) {
            star.x = random.uniform(x0, x1);
            star.y = random.uniform(y0, y1);
            const bool crowded =
                separation2 > 0 && std::any_of(stars.begin(), stars.end(), [&](const Star& other) {
                    const double dx = other.x - star.x, dy = other.y - star.y;
                    return dx * dx + dy * dy < separation2;
                });
            if (!crowded)
                break;
        }
        // dN/dF ∝ F^-2: uniform in 1/F.
        const double u = random.uniform();
        // Inverts the cumulative distribution. For fluxes from 20 to 20000, u = 0 gives 20 and u =
        // 0.5 gives about 40, so half of the stars are fainter than 40.
        star.flux = 1.0 / (1.0 / fluxMin - u * (1.0 / fluxMin - 1.0 / fluxMax));
        star.fwhm = fwhm;
        stars.push_back(star);
    }
    return stars;
}

// One star as one frame draws it: the normalised weights of the pixels of a square box (in frame
// pixels, not clipped to the frame), separable for a Gaussian.
struct SkyGenerator::StarPatch {
    // May be negative when the star hangs over the left or upper edge; render() does the clipping.
    std::int64_t x0 = 0, y0 = 0; // first column and row of the box
    std::int64_t size = 0;       // side of the box; 0 when the star misses the frame
    double rate = 0;             // flux, ADU per second (τ comes with the sky)
    std::array<double, 3> colour{1, 1, 1};
    std::vector<double> wx, wy;  // Gaussian: per column and per row
    // Left empty for a Gaussian, which is how render() tells the two profiles apart.
    std::vector<double> weights; // Moffat: size × size, row order
};

// The order matters: defects are placed before the response is computed, because the cold factors
// are multiplied into it.
SkyGenerator::SkyGenerator(Sensor sensor, Scene scene, std::uint64_t seed)
    : m_sensor(std::move(sensor)), m_scene(std::move(scene)), m_seed(seed) {
    assert(m_sensor.width > 0 && m_sensor.height > 0);
    const std::int64_t w = m_sensor.width, h = m_sensor.height;

    m_columnBias.assign(std::size_t(w), 0.0);
    if (m_sensor.biasColumnSigma > 0) {
        Random random(mixSeed({seed, streamColumns}));
        for (double& c : m_columnBias)
            c = m_sensor.biasColumnSigma * random.normal();
    }

    // Defects: isolated (Chebyshev distance of at least 5), inside the margin.
    Random random(mixSeed({seed, streamDefects}));
    const std::int64_t margin = std::max(0, m_sensor.defectMargin);
    // If the margins use up the width or the height, the span is not positive and no defects are
    // placed.
    const std::int64_t spanX = w - 2 * margin, spanY = h - 2 * margin;
    const int wanted = std::max(0, m_sensor.hotPixels) + std::max(0, m_sensor.coldPixels);
    // Sized even when there are no defects, because hotRate() and render() index it by row without
    // checking.
    m_defectRows.resize(std::size_t(h));
    for (int k = 0; k < wanted && spanX > 0 && spanY > 0; ++k) {
        // Hot pixels are placed before cold ones, so changing the number of cold pixels leaves the
        // hot ones of a seed where they were.
        const bool hot = k < m_sensor.hotPixels;
        // A defect that finds no free place in 1000 attempts is dropped, so a crowded sensor can
        // end up with fewer than asked for.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const std::int64_t x = margin + std::int64_t(random.below(std::uint64_t(spanX)));
            const std::int64_t y = margin + std::int64_t(random.below(std::uint64_t(spanY)));
            bool near = false;
            // Searching four rows either way and four columns either way enforces the distance of
            // 5: with a defect at (10, 10), (14, 10) is refused and (15, 10) accepted.
            for (std::int64_t yy = std::max<std::int64_t>(0, y - 4); yy <= std::min(h - 1, y + 4) && !near;
                 ++yy) {
                for (const auto& [xx, index] : m_defectRows[std::size_t(yy)])
                    near |= std::abs(xx - x) <= 4;
            }
            if (near)
                continue;
            Defect d{x, y, hot,
                     hot ? random.uniform(m_sensor.hotRateMin, m_sensor.hotRateMax) : m_sensor.coldResponse};
            // Each row stays sorted by x, which the single cursor in render() relies on. The
            // stored index is the size of m_defects before the push below, so the insertion has to
            // come first.
            auto& row = m_defectRows[std::size_t(y)];
            row.insert(std::upper_bound(row.begin(), row.end(), std::pair{x, std::size_t(0)},
                                        [](const auto& a, const auto& b) { return a.first < b.first; }),
                       {x, m_defects.size()});
            m_defects.push_back(d);
            break;
        }
    }

    // The response of every pixel, kept as floats: hashing the response pattern costs more than
    // the rest of a pixel.
    if (m_sensor.vignetting != 0 || m_sensor.prnu != 0 || m_sensor.coldPixels > 0) {
        // For a uniform sensor the table stays empty, which its readers take as a response of 1.
        m_response.resize(std::size_t(w * h));
        // Each task writes only its own row, and the pattern is computed from the coordinates
        // instead of a running stream, so the order of the rows is irrelevant.
        dispatch::concurrentPerform(std::size_t(h), [&](std::size_t row) {
            const std::int64_t y = std::int64_t(row);
            float* out = m_response.data() + y * w;
            for (std::int64_t x = 0; x < w; ++x)
                out[x] = float(vignette(x, y) * prnuFactor(x, y));
            // Only cold pixels change the response. Hot ones add to the dark rate in render() and
            // respond to light normally.
            for (const auto& [x, index] : m_defectRows[row]) {
                if (!m_defects[index].hot)
                    out[x] = float(double(out[x]) * m_defects[index].value);
            }
        });
    }
}

// A normal deviate by the Box–Muller method, from two uniform numbers hashed out of seed and
// position. It keeps no state, so a pixel has the same factor in whatever order it is asked for.
double SkyGenerator::prnuFactor(std::int64_t x, std::int64_t y) const {
    if (m_sensor.prnu == 0)
        return 1.0;
    std::uint64_t h = mixSeed({m_seed, streamResponse, std::uint64_t(x), std::uint64_t(y)});
    const double u1 = unitInterval(h);
    const double u2 = unitInterval(splitMix64(h));
    const double n = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    return 1.0 + m_sensor.prnu * n;
}

// Falls with the square of the distance from the centre, from 1 there to 1 − vignetting in the
// corners. With 0.25, a point halfway to a corner gets 1 − 0.25 · 0.25 = 0.9375. A sensor of one
// pixel has no corner distance and gets 1.
double SkyGenerator::vignette(std::int64_t x, std::int64_t y) const {
    if (m_sensor.vignetting == 0)
        return 1.0;
    const double cx = 0.5 * double(m_sensor.width - 1), cy = 0.5 * double(m_sensor.height - 1);
    const double corner2 = cx * cx + cy * cy;
    const double dx = double(x) - cx, dy = double(y) - cy;
    return corner2 > 0 ? 1.0 - m_sensor.vignetting * (dx * dx + dy * dy) / corner2 : 1.0;
}

// Includes vignetting, pixel spread and cold pixels. The position must lie inside the frame.
double SkyGenerator::response(std::int64_t x, std::int64_t y) const {
    return m_response.empty() ? 1.0 : double(m_response[std::size_t(y * m_sensor.width + x)]);
}

double SkyGenerator::hotRate(std::int64_t x, std::int64_t y) const {
    for (const auto& [xx, index] : m_defectRows[std::size_t(y)]) {
        if (xx == x && m_defects[index].hot)
            return m_defects[index].value;
    }
    return 0.0;
}

// Rows are summed in parallel but added together in row order, so the floating-point result is the
// same for any thread count.
double SkyGenerator::meanResponse(std::size_t threads) const {
    std::vector<double> rows(std::size_t(m_sensor.height), 0.0);
    dispatch::concurrentPerform(
        rows.size(),
        [&](std::size_t y) {
            double sum = 0;
            for (std::int64_t x = 0; x < m_sensor.width; ++x)
                sum += response(x, std::int64_t(y));
            rows[y] = sum;
        },
        threads);
    double sum = 0;
    for (double r : rows)
        sum += r;
    return sum / (double(m_sensor.width) * double(m_sensor.height));
}

// The gradient is measured from the centre, so skyLevel is the value there; a steep gradient is
// cut off at zero. render() passes frame coordinates, so the gradient stays with the sensor while
// the stars move.
double SkyGenerator::sky(double x, double y) const {
    const double cx = 0.5 * double(m_sensor.width - 1), cy = 0.5 * double(m_sensor.height - 1);
    return std::max(0.0,
                    m_scene.skyLevel + m_scene.skyGradientX * (x - cx) + m_scene.skyGradientY * (y - cy));
}

std::vector<StarTruth> SkyGenerator::stars(const FrameSpec& spec) const {
    std::vector<StarTruth> out;
    if (spec.kind != FrameKind::Light)
        return out;
    const Affine a = spec.transform.affine(m_sensor.width, m_sensor.height);
    const double scale = a.linearScale();
    out.reserve(m_scene.stars.size());
    for (std::size_t k = 0; k < m_scene.stars.size(); ++k) {
        const Star& s = m_scene.stars[k];
        const auto [x, y] = a.apply(s.x, s.y);
        out.push_back({int(k), x, y, s.flux * spec.exposure * spec.transparency, s.fwhm * scale, s.x, s.y});
    }
    return out;
}

// Returns one patch per star in the order of stars(). Each task fills only its own entry; a
// skipped star keeps size 0.
std::vector<SkyGenerator::StarPatch> SkyGenerator::patches(const FrameSpec& spec, std::size_t threads) const {
    const std::vector<StarTruth> truth = stars(spec);
    std::vector<StarPatch> out(truth.size());
    const std::int64_t w = m_sensor.width, h = m_sensor.height;
    const bool moffat = m_scene.profile == Profile::Moffat;
    const double beta = m_scene.moffatBeta;
    dispatch::concurrentPerform(
        truth.size(),
        [&](std::size_t k) {
            const StarTruth& t = truth[k];
            StarPatch& p = out[k];
            // Written as a negation so that a NaN width is rejected too.
            if (!(t.fwhm > 0) || !std::isfinite(t.x) || !std::isfinite(t.y))
                return;
            double radius;
            double alpha = 0, sigma = 0;
            if (moffat) {
                alpha = t.fwhm / (2.0 * std::sqrt(std::pow(2.0, 1.0 / beta) - 1.0));
                // Solves for the radius that holds all but a thousandth of the flux, which needs β
                // > 1. For β = 2.5 the power is 100, so the radius is α√99, about 9.95 α, before
                // the limits below apply.
                radius = alpha * std::sqrt(std::pow(1e-3, 1.0 / (1.0 - beta)) - 1.0);
                radius = clampToRange(radius, 2.0, 64.0);
            } else {
                sigma = t.fwhm / (2.0 * std::sqrt(2.0 * std::numbers::ln2));
                // Practically nothing lies beyond 6σ, so Gaussian weights need no rescaling. A
                // FWHM of 3 gives σ = 1.274, a radius of 8.64 and a box 19 pixels wide.
                radius = 6.0 * sigma + 1.0;
            }
            const std::int64_t half = std::int64_t(std::ceil(radius));
            // floor(v + 0.5) also rounds negative positions to the nearest pixel, where a plain
            // cast would cut towards zero.
            const std::int64_t cx = std::int64_t(std::floor(t.x + 0.5));
            const std::int64_t cy = std::int64_t(std::floor(t.y + 0.5));
            if (cx + half < 0 || cx - half >= w || cy + half < 0 || cy - half >= h)
                return;
            p.x0 = cx - half;
            p.y0 = cy - half;
            p.size = 2 * half + 1;
            // The scene's flux per second, not t.flux: render() applies exposure and transparency
            // itself, and they would otherwise count twice.
            p.rate = m_scene.stars[std::size_t(t.id)].flux;
            p.colour = m_scene.stars[std::size_t(t.id)].colour;
            if (!moffat) {
                const double k1 = 1.0 / (sigma * std::numbers::sqrt2);
                // Integrates the Gaussian exactly over each pixel as a difference of error
                // functions. The upper edge of one pixel is the lower edge of the next, so each
                // pixel costs one erf().
                const auto axis = [&](std::int64_t first, double centre, std::vector<double>& weights) {
                    weights.resize(std::size_t(p.size));
                    double lower = std::erf((double(first) - 0.5 - centre) * k1);
                    for (std::int64_t i = 0; i < p.size; ++i) {
                        const double upper = std::erf((double(first + i) + 0.5 - centre) * k1);
                        weights[std::size_t(i)] = 0.5 * (upper - lower);
                        lower = upper;
                    }
                };
                axis(p.x0, t.x, p.wx);
                axis(p.y0, t.y, p.wy);
                return;
            }
            // Moffat: (β − 1)/(π α²) · (1 + r²/α²)^−β, integrated over each pixel, then the box
            // scaled to hold the whole flux.
            p.weights.resize(std::size_t(p.size * p.size));
            const double inverseAlpha2 = 1.0 / (alpha * alpha);
            // Pixels within 2α + 1.5 of the star get the fine rule, since the profile bends too
            // strongly there for three nodes.
            const double core2 = (2.0 * alpha + 1.5) * (2.0 * alpha + 1.5);
            double total = 0;
            for (std::int64_t j = 0; j < p.size; ++j) {
                const double dy = double(p.y0 + j) - t.y;
                for (std::int64_t i = 0; i < p.size; ++i) {
                    const double dx = double(p.x0 + i) - t.x;
                    const Quadrature& q = dx * dx + dy * dy < core2 ? fineQuadrature() : coarseQuadrature();
                    double sum = 0;
                    for (std::size_t b = 0; b < q.nodes.size(); ++b) {
                        const double yy = dy + q.nodes[b];
                        for (std::size_t a = 0; a < q.nodes.size(); ++a) {
                            const double xx = dx + q.nodes[a];
                            const double r2 = (xx * xx + yy * yy) * inverseAlpha2;
                            // Equals (1 + r²/α²)^−β. The constant factor in front is left out
                            // because dividing by the total cancels it.
                            sum += q.weights[a] * q.weights[b] * std::exp(-beta * std::log1p(r2));
                        }
                    }
                    p.weights[std::size_t(j * p.size + i)] = sum;
                    total += sum;
                }
            }
            for (double& v : p.weights)
                v /= total;
        },
        threads);
    return out;
}

// With noise it writes counts and never touches values; without noise it is the other way round,
// so the unused pointer may be null. Sharing one path makes the noise-free frame the mean of the
// noisy ones before rounding and clipping.
void SkyGenerator::render(const FrameSpec& spec, bool noise, std::size_t threads, std::uint16_t* counts,
                          float* values) const {
    const std::int64_t w = m_sensor.width, h = m_sensor.height;
    const bool light = spec.kind == FrameKind::Light;
    const bool flat = spec.kind == FrameKind::Flat;
    // A bias has no exposure whatever its spec says, so dark current and hot pixels vanish from
    // it.
    const double t = spec.kind == FrameKind::Bias ? 0.0 : spec.exposure;
    const bool cfa = m_sensor.cfa != CFAPattern::None;
    const double gain = m_sensor.gain > 0 ? m_sensor.gain : 1.0;

    const std::vector<StarPatch> stars = light ? patches(spec, threads) : std::vector<StarPatch>{};
    // Rounded up: 20 rows make three bands, the last with four rows.
    const std::int64_t bands = (h + bandRows - 1) / bandRows;
    std::vector<std::vector<std::uint32_t>> bandStars(static_cast<std::size_t>(bands));
    for (std::size_t k = 0; k < stars.size(); ++k) {
        const StarPatch& p = stars[k];
        if (p.size == 0)
            continue;
        // Clipping comes before the division so that no band index is negative. A box from row −3
        // with 19 rows covers rows 0 to 15 of the frame and is listed in bands 0 and 1.
        const std::int64_t first = std::max<std::int64_t>(0, p.y0) / bandRows;
        const std::int64_t last = std::min(h - 1, p.y0 + p.size - 1) / bandRows;
        for (std::int64_t b = first; b <= last; ++b)
            bandStars[std::size_t(b)].push_back(std::uint32_t(k));
    }

    const std::optional<Trail> trail = light ? spec.trail : std::nullopt;
    const bool nebula = light && m_scene.nebula;
    // The nebula is defined in reference coordinates, so frame pixels are mapped back to make it
    // move with the stars. It is called from several threads at once and must tolerate that.
    const Affine toReference = spec.transform.affine(w, h).inverse();
    dispatch::concurrentPerform(
        std::size_t(bands),
        [&](std::size_t band) {
            const std::int64_t y0 = std::int64_t(band) * bandRows;
            const std::int64_t rows = std::min(bandRows, h - y0);
            // Star light of the band, ADU per second before τ and the response.
            std::vector<double> starLight;
            if (light) {
                starLight.assign(std::size_t(rows * w), 0.0);
                for (std::uint32_t k : bandStars[band]) {
                    const StarPatch& p = stars[k];
                    // The part of the box inside both the band and the frame; a star crossing a
                    // band boundary is completed by the neighbouring band.
                    const std::int64_t ya = std::max(y0, p.y0), yb = std::min(y0 + rows, p.y0 + p.size);
                    const std::int64_t xa = std::max<std::int64_t>(0, p.x0), xb = std::min(w, p.x0 + p.size);
                    for (std::int64_t y = ya; y < yb; ++y) {
                        double* row = starLight.data() + (y - y0) * w;
                        const std::int64_t j = y - p.y0;
                        for (std::int64_t x = xa; x < xb; ++x) {
                            const std::int64_t i = x - p.x0;
                            const double weight = p.weights.empty()
                                                      ? p.wx[std::size_t(i)] * p.wy[std::size_t(j)]
                                                      : p.weights[std::size_t(j * p.size + i)];
                            const double colour =
                                cfa ? p.colour[std::size_t(cfaColour(m_sensor.cfa, x, y))] : 1.0;
                            row[x] += p.rate * colour * weight;
                        }
                    }
                }
            }
            for (std::int64_t y = y0; y < y0 + rows; ++y) {
                // The stream depends on seed, kind, index and row. Repeating a spec repeats its
                // noise, so frames of one kind need different indices to have independent noise.
                Random random(
                    mixSeed({m_seed, streamNoise, std::uint64_t(spec.kind), spec.index, std::uint64_t(y)}));
                const double* starRow = light ? starLight.data() + (y - y0) * w : nullptr;
                const auto& defects = m_defectRows[std::size_t(y)];
                const float* responseRow = m_response.empty() ? nullptr : m_response.data() + y * w;
                std::size_t nextDefect = 0;
                for (std::int64_t x = 0; x < w; ++x) {
                    double hot = 0;
                    // The cursor moves along with x through the sorted defects, which avoids a
                    // search at every pixel.
                    while (nextDefect < defects.size() && defects[nextDefect].first == x) {
                        const Defect& d = m_defects[defects[nextDefect].second];
                        if (d.hot)
                            hot = d.value;
                        ++nextDefect;
                    }
                    // Dark signal is not light, so neither response nor transparency applies to
                    // it.
                    double rate = m_sensor.darkCurrent + hot;
                    if (light || flat) {
                        const int c = cfa ? cfaColour(m_sensor.cfa, x, y) : 1;
                        const double r = responseRow ? double(responseRow[x]) : 1.0;
                        double photons;
                        if (light) {
                            double s = sky(double(x), double(y));
                            if (nebula) {
                                const auto [rx, ry] = toReference.apply(double(x), double(y));
                                s += m_scene.nebula(rx, ry);
                            }
                            photons = s * (cfa ? m_scene.skyColour[std::size_t(c)] : 1.0) + starRow[x];
                            if (trail) {
                                const double ex = trail->x1 - trail->x0, ey = trail->y1 - trail->y0;
                                const double length2 = ex * ex + ey * ey;
                                const double px = double(x) - trail->x0, py = double(y) - trail->y0;
                                // Nearest point of the segment as a fraction of its length,
                                // clamped so that the ends are round; a trail of zero length
                                // becomes a round spot. For a trail from (0, 0) to (10, 0) and
                                // pixel (13, 4), 1.3 becomes 1 and the squared distance is 9 + 16
                                // = 25.
                                const double s =
                                    length2 > 0 ? clampToRange((px * ex + py * ey) / length2, 0, 1) : 0;
                                const double qx = px - s * ex, qy = py - s * ey;
                                const double d2 = qx * qx + qy * qy;
                                const double sigma2 = trail->sigma * trail->sigma;
                                // Beyond 6σ the trail has fallen to about 1.5e-8 of its peak, so
                                // the exponential is skipped.
                                if (d2 < 36.0 * sigma2)
                                    photons += trail->rate * std::exp(-0.5 * d2 / sigma2);
                            }
                            // Dims sky, nebula, stars and trail alike; flats are not affected.
                            photons *= spec.transparency;
                        } else {
                            photons = m_scene.flatLevel * (cfa ? m_scene.flatColour[std::size_t(c)] : 1.0);
                        }
                        rate += r * photons;
                    }
                    const double mean = t * rate;
                    const std::size_t at = std::size_t(y * w + x);
                    if (!noise) {
                        values[at] = float(bias(x) + mean);
                        continue;
                    }
                    // The Poisson draw is made in units of ADU times gain and then divided back. A
                    // mean of 100 ADU at gain 2 is drawn around 200 with a spread of 14.1, which
                    // leaves 7.07 ADU of noise.
                    double v = bias(x) + random.poisson(mean * gain) / gain;
                    if (m_sensor.readNoise > 0)
                        v += m_sensor.readNoise * random.normal();
                    // Clamping has to come before the cast, because converting a double outside
                    // the 16-bit range is undefined. Bright pixels saturate at the sensor's
                    // maximum, or at 65535 if that is lower.
                    counts[at] = std::uint16_t(
                        clampToRange(std::nearbyint(v), 0.0, std::min(m_sensor.maximum, 65535.0)));
                }
            }
        },
        threads);
}

Frame SkyGenerator::generate(const FrameSpec& spec, std::size_t threads) const {
    Frame frame;
    frame.width = m_sensor.width;
    frame.height = m_sensor.height;
    frame.cfa = m_sensor.cfa;
    frame.spec = spec;
    frame.counts.resize(std::size_t(frame.width * frame.height));
    render(spec, true, threads, frame.counts.data(), nullptr);
    return frame;
}

// Returns unrounded and unclipped means, so a pixel that saturates in generate() can be higher
// here than its count.
std::vector<float> SkyGenerator::expected(const FrameSpec& spec, std::size_t threads) const {
    std::vector<float> values(std::size_t(m_sensor.width * m_sensor.height));
    render(spec, false, threads, nullptr, values.data());
    return values;
}

} // namespace nl::test::sky
