#pragma once

// Helpers of the compute tests: texture contents as floats, the console lines of the "compute"
// category, and a small parameterised filter over a test kernel that counts its runs.

#include "compute/NLCContext.h"
#include "compute/NLCTextureFilter.h"
#include "foundation/console/NLFConsole.h"
#include "image/ImageTestSupport.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace nl::test {

// Every float of a CPU-readable texture, rows packed.
inline std::vector<float> textureFloats(const device::TexturePtr& texture) {
    const std::uint64_t lanes = device::bytesPerPixel(texture->pixelFormat()) / 4;
    std::vector<float> values(texture->width() * texture->height() * lanes);
    EXPECT_TRUE(texture->getBytes(values.data(), texture->width() * lanes * 4,
                                  {0, 0, texture->width(), texture->height()}));
    return values;
}

// The texts of the console's error lines in "compute", oldest first.
inline QStringList computeErrorLines() {
    QStringList texts;
    for (const auto& line : NLFConsole::sharedConsole()->lines())
        if (line.ns == "compute" && line.level == NLFConsole::LevelError)
            texts << line.s;
    return texts;
}

// Runs of the "test_scale" kernel so far.
inline std::atomic<int> g_scaleRuns{0};

// out = in × factor + offset, lane by lane, for any input format into its own format.
inline Expected<device::BandFunction> scaleKernel(const device::Arguments& a) {
    const device::TextureRows in = a.textureRows(0), out = a.textureRows(1);
    const auto* factors = a.argument<device::float4>(0);
    if (!in || !out || !factors)
        return fail(device::kernelError("test_scale", "needs input, output and factors"));
    g_scaleRuns.fetch_add(1);
    const device::float4 f = factors[0], o = a.bytes(0).size() >= 32 ? factors[1] : device::float4{};
    return device::BandFunction([=](const device::Band& band) {
        std::vector<device::float4> row(band.xEnd() - band.xBegin());
        for (auto y = band.yBegin(); y < band.yEnd(); ++y) {
            device::loadRow(in, y, band.xBegin(), row.size(), row.data());
            for (auto& v : row)
                v = v * f + o;
            device::storeRow(out, y, band.xBegin(), row.size(), row.data());
        }
    });
}

class NLCScaleTextureFilter : public NLCTextureFilter {
public:
    explicit NLCScaleTextureFilter(std::shared_ptr<NLCContext> context,
                                   const QString& kernel = QStringLiteral("test_scale"))
        : NLCTextureFilter(kernel, std::move(context), "NLCScaleTextureFilter") {}
    static std::shared_ptr<NLCScaleTextureFilter> initWithContext(std::shared_ptr<NLCContext> context) {
        device::KernelRegistry::add("test_scale", scaleKernel);
        return make<NLCScaleTextureFilter>(std::move(context));
    }
    void setFactor(float factor) {
        setDirty(true);
        m_arguments[0] = device::float4{factor, factor, factor, factor};
    }
    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override {
        encoder.setBytes(m_arguments, sizeof m_arguments, 0);
    }

private:
    device::float4 m_arguments[2] = {{1, 1, 1, 1}, {0, 0, 0, 0}};
};

} // namespace nl::test
