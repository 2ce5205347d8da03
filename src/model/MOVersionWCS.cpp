// A version's plate solution and what follows from it: the sky position, pixel scale, position
// angle and constellation stored on the version, and the automatic tags of what lies in the field.
//
// Everything that only needs the WCS, the catalogs or the ephemerides (conversions, queries, the
// solar-system bodies) runs on the calling thread; the model is read and written only inside
// performAndWait on the version's context, once for the solution and once per group of tags, so an
// import worker or a solver's completion never holds a context while it reads catalog files. The
// tags themselves are found or made in the root context (see addTags).

#include "astrometry/SolutionFrame.h"
#include "astrometry/WCS.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/CatalogObject.h"
#include "catalogs/Constellation.h"
#include "catalogs/ephemerides/SolarSystemCatalog.h"
#include "model/LibrarySchema.h"
#include "model/ModelDefaults.h"
#include "model/VersionSolution.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"
#include "platform/graph/Context.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <unordered_set>
#include <utility>

namespace nl {

namespace {

const char* const wcsCategory = "MOVersionWCS";

constexpr double kNoMagnitude = CatalogObject::kUnknownMagnitude;
// Automatic tags are of this tag type.
constexpr int kAutomaticTag = 1;
const QString constellationTagName = QStringLiteral("Constellation");
// The minor-planet entry of Pluto repeats the body that the planetary theory already gives.
const QString minorPlanetPluto = QStringLiteral("(134340) Pluto");

// What one object adds: the parent tag named after its type and the designations below it.
struct ObjectTags {
    QString parent;
    QStringList names;
};

// Catalogs ordered by Gaia DR2 source ids or Tycho numbers hold only stars: never tagged.
bool isStarCatalog(std::uint64_t primaryFieldType) {
    return primaryFieldType == (1u << CatalogObjectIdentifier::GaiaDR2) ||
           primaryFieldType == (1u << CatalogObjectIdentifier::Tycho);
}

// Catalogs whose primary designation is M, NGC or IC: their objects are tagged at any magnitude.
bool isMajorDeepSkyCatalog(std::uint64_t primaryFieldType) {
    return primaryFieldType == (1u << CatalogObjectIdentifier::Messier) ||
           primaryFieldType == (1u << CatalogObjectIdentifier::NGC) ||
           primaryFieldType == (1u << CatalogObjectIdentifier::IC);
}

// Whether an object of a catalog passes the magnitude test: V, or R when V is unknown, at most
// the limit (an unreadable magnitude passes too); any object of the major deep-sky catalogs; an
// object without V and R when the limit reaches 18.
bool passesMagnitudeLimit(const CatalogObject& object, std::uint64_t primaryFieldType, double limit) {
    const double m = object.vmag() == kNoMagnitude ? object.rmag() : object.vmag();
    return !(m > limit) || isMajorDeepSkyCatalog(primaryFieldType) || (m == kNoMagnitude && limit >= 18);
}

// Survey numbers of single stars (Gaia DR2, Tycho, HIP) label no tag.
bool isTaggedDesignation(const CatalogObjectIdentifier& identifier) {
    switch (identifier.identifierType()) {
    case CatalogObjectIdentifier::GaiaDR2:
    case CatalogObjectIdentifier::Tycho:
    case CatalogObjectIdentifier::HIP:
        return false;
    default:
        return true;
    }
}

// The parent tag and the designations of an object that becomes tags; none for a type without a
// tag name (stars among them).
std::optional<ObjectTags> tagsOfObject(const CatalogObject& object) {
    ObjectTags tags{CatalogObject::tagNameForType(object.type()), {}};
    if (tags.parent.isEmpty())
        return std::nullopt;
    for (const CatalogObjectIdentifier& identifier : object.identifiers()) {
        if (!isTaggedDesignation(identifier))
            continue;
        const std::optional<QString> name = identifier.name();
        if (name && !name->isEmpty() && !tags.names.contains(*name))
            tags.names << *name;
    }
    return tags;
}

// Finds or makes the tags of one group in the root context and places them in the tree. On the
// root's queue; the IDs it collects are then given to the version in its own context.
class TagSet {
public:
    explicit TagSet(graph::ContextPtr root) : m_root(std::move(root)) {}

    // The version tag of that name, looked up once per group; never created.
    std::shared_ptr<MOVersionTag> parentTag(const QString& name) {
        const auto found = m_parents.find(name);
        if (found != m_parents.end())
            return found->second;
        return m_parents[name] = MOVersionTag::tagWithName(name, m_root);
    }

    // The parent and, below it, one automatic tag per name (an existing tag of the name moves
    // there, unless that would make it its own ancestor).
    void add(const std::shared_ptr<MOVersionTag>& parent, const QStringList& names) {
        if (!parent)
            return;
        insert(parent);
        for (const QString& name : names) {
            const auto tags = MOVersionTag::tagWithNames({name}, m_root, kAutomaticTag);
            if (tags.empty() || !tags.front())
                continue;
            tags.front()->setParent(parent);
            insert(tags.front());
        }
    }
    // One automatic tag per name below the parent, without the parent itself (the constellation).
    void addChildren(const std::shared_ptr<MOVersionTag>& parent, const QStringList& names) {
        if (!parent)
            return;
        for (const QString& name : names) {
            const auto tags = MOVersionTag::tagWithNames({name}, m_root, kAutomaticTag);
            if (tags.empty() || !tags.front())
                continue;
            parent->addToChildren(tags.front());
            insert(tags.front());
        }
    }

