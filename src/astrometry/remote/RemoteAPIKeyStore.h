#pragma once

// Where the API key of the remote plate-solving service is kept: one key per protection space of
// the service's site (scheme, host and port, 0 when the URL has none), in the desktop's secret
// store (Secret Service through QtKeychain, never its plain-file fallback) or, for tests, in
// memory. The key never goes into the settings file and is never logged.
//
// Two forms of each operation. The request… forms never block: they are made on the thread of
// `context`, whose event loop later runs the answer there (never inside the call); the answer is
// dropped when `context` is gone first. Windows ask this way. The blocking forms may be called
// from any thread but the one that serves windows: the secret-store backend waits for the
// store's answer (at most 10 s) in a local event loop.

#include "platform/Error.h"

#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QUrl>

class QObject;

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

    using KeyAnswer = std::function<void(Expected<std::optional<QString>>)>;
    using Answer = std::function<void(Expected<void>)>;
    // The same, asked without waiting. Unless overridden they run the blocking form at once and
    // post its answer to `context` (right for stores that never wait).
    virtual void requestAPIKey(const QUrl& site, QObject* context, KeyAnswer answer);
    virtual void requestSetAPIKey(const QUrl& site, const QString& key, QObject* context, Answer answer);
    virtual void requestRemoveAPIKey(const QUrl& site, QObject* context, Answer answer);
};

} // namespace nl
