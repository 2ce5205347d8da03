#include "archive/ArchiveEndpoints.h"

#include "archive/ArchiveEndpointsConfig.h"
#include "foundation/console/NLFConsole.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <QSet>

namespace nl::archive {

namespace {

QString text(std::string_view view) {
    return QString::fromLatin1(view.data(), qsizetype(view.size()));
}

// The configured value of an information property list key, else the built-in one.
QVariant configured(const QString& key, const QVariant& builtIn) {
    const QVariant value = ApplicationInfo::objectForInfoDictionaryKey(key);
    return value.isValid() ? value : builtIn;
}

struct Resolved {
    std::optional<QUrl> url;
    QString reason; // why there is none
};

Resolved resolve(ArchiveService service) {
    const QString key = ArchiveEndpoints::settingsKey(service);
    const QString value = stringSettingOr(key, ArchiveEndpoints::defaultAddress(service).trimmed());
    if (value.isEmpty())
        return {std::nullopt, QStringLiteral("the setting %1 is empty").arg(key)};
    QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty() || !URLSession::checkTransportSecurity(url)) {
        const QString reason =
            QStringLiteral(
                "the setting %1 holds \u201c%2\u201d, which is not an https address (or http to this "
                "computer)")
                .arg(key, value);
        // Said once per key and value, not at every search.
        static std::mutex mutex;
        static QSet<QString> told;
        bool first = false;
        {
            std::lock_guard lock(mutex);
            first = !told.contains(key + u'\n' + value);
            if (first)
                told.insert(key + u'\n' + value);
        }
        if (first) {
            devlog::error(QStringLiteral("Archive service off: %1").arg(reason));
            NLFConsole::sharedConsole()->error(QStringLiteral("vo"), QStringLiteral("%@"),
                                               QStringLiteral("The archive service is off: %1.").arg(reason));
        }
        return {std::nullopt, reason};
    }
    return {url, QString()};
}

} // namespace

QString ArchiveEndpoints::settingsKey(ArchiveService service) {
    return text(serviceAddress(service).settingsKey);
}

QString ArchiveEndpoints::defaultAddress(ArchiveService service) {
    return text(serviceAddress(service).defaultAddress);
}

std::optional<QUrl> ArchiveEndpoints::base(ArchiveService service) {
    return resolve(service).url;
}

QString ArchiveEndpoints::offReason(ArchiveService service) {
    return resolve(service).reason;
}

std::optional<QUrl> ArchiveEndpoints::url(ArchiveService service, const QString& encodedPath,
                                          const QString& encodedQuery) {
    std::optional<QUrl> url = base(service);
    if (!url)
        return std::nullopt;
    QString path = url->path(QUrl::FullyEncoded);
    while (path.endsWith(u'/'))
        path.chop(1);
    url->setPath(path + encodedPath, QUrl::TolerantMode);
    if (!encodedQuery.isEmpty())
        url->setQuery(encodedQuery, QUrl::TolerantMode);
    return url;
}

std::optional<QString> ArchiveEndpoints::address(ArchiveService service, const QString& encodedPath,
                                                 const QString& encodedQuery) {
    const std::optional<QUrl> found = url(service, encodedPath, encodedQuery);
    if (!found)
        return std::nullopt;
    return found->toString(QUrl::FullyEncoded);
}

qint64 ArchiveEndpoints::maximumBodySize() {
    bool ok = false;
    const qint64 size = configured(maximumBodySizeInfoKey, QVariant()).toLongLong(&ok);
    return ok && size > 0 ? size : qint64(NL_ARCHIVE_MAXIMUM_BODY_SIZE);
}

qsizetype ArchiveEndpoints::maximumRows() {
    bool ok = false;
    const qint64 rows = configured(maximumRowsInfoKey, QVariant()).toLongLong(&ok);
    return ok && rows > 0 ? qsizetype(rows) : qsizetype(NL_ARCHIVE_MAXIMUM_ROWS);
}

URLSession::Request ArchiveEndpoints::request(const QUrl& url) {
    URLSession::Request request;
    request.url = url;
    request.maximumBodySize = maximumBodySize();
    return request;
}

FileFolder::FileFolder(const std::optional<QUrl>& base, const QString& path) {
    if (!base)
        return;
    QUrl url = *base;
    QString folder = url.path(QUrl::FullyEncoded);
    while (folder.endsWith(u'/'))
        folder.chop(1);
    url.setPath(folder + path, QUrl::TolerantMode);
    url.setQuery(QString());
    url.setFragment(QString());
    m_address = url.toString(QUrl::FullyEncoded);
}

std::optional<QString> FileFolder::address(std::span<const QStringView> segments) const {
    if (!m_address)
        return std::nullopt;
    // Letters, digits and "-._~" stand for themselves; everything else is percent-encoded.
    const auto isPlain = [](QStringView segment) {
        return std::all_of(segment.begin(), segment.end(), [](QChar c) {
            const char16_t u = c.unicode();
            return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                   u == u'-' || u == u'.' || u == u'_' || u == u'~';
        });
    };
    qsizetype length = m_address->size();
    for (const QStringView segment : segments) {
        // These would name the folder or the one above: no file of the folder.
        if (segment.isEmpty() || segment == u"." || segment == u"..")
            return std::nullopt;
        length += 1 + segment.size();
    }
    QString address;
    address.reserve(length);
    address += *m_address;
    for (const QStringView segment : segments) {
        address += u'/';
        if (isPlain(segment))
            address += segment;
        else
            address += QLatin1StringView(QUrl::toPercentEncoding(segment.toString()));
    }
    return address;
}

} // namespace nl::archive
