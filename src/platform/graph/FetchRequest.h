#pragma once

// What a fetch asks for: the objects of an entity (with its sub-entities unless told otherwise),
// optionally filtered, sorted and limited. Fetches and counts see the pending changes of the
// context and of its ancestors.
//
// The predicate is an interface so that a predicate language can plug in; a predicate is
// evaluated on the objects in memory (pending values included).

#include <cstddef>
#include <memory>
#include <vector>

#include <QString>

namespace nl::graph {

class ManagedObject;

class FetchPredicate {
public:
    virtual ~FetchPredicate() = default;
    // Called on the fetching context's queue; may read the object's properties.
    virtual bool evaluate(const ManagedObject& object) const = 0;
};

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
