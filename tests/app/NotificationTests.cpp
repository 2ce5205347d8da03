// Desktop notifications against a fake notification service on a private session bus (run by the
// app_notifications test under dbus-run-session), and the news feed and announcements against a
// loopback web server.

#include "ShellTestSupport.h"
#include "app/NewsFeed.h"
#include "app/UserNotifications.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "platform/DeveloperLog.h"
#include "support/LoopbackHTTPServer.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>

namespace nl::app::test {
namespace {

// The notification service of a desktop, as far as Notify and ActionInvoked go.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Posted {
        QString appName, summary, body;
        QStringList actions;
    };
    QList<Posted> posted;

public slots:
    uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int) {
        posted.append({appName, summary, body, actions});
        return uint(posted.size() + 40);
    }
};

class Notifications : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        if (qEnvironmentVariableIsEmpty("NL_PRIVATE_BUS"))
            GTEST_SKIP() << "needs a private session bus (run by the app_notifications test)";
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    }
};

TEST_F(Notifications, PostingNeedsTheServiceAndANewsClickAsksForTheNewsPage) {
    UserNotifications* notifications = UserNotifications::shared();
    notifications->install();
    QSignalSpy refused(notifications, &UserNotifications::notGranted);
    QSignalSpy posted(notifications, &UserNotifications::posted);
    QSignalSpy news(notifications, &UserNotifications::showNewsRequested);

    // No service answers yet: not granted, logged.
    {
        devlog::ScopedCapture log;
        notifications->post(QStringLiteral("AtomFeedNotifier"), QStringLiteral("News"),
                            QStringLiteral("Body"));
        ASSERT_TRUE(waitFor([&] { return refused.size() == 1; }));
        EXPECT_TRUE(log.messages().value(0).startsWith(QStringLiteral("User notification not granted: ")));
    }

    FakeNotificationService service;
    QDBusConnection own =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-service"));
    ASSERT_TRUE(own.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(own.registerService(UserNotifications::serviceName));

    notifications->post(QStringLiteral("AtomFeedNotifier"), QStringLiteral("Quillfern News"),
                        QStringLiteral("Read it"));
    notifications->post(QStringLiteral("PlateSolver"), QStringLiteral("Solved"), QStringLiteral("M 31"));
    ASSERT_TRUE(waitFor([&] { return posted.size() == 2; }));
    ASSERT_EQ(service.posted.size(), 2);
    EXPECT_EQ(service.posted[0].summary, QStringLiteral("Quillfern News"));
    EXPECT_EQ(service.posted[0].body, QStringLiteral("Read it"));
    EXPECT_TRUE(service.posted[0].actions.contains(QStringLiteral("default")));

    // The desktop says which notification was clicked: only the news one asks for the page.
    const auto click = [&](uint id) {
        QDBusMessage signal =
            QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                       UserNotifications::serviceName, QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        own.send(signal);
    };
    const uint newsId = posted[0][1].toUInt();
    const uint solverId = posted[1][1].toUInt();
    click(solverId);
    click(999); // another program's
    click(newsId);
    ASSERT_TRUE(waitFor([&] { return news.size() == 1; }));
    test::waitFor([] { return false; }, 200ms);
    EXPECT_EQ(news.size(), 1);
    own.unregisterService(UserNotifications::serviceName);
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-service"));
}

// ---- Feed -----------------------------------------------------------------------------------

TEST(AtomFeed, UpdatedDates) {
    const auto feed = [](const QByteArray& entries) {
        return QByteArray("<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\">") + entries +
               QByteArray("</feed>");
    };
    const struct {
        const char* label;
        QByteArray data;
        std::optional<QDateTime> date;
    } cases[] = {
        {"with fractions", feed("<updated>2026-03-01T20:15:07.5Z</updated>"),
         QDateTime(QDate(2026, 3, 1), QTime(20, 15, 7, 500), Qt::UTC)},
        {"first malformed, second read",
         feed("<updated>soon</updated><entry><updated> 2025-12-24T08:00:00Z\n</updated></entry>"),
         QDateTime(QDate(2025, 12, 24), QTime(8, 0), Qt::UTC)},
        {"first wins", feed("<updated>2024-01-01T00:00:00Z</updated><updated>2025-01-01T00:00:00Z</updated>"),
         QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC)},
        {"none", feed("<title>News</title>"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto parsed = AtomFeedParser::parse(c.data);
        ASSERT_TRUE(parsed) << parsed.error().localizedDescription().toStdString();
        EXPECT_EQ(*parsed, c.date);
    }
}

TEST(AtomFeed, DocumentTypesEntitiesAndBrokenXmlAreRefused) {
    QTemporaryDir dir;
    const QString secret = dir.filePath(QStringLiteral("secret.txt"));
    QFile file(secret);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("2030-01-01T00:00:00Z");
    file.close();
    const QByteArray external = "<?xml version=\"1.0\"?><!DOCTYPE feed [<!ENTITY x SYSTEM \"file://" +
                                secret.toUtf8() + "\">]><feed><updated>&x;</updated></feed>";
    const QByteArray internal =
        "<?xml version=\"1.0\"?><!DOCTYPE feed [<!ENTITY x \"2030-01-01T00:00:00Z\">]>"
        "<feed><updated>&x;</updated></feed>";
    // A parameter entity of 4000 characters referenced 200 000 times inside the declaration: refused
    // before it is read, not after 800 million characters of expansion.
    QByteArray expanding = "<!DOCTYPE feed [<!ENTITY % p \"<!-- " + QByteArray(4000, 'x') + " -->\">";
    for (int i = 0; i < 200000; ++i)
        expanding += "%p;";
    expanding += "]><feed><updated>2030-01-01T00:00:00Z</updated></feed>";
    for (const QByteArray& data : {external, internal, expanding, QByteArray("<feed><updated>2024"),
                                   QByteArray("<feed><updated>1</feed>")}) {
        auto parsed = AtomFeedParser::parse(data);
        EXPECT_FALSE(parsed) << data.left(200).toStdString();
    }
}

class FeedNotifier : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        m_server = std::make_unique<nl::test::LoopbackHTTPServer>([this](const auto& request) {
            m_requests << QString::fromUtf8(request.path);
            nl::test::LoopbackHTTPServer::Reply reply;
            reply.status = m_status;
            reply.body = m_body;
            reply.contentType = "application/atom+xml";
            return reply;
        });
        ASSERT_TRUE(m_server->isListening());
    }
    std::unique_ptr<nl::test::LoopbackHTTPServer> m_server;
    QStringList m_requests;
    int m_status = 200;
    QByteArray m_body = "<feed><updated>2020-01-01T00:00:00Z</updated></feed>";
};

