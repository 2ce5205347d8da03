#pragma once

// The analytics client for a Matomo server's bulk-tracking interface. Events are kept in memory,
// written at a fixed interval as small JSON files to a cache folder, and sent at a longer interval
// all together in one request; the files of a send are deleted once the server accepted it (a 2xx
// answer). The cache is bounded by the age and the number of its files, so a server that keeps
// failing cannot make it grow without end. Without a configured endpoint nothing is sent.
//
// Shared ownership (create()); the process's one client is NLFAnalytics::analytics(). Every
// operation may be called from any thread; the event list is touched only on the client's serial
// queue, where both timers run too. Request completions run on the client's network thread.

#include "foundation/analytics/NLFAnalytics.h"
#include "foundation/analytics/NLFMatomoAnalyticsEvent.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/UnfairLock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>
#include <QUrl>

namespace nl {

class AnalyticsTransport;
class UserDefaults;

class NLFMatomoAnalytics final : public NLFAnalytics,
                                 public std::enable_shared_from_this<NLFMatomoAnalytics> {
    struct Token {};

public:
    // Where the client's settings come from; fromApplication() reads the information keys and
    // the standard user defaults.
    struct Configuration {
        QUrl url;                // the bulk-tracking endpoint ("NLFAnalyticsURL"); empty: never send
        std::int64_t siteId = 0; // "NLFAnalyticsSiteId"
        std::chrono::milliseconds cacheInterval{std::chrono::seconds(300)}; // "NLFAnalyticsCacheInterval"
        std::chrono::milliseconds emitInterval{std::chrono::seconds(600)};  // "NLFAnalyticsEmitInterval"
        std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
        std::chrono::milliseconds resourceTimeout{std::chrono::seconds(600)};
        QString apiKey;      // the tracking token (user default "AnalyticsToken")
        QString cacheFolder; // empty: cacheFolderURL()
        std::chrono::seconds maxCacheFileAge{std::chrono::hours(24 * 30)};
        int maxCacheFiles = 2016;               // a week of cache files at the default interval
        std::shared_ptr<UserDefaults> defaults; // "AnalyticsEnabled", "AnalyticsPaused"
        std::function<QSize()> screenSize;      // the main screen; else the process's provider
        // The creation date of a cache file, invalid when its file system keeps none (such a file
        // is then dated by its last modification); empty: the file system's birth time.
        std::function<QDateTime(const QString& path)> creationDate;
        bool observeQuit = true; // run the quit sequence when the application is about to quit

        static Configuration fromApplication();
    };

    using Completion = std::function<void(const Expected<void>& sent)>;

    // The user default holding the tracking token, and its registered default.
    static inline const QString apiKeyDefaultsKey = QStringLiteral("AnalyticsToken");

    static std::shared_ptr<NLFMatomoAnalytics>
    create(Configuration configuration = Configuration::fromApplication());
    NLFMatomoAnalytics(Token, Configuration configuration);
    ~NLFMatomoAnalytics() override;

    void identify(const QString& userId) override;
    void track(const QString& category, const QString& action) override;
    void track(const QString& category, const QString& action, const QString& name) override;
    void track(const QString& category, const QString& action, std::int64_t value) override;
    void track(const QString& category, const QString& action, const QString& name,
               std::int64_t value) override;
    bool enabled() const override { return m_enabled.load(); }
    void setEnabled(bool enabled) override;
    bool paused() const override { return m_paused.load(); }
    void setPaused(bool paused) override;
    QString userId() const override;
    QString apiKey() const override;
    void setApiKey(const QString& apiKey) override;

    // The size of the main screen in points for clients without one of their own; the
    // application sets it at start (this library knows no screens). 0x0 until then.
    static void setScreenSizeProvider(std::function<QSize()> provider);

    // The folder "Analytics" in the user's cache folder, created when missing; empty on failure.
    static QUrl cacheFolderURL();
    // Writes the events as one new cache file in the folder; true when a file was written.
    static bool cacheEvents(const QList<NLFMatomoAnalyticsEvent>& events, const QString& folder);
    // The same in this client's cache folder.
    bool cacheEvents(const QList<NLFMatomoAnalyticsEvent>& events) const;

    // On the client's queue: starts one send of every cache file; true when a request was
    // started. The completion gets the error of a failed send (the files stay then).
    bool emitCachedEvents(Completion completion);

    // The request body: {"requests":[one query string per event],"token_auth":apiKey}.
    QByteArray bulkPayload(const QList<NLFMatomoAnalyticsEvent>& events) const;
    // The query string of one event.
    static QString requestString(const NLFMatomoAnalyticsEvent& event, std::int64_t siteId,
                                 const QString& userId, const QSize& screenSize);

    // The quit sequence: stops the timers, records "Duration" and, while recording is on, writes
    // and sends what is left, waiting at most `wait` for the send; then ends the network thread
    // (a send still in flight is abandoned, its files kept) and sends nothing more.
    void applicationWillTerminate(std::chrono::milliseconds wait = std::chrono::seconds(2));

    // Removes cache files older than the maximum age and the oldest beyond the maximum count.
    void trimCache();

    const dispatch::QueuePtr& queue() const { return m_queue; }
    const QString& userAgent() const { return m_userAgent; }
    QString cacheFolder() const;
    // The events not yet written, once everything queued before has run (not on the queue).
    QList<NLFMatomoAnalyticsEvent> pendingEvents() const;

private:
    void start();
    void enqueue(NLFMatomoAnalyticsEvent event);
    void cacheTick();
    void emitTick();
    // On the queue: writes the pending events and empties the list when that worked.
    void flushEvents();
    QSize screenSize() const;

    Configuration m_config;
    std::shared_ptr<UserDefaults> m_defaults;
    std::chrono::steady_clock::time_point m_start;
    std::atomic<bool> m_enabled{true};
    std::atomic<bool> m_paused{false};
    mutable UnfairLock m_lock; // guards the user id, the token and the files being sent
    QString m_userId;
    QString m_apiKey;
    QSet<QString> m_sending;
    QString m_userAgent;
    dispatch::QueuePtr m_queue;
    QList<NLFMatomoAnalyticsEvent> m_events; // only touched on m_queue
    std::unique_ptr<dispatch::Timer> m_cacheTimer;
    std::unique_ptr<dispatch::Timer> m_emitTimer;
    std::unique_ptr<AnalyticsTransport> m_transport;
    QMetaObject::Connection m_quitConnection;
};

} // namespace nl
