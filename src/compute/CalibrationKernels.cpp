/*
 * Implements the pixel kernels that calibrate light frames with bias, dark, flat and dark-flat
 * masters, and those that repair or mask single samples. registerCalibrationKernels puts them into
 * the device registry by name. When a kernel is requested, its function checks the textures and
 * constants and returns either an error or a band function that holds its own copies of the
 * settings. That band function then processes the rows and columns of the band it is given.
 * Invalid samples are carried through calibration as invalid, and the correction kernels later
 * detect, fill or replace them.
 */
#include "compute/CalibrationKernels.h"

#include "compute/SampleKernelSupport.h"
#include "platform/device/Library.h"

#include <array>
#include <cmath>
#include <vector>

namespace nl {

namespace {

using device::Band;
using device::BandFunction;
using device::PixelFormat;
using device::TextureRows;
using kernels::both;
using kernels::float4;
using kernels::LanePlane;
using kernels::orInvalid;
using kernels::positive;
using kernels::splat;
using kernels::valid;

// --- Calibration

struct CalibrationArguments {
    // Subtracted from the light when neither bias nor dark is used, and from the flat when neither
    // bias nor dark flat is; added back to each result.
    float pedestal;
    // Scales the dark after its bias is removed, so it has an effect only when bias and dark are
    // both in use.
    float darkscaling;
    // The same for the dark flat, which needs flat, bias and dark flat together.
    float darkflatscaling;
    float padding;
    // Multiplies the light before the division by the flat, one factor per lane. The
    // single-channel path uses lane 0.
    float4 mean;
};
// The argument block is read directly as this struct, so a changed size would misread the caller's
// data.
static_assert(sizeof(CalibrationArguments) == 32);

// The formulas of CalibrationKernels.h for one sample (float) or four lanes (float4).
template <bool B, bool D, bool F, bool DF, typename T>
inline T calibrate(T l, T b, T d, T f, T df, T pedestal, T kd, T kf, T m) {
    // Collects the validity of the samples that take part. Unused masters are not tested, because
    // callers pass placeholder values for them.
    auto ok = valid(l);
    T light;
    // The dark still contains the bias, so the bias is taken out before scaling. With l = 1000, b
    // = 100, d = 150 and kd = 2 the light is 1000 - 100 - 2 * 50 = 800. With kd = 1 the bias
    // cancels and l - d remains.
    if constexpr (B && D)
        light = l - b - kd * (d - b);
    else if constexpr (D)
        light = l - d;
    else if constexpr (B)
        light = l - b;
    else
        light = l - pedestal;
    if constexpr (B)
        ok = both(ok, valid(b));
    if constexpr (D)
        ok = both(ok, valid(d));
    if constexpr (F) {
        T flat;
        // Mirrors the light's formula, with the dark flat in the role of the dark.
        if constexpr (B && DF)
            flat = f - b - kf * (df - b);
        else if constexpr (DF)
            flat = f - df;
        else if constexpr (B)
            flat = f - b;
        else
            flat = f - pedestal;
        ok = both(ok, valid(f));
        if constexpr (DF)
            ok = both(ok, valid(df));
        // A zero or negative flat makes the result invalid instead of dividing by zero or flipping
        // the sign.
        ok = both(ok, positive(flat));
        // With light 800, mean 2000, flat 1000 and pedestal 10 the result is 800 * 2000 / 1000 +
        // 10 = 1610.
        return orInvalid(ok, light * m / flat + pedestal);
    } else {
        (void)f, (void)df, (void)kf, (void)m;
        return orInvalid(ok, light + pedestal);
    }
}

// Validates the textures for one combination of masters, then picks the fast single-channel path
// or the general one. The flags are template parameters, so calibrate contains no per-sample
// branch on which masters exist.
template <bool B, bool D, bool F, bool DF>
Expected<BandFunction> calibrationKernel(const device::Arguments& a, const QString& name) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    // Fetched whether used or not; the loop below insists only on the masters this combination
    // needs.
    const TextureRows bias = a.textureRows(2), dark = a.textureRows(3), flat = a.textureRows(4),
                      darkflat = a.textureRows(5);
    const auto* arguments = a.argument<CalibrationArguments>(0);
    if (!in || !out || !arguments)
        return fail(
            device::kernelError(name, QStringLiteral("needs an input, an output and its arguments")));
    // Must stay in the same order as the names below, which are picked by the same index for the
    // error messages.
    const std::array<std::pair<bool, const TextureRows*>, 4> masters{
        {{B, &bias}, {D, &dark}, {F, &flat}, {DF, &darkflat}}};
    static const char* const names[4] = {"bias", "dark", "flat", "dark flat"};
    for (std::size_t i = 0; i < masters.size(); ++i) {
        if (!masters[i].first)
            continue;
        const TextureRows& master = *masters[i].second;
        if (!master)
            return fail(device::kernelError(name, QStringLiteral("needs a %1 texture").arg(names[i])));
        // Masters may be larger than the output but not smaller, since they are read at the
        // output's coordinates.
        if (!kernels::covers(master, out))
            return fail(device::kernelError(
                name, QStringLiteral("the %1 is smaller than the light frame").arg(names[i])));
    }
    if (!kernels::covers(in, out))
        return fail(device::kernelError(name, QStringLiteral("the input is smaller than the output")));

