#pragma once

// NLCReductionTextureConsumer: the base of the consumers that reduce a texture on the device
// into per-thread-group records and fold them on the CPU (basic statistics, histogram median,
// background matrix). It holds what they share (provider, dirty flag, error, context, pipeline,
// result buffer) and runs their pass:
//
//     void apply() {
//         devlog::Signpost signpost(devlog::Subsystem::ImageCompute, className(), "apply");
//         setError(std::nullopt);
//         auto input = provider() ? provider()->texture() : nullptr;
//         const std::uint64_t groups = ...;                       // from the input's size
//         if (runReduction(input, {grid, threadsPerGroup, groups * kRecordBytes, {{0, 16 * 32}}}))
//             fold(static_cast<const Record*>(internalBuffer()->contents()), groups);
//         setDirty(false);
//     }
//
// runReduction() reuses the result buffer at an unchanged length (else a new managed buffer
// labelled "<class>.buffer"), binds the input at texture index 0, the consumer's argument block
// (configureArgumentTableWithCommandEncoder) at buffer index 0, the result buffer at index 1
// and the declared thread-group memory, dispatches, synchronises the buffer, commits and
// waits. On failure (no input, a failed command buffer) it sets error(), writes the console
// line "<description> (<class>)" in "compute", fills the result buffer with the no-data pattern
// and returns false: the consumer then skips its fold and keeps the values it had (the
// not-computed values after creation), so a failed pass never yields plausible numbers.
//
// Not thread-safe: one thread per consumer (error() excepted).

#include "compute/NLCContext.h"
#include "compute/NLCTexturePass.h"
#include "compute/NLCTextureProvider.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace nl {

class NLCReductionTextureConsumer : public NLCTextureConsumer {
public:
    // The pipeline of the kernel (null with the pipeline log line when it cannot be built:
    // subclasses then give no consumer).
    NLCReductionTextureConsumer(const char* className, const QString& functionName,
                                std::shared_ptr<NLCContext> context);
    // Empties the result buffer when emptyBufferOnRelease() is set.
    ~NLCReductionTextureConsumer() override;

    NLCTextureProviderPtr provider() const override { return m_provider; }
    void setProvider(NLCTextureProviderPtr provider) override { m_provider = std::move(provider); }
    bool dirty() const { return m_dirty; }
    void setDirty(bool dirty) { m_dirty = dirty; }
    std::optional<Error> error() const;
    void setError(std::optional<Error> error);
    const std::shared_ptr<NLCContext>& context() const { return m_context; }
    const device::PipelinePtr& pipeline() const { return m_pipeline; }
    const device::FunctionPtr& kernelFunction() const { return m_kernelFunction; }
    const device::BufferPtr& internalBuffer() const { return m_buffer; }

    // Passes the consumer's argument block at buffer index 0; nothing in the base.
    virtual void configureArgumentTableWithCommandEncoder(device::ComputeCommandEncoder& encoder);

protected:
    struct Reduction {
        device::Size3 grid;
        device::Size3 threadsPerThreadgroup;
        std::size_t resultLength = 0;
        // (index, bytes per group) of the thread-group memory.
        std::vector<std::pair<std::size_t, std::size_t>> threadgroupMemory;
    };
    // See above. True when internalBuffer() holds fresh records to fold.
    bool runReduction(const device::TexturePtr& input, const Reduction& reduction);
    // The failure path on its own (error, console line, no-data buffer).
    void failReduction(const Error& error);

    const char* className() const { return m_className; }
    void setEmptyBufferOnRelease(bool empty) { m_emptyOnRelease = empty; }

private:
    const char* m_className;
    std::shared_ptr<NLCContext> m_context;
    device::FunctionPtr m_kernelFunction;
    device::PipelinePtr m_pipeline;
    device::BufferPtr m_buffer;
    NLCTextureProviderPtr m_provider;
    bool m_dirty = true;
    bool m_emptyOnRelease = false;
    mutable std::mutex m_errorMutex;
    std::optional<Error> m_error;
};

} // namespace nl
