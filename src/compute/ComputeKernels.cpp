/*
 * Merges three single-lane planes into one four-lane texture and gathers the registration of the
 * compute library's kernel groups in one call. The merge kernel is a factory: it checks the bound
 * textures and the multiplier once, then returns a function that fills one rectangular band of the
 * output. That function captures what it needs by value, so it can run after the factory has
 * returned, and it writes just the texels of its band. Two versions exist, one reading float rows
 * directly and one that converts formats and tolerates inputs smaller than the output.
 */
#include "compute/ComputeKernels.h"

#include "compute/CalibrationKernels.h"
#include "compute/GeometryKernels.h"
#include "compute/PointFilterKernels.h"
#include "compute/StackKernels.h"
#include "compute/StatisticsKernels.h"
#include "compute/SurfaceKernels.h"
#include "platform/device/Library.h"

#include <vector>

namespace nl {

namespace {

using device::Band;
using device::BandFunction;
using device::float4;
using device::PixelFormat;
using device::TextureRows;

// texel = (red, green, blue, 1) × multiplier, from the first lane of each input.
Expected<BandFunction> combineRGB(const device::Arguments& a) {
    const TextureRows red = a.textureRows(0), green = a.textureRows(1), blue = a.textureRows(2),
                      out = a.textureRows(3);
    const float4* multiplier = a.argument<float4>(0);
    if (!red || !green || !blue || !out || !multiplier)
        return fail(device::kernelError("combineRGB",
                                         QStringLiteral("needs three inputs, an output and a multiplier")));
    if (out.format != PixelFormat::RGBA32Float)
        return fail(device::kernelError("combineRGB", QStringLiteral("needs an RGBA32Float output")));
    // Copied out of the argument bytes so that the returned functions hold the value itself and
    // not a pointer into the argument's storage. Alpha is 1 × m[3], so the fourth lane of the
    // multiplier sets the output's alpha.
    const float4 m = *multiplier;
    // The direct loop indexes the three input rows with output coordinates and without bounds
    // checks, so each plane must be at least as wide and as high as the output.
    const bool fast = red.format == PixelFormat::R32Float && green.format == PixelFormat::R32Float &&
                      blue.format == PixelFormat::R32Float && red.width >= out.width &&
                      green.width >= out.width && blue.width >= out.width && red.height >= out.height &&
                      green.height >= out.height && blue.height >= out.height;
    if (fast) {
        // The common case: three uploaded gray planes of the output's size.
        return BandFunction([=](const Band& band) {
            const std::uint64_t x0 = band.xBegin(), x1 = band.xEnd();
            for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
                const float* r = red.row<float>(y);
                const float* g = green.row<float>(y);
                const float* b = blue.row<float>(y);
                float4* d = out.row<float4>(y);
                for (std::uint64_t x = x0; x < x1; ++x)
                    d[x] = float4{r[x], g[x], b[x], 1.0f} * m;
            }
        });
    }
    // Any formats and sizes: rows converted once per row; outside an input's size it reads 0.
    return BandFunction([=](const Band& band) {
        const std::uint64_t x0 = band.xBegin(), x1 = band.xEnd(), n = x1 - x0;
        std::vector<float4> row(n);
        std::vector<float> lanes[3];
        const TextureRows inputs[3] = {red, green, blue};
        for (auto& l : lanes)
            l.resize(n);
        for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
            for (int c = 0; c < 3; ++c) {
                // Cleared for each row, because a skipped or short input leaves the rest of its
                // lane untouched. With a band over columns 80 to 119 and an input 100 wide, 20
                // samples are loaded and the other 20 stay 0.
                std::fill(lanes[c].begin(), lanes[c].end(), 0.0f);
                const TextureRows& in = inputs[c];
                // Skipping here also protects the unsigned subtraction below, which would wrap
                // round to a huge count if x0 lay past the input's width.
                if (y >= in.height || x0 >= in.width)
                    continue;
                const std::uint64_t count = std::min(x1, in.width) - x0;
                device::loadRow(in, y, x0, count, row.data());
                for (std::uint64_t i = 0; i < count; ++i)
                    lanes[c][i] = row[i][0];
            }
            float4* d = out.row<float4>(y);
            for (std::uint64_t i = 0; i < n; ++i)
                d[x0 + i] = float4{lanes[0][i], lanes[1][i], lanes[2][i], 1.0f} * m;
        }
    });
}

} // namespace

void registerComputeKernels() {
    device::KernelRegistry::add(QStringLiteral("combineRGB"), combineRGB);
    registerGeometryKernels();
    registerStatisticsKernels();
    registerPointFilterKernels();
    registerCalibrationKernels();
    registerSurfaceKernels();
    registerStackKernels();
}

} // namespace nl
