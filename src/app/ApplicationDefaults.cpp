#include "app/ApplicationDefaults.h"

#include "model/ModelDefaults.h"
#include "platform/DeveloperLog.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

#include <QFile>
#include <QUuid>

namespace nl::app::defaults {

QVariantMap generalDefaults() {
    return registeredPreferenceDefaults();
}

void registerDefaults(UserDefaults& defaults) {
    defaults.registerDefaults(generalDefaults());
    registerModelDefaults(defaults);
    // Usage statistics stay off until the user answers the welcome window's question (the
    // analytics client reads this when it is made, so it is registered before).
    defaults.registerDefaults({{QStringLiteral("AnalyticsEnabled"), false}});
}

void registerDefaults() {
    registerDefaults(*UserDefaults::standard());
}

int registerExportDefaults(UserDefaults& defaults, const QString& path) {
    QFile file(path.isEmpty() ? QStringLiteral(":/app/Export.plist") : path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    auto parsed = property_list::readXML(file.readAll());
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap) {
        devlog::error(
            QStringLiteral("The export defaults could not be read from '%1'.").arg(file.fileName()));
        return 0;
    }
    const QVariantMap values = parsed->toMap();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        defaults.registerDefaults({{it.key(), it.value()}});
    return int(values.size());
}

QString ensureInstallationIdentifier(UserDefaults& defaults) {
    const QVariant stored = defaults.objectForKey(uuidKey);
    if (stored.typeId() == QMetaType::QString && !stored.toString().isEmpty()) {
        defaults.setBool(false, showWelcomeAnalyticsKey);
        return stored.toString();
    }
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    defaults.setString(uuid, uuidKey);
    return uuid;
}

} // namespace nl::app::defaults
