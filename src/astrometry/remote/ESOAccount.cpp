#include "astrometry/remote/ESOAccount.h"

#include "platform/ApplicationInfo.h"
#include "platform/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>

#ifndef NL_ESO_PORTAL_URL
#define NL_ESO_PORTAL_URL ""
#endif

namespace nl {

QUrl ESOAccount::portalSite() {
    // The user's setting first (an empty text turns downloads off), then the program's own.
    const QVariant configured = ApplicationInfo::objectForInfoDictionaryKey(portalSiteInfoKey);
    return QUrl(stringSettingOr(portalSiteInfoKey, configured.isValid() ? configured.toString()
                                                                        : QStringLiteral(NL_ESO_PORTAL_URL)));
}

QString ESOAccount::secret(const QString& user, const QString& password) {
    if (user.isEmpty() || password.isEmpty())
        return {};
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("user"), user}, {QStringLiteral("password"), password}})
            .toJson(QJsonDocument::Compact));
}

std::optional<std::pair<QString, QString>> ESOAccount::credentialFromSecret(const QString& secret) {
    const QJsonObject object = QJsonDocument::fromJson(secret.toUtf8()).object();
    const QString user = object.value(QStringLiteral("user")).toString();
    const QString password = object.value(QStringLiteral("password")).toString();
    if (user.isEmpty() || password.isEmpty())
        return std::nullopt;
    return std::pair(user, password);
}

} // namespace nl
