#pragma once

// A predicate evaluated on many objects in a row: the keys of its comparisons are looked up in
// each object's entity once, not by name for every object. Answers what Predicate::evaluate
// answers. Not shared between threads (it keeps what it looked up); the objects are the caller's
// context's, used on its queue.

#include "platform/graph/Predicate.h"

#include <memory>
#include <vector>

namespace nl::graph {

class PredicateEvaluator {
public:
    explicit PredicateEvaluator(PredicatePtr predicate);
    ~PredicateEvaluator();
    PredicateEvaluator(PredicateEvaluator&&) noexcept;
    PredicateEvaluator& operator=(PredicateEvaluator&&) noexcept;

    bool evaluate(const ManagedObject& object) const;

    struct Keys; // the keys looked up in one entity

private:
    const Keys& keysOf(const EntityDescription* entity) const;

    PredicatePtr m_predicate;
    mutable std::vector<std::unique_ptr<Keys>> m_keys;
};

} // namespace nl::graph
