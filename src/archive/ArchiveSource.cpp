#include "archive/ArchiveSource.h"

#include "archive/RowConversions.h"

namespace nl::archive {

QString archiveName(std::uint64_t bit) {
    const ImageSearchSource* source = imageSearchSource(bit);
    return source ? QString::fromLatin1(source->shortName.data(), qsizetype(source->shortName.size()))
                  : QStringLiteral("Archive");
}

Error withArchiveName(std::uint64_t bit, Error error) {
    if (error.isCancelled())
        return error;
    const QString name = archiveName(bit);
    if (error.localizedDescription().startsWith(name + QStringLiteral(": ")))
        return error;
    Error named(error.domain(), error.code(),
                QStringLiteral("%1: %2").arg(name, error.localizedDescription()),
                error.localizedRecoverySuggestion());
    named.setUnderlyingError(error);
    return named;
}

std::optional<Error> statusError(std::uint64_t bit, int status) {
    if (status == 0 || (status >= 200 && status <= 299))
        return std::nullopt;
    return Error::url(Error::badServerResponse,
                      QStringLiteral("%1: the server answered %2").arg(archiveName(bit)).arg(status));
}

namespace {

Expected<std::vector<ArchiveRow>> readRows(const ReplyReader& reader, std::uint64_t bit, bool byDataId,
                                           const std::optional<QString>& downloadProblem,
                                           const QByteArray& body, const SearchArea& area) {
    auto rows = reader.read(body, area);
    if (!rows)
        return rows;
    for (ArchiveRow& row : *rows) {
        ArchiveRow stamp = ArchiveRow::stamped(bit);
        row.uuid = stamp.uuid;
        row.imageSearchType = stamp.imageSearchType;
        row.sourceId = stamp.sourceId;
        if (row.url)
            row.url = fetchableAddress(*row.url);
        if (row.previewURL)
            row.previewURL = fetchableAddress(*row.previewURL);
        if (byDataId ? (!row.dataId || row.dataId->isEmpty()) : !row.url)
            row.importProblem = byDataId
                                    ? QStringLiteral("The archive names no data set for this image, so it "
                                                     "cannot be imported.")
                                    : QStringLiteral("The archive gives no file address for this image, "
                                                     "so it cannot be imported.");
        else if (downloadProblem)
            row.importProblem = *downloadProblem;
    }
    return rows;
}

} // namespace

ArchiveSource::ArchiveSource(Configuration configuration, std::shared_ptr<const ReplyReader> reader)
    : m_configuration(std::move(configuration)), m_reader(std::move(reader)),
      m_session(std::make_unique<SingleRequestSession>(QStringLiteral("ImageSearch (network)"),
                                                       SingleRequestSession::Superseded::Reported)) {}

ArchiveSource::~ArchiveSource() = default;

std::optional<QUrl> ArchiveSource::queryURL(QPointF centre, double radius) const {
    QString text = m_configuration.pathAndQuery;
    text.replace(QStringLiteral("{ra_deg}"), conversions::decimalText(centre.x()));
    text.replace(QStringLiteral("{dec_deg}"), conversions::decimalText(centre.y()));
    const double r = std::min(radius, m_configuration.maximumRadius);
    text.replace(QStringLiteral("{r_deg}"), conversions::decimalText(r));
    text.replace(QStringLiteral("{r_min}"), conversions::decimalText(r * 60));
    for (const auto& [placeholder, value] : m_configuration.fixedValues)
        text.replace(placeholder, value);
    const qsizetype mark = text.indexOf(u'?');
    return ArchiveEndpoints::url(m_configuration.service, mark < 0 ? text : text.left(mark),
                                 mark < 0 ? QString() : text.mid(mark + 1));
}

Expected<std::vector<ArchiveRow>> ArchiveSource::rowsFromReply(const QByteArray& body,
                                                               const SearchArea& area) const {
    return readRows(*m_reader, m_configuration.imageSearchType, m_configuration.downloadsByDataId,
                    downloadProblem(), body, area);
}

std::optional<URLSession::Request> ArchiveSource::searchRequest(QPointF centre, double radius) const {
    const std::optional<QUrl> url = queryURL(centre, radius);
    if (!url)
        return std::nullopt;
    URLSession::Request request = ArchiveEndpoints::request(*url);
    request.idleTimeout = m_configuration.timeout;
    return request;
}

void ArchiveSource::search(QPointF centre, double radius, const QVariantMap&, Completion completion) {
    std::optional<URLSession::Request> request = searchRequest(centre, radius);
    if (!request) {
        m_session->cancel();
        completion(
            fail(Error::url(Error::resourceUnavailable, QStringLiteral("The archive is not configured."))));
        return;
    }
    const SearchArea area{centre, radius};
    m_session->start(std::move(*request),
                     [reader = m_reader, bit = m_configuration.imageSearchType,
                      byDataId = m_configuration.downloadsByDataId, problem = downloadProblem(), area,
                      completion](Expected<URLSession::Response> answer) {
                         if (!answer) {
                             completion(fail(withArchiveName(bit, answer.error())));
                             return;
                         }
                         if (auto error = statusError(bit, answer->statusCode)) {
                             completion(fail(std::move(*error)));
                             return;
                         }
                         auto rows = readRows(*reader, bit, byDataId, problem, answer->data, area);
                         if (!rows)
                             completion(fail(withArchiveName(bit, rows.error())));
                         else
                             completion(std::move(rows));
                     });
}

void ArchiveSource::cancel() {
    m_session->cancel();
}

void ArchiveSource::imageDownloadRequest(const ArchiveRow& row, RequestCompletion completion) {
    const std::optional<QString> address = row.url ? fetchableAddress(*row.url) : std::nullopt;
    if (!address) {
        completion(fail(Error::url(
            URLSession::unsupportedURLCode,
            row.importProblem.value_or(QStringLiteral("The image has no address to download from.")))));
        return;
    }
    URLSession::Request request;
    request.url = QUrl(*address);
    completion(request);
}

void ArchiveSource::reset() {
    m_session->reset();
}

} // namespace nl::archive
