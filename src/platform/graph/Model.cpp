/*
 * Builds the object model in two steps: chained calls declare entities with their properties,
 * derived keys and indexes by name, then finalize() checks them and turns the names into pointers
 * and indexes. Lookups by name and index depend on those results, so they give nothing useful
 * before finalize() has succeeded, and declarations must come before it because the setters assert
 * that the entity is not frozen. A model can also be written out as JSON and rebuilt from it; the
 * rebuilt one goes through the same finalize(). AttributeDescription::canonical() brings default
 * values, and any other value given to it, to one QVariant type per attribute type.
 */
#include "platform/graph/Model.h"

#include "platform/graph/ManagedObject.h"

#include <cassert>
#include <cmath>
#include <limits>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

namespace nl::graph {

namespace {

// Indexed by the integer value of AttributeType, so the order must follow that enum. The names go
// into the model description and are matched again by fromDescription(), so renaming one makes
// descriptions already written unreadable. A new type also needs the loop bound of 8 there raised.
const char* const typeNames[] = {"bool", "int16", "int32", "int64", "double", "string", "date", "blob"};
// Indexed by the integer value of DeleteRule and read back by fromDescription(), whose loop bound
// of 3 must match.
const char* const ruleNames[] = {"nullify", "cascade", "deny"};

Error modelError(const QString& text) {
    return GraphError::make(GraphError::invalidModel, QStringLiteral("Invalid object model: %1").arg(text));
}

} // namespace

QString attributeTypeName(AttributeType type) {
    return QString::fromLatin1(typeNames[static_cast<int>(type)]);
}

// Works in two passes: the first switch returns a value that is already in canonical form without
// converting it, the second converts everything else. A refused value and an absent one both come
// back as an invalid QVariant; the difference shows only in ok, which may be null.
QVariant AttributeDescription::canonical(const QVariant& value, bool* ok) const {
    if (ok)
        *ok = true;
    // Absent is a legal value for every type, so ok stays true here.
    if (!value.isValid() || value.isNull())
        return {};
    // Values that already have the canonical type pass as they are.
    const int id = value.typeId();
    switch (type) {
    case AttributeType::Boolean:
        if (id == QMetaType::Bool)
            return value;
        break;
    case AttributeType::Integer64:
        if (id == QMetaType::LongLong)
            return value;
        break;
    // The type alone is not enough here: all integer widths are held as 64-bit values. 3000000000
    // leaves this switch and is refused by the range check below.
    case AttributeType::Integer32:
        if (id == QMetaType::LongLong) {
            const qint64 v = *static_cast<const qint64*>(value.constData());
            if (v >= std::numeric_limits<qint32>::min() && v <= std::numeric_limits<qint32>::max())
                return value;
        }
        break;
    case AttributeType::Date:
        if (id == QMetaType::QDateTime) {
            const QDateTime& date = *static_cast<const QDateTime*>(value.constData());
            if (!date.isValid())
                return {}; // an invalid date is an absent one
            // A date in local time or another zone goes on to the conversion below, which keeps
            // the instant and changes the representation to UTC.
            if (date.timeSpec() == Qt::UTC)
                return value; // QDateTime holds whole milliseconds already
        }
        break;
    case AttributeType::Double:
        if (id == QMetaType::Double)
            return value;
        break;
    case AttributeType::String:
        if (id == QMetaType::QString)
            return value;
        break;
    case AttributeType::Binary:
        if (id == QMetaType::QByteArray)
            return value;
        break;
    // Integer16 has no shortcut and is range-checked in the second switch on every call.
    default:
        break;
    }
    bool converted = true;
    QVariant result;
    switch (type) {
    // No failure is reported for this type: whatever toBool() makes of the value is taken.
    case AttributeType::Boolean:
        result = value.toBool();
        break;
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64: {
        qint64 v = 0;
        if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
            const double d = value.toDouble();
            // A floating-point number must be finite and whole: 3.0 becomes 3, while 2.5, NaN and
            // infinity are refused instead of being rounded. The bound lies a little under 2^63
            // (about 9.223e18), because casting a double outside the qint64 range is undefined
            // behaviour.
            converted = std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9.2e18;
            v = converted ? static_cast<qint64>(d) : 0;
        } else {
            v = value.toLongLong(&converted);
        }
        const qint64 lo = type == AttributeType::Integer16   ? std::numeric_limits<qint16>::min()
                          : type == AttributeType::Integer32 ? std::numeric_limits<qint32>::min()
                                                             : std::numeric_limits<qint64>::min();
        const qint64 hi = type == AttributeType::Integer16   ? std::numeric_limits<qint16>::max()
                          : type == AttributeType::Integer32 ? std::numeric_limits<qint32>::max()
                                                             : std::numeric_limits<qint64>::max();
        // Out-of-range numbers are refused, not clamped: 40000 for an Integer16 fails against the
        // upper limit of 32767.
        converted = converted && v >= lo && v <= hi;
        // The result is a qint64 for all three widths, which is the type the shortcuts above look
        // for, so a value converted once passes unchanged the next time.
        result = v;
        break;
    }
    case AttributeType::Double:
        result = value.toDouble(&converted);
        break;
    case AttributeType::String:
        // canConvert() looks at the type of the value, not at its content.
        converted = value.canConvert<QString>();
        result = value.toString();
        break;
    case AttributeType::Date: {
        QDateTime date = value.toDateTime();
        converted = date.isValid();
        // Stored as whole milliseconds, so equality holds after a round trip.
        result = converted ? QDateTime::fromMSecsSinceEpoch(date.toMSecsSinceEpoch(), Qt::UTC) : QVariant();
        break;
    }
    case AttributeType::Binary:
        converted = value.canConvert<QByteArray>();
        result = value.toByteArray();
        break;
    }
    if (!converted) {
        if (ok)
            *ok = false;
        return {};
    }
    return result;
}