TEST_F(FeedNotifier, FirstReadingPostsLaterOnesOnlyWhenUpdatedOrDue) {
    defaults()->setString(QStringLiteral("0A4D3C1E-0000-4000-8000-000000000001"), QStringLiteral("uuid"));
    AtomFeedNotifier notifier(m_server->url(QStringLiteral("/news/atom.xml")), 86400, QStringLiteral("News"),
                              QStringLiteral("Read"));
    QSignalSpy finished(&notifier, &AtomFeedNotifier::readingFinished);
    const auto& analytics = NLFAnalytics::analytics();
    const bool wasEnabled = analytics->enabled();
    analytics->setEnabled(false);

    // A failed reading leaves the date alone.
    m_status = 500;
    notifier.notifyIfNeeded();
    ASSERT_TRUE(waitFor([&] { return finished.size() == 1; }));
    EXPECT_FALSE(finished[0][0].toBool());
    EXPECT_FALSE(defaults()->objectForKey(AtomFeedNotifier::feedDateCheckedKey).isValid());

    // The first successful reading posts, whatever the date.
    m_status = 200;
    notifier.notifyIfNeeded();
    ASSERT_TRUE(waitFor([&] { return finished.size() == 2; }));
    EXPECT_TRUE(finished[1][0].toBool());
    EXPECT_TRUE(finished[1][1].toBool());
    EXPECT_TRUE(defaults()->objectForKey(AtomFeedNotifier::feedDateCheckedKey).toDateTime().isValid());
    // Without consent the installation identifier stays here.
    EXPECT_FALSE(m_requests.last().contains(QStringLiteral("uuid="))) << m_requests.last().toStdString();
    analytics->setEnabled(true);
    EXPECT_TRUE(notifier.requestURL().query().contains(QStringLiteral("uuid=0A4D3C1E-")));
    analytics->setEnabled(wasEnabled);

    // Less than a day later: no request at all.
    const int requests = m_requests.size();
    notifier.notifyIfNeeded();
    test::waitFor([] { return false; }, 200ms);
    EXPECT_EQ(m_requests.size(), requests);

    // A day later an old feed posts nothing; a newer one does.
    defaults()->setObject(QDateTime::currentDateTimeUtc().addDays(-2), AtomFeedNotifier::feedDateCheckedKey);
    notifier.notifyIfNeeded();
    ASSERT_TRUE(waitFor([&] { return finished.size() == 3; }));
    EXPECT_FALSE(finished[2][1].toBool());
    defaults()->setObject(QDateTime::currentDateTimeUtc().addDays(-2), AtomFeedNotifier::feedDateCheckedKey);
    m_body = "<feed><updated>" + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8() +
             "</updated></feed>";
    notifier.notifyIfNeeded();
    ASSERT_TRUE(waitFor([&] { return finished.size() == 4; }));
    EXPECT_TRUE(finished[3][1].toBool());
}

// ---- Announcements --------------------------------------------------------------------------

