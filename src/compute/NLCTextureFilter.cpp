#include "compute/NLCTextureFilter.h"

namespace nl {

NLCTextureFilter::NLCTextureFilter(const QString& functionName, std::shared_ptr<NLCContext> context,
                                   const char* className)
    : m_pass(className, functionName, std::move(context)) {}

std::shared_ptr<NLCTextureFilter>
NLCTextureFilter::initWithFunctionName(const QString& functionName, std::shared_ptr<NLCContext> context) {
    return make<NLCTextureFilter>(functionName, std::move(context));
}

void NLCTextureFilter::configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder&) {}

device::PixelFormat NLCTextureFilter::pixelFormat() {
    const auto input = m_provider ? m_provider->texture() : nullptr;
    return input ? input->pixelFormat() : device::PixelFormat::Invalid;
}

std::uint64_t NLCTextureFilter::width() {
    const auto input = m_provider ? m_provider->texture() : nullptr;
    return input ? input->width() : 0;
}

std::uint64_t NLCTextureFilter::height() {
    const auto input = m_provider ? m_provider->texture() : nullptr;
    return input ? input->height() : 0;
}

Expected<void> NLCTextureFilter::bindTextures(device::ComputeCommandEncoder& encoder,
                                              const device::TexturePtr& input,
                                              const device::TexturePtr& output) {
    encoder.setTexture(input, 0);
    encoder.setTexture(output, 1);
    return {};
}

void NLCTextureFilter::applyFilter() {
    const device::TexturePtr input = m_provider ? m_provider->texture() : nullptr;
    m_pass.inputs.record({m_provider.get()});
    const std::uint64_t w = width(), h = height();
    const device::PixelFormat format = pixelFormat();
    if (!input || w == 0 || h == 0 || device::bytesPerPixel(format) == 0) {
        m_pass.fail(
            Error::nightloom(Error::adjustmentError, QStringLiteral("The filter has no input texture.")));
        advanceGeneration();
        return;
    }
    measureInput();
    m_pass.run(format, w, h, [&](device::ComputeCommandEncoder& encoder, const device::TexturePtr& output) {
        if (auto bound = bindTextures(encoder, input, output); !bound)
            return bound;
        configureArgumentsWithCommandEncoder(encoder);
        return Expected<void>{};
    });
    advanceGeneration();
}

device::TexturePtr NLCTextureFilter::texture() {
    if (m_provider)
        m_provider->texture(); // brings the input up to date, moving its generation if it recomputed
    if (m_pass.dirty || m_pass.inputs.moved({m_provider.get()}))
        applyFilter();
    return m_pass.internalTexture;
}

} // namespace nl
