#include "app/NewsFeed.h"

#include "app/ApplicationDefaults.h"
#include "app/UserNotifications.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"
#include "platform/XMLText.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QHostAddress>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrlQuery>
#include <QXmlStreamReader>

namespace nl::app {

namespace {

std::optional<QDateTime> readFeedDate(const QString& text) {
    const QString trimmed = text.trimmed();
    for (const QString& format :
         {QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.z'Z'"), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")}) {
        QDateTime date = QDateTime::fromString(trimmed, format);
        if (date.isValid()) {
            date.setTimeSpec(Qt::UTC);
            return date;
        }
    }
    // Offsets other than Z.
    const QDateTime iso = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (iso.isValid())
        return iso.toUTC();
    return std::nullopt;
}

} // namespace

Expected<std::optional<QDateTime>> AtomFeedParser::parse(const QByteArray& data) {
    const auto withDocumentType = [] {
        return fail(
            Error::cocoa(Error::fileReadCorruptFile,
                         QStringLiteral("The feed declares a document type, which is not accepted.")));
    };
    // A document type's internal subset is refused before reading: its parameter entities would be
    // expanded while the declaration is read.
    const std::optional<QString> text = xml_text::decoded(data);
    if (!text)
        return fail(
            Error::cocoa(Error::fileReadCorruptFile,
                         QStringLiteral("The feed is not well-formed: its text is not in the encoding "
                                        "it declares.")));
    if (xml_text::declaresInternalSubset(*text))
        return withDocumentType();
    QXmlStreamReader reader(*text);
    std::optional<QDateTime> updated;
    std::optional<QString> current;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            return withDocumentType();
        case QXmlStreamReader::EntityReference:
            return fail(Error::cocoa(Error::fileReadCorruptFile,
                                     QStringLiteral("The feed refers to an entity, which is not accepted.")));
        case QXmlStreamReader::StartElement:
            if (reader.name() == QLatin1String("updated"))
                current = QString();
            else
                current.reset();
            break;
        case QXmlStreamReader::Characters:
            if (current)
                current->append(reader.text());
            break;
        case QXmlStreamReader::EndElement:
            if (!updated && current && reader.name() == QLatin1String("updated")) {
                updated = readFeedDate(*current);
                if (!updated)
                    devlog::error(
                        QStringLiteral("Failed to parse 'updated' element contents '%1'").arg(*current));
            }
            current.reset();
            break;
        default:
            break;
        }
    }
    if (reader.hasError())
        return fail(Error::cocoa(Error::fileReadCorruptFile,
                                 QStringLiteral("The feed is not well-formed: %1 (line %2)")
                                     .arg(reader.errorString())
                                     .arg(reader.lineNumber())));
    return updated;
}

// ---------------------------------------------------------------------------------------------

AtomFeedNotifier::AtomFeedNotifier(QUrl url, double interval, QString title, QString subtitle,
                                   QObject* parent)
    : QObject(parent), m_url(std::move(url)), m_interval(interval), m_title(std::move(title)),
      m_subtitle(std::move(subtitle)), m_network(new QNetworkAccessManager(this)) {
    m_timer.setInterval(int(std::clamp(interval, 1.0, 2e6) * 1000));
    connect(&m_timer, &QTimer::timeout, this, &AtomFeedNotifier::notifyIfNeeded);
}

AtomFeedNotifier::~AtomFeedNotifier() = default;

void AtomFeedNotifier::start() {
    notifyIfNeeded();
    m_timer.start();
}

QUrl AtomFeedNotifier::requestURL() const {
    QUrl url = m_url;
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("ref"), QStringLiteral("linux"));
    query.addQueryItem(QStringLiteral("v"), ApplicationInfo::shortVersion());
    const auto& analytics = NLFAnalytics::analytics();
    // The installation identifier goes out only with the user's consent.
    if (analytics->enabled() && !analytics->paused())
        query.addQueryItem(QStringLiteral("uuid"), UserDefaults::standard()->stringForKey(defaults::uuidKey));
    url.setQuery(query);
    return url;
}