// Picks one of the two ends of a many-to-many relationship, so that both agree on a single join
// table. The end whose "entity.name" text sorts first owns it: of Note.tags and Tag.notes,
// Note.tags does. With <= a relationship that is its own inverse still has an owner; with < it
// would have none. Reads the inverse, so the model must be finalized.
bool RelationshipDescription::ownsJoinTable() const {
    if (!isManyToMany())
        return false;
    const QString mine = entity->name() + u'.' + name;
    const QString theirs = inverse->entity->name() + u'.' + inverse->name;
    return mine <= theirs;
}

// Gives the same name from either end: Note.tags and Tag.notes both yield nl_join_Note_tags. Meant
// for many-to-many relationships; for others neither end is the owner. Model::isValidName()
// refuses the nl_ prefix, so no entity can take such a name.
QString RelationshipDescription::joinTableName() const {
    const RelationshipDescription* owner = ownsJoinTable() ? this : inverse;
    return QStringLiteral("nl_join_%1_%2").arg(owner->entity->name(), owner->name);
}

// ---------------------------------------------------------------------------------------------

EntityDescription& EntityDescription::setParent(const QString& parent) {
    // The parent is kept as a name, because it may be declared later; Model::linkParents() looks
    // it up. An empty name makes the entity a root.
    assert(!m_frozen);
    m_parentName = parent;
    return *this;
}

EntityDescription& EntityDescription::setAbstract(bool abstract) {
    assert(!m_frozen);
    m_abstract = abstract;
    return *this;
}

// An entity without a factory of its own takes over its parent's in Model::resolveProperties().
EntityDescription& EntityDescription::setFactory(Factory factory) {
    assert(!m_frozen);
    m_factory = std::move(factory);
    return *this;
}

// Nothing is checked here: the name, its uniqueness and the fit of the default value are examined
// in Model::resolveProperties(), which also assigns the index.
EntityDescription& EntityDescription::addAttribute(const QString& name, AttributeType type,
                                                   AttributeOptions options) {
    assert(!m_frozen);
    auto attribute = std::make_unique<AttributeDescription>();
    attribute->name = name;
    attribute->type = type;
    attribute->transient = options.transient;
    attribute->indexed = options.indexed;
    attribute->defaultValue = options.defaultValue;
    // The declaring entity. Sub-entities share this same description, so for an inherited
    // attribute it points to the ancestor.
    attribute->entity = this;
    m_ownAttributes.push_back(std::move(attribute));
    return *this;
}

