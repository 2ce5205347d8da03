#pragma once

// The ESO user portal account: one record {"user", "password"} (compact JSON) kept in the key store
// (RemoteAPIKeyStore) under the portal site, written by the Accounts preferences and read by the
// archive's ESO source. The portal site is configuration: the user's setting "NLESOPortalURL"
// (empty turns downloads off), else the program's own value (built in from the CMake cache value
// NL_ESO_PORTAL_URL); its protection space is https, the portal host and port 0.
// The record never goes into settings, logs, console lines or error texts.

#include <optional>
#include <utility>

#include <QString>
#include <QUrl>

namespace nl {

class ESOAccount {
public:
    static inline const QString portalSiteInfoKey = QStringLiteral("NLESOPortalURL");

    // The configured portal site (its scheme, host and port).
    static QUrl portalSite();
    // The record of an account; empty (nothing to store) unless both are given.
    static QString secret(const QString& user, const QString& password);
    // The account (user, password) a stored record holds, if any.
    static std::optional<std::pair<QString, QString>> credentialFromSecret(const QString& secret);
};

} // namespace nl
