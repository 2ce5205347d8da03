#pragma once

// Preprocessor: the render engine's preprocessing. It decides whether a version needs the
// adjustment chain (a step switched on, or a canvas that differs from the master's) and runs it:
// on a thread of the engine's preprocess queue it gathers what the chain needs from other
// versions' tasks, then hands everything to the per-layer driver (LayerPreprocessor.h).
//
// Gathering, in three consecutive waits, each with its own limit (the engine's dependency
// limit, 30 s): the task of the stack the version belongs to (looked up, not rendered); the
// rendered images of the calibration masters its options name (requested together, the limit
// once per master); the rendered image of the stack's pick (for Align and Normalize; none when
// the version is the pick itself). Answers arrive on other threads into one locked record per
// wait; each carries its wait's token and is dropped once that wait has ended, so a late answer
// never touches a preprocessing that finished. Failures: 101 "Stack not found.",
// "Calibration image not found.", "Pick image not found."; time-outs -1001 "Stack dependency
// timeout.", "Calibration dependencies timeout.", "Pick dependency timeout."; a dependency's own
// error unchanged; cancellation 3072.
//
// Before any wait the dependency graph (calibration masters, the pick, a stack's members) is
// walked from the task: a cycle back to it fails at once with 101 "Calibration dependencies
// form a cycle." instead of holding threads until the time-outs.
//
// Memory: at most the engine's concurrency width of chains run at once. The slot is taken only
// after the dependencies arrived, so a light waiting for its master holds none.
//
// The render pass waits for the preprocessing at most the engine's preprocessing limit plus
// dependencyWaitLimit(), the sum of the waits this task may need.
//
// Thread-safe: one object serves every task of an engine.

#include "render/chain/AdjustmentChain.h"
#include "render/engine/RenderSeams.h"
#include "render/engine/Rendezvous.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace nl::render {

class Preprocessor final : public PreprocessSeam {
public:
    // The chain to run (the standard chain when null) on a context (the shared one when null).
    explicit Preprocessor(std::shared_ptr<const AdjustmentChain> chain = nullptr,
                          std::shared_ptr<NLCContext> context = nullptr);
    ~Preprocessor() override;

    bool shouldPreprocess(const RenderTask& task) override;
    [[nodiscard]] Expected<std::shared_ptr<MOImage>>
    preprocessImage(const std::shared_ptr<RenderTask>& task, const std::shared_ptr<MOImage>& masterImage,
                    const QVariantMap& options, const std::shared_ptr<Progress>& progress) override;
    std::chrono::milliseconds dependencyWaitLimit(const RenderTask& task,
                                                  const QVariantMap& options) override;

    // How many chains run now, and the most that ever ran at once.
    int runningChains() const { return m_running.load(); }
    int peakRunningChains() const { return m_peak.load(); }

private:
    Turns& chainTurns(std::int64_t width);

    std::shared_ptr<const AdjustmentChain> m_chain;
    std::shared_ptr<NLCContext> m_context;
    std::once_flag m_slotsOnce;
    std::unique_ptr<Turns> m_slots;
    std::atomic<int> m_running{0};
    std::atomic<int> m_peak{0};
};

} // namespace nl::render
