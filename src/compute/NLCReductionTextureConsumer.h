#pragma once

// NLCReductionTextureConsumer: the base of the consumers that reduce a texture on the device
// into per-thread-group records and fold them on the CPU (basic statistics, histogram median,
// background matrix). It holds what they share (provider, result buffer and a pass runner with
// dirty flag, error, context, pipeline and input generation) and runs their pass:
//
//     float4 min() {
//         if (stale())
//             apply();
//         return m_min;
//     }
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
// stale() brings the provider up to date and is true when the consumer is dirty or the
// provider's generation moved since the last pass (NLCTextureProvider.h), so a result read
// after a change upstream is never the old one. runReduction() records the provider's
// generation, reuses the result buffer at an unchanged length (else a new managed buffer labelled
// "<class>.buffer"), binds the input at texture index 0, the consumer's argument block
// (configureArgumentTableWithCommandEncoder) at buffer index 0, the result buffer at index 1 and
// the declared thread-group memory, and runs the pass (NLCPassRunner), synchronising the buffer.
// On failure (no input, a failed command buffer) it sets error(), reports the failure through the
// context's sink (the console line "<description> (<class>)" in "compute" by default), fills the
// result buffer with the no-data pattern and returns false: the consumer then skips its fold and
// keeps the values it had (the not-computed values after creation), so a failed pass never
// yields plausible numbers.
//
// Not thread-safe: one thread per consumer (error() excepted).

#include "compute/NLCContext.h"
#include "compute/NLCPassRunner.h"
#include "compute/NLCTextureProvider.h"

#include <memory>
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
    bool dirty() const { return m_runner.dirty; }
    void setDirty(bool dirty) { m_runner.dirty = dirty; }
    // Brings the provider up to date; true when dirty or when its generation moved since the
    // last pass.
    bool stale();
    std::optional<Error> error() const { return m_runner.error(); }
    void setError(std::optional<Error> error) { m_runner.setError(std::move(error)); }
    const std::shared_ptr<NLCContext>& context() const { return m_runner.context(); }
    const device::PipelinePtr& pipeline() const { return m_runner.pipeline(); }
    const device::FunctionPtr& kernelFunction() const { return m_runner.kernelFunction(); }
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

    const char* className() const { return m_runner.className(); }
    void setEmptyBufferOnRelease(bool empty) { m_emptyOnRelease = empty; }

private:
    NLCPassRunner m_runner;
    device::BufferPtr m_buffer;
    NLCTextureProviderPtr m_provider;
    bool m_emptyOnRelease = false;
};

} // namespace nl
