#pragma once

// NLCCalibrateTextureFilter: applies bias, dark, flat and dark-flat master frames to a light
// frame (the provider) with one of the eleven calibration kernels (formulas in
// CalibrationKernels.h). The kernel is chosen once, at creation, from the masters given; a dark
// flat without a flat is dropped first, and with nothing left there is no filter.
//
// Bindings: light at texture 0, output 1 (the light's format and size), bias 2, dark 3, flat 4,
// dark flat 5, each bound only when present; the 32-byte block {pedestal, darkscaling,
// darkflatscaling, padding, mean[4]} inline at buffer 0.
//
// The parameter setters mark the filter dirty; the texture setters only store (they neither
// mark dirty nor change the kernel). Made and used on one thread.

#include "compute/NLCTextureFilter.h"

#include <optional>

namespace nl {

class NLCCalibrateTextureFilter : public NLCTextureFilter {
public:
    // The kernel for the masters present, a dark flat without a flat being ignored; nothing when
    // no master is left.
    static std::optional<QString> kernelNameForMasters(bool bias, bool dark, bool flat, bool darkflat);

    // Null when no master is given or the kernel cannot be built.
    static std::shared_ptr<NLCCalibrateTextureFilter>
    initWithContext(std::shared_ptr<NLCContext> context, device::TexturePtr biasTexture,
                    device::TexturePtr darkTexture, device::TexturePtr flatTexture,
                    device::TexturePtr darkflatTexture, float pedestal, float darkscaling,
                    float darkflatscaling, device::float4 mean);

    NLCCalibrateTextureFilter(const QString& kernelName, std::shared_ptr<NLCContext> context);

    float pedestal() const { return m_pedestal; }
    float darkscaling() const { return m_darkscaling; }
    float darkflatscaling() const { return m_darkflatscaling; }
    device::float4 mean() const { return m_mean; }
    void setPedestal(float pedestal);
    void setDarkscaling(float darkscaling);
    void setDarkflatscaling(float darkflatscaling);
    void setMean(device::float4 mean);

    const device::TexturePtr& biasTexture() const { return m_bias; }
    const device::TexturePtr& darkTexture() const { return m_dark; }
    const device::TexturePtr& flatTexture() const { return m_flat; }
    const device::TexturePtr& darkflatTexture() const { return m_darkflat; }
    void setBiasTexture(device::TexturePtr texture) { m_bias = std::move(texture); }
    void setDarkTexture(device::TexturePtr texture) { m_dark = std::move(texture); }
    void setFlatTexture(device::TexturePtr texture) { m_flat = std::move(texture); }
    void setDarkflatTexture(device::TexturePtr texture) { m_darkflat = std::move(texture); }

    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

protected:
    Expected<void> bindTextures(device::ComputeCommandEncoder& encoder, const device::TexturePtr& input,
                                const device::TexturePtr& output) override;

private:
    float m_pedestal = 0;
    float m_darkscaling = 0;
    float m_darkflatscaling = 0;
    device::TexturePtr m_bias;
    device::TexturePtr m_dark;
    device::TexturePtr m_flat;
    device::TexturePtr m_darkflat;
    device::float4 m_mean = {0, 0, 0, 0};
};

} // namespace nl
