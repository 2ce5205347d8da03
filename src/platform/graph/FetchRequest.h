#pragma once

// What a fetch asks for: the objects of an entity (with its sub-entities unless told otherwise),
// optionally filtered, sorted and limited. Fetches and counts see the pending changes of the
// context and of its ancestors.
//
// The predicate is an interface so that a predicate language (Predicate.h) can plug in: a
// predicate is evaluated on the objects in memory (pending values included) and may offer an
// SQL condition that the store runs first, so that only the rows it selects are read.

#include "platform/Error.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QVariantList>

namespace nl::graph {

class ManagedObject;
class EntityDescription;

// A condition over the rows of a fetched entity's table (alias "t"). Every value is a bound
// parameter; the text holds only identifiers of the model, the store's functions and "?".
struct SqlFilter {
    QString joins;           // LEFT JOIN clauses after the table
    QString condition;       // the WHERE condition
    QVariantList parameters; // in the order of the "?" marks of joins, then condition
    // The rows it selects are exactly those evaluate() accepts; otherwise it selects a superset
    // and the objects are evaluated in memory as well.
    bool exact = false;
    // It reads only the candidate's own row (no joins, no subqueries): pending changes of other
    // objects cannot change its answer.
    bool local = false;
};

class FetchPredicate {
public:
    virtual ~FetchPredicate() = default;
    // Called on the fetching context's queue; may read the object's properties.
    virtual bool evaluate(const ManagedObject& object) const = 0;
    // Checked before a fetch: unknown keys, unbound variables. Fails the fetch with the error.
    [[nodiscard]] virtual Expected<void> validate(const EntityDescription& entity) const {
        (void)entity;
        return {};
    }
    // The SQL prefilter for fetches of the entity; none: every row is evaluated in memory.
    virtual std::optional<SqlFilter> sqlFilter(const EntityDescription& entity) const {
        (void)entity;
        return std::nullopt;
    }
};

// Nil values sort first (ascending); texts compare with the locale's collation.
struct SortDescriptor {
    QString key; // an attribute name
    bool ascending = true;
};

struct FetchRequest {
    QString entityName;
    std::shared_ptr<const FetchPredicate> predicate; // null: every object
    std::vector<SortDescriptor> sortDescriptors;     // empty: by key (insertion order)
    std::size_t fetchLimit = 0;                      // 0: no limit
    bool includesSubentities = true;

    static FetchRequest forEntity(const QString& name, bool includesSubentities = true) {
        FetchRequest request;
        request.entityName = name;
        request.includesSubentities = includesSubentities;
        return request;
    }
};

} // namespace nl::graph