void AtomFeedNotifier::notifyIfNeeded() {
    if (m_reading)
        return;
    const auto store = UserDefaults::standard();
    const QDateTime began = QDateTime::currentDateTimeUtc();
    const QDateTime checked = store->objectForKey(feedDateCheckedKey).toDateTime();
    if (checked.isValid() && began < checked.addMSecs(qint64(m_interval * 1000)))
        return;
    if (!Announcements::isAllowedURL(m_url)) {
        devlog::error(QStringLiteral("Error while parsing feed response: the address '%1' is not secure.")
                          .arg(m_url.toString()));
        emit readingFinished(false, false);
        return;
    }
    m_reading = true;
    QNetworkRequest request(requestURL());
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(30000);
    QNetworkReply* reply = m_network->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, began, checked] {
        reply->deleteLater();
        m_reading = false;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status >= 400) {
            devlog::error(QStringLiteral("Error while parsing feed response: %1").arg(reply->errorString()));
            emit readingFinished(false, false);
            return;
        }
        auto parsed = AtomFeedParser::parse(reply->readAll());
        if (!parsed) {
            devlog::error(QStringLiteral("Error while parsing feed response: %1")
                              .arg(parsed.error().localizedDescription()));
            emit readingFinished(false, false);
            return;
        }
        // A feed without a readable date counts as updated.
        const bool post = !checked.isValid() || !*parsed || !(**parsed < checked);
        if (post)
            UserNotifications::shared()->post(notificationIdentifier, m_title, m_subtitle);
        UserDefaults::standard()->setObject(began, feedDateCheckedKey);
        emit readingFinished(true, post);
    });
}

// ---------------------------------------------------------------------------------------------

bool Announcements::isAllowedURL(const QUrl& url) {
    if (url.scheme() == QLatin1String("https"))
        return true;
    if (url.scheme() != QLatin1String("http"))
        return false;
    const QHostAddress host(url.host());
    return url.host() == QLatin1String("localhost") || (!host.isNull() && host.isLoopback());
}

QUrl Announcements::announcementURL(const QUrl& base) {
    const QString major = ApplicationInfo::shortVersion().section(QLatin1Char('.'), 0, 0);
    return base.resolved(QUrl(QStringLiteral("announcements/%1%2/linux/announcement.txt")
                                  .arg(ApplicationInfo::bundleName().toLower(), major)));
}

std::optional<Announcements::Announcement> Announcements::evaluate(const QByteArray& data,
                                                                   const QUrl& source) {
    const QString text = QString::fromUtf8(data);
    if (text.isEmpty())
        return std::nullopt;
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
    if (lines.size() != 3) {
        devlog::error(QStringLiteral("Unexpected announcement at '%1': %2").arg(source.toString(), text));
        return std::nullopt;
    }
    const QUrl link(lines[2].trimmed(), QUrl::StrictMode);
    if (!link.isValid() || link.scheme() != QLatin1String("https")) {
        devlog::error(QStringLiteral("Unexpected announcement at '%1': the link is not an https address")
                          .arg(source.toString()));
        return std::nullopt;
    }
    const QString hash =
        QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
    if (hash == UserDefaults::standard()->stringForKey(lastViewedHashKey))
        return std::nullopt;
    return Announcement{lines[0], lines[1], link, hash};
}

void Announcements::answer(const Announcement& announcement, bool view) {
    if (!view)
        return; // shown again at the next start
    if (announcement.link.scheme() == QLatin1String("https")) {
        if (openURLForTesting)
            openURLForTesting(announcement.link);
        else
            QDesktopServices::openUrl(announcement.link);
    }
    UserDefaults::standard()->setString(announcement.hash, lastViewedHashKey);
}

void Announcements::showIfNeeded(const QUrl& base, std::function<void(bool shown)> completion) {
    const QUrl url = announcementURL(base);
    if (!isAllowedURL(url)) {
        devlog::error(QStringLiteral("The announcement address '%1' is not secure.").arg(url.toString()));
        if (completion)
            completion(false);
        return;
    }
    auto* network = new QNetworkAccessManager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(30000);
    QNetworkReply* reply = network->get(request);
    QObject::connect(reply, &QNetworkReply::finished, network, [network, reply, url, completion] {
        network->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status >= 400) {
            devlog::error(reply->errorString());
            if (completion)
                completion(false);
            return;
        }
        const auto announcement = evaluate(reply->readAll(), url);
        if (!announcement) {
            if (completion)
                completion(false);
            return;
        }
        if (presenterForTesting) {
            answer(*announcement, presenterForTesting(*announcement));
            if (completion)
                completion(true);
            return;
        }
        // Opened without a loop of its own; the answer is taken when the alert closes.
        auto* box = new QMessageBox(QMessageBox::Information, QApplication::applicationDisplayName(),
                                    announcement->message);
        box->setObjectName(QStringLiteral("announcementAlert"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        box->setInformativeText(announcement->informativeText);
        QPushButton* viewButton = box->addButton(QObject::tr("View"), QMessageBox::AcceptRole);
        box->addButton(QObject::tr("Cancel"), QMessageBox::RejectRole);
        box->setDefaultButton(viewButton);
        QObject::connect(box, &QMessageBox::finished, box,
                         [box, viewButton, announcement = *announcement, completion] {
                             answer(announcement, box->clickedButton() == viewButton);
                             if (completion)
                                 completion(true);
                         });
        box->open();
    });
}

} // namespace nl::app
