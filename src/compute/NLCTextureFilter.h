#pragma once

// NLCTextureFilter: the base of every kernel filter. It consumes one provider and provides its
// own output texture, which it recomputes when `dirty` is set or its input's generation moved
// (NLCTextureProvider.h).
//
// Rules every filter keeps:
// - Dirty after creation. A parameter setter of a subclass first calls setDirty(true), then
//   stores; setProvider() does not mark dirty. Changes upstream reach the filter through the
//   generations: a filter whose input recomputed, or was swapped, recomputes when pulled.
// - texture() first brings the input up to date, then runs applyFilter() when dirty or when the
//   input moved, and returns the output; every pass gives the filter a new generation. At an
//   unchanged size the same output texture object is kept, a new size empties the old one.
// - A filter that must measure its input before its pass does so in measureInput(), which
//   applyFilter() calls after taking the input and before binding (the automatic screen transfer
//   function, for example); binding itself runs no passes.
// - Binding convention: input texture at index 0, output at 1, the parameters as one argument
//   block of plain 32-bit fields inline at buffer index 0 (configureArgumentsWithCommandEncoder),
//   further input textures from index 2, further buffers from index 1.
// - A failed pass leaves `error` set, `dirty` NO, the console line "<description> (<class>)" in
//   "compute" (through the context's failure sink), and an output holding the no-data pattern. The next pass clears `error` first.
// - synchronizeResource NO makes the output private to the device (no read-back possible).
//
// Fused runs. A point filter (one whose pointOperation() is set: its output keeps its input's
// format and each texel depends only on the same texel of the input) whose provider is a point
// filter that nobody else holds does not pull that provider: it gathers the run of such filters
// below it and applies their operations in turn in one pass of the "point_run" kernel, bit for
// bit what their own passes give (PointFilterKernels.h), without making the textures between them.
// The generations stay as if every filter had run: a member that had to recompute (dirty, its
// input moved, or a member below it recomputed) is marked computed and gets a new generation,
// but holds no output. Pulling such a member later makes its output then (by its own pass, or a
// fused run below it), without a new generation, so its readers do not recompute. A run stops
// at a provider someone else also holds (its output is read elsewhere: it is made and kept), at
// a member whose output is current and made (the pass starts from it), and for formats other
// than R32Float and RGBA32Float, which take the plain passes.
//
// A subclass passes its kernel name and class name to the constructor and is made through
// make<T>(), which gives null when the kernel's pipeline cannot be built:
//
//     class NLCInvertTextureFilter : public NLCTextureFilter {
//     public:
//         explicit NLCInvertTextureFilter(std::shared_ptr<NLCContext> context)
//             : NLCTextureFilter("invert", std::move(context), "NLCInvertTextureFilter") {}
//         static std::shared_ptr<NLCInvertTextureFilter> initWithContext(std::shared_ptr<NLCContext> c) {
//             return make<NLCInvertTextureFilter>(std::move(c));
//         }
//         void setLevel(float level) { setDirty(true); m_level = level; }
//         void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& e) override {
//             e.setBytes(&m_level, sizeof m_level, 0);
//         }
//     private:
//         float m_level = 1;
//     };
//
// Not thread-safe: made and used on one thread (error() excepted).

#include "compute/NLCContext.h"
#include "compute/NLCTexturePass.h"
#include "compute/NLCTextureProvider.h"
#include "compute/PointFilterKernels.h"

#include <memory>
#include <optional>

namespace nl {

class NLCTextureFilter : public NLCAbstractTextureProvider, public NLCTextureConsumer {
public:
    NLCTextureFilter(const QString& functionName, std::shared_ptr<NLCContext> context,
                     const char* className = "NLCTextureFilter");

    // A filter of a plain kernel (no parameters); null when its pipeline cannot be built.
    static std::shared_ptr<NLCTextureFilter> initWithFunctionName(const QString& functionName,
                                                                  std::shared_ptr<NLCContext> context);
    // Makes a T from the arguments; null when its pipeline could not be built.
    template <typename T, typename... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        auto filter = std::make_shared<T>(std::forward<Args>(args)...);
        return filter->pipeline() ? filter : nullptr;
    }

    // Passes the filter's parameters; nothing in the base.
    virtual void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder);
    // The output's format and size; by default the provider's texture's (pulling it).
    virtual device::PixelFormat pixelFormat();
    virtual std::uint64_t width();
    virtual std::uint64_t height();
    // One pass (normally reached through texture()).
    virtual void applyFilter();
    device::TexturePtr texture() override;
    // The per-texel operation of a point filter (see above); none for other filters. A subclass
    // that binds more, measures its input or changes the format gives none.
    virtual std::optional<PointOperation> pointOperation() const { return std::nullopt; }

    NLCTextureProviderPtr provider() const override { return m_provider; }
    void setProvider(NLCTextureProviderPtr provider) override { m_provider = std::move(provider); }

    bool dirty() const { return m_pass.dirty; }
    void setDirty(bool dirty) { m_pass.dirty = dirty; }
    bool synchronizeResource() const { return m_pass.synchronizeResource; }
    void setSynchronizeResource(bool synchronize) { m_pass.synchronizeResource = synchronize; }
    const std::shared_ptr<NLCContext>& context() const { return m_pass.context(); }
    const device::PipelinePtr& pipeline() const { return m_pass.pipeline(); }
    const device::FunctionPtr& kernelFunction() const { return m_pass.kernelFunction(); }
    const device::TexturePtr& internalTexture() const { return m_pass.internalTexture; }
    // The error of the last pass; empty when it succeeded. Safe from any thread.
    std::optional<Error> error() const { return m_pass.error(); }
    void setError(std::optional<Error> error) { m_pass.setError(std::move(error)); }

protected:
    const char* className() const override { return m_pass.className(); }
    // The measuring step before a pass (see above); nothing in the base.
    virtual void measureInput() {}
    // Binds the input at 0 and the output at 1 (override to bind more, calling the base).
    virtual Expected<void> bindTextures(device::ComputeCommandEncoder& encoder,
                                        const device::TexturePtr& input, const device::TexturePtr& output);

private:
    // Runs the pass; a new generation unless the pass only makes an output that a fused run
    // computed without making it.
    void runPass(bool newGeneration);
    // The point filter below this one that only this one reads, or null.
    NLCTextureFilter* fusableProvider() const;
    // The output through a fused run, or nothing when no run forms (the plain pass then).
    std::optional<device::TexturePtr> fusedTexture();

    NLCTexturePass m_pass;
    NLCTextureProviderPtr m_provider;
    // The input texture during a pass, so that width(), height() and pixelFormat() need not pull
    // the provider again.
    const device::Texture* m_input = nullptr;
    // The input texture() has pulled, handed to the pass it starts.
    device::TexturePtr* m_pulled = nullptr;
    // Whether the output texture holds the result of the current generation (not so for a member
    // of a fused run, which was computed without making it).
    bool m_outputMade = false;
    // The pipeline of fused runs, built when this filter first heads one.
    device::PipelinePtr m_runPipeline;
};

} // namespace nl