// Destination and inverse stay names until Model::resolveDestinationsAndKeys(), so two entities
// can refer to each other whichever is declared first. Both ends have to be declared.
EntityDescription& EntityDescription::addRelationship(const QString& name, const QString& destination,
                                                      const QString& inverse, RelationshipOptions options) {
    assert(!m_frozen);
    auto relationship = std::make_unique<RelationshipDescription>();
    relationship->name = name;
    relationship->destinationName = destination;
    relationship->inverseName = inverse;
    relationship->toMany = options.toMany;
    relationship->deleteRule = options.deleteRule;
    relationship->entity = this;
    m_ownRelationships.push_back(std::move(relationship));
    return *this;
}

// One call declares one index over the given columns, in that order. The names may also be
// inherited attributes, to-one relationships or "entity"; they are checked when the model is
// finalized.
EntityDescription& EntityDescription::addIndex(const QStringList& attributes) {
    assert(!m_frozen);
    m_indexes.push_back(attributes);
    return *this;
}

// Walks up from this entity itself, so an entity is a kind of itself. A null argument gives false.
bool EntityDescription::isKindOf(const EntityDescription* other) const {
    for (const EntityDescription* e = this; e; e = e->m_parent)
        if (e == other)
            return true;
    return false;
}

// Covers inherited attributes too, and is case-sensitive although uniqueness ignores case. Returns
// -1 for an unknown name. The index fits m_attributes and is the same in every sub-entity.
int EntityDescription::attributeIndex(const QString& name) const {
    auto it = m_attributeIndex.find(name);
    return it == m_attributeIndex.end() ? -1 : it->second;
}

int EntityDescription::relationshipIndex(const QString& name) const {
    auto it = m_relationshipIndex.find(name);
    return it == m_relationshipIndex.end() ? -1 : it->second;
}

EntityDescription& EntityDescription::addDerivedKey(DerivedKeyDescription key) {
    assert(!m_frozen);
    m_derivedKeys.push_back(std::make_unique<DerivedKeyDescription>(std::move(key)));
    return *this;
}

// Derived keys are not copied down to sub-entities as attributes are, so the lookup climbs the
// parents. The declaration nearest to this entity wins.
const DerivedKeyDescription* EntityDescription::derivedKey(const QString& name) const {
    for (const EntityDescription* e = this; e; e = e->m_parent)
        for (const auto& key : e->m_derivedKeys)
            if (key->name == name)
                return key.get();
    return nullptr;
}

// The description belongs to the entity that declared it; the pointer lasts as long as the model.
const AttributeDescription* EntityDescription::attribute(const QString& name) const {
    const int i = attributeIndex(name);
    return i < 0 ? nullptr : m_attributes[i];
}

const RelationshipDescription* EntityDescription::relationship(const QString& name) const {
    const int i = relationshipIndex(name);
    return i < 0 ? nullptr : m_relationships[i];
}

// ---------------------------------------------------------------------------------------------

Model::Model(int version) : m_version(version) {}

// Entities are held by pointer, so the returned reference and the entity pointers stored in
// properties stay valid while more entities are added. The name is checked in finalize().
EntityDescription& Model::addEntity(const QString& name) {
    assert(!m_finalized);
    m_entities.push_back(std::unique_ptr<EntityDescription>(new EntityDescription(name)));
    return *m_entities.back();
}

// Applies to entities, attributes, relationships, derived keys and joins alike. Reserved are the
// nl_ prefix, which joinTableName() uses, and the whole names "pk" and "entity", in any case: "PK"
// is refused, "entityName" passes.
bool Model::isValidName(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    if (!pattern.match(name).hasMatch())
        return false;
    if (name.startsWith(QLatin1String("nl_"), Qt::CaseInsensitive))
        return false;
    return name.compare(QLatin1String("pk"), Qt::CaseInsensitive) != 0 &&
           name.compare(QLatin1String("entity"), Qt::CaseInsensitive) != 0;
}

// SQL keywords pass isValidName(), so an attribute called "order" works as a column only when it
// is quoted. A quote inside the identifier is not doubled, hence the precondition asserted here.
QString Model::quoted(const QString& identifier) {
    // Identifiers come only from a finalized model (checked above) or from the store's own names.
    assert(!identifier.contains(u'"'));
    return u'"' + identifier + u'"';
}

