#pragma once

// The developer log: fixed English lines for failure paths, written at error level through Qt's
// logging categories, and signpost intervals (cheap scoped timers) around file I/O, render steps
// and compute passes. Tests install a capture to assert the exact lines.
//
// Thread-safe: every function may be called from any thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <QString>
#include <QStringList>

namespace nl::devlog {

// The log subsystems. Default is the process-wide log without subsystem or category.
enum class Subsystem { Default, Nightloom, ImageIO, ImageCompute, WCS };

// "com.quillfern.Nightloom" and so on; empty for Default.
QString subsystemName(Subsystem subsystem);

struct Entry {
    Subsystem subsystem = Subsystem::Default;
    QString category; // the class name; empty for the default log
    QString message;
};

// Writes one line at error level. The line must be fixed English text, possibly with values.
// A category (here and below) is a class name that lives for the whole run, such as a string
// literal: it is remembered by its address.
void error(const QString& message);
void error(Subsystem subsystem, const char* category, const QString& message);

// Writes one line at debug level (off unless the category is enabled in QT_LOGGING_RULES).
void debug(Subsystem subsystem, const char* category, const QString& message);

// Collects every error line written while it lives (on any thread). Captures nest; each sees
// the lines written during its own lifetime.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    std::vector<Entry> entries() const;
    QStringList messages() const;
    bool contains(const QString& message) const;

private:
    friend void deliver(const Entry&);
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// A signpost interval: measures from construction to destruction and writes the duration at
// debug level under the subsystem and category ("<name> [<ms> ms]", or "<name>: <argument>
// [<ms> ms]" for an interval with an argument, such as the object worked on). Costs two clock
// reads when logging is off.
class Signpost {
public:
    Signpost(Subsystem subsystem, const char* category, const char* name);
    Signpost(Subsystem subsystem, const char* category, const char* name, QString argument);
    ~Signpost();
    Signpost(const Signpost&) = delete;
    Signpost& operator=(const Signpost&) = delete;

    std::chrono::nanoseconds elapsed() const { return std::chrono::steady_clock::now() - m_start; }

private:
    Subsystem m_subsystem;
    const char* m_category;
    const char* m_name;
    QString m_argument;
    std::chrono::steady_clock::time_point m_start;
};

} // namespace nl::devlog