TEST_F(FeedNotifier, AnnouncementsOfThreeLinesWithAnHttpsLinkAreShownUntilViewed) {
    const QUrl source(QStringLiteral("https://example.org/announcements/nightloom0/linux/announcement.txt"));
    const struct {
        const char* label;
        QByteArray text;
        bool shown;
    } cases[] = {
        {"three lines", "Nightloom 1.0\nNow with stacking.\nhttps://example.org/news/", true},
        {"CRLF", "Title\r\nText\r\nhttps://example.org/", true},
        {"two lines", "Title\nhttps://example.org/", false},
        {"four lines", "Title\nText\nhttps://example.org/\nmore", false},
        {"trailing newline makes four", "Title\nText\nhttps://example.org/\n", false},
        {"plain http link", "Title\nText\nhttp://example.org/", false},
        {"a command instead of a link", "Title\nText\nfile:///etc/passwd", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        devlog::ScopedCapture log;
        EXPECT_EQ(Announcements::evaluate(c.text, source).has_value(), c.shown) << c.label;
        if (!c.shown && !c.text.isEmpty()) {
            EXPECT_TRUE(log.messages().value(0).startsWith(QStringLiteral("Unexpected announcement at")))
                << c.label;
        }
    }

    // Fetched from the loopback server: Cancel shows it again, View stores its hash.
    m_body = "Nightloom 1.0\nNow with stacking.\nhttps://example.org/news/";
    int presented = 0;
    bool view = false;
    QList<QUrl> opened;
    Announcements::openURLForTesting = [&](const QUrl& url) { opened << url; };
    Announcements::presenterForTesting = [&](const Announcements::Announcement& a) {
        ++presented;
        EXPECT_EQ(a.message, QStringLiteral("Nightloom 1.0"));
        return view;
    };
    for (bool answer : {false, true, true}) {
        view = answer;
        bool done = false;
        Announcements::showIfNeeded(m_server->url(QStringLiteral("/")), [&](bool) { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }
    Announcements::presenterForTesting = nullptr;
    Announcements::openURLForTesting = nullptr;
    EXPECT_EQ(presented, 2) << "shown after Cancel, not after View";
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/news/"))});
    EXPECT_EQ(defaults()->stringForKey(Announcements::lastViewedHashKey),
              QString::fromLatin1(QCryptographicHash::hash(m_body, QCryptographicHash::Sha1).toHex()));
    EXPECT_TRUE(m_requests.last().startsWith(QStringLiteral("/announcements/nightloom")));
    EXPECT_TRUE(m_requests.last().endsWith(QStringLiteral("/linux/announcement.txt")));

    EXPECT_FALSE(Announcements::isAllowedURL(QUrl(QStringLiteral("http://example.org/"))));
    EXPECT_TRUE(Announcements::isAllowedURL(QUrl(QStringLiteral("https://example.org/"))));
}

// The alert itself: open while the program goes on handling events, the answer taken when it
// closes (Cancel shows it again at the next reading, View remembers it).
TEST_F(FeedNotifier, TheAnnouncementAlertShowsWithoutALoopOfItsOwn) {
    m_body = "Nightloom 1.0\nNow with stacking.\nhttps://example.org/news/";
    QList<QUrl> opened;
    Announcements::openURLForTesting = [&](const QUrl& url) { opened << url; };
    const QString expectedHash =
        QString::fromLatin1(QCryptographicHash::hash(m_body, QCryptographicHash::Sha1).toHex());
    const struct {
        const char* button;
        int opened;
        bool remembered;
    } cases[] = {{"Cancel", 0, false}, {"View", 1, true}};
    for (const auto& c : cases) {
        bool done = false;
        Announcements::showIfNeeded(m_server->url(QStringLiteral("/")), [&](bool shown) {
            EXPECT_TRUE(shown) << c.button;
            done = true;
        });
        QMessageBox* box = nullptr;
        ASSERT_TRUE(waitFor([&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (widget->objectName() == QLatin1String("announcementAlert") && widget->isVisible())
                    box = qobject_cast<QMessageBox*>(widget);
            return box != nullptr;
        })) << c.button
            << ": the alert shows while the event loop runs";
        EXPECT_EQ(box->text(), QStringLiteral("Nightloom 1.0"));
        EXPECT_FALSE(done) << "the completion waits for the answer";
        QAbstractButton* chosen = nullptr;
        for (QAbstractButton* button : box->buttons())
            if (button->text() == QLatin1String(c.button))
                chosen = button;
        ASSERT_TRUE(chosen) << c.button;
        QPointer<QMessageBox> watched(box);
        chosen->click();
        ASSERT_TRUE(waitFor([&] { return done; })) << c.button << ": answered";
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // outside any loop here
        EXPECT_FALSE(watched) << c.button << ": deleted once closed";
        EXPECT_EQ(opened.size(), c.opened) << c.button;
        EXPECT_EQ(defaults()->stringForKey(Announcements::lastViewedHashKey),
                  c.remembered ? expectedHash : QString())
            << c.button;
    }
    Announcements::openURLForTesting = nullptr;
}

} // namespace
} // namespace nl::app::test

#include "NotificationTests.moc"