    // Copied so that the band function, which runs after this call has returned, does not depend
    // on the argument block.
    const CalibrationArguments p = *arguments;
    // One texture of another format among those in use is enough to send the whole kernel down the
    // general path.
    bool gray = in.format == PixelFormat::R32Float && out.format == PixelFormat::R32Float;
    for (const auto& [used, master] : masters)
        gray = gray && (!used || master->format == PixelFormat::R32Float);

    if (gray) {
        return BandFunction([=](const Band& band) {
            const std::uint64_t x0 = band.xBegin(), x1 = band.xEnd();
            const float pedestal = p.pedestal, kd = p.darkscaling, kf = p.darkflatscaling, m = p.mean[0];
            for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
                const float* l = in.row<float>(y);
                // Unused masters point at the light row, so the loads below read real memory;
                // calibrate ignores those values.
                const float* b = B ? bias.row<float>(y) : l;
                const float* d = D ? dark.row<float>(y) : l;
                const float* f = F ? flat.row<float>(y) : l;
                const float* df = DF ? darkflat.row<float>(y) : l;
                float* o = out.row<float>(y);
                // Four samples at a time (the same operations as one at a time, so the same
                // results), then the rest.
                std::uint64_t x = x0;
                // For columns 0 to 10 (end excluded) this handles 0 to 3 and 4 to 7, and the loop
                // after it handles 8 and 9.
                for (; x + 4 <= x1; x += 4) {
                    const float4 v = calibrate<B, D, F, DF>(kernels::load4(l + x), kernels::load4(b + x),
                                                            kernels::load4(d + x), kernels::load4(f + x),
                                                            kernels::load4(df + x), splat(pedestal),
                                                            splat(kd), splat(kf), splat(m));
                    kernels::store4(o + x, v);
                }
                for (; x < x1; ++x)
                    o[x] = calibrate<B, D, F, DF>(l[x], b[x], d[x], f[x], df[x], pedestal, kd, kf, m);
            }
        });
    }
    // Any formats: rows converted to four lanes; lanes 0 to 2 calibrated, alpha kept.
    return BandFunction([=](const Band& band) {
        const std::uint64_t x0 = band.xBegin(), n = band.xEnd() - x0;
        // In the order light, bias, dark, flat, dark flat. They are local to each call, so bands
        // running at the same time do not share them.
        std::vector<float4> rows[5];
        // Unused rows are sized too, because the call below indexes all five.
        for (auto& r : rows)
            r.resize(n);
        const float4 pedestal = splat(p.pedestal), kd = splat(p.darkscaling), kf = splat(p.darkflatscaling);
        const float4 m = p.mean;
        for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
            device::loadRow(in, y, x0, n, rows[0].data());
            if (B)
                device::loadRow(bias, y, x0, n, rows[1].data());
            if (D)
                device::loadRow(dark, y, x0, n, rows[2].data());
            if (F)
                device::loadRow(flat, y, x0, n, rows[3].data());
            if (DF)
                device::loadRow(darkflat, y, x0, n, rows[4].data());
            for (std::uint64_t i = 0; i < n; ++i) {
                // Saved first, because calibrate works on all four lanes and would change alpha as
                // well.
                const float alpha = rows[0][i][3];
                float4 v = calibrate<B, D, F, DF>(rows[0][i], rows[1][i], rows[2][i], rows[3][i], rows[4][i],
                                                  pedestal, kd, kf, m);
                v[3] = alpha;
                // The light's buffer doubles as the output row, which is possible because each
                // pixel depends on its own position alone.
                rows[0][i] = v;
            }
            device::storeRow(out, y, x0, n, rows[0].data());
        }
    });
}

