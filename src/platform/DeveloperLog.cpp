/*
 * Writes messages to Qt's logging categories and copies errors to the ScopedCapture objects alive
 * at the time. An error is logged first and then delivered; debug messages and Signpost timings go
 * to Qt alone, and only when debug output is on for their category. One lock guards the list of
 * captures and another, in each capture, its entries; deliver takes them in that order, and code
 * that needs both must do the same.
 */
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <map>
#include <utility>
#include <memory>
#include <vector>

#include <QLoggingCategory>

namespace nl::devlog {

namespace {

// The log's state is never destroyed: threads that outlive main (timers, workers still ending)
// may log while the process runs its exit handlers, after function-local statics are gone.
std::mutex& capturesMutex() {
    static auto& mutex = *new std::mutex;
    return mutex;
}

// The caller must hold capturesMutex for as long as it uses the list.
std::vector<ScopedCapture*>& captures() {
    static auto& list = *new std::vector<ScopedCapture*>;
    return list;
}

// Categories are created on first use and live for the whole run, as Qt requires.
const QLoggingCategory& makeCategory(Subsystem subsystem, const char* category) {
    static auto& mutex = *new std::mutex;
    static auto& names = *new std::map<QString, std::unique_ptr<QByteArray>>;
    static auto& categories = *new std::map<QString, std::unique_ptr<QLoggingCategory>>;
    QString key = subsystemName(subsystem);
    if (key.isEmpty())
        key = QStringLiteral("default");
    if (category && *category)
        key += QLatin1Char('.') + QLatin1String(category);
    std::lock_guard lock(mutex);
    auto it = categories.find(key);
    if (it != categories.end())
        return *it->second;
    // QLoggingCategory keeps the pointer to its name and makes no copy, so names owns the bytes
    // for as long as the category lives. With QtWarningMsg, debug output is off unless a logging
    // rule turns it on.
    auto& name = names[key] = std::make_unique<QByteArray>(key.toUtf8());
    auto& made = categories[key] = std::make_unique<QLoggingCategory>(name->constData(), QtWarningMsg);
    return *made;
}

// Each thread remembers the categories it has asked for by their name's address (names are
// string literals), so that the signposts of busy loops neither build a name nor take the lock
// the threads would queue on.
const QLoggingCategory& categoryFor(Subsystem subsystem, const char* category) {
    struct Known {
        Subsystem subsystem;
        const char* category;
        const QLoggingCategory* made;
    };
    // The same text at another address only adds a second entry, for which makeCategory returns
    // the same category. The stored pointers stay valid because categories are not removed once
    // made.
    thread_local std::vector<Known> known;
    for (const Known& k : known)
        if (k.category == category && k.subsystem == subsystem)
            return *k.made;
    const QLoggingCategory& made = makeCategory(subsystem, category);
    known.push_back({subsystem, category, &made});
    return made;
}

} // namespace

void deliver(const Entry& entry) {
    // The list stays locked during the whole delivery, so a capture can't get through its
    // destructor while an entry is being added to it.
    std::lock_guard lock(capturesMutex());
    for (ScopedCapture* capture : captures()) {
        std::lock_guard inner(capture->m_mutex);
        capture->m_entries.push_back(entry);
    }
}

QString subsystemName(Subsystem subsystem) {
    switch (subsystem) {
    case Subsystem::Default:
        return {};
    case Subsystem::Nightloom:
        return QStringLiteral("com.quillfern.Nightloom");
    case Subsystem::ImageIO:
        return QStringLiteral("com.quillfern.NLImageIO");
    case Subsystem::ImageCompute:
        return QStringLiteral("com.quillfern.NLImageCompute");
    case Subsystem::WCS:
        return QStringLiteral("com.quillfern.NLWCS");
    }
    return {};
}

void error(const QString& message) {
    error(Subsystem::Default, nullptr, message);
}

void error(Subsystem subsystem, const char* category, const QString& message) {
    qCCritical(categoryFor(subsystem, category)).noquote() << message;
    deliver(Entry{subsystem, category ? QString::fromLatin1(category) : QString(), message});
}

void debug(Subsystem subsystem, const char* category, const QString& message) {
    qCDebug(categoryFor(subsystem, category)).noquote() << message;
}

ScopedCapture::ScopedCapture() {
    std::lock_guard lock(capturesMutex());
    captures().push_back(this);
}

ScopedCapture::~ScopedCapture() {
    std::lock_guard lock(capturesMutex());
    auto& list = captures();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::vector<Entry> ScopedCapture::entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

QStringList ScopedCapture::messages() const {
    std::lock_guard lock(m_mutex);
    QStringList list;
    for (const Entry& e : m_entries)
        list << e.message;
    return list;
}

bool ScopedCapture::contains(const QString& message) const {
    // messages takes the lock itself, so it isn't taken here. The whole message must match, not
    // just a part of it.
    return messages().contains(message);
}

Signpost::Signpost(Subsystem subsystem, const char* category, const char* name)
    : m_subsystem(subsystem), m_category(category), m_name(name), m_start(std::chrono::steady_clock::now()) {}

Signpost::Signpost(Subsystem subsystem, const char* category, const char* name, QString argument)
    : m_subsystem(subsystem), m_category(category), m_name(name), m_argument(std::move(argument)),
      m_start(std::chrono::steady_clock::now()) {}

Signpost::~Signpost() {
    const QLoggingCategory& cat = categoryFor(m_subsystem, m_category);
    // Checked before the text is built, so that a Signpost does little work when debug output is
    // off.
    if (!cat.isDebugEnabled())
        return;
    double ms = std::chrono::duration<double, std::milli>(elapsed()).count();
    // Null and empty differ: without an argument the name stands alone, while an empty argument
    // still adds the colon.
    const QString name = m_argument.isNull() ? QString::fromLatin1(m_name)
                                             : QStringLiteral("%1: %2").arg(QLatin1String(m_name), m_argument);
    // The name load with the argument a and a time of 12.5 ms prints as load: a [12.500 ms].
    qCDebug(cat).noquote() << QStringLiteral("%1 [%2 ms]").arg(name).arg(ms, 0, 'f', 3);
}

} // namespace nl::devlog