// A second call on a finalized model succeeds without doing anything. After a failure the model is
// neither finalized nor frozen.
Expected<void> Model::finalize() {
    if (m_finalized)
        return {};
    // Each phase relies on the ones before it; the first failure stops the model.
    for (auto phase : {&Model::indexEntityNames, &Model::linkParents, &Model::resolveProperties,
                       &Model::resolveDestinationsAndKeys})
        if (auto done = (this->*phase)(); !done)
            return done;
    // Freezing comes last, once every phase has succeeded; from then on the setters assert, since
    // a later declaration would not be in the resolved lists and indexes.
    for (auto& entity : m_entities)
        entity->m_frozen = true;
    m_finalized = true;
    return {};
}

// Entity names: valid and unique (ignoring case); the by-name index.
Expected<void> Model::indexEntityNames() {
    m_byName.clear();
    QSet<QString> lowerNames;
    for (auto& entity : m_entities) {
        if (!isValidName(entity->m_name))
            return fail(modelError(QStringLiteral("entity name \"%1\"").arg(entity->m_name)));
        // "Note" and "note" clash here, yet m_byName keeps the exact spelling, so parents,
        // destinations and joins must match it in case.
        if (lowerNames.contains(entity->m_name.toLower()))
            return fail(modelError(QStringLiteral("entity \"%1\" declared twice").arg(entity->m_name)));
        lowerNames.insert(entity->m_name.toLower());
        m_byName[entity->m_name] = entity.get();
    }
    return {};
}

// Parents, roots and sub-entities; an unknown parent or an inheritance cycle fails.
Expected<void> Model::linkParents() {
    // All parents are set before any chain is walked, because a parent may stand after its child
    // in m_entities. The sub-entity lists are also cleared in this first loop; clearing them in
    // the second would drop children already added.
    for (auto& entity : m_entities) {
        entity->m_subentities.clear();
        if (entity->m_parentName.isEmpty()) {
            entity->m_parent = nullptr;
            continue;
        }
        auto it = m_byName.find(entity->m_parentName);
        if (it == m_byName.end())
            return fail(modelError(QStringLiteral("parent \"%1\" of \"%2\" is unknown")
                                       .arg(entity->m_parentName, entity->m_name)));
        entity->m_parent = it->second;
    }
    for (auto& entity : m_entities) {
        const EntityDescription* e = entity.get();
        std::size_t steps = 0;
        while (e->m_parent) {
            e = e->m_parent;
            // Without a cycle, n entities allow at most n - 1 steps up. With A and B as each
            // other's parent, the third step exceeds the count of 2 and fails; without this test
            // the loop would not end.
            if (++steps > m_entities.size())
                return fail(modelError(QStringLiteral("inheritance cycle at \"%1\"").arg(entity->m_name)));
        }
        // A root entity is its own root, so m_root is set for every entity after this phase.
        entity->m_root = e;
        if (entity->m_parent)
            const_cast<EntityDescription*>(entity->m_parent)->m_subentities.push_back(entity.get());
    }
    return {};
}

