#pragma once

// The application-wide user defaults and the start-up steps that read or write them: the general
// defaults (the registered rows of the preference table, Preferences.h), the export defaults
// shipped as the resource ":/app/Export.plist", and the installation identifier.
//
// Main thread (the defaults store itself is thread-safe).

#include "app/Preferences.h"

#include <QString>
#include <QVariantMap>

namespace nl {
class UserDefaults;
}

namespace nl::app::defaults {

inline const QString appearanceKey = preferenceKey(Preference::Appearance);
inline const QString skyChartAppKey = preferenceKey(Preference::SkyChartApp);
inline const QString sidebarIconSizeKey = preferenceKey(Preference::SidebarIconSize);
inline const QString stackTypeKey = preferenceKey(Preference::StackType);
inline const QString stfTypeKey = preferenceKey(Preference::STFType);
inline const QString tagMagnitudeLimitKey = preferenceKey(Preference::TagMagnitudeLimit);
inline const QString coresKey = preferenceKey(Preference::Cores);
inline const QString quitAlwaysKeepsWindowsKey = preferenceKey(Preference::QuitAlwaysKeepsWindows);
inline const QString preserveDocumentVersionsKey = preferenceKey(Preference::PreserveDocumentVersions);
inline const QString imageLibraryKey = preferenceKey(Preference::ImageLibrary);
inline const QString soundEffectsKey = preferenceKey(Preference::SoundEffects);
inline const QString showConsoleAtLaunchKey = preferenceKey(Preference::ShowConsoleAtLaunch);
inline const QString showWelcomeAtLaunchKey = preferenceKey(Preference::ShowWelcomeAtLaunch);
inline const QString showWelcomeAnalyticsKey = QStringLiteral("showWelcomeAnalytics");
inline const QString uuidKey = QStringLiteral("uuid");
inline const QString stopTasksAlertSuppressionKey = QStringLiteral("stopTasksAlertSuppression");
inline const QString computeDeviceKey = QStringLiteral("ComputeDeviceRegistryID");
inline const QString recentDocumentsKey = QStringLiteral("NLRecentDocuments");

// The general defaults (the model's own defaults are registered too).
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
