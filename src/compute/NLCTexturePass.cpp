/*
 * Runs one compute pass and keeps its output texture for the next. run() clears the old error,
 * makes the output fit the requested size, and only then encodes through the runner, with the
 * caller's bind step supplying the arguments. Each failed step goes through fail(), which can mark
 * the output as no data only if the output already exists.
 */
#include "compute/NLCTexturePass.h"

#include "platform/DeveloperLog.h"
#include "platform/device/RowCopy.h"

namespace nl {

void NLCTexturePass::fail(const Error& error) {
    reportFailure(error);
    if (internalTexture) {
        // Row length and stride are both bytesPerRow, so any row padding is filled too.
        if (std::byte* bytes = internalTexture->deviceBytes())
            device::fillRows(bytes, internalTexture->bytesPerRow(), 0xF0, internalTexture->bytesPerRow(),
                             internalTexture->height());
    }
    dirty = false;
}

bool NLCTexturePass::run(device::PixelFormat format, std::uint64_t width, std::uint64_t height, Binder bind,
                         NLCCallbackRef<void()> completed) {
    return run(pipeline(), format, width, height, bind, completed);
}

bool NLCTexturePass::run(const device::PipelinePtr& pipeline, device::PixelFormat format, std::uint64_t width,
                         std::uint64_t height, Binder bind, NLCCallbackRef<void()> completed) {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, className(), "applyFilter");
    setError(std::nullopt);

    if (!internalTexture || internalTexture->width() != width || internalTexture->height() != height) {
        if (internalTexture)
            internalTexture->setPurgeableState(device::PurgeableState::Empty);
        internalTexture.reset();
        device::TextureDescriptor descriptor = device::TextureDescriptor::texture2D(format, width, height);
        descriptor.usage = device::TextureUsageShaderRead | device::TextureUsageShaderWrite;
        descriptor.storageMode =
            synchronizeResource ? device::StorageMode::Managed : device::StorageMode::Private;
        internalTexture = context()->device()->newTexture(descriptor);
        if (!internalTexture) {
            // There is no output at this point, so fail() only reports and clears dirty.
            fail(Error::nightloom(Error::adjustmentError,
                                  QStringLiteral("The output texture could not be made.")));
            return false;
        }
        internalTexture->setLabel(QStringLiteral("%1.texture").arg(QLatin1String(className())));
    }

    // Checked after the output is made, so that fail() has a texture to fill.
    if (!pipeline) {
        fail(Error::nightloom(Error::adjustmentError, QStringLiteral("The compute pipeline could not be built.")));
        return false;
    }
    const std::uint64_t groupWidth = pipeline->threadExecutionWidth();
    // An execution width of 32 with a maximum of 1024 gives groups of 32 × 32 × 1.
    const device::Size3 group{groupWidth, pipeline->maxTotalThreadsPerThreadgroup() / groupWidth, 1};
    const auto encode = [&](device::ComputeCommandEncoder& encoder) -> Expected<Dispatch> {
        // The namespace is spelled out because plain fail() would find the member function, which
        // returns nothing.
        if (auto bound = bind(encoder, internalTexture); !bound)
            return nl::fail(bound.error());
        return Dispatch{{width, height, 1}, group};
    };
    const auto ran =
        NLCPassRunner::run(pipeline, encode, synchronizeResource ? Output{&internalTexture} : Output{});
    if (!ran) {
        fail(ran.error());
        return false;
    }
    if (completed)
        completed();
    // Cleared last, so a dirty mark set by bind or completed is overwritten.
    dirty = false;
    return true;
}

} // namespace nl
