#include "archive/ArchiveSource.h"

#include "archive/RowConversions.h"

namespace nl::archive {

namespace {

Expected<std::vector<ArchiveRow>> readRows(const ReplyReader& reader, std::uint64_t bit,
                                           const QByteArray& body, const SearchArea& area) {
    auto rows = reader.read(body, area);
    if (!rows)
        return rows;
    for (ArchiveRow& row : *rows) {
        ArchiveRow stamp = ArchiveRow::stamped(bit);
        row.uuid = stamp.uuid;
        row.imageSearchType = stamp.imageSearchType;
        row.sourceId = stamp.sourceId;
        if (row.url && !isWebAddress(*row.url))
            row.url.reset();
        if (row.previewURL && !isWebAddress(*row.previewURL))
            row.previewURL.reset();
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
    return readRows(*m_reader, m_configuration.imageSearchType, body, area);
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
    m_session->start(std::move(*request), [reader = m_reader, bit = m_configuration.imageSearchType, area,
                                           completion](Expected<URLSession::Response> answer) {
        if (!answer)
            completion(fail(answer.error()));
        else
            completion(readRows(*reader, bit, answer->data, area));
    });
}

void ArchiveSource::cancel() {
    m_session->cancel();
}

void ArchiveSource::imageDownloadRequest(const ArchiveRow& row, RequestCompletion completion) {
    if (!row.url || !isWebAddress(*row.url)) {
        completion(fail(Error::url(URLSession::unsupportedURLCode,
                                   QStringLiteral("The image has no address to download from."))));
        return;
    }
    URLSession::Request request;
    request.url = QUrl(*row.url);
    completion(request);
}

void ArchiveSource::reset() {
    m_session->reset();
}

} // namespace nl::archive