template <bool B, bool D, bool F, bool DF>
void addCalibrationKernel(const char* name) {
    // Captured by value in the registered function, which needs the name for its error messages.
    const QString kernelName = QString::fromLatin1(name);
    device::KernelRegistry::add(kernelName, [kernelName](const device::Arguments& a) {
        return calibrationKernel<B, D, F, DF>(a, kernelName);
    });
}

// --- Neighbourhood corrections

struct CosmeticArguments {
    // Distance in pixels to the neighbours compared, horizontally here and vertically in stepY.
    // Values below 1 are treated as 1.
    std::int32_t stepX;
    std::int32_t stepY;
    // Zero replaces an outlier with the mean of its neighbours; another value marks it invalid.
    std::int32_t type;
    // Number of standard deviations above the neighbours' mean that makes a sample hot. Zero or
    // less turns the test off, and the same goes for coldSigmaFactor below the mean.
    float hotSigmaFactor;
    float coldSigmaFactor;
};
static_assert(sizeof(CosmeticArguments) == 20);

struct InvalidPixelArguments {
    std::int32_t stepX;
    std::int32_t stepY;
    // Brings fill to offset 16, the alignment of a four-lane vector.
    std::int32_t padding[2];
    // Used, lane by lane, where no valid neighbour exists to average.
    float4 fill;
};
static_assert(sizeof(InvalidPixelArguments) == 32);

struct PixelMaskArguments {
    float4 valid;
    float4 invalid;
    // Zero leaves valid pixels as they are; otherwise they are overwritten with the valid colour.
    std::uint8_t usevalid;
    std::uint8_t padding[15];
};
static_assert(sizeof(PixelMaskArguments) == 48);

// The sum, sum of squares and count of the valid samples among the 8 neighbours at the steps.
struct Neighbourhood {
    // Kept in double, since the variance later subtracts two large, nearly equal numbers.
    double sum = 0;
    double sumOfSquares = 0;
    int count = 0;
};

// Both steps must be at least 1: with 0 the loops would not advance and would never end.
inline Neighbourhood neighbourhood(const LanePlane& plane, std::int64_t x, std::int64_t y, std::int64_t sx,
                                   std::int64_t sy) {
    Neighbourhood n;
    // With sy = 2 the offsets are -2, 0 and 2, so pixels in between are not looked at.
    for (std::int64_t dy = -sy; dy <= sy; dy += sy) {
        for (std::int64_t dx = -sx; dx <= sx; dx += sx) {
            // Skips the centre and positions outside the image. Nothing is mirrored at the border,
            // so a corner has at most 3 neighbours.
            if ((dx == 0 && dy == 0) || !plane.inside(x + dx, y + dy))
                continue;
            const float v = plane.at(x + dx, y + dy);
            if (!valid(v))
                continue;
            n.sum += v;
            n.sumOfSquares += double(v) * v;
            ++n.count;
        }
    }
    return n;
}

// Runs `sample(plane, x, y, lane)` for every sample of the band, lane by lane, and writes the
// results in the output's format (alpha of four-lane textures copied from the input).
template <typename SampleFunction>
BandFunction neighbourhoodBand(const TextureRows& in, const TextureRows& out, SampleFunction sample) {
    // Held by the returned function, because the planes built in each band refer to it through a
    // raw pointer.
    const auto copy = LanePlane::convertedCopy(in);
    const int lanes = LanePlane::laneCount(in);
    return [=](const Band& band) {
        // Room for three colour lanes, so laneCount must not exceed 3.
        LanePlane planes[3];
        for (int c = 0; c < lanes; ++c)
            planes[c] = LanePlane(in, copy.get(), c);
        const std::uint64_t x0 = band.xBegin(), n = band.xEnd() - x0;
        std::vector<float4> row;
        if (out.format != PixelFormat::R32Float)
            row.resize(n);
        for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
            // Tests the output's format alone; callers have already made sure that the input has
            // the same one.
            if (out.format == PixelFormat::R32Float) {
                float* o = out.row<float>(y);
                for (std::uint64_t x = x0; x < x0 + n; ++x)
                    o[x] = sample(planes[0], std::int64_t(x), std::int64_t(y), 0);
                continue;
            }
            // Loaded for its alpha, as the colour lanes are overwritten below. Samples and
            // neighbours are read from the planes, so results already placed in this row do not
            // affect later pixels.
            device::loadRow(in, y, x0, n, row.data());
            for (std::uint64_t i = 0; i < n; ++i) {
                for (int c = 0; c < lanes; ++c)
                    row[i][c] = sample(planes[c], std::int64_t(x0 + i), std::int64_t(y), c);
            }
            device::storeRow(out, y, x0, n, row.data());
        }
    };
}

