#include "astrometry/remote/RemoteAPIKeyStore.h"

#include "platform/DeveloperLog.h"

#include <map>
#include <mutex>

#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace nl {

namespace {

const QString keychainService = QStringLiteral("com.quillfern.Nightloom.remote-astrometry");

class InMemoryKeyStore final : public RemoteAPIKeyStore {
public:
    Expected<std::optional<QString>> apiKey(const QUrl& site) override {
        std::lock_guard lock(m_mutex);
        const auto found = m_keys.find(protectionSpace(site));
        if (found == m_keys.end())
            return std::optional<QString>();
        return std::optional<QString>(found->second);
    }
    Expected<void> setAPIKey(const QUrl& site, const QString& key) override {
        std::lock_guard lock(m_mutex);
        m_keys[protectionSpace(site)] = key;
        return {};
    }
    Expected<void> removeAPIKey(const QUrl& site) override {
        std::lock_guard lock(m_mutex);
        m_keys.erase(protectionSpace(site));
        return {};
    }

private:
    std::mutex m_mutex;
    std::map<QString, QString> m_keys;
};

class SecretStore final : public RemoteAPIKeyStore {
public:
    Expected<std::optional<QString>> apiKey(const QUrl& site) override {
        QKeychain::ReadPasswordJob job(keychainService);
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        job.setKey(protectionSpace(site));
        if (!run(job)) {
            if (job.error() == QKeychain::EntryNotFound)
                return std::optional<QString>();
            return fail(failure(job, "read"));
        }
        return std::optional<QString>(job.textData());
    }
    Expected<void> setAPIKey(const QUrl& site, const QString& key) override {
        QKeychain::WritePasswordJob job(keychainService);
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        job.setKey(protectionSpace(site));
        job.setTextData(key);
        if (!run(job))
            return fail(failure(job, "write"));
        return {};
    }
    Expected<void> removeAPIKey(const QUrl& site) override {
        QKeychain::DeletePasswordJob job(keychainService);
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        job.setKey(protectionSpace(site));
        if (!run(job) && job.error() != QKeychain::EntryNotFound)
            return fail(failure(job, "remove"));
        return {};
    }

private:
    static bool run(QKeychain::Job& job) {
        QEventLoop loop;
        bool finished = false;
        QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
            finished = true;
            loop.quit();
        });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        job.start();
        if (!finished)
            loop.exec();
        return finished && job.error() == QKeychain::NoError;
    }
    static Error failure(const QKeychain::Job& job, const char* what) {
        // The message names the operation and the store's reason, never the key.
        devlog::error(
            devlog::Subsystem::WCS, "RemoteAPIKeyStore",
            QStringLiteral("Cannot %1 the API key: %2").arg(QLatin1String(what), job.errorString()));
        return Error::cocoa(
            Error::fileReadCorruptFile,
            QStringLiteral("The API key could not be accessed in the keyring: %1").arg(job.errorString()));
    }
};

} // namespace

QString RemoteAPIKeyStore::protectionSpace(const QUrl& site) {
    return QStringLiteral("%1://%2:%3").arg(site.scheme().toLower(), site.host().toLower()).arg(site.port(0));
}

std::shared_ptr<RemoteAPIKeyStore> RemoteAPIKeyStore::makeInMemory() {
    return std::make_shared<InMemoryKeyStore>();
}

std::shared_ptr<RemoteAPIKeyStore> RemoteAPIKeyStore::makeSecretStore() {
    return std::make_shared<SecretStore>();
}

} // namespace nl
