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
// A pass costs its owner no allocation and no atomic operation of its own beyond the device's
// command buffer: the callbacks are passed as references (NLCCallbackRef), the output to
// synchronise as a pointer, the label is made once, and clearing an error that is not set takes
// no lock.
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
#include <type_traits>
#include <utility>
#include <variant>

#include <QString>

namespace nl {

// A reference to a callable that lives at least as long as the call it is handed to (a lambda
// at the call site). Unlike std::function it never allocates. May be empty (default-made).
template <typename Signature>
class NLCCallbackRef;

template <typename R, typename... Args>
class NLCCallbackRef<R(Args...)> {
public:
    NLCCallbackRef() = default;
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, NLCCallbackRef> && std::is_invocable_r_v<R, F&, Args...>)
    NLCCallbackRef(F&& f) // NOLINT(google-explicit-constructor): made from lambdas at call sites
        : m_object(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          m_call([](void* object, Args... args) -> R {
              return std::invoke(*static_cast<std::remove_reference_t<F>*>(object), std::forward<Args>(args)...);
          }) {}

    explicit operator bool() const { return m_call != nullptr; }
    R operator()(Args... args) const { return m_call(m_object, std::forward<Args>(args)...); }

private:
    void* m_object = nullptr;
    R (*m_call)(void*, Args...) = nullptr;
};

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
    using Encode = NLCCallbackRef<Expected<Dispatch>(device::ComputeCommandEncoder& encoder)>;
    // The output the CPU reads afterwards (synchronised after the dispatch), or none; it must
    // outlive the call.
    using Output = std::variant<std::monostate, const device::TexturePtr*, const device::BufferPtr*>;
    // One pass of the runner's own pipeline, as said above.
    [[nodiscard]] Expected<void> run(Encode encode, Output synchronize);
    // One pass of another pipeline of the same context (a fused run of point operations).
    [[nodiscard]] Expected<void> run(const device::PipelinePtr& pipeline, Encode encode, Output synchronize);

    // Sets error() and reports the failure to the context's sink.
    void reportFailure(const Error& error);

private:
    const char* m_className;
    QString m_label; // the class name, for command buffers
    std::shared_ptr<NLCContext> m_context;
    device::FunctionPtr m_kernelFunction;
    device::PipelinePtr m_pipeline;
    mutable std::mutex m_errorMutex;
    std::optional<Error> m_error;
    bool m_errorSet = false; // whether m_error holds one; read and written on the owner's thread only
};

// Writes the pipeline-failure line of a kernel name; for consumers that build pipelines
// themselves.
void logPipelineFailure(const QString& functionName);

// Builds the pipeline of a kernel on the context's device, or logs the failure and gives null.
device::PipelinePtr buildPipeline(const NLCContext& context, const QString& functionName,
                                   device::FunctionPtr* function = nullptr);

} // namespace nl
