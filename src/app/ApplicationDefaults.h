#pragma once

// The application-wide user defaults and the start-up steps that read or write them: the general
// defaults with their values until the user sets one, the export defaults shipped as the
// resource ":/app/Export.plist", and the installation identifier.
//
// Main thread (the defaults store itself is thread-safe).

#include <QString>
#include <QVariantMap>

namespace nl {
class UserDefaults;
}

namespace nl::app::defaults {

inline const QString appearanceKey = QStringLiteral("Appearance");
inline const QString skyChartAppKey = QStringLiteral("skyChartApp");
inline const QString sidebarIconSizeKey = QStringLiteral("SidebarIconSize");
inline const QString stackTypeKey = QStringLiteral("StackType");
inline const QString stfTypeKey = QStringLiteral("STFType");
inline const QString tagMagnitudeLimitKey = QStringLiteral("TagMagnitudeLimit");
inline const QString coresKey = QStringLiteral("cores");
inline const QString quitAlwaysKeepsWindowsKey = QStringLiteral("NSQuitAlwaysKeepsWindows");
inline const QString preserveDocumentVersionsKey = QStringLiteral("preserveDocumentVersions");
inline const QString imageLibraryKey = QStringLiteral("kImageLibrary");
inline const QString soundEffectsKey = QStringLiteral("soundEffects");
inline const QString showConsoleAtLaunchKey = QStringLiteral("showConsoleAtLaunch");
inline const QString showWelcomeAtLaunchKey = QStringLiteral("showWelcomeAtLaunch");
inline const QString showWelcomeAnalyticsKey = QStringLiteral("showWelcomeAnalytics");
inline const QString uuidKey = QStringLiteral("uuid");
inline const QString stopTasksAlertSuppressionKey = QStringLiteral("stopTasksAlertSuppression");
inline const QString computeDeviceKey = QStringLiteral("ComputeDeviceRegistryID");
inline const QString recentDocumentsKey = QStringLiteral("NLRecentDocuments");

// The general defaults, in registration order (the model's own defaults are registered too).
QVariantMap generalDefaults();
void registerDefaults(UserDefaults& defaults);
void registerDefaults();

// Registers every key of the export property list (the resource when `path` is empty) one by
// one; a missing or unreadable list registers nothing. Answers the number of keys registered.
int registerExportDefaults(UserDefaults& defaults, const QString& path = {});

// The installation identifier: made and stored on the first start; on every later start
// "showWelcomeAnalytics" is set to NO. Answers the identifier.
QString ensureInstallationIdentifier(UserDefaults& defaults);

} // namespace nl::app::defaults
