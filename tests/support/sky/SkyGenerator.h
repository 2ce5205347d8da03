#pragma once

// A synthetic sky for tests and benchmarks of calibration, stacking, star detection, photometry
// and alignment: raw 16-bit frames of a simulated camera (bias, darks, flats, dark flats, lights)
// with known truth.
//
// Pixel convention. Pixel (i, j) is column i and row j, both counted from 0; row 0 is the first
// row in memory and FITS row 1 (our FITS reader puts FITS row 1 in buffer row 0). The pixel
// covers the unit square [i − ½, i + ½] × [j − ½, j + ½], so its centre lies on the integers
// (i, j), as the analysis code has it. A star "at (10, 20)" is centred on pixel (10, 20); the
// frame centre is ((W − 1) / 2, (H − 1) / 2).
//
// What a pixel holds (all rates in ADU per second, t the exposure in seconds, c the pixel's
// colour under the colour-filter array, R its response, τ the frame's transparency):
//
//   light     b + col(i) + [ t·( τ·R·(skyColour_c·S(i, j) + Σ stars + trail) + d + h(i, j) ) ]
//   flat      b + col(i) + [ t·( R·flatLevel·flatColour_c + d + h(i, j) ) ]
//   dark      b + col(i) + [ t·( d + h(i, j) ) ]                 (a dark flat is a dark too)
//   bias      b + col(i)
//
// where b is the bias level, col(i) a fixed column pattern (the same in every frame of one
// generator), d the dark current, h the extra current of hot pixels, S the sky (level plus a
// linear gradient about the frame centre, plus the scene's nebula where the pixel looks) and
// [x] a Poisson draw of x·gain electrons divided by the gain. Read noise (normal, in ADU) is
// added last, then the value is rounded to an integer and clipped to [0, maximum]. The response
// R = vignetting · (1 + prnu·n(i, j)) · (cold pixel ? coldResponse : 1), with vignetting
// 1 − v·(r / r_corner)² about the frame centre and n a fixed standard normal pattern. Stars, sky
// and trail pass through the optics (R); dark current and bias do not.
//
// Stars are given in reference coordinates (those of a frame with the identity transform) and
// mapped into each frame by its transform. Their profile is integrated over each pixel's area:
// exactly with erf for a Gaussian, by Gauss–Legendre quadrature for a Moffat profile. A Gaussian
// is drawn out to 6σ + 1 pixels (the lost flux is below 1e-8); a Moffat profile out to the
// radius that holds 99.9 % of its flux (at most 64 pixels), scaled so that the drawn square holds
// the star's whole flux. A star's flux in one frame is flux·t·τ ADU before the response R.
//
// Randomness. Fixed patterns (column bias, response pattern, defect positions) come from the
// generator's seed; the noise of a frame comes from (seed, kind, frame index, row), one stream
// per row, so a frame is bit-identical whatever the number of threads that make it.
//
// Memory: the response of every pixel is kept as a float (4 bytes a pixel) when vignetting, the
// response spread or cold pixels are set; a frame in the making holds its counts (2 bytes a pixel)
// or expected values (4 bytes a pixel).
//
// Thread-safe: a SkyGenerator is immutable after construction; its const methods may be called
// from any thread at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QString>

