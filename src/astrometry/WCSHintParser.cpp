/*
 * Turns typed text and the stored data of versions into sky positions, sorted and free of repeated
 * positions. HintsFromString() reads a text as coordinates and also looks it up by name in
 * catalogs, falling back to solar-system bodies at a given date. parse() runs it for each version
 * and once more without a date, adds the coordinates the versions already hold, then sorts and
 * merges. The merge compares neighbours only, so it relies on the sort before it.
 */
#include "astrometry/WCSHintParser.h"

#include "astrometry/WCS.h"
#include "catalogs/CatalogObject.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "catalogs/Constellation.h"
#include "catalogs/ephemerides/SolarSystemCatalog.h"
#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/RightAscensionFormatter.h"

#include <algorithm>

#include <QRegularExpression>

namespace nl {

namespace {

// Caps the exact-name search and the solar-system search; the matching pass at the end of
// HintsFromString() is not limited by it.
constexpr std::size_t kMaximumFound = 10;

void enumerate(const CatalogContainer::ContainerList* catalogs, const CatalogContainer::CatalogBlock& block) {
    if (catalogs)
        CatalogContainer::enumerateCatalogs(*catalogs, block);
    else
        CatalogContainer::enumerateCatalogs(block);
}

// The right ascension formatter gets the whole text, the declination formatter the part from the
// first sign on: "10 20 30 -5 0 0" gives it "-5 0 0". Text without a sign yields no hint. Digits
// directly followed by letters, as in "3C273", count as a designation even if they read as a right
// ascension.
std::optional<WCSHint> coordinateHint(const QString& text) {
    static thread_local const QRegularExpression designation(QStringLiteral("^\\d+[A-Za-z]+"));
    QVariant ra;
    if (!RightAscensionFormatter().getObjectValue(ra, text) || designation.match(text).hasMatch())
        return std::nullopt;
    const qsizetype sign = text.indexOf(QRegularExpression(QStringLiteral("[+-]")));
    if (sign < 0)
        return std::nullopt;
    QVariant dec;
    if (!DeclinationFormatter().getObjectValue(dec, text.mid(sign)))
        return std::nullopt;
    return WCSHint{ra.toDouble(), dec.toDouble(), text, nullptr};
}

void addObjectHints(const std::vector<CatalogObject>& objects, std::vector<WCSHint>& hints) {
    for (const CatalogObject& object : objects) {
        WCSHint hint{object.ra(), object.dec(), std::nullopt, nullptr};
        if (const CatalogObjectIdentifier* id = object.identifier())
            hint.name = id->name();
        // Equality covers the name too, so one position under two names stays as two hints here.
        if (std::find(hints.begin(), hints.end(), hint) == hints.end())
            hints.push_back(std::move(hint));
    }
}

// Names compare ignoring case; a hint without a name sorts before one with a name.
int compareNames(const std::optional<QString>& a, const std::optional<QString>& b) {
    // No name against a name gives 0 - 1 = -1; two missing names give 0.
    if (!a || !b)
        return int(bool(a)) - int(bool(b));
    return QString::compare(*a, *b, Qt::CaseInsensitive);
}

// The version takes no part, so hints that differ only in version tie and keep their order in the
// stable sort.
bool hintLess(const WCSHint& a, const WCSHint& b) {
    if (a.rightAscension != b.rightAscension)
        return a.rightAscension < b.rightAscension;
    if (a.declination != b.declination)
        return a.declination < b.declination;
    return compareNames(a.name, b.name) < 0;
}

} // namespace

std::vector<WCSHint> HintsFromString(const QString& text, const std::optional<QDateTime>& date,
                                     const CatalogContainer::ContainerList* catalogs) {
    std::vector<WCSHint> hints;
    if (auto hint = coordinateHint(text))
        hints.push_back(std::move(*hint));

    QString name = text;
    std::int32_t code = Constellation::codeForName(text);
    if (code < 1)
        code = Constellation::codeForAbbreviation(text);
    // A constellation is searched by its alpha star: "Orion" becomes "alpha Ori". The later
    // searches use this name as well, not the typed text.
    if (code >= 1)
        name = QStringLiteral("alpha %1").arg(Constellation::abbreviationWithCode(code));

    std::vector<CatalogObject> found;
    enumerate(catalogs, [&](const std::shared_ptr<Catalog>& catalog, bool& stop) {
        if (auto object = catalog->catalogObjectWithName(name))
            found.push_back(std::move(*object));
        // Each catalog adds at most one object, so the count is checked after each one.
        stop = found.size() >= kMaximumFound;
    });

    // Any catalog that knows the name settles it; only unknown names are tried as bodies.
    if (date && date->isValid() && found.empty()) {
        const auto solarSystem = SolarSystemCatalog::catalogWithDate(*date, Point{0, 0}, 360, 100);
        if (solarSystem) {
            for (const QString& body : CatalogObject::findMatchingSolarSystemCatalogObjectNames(name)) {
                if (found.size() >= kMaximumFound)
                    break;
                const auto id =
                    CatalogObjectIdentifier::withName(CatalogObjectIdentifier::SolarSystemBody, body);
                if (!id)
                    continue;
                if (auto object = solarSystem->catalogObjectWithCatalogObjectIdentifier(*id))
                    found.push_back(std::move(*object));
            }
        }
    }

    // Runs whatever was found before; an object that turns up again with the same name and
    // position is dropped by addObjectHints().
    enumerate(catalogs, [&](const std::shared_ptr<Catalog>& catalog, bool&) {
        if (catalog->objectType() != 0 || catalog->primaryFieldType() != (std::uint64_t(1) << 29))
            return;
        if (auto objects = catalog->catalogObjectsMatchingName(name))
            found.insert(found.end(), objects->begin(), objects->end());
    });

    addObjectHints(found, hints);
    // Solar-system bodies come in (−180, 180], coordinates as typed: every hint in [0, 360).
    for (WCSHint& hint : hints)
        hint.rightAscension = WCS::normalizeRightAscension(hint.rightAscension);
    return hints;
}

std::vector<WCSHint> WCSHintParser::parse() const {
    std::vector<WCSHint> hints;
    // The version is set and the angle normalized before the comparison, so -10 and 350 degrees
    // count as equal, while the same position for two versions is kept twice until the merge.
    const auto add = [&hints](std::vector<WCSHint> more,
                              const std::shared_ptr<const WCSHintVersion>& version) {
        for (WCSHint& hint : more) {
            hint.version = version;
            hint.rightAscension = WCS::normalizeRightAscension(hint.rightAscension);
            if (std::find(hints.begin(), hints.end(), hint) == hints.end())
                hints.push_back(std::move(hint));
        }
    };

    for (const auto& version : m_versions) {
        if (!version)
            continue;
        // The typed text is parsed again for each version because a solar-system body's position
        // depends on the exposure date.
        const std::optional<QDateTime> date = version->exposureDate();
        if (m_hint)
            add(HintsFromString(*m_hint, date, m_catalogs), version);

        std::optional<QString> name = version->name();
        double ra = version->rightAscension();
        double dec = version->declination();
        // Each field falls back to the master on its own, so a version may keep its right
        // ascension and take only the declination from there.
        if (const auto master = version->masterVersion()) {
            if (!name)
                name = master->name();
            if (ra == kUnset)
                ra = master->rightAscension();
            if (dec == kUnset)
                dec = master->declination();
        }
        // The name is looked up only when a coordinate is still unset; otherwise it just labels
        // the position.
        if (ra != kUnset && dec != kUnset)
            add({WCSHint{ra, dec, name, nullptr}}, version);
        else if (name)
            add(HintsFromString(*name, date, m_catalogs), version);
    }
    // This pass also serves an empty version list. Having no date, it finds no solar-system
    // bodies.
    if (m_hint)
        add(HintsFromString(*m_hint, std::nullopt, m_catalogs), nullptr);

    // Equal positions become one hint for every version: the one that sorts first survives, so
    // the outcome never depends on the order in which the hints were found.
    hints = sortHints(std::move(hints));
    std::vector<WCSHint> merged;
    for (WCSHint& hint : hints) {
        // The comparison is exact, without tolerance. A typed name that a catalog resolves comes
        // from the dated and the undated pass alike, so its version is cleared here. A body found
        // only at one version's date keeps that version.
        if (!merged.empty() && merged.back().rightAscension == hint.rightAscension &&
            merged.back().declination == hint.declination) {
            merged.back().version = nullptr;
            continue;
        }
        merged.push_back(std::move(hint));
    }
    return merged;
}

std::vector<WCSHint> WCSHintParser::sortHints(std::vector<WCSHint> hints) {
    std::stable_sort(hints.begin(), hints.end(), hintLess);
    return hints;
}

// Equal means position, name and version together; unlike parse(), this does not merge hints that
// share only a position. Repeats already within the first list stay.
std::vector<WCSHint> WCSHintParser::unionOfHints(std::vector<WCSHint> first,
                                                 const std::vector<WCSHint>& second) {
    for (const WCSHint& hint : second)
        if (std::find(first.begin(), first.end(), hint) == first.end())
            first.push_back(hint);
    return sortHints(std::move(first));
}

} // namespace nl
