#include "document/DocumentClock.h"

#include "platform/Dispatch.h"

#include <atomic>

namespace nl::document {
namespace {

class SystemScheduledBlock final : public ScheduledBlock {
public:
    void cancel() override { cancelled->store(true); }
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

class SystemClock final : public DocumentClock {
public:
    std::shared_ptr<ScheduledBlock> schedule(Duration delay, std::function<void()> block) override {
        auto scheduled = std::make_shared<SystemScheduledBlock>();
        dispatch::Queue::main()->asyncAfter(delay, [cancelled = scheduled->cancelled, block = std::move(block)] {
            if (!cancelled->load())
                block();
        });
        return scheduled;
    }
};

} // namespace

std::shared_ptr<DocumentClock> DocumentClock::system() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

} // namespace nl::document
