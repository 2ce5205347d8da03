/*
 * Answers look-ups by key from two layers: a map built once from compile-time macros, and a
 * process-wide table of overrides behind a mutex. A single look-up asks the overrides first and
 * falls back to the compiled map, while the whole dictionary starts as a copy of that map and has
 * the overrides merged in. The named getters use the single look-up, so an override shows in them
 * too. ScopedInfoOverride notes the earlier override of its key, sets its own and puts the earlier
 * state back when destroyed.
 */
#include "platform/ApplicationInfo.h"

#include <map>
#include <mutex>
#include <optional>

#ifndef NL_SHORT_VERSION
#define NL_SHORT_VERSION "0.0.0"
#endif
#ifndef NL_BUILD_NUMBER
#define NL_BUILD_NUMBER "1"
#endif
#ifndef NL_ANALYTICS_URL
#define NL_ANALYTICS_URL ""
#endif
#ifndef NL_ANALYTICS_SITE_ID
#define NL_ANALYTICS_SITE_ID ""
#endif

namespace nl {
namespace {

const QVariantMap& compiledInfo() {
    // The language runs this initialiser once even with several threads calling, and the map is
    // only read afterwards, so it needs no lock.
    static const QVariantMap info = [] {
        QVariantMap map;
        map.insert(ApplicationInfo::bundleNameKey, QStringLiteral("Nightloom"));
        map.insert(ApplicationInfo::bundleIdentifierKey, QStringLiteral("com.quillfern.Nightloom"));
        map.insert(ApplicationInfo::shortVersionKey, QStringLiteral(NL_SHORT_VERSION));
        map.insert(ApplicationInfo::buildNumberKey, QStringLiteral(NL_BUILD_NUMBER));
        map.insert(ApplicationInfo::copyrightKey,
                   QStringLiteral("Copyright © quillfern. All rights reserved."));
        map.insert(ApplicationInfo::buildDateKey, QStringLiteral(__DATE__));
        const QString url = QStringLiteral(NL_ANALYTICS_URL);
        if (!url.isEmpty())
            map.insert(ApplicationInfo::analyticsURLKey, url);
        bool ok = false;
        // Text that is not a whole number leaves ok false, and the key stays absent instead of
        // reading as 0.
        const qint64 siteId = QStringLiteral(NL_ANALYTICS_SITE_ID).toLongLong(&ok);
        if (ok)
            map.insert(ApplicationInfo::analyticsSiteIdKey, siteId);
        return map;
    }();
    return info;
}

struct Overrides {
    std::mutex mutex;
    std::map<QString, QVariant> values; // an invalid value hides the key
};

Overrides& overrides() {
    // Never deleted, so the table still exists for calls made while static objects are being
    // destroyed.
    static Overrides* instance = new Overrides;
    return *instance;
}

// Two kinds of "nothing" differ here: nullopt means no override, while an optional holding an
// invalid QVariant means the key is hidden. The value is copied under the lock.
std::optional<QVariant> overrideFor(const QString& key) {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    auto it = o.values.find(key);
    if (it == o.values.end())
        return std::nullopt;
    return it->second;
}

} // namespace

QVariant ApplicationInfo::objectForInfoDictionaryKey(const QString& key) {
    // A hiding override also returns here, so the compiled value does not show through.
    if (auto value = overrideFor(key))
        return *value;
    return compiledInfo().value(key);
}

QVariantMap ApplicationInfo::infoDictionary() {
    QVariantMap map = compiledInfo();
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    for (const auto& [key, value] : o.values) {
        if (value.isValid())
            map.insert(key, value);
        else
            map.remove(key);
    }
    return map;
}

QString ApplicationInfo::bundleName() {
    return objectForInfoDictionaryKey(bundleNameKey).toString();
}

QString ApplicationInfo::bundleIdentifier() {
    return objectForInfoDictionaryKey(bundleIdentifierKey).toString();
}

QString ApplicationInfo::shortVersion() {
    return objectForInfoDictionaryKey(shortVersionKey).toString();
}

QString ApplicationInfo::buildNumber() {
    return objectForInfoDictionaryKey(buildNumberKey).toString();
}

QString ApplicationInfo::copyright() {
    return objectForInfoDictionaryKey(copyrightKey).toString();
}

QString ApplicationInfo::buildDate() {
    return objectForInfoDictionaryKey(buildDateKey).toString();
}

void ApplicationInfo::setOverride(const QString& key, const QVariant& value) {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    o.values[key] = value;
}

void ApplicationInfo::removeOverride(const QString& key) {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    o.values.erase(key);
}

void ApplicationInfo::clearOverrides() {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    o.values.clear();
}

ScopedInfoOverride::ScopedInfoOverride(QString key, const QVariant& value) : m_key(std::move(key)) {
    if (auto previous = overrideFor(m_key)) {
        m_hadOverride = true;
        m_previous = *previous;
    }
    ApplicationInfo::setOverride(m_key, value);
}

ScopedInfoOverride::~ScopedInfoOverride() {
    // A previous override that hid the key is restored as such; m_previous alone could not tell it
    // from no override.
    if (m_hadOverride)
        ApplicationInfo::setOverride(m_key, m_previous);
    else
        ApplicationInfo::removeOverride(m_key);
}

} // namespace nl
