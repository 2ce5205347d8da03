#pragma once

// The state and the one pass shared by every object that runs a kernel into an output texture:
// the filters (NLCTextureFilter) and the combined colour provider (NLCRGBTextureProvider), which
// repeats the filter's pass with three inputs.
//
// A pass: a signpost "applyFilter"; the error cleared; the output texture reused when its size
// is unchanged, else the old one emptied (purgeable Empty) and a new one made (read and write
// usage; private when the output need not be CPU-readable, else managed; label
// "<class>.texture"); thread groups of the pipeline's execution width × (1024 ÷ width); one
// command buffer labelled with the class name; a synchronising blit when CPU-readable; commit
// and wait. A failed pass sets the error, writes the console line "<description> (<class>)" in
// category "compute" and fills the output with the no-data pattern 0xF0F0F0F0, so that nothing
// downstream mistakes the stale or half-written output for a result. `dirty` is NO afterwards
// either way.
//
// Made by its owner with the owner's class name; used on the owner's thread. error() may be
// read from any thread.

#include "compute/NLCContext.h"
#include "platform/Error.h"
#include "platform/device/CommandBuffer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QString>

namespace nl {

class NLCTexturePass {
public:
    // Looks the kernel up in the context's library and builds its pipeline; on failure writes
    // "Error occurred when building compute pipeline for function <name>" to the developer log
    // and leaves pipeline() null.
    NLCTexturePass(const char* className, const QString& functionName, std::shared_ptr<NLCContext> context);

    const char* className() const { return m_className; }
    const std::shared_ptr<NLCContext>& context() const { return m_context; }
    const device::PipelinePtr& pipeline() const { return m_pipeline; }
    const device::FunctionPtr& kernelFunction() const { return m_kernelFunction; }

    bool dirty = true;
    bool synchronizeResource = true;
    device::TexturePtr internalTexture;

    std::optional<Error> error() const;
    void setError(std::optional<Error> error);

    // Binds what the pass needs (inputs, output, arguments) to the encoder; an Error fails the
    // pass before anything is encoded (a missing input, for example).
    using Binder = std::function<Expected<void>(device::ComputeCommandEncoder& encoder,
                                                const device::TexturePtr& output)>;
    // Runs one pass into an output of the format and size (see above). `completed` runs after a
    // successful pass, before `dirty` is cleared.
    void run(device::PixelFormat format, std::uint64_t width, std::uint64_t height, const Binder& bind,
             const std::function<void()>& completed = {});

    // The failure path on its own: error, console line, no-data output, not dirty.
    void fail(const Error& error);

private:
    const char* m_className;
    std::shared_ptr<NLCContext> m_context;
    device::FunctionPtr m_kernelFunction;
    device::PipelinePtr m_pipeline;
    mutable std::mutex m_errorMutex;
    std::optional<Error> m_error;
};

// Writes the pipeline-failure line of a kernel name; for consumers that build pipelines
// themselves.
void logPipelineFailure(const QString& functionName);

// Builds the pipeline of a kernel on the context's device, or logs the failure and gives null.
device::PipelinePtr buildPipeline(const NLCContext& context, const QString& functionName,
                                   device::FunctionPtr* function = nullptr);

// Appends "<description> (<class>)" in category "compute" to the shared console.
void logPassFailure(const Error& error, const char* className);

} // namespace nl
