/*
 * Evaluates a fitted polynomial surface at every pixel centre and removes it from a texture, by
 * subtraction or division, then brings the result back to a mean level. Registration stores one
 * factory per kernel name. When a kernel is bound, its factory checks the arguments, copies the
 * parameters and returns a band function. For each row that function reduces the surface to a
 * cubic in x, so the inner loop costs one short polynomial per sample.
 */
#include "compute/SurfaceKernels.h"

#include "compute/SampleKernelSupport.h"
#include "platform/device/Library.h"

#include <array>
#include <cstring>
#include <vector>

namespace nl {

namespace {

using device::Band;
using device::BandFunction;
using device::PixelFormat;
using device::TextureRows;
using kernels::float4;
using kernels::valid;

// The model along one row as a cubic in x: m(x) = c0 + c1·x + c2·x² + c3·x³.
struct RowPolynomial {
    double c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    double operator()(double x) const { return ((c3 * x + c2) * x + c1) * x + c0; }
};

// Fixes y and collects the terms by power of x. Parameters from index count on read as 0, so the
// ten-term formula also serves the smaller models. With three parameters 5, 2, 3 and y = 0.5, c0
// is 5 + 3 · 0.5 = 6.5 and c1 is 2, so m(0.5) = 7.5.
RowPolynomial rowPolynomial(const float4* p, int count, int lane, double y) {
    auto at = [&](int i) { return i < count ? double(p[i][lane]) : 0.0; };
    RowPolynomial r;
    r.c0 = at(0) + at(2) * y + at(5) * y * y + at(9) * y * y * y;
    r.c1 = at(1) + at(4) * y + at(8) * y * y;
    r.c2 = at(3) + at(7) * y;
    r.c3 = at(6);
    return r;
}

template <bool Divide>
inline float applyModel(float v, double m, float mean) {
    if (!valid(v))
        return v;
    // The test is written as m > 0 so that a NaN model value also gives the no-data pattern. For v
    // = 200, m = 50 and mean = 100 the result is 400.
    if constexpr (Divide)
        return m > 0 ? float(double(v) / m * mean) : kernels::kInvalidSample;
    else
        return float(double(v) - m + mean);
}

template <bool Divide>
Expected<BandFunction> surfaceKernel(const device::Arguments& a, const QString& name, int count) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    const auto* mean = a.argument<float4>(0);
    const auto parameterBytes = a.bytes(1);
    if (!in || !out || !mean)
        return fail(device::kernelError(name, QStringLiteral("needs an input, an output and a mean")));
    // This check must come before the memcpy below, which reads exactly count float4 values.
    if (parameterBytes.size() < std::size_t(count) * sizeof(float4))
        return fail(device::kernelError(name, QStringLiteral("needs %1 parameters").arg(count)));
    if (!kernels::covers(in, out))
        return fail(device::kernelError(name, QStringLiteral("the input is smaller than the output")));
    // The band function captures this vector and the mean by value, so it does not depend on the
    // argument block after binding.
    std::vector<float4> parameters(static_cast<std::size_t>(count));
    std::memcpy(parameters.data(), parameterBytes.data(), parameters.size() * sizeof(float4));
    const float4 level = *mean;
    const bool gray = in.format == PixelFormat::R32Float && out.format == PixelFormat::R32Float;
    return BandFunction([=](const Band& band) {
        const std::uint64_t x0 = band.xBegin(), x1 = band.xEnd(), n = x1 - x0;
        // Each call has its own row buffer, so bands share no scratch memory. The gray path works
        // on the texture rows directly and leaves it empty.
        std::vector<float4> row(gray ? 0 : n);
        for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
            const double cy = double(y) + 0.5;
            if (gray) {
                const RowPolynomial model = rowPolynomial(parameters.data(), count, 0, cy);
                const float* s = in.row<float>(y);
                float* d = out.row<float>(y);
                for (std::uint64_t x = x0; x < x1; ++x)
                    d[x] = applyModel<Divide>(s[x], model(double(x) + 0.5), level[0]);
                continue;
            }
            std::array<RowPolynomial, 3> models;
            // Only lanes 0 to 2 get a model. Lane 3 stays in the row buffer as loaded and is
            // written back with the others.
            for (int c = 0; c < 3; ++c)
                models[c] = rowPolynomial(parameters.data(), count, c, cy);
            device::loadRow(in, y, x0, n, row.data());
            for (std::uint64_t i = 0; i < n; ++i) {
                const double cx = double(x0 + i) + 0.5;
                for (int c = 0; c < 3; ++c)
                    row[i][c] = applyModel<Divide>(row[i][c], models[c](cx), level[c]);
            }
            device::storeRow(out, y, x0, n, row.data());
        }
    });
}

template <bool Divide>
void addSurfaceKernel(const char* name, int count) {
    const QString kernelName = QString::fromLatin1(name);
    device::KernelRegistry::add(kernelName, [kernelName, count](const device::Arguments& a) {
        return surfaceKernel<Divide>(a, kernelName, count);
    });
}

} // namespace

void registerSurfaceKernels() {
    addSurfaceKernel<false>("subtract_linear_model", 3);
    addSurfaceKernel<true>("divide_linear_model", 3);
    addSurfaceKernel<false>("subtract_quadratic_model", 6);
    addSurfaceKernel<true>("divide_quadratic_model", 6);
    addSurfaceKernel<false>("subtract_cubic_model", 10);
    addSurfaceKernel<true>("divide_cubic_model", 10);
}

} // namespace nl
