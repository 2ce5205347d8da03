/*
 * Turns an object name into sky positions through a web service that answers in JSON, and keeps
 * the process-wide table that decides which resolver a caller gets. An installed factory wins over
 * the address in the information property list; with neither there is no resolver. A search puts
 * the name into the query of that address, sends it through the session held in the resolver's
 * state, and gives the handler either an error or the hints read from the body.
 */
#include "astrometry/NameResolver.h"

#include "foundation/network/SingleRequestSession.h"
#include "platform/ApplicationInfo.h"

#include <cmath>
#include <map>
#include <mutex>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace nl {

namespace {

constexpr qint64 largestAnswer = qint64(1) << 20;

// Guards the map of factories() below. Both are function-local statics, so they exist from the
// first call on, whenever that comes.
std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

// The caller must hold registryMutex() for as long as it uses the reference or an iterator into
// the map.
std::map<NameResolverService, NameResolverRegistry::Factory>& factories() {
    static std::map<NameResolverService, NameResolverRegistry::Factory> map;
    return map;
}

Error badAnswer(const QString& why) {
    return Error::cocoa(Error::fileReadCorruptFile,
                        QStringLiteral("The name look-up answered with something unreadable: %1.").arg(why));
}

} // namespace

void NameResolverRegistry::install(NameResolverService service, Factory factory) {
    std::lock_guard lock(registryMutex());
    factories()[service] = std::move(factory);
}

void NameResolverRegistry::clear() {
    std::lock_guard lock(registryMutex());
    factories().clear();
}

QUrl NameResolverRegistry::configuredURL(NameResolverService service) {
    const QString key = service == NameResolverService::Simbad ? simbadURLInfoKey : nedURLInfoKey;
    return QUrl(ApplicationInfo::objectForInfoDictionaryKey(key).toString());
}

std::shared_ptr<NameResolver> NameResolverRegistry::make(NameResolverService service) {
    // Copied under the lock but called after its release: the mutex is not recursive, so a factory
    // that used the registry itself would otherwise lock it twice.
    Factory factory;
    {
        std::lock_guard lock(registryMutex());
        if (const auto found = factories().find(service); found != factories().end())
            factory = found->second;
    }
    if (factory)
        return factory();
    const QUrl url = configuredURL(service);
    if (!url.isValid() || url.isEmpty())
        return nullptr;
    return JSONNameResolver::make(url);
}

struct JSONNameResolver::State {
    QUrl url;
    SingleRequestSession session{QStringLiteral("NameResolver (network)"),
                                 SingleRequestSession::Superseded::Silent};
};

std::shared_ptr<JSONNameResolver> JSONNameResolver::make(const QUrl& url) {
    return std::make_shared<JSONNameResolver>(Token{}, url);
}

JSONNameResolver::JSONNameResolver(Token, QUrl url) : m_state(std::make_shared<State>()) {
    m_state->url = std::move(url);
}

JSONNameResolver::~JSONNameResolver() = default;

Expected<std::vector<WCSHint>> JSONNameResolver::hintsFromJSON(const QByteArray& body,
                                                               const QString& identifier) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(badAnswer(
            QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset)));
    if (!document.isArray())
        return fail(badAnswer(QStringLiteral("not a list")));
    std::vector<WCSHint> hints;
    for (const QJsonValue& entry : document.array()) {
        // An entry that is no object becomes an empty one here, so its coordinates are missing and
        // it is skipped, as are coordinates written as strings.
        const QJsonObject object = entry.toObject();
        const QJsonValue ra = object.value(QStringLiteral("rightAscension"));
        const QJsonValue dec = object.value(QStringLiteral("declination"));
        if (!ra.isDouble() || !dec.isDouble())
            continue;
        const double rightAscension = ra.toDouble();
        const double declination = dec.toDouble();
        if (!std::isfinite(rightAscension) || !std::isfinite(declination) || declination < -90 ||
            declination > 90)
            continue;
        WCSHint hint;
        // Right ascension is cyclic, so any finite value is folded into one turn: 370 becomes 10,
        // and -10, which fmod leaves negative, becomes 350. Declination does not wrap and was
        // checked against its range instead.
        double folded = std::fmod(rightAscension, 360.0);
        if (folded < 0)
            folded += 360;
        hint.rightAscension = folded;
        hint.declination = declination;
        const QString name = object.value(QStringLiteral("name")).toString();
        hint.name = name.isEmpty() ? identifier : name;
        hints.push_back(std::move(hint));
    }
    return hints;
}

void JSONNameResolver::search(const QString& identifier, Handler handler) {
    QUrl url = m_state->url;
    QUrlQuery query(url);
    query.removeAllQueryItems(QStringLiteral("name"));
    // Encoded beforehand because QUrlQuery takes values in encoded form and leaves a plus sign
    // alone: "M 31" becomes M%2031 and an ampersand %26, so the name cannot split the query.
    query.addQueryItem(QStringLiteral("name"), QString::fromUtf8(QUrl::toPercentEncoding(identifier)));
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::TolerantMode);
    URLSession::Request request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.idleTimeout = std::chrono::seconds(30);
    request.maximumBodySize = largestAnswer;
    // The callback owns copies of the identifier and the handler and does not refer to the
    // resolver.
    m_state->session.start(std::move(request), [identifier, handler = std::move(handler)](
                                                   Expected<URLSession::Response> answer) {
        if (!answer) {
            handler(fail(answer.error()));
            return;
        }
        if (answer->statusCode != 200) {
            handler(fail(Error::url(
                -1011, QStringLiteral("The name look-up answered with status %1.").arg(answer->statusCode))));
            return;
        }
        handler(hintsFromJSON(answer->data, identifier));
    });
}

void JSONNameResolver::cancel() {
    m_state->session.cancel();
}

void JSONNameResolver::reset() {
    m_state->session.reset();
}

} // namespace nl