// Properties in declaration order from the root down, with their indexes; names unique across
// each tree, default values of their attribute's type.
Expected<void> Model::resolveProperties() {
    // Lower-case names already taken, one set per root. Attributes and relationships share the
    // set, and so do sibling entities: two sub-entities of one parent cannot both declare "title".
    std::map<const EntityDescription*, QSet<QString>> treeNames;
    std::function<Expected<void>(EntityDescription*)> resolve =
        [&](EntityDescription* entity) -> Expected<void> {
        entity->m_attributes.clear();
        entity->m_relationships.clear();
        entity->m_attributeIndex.clear();
        entity->m_relationshipIndex.clear();
        if (entity->m_parent) {
            // Starting from the parent's lists keeps inherited properties at the parent's indexes:
            // if the parent has title at 0 and date at 1, the first attribute declared here gets
            // 2. This needs the parent resolved first, which the recursion from the root down
            // ensures.
            entity->m_attributes = entity->m_parent->m_attributes;
            entity->m_relationships = entity->m_parent->m_relationships;
            entity->m_attributeIndex = entity->m_parent->m_attributeIndex;
            entity->m_relationshipIndex = entity->m_parent->m_relationshipIndex;
            if (!entity->m_factory)
                entity->m_factory = entity->m_parent->m_factory;
        }
        auto& names = treeNames[entity->m_root];
        for (auto& attribute : entity->m_ownAttributes) {
            if (!isValidName(attribute->name) || names.contains(attribute->name.toLower()))
                return fail(
                    modelError(QStringLiteral("attribute \"%1\" of \"%2\" is not a valid or unique name")
                                   .arg(attribute->name, entity->m_name)));
            names.insert(attribute->name.toLower());
            bool ok = true;
            // The default is replaced by its canonical form. An unset default stays invalid and
            // counts as fitting.
            attribute->defaultValue = attribute->canonical(attribute->defaultValue, &ok);
            if (!ok)
                return fail(modelError(QStringLiteral("default value of \"%1.%2\" does not fit its type")
                                           .arg(entity->m_name, attribute->name)));
            attribute->index = static_cast<int>(entity->m_attributes.size());
            entity->m_attributeIndex[attribute->name] = attribute->index;
            entity->m_attributes.push_back(attribute.get());
        }
        for (auto& relationship : entity->m_ownRelationships) {
            if (!isValidName(relationship->name) || names.contains(relationship->name.toLower()))
                return fail(
                    modelError(QStringLiteral("relationship \"%1\" of \"%2\" is not a valid or unique name")
                                   .arg(relationship->name, entity->m_name)));
            names.insert(relationship->name.toLower());
            relationship->index = static_cast<int>(entity->m_relationships.size());
            entity->m_relationshipIndex[relationship->name] = relationship->index;
            entity->m_relationships.push_back(relationship.get());
        }
        // The entity's own name followed by those of all its descendants. It is complete only
        // after the recursion has returned, since each sub-entity's list is appended whole.
        entity->m_kindNames = QStringList{entity->m_name};
        for (const EntityDescription* sub : entity->m_subentities) {
            if (auto r = resolve(const_cast<EntityDescription*>(sub)); !r)
                return r;
            entity->m_kindNames += sub->m_kindNames;
        }
        return {};
    };
    // Starting at the roots reaches each entity exactly once, because linkParents() has already
    // refused cycles.
    for (auto& entity : m_entities)
        if (!entity->m_parent)
            if (auto r = resolve(entity.get()); !r)
                return r;
    return {};
}

// Relationship destinations and inverses, derived keys and their joins, and indexes.
Expected<void> Model::resolveDestinationsAndKeys() {
    std::map<QString, QString> joinMeanings; // "<root>.<join name>" -> its table and condition
    for (auto& entity : m_entities) {
        for (auto& relationship : entity->m_ownRelationships) {
            auto it = m_byName.find(relationship->destinationName);
            if (it == m_byName.end())
                return fail(
                    modelError(QStringLiteral("destination \"%1\" of \"%2.%3\" is unknown")
                                   .arg(relationship->destinationName, entity->m_name, relationship->name)));
            relationship->destination = it->second;
            // The lookup also finds inherited relationships, but the names must match the
            // declaring entities exactly. If Note.folder leads to Folder with inverse notes,
            // Folder.notes must name Note as destination and folder as inverse. Every relationship
            // is tested from its own side, so a pair that agrees in one direction only fails.
            const RelationshipDescription* inverse = it->second->relationship(relationship->inverseName);
            if (!inverse || inverse->destinationName != entity->m_name ||
                inverse->inverseName != relationship->name)
                return fail(
                    modelError(QStringLiteral("inverse \"%1\" of \"%2.%3\" is missing or does not point back")
                                   .arg(relationship->inverseName, entity->m_name, relationship->name)));
            relationship->inverse = inverse;
        }
        for (auto& key : entity->m_derivedKeys) {
            // A derived key must not share its name with an attribute or relationship, own or
            // inherited, and needs a function to compute it.
            if (!isValidName(key->name) || entity->attribute(key->name) || entity->relationship(key->name) ||
                !key->evaluate)
                return fail(
                    modelError(QStringLiteral("derived key \"%1\" of \"%2\" is not a valid, unique key")
                                   .arg(key->name, entity->m_name)));
            key->entity = entity.get();
            if (key->isObject()) {
                auto it = m_byName.find(key->destinationName);
                if (it == m_byName.end())
                    return fail(modelError(QStringLiteral("destination \"%1\" of \"%2.%3\" is unknown")
                                               .arg(key->destinationName, entity->m_name, key->name)));
                key->destination = it->second;
            }
            for (DerivedKeyJoin& join : key->sqlJoins) {
                auto it = m_byName.find(join.entity);
                // The join name "t" is refused in addition to the reserved names, and the joined
                // entity must exist.
                if (!isValidName(join.name) || join.name == QLatin1String("t") || it == m_byName.end())
                    return fail(modelError(QStringLiteral("join \"%1\" of \"%2.%3\" is not valid")
                                               .arg(join.name, entity->m_name, key->name)));
                join.resolved = it->second;
                // One name, one join in a tree: keys that name it share it in SQL.
                const QString treeName = entity->m_root->m_name + u'.' + join.name;
                // Entity names contain no spaces, so the first space separates the two parts and
                // different pairs cannot give the same text.
                const QString meaning = join.entity + u' ' + join.condition;
                // The first key to use a join name records its meaning; later ones must repeat it
                // exactly. Two keys in a tree may both use a join "f" on Folder with the same
                // condition, but a different condition, even in spacing, fails.
                if (auto [known, added] = joinMeanings.try_emplace(treeName, meaning);
                    !added && known->second != meaning)
                    return fail(
                        modelError(QStringLiteral("join \"%1\" of \"%2.%3\" differs from another of its name")
                                       .arg(join.name, entity->m_name, key->name)));
            }
        }
        for (const QStringList& index : entity->m_indexes) {
            if (index.isEmpty())
                return fail(modelError(QStringLiteral("empty index on \"%1\"").arg(entity->m_name)));
            for (const QString& name : index) {
                const AttributeDescription* attribute = entity->attribute(name);
                const RelationshipDescription* relationship = entity->relationship(name);
                // Transient attributes and to-many relationships have no column to index. "entity"
                // is accepted by name because isValidName() keeps it from being a declared
                // property.
                const bool stored = (attribute && !attribute->transient) ||
                                    (relationship && !relationship->toMany) ||
                                    name == QLatin1String("entity");
                if (!stored)
                    return fail(
                        modelError(QStringLiteral("index of \"%1\" names \"%2\", which is no stored column")
                                       .arg(entity->m_name, name)));
            }
        }
    }
    return {};
}

