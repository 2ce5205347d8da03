#include "platform/ApplicationInfo.h"
#include "support/QtPrinters.h"

#include <QDate>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace nl {
namespace {

TEST(ApplicationInfo, CompiledInKeys) {
    EXPECT_EQ(ApplicationInfo::bundleName(), QStringLiteral("Nightloom"));
    EXPECT_EQ(ApplicationInfo::objectForInfoDictionaryKey(QStringLiteral("CFBundleName")),
              QVariant(QStringLiteral("Nightloom")));
    EXPECT_EQ(ApplicationInfo::bundleIdentifier(), QStringLiteral("com.quillfern.Nightloom"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d+\.\d+(\.\d+)?$)"))
                    .match(ApplicationInfo::shortVersion())
                    .hasMatch())
        << ApplicationInfo::shortVersion().toStdString();
    EXPECT_FALSE(ApplicationInfo::buildNumber().isEmpty());
    EXPECT_FALSE(ApplicationInfo::copyright().isEmpty());
    // The compiler's date form, e.g. "May  1 2024".
    const QDate built =
        QDate::fromString(ApplicationInfo::buildDate().simplified(), QStringLiteral("MMM d yyyy"));
    EXPECT_TRUE(built.isValid()) << ApplicationInfo::buildDate().toStdString();
    EXPECT_FALSE(ApplicationInfo::objectForInfoDictionaryKey(QStringLiteral("NoSuchKey")).isValid());
    EXPECT_EQ(ApplicationInfo::infoDictionary().value(QStringLiteral("CFBundleVersion")).toString(),
              ApplicationInfo::buildNumber());
}

TEST(ApplicationInfo, OverridesReplaceHideAndRestore) {
    const QString url = ApplicationInfo::analyticsURLKey;
    const QVariant configured = ApplicationInfo::objectForInfoDictionaryKey(url);
    {
        ScopedInfoOverride endpoint(url, QStringLiteral("https://analytics.example/bulk"));
        EXPECT_EQ(ApplicationInfo::objectForInfoDictionaryKey(url).toString(),
                  QStringLiteral("https://analytics.example/bulk"));
        EXPECT_TRUE(ApplicationInfo::infoDictionary().contains(url));
        {
            // An invalid value makes a key absent, even a compiled-in one.
            ScopedInfoOverride hidden(url, QVariant());
            ScopedInfoOverride noName(ApplicationInfo::bundleNameKey, QVariant());
            EXPECT_FALSE(ApplicationInfo::objectForInfoDictionaryKey(url).isValid());
            EXPECT_TRUE(ApplicationInfo::bundleName().isEmpty());
            EXPECT_FALSE(ApplicationInfo::infoDictionary().contains(ApplicationInfo::bundleNameKey));
        }
        EXPECT_EQ(ApplicationInfo::objectForInfoDictionaryKey(url).toString(),
                  QStringLiteral("https://analytics.example/bulk"));
        EXPECT_EQ(ApplicationInfo::bundleName(), QStringLiteral("Nightloom"));
    }
    EXPECT_EQ(ApplicationInfo::objectForInfoDictionaryKey(url), configured);

    ApplicationInfo::setOverride(ApplicationInfo::analyticsSiteIdKey, qint64(3));
    ApplicationInfo::setOverride(ApplicationInfo::shortVersionKey, QStringLiteral("2.1.3"));
    EXPECT_EQ(ApplicationInfo::objectForInfoDictionaryKey(ApplicationInfo::analyticsSiteIdKey).toLongLong(),
              3);
    EXPECT_EQ(ApplicationInfo::shortVersion(), QStringLiteral("2.1.3"));
    ApplicationInfo::clearOverrides();
    EXPECT_NE(ApplicationInfo::shortVersion(), QStringLiteral("2.1.3"));
}

} // namespace
} // namespace nl
