#include "archive/ESOSearch.h"

#include "archive/RowConversions.h"
#include "astrometry/remote/ESOAccount.h"
#include "astrometry/remote/RemoteAPIKeyStore.h"
#include "foundation/network/URLSession.h"
#include "foundation/text/DateExtensions.h"
#include "foundation/text/StringExtensions.h"
#include "platform/Dispatch.h"

#include <cmath>

#include <QRegularExpression>

namespace nl::archive {

namespace {

namespace conv = conversions;

const QString instrumentCondition = QStringLiteral(
    "((ins_id like 'EMMI%' AND (dp_tech like 'IMA%')) or (ins_id like 'FORS1%' AND (dp_tech like 'IMA%')) or "
    "(ins_id like 'FORS2%' AND (dp_tech like 'IMA%')) or (ins_id like 'OMEGACAM%') or (ins_id like 'VIMOS%' "
    "AND "
    "(dp_tech like 'IMA%')) or (ins_id like 'WFI%') or (ins_id like 'XSHOOTER%' AND (dp_tech like 'IMA%')))");

const QString queryTemplate = QStringLiteral(
    "wdbo=votable&max_rows_returned=5000&dp_cat=SCIENCE&dp_cat=ACQUISITION&dp_type=OBJECT&dp_tech=IMAGE"
    "&tab_object=on&tab_target_coord=on&tab_prog_id=on&tab_dp_cat=on&tab_dp_type=on&tab_dp_tech=on&tab_dp_id="
    "on"
    "&tab_rel_date=on&tab_tpl_start=on&tab_tpl_id=on&tab_exptime=on&tab_filter_path=on&tab_tel_airm_start=on"
    "&tab_stat_instrument=on&tab_ambient=on&tab_stat_exptime=on&tab_HDR=on&tab_mjd_obs=on&tab_stat_plot=on"
    "&ra={ra_deg}&dec={dec_deg}&box={box_hhmmss}&add={instrument}");

constexpr qsizetype largestPortalPage = qsizetype(4) << 20;

class ESOMapping final : public SIAMapping {
public:
    void map(ArchiveRow& row, const VOTableField& field, const QString& text,
             const SearchArea&) const override {
        const QString& ucd = field.ucdAttribute;
        if (ucd == u"meta.id;src") {
            row.objectName = text;
        } else if (ucd == u"pos.eq.ra;meta.main") {
            row.rightAscension = conv::number(text);
        } else if (ucd == u"pos.eq.dec;meta.main") {
            row.declination = conv::number(text);
        } else if (ucd == u"instr.setup;instr.filter") {
            row.filterName = text;
        } else if (ucd == u"time.expo") {
            row.exposureDuration = conv::number(text);
        } else if (ucd == u"time.obs.start") {
            row.exposureDate = conv::mjdDate(text);
        } else if (ucd == u"meta.id;meta.dataset") {
            row.dataId = text;
        } else if (ucd == u"meta.code.class;obs" && field.nameAttribute == u"dp_type") {
            // The data product category ("dp_cat") shares the UCD; it is no target name.
            row.imageType = text;
        } else if (ucd == u"time") {
            if (auto date = astronomy::dateFromStringValue(text))
                row.releaseDate = *date;
        } else if (ucd == u"meta.id;instr") {
            row.cameraName = text;
        } else if (ucd == u"obs.airMass") {
            row.airmass = conv::number(text);
        }
    }
};

// The short text of an HTTP status, as the portal's failures report it.
QString statusText(int status) {
    switch (status) {
    case 400:
        return QStringLiteral("bad request");
    case 401:
        return QStringLiteral("unauthorized");
    case 403:
        return QStringLiteral("forbidden");
    case 404:
        return QStringLiteral("not found");
    case 405:
        return QStringLiteral("method not allowed");
    case 408:
        return QStringLiteral("request timed out");
    case 429:
        return QStringLiteral("too many requests");
    case 500:
        return QStringLiteral("internal server error");
    case 502:
        return QStringLiteral("bad gateway");
    case 503:
        return QStringLiteral("service unavailable");
    case 504:
        return QStringLiteral("gateway timed out");
    default:
        return QStringLiteral("server error %1").arg(status);
    }
}

Error portalError(const QString& description) {
    return Error::url(Error::badServerResponse, description);
}

QUrl withScheme(QUrl url, const QString& scheme) {
    url.setScheme(scheme);
    return url;
}

QString withoutTrailingSlash(QString text) {
    while (text.endsWith(u'/'))
        text.chop(1);
    return text;
}

} // namespace

struct ESOPortalResolver::State {
    QUrl portal;
    std::shared_ptr<URLSession> session;
};

ESOPortalResolver::ESOPortalResolver(QUrl portal) : m_state(std::make_shared<State>()) {
    m_state->portal = std::move(portal);
    m_state->session = URLSession::make(QStringLiteral("ESOPortalResolver (network)"));
}

ESOPortalResolver::~ESOPortalResolver() = default;

QByteArray ESOPortalResolver::basicAuthorization(const QString& user, const QString& password) {
    return "Basic " + QStringLiteral("%1:%2").arg(user, password).toUtf8().toBase64();
}

const QUrl& ESOPortalResolver::portal() const {
    return m_state->portal;
}

QUrl ESOPortalResolver::collection(const QString& user) const {
    QUrl url = m_state->portal;
    url.setPath(withoutTrailingSlash(url.path(QUrl::FullyEncoded)) + "/rh/api/requests/" +
                    QString::fromLatin1(QUrl::toPercentEncoding(user)),
                QUrl::TolerantMode);
    return url;
}

void ESOPortalResolver::resolve(const QString& user, const QString& password, const QString& datasetId,
                                Completion completion) {
    const QUrl collectionURL = collection(user);
    const QByteArray authorization = basicAuthorization(user, password);
    auto request = [authorization](QUrl url, QByteArray method) {
        URLSession::Request r;
        r.url = std::move(url);
        r.method = std::move(method);
        r.headers = {{"Authorization", authorization}};
        r.maximumBodySize = largestPortalPage;
        return r;
    };
    auto appended = [](QUrl url, const QString& segment) {
        url.setPath(url.path(QUrl::FullyEncoded) + u'/' +
                        QString::fromLatin1(QUrl::toPercentEncoding(segment)),
                    QUrl::TolerantMode);
        return url;
    };

    URLSession::Request submission = request(appended(collectionURL, QStringLiteral("submission")), "POST");
    submission.headers.append(qMakePair(QByteArray("Content-Type"),
                                        QByteArray("application/x-www-form-urlencoded; charset=utf-8")));
    submission.headers.append(qMakePair(QByteArray("Accept"), QByteArray("text/plain")));
    submission.body =
        ("dataset=" + foundation::urlEncodeQueryValue("SAF+" + datasetId) +
         "&requestDescription=" + foundation::urlEncodeQueryValue(QStringLiteral("Image Search")))
            .toUtf8();

    std::weak_ptr<State> weak = m_state;
    const QUrl portal = m_state->portal;
    auto statusPage = [weak, portal, collectionURL, request, appended,
                       completion](Expected<URLSession::Response> answer) {
        if (!answer)
            return completion(fail(URLSession::callerError(answer.error())));
        if (answer->statusCode != 200)
            return completion(fail(portalError(statusText(answer->statusCode))));
        bool ok = false;
        const qint64 number = QString::fromLatin1(answer->data).trimmed().toLongLong(&ok);
        if (!ok || number < 0)
            return completion(fail(portalError(QStringLiteral("Your request could not be processed"))));
        auto state = weak.lock();
        if (!state)
            return completion(fail(Error::cancelled()));
        auto task = state->session->dataTask(
            request(appended(collectionURL, QString::number(number)), "GET"),
            [portal, completion](Expected<URLSession::Response> page) {
                if (!page)
                    return completion(fail(URLSession::callerError(page.error())));
                if (page->statusCode != 200)
                    return completion(fail(portalError(statusText(page->statusCode))));
                // A failed request is sent on to a page whose address carries the portal's reason
                // (left as the address has it).
                const QString query = page->url.query(QUrl::FullyEncoded);
                const QLatin1StringView reason("errorMessage=");
                if (const qsizetype at = query.indexOf(reason); at >= 0)
                    return completion(fail(portalError(query.mid(at + reason.size()))));
                // The file's link appears on the page in its plain-http form.
                const QString plain =
                    withoutTrailingSlash(withScheme(portal, QStringLiteral("http")).toString());
                const QString secure =
                    withoutTrailingSlash(withScheme(portal, QStringLiteral("https")).toString());
                const QRegularExpression link(QStringLiteral("href=\"(") + QRegularExpression::escape(plain) +
                                              QStringLiteral("/dataPortal/requests/[^\"]*fits[^\"]*)\""));
                for (const QString& line : QString::fromLatin1(page->data).split(u'\n')) {
                    const QRegularExpressionMatch match = link.match(line);
                    if (!match.hasMatch())
                        continue;
                    const QString found = match.captured(1);
                    const QUrl address(
                        secure + QStringLiteral("/dataPortal/api/requests") +
                            found.mid(plain.size() + QStringLiteral("/dataPortal/requests").size()),
                        QUrl::StrictMode);
                    if (address.isValid() && address.scheme() == u"https" && address.host() == portal.host())
                        return completion(address);
                }
                completion(fail(portalError(QStringLiteral("Your request could not be processed"))));
            });
        task->resume();
        // Never the last owner of the session on its own thread.
        dispatch::Queue::global()->async([state = std::move(state)] {});
    };
    auto task = m_state->session->dataTask(std::move(submission), statusPage);
    task->resume();
}

ESOSearch::ESOSearch(std::shared_ptr<RemoteAPIKeyStore> keyStore)
    : SIASearch({.service = ArchiveService::ESO,
                 .imageSearchType = ESOSearchType,
                 .pathAndQuery = QStringLiteral("/wdb/wdb/eso/eso_archive_main/query"),
                 .downloadsByDataId = true,
                 .downloadProblem = []() -> std::optional<QString> {
                     if (URLSession::checkTransportSecurity(ESOAccount::portalSite()))
                         return std::nullopt;
                     return QStringLiteral("The ESO data portal is not configured (setting %1), so ESO "
                                           "images cannot be imported.")
                         .arg(ESOAccount::portalSiteInfoKey);
                 }},
                std::make_shared<ESOMapping>()),
      m_keyStore(keyStore ? std::move(keyStore) : RemoteAPIKeyStore::makeSecretStore()) {}

ESOSearch::~ESOSearch() = default;

QString ESOSearch::box(double radius) {
    const auto seconds = std::int64_t(std::llround(2 * radius * 3600));
    return QString::asprintf("%02lld+%02lld+%02lld", (long long)(seconds / 3600),
                             (long long)(seconds % 3600 / 60), (long long)(seconds % 60));
}

QByteArray ESOSearch::queryBody(QPointF centre, double radius) {
    QString text = queryTemplate;
    text.replace(QStringLiteral("{ra_deg}"), conv::decimalText(centre.x()));
    text.replace(QStringLiteral("{dec_deg}"), conv::decimalText(centre.y()));
    text.replace(QStringLiteral("{box_hhmmss}"), box(radius));
    text.replace(QStringLiteral("{instrument}"), foundation::urlEncodeQueryValue(instrumentCondition));
    return text.toUtf8();
}

std::optional<URLSession::Request> ESOSearch::searchRequest(QPointF centre, double radius) const {
    const std::optional<QUrl> url = queryURL(centre, radius);
    if (!url)
        return std::nullopt;
    URLSession::Request request = ArchiveEndpoints::request(*url);
    request.idleTimeout = configuration().timeout;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    request.body = queryBody(centre, radius);
    return request;
}

void ESOSearch::imageDownloadRequest(const ArchiveRow& row, RequestCompletion completion) {
    if (!row.dataId || row.dataId->isEmpty()) {
        completion(fail(Error::url(URLSession::unsupportedURLCode,
                                   QStringLiteral("The image has no data set to download."))));
        return;
    }
    const QUrl portal = ESOAccount::portalSite();
    if (!URLSession::checkTransportSecurity(portal)) {
        completion(fail(Error::url(URLSession::unsupportedURLCode,
                                   QStringLiteral("The ESO data portal is not configured (setting %1).")
                                       .arg(ESOAccount::portalSiteInfoKey))));
        return;
    }
    // The key store may wait for the desktop's secret store: asked off the calling thread.
    std::shared_ptr<ESOPortalResolver> resolver;
    {
        std::lock_guard lock(m_resolverMutex);
        if (!m_resolver || m_resolver->portal() != portal)
            m_resolver = std::make_shared<ESOPortalResolver>(portal);
        resolver = m_resolver;
    }
    dispatch::Queue::global()->async(
        [store = m_keyStore, resolver, portal, dataset = *row.dataId, completion] {
            Expected<std::optional<QString>> stored = [&] {
                dispatch::BlockingScope waiting;
                return store->apiKey(portal);
            }();
            std::optional<std::pair<QString, QString>> account;
            if (stored && *stored)
                account = ESOAccount::credentialFromSecret(**stored);
            if (!account) {
                completion(
                    fail(Error::url(-1102,
                                    QStringLiteral("You cannot download images from the ESO Science Archive "
                                                   "because your ESO user portal credentials are missing."),
                                    QStringLiteral("Please set up your ESO user portal name and password in "
                                                   "the Accounts preferences."))));
                return;
            }
            const QByteArray authorization =
                ESOPortalResolver::basicAuthorization(account->first, account->second);
            resolver->resolve(account->first, account->second, dataset,
                              [authorization, completion](Expected<QUrl> address) {
                                  if (!address) {
                                      completion(fail(address.error()));
                                      return;
                                  }
                                  URLSession::Request request;
                                  request.url = *address;
                                  request.headers = {{"Authorization", authorization}};
                                  completion(request);
                              });
        });
}

} // namespace nl::archive
