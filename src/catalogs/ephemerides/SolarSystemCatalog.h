#pragma once

// SolarSystemCatalog: the planets, dwarf planets, asteroids and comets near a sky position at a
// date, presented as one more catalog, so that every consumer of catalogs queries them as it
// queries the star and deep-sky catalogs. The objects are computed by NLAObject when the catalog
// is made, not read from a file.
//
// Each body becomes a CatalogObject with one designation of type 61 (solar-system body) holding
// its name; type 22 (planet), 23 (dwarf planet: the planet "Pluto" and the asteroids "(1) Ceres",
// "(134340) Pluto", "(136199) Eris", "(136108) Haumea", "(136472) Makemake"), 24 (minor planet)
// or 25 (comet); right ascension (as NLAObject gives it, in (−180, 180]), declination and V
// magnitude. Objects are kept planets first, then asteroids, then comets, each in NLAObject's
// order. Positions are geocentric (the Earth-Moon barycentre) also for catalogs made for a site;
// the site is only stored.
//
// The catalog has no file: it is one zone covering the whole sky, so the inherited radius and
// rectangle queries see every body in that zone and apply their own position, bounds and
// magnitude tests. Lookups go by the body's name instead of designation indexes.
//
// Catalogs for the same date, centre, radius and limit are shared through a process-wide LRU
// cache ("SolarSystemCatalog", 100 entries) keyed by "%f_%@_%f_%f": the date's seconds since
// 1970-01-01 UTC, the centre as "{x, y}", the radius and the limit. Two threads missing the same
// key both compute a catalog and the one stored last stays. A catalog never changes once made and
// may be read from any thread.

#include "catalogs/Catalog.h"
#include "foundation/math/Geometry.h"
#include "foundation/containers/NLFLRUCache.h"

#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>

namespace nl {

class SolarSystemCatalog : public Catalog {
public:
    using Cache = NLFLRUCache<QString, const SolarSystemCatalog>;

    // The shared geocentric catalog for the key of these values: the cached one, or a new one
    // (not local, site 0) stored in the cache. `center` is (right ascension, declination) in
    // degrees, `r` the radius in degrees.
    static std::shared_ptr<const SolarSystemCatalog> catalogWithDate(const QDateTime& date, Point center,
                                                                     double r, double magnitudeLimit);
    // A new catalog for an observing site (degrees, metres); never cached.
    static std::shared_ptr<const SolarSystemCatalog> catalogWithDate(const QDateTime& date, Point center,
                                                                     double r, double magnitudeLimit,
                                                                     double longitude, double latitude,
                                                                     double altitude);

    // Computes the bodies within `r` of `center` at the date with V ≤ the limit (unknown
    // magnitudes too for a limit of 18 or more).
    SolarSystemCatalog(const QDateTime& date, Point center, double r, double magnitudeLimit, double longitude,
                       double latitude, double altitude, bool isLocal);

    // The process-wide cache of the shared catalogs.
    static Cache& cache();
    // The cache key of these values.
    static QString cacheKey(const QDateTime& date, Point center, double r, double magnitudeLimit);

    // Julian date (UTC) and Julian Ephemeris Date of the catalog's date.
    double jd() const { return m_jd; }
    double jdtt() const { return m_jdtt; }
    bool isLocal() const { return m_isLocal; }
    double longitude() const { return m_longitude; }
    double latitude() const { return m_latitude; }
    double altitude() const { return m_altitude; }
    // Every body found, in catalog order.
    const std::vector<CatalogObject>& catalogObjects() const { return m_objects; }

    // The catalog type of a body of NLAObject's `type` (1 planet, 3 asteroid, 4 comet) and name.
    static std::int64_t catalogObjectType(std::int64_t bodyType, const QString& name);

    // One zone, (0, 0), for every position.
    CatalogZone zone(double spd, double ra) const override;
    using Catalog::catalogObjects;
    // Every body, whatever the zone.
    [[nodiscard]] Expected<std::vector<CatalogObject>> catalogObjects(CatalogZone zone) const override;
    // The body named by the designation's name (as catalogObjectWithName).
    std::optional<CatalogObject>
    catalogObjectWithCatalogObjectIdentifier(const CatalogObjectIdentifier& id) const override;
    // The first body whose name equals the text, ignoring case.
    std::optional<CatalogObject> catalogObjectWithName(const QString& name) const override;
    // Every body whose name contains the text, ignoring case; empty when none does.
    std::optional<std::vector<CatalogObject>> catalogObjectsMatchingName(const QString& text) const override;

private:
    double m_jd = 0;
    double m_jdtt = 0;
    bool m_isLocal = false;
    double m_longitude = 0;
    double m_latitude = 0;
    double m_altitude = 0;
    std::vector<CatalogObject> m_objects;
};

} // namespace nl
