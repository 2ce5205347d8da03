#include "compute/NLCReductionTextureConsumer.h"

#include <cstring>

namespace nl {

NLCReductionTextureConsumer::NLCReductionTextureConsumer(const char* className, const QString& functionName,
                                                         std::shared_ptr<NLCContext> context)
    : m_className(className), m_context(std::move(context)) {
    if (m_context)
        m_pipeline = buildPipeline(*m_context, functionName, &m_kernelFunction);
    else
        logPipelineFailure(functionName);
}

NLCReductionTextureConsumer::~NLCReductionTextureConsumer() {
    if (m_emptyOnRelease && m_buffer)
        m_buffer->setPurgeableState(device::PurgeableState::Empty);
}

std::optional<Error> NLCReductionTextureConsumer::error() const {
    std::lock_guard lock(m_errorMutex);
    return m_error;
}

void NLCReductionTextureConsumer::setError(std::optional<Error> error) {
    std::lock_guard lock(m_errorMutex);
    m_error = std::move(error);
}

void NLCReductionTextureConsumer::configureArgumentTableWithCommandEncoder(device::ComputeCommandEncoder&) {}

void NLCReductionTextureConsumer::failReduction(const Error& error) {
    setError(error);
    logPassFailure(error, m_className);
    if (m_buffer) {
        if (void* contents = m_buffer->contents())
            std::memset(contents, 0xF0, m_buffer->length());
    }
}

bool NLCReductionTextureConsumer::runReduction(const device::TexturePtr& input, const Reduction& reduction) {
    if (!input || !m_pipeline || reduction.resultLength == 0) {
        failReduction(Error::nightloom(Error::adjustmentError,
                                       QStringLiteral("The measurement has no input texture.")));
        return false;
    }
    if (!m_buffer || m_buffer->length() != reduction.resultLength) {
        m_buffer = m_context->device()->newBuffer(reduction.resultLength, device::StorageMode::Managed);
        if (!m_buffer) {
            failReduction(Error::nightloom(Error::adjustmentError,
                                           QStringLiteral("The result buffer could not be made.")));
            return false;
        }
        m_buffer->setLabel(QStringLiteral("%1.buffer").arg(QLatin1String(m_className)));
    }
    auto buffer = m_context->commandQueue()->commandBuffer();
    buffer->setLabel(QString::fromLatin1(m_className));
    auto& encoder = buffer->computeCommandEncoder();
    encoder.setComputePipelineState(m_pipeline);
    encoder.setTexture(input, 0);
    configureArgumentTableWithCommandEncoder(encoder);
    encoder.setBuffer(m_buffer, 0, 1);
    for (const auto& [index, length] : reduction.threadgroupMemory)
        encoder.setThreadgroupMemoryLength(length, index);
    encoder.dispatchThreads(reduction.grid, reduction.threadsPerThreadgroup);
    encoder.endEncoding();
    auto& blit = buffer->blitCommandEncoder();
    blit.synchronizeResource(m_buffer);
    blit.endEncoding();
    buffer->commit();
    buffer->waitUntilCompleted();
    if (buffer->status() == device::CommandBufferStatus::Error) {
        failReduction(buffer->error().value_or(
            Error::nightloom(Error::adjustmentError, QStringLiteral("The compute pass failed."))));
        return false;
    }
    return true;
}

} // namespace nl