// Compares each valid sample with the mean and spread of its neighbours, leaving the sample itself
// out so that an outlier cannot hide by widening the spread.
Expected<BandFunction> cosmeticCorrection(const device::Arguments& a) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    const auto* arguments = a.argument<CosmeticArguments>(0);
    if (!in || !out || !arguments)
        return fail(device::kernelError("cosmetic_correction",
                                         QStringLiteral("needs an input, an output and its arguments")));
    if (in.width != out.width || in.height != out.height || in.format != out.format)
        return fail(
            device::kernelError("cosmetic_correction", QStringLiteral("needs an output like its input")));
    const CosmeticArguments p = *arguments;
    // Keeps the steps at 1 or more, as neighbourhood requires.
    const std::int64_t sx = std::max(1, p.stepX), sy = std::max(1, p.stepY);
    const bool identify = p.type != 0;
    const double hot = p.hotSigmaFactor, cold = p.coldSigmaFactor;
    return neighbourhoodBand(in, out, [=](const LanePlane& plane, std::int64_t x, std::int64_t y, int) {
        const float v = plane.at(x, y);
        if (!valid(v))
            return v;
        const Neighbourhood n = neighbourhood(plane, x, y, sx, sy);
        // Too few neighbours for a usable spread, so the sample is kept. At a corner all three
        // must be valid for the test to run.
        if (n.count < 3)
            return v;
        const double mean = n.sum / n.count;
        // Rounding can push the variance slightly below zero for nearly equal neighbours; the
        // clamp keeps the square root from returning NaN.
        const double sigma = std::sqrt(std::max(0.0, n.sumOfSquares / n.count - mean * mean));
        // With four neighbours at 90 and four at 110 the mean is 100 and sigma is 10. For a factor
        // of 3 a sample of 131 is hot, but 130 is not, since the comparison is strict.
        const bool isHot = hot > 0 && v - mean > hot * sigma;
        const bool isCold = cold > 0 && mean - v > cold * sigma;
        if (!isHot && !isCold)
            return v;
        return identify ? kernels::kInvalidSample : float(mean);
    });
}

// Replaces a valid sample that has no valid neighbour with the fill value; invalid samples stay as
// they are.
Expected<BandFunction> solitaryPixelCorrection(const device::Arguments& a) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    const auto* fill = a.argument<float4>(0);
    if (!in || !out || !fill)
        return fail(device::kernelError("solitary_pixel_correction",
                                         QStringLiteral("needs an input, an output and its arguments")));
    if (in.width != out.width || in.height != out.height || in.format != out.format)
        return fail(device::kernelError("solitary_pixel_correction",
                                         QStringLiteral("needs an output like its input")));
    const float4 f = *fill;
    if (in.format == PixelFormat::R32Float) {
        // One channel: whether any of the (up to) eight neighbours is valid, row by row, the
        // neighbours looked at only for valid samples.
        return BandFunction([=](const Band& band) {
            const std::int64_t w = std::int64_t(in.width), h = std::int64_t(in.height);
            for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
                const std::int64_t iy = std::int64_t(y);
                // Null stands for a row above or below the image and is skipped in the search.
                const float* rows[3] = {iy > 0 ? in.row<float>(y - 1) : nullptr, in.row<float>(y),
                                        iy + 1 < h ? in.row<float>(y + 1) : nullptr};
                float* o = out.row<float>(y);
                for (std::uint64_t x = band.xBegin(); x < band.xEnd(); ++x) {
                    const float v = rows[1][x];
                    o[x] = v;
                    if (!valid(v))
                        continue;
                    const std::int64_t ix = std::int64_t(x);
                    // Clamped to the image: in column 0 the search covers columns 0 and 1 only.
                    const std::int64_t left = ix > 0 ? ix - 1 : ix, right = ix + 1 < w ? ix + 1 : ix;
                    bool any = false;
                    for (const float* r : rows) {
                        if (!r)
                            continue;
                        // The centre is excluded, otherwise a valid sample would count as its own
                        // neighbour. Once one is found, the remaining validity tests are skipped.
                        for (std::int64_t nx = left; nx <= right; ++nx)
                            any = any || ((r != rows[1] || nx != ix) && valid(r[nx]));
                    }
                    if (!any)
                        o[x] = f[0];
                }
            }
        });
    }
    // Each lane is judged on its own, so a pixel can receive the fill in one lane and keep its
    // values in the others.
    return neighbourhoodBand(in, out, [=](const LanePlane& plane, std::int64_t x, std::int64_t y, int lane) {
        const float v = plane.at(x, y);
        if (!valid(v))
            return v;
        return neighbourhood(plane, x, y, 1, 1).count == 0 ? f[lane] : v;
    });
}

