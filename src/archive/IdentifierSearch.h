#pragma once

// The name resolvers of the archive search and the plate-solver sheet: `SIMBADSearch` and
// `NEDSearch` look an object name up in the SIMBAD and NED databases (their bases are
// ArchiveEndpoints' Simbad and Ned) and answer the positions of the rows of the VOTable reply as
// hints (name from the column "meta.id;meta.main", coordinates from "pos.eq.ra;meta.main" and
// "pos.eq.dec;meta.main", in degrees). A row without both coordinates gives no hint: a hint is a
// position. The service's own error element (an INFO named "Error" for SIMBAD, a PARAM named
// "Error" for NED) fails the look-up (Cocoa -1011) with the element's value as description.
//
// One look-up at a time: a new search or `cancel` supersedes the running one, whose handler is
// then not called. Handlers run on the search's network thread. `reset` ends the search for good;
// destroying it does the same. Every operation may be called from any thread.

#include "archive/ArchiveEndpoints.h"
#include "archive/VOTable.h"
#include "astrometry/NameResolver.h"
#include "foundation/network/SingleRequestSession.h"

#include <memory>

namespace nl::archive {

class IdentifierSearch : public NameResolver {
public:
    ~IdentifierSearch() override;

    void search(const QString& identifier, Handler handler) override;
    // The look-up of a ready address (a test's, or one the caller built).
    void searchWithURL(const QUrl& url, Handler handler);
    void cancel() override;
    void reset() override;

    // The address of the look-up of `identifier`, or none while the service is off.
    std::optional<QUrl> queryURL(const QString& identifier) const;
    // The hints of a reply's body, or the service's error.
    [[nodiscard]] Expected<std::vector<WCSHint>> hintsFromReply(const QByteArray& body) const;

protected:
    enum class ErrorElement { Info, Param };
    IdentifierSearch(ArchiveService service, QString path, QString queryTemplate, ErrorElement errorElement);

private:
    ArchiveService m_service;
    QString m_path;
    QString m_queryTemplate;
    ErrorElement m_errorElement;
    std::unique_ptr<SingleRequestSession> m_session;
};

class SIMBADSearch final : public IdentifierSearch {
public:
    SIMBADSearch();
};

class NEDSearch final : public IdentifierSearch {
public:
    NEDSearch();
};

} // namespace nl::archive
