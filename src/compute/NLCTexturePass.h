#pragma once

// NLCTexturePass: a pass runner (NLCPassRunner) whose output is a texture, shared by the filters
// (NLCTextureFilter) and the combined colour provider (NLCRGBTextureProvider), which repeats the
// filter's pass with three inputs.
//
// A pass: a signpost "applyFilter"; the error cleared; the output texture reused when its size
// is unchanged, else the old one emptied (purgeable Empty) and a new one made (read and write
// usage; private when the output need not be CPU-readable, else managed; label
// "<class>.texture"); thread groups of the pipeline's execution width × (1024 ÷ width); then the
// runner's command buffer, with a synchronising blit when CPU-readable. A failed pass sets the
// error, reports it through the context's failure sink (the console line "<description>
// (<class>)" in category "compute" by default) and fills the output with the no-data pattern
// 0xF0F0F0F0, so that nothing downstream mistakes the stale or half-written output for a
// result. `dirty` is NO afterwards either way.
//
// Made by its owner with the owner's class name; used on the owner's thread. error() may be
// read from any thread.

#include "compute/NLCPassRunner.h"

namespace nl {

class NLCTexturePass : public NLCPassRunner {
public:
    using NLCPassRunner::NLCPassRunner;

    bool synchronizeResource = true;
    device::TexturePtr internalTexture;

    // Binds what the pass needs (inputs, output, arguments) to the encoder; an Error fails the
    // pass before anything is encoded (a missing input, for example).
    using Binder = NLCCallbackRef<Expected<void>(device::ComputeCommandEncoder& encoder,
                                                 const device::TexturePtr& output)>;
    // Runs one pass into an output of the format and size (see above). `completed` runs after a
    // successful pass, before `dirty` is cleared. Answers whether the pass succeeded.
    bool run(device::PixelFormat format, std::uint64_t width, std::uint64_t height, Binder bind,
             NLCCallbackRef<void()> completed = {});
    // The same with another pipeline of the context than the pass's own (a fused run).
    bool run(const device::PipelinePtr& pipeline, device::PixelFormat format, std::uint64_t width,
             std::uint64_t height, Binder bind, NLCCallbackRef<void()> completed = {});

    // The failure path on its own: error, failure report, no-data output, not dirty.
    void fail(const Error& error);
};

} // namespace nl
