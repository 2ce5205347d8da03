#pragma once

// The application's information property list: what the program knows about itself (name,
// identifier, versions, copyright, build date) and configuration chosen when it is built (the
// usage-analytics endpoint and site). The values are compiled in; tests override single keys.
//
// Thread-safe: every function may be called from any thread.

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace nl {

class ApplicationInfo {
public:
    static inline const QString bundleNameKey = QStringLiteral("CFBundleName");
    static inline const QString bundleIdentifierKey = QStringLiteral("CFBundleIdentifier");
    static inline const QString shortVersionKey = QStringLiteral("CFBundleShortVersionString");
    static inline const QString buildNumberKey = QStringLiteral("CFBundleVersion");
    static inline const QString copyrightKey = QStringLiteral("NSHumanReadableCopyright");
    // The day the program was compiled, as the compiler writes it ("May  1 2024").
    static inline const QString buildDateKey = QStringLiteral("NLBuildDate");
    // Present only when configured at build time (CMake NL_ANALYTICS_URL, NL_ANALYTICS_SITE_ID).
    static inline const QString analyticsURLKey = QStringLiteral("NLFAnalyticsURL");
    static inline const QString analyticsSiteIdKey = QStringLiteral("NLFAnalyticsSiteId");

    // The value of the key (an override first), or an invalid QVariant when the key is absent.
    static QVariant objectForInfoDictionaryKey(const QString& key);
    // Every key with its value, overrides applied.
    static QVariantMap infoDictionary();

    static QString bundleName();       // "Nightloom"
    static QString bundleIdentifier(); // "com.quillfern.Nightloom"
    static QString shortVersion();     // the project version, "0.1.0"
    static QString buildNumber();
    static QString copyright();
    static QString buildDate();

    // Makes the key read as the value; an invalid QVariant makes the key absent. For tests.
    static void setOverride(const QString& key, const QVariant& value);
    static void removeOverride(const QString& key);
    static void clearOverrides();
};

// Overrides one key while it lives, then restores what was there before. For tests.
class ScopedInfoOverride {
public:
    ScopedInfoOverride(QString key, const QVariant& value);
    ~ScopedInfoOverride();
    ScopedInfoOverride(const ScopedInfoOverride&) = delete;
    ScopedInfoOverride& operator=(const ScopedInfoOverride&) = delete;

private:
    QString m_key;
    bool m_hadOverride = false;
    QVariant m_previous;
};

} // namespace nl
