#pragma once

// NLCRGBTextureProvider: combines three one-channel providers (red, green, blue) into one
// RGBA32Float texture with the kernel "combineRGB": texel = (red × mR, green × mG, blue × mB, mA)
// with the 4-lane multiplier m, each input's sample being its first lane. A hidden channel has
// multiplier 0; alpha is normally 1. It is how images enter the compute device as one colour
// texture (canvas, colour layers, the automatic display chain).
//
// It runs the filter pass (NLCTexturePass) with the inputs at texture indices 0, 1, 2 and the
// output at 3, the multiplier inline at buffer index 0. After a successful pass every private
// input texture is emptied at once: private inputs are uploaded for this one combination, so a
// provider from newTextureProviderWithImage() computes once, and a colour image occupies device
// memory only as its combined texture. Output size follows the red input; inputs smaller than
// it read 0 outside their size.
//
// setMultiplier() marks dirty; the input setters do not, but a swapped or recomputed input is
// noticed through its generation (NLCTextureProvider.h). Made and used on one thread.

#include "compute/NLCContext.h"
#include "compute/NLCTexturePass.h"
#include "compute/NLCTextureProvider.h"
#include "image/MOImage.h"

#include <memory>

namespace nl {

class NLCRGBTextureProvider : public NLCTextureProvider {
public:
    explicit NLCRGBTextureProvider(std::shared_ptr<NLCContext> context,
                                   const QString& functionName = QStringLiteral("combineRGB"));

    // Null when "combineRGB" cannot be built (with the pipeline log line).
    static std::shared_ptr<NLCRGBTextureProvider> initWithContext(std::shared_ptr<NLCContext> context,
                                                                  device::float4 multiplier);
    // A provider of the image's active layer: uploads its channels as private textures and
    // combines them with the visibility of each channel as multiplier; the output is private.
    static std::shared_ptr<NLCRGBTextureProvider> newTextureProviderWithImage(const MOImage& image);

    // One provider feeds all three inputs.
    void setGrayscaleProvider(NLCTextureProviderPtr provider);
    NLCTextureProviderPtr grayscaleProvider() const { return m_red; }
    bool grayscale() const { return m_grayscale; }

    NLCTextureProviderPtr redProvider() const { return m_red; }
    NLCTextureProviderPtr greenProvider() const { return m_green; }
    NLCTextureProviderPtr blueProvider() const { return m_blue; }
    void setRedProvider(NLCTextureProviderPtr provider) { m_red = std::move(provider); }
    void setGreenProvider(NLCTextureProviderPtr provider) { m_green = std::move(provider); }
    void setBlueProvider(NLCTextureProviderPtr provider) { m_blue = std::move(provider); }

    device::float4 multiplier() const { return m_multiplier; }
    void setMultiplier(device::float4 multiplier);

    // Always RGBA32Float; the size of the red input's texture.
    device::PixelFormat pixelFormat() const { return device::PixelFormat::RGBA32Float; }
    std::uint64_t width();
    std::uint64_t height();

    void applyFilter();
    device::TexturePtr texture() override;
    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder);

    bool dirty() const { return m_pass.dirty; }
    void setDirty(bool dirty) { m_pass.dirty = dirty; }
    bool synchronizeResource() const { return m_pass.synchronizeResource; }
    void setSynchronizeResource(bool synchronize) { m_pass.synchronizeResource = synchronize; }
    const std::shared_ptr<NLCContext>& context() const { return m_pass.context(); }
    const device::PipelinePtr& pipeline() const { return m_pass.pipeline(); }
    const device::FunctionPtr& kernelFunction() const { return m_pass.kernelFunction(); }
    const device::TexturePtr& internalTexture() const { return m_pass.internalTexture; }
    std::optional<Error> error() const { return m_pass.error(); }
    void setError(std::optional<Error> error) { m_pass.setError(std::move(error)); }

private:
    NLCTexturePass m_pass;
    bool m_grayscale = false;
    NLCTextureProviderPtr m_red, m_green, m_blue;
    device::float4 m_multiplier{1.0f, 1.0f, 1.0f, 1.0f};
};

} // namespace nl
