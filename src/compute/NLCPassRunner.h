#pragma once

// NLCPassRunner: the one way a kernel pass runs. Every object that runs a kernel (the filters
// through NLCTexturePass, the combined colour provider, the reduction consumers) holds one: it
// keeps what they share (class name, context, pipeline, `dirty`, the error of the last pass, the
// generations of the inputs) and runs a pass as one command buffer labelled with the class name:
// the pipeline set, the owner's binding and dispatch size, a synchronising blit of the output when
// the CPU reads it, commit, wait, and the command buffer's status.
//
// A failed pass (a binding error, a failed command buffer) comes back as the Error; the owner
// then calls reportFailure(), which sets error() and tells the context's failure sink (by default
// the console line "<description> (<class>)" in "compute"), and fills its output with the no-data
// pattern so that nothing downstream mistakes it for a result.
//
// Made by its owner with the owner's class name; used on the owner's thread. error() may be read
// from any thread.

#include "compute/NLCContext.h"
#include "compute/NLCTextureProvider.h"
#include "platform/Error.h"
#include "platform/device/Buffer.h"
#include "platform/device/CommandBuffer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <QString>

namespace nl {

class NLCPassRunner {
public:
    // Looks the kernel up in the context's library and builds its pipeline; on failure writes
    // "Error occurred when building compute pipeline for function <name>" to the developer log
    // and leaves pipeline() null.
    NLCPassRunner(const char* className, const QString& functionName, std::shared_ptr<NLCContext> context);

    const char* className() const { return m_className; }
    const std::shared_ptr<NLCContext>& context() const { return m_context; }
    const device::PipelinePtr& pipeline() const { return m_pipeline; }
    const device::FunctionPtr& kernelFunction() const { return m_kernelFunction; }

    // Set by parameter setters; cleared by every pass, failed or not.
    bool dirty = true;
    // The generations of the inputs the last pass read.
    NLCInputGenerations inputs;

    std::optional<Error> error() const;
    void setError(std::optional<Error> error);

    struct Dispatch {
        device::Size3 grid;
        device::Size3 threadsPerThreadgroup;
    };
    // Binds inputs, outputs and arguments and answers the dispatch; an Error ends the pass before
    // anything runs.
    using Encode = std::function<Expected<Dispatch>(device::ComputeCommandEncoder& encoder)>;
    // The output the CPU reads afterwards (synchronised after the dispatch), or none.
    using Output = std::variant<std::monostate, device::TexturePtr, device::BufferPtr>;
    // One pass, as said above.
    [[nodiscard]] Expected<void> run(const Encode& encode, const Output& synchronize);

    // Sets error() and reports the failure to the context's sink.
    void reportFailure(const Error& error);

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

} // namespace nl
