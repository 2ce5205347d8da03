#pragma once

// Shared by the predicate's parser, evaluator and SQL compiler (not part of the graph's API).

#include "platform/graph/Model.h"
#include "platform/graph/ObjectID.h"
#include "platform/graph/Predicate.h"

#include <optional>
#include <unordered_set>

#include <QSet>

namespace nl::graph {

// The kinds of values that compare with each other; values of different kinds never do.
enum class ValueClass { Null, Number, Text, Date, Object, Binary, List };

ValueClass classOf(const QVariant& value);
ValueClass classOf(AttributeType type);

// The members of a constant IN list, hashed by kind (texts folded with the comparison's options).
struct InSet {
    std::unordered_set<qint64> integers; // integers, booleans and integral doubles
    std::unordered_set<double> doubles;  // other doubles
    QSet<QString> texts;
    std::unordered_set<qint64> dates; // milliseconds since 1970
    std::unordered_set<ObjectID> objects;
    int options = 0;

    static std::shared_ptr<const InSet> make(const QVariantList& members, int options);
    bool contains(const QVariant& value) const;
};

// One key of an entity as predicates see it.
struct KeyInfo {
    enum class Kind { Attribute, ToOne, ToMany, Derived };
    Kind kind = Kind::Attribute;
    const AttributeDescription* attribute = nullptr;
    const RelationshipDescription* relationship = nullptr;
    const DerivedKeyDescription* derived = nullptr;
    bool own = true; // declared by the entity or an ancestor (not only by a sub-entity)

    // The entity a path continues in after this key (to-one, to-many, object-valued derived).
    const EntityDescription* destination() const {
        if (relationship)
            return relationship->destination;
        return derived ? derived->destination : nullptr;
    }
    bool isObjectValued() const { return kind == Kind::ToOne || (derived && derived->isObject()); }
};

// The key of the entity, else of one of its sub-entities (own = false); none when unknown.
std::optional<KeyInfo> findKey(const EntityDescription* entity, const QString& name);

// Equality and order of two values in the predicate's meaning; order is empty when unordered.
bool predicateEquals(const QVariant& a, const QVariant& b, int options);
std::optional<int> predicateOrder(const QVariant& a, const QVariant& b, int options);

// Milliseconds, key or number as bound in SQL.
QVariant sqlParameter(const QVariant& value);

} // namespace nl::graph