    // The tags the version receives, in the order they were met.
    std::vector<graph::ObjectID> takeIDs() { return std::exchange(m_ids, {}); }

private:
    void insert(const std::shared_ptr<MOVersionTag>& tag) {
        if (m_seen.insert(tag->objectID()).second)
            m_ids.push_back(tag->objectID());
    }

    graph::ContextPtr m_root;
    std::map<QString, std::shared_ptr<MOVersionTag>> m_parents;
    std::vector<graph::ObjectID> m_ids;
    std::unordered_set<graph::ObjectID> m_seen;
};

// The context at the top of the chain: the one whose pending objects every context below it sees.
graph::ContextPtr rootOf(graph::ContextPtr context) {
    while (context->parent())
        context = context->parent();
    return context;
}

// Automatic tags are found or made in the root context, inside one block on its queue, and only
// then given to the version in its own context (by ID; a tag made there is visible below it at
// once). Import workers each have a private child context: if each looked up and made its tags
// in its own context, none would see the others' new tags and every worker would add its own
// "Leo" when they save. The root's queue runs one block at a time, so the lookup and the insertion
// cannot interleave. Waiting on the root from the version's context is a child waiting on an
// ancestor, which the thread rules allow.
void addTags(MOVersion& version, const graph::ContextPtr& context,
             const std::function<void(TagSet&)>& place) {
    const graph::ContextPtr root = rootOf(context);
    std::vector<graph::ObjectID> ids;
    root->performAndWait([&] {
        TagSet set(root);
        place(set);
        ids = set.takeIDs();
    });
    if (ids.empty())
        return;
    context->performAndWait([&] {
        for (const graph::ObjectID& id : ids)
            if (auto tag = std::dynamic_pointer_cast<MOVersionTag>(context->objectWithID(id)))
                version.addToTags(tag);
    });
}

void addObjectTags(MOVersion& version, const graph::ContextPtr& context,
                   const std::vector<ObjectTags>& objects) {
    if (objects.empty())
        return;
    addTags(version, context, [&](TagSet& set) {
        for (const ObjectTags& object : objects)
            set.add(set.parentTag(object.parent), object.names);
    });
}

graph::ContextPtr contextOf(const MOVersion& version) {
    graph::ContextPtr context = version.managedObjectContext();
    if (!context)
        devlog::error(devlog::Subsystem::Nightloom, wcsCategory,
                      QStringLiteral("A version without context cannot store a plate solution"));
    return context;
}

} // namespace

double MOVersion::tagMagnitudeLimit() {
    const auto defaults = UserDefaults::standard();
    if (!defaults->objectForKey(modeldefaults::tagMagnitudeLimitKey).isValid())
        return modeldefaults::defaultTagMagnitudeLimit;
    return defaults->doubleForKey(modeldefaults::tagMagnitudeLimitKey);
}

void MOVersion::updateWCSAttributes(const WCS& wcs, Rect bounds) {
    updateWCSAttributes(wcs, bounds, tagMagnitudeLimit());
}

namespace {

// What updateWCSAttributes stores from a solution besides its text.
struct SolutionAttributes {
    Point centre;
    Size scale;
    // The direction of south seen from the reference pixel.
    std::optional<double> positionAngle;
    int constellation = 0;
};

SolutionAttributes solutionAttributes(const WCS& wcs) {
    SolutionAttributes values;
    values.centre = wcs.fiducialWorldPoint();
    values.scale = wcs.pixelScaleSize();
    values.positionAngle = southPositionAngle(wcs, wcs.fiducialPixelPoint(), values.centre);
    const QString abbreviation = Constellation::abbreviationForRA(values.centre.x, values.centre.y, 2000.0);
    values.constellation = abbreviation.isEmpty() ? 0 : Constellation::codeForAbbreviation(abbreviation);
    return values;
}

} // namespace

void MOVersion::removeWCS() {
    const graph::ContextPtr context = contextOf(*this);
    QString text;
    const auto readText = [&] { text = wcs(); };
    context ? context->performAndWait(readText) : readText();
    if (text.isEmpty())
        return;
    // Outside the context: what the solution gave.
    const auto solution = WCS::initWithString(text);
    const std::optional<SolutionAttributes> given =
        solution ? std::optional(solutionAttributes(*solution)) : std::nullopt;
    constexpr double unset = -999;
    // The stored text gives the values back to its own precision.
    const auto same = [](double stored, double given) {
        return std::abs(stored - given) <= 1e-9 * std::max(1.0, std::abs(given));
    };
    const auto clear = [&] {
        setWcs(QString());
        if (!given)
            return;
        if (same(rightAscension(), given->centre.x) && same(declination(), given->centre.y)) {
            setRightAscension(unset);
            setDeclination(unset);
        }
        if (given->positionAngle && same(positionAngle(), *given->positionAngle))
            setPositionAngle(unset);
        if (given->scale != Size{} && same(pixelScaleWidth(), given->scale.width) &&
            same(pixelScaleHeight(), given->scale.height)) {
            setPixelScaleWidth(unset);
            setPixelScaleHeight(unset);
        }
        if (given->constellation != 0 && constellation() == given->constellation)
            setConstellation(0);
    };
    context ? context->performAndWait(clear) : clear();
}

void MOVersion::updateWCSAttributes(const WCS& wcs, Rect bounds, double magnitudeLimit,
                                    const CatalogList* catalogs) {
    const graph::ContextPtr context = contextOf(*this);
    if (!context)
        return;

    // Outside the context: everything the WCS and the constellation table give. Every solution
    // stored here describes the master's pixels, and its text says so.
    const QString text = masterFrameText(wcs);
    const SolutionAttributes values = solutionAttributes(wcs);

    context->performAndWait([&] {
        setWcs(text);
        setRightAscension(values.centre.x);
        setDeclination(values.centre.y);
        if (values.positionAngle)
            setPositionAngle(*values.positionAngle);
        if (values.scale != Size{}) {
            // Each component only when it differs (NaN always does), as the pixel-scale setter
            // writes sizes.
            if (!(pixelScaleWidth() == values.scale.width))
                setPixelScaleWidth(values.scale.width);
            if (!(pixelScaleHeight() == values.scale.height))
                setPixelScaleHeight(values.scale.height);
        }
        if (values.constellation != 0)
            setConstellation(values.constellation);
    });

    updateAutoTags(wcs, bounds, magnitudeLimit, catalogs);
}

void MOVersion::updateAutoTags(const WCS& wcs, Rect bounds, double magnitudeLimit,
                               const CatalogList* catalogs) {
    const graph::ContextPtr context = contextOf(*this);
    if (!context)
        return;

    // The constellation of the reference position, below "Constellation".
    const Point centre = wcs.fiducialWorldPoint();
    const QString abbreviation = Constellation::abbreviationForRA(centre.x, centre.y, 2000.0);
    if (!abbreviation.isEmpty())
        addTags(*this, context,
                [&](TagSet& set) { set.addChildren(set.parentTag(constellationTagName), {abbreviation}); });

    // Catalog objects in the bounds, catalog by catalog in the list's order.
    bool cancelled = false;
    const CatalogContainer::CatalogBlock visit = [&](const std::shared_ptr<Catalog>& catalog, bool& stop) {
        const std::uint64_t primary = catalog->primaryFieldType();
        if (isStarCatalog(primary))
            return;
        const Expected<std::vector<CatalogObject>> found = catalog->catalogObjectsWithBounds(bounds, wcs);
        if (!found) {
            if (found.error().isCancelled()) {
                cancelled = stop = true;
                return;
            }
            devlog::error(devlog::Subsystem::Nightloom, wcsCategory,
                          QStringLiteral("Catalog query for automatic tags failed: %1")
                              .arg(found.error().localizedDescription()));
            return;
        }
        std::vector<ObjectTags> objects;
        for (const CatalogObject& object : *found) {
            if (!passesMagnitudeLimit(object, primary, magnitudeLimit))
                continue;
            if (auto tags = tagsOfObject(object))
                objects.push_back(std::move(*tags));
        }
        addObjectTags(*this, context, objects);
    };
    if (catalogs)
        CatalogContainer::enumerateCatalogs(*catalogs, visit);
    else
        CatalogContainer::enumerateCatalogs(visit);
    if (cancelled)
        return;

    // Solar-system bodies at the exposure date, within half the diagonal of the bounds.
    QDateTime date;
    context->performAndWait([&] { date = exposureDate(); });
    if (!date.isValid())
        return;
    const Size scale = wcs.pixelScaleSize();
    const double radius =
        0.5 * std::hypot(scale.width, scale.height) * std::hypot(bounds.size.width, bounds.size.height);
    const auto solarSystem = SolarSystemCatalog::catalogWithDate(date, centre, radius, magnitudeLimit);
    if (!solarSystem)
        return;
    const Expected<std::vector<CatalogObject>> bodies = solarSystem->catalogObjectsWithBounds(bounds, wcs);
    if (!bodies) {
        if (!bodies.error().isCancelled())
            devlog::error(devlog::Subsystem::Nightloom, wcsCategory,
                          QStringLiteral("Solar-system query for automatic tags failed: %1")
                              .arg(bodies.error().localizedDescription()));
        return;
    }
    std::vector<ObjectTags> objects;
    for (const CatalogObject& body : *bodies) {
        const CatalogObjectIdentifier* identifier = body.identifier();
        const std::optional<QString> name = identifier ? identifier->name() : std::nullopt;
        if (!name || name->isEmpty() || *name == minorPlanetPluto)
            continue;
        const QString parent = CatalogObject::tagNameForType(body.type());
        if (!parent.isEmpty())
            objects.push_back({parent, {*name}});
    }
    addObjectTags(*this, context, objects);
}

} // namespace nl
