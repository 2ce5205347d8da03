#pragma once

// A document clock advanced by hand (DocumentClock.h), for the tests of delayed and coalesced work.
// Apart from DocumentTestSupport.h, so that tests that only need the clock include nothing of the
// library document.

#include "document/DocumentClock.h"

#include <functional>
#include <memory>
#include <vector>

namespace nl::document::test {

class ManualClock final : public DocumentClock {
public:
    std::shared_ptr<ScheduledBlock> schedule(Duration delay, std::function<void()> block) override {
        auto entry = std::make_shared<Entry>();
        entry->at = m_now + delay;
        entry->block = std::move(block);
        m_entries.push_back(entry);
        return entry;
    }
    // Moves time on, running every due block in time order.
    void advance(Duration by) {
        const Duration end = m_now + by;
        for (;;) {
            std::shared_ptr<Entry> next;
            for (const auto& entry : m_entries)
                if (!entry->cancelled && !entry->ran && entry->at <= end && (!next || entry->at < next->at))
                    next = entry;
            if (!next)
                break;
            m_now = next->at;
            next->ran = true;
            next->block();
        }
        m_now = end;
    }
    Duration now() const { return m_now; }

private:
    struct Entry : ScheduledBlock {
        void cancel() override { cancelled = true; }
        Duration at{0};
        std::function<void()> block;
        bool cancelled = false;
        bool ran = false;
    };
    Duration m_now{0};
    std::vector<std::shared_ptr<Entry>> m_entries;
};

} // namespace nl::document::test
