#include "archive/IdentifierSearch.h"

#include "foundation/text/StringExtensions.h"

#include <cmath>

namespace nl::archive {

IdentifierSearch::IdentifierSearch(ArchiveService service, QString path, QString queryTemplate,
                                   ErrorElement errorElement)
    : m_service(service), m_path(std::move(path)), m_queryTemplate(std::move(queryTemplate)),
      m_errorElement(errorElement),
      m_session(std::make_unique<SingleRequestSession>(QStringLiteral("IdentifierSearch (network)"),
                                                       SingleRequestSession::Superseded::Silent)) {}

IdentifierSearch::~IdentifierSearch() = default;

std::optional<QUrl> IdentifierSearch::queryURL(const QString& identifier) const {
    QString query = m_queryTemplate;
    query.replace(QStringLiteral("{target}"), foundation::urlEncodeQueryValue(identifier));
    return ArchiveEndpoints::url(m_service, m_path, query);
}

namespace {

Expected<std::vector<WCSHint>> readHints(const QByteArray& body, bool errorInParams) {
    auto table = VOTable::read(body, {.maximumRows = ArchiveEndpoints::maximumRows()});
    if (!table)
        return fail(table.error());
    std::optional<QString> serviceError;
    auto check = [&](const QString& name, const QString& value) {
        if (name == u"Error")
            serviceError = value;
        return true;
    };
    if (!errorInParams)
        table->enumerateInfo(
            [&](const VOTableInfo& info) { return check(info.nameAttribute, info.valueAttribute); });
    else
        table->enumerateParams(
            [&](const VOTableParam& param) { return check(param.nameAttribute, param.valueAttribute); });
    if (serviceError)
        return fail(Error::cocoa(Error::badServerResponse, *serviceError));

    struct Row {
        std::optional<QString> name;
        std::optional<double> rightAscension, declination;
    };
    const auto rows = votableRows<Row>(
        *table,
        [](Row& row, const VOTableField* field, const QString& text) {
            if (!field)
                return;
            auto number = [&]() -> std::optional<double> {
                bool ok = false;
                const double value = text.toDouble(&ok);
                return ok && std::isfinite(value) ? std::optional(value) : std::nullopt;
            };
            if (field->ucdAttribute == u"meta.id;meta.main")
                row.name = text;
            else if (field->ucdAttribute == u"pos.eq.ra;meta.main")
                row.rightAscension = number();
            else if (field->ucdAttribute == u"pos.eq.dec;meta.main")
                row.declination = number();
        },
        [](const Row& row) { return !row.name && !row.rightAscension && !row.declination; });

    std::vector<WCSHint> hints;
    for (const Row& row : rows) {
        if (!row.rightAscension || !row.declination || std::abs(*row.declination) > 90)
            continue;
        WCSHint hint;
        hint.rightAscension = std::fmod(*row.rightAscension, 360.0);
        if (hint.rightAscension < 0)
            hint.rightAscension += 360;
        hint.declination = *row.declination;
        hint.name = row.name;
        hints.push_back(std::move(hint));
    }
    return hints;
}

} // namespace

Expected<std::vector<WCSHint>> IdentifierSearch::hintsFromReply(const QByteArray& body) const {
    return readHints(body, m_errorElement == ErrorElement::Param);
}

void IdentifierSearch::search(const QString& identifier, Handler handler) {
    const std::optional<QUrl> url = queryURL(identifier);
    if (!url) {
        cancel();
        handler(fail(
            Error::url(Error::resourceUnavailable, QStringLiteral("The name look-up is not configured."))));
        return;
    }
    searchWithURL(*url, std::move(handler));
}

void IdentifierSearch::searchWithURL(const QUrl& url, Handler handler) {
    const bool errorInParams = m_errorElement == ErrorElement::Param;
    m_session->start(ArchiveEndpoints::request(url),
                     [handler = std::move(handler), errorInParams](Expected<URLSession::Response> answer) {
                         if (!answer)
                             handler(fail(answer.error()));
                         else
                             handler(readHints(answer->data, errorInParams));
                     });
}

void IdentifierSearch::cancel() {
    m_session->cancel();
}

void IdentifierSearch::reset() {
    m_session->reset();
}

SIMBADSearch::SIMBADSearch()
    : IdentifierSearch(ArchiveService::Simbad, QStringLiteral("/simbad/sim-id"),
                       QStringLiteral("output.format=VOTable&Ident={target}"), ErrorElement::Info) {}

NEDSearch::NEDSearch()
    : IdentifierSearch(ArchiveService::Ned, QStringLiteral("/cgi-bin/objsearch"),
                       QStringLiteral("objname={target}&extend=no&hconst=73&omegam=0.27&omegav=0.73&corr_z=1"
                                      "&out_csys=Equatorial&out_equinox=J2000.0&obj_sort=RA+or+Longitude"
                                      "&of=xml_main&zv_breaker=30000.0&list_limit=5&img_stamp=NO"),
                       ErrorElement::Param) {}

} // namespace nl::archive
