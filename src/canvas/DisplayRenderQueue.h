#pragma once

// Runs the canvas's display passes (DisplayStretch.h) off the main thread, newest first. Two
// kinds: the display the view draws (its level, or the image when the view draws that) and the
// full-resolution display that follows in the background. A drawn pass replaces the drawn pass
// that waits, drops the waiting full-resolution pass and cancels a running one (they are of older
// settings); a full-resolution pass replaces the one that waits and runs after the drawn ones. So
// a burst of settings (a slider drag) costs at most the pass running and the last one, never a
// queue of stale ones. Each finished pass is handed to `finished` on the main thread with its
// serial; the main thread never waits for a pass.
//
// Made, used and destroyed on the main thread; the passes run on a serial queue of the dispatch
// layer and keep what they read alive themselves.

#include "canvas/DisplayStretch.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QImage>
#include <QObject>

namespace nl::canvas {

class DisplayRenderQueue : public QObject {
    Q_OBJECT
public:
    struct Pass {
        std::uint64_t serial = 0;
        std::shared_ptr<const DisplayStretch> stretch;
        // The level to stretch; without one, the source at full resolution.
        std::shared_ptr<const DisplayLevel> level;
        std::shared_ptr<const DisplaySource> source;
        bool drawn = true; // the display the view draws, else the background full resolution
    };

    explicit DisplayRenderQueue(QObject* parent = nullptr);
    ~DisplayRenderQueue() override;

    // Queues the pass (see above for what it replaces).
    void submit(Pass pass);
    // Drops the waiting pass and cancels the running one; nothing more is handed on until the
    // next submit().
    void cancelAll();
    // A pass is waiting or running.
    bool busy() const;
    // How many passes ran to their end (for tests and benchmarks).
    std::uint64_t completedPasses() const { return m_state->completed.load(); }

signals:
    // On the main thread: the display the pass made (`drawn` as submitted).
    void finished(std::uint64_t serial, const QImage& image, bool drawn);

private:
    struct State {
        std::mutex mutex;
        DisplayRenderQueue* owner = nullptr; // read and cleared on the main thread only
        std::optional<Pass> drawn, full;     // waiting
        bool running = false;
        std::shared_ptr<std::atomic<bool>> cancelRunning;
        bool runningFull = false;
        std::atomic<std::uint64_t> completed{0};
    };
    static void drain(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
    std::shared_ptr<void> m_queue; // dispatch::Queue, kept opaque
};

} // namespace nl::canvas
