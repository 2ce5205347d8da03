#include "astrometry/remote/RemoteAPIKeyStore.h"

#include "platform/DeveloperLog.h"

#include <map>
#include <mutex>
#include <utility>

#include <QEventLoop>
#include <QPointer>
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

    void requestAPIKey(const QUrl& site, QObject* context, KeyAnswer answer) override {
        auto* job = new QKeychain::ReadPasswordJob(keychainService);
        job->setKey(protectionSpace(site));
        start(job, context, [answer = std::move(answer)](const QKeychain::Job* ended) {
            if (!ended)
                answer(fail(unanswered()));
            else if (ended->error() == QKeychain::NoError)
                answer(std::optional<QString>(
                    static_cast<const QKeychain::ReadPasswordJob*>(ended)->textData()));
            else if (ended->error() == QKeychain::EntryNotFound)
                answer(std::optional<QString>());
            else
                answer(fail(failure(*ended, "read")));
        });
    }
    void requestSetAPIKey(const QUrl& site, const QString& key, QObject* context, Answer answer) override {
        auto* job = new QKeychain::WritePasswordJob(keychainService);
        job->setKey(protectionSpace(site));
        job->setTextData(key);
        start(job, context, [answer = std::move(answer)](const QKeychain::Job* ended) {
            if (!ended)
                answer(fail(unanswered()));
            else if (ended->error() == QKeychain::NoError)
                answer({});
            else
                answer(fail(failure(*ended, "write")));
        });
    }
    void requestRemoveAPIKey(const QUrl& site, QObject* context, Answer answer) override {
        auto* job = new QKeychain::DeletePasswordJob(keychainService);
        job->setKey(protectionSpace(site));
        start(job, context, [answer = std::move(answer)](const QKeychain::Job* ended) {
            if (!ended)
                answer(fail(unanswered()));
            else if (ended->error() == QKeychain::NoError || ended->error() == QKeychain::EntryNotFound)
                answer({});
            else
                answer(fail(failure(*ended, "remove")));
        });
    }

private:
    // Starts the job on this thread; `ended` runs once on the context's thread with the job when
    // it finishes, or with null when the store has not answered within 10 s. The job deletes
    // itself once finished.
    static void start(QKeychain::Job* job, QObject* context,
                      std::function<void(const QKeychain::Job*)> ended) {
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        auto answered = std::make_shared<bool>(false);
        auto timeout = std::make_shared<QTimer>();
        timeout->setSingleShot(true);
        QObject::connect(job, &QKeychain::Job::finished, context,
                         [answered, timeout, ended](QKeychain::Job* finished) {
                             timeout->stop();
                             if (!std::exchange(*answered, true))
                                 ended(finished);
                         });
        QObject::connect(timeout.get(), &QTimer::timeout, context, [answered, ended] {
            if (!std::exchange(*answered, true))
                ended(nullptr);
        });
        timeout->start(10000);
        job->start();
    }
    static Error unanswered() {
        return Error::cocoa(
            Error::fileReadCorruptFile,
            QStringLiteral("The API key could not be accessed in the keyring: it did not answer."));
    }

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

void RemoteAPIKeyStore::requestAPIKey(const QUrl& site, QObject* context, KeyAnswer answer) {
    QMetaObject::invokeMethod(
        context, [answer = std::move(answer), result = apiKey(site)]() mutable { answer(std::move(result)); },
        Qt::QueuedConnection);
}

void RemoteAPIKeyStore::requestSetAPIKey(const QUrl& site, const QString& key, QObject* context,
                                         Answer answer) {
    QMetaObject::invokeMethod(
        context,
        [answer = std::move(answer), result = setAPIKey(site, key)]() mutable { answer(std::move(result)); },
        Qt::QueuedConnection);
}

void RemoteAPIKeyStore::requestRemoveAPIKey(const QUrl& site, QObject* context, Answer answer) {
    QMetaObject::invokeMethod(
        context,
        [answer = std::move(answer), result = removeAPIKey(site)]() mutable { answer(std::move(result)); },
        Qt::QueuedConnection);
}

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