// Null for an unknown name, and for every name until finalize() has built the index.
// Case-sensitive.
const EntityDescription* Model::entity(const QString& name) const {
    auto it = m_byName.find(name);
    return it == m_byName.end() ? nullptr : it->second;
}

// In declaration order. Needs a finalized model: before that no parent is linked, and every entity
// would count as a root.
std::vector<const EntityDescription*> Model::rootEntities() const {
    std::vector<const EntityDescription*> roots;
    for (auto& entity : m_entities)
        if (!entity->parent())
            roots.push_back(entity.get());
    return roots;
}

// Lists only what each entity declares itself; inherited properties follow from "parent" when the
// model is rebuilt. Flags are written only when true. Factories and derived keys are left out.
// Without indexes, both the per-attribute flags and the declared index lists are dropped, so
// models differing only in those give equal descriptions.
QJsonObject Model::description(bool withIndexes) const {
    QJsonArray entities;
    for (auto& entity : m_entities) {
        QJsonObject e;
        e[u"name"] = entity->m_name;
        if (!entity->m_parentName.isEmpty())
            e[u"parent"] = entity->m_parentName;
        if (entity->m_abstract)
            e[u"abstract"] = true;
        QJsonArray attributes;
        for (auto& attribute : entity->m_ownAttributes) {
            QJsonObject a;
            a[u"name"] = attribute->name;
            a[u"type"] = attributeTypeName(attribute->type);
            if (attribute->transient)
                a[u"transient"] = true;
            if (attribute->indexed && withIndexes)
                a[u"indexed"] = true;
            if (attribute->defaultValue.isValid()) {
                // JSON has neither dates nor bytes: a date is written as milliseconds since the
                // epoch, so one second after it is 1000, and binary data as Base64.
                // fromDescription() reverses both, so the two must change together.
                QVariant d = attribute->defaultValue;
                if (attribute->type == AttributeType::Date)
                    d = d.toDateTime().toMSecsSinceEpoch();
                else if (attribute->type == AttributeType::Binary)
                    d = QString::fromLatin1(d.toByteArray().toBase64());
                a[u"default"] = QJsonValue::fromVariant(d);
            }
            attributes.append(a);
        }
        e[u"attributes"] = attributes;
        QJsonArray relationships;
        for (auto& relationship : entity->m_ownRelationships) {
            QJsonObject r;
            r[u"name"] = relationship->name;
            r[u"destination"] = relationship->destinationName;
            r[u"inverse"] = relationship->inverseName;
            if (relationship->toMany)
                r[u"toMany"] = true;
            r[u"deleteRule"] = QString::fromLatin1(ruleNames[static_cast<int>(relationship->deleteRule)]);
            relationships.append(r);
        }
        e[u"relationships"] = relationships;
        QJsonArray indexes;
        for (const QStringList& index : entity->m_indexes)
            indexes.append(QJsonArray::fromStringList(index));
        if (!indexes.isEmpty() && withIndexes)
            e[u"indexes"] = indexes;
        entities.append(e);
    }
    QJsonObject description;
    description[u"version"] = m_version;
    description[u"entities"] = entities;
    return description;
}

