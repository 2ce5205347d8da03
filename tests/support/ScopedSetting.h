#pragma once

// Sets one key of the user's settings while it lives, then puts back what was there. When the
// standard settings store is a file (no test has replaced it), an in-memory store stands in for
// it for that time, so that no test writes a settings file. Main thread; nest freely, destroy in
// reverse order.

#include "platform/UserDefaults.h"

#include <optional>

namespace nl::test {

class ScopedSetting {
public:
    // An invalid value removes the key.
    ScopedSetting(QString key, const QVariant& value) : m_key(std::move(key)) {
        if (!UserDefaults::standard()->filePath().isEmpty())
            m_store.emplace();
        const auto defaults = UserDefaults::standard();
        m_hadValue = defaults->isSet(m_key);
        m_previous = defaults->objectForKey(m_key);
        defaults->setObject(value, m_key);
    }
    ~ScopedSetting() {
        if (m_store)
            return; // the stand-in store goes, and with it the key
        const auto defaults = UserDefaults::standard();
        if (m_hadValue)
            defaults->setObject(m_previous, m_key);
        else
            defaults->removeObjectForKey(m_key);
    }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    QString m_key;
    std::optional<ScopedStandardUserDefaults> m_store;
    bool m_hadValue = false;
    QVariant m_previous;
};

} // namespace nl::test
