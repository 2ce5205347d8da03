#pragma once

// Sets the process's local time zone (a POSIX TZ value) while it lives, and puts the one before
// back at the end.

#include <ctime>

#include <QByteArray>
#include <QtGlobal>

namespace nl::test {

class ScopedLocalTimeZone {
public:
    explicit ScopedLocalTimeZone(const char* tz)
        : m_hadValue(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ")) {
        qputenv("TZ", tz);
        tzset();
    }
    ~ScopedLocalTimeZone() {
        if (m_hadValue)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }
    ScopedLocalTimeZone(const ScopedLocalTimeZone&) = delete;
    ScopedLocalTimeZone& operator=(const ScopedLocalTimeZone&) = delete;

private:
    bool m_hadValue;
    QByteArray m_old;
};

} // namespace nl::test
