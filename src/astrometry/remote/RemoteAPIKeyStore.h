#pragma once

// Where the API key of the remote plate-solving service is kept: one key per protection space of
// the service's site (scheme, host and port, 0 when the URL has none), in the desktop's secret
// store (Secret Service through QtKeychain, never its plain-file fallback) or, for tests, in
// memory. The key never goes into the settings file and is never logged.
//
// Thread-safe: every operation may be called from any thread; the secret-store backend waits
// for the store's answer (at most 10 s) in a local event loop.

#include "platform/Error.h"

#include <memory>
#include <optional>

#include <QString>
#include <QUrl>

namespace nl {

class RemoteAPIKeyStore {
public:
    virtual ~RemoteAPIKeyStore() = default;

    // "scheme://host:port" of the site URL.
    static QString protectionSpace(const QUrl& site);

    static std::shared_ptr<RemoteAPIKeyStore> makeInMemory();
    static std::shared_ptr<RemoteAPIKeyStore> makeSecretStore();

    // The key of the site, or nothing when none is stored.
    [[nodiscard]] virtual Expected<std::optional<QString>> apiKey(const QUrl& site) = 0;
    // Stores the key as the site's only one.
    [[nodiscard]] virtual Expected<void> setAPIKey(const QUrl& site, const QString& key) = 0;
    [[nodiscard]] virtual Expected<void> removeAPIKey(const QUrl& site) = 0;
};

} // namespace nl
