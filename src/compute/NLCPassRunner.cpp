/*
 * Builds a kernel's pipeline once and then runs it as synchronous passes, each in a command buffer
 * of its own. The owner's callback binds the resources and answers the dispatch size, and run()
 * returns only after the device has finished. run() hands a failure back without storing it; it
 * reaches error() and the log when the owner calls reportFailure().
 */
#include "compute/NLCPassRunner.h"

#include "platform/DeveloperLog.h"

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
    // Written on success only, so after a failed build the caller's function is unchanged.
    if (function)
        *function = std::move(found);
    return *pipeline;
}

NLCPassRunner::NLCPassRunner(const char* className, const QString& functionName,
                             std::shared_ptr<NLCContext> context)
    : m_className(className), m_label(QString::fromLatin1(className)), m_context(std::move(context)) {
    if (m_context)
        m_pipeline = buildPipeline(*m_context, functionName, &m_kernelFunction);
    else
        logPipelineFailure(functionName);
}

std::optional<Error> NLCPassRunner::error() const {
    std::lock_guard lock(m_errorMutex);
    return m_error;
}

void NLCPassRunner::setError(std::optional<Error> error) {
    // m_errorSet is read without the lock because only the owner's thread touches it; m_error is
    // also read by error() from other threads, so it changes under the lock.
    if (!error && !m_errorSet)
        return; // every successful pass clears: no lock when there is nothing to clear
    std::lock_guard lock(m_errorMutex);
    m_errorSet = error.has_value();
    m_error = std::move(error);
}

void NLCPassRunner::reportFailure(const Error& error) {
    setError(error);
    if (m_context)
        m_context->reportPassFailure(error, m_className);
    else
        logPassFailure(error, m_className);
}

Expected<void> NLCPassRunner::run(Encode encode, Output synchronize) {
    return run(m_pipeline, encode, synchronize);
}

Expected<void> NLCPassRunner::run(const device::PipelinePtr& pipeline, Encode encode, Output synchronize) {
    // A pipeline that failed to build surfaces here, as an error of every run.
    if (!pipeline || !m_context)
        return fail(Error::nightloom(Error::adjustmentError,
                                     QStringLiteral("The compute pipeline could not be built.")));
    auto buffer = m_context->commandQueue()->commandBuffer();
    buffer->setLabel(m_label);
    auto& encoder = buffer->computeCommandEncoder();
    encoder.setComputePipelineState(pipeline);
    const Expected<Dispatch> dispatch = encode(encoder);
    // The encoder is closed before leaving, and the command buffer is dropped uncommitted, so
    // nothing is dispatched.
    if (!dispatch) {
        encoder.endEncoding();
        return fail(dispatch.error());
    }
    encoder.dispatchThreads(dispatch->grid, dispatch->threadsPerThreadgroup);
    encoder.endEncoding();
    // Encoded after the dispatch in the same command buffer, so the CPU sees this pass's results
    // once the wait ends.
    if (!std::holds_alternative<std::monostate>(synchronize)) {
        auto& blit = buffer->blitCommandEncoder();
        if (const auto* texture = std::get_if<const device::TexturePtr*>(&synchronize))
            blit.synchronizeResource(**texture);
        else
            blit.synchronizeResource(*std::get<const device::BufferPtr*>(synchronize));
        blit.endEncoding();
    }
    buffer->commit();
    buffer->waitUntilCompleted();
    // The status is final only after the wait. A failed buffer that carries no error of its own
    // gets a general one.
    if (buffer->status() == device::CommandBufferStatus::Error)
        return fail(buffer->error().value_or(
            Error::nightloom(Error::adjustmentError, QStringLiteral("The compute pass failed."))));
    return {};
}

} // namespace nl
