#pragma once

// Stacker: the engine's stacking. A stack's own version has no master; its image is made from
// its members' rendered images (or, for a Pick stack, is the pick's image) and kept in the stack
// cache (StackCache.h) for later runs.
//
// A member stack (Sum, Mean, Median, sigma clipping):
// 1. checks the member limits (StackPlan.h), finds the members' tasks through the engine (all
//    must answer within members × the engine's dependency limit) and weighs them;
// 2. renders every member that weighs something once, at most the engine's concurrency width
//    at a time, and keeps the images for all layers, in memory or spilled (see Memory): a
//    member asked only by its stack lets its images go once it has answered, so asking again
//    for each layer would render it again.
//    A member aligned to the pick that is shown turned, mirrored or resized after its alignment
//    is rendered for the stack without those steps (StackPlan.h: its picture on the pick's
//    frame), beside its own render, on the engine's preprocess queue; a member that fails
//    (one the alignment cannot take, say) fails the stack with an error that names it (of
//    several, the first by name, with the fit type that takes the geometry it must take);
// 3. combines each layer on the members' canvas (the largest of those that weigh something; the
//    stack's own canvas only when none has one), over the pick's picture as the pick renders it
//    where members are aligned to the pick (a cropped pick's crop, from the canvas's origin),
//    in horizontal bands (StackPlan's band plan over
//    the members that have the layer); the stack's own steps then place the result on its own
//    canvas: each contributor's rows of the band are copied into its strip of one band
//    texture by parallel row copies, the stack kernel runs on it and the band's rows are read
//    back into the result. A colour layer goes channel by channel through a one-plane band, so a
//    band holds one plane whatever the layer type; a gray member gives its one channel to all
//    three;
// 4. makes the result gray when every member image was gray, caches it and returns it.
// Members that do not contribute weigh nothing: they are neither rendered nor put into the band.
// A stack in which no member contributes fails with "Insufficient images to stack." rather than
// caching an image without data.
//
// Progress: the given progress goes from 0 to 1 over the layers and bands. Cancellation (the
// progress cancelled, or the task in state 3) is checked at every member answer and band and
// ends the stack with Cocoa 3072 "Stacking “%@” has been cancelled". Waits that run out of
// time end with -1001 (the task then fails with state 4).
//
// Memory: the members' rendered images while they add up to at most the held bytes given, one
// band texture of at most 2^24 samples, its output and the result image. A member rendered
// beyond that is written to a spill file with no name beside the stack cache (SpillFile.h) as it
// answers, its planes let go, and its strips are read back band by band: a stack of many frames
// holds about as much as its result, one band and the frames being rendered. A member that
// cannot be spilled is held. Once the members are rendered, the result's planes and the band are
// made and the storage pool's kept blocks go back to the system: nothing the bands do asks for
// blocks of those sizes, and kept beside everything the stack holds they would only add to its
// peak. The band texture's memory goes back to the system once the layer is stacked (no other
// user asks for its size). Once the stacking has ended (made, failed or cancelled) the pool's
// kept blocks and the C heap's free pages go back to the system too: the members' frames and the
// stacking's buffers are let go by then, and what stays resident is what the night still holds.
//
// Thread-safe: one object serves every stack task of an engine; a call runs on the stack
// task's queue and blocks it until the stack is done.

#include "render/engine/RenderSeams.h"

#include <cstdint>
#include <memory>

namespace nl {
class NLCContext;
}

namespace nl::render {

class Stacker final : public StackSeam {
public:
    // The members' planes a stacking keeps in memory before it spills the others.
    static constexpr std::uint64_t kHeldMemberBytes = std::uint64_t(512) << 20;

    // Stacks on the given compute context (the shared one when null), with band textures of at
    // most `maxBandSamples` samples (at most 2^24), holding members in memory up to
    // `heldMemberBytes` of planes.
    explicit Stacker(std::shared_ptr<NLCContext> context = nullptr,
                     std::uint64_t maxBandSamples = std::uint64_t(1) << 24,
                     std::uint64_t heldMemberBytes = kHeldMemberBytes);

    [[nodiscard]] Expected<std::shared_ptr<ImageDocument>>
    stackImageDocument(const std::shared_ptr<RenderTask>& task, const QUrl& scratchURL,
                       const std::shared_ptr<Progress>& progress) override;
    [[nodiscard]] Expected<std::shared_ptr<ImageDocument>>
    readStackedDocument(const std::shared_ptr<RenderTask>& task, const QUrl& scratchURL) override;

private:
    std::shared_ptr<NLCContext> m_context;
    std::uint64_t m_maxBandSamples;
    std::uint64_t m_heldMemberBytes;
};

} // namespace nl::render
