#include "compute/NLCTexturePass.h"

#include "foundation/console/NLFConsole.h"
#include "platform/DeveloperLog.h"
#include "platform/device/RowCopy.h"

namespace nl {

void logPipelineFailure(const QString& functionName) {
    devlog::error(
        QStringLiteral("Error occurred when building compute pipeline for function %1").arg(functionName));
}

device::PipelinePtr buildPipeline(const NLCContext& context, const QString& functionName,
                                   device::FunctionPtr* function) {
    device::FunctionPtr found = context.library() ? context.library()->newFunction(functionName) : nullptr;
    auto pipeline = context.device()->newComputePipelineState(found);
    if (!pipeline) {
        logPipelineFailure(functionName);
        return nullptr;
    }
    if (function)
        *function = std::move(found);
    return *pipeline;
}

void logPassFailure(const Error& error, const char* className) {
    NLFConsole::sharedConsole()->error(QStringLiteral("compute"), QStringLiteral("%@ (%@)"),
                                       error.localizedDescription(), QString::fromLatin1(className));
}

NLCTexturePass::NLCTexturePass(const char* className, const QString& functionName,
                               std::shared_ptr<NLCContext> context)
    : m_className(className), m_context(std::move(context)) {
    if (m_context)
        m_pipeline = buildPipeline(*m_context, functionName, &m_kernelFunction);
    else
        logPipelineFailure(functionName);
}

std::optional<Error> NLCTexturePass::error() const {
    std::lock_guard lock(m_errorMutex);
    return m_error;
}

void NLCTexturePass::setError(std::optional<Error> error) {
    std::lock_guard lock(m_errorMutex);
    m_error = std::move(error);
}

void NLCTexturePass::fail(const Error& error) {
    setError(error);
    logPassFailure(error, m_className);
    if (internalTexture) {
        if (std::byte* bytes = internalTexture->deviceBytes())
            device::fillRows(bytes, internalTexture->bytesPerRow(), 0xF0, internalTexture->bytesPerRow(),
                              internalTexture->height());
    }
    dirty = false;
}

void NLCTexturePass::run(device::PixelFormat format, std::uint64_t width, std::uint64_t height,
                         const Binder& bind, const std::function<void()>& completed) {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, m_className, "applyFilter");
    setError(std::nullopt);

    if (!internalTexture || internalTexture->width() != width || internalTexture->height() != height) {
        if (internalTexture)
            internalTexture->setPurgeableState(device::PurgeableState::Empty);
        internalTexture.reset();
        device::TextureDescriptor descriptor = device::TextureDescriptor::texture2D(format, width, height);
        descriptor.usage = device::TextureUsageShaderRead | device::TextureUsageShaderWrite;
        descriptor.storageMode =
            synchronizeResource ? device::StorageMode::Managed : device::StorageMode::Private;
        internalTexture = m_context->device()->newTexture(descriptor);
        if (!internalTexture) {
            fail(Error::nightloom(Error::adjustmentError,
                                  QStringLiteral("The output texture could not be made.")));
            return;
        }
        internalTexture->setLabel(QStringLiteral("%1.texture").arg(QLatin1String(m_className)));
    }

    const std::uint64_t groupWidth = m_pipeline->threadExecutionWidth();
    const device::Size3 group{groupWidth, m_pipeline->maxTotalThreadsPerThreadgroup() / groupWidth, 1};

    auto buffer = m_context->commandQueue()->commandBuffer();
    buffer->setLabel(QString::fromLatin1(m_className));
    auto& encoder = buffer->computeCommandEncoder();
    encoder.setComputePipelineState(m_pipeline);
    if (auto bound = bind(encoder, internalTexture); !bound) {
        encoder.endEncoding();
        fail(bound.error());
        return;
    }
    encoder.dispatchThreads({width, height, 1}, group);
    encoder.endEncoding();
    if (synchronizeResource) {
        auto& blit = buffer->blitCommandEncoder();
        blit.synchronizeResource(internalTexture);
        blit.endEncoding();
    }
    buffer->commit();
    buffer->waitUntilCompleted();

    if (buffer->status() == device::CommandBufferStatus::Error) {
        fail(buffer->error().value_or(
            Error::nightloom(Error::adjustmentError, QStringLiteral("The compute pass failed."))));
        return;
    }
    if (completed)
        completed();
    dirty = false;
}

} // namespace nl
