/*
 * Backs the render clock with the steady clock, through one shared instance made on first use.
 */
#include "render/engine/RenderClock.h"

namespace nl::render {
namespace {

class SystemRenderClock final : public RenderClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(const std::shared_ptr<WaitPoint>& point, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) override {
        // Releases the mutex while blocked and holds it again on return.
        point->changed.wait_until(lock, deadline);
    }
};

} // namespace

std::shared_ptr<RenderClock> RenderClock::system() {
    static const auto clock = std::make_shared<SystemRenderClock>();
    return clock;
}

} // namespace nl::render
