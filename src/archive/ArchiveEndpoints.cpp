#include "archive/ArchiveEndpoints.h"

#include "archive/ArchiveEndpointsConfig.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <array>

namespace nl::archive {

namespace {

struct Entry {
    ArchiveService service;
    const char* key;
    const char* builtIn;
};

constexpr std::array entries{
    Entry{ArchiveService::Simbad, "NLArchiveSIMBADURL", NL_ARCHIVE_SIMBAD_URL},
    Entry{ArchiveService::Ned, "NLArchiveNEDURL", NL_ARCHIVE_NED_URL},
    Entry{ArchiveService::DSS, "NLArchiveDSSURL", NL_ARCHIVE_DSS_URL},
    Entry{ArchiveService::SDSS, "NLArchiveSDSSURL", NL_ARCHIVE_SDSS_URL},
    Entry{ArchiveService::HST, "NLArchiveHSTURL", NL_ARCHIVE_HST_URL},
    Entry{ArchiveService::HLA, "NLArchiveHLAURL", NL_ARCHIVE_HLA_URL},
    Entry{ArchiveService::ESO, "NLArchiveESOURL", NL_ARCHIVE_ESO_URL},
    Entry{ArchiveService::IRSA, "NLArchiveIRSAURL", NL_ARCHIVE_IRSA_URL},
    Entry{ArchiveService::KOA, "NLArchiveKOAURL", NL_ARCHIVE_KOA_URL},
    Entry{ArchiveService::SHA, "NLArchiveSHAURL", NL_ARCHIVE_SHA_URL},
    Entry{ArchiveService::PTF, "NLArchivePTFURL", NL_ARCHIVE_PTF_URL},
    Entry{ArchiveService::ZTF, "NLArchiveZTFURL", NL_ARCHIVE_ZTF_URL},
    Entry{ArchiveService::GOA, "NLArchiveGOAURL", NL_ARCHIVE_GOA_URL},
    Entry{ArchiveService::SkyMapper, "NLArchiveSkyMapperURL", NL_ARCHIVE_SKYMAPPER_URL},
};

const Entry& entryOf(ArchiveService service) {
    return entries[std::size_t(service)];
}

// The configured value of a key: the information property list's, else the built-in one.
QVariant configured(const QString& key, const QVariant& builtIn) {
    const QVariant value = ApplicationInfo::objectForInfoDictionaryKey(key);
    return value.isValid() ? value : builtIn;
}

} // namespace

QString ArchiveEndpoints::infoKey(ArchiveService service) {
    return QString::fromLatin1(entryOf(service).key);
}

std::optional<QUrl> ArchiveEndpoints::base(ArchiveService service) {
    const Entry& entry = entryOf(service);
    const QString text = configured(infoKey(service), QString::fromUtf8(entry.builtIn)).toString().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty() || !URLSession::checkTransportSecurity(url)) {
        devlog::error(
            QStringLiteral("The archive base of %1 is not a usable https address; the service is off")
                .arg(infoKey(service)));
        return std::nullopt;
    }
    return url;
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
