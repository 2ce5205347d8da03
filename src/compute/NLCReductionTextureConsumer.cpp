/*
 * Runs a kernel that reduces a texture to records in a buffer the CPU can read. A subclass asks
 * stale(), fetches the input and calls runReduction(), and folds the records only if that returns
 * true. Failures go through failReduction(), which overwrites old records so that they cannot pass
 * for new ones.
 */
#include "compute/NLCReductionTextureConsumer.h"

#include <cstring>

namespace nl {

NLCReductionTextureConsumer::NLCReductionTextureConsumer(const char* className, const QString& functionName,
                                                         std::shared_ptr<NLCContext> context)
    : m_runner(className, functionName, std::move(context)) {}

NLCReductionTextureConsumer::~NLCReductionTextureConsumer() {
    // Emptying discards the contents for any other holder of this buffer as well.
    if (m_emptyOnRelease && m_buffer)
        m_buffer->setPurgeableState(device::PurgeableState::Empty);
}

bool NLCReductionTextureConsumer::stale() {
    if (m_provider)
        m_provider->texture(); // brings the provider up to date, moving its generation if it recomputed
    return m_runner.dirty || m_runner.inputs.moved({m_provider.get()});
}

void NLCReductionTextureConsumer::configureArgumentTableWithCommandEncoder(device::ComputeCommandEncoder&) {}

void NLCReductionTextureConsumer::failReduction(const Error& error) {
    m_runner.reportFailure(error);
    if (m_buffer) {
        // Each 32-bit word then reads 0xF0F0F0F0.
        if (void* contents = m_buffer->contents())
            std::memset(contents, 0xF0, m_buffer->length());
    }
}

bool NLCReductionTextureConsumer::runReduction(const device::TexturePtr& input, const Reduction& reduction) {
    // Recorded before the checks, so a failed pass also counts as having seen this generation. The
    // caller must have fetched the input already.
    m_runner.inputs.record({m_provider.get()});
    // A zero length arises when an empty input gives no groups.
    if (!input || !pipeline() || reduction.resultLength == 0) {
        failReduction(Error::nightloom(Error::adjustmentError,
                                       QStringLiteral("The measurement has no input texture.")));
        return false;
    }
    if (!m_buffer || m_buffer->length() != reduction.resultLength) {
        m_buffer = context()->device()->newBuffer(reduction.resultLength, device::StorageMode::Managed);
        if (!m_buffer) {
            failReduction(Error::nightloom(Error::adjustmentError,
                                           QStringLiteral("The result buffer could not be made.")));
            return false;
        }
        m_buffer->setLabel(QStringLiteral("%1.buffer").arg(QLatin1String(className())));
    }
    const auto encode = [&](device::ComputeCommandEncoder& encoder) -> Expected<NLCPassRunner::Dispatch> {
        encoder.setTexture(input, 0);
        configureArgumentTableWithCommandEncoder(encoder);
        // Bound after the subclass's arguments; index 1 is reserved for the result.
        encoder.setBuffer(m_buffer, 0, 1);
        for (const auto& [index, length] : reduction.threadgroupMemory)
            encoder.setThreadgroupMemoryLength(length, index);
        return NLCPassRunner::Dispatch{reduction.grid, reduction.threadsPerThreadgroup};
    };
    const auto ran = m_runner.run(encode, &m_buffer);
    if (!ran) {
        failReduction(ran.error());
        return false;
    }
    return true;
}

} // namespace nl
