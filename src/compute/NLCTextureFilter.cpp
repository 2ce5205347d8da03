#include "compute/NLCTextureFilter.h"

namespace nl {

NLCTextureFilter::NLCTextureFilter(const QString& functionName, std::shared_ptr<NLCContext> context,
                                   const char* className)
    : m_pass(className, functionName, std::move(context)) {}

std::shared_ptr<NLCTextureFilter>
NLCTextureFilter::initWithFunctionName(const QString& functionName, std::shared_ptr<NLCContext> context) {
    return make<NLCTextureFilter>(functionName, std::move(context));
}

void NLCTextureFilter::configureArgumentsWithCommandEncoder(compute::ComputeCommandEncoder&) {}

compute::PixelFormat NLCTextureFilter::pixelFormat() {
    const auto input = m_provider ? m_provider->texture() : nullptr;
    return input ? input->pixelFormat() : compute::PixelFormat::Invalid;
}

std::uint64_t NLCTextureFilter::width() {
    const auto input = m_provider ? m_provider->texture() : nullptr;
    return input ? input->width() : 0;
}

std::uint64_t NLCTextureFilter::height() {
    const auto input = m_provider ? m_provider->texture() : nullptr;
    return input ? input->height() : 0;
}

Expected<void> NLCTextureFilter::bindTextures(compute::ComputeCommandEncoder& encoder,
                                              const compute::TexturePtr& input,
                                              const compute::TexturePtr& output) {
    encoder.setTexture(input, 0);
    encoder.setTexture(output, 1);
    return {};
}

void NLCTextureFilter::applyFilter() {
    const compute::TexturePtr input = m_provider ? m_provider->texture() : nullptr;
    const std::uint64_t w = width(), h = height();
    const compute::PixelFormat format = pixelFormat();
    if (!input || w == 0 || h == 0 || compute::bytesPerPixel(format) == 0) {
        m_pass.fail(
            Error::nightloom(Error::adjustmentError, QStringLiteral("The filter has no input texture.")));
        return;
    }
    m_pass.run(format, w, h, [&](compute::ComputeCommandEncoder& encoder, const compute::TexturePtr& output) {
        if (auto bound = bindTextures(encoder, input, output); !bound)
            return bound;
        configureArgumentsWithCommandEncoder(encoder);
        return Expected<void>{};
    });
}

compute::TexturePtr NLCTextureFilter::texture() {
    if (m_pass.dirty)
        applyFilter();
    return m_pass.internalTexture;
}

} // namespace nl
