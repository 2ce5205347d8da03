#pragma once

// ESOSearch: the ESO Science Archive. A search is one form POST to the archive's query endpoint
// for science and acquisition images of the imaging instruments within a box of twice the radius
// (at most 5 000 rows of VOTable). Its rows carry the data set identifier but no file address:
// a download is resolved through the data portal (ESOPortalResolver) with the user's portal
// account, kept by the Accounts preferences in the key store (ESOAccount).
//
// The account goes only into the portal's requests, as their Authorization header; the URL
// session keeps that header to the portal's origin. Neither it nor the password reaches a log or
// an error text.

#include "archive/SIASearch.h"

#include <memory>
#include <mutex>

namespace nl {
class RemoteAPIKeyStore;
class URLSession;
} // namespace nl

namespace nl::archive {

// The download address of one data set: a submission to the portal's request collection of the
// user, then the request's status page, whose link to the file (on the portal, as https) is the
// answer. A request the portal could not serve is sent on to a page whose address carries
// "errorMessage=<reason>": the reason (as the address has it) is the error's text. A status page
// without a link fails too. Each step carries the Authorization header. Several resolutions may
// run at once; each answers once, on the resolver's network thread.
class ESOPortalResolver {
public:
    // `portal`: the portal's base (https; http only to a loopback address).
    explicit ESOPortalResolver(QUrl portal);
    ~ESOPortalResolver();

    using Completion = std::function<void(Expected<QUrl> address)>;
    void resolve(const QString& user, const QString& password, const QString& datasetId,
                 Completion completion);

    // "Basic " and the Base64 of "user:password".
    static QByteArray basicAuthorization(const QString& user, const QString& password);
    // The request collection of the user: the portal's "/rh/api/requests/<user>" (one segment).
    QUrl collection(const QString& user) const;
    const QUrl& portal() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

class ESOSearch final : public SIASearch {
public:
    // The key store holding the portal account (null: the desktop's secret store).
    explicit ESOSearch(std::shared_ptr<RemoteAPIKeyStore> keyStore = nullptr);
    ~ESOSearch() override;

    // The "box" of a radius: twice the radius as degrees, minutes and seconds ("00+04+30").
    static QString box(double radius);
    // The form body of a search.
    static QByteArray queryBody(QPointF centre, double radius);

    // Resolves the row's data set through the portal (answers on a worker or network thread); a
    // row without data set, or a missing account, fails at once (the latter URL -1102).
    void imageDownloadRequest(const ArchiveRow& row, RequestCompletion completion) override;

protected:
    std::optional<URLSession::Request> searchRequest(QPointF centre, double radius) const override;

private:
    std::shared_ptr<RemoteAPIKeyStore> m_keyStore;
    std::mutex m_resolverMutex;
    std::shared_ptr<ESOPortalResolver> m_resolver; // of the portal last used
};

} // namespace nl::archive
