#pragma once

// An analytics client for tests that keeps every event it is given, in order: its category, its
// action and its value when it has one (the name of a named event is not kept). Recording is on
// and sending is not paused. May be called from any thread.

#include "foundation/analytics/NLFAnalytics.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include <QString>
#include <QStringList>

namespace nl::test {

class RecordingAnalytics : public NLFAnalytics {
public:
    struct Event {
        QString category, action;
        std::optional<std::int64_t> value;
        friend bool operator==(const Event&, const Event&) = default;
        // "category/action", and "/value" when the event has one.
        QString text() const {
            QString text = category + u'/' + action;
            if (value)
                text += u'/' + QString::number(*value);
            return text;
        }
        friend void PrintTo(const Event& event, std::ostream* os) { *os << event.text().toStdString(); }
    };

    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // The events' texts, in order.
    QStringList texts() const {
        QStringList texts;
        for (const Event& event : events())
            texts << event.text();
        return texts;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

    void identify(const QString&) override {}
    void track(const QString& category, const QString& action) override { record({category, action, {}}); }
    void track(const QString& category, const QString& action, const QString&) override {
        record({category, action, {}});
    }
    void track(const QString& category, const QString& action, std::int64_t value) override {
        record({category, action, value});
    }
    void track(const QString& category, const QString& action, const QString&, std::int64_t value) override {
        record({category, action, value});
    }
    bool enabled() const override { return true; }
    void setEnabled(bool) override {}
    bool paused() const override { return false; }
    void setPaused(bool) override {}
    QString userId() const override { return {}; }
    QString apiKey() const override { return {}; }
    void setApiKey(const QString&) override {}

private:
    void record(Event event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }

    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

} // namespace nl::test