namespace nl::test::sky {

// Colour-filter arrays, named by the colours of the 2 × 2 cell read row by row from pixel (0, 0).
enum class CFAPattern { None, RGGB, BGGR, GRBG, GBRG };

// 0 red, 1 green, 2 blue; 1 (green) for every pixel when there is no colour-filter array.
int cfaColour(CFAPattern pattern, std::int64_t x, std::int64_t y);
// "RGGB" and so on; empty for None.
QString cfaName(CFAPattern pattern);

// The simulated camera. Levels and rates are in ADU (analogue-to-digital units).
struct Sensor {
    std::int64_t width = 256;
    std::int64_t height = 256;
    double gain = 1.0;            // electrons per ADU: Poisson noise is drawn on electrons
    double biasLevel = 1000.0;    // ADU
    double biasColumnSigma = 0.0; // spread of the fixed column offsets col(i), ADU
    double readNoise = 5.0;       // standard deviation, ADU
    double darkCurrent = 0.05;    // ADU per second in every pixel
    int hotPixels = 0;            // pixels with extra dark current
    double hotRateMin = 20.0;     // their extra current, uniform in [min, max), ADU per second
    double hotRateMax = 200.0;
    int coldPixels = 0;        // pixels with a low response
    double coldResponse = 0.2; // their response factor
    int defectMargin = 2;      // defects keep this far from the edges and 5 pixels apart
    double prnu = 0.0;         // relative spread of the pixel response
    double vignetting = 0.0;   // relative loss of response in the corners
    CFAPattern cfa = CFAPattern::None;
    double maximum = 65535.0; // saturation level, ADU
};

// One star in reference coordinates.
struct Star {
    double x = 0;
    double y = 0;
    double flux = 0;                       // ADU per second, before the response
    double fwhm = 3;                       // full width at half maximum, reference pixels
    std::array<double, 3> colour{1, 1, 1}; // flux factor in red, green, blue under a CFA
};

enum class Profile { Gaussian, Moffat };

// What the sky holds, fixed for all lights of one generator.
struct Scene {
    std::vector<Star> stars;
    Profile profile = Profile::Gaussian;
    double moffatBeta = 2.5; // > 1
    double skyLevel = 10.0;  // ADU per second per pixel at the frame centre
    double skyGradientX = 0; // ADU per second per pixel, per pixel from the centre
    double skyGradientY = 0;
    std::array<double, 3> skyColour{1, 1, 1};
    // Extended light fixed to the sky, such as a nebula: ADU per second per pixel at a point in
    // reference coordinates, added to S where a light's pixel looks (so it moves with the stars).
    std::function<double(double x, double y)> nebula;
    double flatLevel = 10000.0; // illumination of flats, ADU per second
    std::array<double, 3> flatColour{1, 1, 1};

    // `count` stars at uniform random positions at least `margin` pixels inside a width × height
    // frame and at least `separation` pixels from each other (as far as that can be had), with
    // fluxes from a power law (dN/dF ∝ F^-2) between fluxMin and fluxMax and one FWHM.
    static std::vector<Star> randomStars(std::uint64_t seed, int count, std::int64_t width,
                                         std::int64_t height, double fluxMin, double fluxMax, double fwhm,
                                         double margin = 10, double separation = 0);
};

enum class FrameKind { Bias, Dark, Flat, DarkFlat, Light };
// "bias", "dark", "flat", "darkflat", "light".
QString frameKindName(FrameKind kind);

// X = xc + xa·x + xb·y, Y = yc + ya·x + yb·y: reference coordinates to frame coordinates.
struct Affine {
    double xc = 0, xa = 1, xb = 0;
    double yc = 0, ya = 0, yb = 1;

    std::array<double, 2> apply(double x, double y) const {
        return {xc + xa * x + xb * y, yc + ya * x + yb * y};
    }
    // The scale of areas' square root: how much a length grows.
    double linearScale() const;
    // The mapping back (the identity when this one is singular).
    Affine inverse() const;
};

// Where a frame points, relative to the reference frame: flip, then scale and rotation about the
// frame centre c, then the shift. p' = c + shift + scale·Rot(rotation)·Flip·(p − c), with
// Rot(θ) = [cos θ, −sin θ; sin θ, cos θ] (with rows going down, a positive angle turns +x towards
// +y) and Flip = diag(flipX ? −1 : 1, flipY ? −1 : 1), so flipX maps x to W − 1 − x.
struct FrameTransform {
    double shiftX = 0;
    double shiftY = 0;
    double rotation = 0; // degrees
    double scale = 1;
    bool flipX = false;
    bool flipY = false;

