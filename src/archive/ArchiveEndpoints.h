#pragma once

// Where the archives and name resolvers are: one base address per service (scheme, host, port and
// an optional path prefix), read from the user's settings under the service's key
// ("NLArchiveSIMBADURL", …; `ImageSearchSources.h`) and, while the key is not set, the service's
// public https address of that table. A key set to an empty text turns the service off; so does an
// address the URL session does not allow (https, or http to a loopback address), which is said
// once on the console ("vo") naming the key. A service that is off is left out of searches.
// Nothing is contacted here: the addresses are only read.
//
// Every archive request takes at most `maximumBodySize` bytes ("NLArchiveMaximumBodySize",
// 64 MiB unless configured) and every table reply at most `maximumRows` rows
// ("NLArchiveMaximumRows"); beyond either the request fails, it is never cut short.
//
// Stateless: any thread may call these.

#include "archive/ImageSearchSources.h"
#include "foundation/network/URLSession.h"

#include <initializer_list>
#include <optional>
#include <span>

#include <QString>
#include <QUrl>

namespace nl::archive {

class ArchiveEndpoints {
public:
    static inline const QString maximumBodySizeInfoKey = QStringLiteral("NLArchiveMaximumBodySize");
    static inline const QString maximumRowsInfoKey = QStringLiteral("NLArchiveMaximumRows");

    // The settings key of the service's base ("NLArchiveSIMBADURL", "NLArchiveNEDURL", …).
    static QString settingsKey(ArchiveService service);
    // The built-in base, used while the key is not set.
    static QString defaultAddress(ArchiveService service);
    // The service's base, or none when it is off.
    static std::optional<QUrl> base(ArchiveService service);
    // Why the service is off ("NLArchiveDSSURL is empty", …); empty while it is on.
    static QString offReason(ArchiveService service);
    static bool isConfigured(ArchiveService service) { return base(service).has_value(); }
    // The base with `encodedPath` appended to its path and `encodedQuery` as its query (both
    // already percent-encoded), or none when the service is off.
    static std::optional<QUrl> url(ArchiveService service, const QString& encodedPath,
                                   const QString& encodedQuery = {});
    // The same as a row's address text.
    static std::optional<QString> address(ArchiveService service, const QString& encodedPath,
                                          const QString& encodedQuery = {});

    static qint64 maximumBodySize();
    static qsizetype maximumRows();
    // A GET of the URL with the body limit set.
    static URLSession::Request request(const QUrl& url);
};

// A folder of an archive's files (the archive's base and the folder's path): a file's address is
// the folder's followed by percent-encoded segments, each one whole path segment. Made once per
// reply, so that a row costs no address parsing.
class FileFolder {
public:
    FileFolder(const std::optional<QUrl>& base, const QString& path);
    // None without a base, and for an empty, "." or ".." segment.
    std::optional<QString> address(std::span<const QStringView> segments) const;
    std::optional<QString> address(std::initializer_list<QStringView> segments) const {
        return address(std::span(segments.begin(), segments.size()));
    }

private:
    std::optional<QString> m_address;
};

} // namespace nl::archive
