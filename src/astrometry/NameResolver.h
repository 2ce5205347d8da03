#pragma once

// Name look-ups for the plate-solver sheet: an object name ("M 31", "NGC 7000") turned into sky
// positions by a name-resolving web service. Two services are known, `Simbad` and `Ned`; the archive
// search fills the registry with its clients of them. Until it has, a look-up is a plain JSON client
// (`JSONNameResolver`) of an address configured in the information property list (keys
// "NLWNameResolverSIMBADURL" and "NLWNameResolverNEDURL"); without an address there is no look-up.
//
// A resolver runs one look-up at a time: `search` cancels the running one, whose handler is then
// not called. Handlers run on any thread (the resolver's network thread). `reset` ends everything
// for good; the owner calls it when it goes away. Every operation may be called from any thread.

#include "astrometry/WCSHintParser.h"
#include "platform/Error.h"

#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <QUrl>

namespace nl {

class URLSession;

class NameResolver {
public:
    // The hints found for the name (each with its "name", none bound to a version), or why the
    // look-up failed.
    using Handler = std::function<void(Expected<std::vector<WCSHint>> hints)>;

    virtual ~NameResolver() = default;
    virtual void search(const QString& identifier, Handler handler) = 0;
    virtual void cancel() = 0;
    virtual void reset() = 0;
};

enum class NameResolverService { Simbad, Ned };

// Where the program's resolvers come from: the installed factory of each service, else a
// `JSONNameResolver` of the configured address, else none. Install before the first window opens
// (main thread); `make` may be called from any thread afterwards.
class NameResolverRegistry {
public:
    using Factory = std::function<std::shared_ptr<NameResolver>()>;

    static inline const QString simbadURLInfoKey = QStringLiteral("NLWNameResolverSIMBADURL");
    static inline const QString nedURLInfoKey = QStringLiteral("NLWNameResolverNEDURL");

    static void install(NameResolverService service, Factory factory);
    // Removes every installed factory (tests).
    static void clear();
    // A new resolver of the service; null when the service has neither a factory nor an address.
    static std::shared_ptr<NameResolver> make(NameResolverService service);
    static QUrl configuredURL(NameResolverService service);
};

// A look-up by GET of the configured address with the query item "name" (the identifier, encoded
// as a query value, never pasted into the address) over a URL session (https, or http to a
// loopback address). The answer is a JSON array of objects with "rightAscension" and
// "declination" (degrees, numbers) and optionally "name"; entries without finite coordinates in
// range are skipped, and a missing name is the identifier. A status other than 200, a body that
// is no array, or more than 1 MiB of it fails the look-up.
class JSONNameResolver final : public NameResolver, public std::enable_shared_from_this<JSONNameResolver> {
    struct Token {};

public:
    static std::shared_ptr<JSONNameResolver> make(const QUrl& url);
    JSONNameResolver(Token, QUrl url);
    ~JSONNameResolver() override;

    void search(const QString& identifier, Handler handler) override;
    void cancel() override;
    void reset() override;

    // The hints of an answer's body (see above).
    [[nodiscard]] static Expected<std::vector<WCSHint>> hintsFromJSON(const QByteArray& body,
                                                                      const QString& identifier);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace nl
