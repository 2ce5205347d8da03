/*
 * Builds a catalog of the solar-system bodies near a sky position at one date and answers name
 * lookups on it. The constructor collects planets, asteroids and comets from NLAObject and
 * converts them into m_objects, which the query methods then scan from front to back. Geocentric
 * catalogs come through a shared cache keyed by their parameters, while catalogs for a site are
 * built anew for the caller. The search for matching names needs no catalog: it runs on a separate
 * process-wide name list that is rebuilt when the NLAMPC lists are replaced.
 */
#include "catalogs/ephemerides/SolarSystemCatalog.h"

#include "catalogs/JulianDate.h"
#include "catalogs/ephemerides/NLAMPC.h"
#include "catalogs/ephemerides/NLAObject.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/UnfairLock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include <QLocale>
#include <QRegularExpression>

namespace nl {

namespace {

constexpr const char* kCategory = "SolarSystemCatalog";
constexpr std::uint64_t kCacheLimit = 100;

// Unscoped, so the values convert directly to the std::int64_t that catalogObjectType returns.
enum CatalogType : std::int64_t {
    planetType = 22,
    dwarfPlanetType = 23,
    minorPlanetType = 24,
    cometType = 25
};

// Uses the shortest digits that still identify each double, so centres that differ at all give
// different cache keys. The point (10.5, -3) becomes "{10.5, -3}".
QString pointText(Point p) {
    return QStringLiteral("{%1, %2}")
        .arg(QString::number(p.x, 'g', QLocale::FloatingPointShortest),
             QString::number(p.y, 'g', QLocale::FloatingPointShortest));
}

// Runs on several threads at once from the constructor, so it must touch nothing but its argument
// and its locals.
CatalogObject catalogObjectFromBody(const NLAObject& body) {
    const QString name = body.names().value(0);
    CatalogObject object;
    CatalogObjectIdentifier id(CatalogObjectIdentifier::SolarSystemBody, 0);
    id.setName(name);
    object.setIdentifiers({id});
    // The name goes in with the type because dwarf planets are told apart by name alone.
    object.setType(SolarSystemCatalog::catalogObjectType(body.type(), name));
    object.setRa(body.ra());
    object.setDec(body.dec());
    object.setVmag(body.vmag());
    return object;
}

// A missing identifier and an identifier without a name both come back as an empty string, so
// callers need no null check.
QString nameOf(const CatalogObject& object) {
    const CatalogObjectIdentifier* id = object.identifier();
    return id ? id->name().value_or(QString()) : QString();
}

// The solar-system names the name matching searches: (short name, full name) for the planets,
// the numbered asteroids and the comets of the minor-planet information lists. Built once per
// set of lists (the lists themselves are read once per process; tests that reset them get a
// list of the new ones).
struct SolarSystemNames {
    // Both lists are kept to recognise later whether NLAMPC still returns the same ones. Owning
    // them also stops a new list from reusing the old address, which would defeat that comparison.
    std::shared_ptr<const std::vector<NLAMPC>> asteroids;
    std::shared_ptr<const std::vector<NLAMPC>> comets;
    std::vector<std::pair<QString, QString>> pairs;
};

std::shared_ptr<const SolarSystemNames>
buildSolarSystemNames(std::shared_ptr<const std::vector<NLAMPC>> asteroids,
                      std::shared_ptr<const std::vector<NLAMPC>> comets) {
    auto names = std::make_shared<SolarSystemNames>();
    // Number 3 is left out. A planet has no designation to strip, so both halves of its pair are
    // the same name.
    for (int body : {1, 2, 4, 5, 6, 7, 8, 9})
        names->pairs.emplace_back(NLAObject::planetName(body), NLAObject::planetName(body));
    // "(1) Ceres" is stored as the pair "Ceres" and "(1) Ceres". Asteroids without a leading
    // number in parentheses do not match and are left out.
    const QRegularExpression numbered(QStringLiteral("^\\(\\d+\\)\\s*(.*)$"),
                                      QRegularExpression::CaseInsensitiveOption);
    for (const NLAMPC& asteroid : *asteroids)
        if (const auto match = numbered.match(asteroid.name()); match.hasMatch())
            names->pairs.emplace_back(match.captured(1), asteroid.name());
    // Takes a closing parenthesised part or else a final run of two or more letters and hyphens:
    // "C/1995 O1 (Hale-Bopp)" gives "Hale-Bopp" and "1P/Halley" gives "Halley". A name that ends
    // in a digit is skipped.
    const QRegularExpression cometName(QStringLiteral("\\(.+\\)$|[-A-Za-z]{2,}$"),
                                       QRegularExpression::CaseInsensitiveOption);
    for (const NLAMPC& comet : *comets) {
        if (const auto match = cometName.match(comet.name()); match.hasMatch()) {
            QString shortName = match.captured(0);
            shortName.remove(u'(').remove(u')');
            names->pairs.emplace_back(shortName, comet.name());
        }
    }
    // Moved only after the loops above, which still read through these pointers.
    names->asteroids = std::move(asteroids);
    names->comets = std::move(comets);
    return names;
}

std::shared_ptr<const SolarSystemNames> solarSystemNames() {
    static UnfairLock lock;
    static std::shared_ptr<const SolarSystemNames> names;
    // Fetched before the lock is taken, so loading the lists does not happen under it.
    auto asteroids = NLAMPC::asteroids();
    auto comets = NLAMPC::comets();
    std::lock_guard guard(lock);
    // Compares pointers, not contents. A rebuild happens under the lock, so threads arriving
    // meanwhile wait and then share its result.
    if (!names || names->asteroids != asteroids || names->comets != comets)
        names = buildSolarSystemNames(std::move(asteroids), std::move(comets));
    return names;
}

} // namespace

// ---- Name matching ----

QStringList CatalogObject::findMatchingSolarSystemCatalogObjectNames(const QString& text) {
    const auto names = solarSystemNames();
    QStringList found;
    // Part of the short name is enough, but the full name must match whole: "cer" and "(1) ceres"
    // both find "(1) Ceres", while "(1)" does not.
    for (const auto& [shortName, fullName] : names->pairs)
        if (shortName.contains(text, Qt::CaseInsensitive) || fullName.compare(text, Qt::CaseInsensitive) == 0)
            found << fullName;
    return found;
}

// ---- Making catalogs ----

SolarSystemCatalog::Cache& SolarSystemCatalog::cache() {
    // Kept until the program ends, never destroyed: a thread may still use it during exit.
    static Cache* shared = [] {
        auto* made = new Cache();
        made->setName(QStringLiteral("SolarSystemCatalog"));
        made->setCountLimit(kCacheLimit);
        return made;
    }();
    return *shared;
}

QString SolarSystemCatalog::cacheKey(const QDateTime& date, Point center, double r, double magnitudeLimit) {
    // An invalid date becomes NaN, so invalid dates share the same date part in the key.
    const double seconds =
        date.isValid() ? double(date.toMSecsSinceEpoch()) / 1000 : std::numeric_limits<double>::quiet_NaN();
    // For 1500 ms after the epoch, centre (10.5, -3), radius 2 and limit 18 the key is
    // "1.500000_{10.5, -3}_2.000000_18.000000". Radius and limit count to six decimals.
    return QString::asprintf("%f_", seconds) + pointText(center) +
           QString::asprintf("_%f_%f", r, magnitudeLimit);
}

std::shared_ptr<const SolarSystemCatalog>
SolarSystemCatalog::catalogWithDate(const QDateTime& date, Point center, double r, double magnitudeLimit) {
    devlog::Signpost signpost(devlog::Subsystem::WCS, kCategory, "catalogWithDate");
    const QString key = cacheKey(date, center, r, magnitudeLimit);
    if (auto cached = cache().objectForKey(key))
        return cached;
    // The key holds no site, so only catalogs made with this fixed zero site may enter the cache.
    auto catalog =
        std::make_shared<const SolarSystemCatalog>(date, center, r, magnitudeLimit, 0, 0, 0, false);
    cache().setObject(catalog, key);
    return catalog;
}

std::shared_ptr<const SolarSystemCatalog>
SolarSystemCatalog::catalogWithDate(const QDateTime& date, Point center, double r, double magnitudeLimit,
                                    double longitude, double latitude, double altitude) {
    return std::make_shared<const SolarSystemCatalog>(date, center, r, magnitudeLimit, longitude, latitude,
                                                      altitude, true);
}

SolarSystemCatalog::SolarSystemCatalog(const QDateTime& date, Point center, double r, double magnitudeLimit,
                                       double longitude, double latitude, double altitude, bool isLocal)
    : m_jd(astronomy::jd(date)), m_jdtt(astronomy::jde(date)), m_isLocal(isLocal), m_longitude(longitude),
      m_latitude(latitude), m_altitude(altitude) {
    // These vectors own the bodies that the pointers below refer to, so they must stay unchanged
    // until the conversion ends. Their order here sets the catalog order.
    const std::vector<NLAObject> groups[] = {NLAObject::planetsAround(center, r, m_jdtt, magnitudeLimit),
                                             NLAObject::asteroidsAround(center, r, m_jdtt, magnitudeLimit),
                                             NLAObject::cometsAround(center, r, m_jdtt, magnitudeLimit)};
    std::vector<const NLAObject*> bodies;
    for (const auto& group : groups)
        for (const NLAObject& body : group)
            bodies.push_back(&body);
    // A whole-sky catalog holds thousands of bodies: they are converted in parallel runs.
    constexpr std::size_t kBodiesPerTask = 512;
    // Sized beforehand so that each run writes its own slots without a lock or a reallocation, and
    // the order is kept.
    m_objects.resize(bodies.size());
    // The division rounds up: 1000 bodies make 2 runs, 0 to 511 and 512 to 999, and no bodies make
    // none. The lambda borrows locals, so this relies on the call returning after the last run.
    dispatch::concurrentPerform((bodies.size() + kBodiesPerTask - 1) / kBodiesPerTask, [&](std::size_t run) {
        const std::size_t end = std::min(bodies.size(), (run + 1) * kBodiesPerTask);
        for (std::size_t k = run * kBodiesPerTask; k < end; ++k)
            m_objects[k] = catalogObjectFromBody(*bodies[k]);
    });
}

std::int64_t SolarSystemCatalog::catalogObjectType(std::int64_t bodyType, const QString& name) {
    switch (bodyType) {
    case NLAObject::planet:
        return name == u"Pluto" ? dwarfPlanetType : planetType;
    case NLAObject::asteroid: {
        // Compared whole and case-sensitively, number included, so the spelling must equal
        // NLAObject's.
        static const QStringList dwarfPlanets{
            QStringLiteral("(1) Ceres"), QStringLiteral("(134340) Pluto"), QStringLiteral("(136199) Eris"),
            QStringLiteral("(136108) Haumea"), QStringLiteral("(136472) Makemake")};
        return dwarfPlanets.contains(name) ? dwarfPlanetType : minorPlanetType;
    }
    case NLAObject::comet:
        return cometType;
    default:
        return 0;
    }
}

// ---- Catalog overrides ----

CatalogZone SolarSystemCatalog::zone(double, double) const {
    return {0, 0};
}

Expected<std::vector<CatalogObject>> SolarSystemCatalog::catalogObjects(CatalogZone) const {
    // Returns a copy, unlike the overload without arguments, which gives a reference to the stored
    // vector.
    return m_objects;
}

std::optional<CatalogObject>
SolarSystemCatalog::catalogObjectWithCatalogObjectIdentifier(const CatalogObjectIdentifier& id) const {
    // Only the name counts; the designation's type and number are not compared.
    const auto name = id.name();
    if (!name)
        return std::nullopt;
    return catalogObjectWithName(*name);
}

std::optional<CatalogObject> SolarSystemCatalog::catalogObjectWithName(const QString& name) const {
    // The first match wins, so on equal names a planet comes before an asteroid and an asteroid
    // before a comet.
    const auto found = std::find_if(m_objects.begin(), m_objects.end(), [&](const CatalogObject& object) {
        return nameOf(object).compare(name, Qt::CaseInsensitive) == 0;
    });
    if (found == m_objects.end())
        return std::nullopt;
    return *found;
}

std::optional<std::vector<CatalogObject>>
SolarSystemCatalog::catalogObjectsMatchingName(const QString& text) const {
    std::vector<CatalogObject> matches;
    for (const CatalogObject& object : m_objects)
        if (nameOf(object).contains(text, Qt::CaseInsensitive))
            matches.push_back(object);
    // No match is reported as an empty vector, not as nullopt.
    return matches;
}

} // namespace nl
