#include "compute/NLCTexturePass.h"

#include "platform/DeveloperLog.h"
#include "platform/device/RowCopy.h"

namespace nl {

void NLCTexturePass::fail(const Error& error) {
    reportFailure(error);
    if (internalTexture) {
        if (std::byte* bytes = internalTexture->deviceBytes())
            device::fillRows(bytes, internalTexture->bytesPerRow(), 0xF0, internalTexture->bytesPerRow(),
                             internalTexture->height());
    }
    dirty = false;
}

void NLCTexturePass::run(device::PixelFormat format, std::uint64_t width, std::uint64_t height,
                         const Binder& bind, const std::function<void()>& completed) {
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
            fail(Error::nightloom(Error::adjustmentError,
                                  QStringLiteral("The output texture could not be made.")));
            return;
        }
        internalTexture->setLabel(QStringLiteral("%1.texture").arg(QLatin1String(className())));
    }

    const std::uint64_t groupWidth = pipeline()->threadExecutionWidth();
    const device::Size3 group{groupWidth, pipeline()->maxTotalThreadsPerThreadgroup() / groupWidth, 1};
    const auto ran = NLCPassRunner::run(
        [&](device::ComputeCommandEncoder& encoder) -> Expected<Dispatch> {
            if (auto bound = bind(encoder, internalTexture); !bound)
                return nl::fail(bound.error());
            return Dispatch{{width, height, 1}, group};
        },
        synchronizeResource ? Output{internalTexture} : Output{});
    if (!ran) {
        fail(ran.error());
        return;
    }
    if (completed)
        completed();
    dirty = false;
}

} // namespace nl
