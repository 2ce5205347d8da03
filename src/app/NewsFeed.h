#pragma once

// The news feed and the announcements.
//
// - AtomFeedParser reads the "updated" date of an Atom feed (the first "updated" element whose
//   text reads as a date). Documents with a document type definition are refused, so no entity
//   of any kind is expanded and no outside file is read.
// - AtomFeedNotifier reads the feed at once and then every `interval` seconds; when it was
//   updated since the last successful reading ("feedDateChecked"; the first reading always
//   counts), it posts a local notification with the identifier "AtomFeedNotifier". A failed
//   reading is logged and leaves "feedDateChecked" as it was. The installation identifier is
//   sent with the request only while the user allows usage statistics.
// - Announcements: a three-line UTF-8 text (message, informative text, https link) shown once
//   until the user chooses View; its SHA-1 then goes to "lastViewedAnnouncementHash". Only https
//   addresses are fetched and opened (loopback addresses too, for local testing).
//
// Main thread; the network replies arrive there too.

#include "platform/Error.h"

#include <functional>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;

namespace nl::app {

class AtomFeedParser {
public:
    // The feed's update date; nothing when no "updated" element could be read.
    [[nodiscard]] static Expected<std::optional<QDateTime>> parse(const QByteArray& data);
};

class AtomFeedNotifier : public QObject {
    Q_OBJECT
public:
    static inline const QString notificationIdentifier = QStringLiteral("AtomFeedNotifier");
    static inline const QString feedDateCheckedKey = QStringLiteral("feedDateChecked");

    AtomFeedNotifier(QUrl url, double interval, QString title, QString subtitle, QObject* parent = nullptr);
    ~AtomFeedNotifier() override;

    // The first reading now, then one per interval.
    void start();
    // One reading (nothing when the last successful one is less than an interval ago).
    void notifyIfNeeded();
    // The address actually fetched (with the identifier only with consent).
    QUrl requestURL() const;

signals:
    // One reading ended: whether it succeeded, whether it posted.
    void readingFinished(bool succeeded, bool posted);

private:
    QUrl m_url;
    double m_interval;
    QString m_title;
    QString m_subtitle;
    QTimer m_timer;
    QNetworkAccessManager* m_network;
    bool m_reading = false;
};

class Announcements {
public:
    static inline const QString lastViewedHashKey = QStringLiteral("lastViewedAnnouncementHash");

    struct Announcement {
        QString message;
        QString informativeText;
        QUrl link;
        QString hash; // SHA-1 of the data, hexadecimal
    };
    // What the fetched text says: an announcement to show, or nothing (already viewed, empty,
    // malformed, or a link that is not https; those are logged).
    static std::optional<Announcement> evaluate(const QByteArray& data, const QUrl& source);
    // "<base>announcements/nightloom<major>/linux/announcement.txt".
    static QUrl announcementURL(const QUrl& base);
    // Whether an address may be fetched or opened: https, or http on a loopback host.
    static bool isAllowedURL(const QUrl& url);

    // Asked instead of the alert (tests): true = View.
    static inline std::function<bool(const Announcement&)> presenterForTesting;
    // Opens the link instead of the browser (tests).
    static inline std::function<void(const QUrl&)> openURLForTesting;
    // Fetches and, when there is something new, shows it; the completion (optional) runs after.
    static void showIfNeeded(const QUrl& base, std::function<void(bool shown)> completion = {});
    // The user's answer: View opens the link and remembers the hash; Cancel remembers nothing.
    static void answer(const Announcement& announcement, bool view);
};

} // namespace nl::app
