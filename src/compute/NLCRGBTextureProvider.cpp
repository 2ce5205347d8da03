/*
 * Merges three one-channel textures into one colour texture, scaling each lane by a multiplier.
 * Reading texture() first updates the inputs, then runs the pass if the provider is dirty or an
 * input's generation moved, and otherwise returns the texture it holds. For an image, the channels
 * of the active layer are uploaded as private textures and their visibility becomes the
 * multiplier. These uploads are emptied after the pass, so the inputs and multiplier of such a
 * provider must be settled before its first read.
 */
#include "compute/NLCRGBTextureProvider.h"

#include "compute/NLCPixelBufferTextureProvider.h"
#include "image/MOChannel.h"
#include "image/MOLayer.h"
#include "platform/DeveloperLog.h"

namespace nl {

NLCRGBTextureProvider::NLCRGBTextureProvider(std::shared_ptr<NLCContext> context, const QString& functionName)
    : m_pass("NLCRGBTextureProvider", functionName, std::move(context)) {}

std::shared_ptr<NLCRGBTextureProvider>
NLCRGBTextureProvider::initWithContext(std::shared_ptr<NLCContext> context, device::float4 multiplier) {
    auto provider = std::make_shared<NLCRGBTextureProvider>(std::move(context));
    // The constructor cannot report a failure, so the pipeline is tested here, before anyone
    // receives the provider.
    if (!provider->pipeline())
        return nullptr;
    provider->m_multiplier = multiplier;
    return provider;
}

// The three inputs share one provider, so the source is uploaded or computed once and bound three
// times.
void NLCRGBTextureProvider::setGrayscaleProvider(NLCTextureProviderPtr provider) {
    m_grayscale = true;
    m_red = provider;
    m_green = provider;
    m_blue = std::move(provider);
}

void NLCRGBTextureProvider::setMultiplier(device::float4 multiplier) {
    setDirty(true);
    m_multiplier = multiplier;
}

// Asks the red input for its texture, which can make that input compute; 0 without a provider or
// texture.
std::uint64_t NLCRGBTextureProvider::width() {
    const auto red = m_red ? m_red->texture() : nullptr;
    return red ? red->width() : 0;
}

std::uint64_t NLCRGBTextureProvider::height() {
    const auto red = m_red ? m_red->texture() : nullptr;
    return red ? red->height() : 0;
}

void NLCRGBTextureProvider::configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) {
    encoder.setBytes(&m_multiplier, sizeof m_multiplier, 0);
}

void NLCRGBTextureProvider::applyFilter() {
    const device::TexturePtr red = m_red ? m_red->texture() : nullptr;
    const device::TexturePtr green = m_green ? m_green->texture() : nullptr;
    const device::TexturePtr blue = m_blue ? m_blue->texture() : nullptr;
    // Recorded after the textures were read, because reading can recompute an input and move its
    // generation. Recording earlier would make the next texture() call see a change and run again.
    m_pass.inputs.record({m_red.get(), m_green.get(), m_blue.get()});
    if (!red || !green || !blue) {
        m_pass.fail(
            Error::nightloom(Error::adjustmentError, QStringLiteral("A colour channel has no texture.")));
        // The generation moves on failure too, so consumers downstream notice that the result
        // changed.
        advanceGeneration();
        return;
    }
    // The red texture alone sets the output size; green and blue are not compared with it.
    m_pass.run(
        pixelFormat(), red->width(), red->height(),
        [&](device::ComputeCommandEncoder& encoder, const device::TexturePtr& output) {
            encoder.setTexture(red, 0);
            encoder.setTexture(green, 1);
            encoder.setTexture(blue, 2);
            encoder.setTexture(output, 3);
            configureArgumentsWithCommandEncoder(encoder);
            return Expected<void>{};
        },
        [&] {
            // Private inputs were uploaded for this combination only.
            for (const auto& input : {red, green, blue})
                if (input->storageMode() == device::StorageMode::Private)
                    input->setPurgeableState(device::PurgeableState::Empty);
        });
    advanceGeneration();
}

device::TexturePtr NLCRGBTextureProvider::texture() {
    // This loop must come before the test below: an input moves its generation only when it is
    // asked for its texture, so without it a change further upstream would go unseen.
    for (const auto& input : {m_red, m_green, m_blue})
        if (input)
            input->texture(); // brings the inputs up to date
    if (m_pass.dirty || m_pass.inputs.moved({m_red.get(), m_green.get(), m_blue.get()}))
        applyFilter();
    return m_pass.internalTexture;
}

std::shared_ptr<NLCRGBTextureProvider>
NLCRGBTextureProvider::newTextureProviderWithImage(const MOImage& image) {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, "NLCRGBTextureProvider",
                              "newTextureProviderWithImage");
    const auto layer = image.activeLayer();
    const auto context = NLCContext::sharedContext();
    const auto channels = layer ? layer->channels() : MOLayer::ChannelList{};
    // The first channel must have samples, as it sets the size of the result.
    if (channels.empty() || !channels[0]->pixelBuffer())
        return nullptr;
    NLCTextureLoaderOptions options;
    options.usage = device::TextureUsageShaderRead;
    // Private storage also marks these textures as disposable: applyFilter() empties private
    // inputs after the pass.
    options.storageMode = device::StorageMode::Private;
    auto upload = [&](const std::shared_ptr<MOChannel>& channel, const char* label) -> NLCTextureProviderPtr {
        // The local pointer keeps the buffer alive while its samples are copied.
        auto buffer = channel ? channel->pixelBuffer() : nullptr;
        if (!buffer)
            return nullptr;
        auto provider = std::make_shared<NLCPixelBufferTextureProvider>(context, *buffer, options);
        if (provider->texture())
            provider->texture()->setLabel(
                QString::fromLatin1(label).arg(QStringLiteral("NLCRGBTextureProvider")));
        return provider;
    };
    auto visible = [](const std::shared_ptr<MOChannel>& channel) {
        return channel && channel->isVisible() ? 1.0f : 0.0f;
    };

    auto red = upload(channels[0], channels.size() < 2 ? "%1.grayscale.texture" : "%1.red.texture");
    if (channels.size() < 2) {
        // One value fills the three colour lanes, so a hidden channel gives (0, 0, 0, 1), opaque
        // black.
        const float v = visible(channels[0]);
        auto provider = initWithContext(context, device::float4{v, v, v, 1.0f});
        if (!provider)
            return nullptr;
        // The result stays on the device, so no copy back for the CPU is asked for.
        provider->setSynchronizeResource(false);
        provider->setGrayscaleProvider(red);
        return provider;
    }
    auto green = upload(channels[1], "%1.green.texture");
    auto blue = upload(channels.size() > 2 ? channels[2] : nullptr, "%1.blue.texture");
    // With green hidden and the other two shown, the multiplier is (1, 0, 1, 1).
    auto provider =
        initWithContext(context, device::float4{visible(channels[0]), visible(channels[1]),
                                                 channels.size() > 2 ? visible(channels[2]) : 0.0f, 1.0f});
    if (!provider)
        return nullptr;
    provider->setSynchronizeResource(false);
    provider->setRedProvider(red);
    provider->setGreenProvider(green);
    provider->setBlueProvider(blue);
    return provider;
}

} // namespace nl
