#pragma once

// The predicate language of fetch requests: format text → tree → canonical text, evaluated on
// objects in memory and compiled to SQL for the store.
//
// Grammar (keywords in any case):
//   predicate   := or
//   or          := and (("OR" | "||") and)*
//   and         := not (("AND" | "&&") not)*
//   not         := ("NOT" | "!") not | "(" predicate ")" | "TRUEPREDICATE" | "FALSEPREDICATE"
//                | expression operator expression
//   operator    := ("==" | "=" | "!=" | "<>" | "<" | "<=" | "=<" | ">" | ">=" | "=>" | "IN"
//                | "CONTAINS" | "BEGINSWITH") ["[" ("c" | "d" | "cd") "]"]
//   expression  := constant | "{" [expression ("," expression)*] "}" | key path | "SELF"
//                | "$"name ["." key path] | key path ".@count" | "SUBQUERY(" collection ","
//                  "$"name "," predicate ")" ".@count" | "%K" | "%@" | "%d" | "%f"
//   constant    := "nil" | "NULL" | "YES" | "NO" | "TRUE" | "FALSE" | number | 'text' | "text"
//                | "DATE(" "ISO 8601 text" ")"
//   key path    := name ("." name)*   (a name that is a keyword is written "#name")
//
// Key paths step through to-one relationships; a to-many relationship ends a path under @count,
// as the collection of a SUBQUERY, or as the left side of CONTAINS (membership). Keys may be
// attributes, relationships or derived keys of the entity (EntityDescription::addDerivedKey).
//
// Meaning (the same in memory and in SQL):
// - nil: "a == nil" is true for a nil a, "a != v" is true for a nil a; ordering and text
//   operators with a nil operand are false; a nil to-one on a path makes the rest nil; @count
//   of a nil collection is 0; nil is never IN a list.
// - [c] folds case, [d] removes diacritical marks; both work on the canonical decomposition.
// - Texts compare by code point; numbers (booleans are 0 and 1) by value; dates by instant;
//   objects by identity. Values of different kinds are unequal and unordered.
//
// Arguments of %K (a key path text), %@ (any value: nil, bool, number, text, date, ObjectID,
// a list of them), %d (an integer) and %f (a double) come from a typed list, in order. "$name"
// variables stay in the tree until withSubstitutionVariables() replaces them; a fetch with a
// predicate that still has variables fails. Non-finite numbers and byte arrays are refused.

#include "platform/Error.h"
#include "platform/graph/FetchRequest.h"
#include "platform/graph/ObjectID.h"

#include <memory>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace nl::graph {

enum class ComparisonOperator {
    Equal,
    NotEqual,
    Less,
    LessOrEqual,
    Greater,
    GreaterOrEqual,
    In,
    Contains,
    BeginsWith,
};

enum ComparisonOption : int {
    caseInsensitive = 1,
    diacriticInsensitive = 2,
};

struct PredicateNode;

struct PredicateExpression {
    enum class Kind {
        Constant, // value: null, bool, qint64, double, QString, QDateTime, ObjectID or QVariantList
        KeyPath,  // keys, from the evaluated object or from the object of `variable`
        Variable, // "$variable": a substitution variable or the element of a SUBQUERY
        Self,
        Count,    // operand.@count; operand is a KeyPath or a Subquery
        Subquery, // SUBQUERY(operand, $variable, predicate)
        List,     // "{a, b}" with non-constant members (constant lists are Constants)
    };
    Kind kind = Kind::Constant;
    QVariant value;
    QStringList keys;
    QString variable;
    std::shared_ptr<const PredicateExpression> operand;
    std::shared_ptr<const PredicateNode> predicate;
    std::vector<std::shared_ptr<const PredicateExpression>> members;
};

struct InSet;

struct PredicateNode {
    enum class Kind { True, False, Comparison, And, Or, Not };
    Kind kind = Kind::True;
    ComparisonOperator op = ComparisonOperator::Equal;
    int options = 0;
    std::shared_ptr<const PredicateExpression> left;
    std::shared_ptr<const PredicateExpression> right;
    std::vector<std::shared_ptr<const PredicateNode>> children; // And, Or (two or more), Not (one)
    std::shared_ptr<const InSet> inSet;                         // IN with a constant list
};

class Predicate;
using PredicatePtr = std::shared_ptr<const Predicate>;

class Predicate : public FetchPredicate {
public:
    explicit Predicate(std::shared_ptr<const PredicateNode> root);

    // Parses a format; every %K %@ %d %f takes the next argument. A wrong format, a missing or
    // extra argument or an argument of the wrong kind is an error.
    [[nodiscard]] static Expected<PredicatePtr> parse(const QString& format,
                                                      const QVariantList& arguments = {});
    static PredicatePtr truePredicate();
    static PredicatePtr falsePredicate();
    // Compound predicates (null members are skipped).
    static PredicatePtr andPredicate(const std::vector<PredicatePtr>& predicates);
    static PredicatePtr orPredicate(const std::vector<PredicatePtr>& predicates);
    static PredicatePtr notPredicate(const PredicatePtr& predicate);

    const std::shared_ptr<const PredicateNode>& root() const { return m_root; }

    // The canonical text: parsing it gives an equal predicate.
    QString format() const;
    // Replaces "$name" by the values of the map (variables bound by SUBQUERY stay). A variable
    // the map lacks stays; see hasVariables().
    [[nodiscard]] Expected<PredicatePtr> withSubstitutionVariables(const QVariantMap& variables) const;
    // The free variables left.
    QStringList variables() const;

    bool operator==(const Predicate& other) const;

    // FetchPredicate.
    bool evaluate(const ManagedObject& object) const override;
    [[nodiscard]] Expected<void> validate(const EntityDescription& entity) const override;
    std::optional<SqlFilter> sqlFilter(const EntityDescription& entity) const override;

private:
    std::shared_ptr<const PredicateNode> m_root;
};

// Folds text for [c] and [d] comparisons: canonical decomposition, then (diacriticInsensitive)
// without combining marks, then (caseInsensitive) case-folded. The store registers this very
// function in SQL as nl_fold(text, options).
QString foldText(const QString& text, int options);

// Text comparison by code point (the order of SQLite's BINARY collation over UTF-8).
int compareCodePoints(const QString& a, const QString& b);

} // namespace nl::graph