// Fills an invalid sample with the mean of its valid neighbours and passes valid samples through.
Expected<BandFunction> invalidPixelCorrection(const device::Arguments& a) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    const auto* arguments = a.argument<InvalidPixelArguments>(0);
    if (!in || !out || !arguments)
        return fail(device::kernelError("invalid_pixel_correction",
                                         QStringLiteral("needs an input, an output and its arguments")));
    if (in.width != out.width || in.height != out.height || in.format != out.format)
        return fail(device::kernelError("invalid_pixel_correction",
                                         QStringLiteral("needs an output like its input")));
    const InvalidPixelArguments p = *arguments;
    const std::int64_t sx = std::max(1, p.stepX), sy = std::max(1, p.stepY);
    return neighbourhoodBand(in, out, [=](const LanePlane& plane, std::int64_t x, std::int64_t y, int lane) {
        const float v = plane.at(x, y);
        if (valid(v))
            return v;
        const Neighbourhood n = neighbourhood(plane, x, y, sx, sy);
        // One valid neighbour is enough here, unlike the three the cosmetic correction asks for.
        // Neighbours of 10, 20 and 30 give 20.
        return n.count == 0 ? p.fill[lane] : float(n.sum / n.count);
    });
}

Expected<BandFunction> pixelMask(const device::Arguments& a) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    const auto* arguments = a.argument<PixelMaskArguments>(0);
    if (!in || !out || !arguments)
        return fail(device::kernelError("pixel_mask",
                                         QStringLiteral("needs an input, an output and its arguments")));
    // Only the size is checked: rows are converted on loading and storing, so the two formats may
    // differ.
    if (!kernels::covers(in, out))
        return fail(
            device::kernelError("pixel_mask", QStringLiteral("the input is smaller than the output")));
    const PixelMaskArguments p = *arguments;
    const bool gray = in.format == PixelFormat::R32Float;
    return BandFunction([=](const Band& band) {
        const std::uint64_t x0 = band.xBegin(), n = band.xEnd() - x0;
        std::vector<float4> row(n);
        for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
            device::loadRow(in, y, x0, n, row.data());
            for (auto& v : row) {
                const auto ok = valid(v);
                // A colour pixel counts as valid only if its first three lanes all are; alpha is
                // not tested. A single-channel input has its sample in lane 0.
                const bool isValid = gray ? ok[0] != 0 : (ok[0] & ok[1] & ok[2]) != 0;
                // The replacement covers all four lanes, alpha included.
                if (!isValid)
                    v = p.invalid;
                else if (p.usevalid)
                    v = p.valid;
            }
            device::storeRow(out, y, x0, n, row.data());
        }
    });
}

} // namespace

// Makes the kernels available by name, so it has to run before they are looked up. The template
// flags stand for bias, dark, flat and dark flat in that order and must agree with the name beside
// them, because nothing checks this. A dark flat is registered only together with a flat, as
// calibrate uses it nowhere else.
void registerCalibrationKernels() {
    addCalibrationKernel<true, false, false, false>("calibrateWithBias");
    addCalibrationKernel<false, true, false, false>("calibrateWithDark");
    addCalibrationKernel<true, true, false, false>("calibrateWithBiasDark");
    addCalibrationKernel<false, false, true, false>("calibrateWithFlat");
    addCalibrationKernel<true, false, true, false>("calibrateWithBiasFlat");
    addCalibrationKernel<false, true, true, false>("calibrateWithDarkFlat");
    addCalibrationKernel<true, true, true, false>("calibrateWithBiasDarkFlat");
    addCalibrationKernel<false, false, true, true>("calibrateWithFlatDarkflat");
    addCalibrationKernel<true, false, true, true>("calibrateWithBiasFlatDarkflat");
    addCalibrationKernel<false, true, true, true>("calibrateWithDarkFlatDarkflat");
    addCalibrationKernel<true, true, true, true>("calibrateWithBiasDarkFlatDarkflat");
    device::KernelRegistry::add(QStringLiteral("cosmetic_correction"), cosmeticCorrection);
    device::KernelRegistry::add(QStringLiteral("solitary_pixel_correction"), solitaryPixelCorrection);
    device::KernelRegistry::add(QStringLiteral("invalid_pixel_correction"), invalidPixelCorrection);
    device::KernelRegistry::add(QStringLiteral("pixel_mask"), pixelMask);
}

} // namespace nl