// QJsonObject keeps its keys sorted, so equal descriptions give equal bytes. Entities and
// properties are arrays in declaration order, so reordering declarations changes the text.
QByteArray Model::descriptionJson(bool withIndexes) const {
    return QJsonDocument(description(withIndexes)).toJson(QJsonDocument::Compact);
}

// The reverse of description(). The result is finalized, but has no factories or derived keys,
// since the description does not carry them.
Expected<std::shared_ptr<Model>> Model::fromDescription(const QJsonObject& description) {
    if (!description.value(u"version").isDouble() || !description.value(u"entities").isArray())
        return fail(modelError(QStringLiteral("stored model description has no version or entities")));
    auto model = std::make_shared<Model>(description.value(u"version").toInt());
    for (const QJsonValue& value : description.value(u"entities").toArray()) {
        const QJsonObject e = value.toObject();
        EntityDescription& entity = model->addEntity(e.value(u"name").toString());
        // A missing key reads as an empty string or false, which is what description() means by
        // leaving it out: no parent, not abstract.
        entity.setParent(e.value(u"parent").toString());
        entity.setAbstract(e.value(u"abstract").toBool());
        for (const QJsonValue& av : e.value(u"attributes").toArray()) {
            const QJsonObject a = av.toObject();
            const QString typeName = a.value(u"type").toString();
            int type = -1;
            for (int i = 0; i < 8; ++i)
                if (typeName == QLatin1String(typeNames[i]))
                    type = i;
            // An unknown type fails the whole model, as its values could not be interpreted. An
            // unknown delete rule, further down, leaves the default of RelationshipOptions in
            // place.
            if (type < 0)
                return fail(modelError(QStringLiteral("unknown attribute type \"%1\"").arg(typeName)));
            AttributeOptions options;
            options.transient = a.value(u"transient").toBool();
            options.indexed = a.value(u"indexed").toBool();
            // A missing key means no default value. Dates and bytes are restored here because
            // their JSON form does not tell their type; numbers are brought to the attribute's
            // type by canonical() during finalize().
            if (a.contains(u"default")) {
                QVariant d = a.value(u"default").toVariant();
                if (type == static_cast<int>(AttributeType::Date))
                    d = QDateTime::fromMSecsSinceEpoch(d.toLongLong(), Qt::UTC);
                else if (type == static_cast<int>(AttributeType::Binary))
                    d = QByteArray::fromBase64(d.toString().toLatin1());
                options.defaultValue = d;
            }
            entity.addAttribute(a.value(u"name").toString(), static_cast<AttributeType>(type), options);
        }
        for (const QJsonValue& rv : e.value(u"relationships").toArray()) {
            const QJsonObject r = rv.toObject();
            RelationshipOptions options;
            options.toMany = r.value(u"toMany").toBool();
            const QString rule = r.value(u"deleteRule").toString();
            for (int i = 0; i < 3; ++i)
                if (rule == QLatin1String(ruleNames[i]))
                    options.deleteRule = static_cast<DeleteRule>(i);
            entity.addRelationship(r.value(u"name").toString(), r.value(u"destination").toString(),
                                   r.value(u"inverse").toString(), options);
        }
        for (const QJsonValue& iv : e.value(u"indexes").toArray()) {
            QStringList names;
            for (const QJsonValue& n : iv.toArray())
                names << n.toString();
            entity.addIndex(names);
        }
    }
    // Parents, destinations and inverses are checked only now, with all entities present, so the
    // description may list them in any order.
    if (auto r = model->finalize(); !r)
        return fail(r.error());
    return model;
}

} // namespace nl::graph
