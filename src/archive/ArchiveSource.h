#pragma once

// ArchiveSource: the skeleton every archive's image source shares. A member gives its archive,
// its bit, its query template (the path and query after the archive's base, with "{ra_deg}",
// "{dec_deg}", "{r_deg}" (or "{r_min}", arc minutes) and its own fixed placeholders), the largest radius it
// asks for, its time-out, and the reader of its replies.
//
// One GET per search on the source's own URL session; a new search cancels the running one,
// which completes with the cancellation error. The reply is read on the network thread by the
// reader (which keeps no state between replies), and each row is stamped with a new uuid, the bit
// and the archive number; row addresses ("url", "previewURL") that are not http or https are
// made fetchable (`fetchableAddress`: an http address of a public archive becomes https) or
// dropped, and a row whose image cannot be downloaded says why (`importProblem`). A reply outside
// 200–299 fails with its status; every failure but a cancellation names the archive ("DSS: …").

#include "archive/ArchiveEndpoints.h"
#include "archive/ImageSearchDataSource.h"
#include "foundation/network/SingleRequestSession.h"

#include <chrono>
#include <limits>
#include <memory>

namespace nl::archive {

// The archive's short name ("DSS"), for messages.
QString archiveName(std::uint64_t bit);
// The error with the archive's name before its description ("DSS: …"); a cancellation as it is.
Error withArchiveName(std::uint64_t bit, Error error);
// "DSS: the server answered 500" for a status outside 200–299; none for those and for 0.
std::optional<Error> statusError(std::uint64_t bit, int status);

struct SearchArea {
    QPointF centre; // x right ascension, y declination, degrees
    double radius = 0;
};

// How one archive's reply becomes rows (not yet stamped). Called on the network thread.
class ReplyReader {
public:
    virtual ~ReplyReader() = default;
    [[nodiscard]] virtual Expected<std::vector<ArchiveRow>> read(const QByteArray& body,
                                                                 const SearchArea& area) const = 0;
};

class ArchiveSource : public ImageSearchDataSource {
public:
    struct Configuration {
        ArchiveService service;
        std::uint64_t imageSearchType;
        // "/path?query" with the placeholders.
        QString pathAndQuery;
        // Further placeholders and their values, put in after the position.
        std::vector<std::pair<QString, QString>> fixedValues;
        double maximumRadius = std::numeric_limits<double>::infinity();
        std::chrono::milliseconds timeout{std::chrono::seconds(60)};
        // Images are downloaded by their data set ("dataId"), not by a file address.
        bool downloadsByDataId = false;
        // Why no row of this archive can be downloaded just now (a download service that is not
        // configured), or nothing; asked once per search.
        std::function<std::optional<QString>()> downloadProblem;
    };

    ~ArchiveSource() override;

    std::uint64_t imageSearchType() const override { return m_configuration.imageSearchType; }
    bool isConfigured() const override { return ArchiveEndpoints::isConfigured(m_configuration.service); }
    void search(QPointF centre, double radius, const QVariantMap& params, Completion completion) override;
    void cancel() override;
    // A GET of the row's "url".
    void imageDownloadRequest(const ArchiveRow& row, RequestCompletion completion) override;
    void reset() override;

    // The query address, or none while the archive is off.
    std::optional<QUrl> queryURL(QPointF centre, double radius) const;
    // The stamped rows of a reply's body, or why there are none.
    [[nodiscard]] Expected<std::vector<ArchiveRow>> rowsFromReply(const QByteArray& body,
                                                                  const SearchArea& area) const;
    // Why no row can be downloaded just now, or nothing.
    std::optional<QString> downloadProblem() const {
        return m_configuration.downloadProblem ? m_configuration.downloadProblem() : std::nullopt;
    }
    // The time-out of a request in which nothing arrives.
    void setTimeout(std::chrono::milliseconds timeout) { m_configuration.timeout = timeout; }

protected:
    ArchiveSource(Configuration configuration, std::shared_ptr<const ReplyReader> reader);
    // The request of a search (by default a GET of the query address with the body limit and
    // time-out), or none while the archive is off.
    virtual std::optional<URLSession::Request> searchRequest(QPointF centre, double radius) const;
    const Configuration& configuration() const { return m_configuration; }

private:
    Configuration m_configuration;
    std::shared_ptr<const ReplyReader> m_reader;
    std::unique_ptr<SingleRequestSession> m_session;
};

} // namespace nl::archive
