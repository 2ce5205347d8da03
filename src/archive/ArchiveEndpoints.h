#pragma once

// Where the archives and name resolvers are: one base address per service (scheme, host, port and
// an optional path prefix), each an information property list key whose built-in value comes from
// a CMake cache value (NL_ARCHIVE_<SERVICE>_URL, empty by default). No host is written in the code:
// a service whose base is unset, empty or not allowed by the URL session (https, or http to a
// loopback address) is off, and its source is left out of searches.
//
// Every archive request takes at most `maximumBodySize` bytes ("NLArchiveMaximumBodySize",
// 64 MiB unless configured) and every table reply at most `maximumRows` rows
// ("NLArchiveMaximumRows"); beyond either the request fails, it is never cut short.
//
// Stateless: any thread may call these.

#include "foundation/network/URLSession.h"

#include <optional>

#include <QString>
#include <QUrl>

namespace nl::archive {

enum class ArchiveService { Simbad, Ned, DSS, SDSS, HST, HLA, ESO, IRSA, KOA, SHA, PTF, ZTF, GOA, SkyMapper };

class ArchiveEndpoints {
public:
    static inline const QString maximumBodySizeInfoKey = QStringLiteral("NLArchiveMaximumBodySize");
    static inline const QString maximumRowsInfoKey = QStringLiteral("NLArchiveMaximumRows");

    // "NLArchiveSIMBADURL", "NLArchiveNEDURL", …
    static QString infoKey(ArchiveService service);
    // The service's base, or none when it is off.
    static std::optional<QUrl> base(ArchiveService service);
    static bool isConfigured(ArchiveService service) { return base(service).has_value(); }
    // The base with `encodedPath` appended to its path and `encodedQuery` as its query (both
    // already percent-encoded), or none when the service is off.
    static std::optional<QUrl> url(ArchiveService service, const QString& encodedPath,
                                   const QString& encodedQuery = {});

    static qint64 maximumBodySize();
    static qsizetype maximumRows();
    // A GET of the URL with the body limit set.
    static URLSession::Request request(const QUrl& url);
};

} // namespace nl::archive