    Affine affine(std::int64_t width, std::int64_t height) const;
};

// A satellite or aircraft trail across one light: a segment in frame coordinates with a Gaussian
// cross-section.
struct Trail {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double sigma = 1.0; // pixels
    double rate = 0;    // ADU per second on the centre line, before the response
};

struct FrameSpec {
    FrameKind kind = FrameKind::Light;
    double exposure = 60;       // seconds (bias frames take 0 whatever this says)
    std::uint64_t index = 0;    // picks the noise; frames of one kind need distinct indices
    FrameTransform transform;   // lights only
    double transparency = 1;    // lights only: factor on stars, sky and trail
    std::optional<Trail> trail; // lights only
};

// A frame of a kind, exposure and noise index with the identity transform.
FrameSpec frameSpec(FrameKind kind, double exposure, std::uint64_t index = 0);

// One generated frame: `width × height` counts in row order, row 0 first.
struct Frame {
    std::int64_t width = 0;
    std::int64_t height = 0;
    CFAPattern cfa = CFAPattern::None;
    FrameSpec spec;
    std::vector<std::uint16_t> counts;

    std::uint16_t at(std::int64_t x, std::int64_t y) const { return counts[std::size_t(y * width + x)]; }
};

// A star as it appears in one frame.
struct StarTruth {
    int id = 0;          // index in the scene's star list
    double x = 0, y = 0; // frame coordinates
    double flux = 0;     // ADU in this frame before the response: flux·t·τ
    double fwhm = 0;     // frame pixels
    double refX = 0, refY = 0;
};

// A hot or cold pixel.
struct Defect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool hot = true;
    double value = 0; // extra current (ADU per second) of a hot pixel, response factor of a cold one
};

class SkyGenerator {
public:
    SkyGenerator(Sensor sensor, Scene scene, std::uint64_t seed);

    const Sensor& sensor() const { return m_sensor; }
    const Scene& scene() const { return m_scene; }
    std::uint64_t seed() const { return m_seed; }
    // Hot pixels, then cold ones, in the order they were drawn.
    const std::vector<Defect>& defects() const { return m_defects; }

    // The expected bias of column x: biasLevel + col(x).
    double bias(std::int64_t x) const { return m_sensor.biasLevel + m_columnBias[std::size_t(x)]; }
    // The response R of a pixel (kept as a 32-bit float).
    double response(std::int64_t x, std::int64_t y) const;
    // The mean of R over the frame (computed on each call, in parallel).
    double meanResponse(std::size_t threads = 0) const;
    // The extra current of a pixel (0 unless it is hot).
    double hotRate(std::int64_t x, std::int64_t y) const;
    // The sky S at a pixel, ADU per second before the response and colour.
    double sky(double x, double y) const;

    // The stars of the scene as the frame sees them (lights only; empty otherwise). Stars whose
    // centres fall outside the frame are listed too.
    std::vector<StarTruth> stars(const FrameSpec& spec) const;

    // A frame with noise. `threads` 0 uses the dispatch layer's default width.
    Frame generate(const FrameSpec& spec, std::size_t threads = 0) const;
    // The expected value of every pixel of the frame (the formula above without noise, rounding
    // or clipping), row order.
    std::vector<float> expected(const FrameSpec& spec, std::size_t threads = 0) const;

private:
    struct StarPatch;
    std::vector<StarPatch> patches(const FrameSpec& spec, std::size_t threads) const;
    void render(const FrameSpec& spec, bool noise, std::size_t threads, std::uint16_t* counts,
                float* values) const;
    double prnuFactor(std::int64_t x, std::int64_t y) const;
    double vignette(std::int64_t x, std::int64_t y) const;

    Sensor m_sensor;
    Scene m_scene;
    std::uint64_t m_seed;
    std::vector<double> m_columnBias;
    std::vector<Defect> m_defects;
    // Per row: (x, index into m_defects), sorted by x.
    std::vector<std::vector<std::pair<std::int64_t, std::size_t>>> m_defectRows;
    // R of every pixel as a float, row order; empty when R is 1 everywhere.
    std::vector<float> m_response;
};

} // namespace nl::test::sky
