// In-memory evaluation and validation of predicates.

#include "platform/graph/Context.h"
#include "platform/graph/ManagedObject.h"
#include "platform/graph/PredicateEvaluator.h"
#include "platform/graph/internal/PredicateInternal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include <QDateTime>
#include <QHash>

namespace nl::graph {

using ExprPtr = std::shared_ptr<const PredicateExpression>;
using NodePtr = std::shared_ptr<const PredicateNode>;

// Sorts a value into the class that decides how it compares. Bool sits with the numbers, so true
// equals 1 and 1.0. The null test must come first, because a null variant can still carry a type
// id and would otherwise pass as a number or text. ObjectID is a custom metatype without a
// constant for the switch, so the default branch tests for it; whatever is left counts as Binary.
ValueClass classOf(const QVariant& value) {
    if (!value.isValid() || value.isNull())
        return ValueClass::Null;
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return ValueClass::Number;
    case QMetaType::QString:
        return ValueClass::Text;
    case QMetaType::QDateTime:
        return ValueClass::Date;
    case QMetaType::QVariantList:
        return ValueClass::List;
    default:
        return value.metaType() == QMetaType::fromType<ObjectID>() ? ValueClass::Object : ValueClass::Binary;
    }
}

// The class a stored attribute's values fall into. String, Date and Binary are singled out, and
// all other attribute types count as numbers, so a new non-numeric type needs its own case here.
ValueClass classOf(AttributeType type) {
    switch (type) {
    case AttributeType::String:
        return ValueClass::Text;
    case AttributeType::Date:
        return ValueClass::Date;
    case AttributeType::Binary:
        return ValueClass::Binary;
    default:
        return ValueClass::Number;
    }
}

namespace {

// Meant for values already classed as Number: it only rules out the two floating types, so text
// would also pass as integral.
bool isIntegral(const QVariant& v) {
    return v.typeId() != QMetaType::Double && v.typeId() != QMetaType::Float;
}

// An integral value as int64 when it is one exactly.
std::optional<qint64> exactInteger(const QVariant& v) {
    if (isIntegral(v))
        return v.toLongLong();
    const double d = v.toDouble();
    // The upper bound is exclusive because 2^63 is a double but no int64, and casting it would be
    // undefined; -2^63 fits, so the lower bound is inclusive. NaN fails the trunc comparison and
    // infinity fails the range. So 3.0 gives 3, while 3.5 gives nothing.
    if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
        return static_cast<qint64>(d);
    return std::nullopt;
}

// predicateOrder of two values whose classes are known.
std::optional<int> orderOf(const QVariant& a, const QVariant& b, ValueClass ca, ValueClass cb, int options) {
    // Values of different classes have no order and are not converted: the number 1 and the text
    // "1" are neither equal nor smaller or greater.
    if (ca != cb)
        return std::nullopt;
    switch (ca) {
    case ValueClass::Number: {
        // Two integers are compared as int64 and never through a double, which would merge
        // neighbours above 2^53 such as 9007199254740992 and 9007199254740993.
        if (isIntegral(a) && isIntegral(b)) {
            const qint64 x = a.toLongLong(), y = b.toLongLong();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        // With a floating value on either side both are widened to long double. Where that type
        // has a 64-bit mantissa, an integer operand keeps all its digits.
        const long double x = isIntegral(a) ? static_cast<long double>(a.toLongLong()) : a.toDouble();
        const long double y = isIntegral(b) ? static_cast<long double>(b.toLongLong()) : b.toDouble();
        // NaN has no order, so it equals nothing, itself included, and each of <, <=, > and >= is
        // false for it.
        if (std::isnan(x) || std::isnan(y))
            return std::nullopt;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    case ValueClass::Text:
        // Both sides are folded with the same options before the comparison, so equality and order
        // agree on what counts as the same text.
        return compareCodePoints(foldText(a.toString(), options), foldText(b.toString(), options));
    case ValueClass::Date: {
        // Dates compare as instants in milliseconds: 12:00 UTC and 13:00 at UTC+1 are equal.
        const qint64 x = a.toDateTime().toMSecsSinceEpoch(), y = b.toDateTime().toMSecsSinceEpoch();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    // Null, List, Object and Binary have no order. predicateEquals deals with nulls and object IDs
    // itself before it asks for one.
    default:
        return std::nullopt;
    }
}

} // namespace

// Gives -1, 0 or 1, or nothing when the two cannot be ordered. Callers must treat "nothing" as its
// own case and not as equal.
std::optional<int> predicateOrder(const QVariant& a, const QVariant& b, int options) {
    return orderOf(a, b, classOf(a), classOf(b), options);
}

bool predicateEquals(const QVariant& a, const QVariant& b, int options) {
    const ValueClass ca = classOf(a), cb = classOf(b);
    // Null equals null and nothing else, unlike SQL, where NULL = NULL is not true.
    if (ca == ValueClass::Null || cb == ValueClass::Null)
        return ca == cb;
    // Object IDs are compared here because orderOf has no order for them and would make equal IDs
    // look different.
    if (ca == ValueClass::Object && cb == ValueClass::Object)
        return a.value<ObjectID>() == b.value<ObjectID>();
    const auto order = orderOf(a, b, ca, cb, options);
    return order && *order == 0;
}

// Turns a value into the form used as an SQL parameter: a bool becomes 0 or 1, a date its
// milliseconds since the epoch (the same measure orderOf uses), an object ID its bare key. Other
// values, null among them, pass unchanged.
QVariant sqlParameter(const QVariant& value) {
    switch (classOf(value)) {
    case ValueClass::Number:
        if (value.typeId() == QMetaType::Bool)
            return QVariant(qint64(value.toBool() ? 1 : 0));
        return value;
    case ValueClass::Date:
        return QVariant(value.toDateTime().toMSecsSinceEpoch());
    case ValueClass::Object:
        return QVariant(static_cast<qint64>(value.value<ObjectID>().key()));
    default:
        return value;
    }
}

// Sorts the members of an IN list into one set per class, so that a test is a look-up instead of a
// comparison with each member. The conversions here and in contains must stay the same, or members
// would be stored under a form that is never looked up.
std::shared_ptr<const InSet> InSet::make(const QVariantList& members, int options) {
    auto set = std::make_shared<InSet>();
    // Kept with the set so that contains folds the tested text just as the members were folded.
    set->options = options;
    for (const QVariant& m : members) {
        switch (classOf(m)) {
        case ValueClass::Number:
            // Whole doubles go in with the integers: a member 3.0 is stored as the integer 3 and
            // is found by 3 as well as by 3.0. Only values such as 2.5 reach the set of doubles.
            if (auto i = exactInteger(m))
                set->integers.insert(*i);
            else
                set->doubles.insert(m.toDouble());
            break;
        case ValueClass::Text:
            set->texts.insert(foldText(m.toString(), options));
            break;
        case ValueClass::Date:
            set->dates.insert(m.toDateTime().toMSecsSinceEpoch());
            break;
        case ValueClass::Object:
            set->objects.insert(m.value<ObjectID>());
            break;
        // Null, nested lists and binary members are dropped. No value matches them, as contains
        // gives false for those classes too.
        default:
            break;
        }
    }
    return set;
}

// Looks only in the set of the value's own class, so a date at 1000 ms does not match a member
// that is the number 1000.
bool InSet::contains(const QVariant& value) const {
    switch (classOf(value)) {
    case ValueClass::Number:
        if (auto i = exactInteger(value))
            return integers.contains(*i);
        return doubles.contains(value.toDouble());
    case ValueClass::Text:
        return texts.contains(foldText(value.toString(), options));
    case ValueClass::Date:
        return dates.contains(value.toDateTime().toMSecsSinceEpoch());
    case ValueClass::Object:
        return objects.contains(value.value<ObjectID>());
    default:
        return false;
    }
}

// Finds a key in the entity or, failing that, depth first in its subentities. The entity's own
// keys win over those of subentities, and attributes win over relationships and derived keys, the
// same precedence as ReadKey::of.
std::optional<KeyInfo> findKey(const EntityDescription* entity, const QString& name) {
    if (!entity)
        return std::nullopt;
    KeyInfo info;
    if (const AttributeDescription* a = entity->attribute(name)) {
        info.kind = KeyInfo::Kind::Attribute;
        info.attribute = a;
        return info;
    }
    if (const RelationshipDescription* r = entity->relationship(name)) {
        info.kind = r->toMany ? KeyInfo::Kind::ToMany : KeyInfo::Kind::ToOne;
        info.relationship = r;
        return info;
    }
    if (const DerivedKeyDescription* d = entity->derivedKey(name)) {
        info.kind = KeyInfo::Kind::Derived;
        info.derived = d;
        return info;
    }
    // The first subentity that knows the name decides. `own` is cleared on the way up to mark that
    // the key does not belong to the entity asked, so not all of its objects need have it.
    for (const EntityDescription* sub : entity->subentities()) {
        if (auto found = findKey(sub, name)) {
            found->own = false;
            return found;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Evaluation

namespace evaluation {

// A key of an entity as the evaluation reads it: an attribute, else a relationship, else a
// derived key, else none.
struct ReadKey {
    int attribute = -1;
    const RelationshipDescription* relationship = nullptr;
    const DerivedKeyDescription* derived = nullptr;

    static ReadKey of(const EntityDescription* entity, const QString& key) {
        ReadKey read;
        // A negative index means there is no such attribute; it stays in `attribute`, which is why
        // value() tests for >= 0.
        if ((read.attribute = entity->attributeIndex(key)) >= 0)
            return read;
        if ((read.relationship = entity->relationship(key)))
            return read;
        read.derived = entity->derivedKey(key);
        return read;
    }

    // The last value of the key (to-many relationships give a list of IDs).
    QVariant value(const ManagedObject& object) const {
        // Tests the fields in the order in which `of` fills them. A key that matched nothing reads
        // as null and is no error.
        if (attribute >= 0)
            return object.value(attribute);
        if (relationship) {
            if (!relationship->toMany) {
                const ObjectID id = object.objectID(relationship->index);
                // A nil to-one becomes a null variant and not a variant holding an empty ID, so
                // that it compares equal to null.
                return id ? QVariant::fromValue(id) : QVariant();
            }
            QVariantList ids;
            for (const ObjectID& id : object.objectIDs(relationship->index))
                ids << QVariant::fromValue(id);
            // An empty to-many gives an empty list, not null, so its count is 0.
            return ids;
        }
        if (derived)
            return derived->evaluate(object);
        return {};
    }
};

} // namespace evaluation

// The one-key paths of a predicate read from the evaluated object itself, looked up in one entity,
// and the predicate as evaluated on that entity's objects: the clauses of each AND in the order of
// what they read, cheapest first (the answer is the same in any order). An OR keeps its order: a
// cheap clause that is seldom true would only add a read before the one that answers.
struct PredicateEvaluator::Keys {
    struct Read {
        // For a path, only `relationship` is set here: the first step, taken from the evaluated
        // object.
        evaluation::ReadKey key;
        // A path of to-ones ("stack.stackVersion"): the relationships after the first (`key`'s),
        // walked by IDs through the rows.
        std::vector<const RelationshipDescription*> path;
        int slot = 0; // in `values`: one per key or path, however often the predicate compares it
    };
    // The look-ups hold for objects of exactly this entity, since attribute and relationship
    // indexes are taken from it.
    const EntityDescription* entity = nullptr;
    // May share nodes with the predicate it was made from, and also keeps alive the expressions
    // whose addresses are the keys of `keys`.
    std::shared_ptr<const PredicateNode> root;
    // Keyed by the address of the expression. Reordering copies only AND, OR and NOT nodes; the
    // comparisons below them stay shared, so these addresses remain valid in `root`.
    std::unordered_map<const PredicateExpression*, Read> keys;
    // The values read in the current evaluation, each with the evaluation it was read in: a key
    // compared twice ("versionState == 1 OR versionState == 4") is read from the object once.
    mutable std::vector<std::pair<std::uint64_t, QVariant>> values;
    // Raised before each evaluation, which makes all slots stale at once without clearing them.
    // Slots start at 0 and the first evaluation is number 1, so an unread slot is never taken for
    // a read one. As this changes in const calls, one evaluator must not run on two threads at the
    // same time.
    mutable std::uint64_t evaluation = 0;

    // Registers an expression if it is a key path that starts at the evaluated object. Anything
    // else, a count included, gets no entry, and read() then sends its caller to the look-up by
    // name.
    void add(const PredicateExpression* e, QHash<QString, int>& slotOfKey) {
        if (!e || e->kind != PredicateExpression::Kind::KeyPath || !e->variable.isEmpty() ||
            e->keys.isEmpty())
            return;
        Read read;
        if (e->keys.size() == 1) {
            // A single key is registered even when the entity lacks it; it then reads as null
            // without another look-up.
            read.key = evaluation::ReadKey::of(entity, e->keys.front());
        } else {
            // Only to-ones, whatever the subentity of each destination; else the look-up by name.
            read.key.relationship = entity->relationship(e->keys.front());
            // Returning here or in the loop below drops the half-built `read`, so a path is
            // registered whole or not at all.
            if (!read.key.relationship || read.key.relationship->toMany)
                return;
            const EntityDescription* at = read.key.relationship->destination;
            for (qsizetype i = 1; i < e->keys.size(); ++i) {
                const RelationshipDescription* r = at ? at->relationship(e->keys[i]) : nullptr;
                if (!r || r->toMany)
                    return;
                read.path.push_back(r);
                at = r->destination;
            }
        }
        // The slot goes by the joined name, not by the expression: with "state", "stack.version"
        // and "state" again, the slots are 0, 1 and 0.
        const QString name = e->keys.join(u'.');
        auto slot = slotOfKey.find(name);
        // The size is taken before the insertion, so it is the next free slot.
        if (slot == slotOfKey.end())
            slot = slotOfKey.insert(name, int(slotOfKey.size()));
        read.slot = *slot;
        keys.emplace(e, std::move(read));
    }
    // SUBQUERY predicates read from their elements: they are left to the look-up by name.
    void add(const PredicateNode& node, QHash<QString, int>& slotOfKey) {
        add(node.left.get(), slotOfKey);
        add(node.right.get(), slotOfKey);
        for (const auto& child : node.children)
            add(*child, slotOfKey);
    }

    // What reading an expression costs, roughly: a key of the object's own row, a to-one or to-many
    // relationship, a derived key or path (other objects), a count or subquery (many).
    int cost(const PredicateExpression* e) const {
        if (!e)
            return 0;
        switch (e->kind) {
        case PredicateExpression::Kind::Constant:
            return 0;
        case PredicateExpression::Kind::Self:
        case PredicateExpression::Kind::Variable:
            return 1;
        case PredicateExpression::Kind::KeyPath:
            // Relies on `keys` being filled, so add() must have run before any cost is asked for.
            if (const auto it = keys.find(e); it != keys.end()) {
                if (!it->second.path.empty())
                    return 4 * int(e->keys.size());
                const evaluation::ReadKey& key = it->second.key;
                if (key.attribute >= 0)
                    return 1;
                if (key.relationship)
                    return key.relationship->toMany ? 8 : 2;
                return 8;
            }
            return 4 * int(e->keys.size());
        default:
            return 64;
        }
    }
    // Sums the whole subtree, so an OR or a nested AND is charged for all its clauses even if
    // evaluation stops early. For a comparison there are no children, for the other kinds left and
    // right cost 0 when unset.
    int cost(const PredicateNode& node) const {
        int sum = cost(node.left.get()) + cost(node.right.get());
        for (const auto& child : node.children)
            sum += cost(*child);
        return sum;
    }

    // The node with the clauses of its ANDs cheapest first (stable: equal costs keep their
    // order); the node itself when nothing moves.
    std::shared_ptr<const PredicateNode>
    cheapestFirst(const std::shared_ptr<const PredicateNode>& node) const {
        // Comparisons and the True and False nodes have no clauses to move.
        if (node->kind != PredicateNode::Kind::And && node->kind != PredicateNode::Kind::Or &&
            node->kind != PredicateNode::Kind::Not)
            return node;
        std::vector<std::pair<int, std::shared_ptr<const PredicateNode>>> children;
        bool changed = false;
        for (const auto& child : node->children) {
            // Works from the bottom up, so each clause is costed in its final form. A changed
            // pointer is how a child reports that something below it moved.
            auto ordered = cheapestFirst(child);
            changed = changed || ordered != child;
            // The move takes effect only inside emplace_back, after the cost argument has been
            // computed, so `ordered` is still set when it is read.
            children.emplace_back(cost(*ordered), std::move(ordered));
        }
        if (node->kind == PredicateNode::Kind::And) {
            const auto byCost = [](const auto& a, const auto& b) { return a.first < b.first; };
            // The check spares a copy when the clauses already stand in order. With costs 64, 1, 8
            // the sort gives 1, 8, 64.
            if (!std::is_sorted(children.begin(), children.end(), byCost)) {
                std::stable_sort(children.begin(), children.end(), byCost);
                changed = true;
            }
        }
        if (!changed)
            return node;
        // Nodes are shared and const, so the change goes into a copy and the predicate itself
        // keeps its order.
        auto copy = std::make_shared<PredicateNode>(*node);
        copy->children.clear();
        for (auto& [cost, child] : children)
            copy->children.push_back(std::move(child));
        return copy;
    }

    // Runs once, after `entity` is set. The order matters: add() fills the look-ups that cost()
    // consults while the clauses are sorted. `values` gets its final size here, so pointers handed
    // out by read() are not moved by a later resize.
    void prepare(const std::shared_ptr<const PredicateNode>& predicate) {
        QHash<QString, int> slotOfKey;
        add(*predicate, slotOfKey);
        values.resize(std::size_t(slotOfKey.size()));
        root = cheapestFirst(predicate);
    }

    // The value of a one-key path of the object being evaluated, read once per evaluation; null
    // for any other expression.
    const QVariant* read(const PredicateExpression& e, const ManagedObject& self) const {
        const auto it = keys.find(&e);
        if (it == keys.end())
            return nullptr;
        const Read& key = it->second;
        auto& [readIn, value] = values[std::size_t(key.slot)];
        // A null read earlier counts as read too, since the stamp decides and not the value.
        if (readIn == evaluation)
            return &value;
        if (key.path.empty()) {
            value = key.key.value(self);
        } else {
            // Without a context the IDs cannot be followed. The slot is left unstamped, so its old
            // value cannot pass for a current one.
            const auto context = self.managedObjectContext();
            if (!context)
                return nullptr;
            ObjectID id = self.objectID(key.key.relationship->index);
            // A nil anywhere on the way ends the walk, and the whole path reads as null.
            for (const RelationshipDescription* r : key.path) {
                if (!id)
                    break;
                id = context->destinationID(id, r->index);
            }
            value = id ? QVariant::fromValue(id) : QVariant();
        }
        // Set last, only once the slot really holds this evaluation's value.
        readIn = evaluation;
        return &value;
    }
};

namespace {

using ObjectPtr = std::shared_ptr<const ManagedObject>;
using evaluation::ReadKey;

// What an evaluation reads from: the object itself and the SUBQUERY elements currently bound.
// Without `keys`, every path is looked up by name.
struct Scope {
    ObjectPtr self;
    const PredicateEvaluator::Keys* keys = nullptr;   // self's keys, looked up once
    std::vector<std::pair<QString, ObjectPtr>> bound; // SUBQUERY elements, innermost last
    // Searches from the innermost binding outwards, so a nested SUBQUERY that reuses a variable
    // name hides the outer one. An unbound name gives null.
    ObjectPtr lookup(const QString& name) const {
        for (auto it = bound.rbegin(); it != bound.rend(); ++it)
            if (it->first == name)
                return it->second;
        return nullptr;
    }
};

ObjectPtr objectFor(const ManagedObject& from, const ObjectID& id) {
    if (!id)
        return nullptr;
    auto context = from.managedObjectContext();
    return context ? context->objectWithID(id) : nullptr;
}

// The object of a key-path step, or null.
ObjectPtr step(const ObjectPtr& object, const QString& key) {
    const EntityDescription* entity = object->entity();
    if (const RelationshipDescription* r = entity->relationship(key); r && !r->toMany)
        return objectFor(*object, object->objectID(r->index));
    if (const DerivedKeyDescription* d = entity->derivedKey(key); d && d->isObject()) {
        const QVariant v = d->evaluate(*object);
        // A derived key that is an object key may still evaluate to null, so the type is checked
        // before the ID is taken out.
        return v.metaType() == QMetaType::fromType<ObjectID>() ? objectFor(*object, v.value<ObjectID>())
                                                               : nullptr;
    }
    return nullptr;
}

// The last value of a key (to-many relationships give a list of IDs).
QVariant keyValue(const ObjectPtr& object, const QString& key) {
    return ReadKey::of(object->entity(), key).value(*object);
}

// Without a variable, a path inside a SUBQUERY starts at the innermost element and not at the
// outer object: in SUBQUERY(items, $x, size > 3), "size" is read from the item.
ObjectPtr pathStart(const PredicateExpression& e, const Scope& scope) {
    return e.variable.isEmpty() ? (scope.bound.empty() ? scope.self : scope.bound.back().second)
                                : scope.lookup(e.variable);
}

// The value of a path of two or more to-ones (a version's "stack.stackVersion"), walked by IDs
// through the rows (Context::destinationID): the objects in between are not made. Nothing when
// a key of the path is not a to-one.
std::optional<QVariant> toOnePathValue(const PredicateExpression& e, const Scope& scope) {
    if (e.keys.size() < 2)
        return std::nullopt;
    const ObjectPtr start = pathStart(e, scope);
    if (!start)
        return std::nullopt;
    const RelationshipDescription* first = start->entity()->relationship(e.keys.front());
    if (!first || first->toMany)
        return std::nullopt;
    const auto context = start->managedObjectContext();
    if (!context)
        return std::nullopt;
    // The later keys must be to-ones of the destinations whatever the subentity.
    std::vector<const RelationshipDescription*> steps;
    // All steps are resolved before any ID is followed, so a path that turns out unsuitable costs
    // no row access.
    const EntityDescription* entity = first->destination;
    for (qsizetype i = 1; i < e.keys.size(); ++i) {
        const RelationshipDescription* r = entity ? entity->relationship(e.keys[i]) : nullptr;
        if (!r || r->toMany)
            return std::nullopt;
        steps.push_back(r);
        entity = r->destination;
    }
    ObjectID id = start->objectID(first->index);
    for (const RelationshipDescription* r : steps) {
        if (!id)
            break;
        id = context->destinationID(id, r->index);
    }
    return id ? QVariant::fromValue(id) : QVariant();
}

// The object owning the last key of a path, or null when a to-one on the way is nil.
ObjectPtr pathOwner(const PredicateExpression& e, const Scope& scope) {
    ObjectPtr object = pathStart(e, scope);
    // Stops one key short: for "a.b.c" it steps through a and b and returns the object on which c
    // is read. A path of one key returns its start.
    for (qsizetype i = 0; object && i + 1 < e.keys.size(); ++i)
        object = step(object, e.keys[i]);
    return object;
}

bool evaluateNode(const PredicateNode& node, Scope& scope);

QVariant evaluateExpression(const PredicateExpression& e, Scope& scope) {
    switch (e.kind) {
    case PredicateExpression::Kind::Constant:
        return e.value;
    // Inside a SUBQUERY, self is the innermost element, in line with pathStart.
    case PredicateExpression::Kind::Self: {
        const ObjectPtr self = scope.bound.empty() ? scope.self : scope.bound.back().second;
        return self ? QVariant::fromValue(self->objectID()) : QVariant();
    }
    case PredicateExpression::Kind::Variable: {
        const ObjectPtr bound = scope.lookup(e.variable);
        return bound ? QVariant::fromValue(bound->objectID()) : QVariant();
    }
    case PredicateExpression::Kind::KeyPath: {
        // The slots hold values of the outer object only, so they must not be used while an
        // element is bound or for a path that starts at a variable.
        if (scope.keys && scope.bound.empty() && e.variable.isEmpty())
            if (const QVariant* value = scope.keys->read(e, *scope.self))
                return *value;
        // Tried from the cheapest route to the most general: the slot, then the walk by IDs, then
        // stepping from object to object.
        if (auto value = toOnePathValue(e, scope))
            return *value;
        const ObjectPtr owner = pathOwner(e, scope);
        return owner ? keyValue(owner, e.keys.back()) : QVariant();
    }
    // Counts either a to-many key directly or the elements of a SUBQUERY that match its predicate.
    // A nil on the way to the collection counts as 0 and not as null, so "@count == 0" holds
    // there.
    case PredicateExpression::Kind::Count: {
        const PredicateExpression& operand = *e.operand;
        if (operand.kind == PredicateExpression::Kind::KeyPath) {
            const ObjectPtr owner = pathOwner(operand, scope);
            if (!owner)
                return QVariant(qint64(0));
            const QVariant v = keyValue(owner, operand.keys.back());
            // A key that gives no list has no count; the null makes any ordering comparison with
            // it false.
            return classOf(v) == ValueClass::List ? QVariant(qint64(v.toList().size())) : QVariant();
        }
        // SUBQUERY(collection, $x, predicate).@count
        const PredicateExpression& collection = *operand.operand;
        const ObjectPtr owner = pathOwner(collection, scope);
        if (!owner)
            return QVariant(qint64(0));
        const RelationshipDescription* r = owner->entity()->relationship(collection.keys.back());
        if (!r || !r->toMany)
            return QVariant(qint64(0));
        qint64 n = 0;
        for (const ObjectID& id : owner->objectIDs(r->name)) {
            ObjectPtr element = objectFor(*owner, id);
            // An ID without an object is skipped and does not count as a match.
            if (!element)
                continue;
            // The binding must be removed before the next element: while one is left, paths
            // without a variable would start from it and the slots would stay out of use.
            scope.bound.emplace_back(operand.variable, element);
            const bool match = evaluateNode(*operand.predicate, scope);
            scope.bound.pop_back();
            if (match)
                ++n;
        }
        return QVariant(n);
    }
    // A SUBQUERY has no value by itself; the Count case above goes through its elements.
    case PredicateExpression::Kind::Subquery:
    case PredicateExpression::Kind::List:
        return {};
    }
    return {};
}

// A constant is read in place, other expressions are evaluated into `held`.
const QVariant& operandValue(const PredicateExpression& e, Scope& scope, QVariant& held) {
    if (e.kind == PredicateExpression::Kind::Constant)
        return e.value;
    if (e.kind == PredicateExpression::Kind::KeyPath && scope.keys && scope.bound.empty() &&
        e.variable.isEmpty())
        if (const QVariant* value = scope.keys->read(e, *scope.self))
            return *value;
    held = evaluateExpression(e, scope);
    return held;
}

bool evaluateComparison(const PredicateNode& node, Scope& scope) {
    // Two separate holders are needed: with a shared one, evaluating the right side would
    // overwrite the left.
    QVariant heldLeft, heldRight;
    const QVariant& left = operandValue(*node.left, scope, heldLeft);
    const QVariant& right = operandValue(*node.right, scope, heldRight);
    switch (node.op) {
    case ComparisonOperator::Equal:
        return predicateEquals(left, right, node.options);
    case ComparisonOperator::NotEqual:
        // The plain opposite of Equal, so null != 5 is true, where SQL would give NULL.
        return !predicateEquals(left, right, node.options);
    case ComparisonOperator::Less:
    case ComparisonOperator::LessOrEqual:
    case ComparisonOperator::Greater:
    case ComparisonOperator::GreaterOrEqual: {
        const auto order = predicateOrder(left, right, node.options);
        // Without an order all four operators are false. For a null `a`, both a < 5 and a >= 5 are
        // therefore false, and NOT (a < 5) is true.
        if (!order)
            return false;
        switch (node.op) {
        case ComparisonOperator::Less:
            return *order < 0;
        case ComparisonOperator::LessOrEqual:
            return *order <= 0;
        case ComparisonOperator::Greater:
            return *order > 0;
        default:
            return *order >= 0;
        }
    }
    case ComparisonOperator::In: {
        // Null is in no list, not even in one that has a null member; the loop below skips such
        // members for the same reason.
        if (classOf(left) == ValueClass::Null || classOf(left) == ValueClass::List)
            return false;
        // The prepared set answers before the right operand's value is looked at, so that value
        // may be anything when a set is present.
        if (node.inSet)
            return node.inSet->contains(left);
        if (classOf(right) != ValueClass::List)
            return false;
        for (const QVariant& member : right.toList())
            if (classOf(member) != ValueClass::Null && predicateEquals(left, member, node.options))
                return true;
        return false;
    }
    case ComparisonOperator::Contains:
        // On a collection, CONTAINS tests membership by object ID. The options concern text only,
        // hence the 0.
        if (classOf(left) == ValueClass::List) {
            if (classOf(right) != ValueClass::Object)
                return false;
            for (const QVariant& member : left.toList())
                if (predicateEquals(member, right, 0))
                    return true;
            return false;
        }
        if (classOf(left) != ValueClass::Text || classOf(right) != ValueClass::Text)
            return false;
        // Both sides are folded alike, then searched. An empty right side is contained in every
        // text, and BEGINSWITH likewise holds for it.
        return foldText(left.toString(), node.options).contains(foldText(right.toString(), node.options));
    case ComparisonOperator::BeginsWith:
        if (classOf(left) != ValueClass::Text || classOf(right) != ValueClass::Text)
            return false;
        return foldText(left.toString(), node.options).startsWith(foldText(right.toString(), node.options));
    }
    return false;
}

// AND and OR stop at the first clause that settles the answer, which is what makes the order from
// cheapestFirst pay off. An AND without children is true, an OR without children false.
bool evaluateNode(const PredicateNode& node, Scope& scope) {
    switch (node.kind) {
    case PredicateNode::Kind::True:
        return true;
    case PredicateNode::Kind::False:
        return false;
    case PredicateNode::Kind::Comparison:
        return evaluateComparison(node, scope);
    case PredicateNode::Kind::And:
        for (const NodePtr& child : node.children)
            if (!evaluateNode(*child, scope))
                return false;
        return true;
    case PredicateNode::Kind::Or:
        for (const NodePtr& child : node.children)
            if (evaluateNode(*child, scope))
                return true;
        return false;
    case PredicateNode::Kind::Not:
        // A NOT must have a child; only the first is looked at.
        return !evaluateNode(*node.children.front(), scope);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Validation

struct Checker {
    const EntityDescription* entity;
    std::vector<std::pair<QString, const EntityDescription*>> bound;
    std::optional<Error> error;

    // Keeps the first error. The walk goes on after a failure, and later messages, often
    // consequences of the first, are dropped.
    void failWith(const QString& message) {
        if (!error)
            error = GraphError::make(GraphError::invalidPredicate, message);
    }

    // The entity a path starts in, by the same rule as pathStart: no variable means the innermost
    // SUBQUERY element, or the checked entity outside of one.
    const EntityDescription* scopeEntity(const QString& variable) {
        if (variable.isEmpty())
            return bound.empty() ? entity : bound.back().second;
        for (auto it = bound.rbegin(); it != bound.rend(); ++it)
            if (it->first == variable)
                return it->second;
        failWith(QStringLiteral("The predicate has the unbound variable $%1").arg(variable));
        return nullptr;
    }

    // Resolves a key path; returns the last key, or none (error set).
    std::optional<KeyInfo> path(const PredicateExpression& e) {
        const EntityDescription* current = scopeEntity(e.variable);
        if (!current)
            return std::nullopt;
        std::optional<KeyInfo> key;
        for (qsizetype i = 0; i < e.keys.size(); ++i) {
            // findKey searches subentities too, so a key that only some of the objects have is
            // accepted; on the others it evaluates to null.
            key = findKey(current, e.keys[i]);
            if (!key) {
                failWith(QStringLiteral("The key \"%1\" is unknown for %2").arg(e.keys[i], current->name()));
                return std::nullopt;
            }
            // Every key but the last must lead to a single object, whose entity then resolves the
            // next key.
            if (i + 1 < e.keys.size()) {
                if (!key->isObjectValued()) {
                    failWith(QStringLiteral("The key path \"%1\" steps through \"%2\", which is no to-one")
                                 .arg(e.keys.join(u'.'), e.keys[i]));
                    return std::nullopt;
                }
                current = key->destination();
            }
        }
        return key;
    }

    // `collectionAllowed` is true only for the left side of CONTAINS, the one place where a bare
    // to-many key can be compared.
    void expression(const PredicateExpression& e, bool collectionAllowed) {
        switch (e.kind) {
        case PredicateExpression::Kind::KeyPath: {
            auto key = path(e);
            if (key && key->kind == KeyInfo::Kind::ToMany && !collectionAllowed)
                failWith(QStringLiteral("The to-many key \"%1\" needs @count, SUBQUERY or CONTAINS")
                             .arg(e.keys.join(u'.')));
            break;
        }
        case PredicateExpression::Kind::Variable:
            // Called for its error alone, which reports an unbound variable.
            scopeEntity(e.variable);
            break;
        case PredicateExpression::Kind::List:
            for (const auto& m : e.members)
                expression(*m, false);
            break;
        case PredicateExpression::Kind::Count: {
            const PredicateExpression& operand = *e.operand;
            if (operand.kind == PredicateExpression::Kind::KeyPath) {
                // When path() gives no key it has already recorded why, so only a key of the wrong
                // kind is reported here.
                auto key = path(operand);
                if (key && key->kind != KeyInfo::Kind::ToMany)
                    failWith(QStringLiteral("@count needs a to-many key, \"%1\" is none")
                                 .arg(operand.keys.join(u'.')));
                break;
            }
            auto key = path(*operand.operand);
            if (!key)
                break;
            if (key->kind != KeyInfo::Kind::ToMany) {
                failWith(QStringLiteral("SUBQUERY needs a to-many key, \"%1\" is none")
                             .arg(operand.operand->keys.join(u'.')));
                break;
            }
            // The inner predicate is checked with the element's entity bound, and the binding is
            // taken off again so that clauses after the SUBQUERY resolve against the outer entity.
            bound.emplace_back(operand.variable, key->destination());
            node(*operand.predicate);
            bound.pop_back();
            break;
        }
        default:
            break;
        }
    }

    void node(const PredicateNode& n) {
        if (n.kind == PredicateNode::Kind::Comparison) {
            expression(*n.left, n.op == ComparisonOperator::Contains);
            expression(*n.right, false);
            // Only a constant can be judged now; the value of a key path on the right is known at
            // evaluation.
            if (n.op == ComparisonOperator::In && n.right->kind == PredicateExpression::Kind::Constant &&
                classOf(n.right->value) != ValueClass::List)
                failWith(QStringLiteral("IN needs a list on its right"));
        }
        for (const auto& c : n.children)
            node(*c);
    }
};

} // namespace

// Evaluates without prepared look-ups and in the written order of the clauses. PredicateEvaluator
// gives the same answer with less work per object when many are tested. The object must be owned
// by a shared_ptr, or shared_from_this throws.
bool Predicate::evaluate(const ManagedObject& object) const {
    Scope scope;
    scope.self = object.shared_from_this();
    return evaluateNode(*m_root, scope);
}

PredicateEvaluator::PredicateEvaluator(PredicatePtr predicate) : m_predicate(std::move(predicate)) {}
// Defaulted here, where Keys is a complete type, because destroying the Keys held in m_keys
// requires that.
PredicateEvaluator::~PredicateEvaluator() = default;
PredicateEvaluator::PredicateEvaluator(PredicateEvaluator&&) noexcept = default;
PredicateEvaluator& PredicateEvaluator::operator=(PredicateEvaluator&&) noexcept = default;

// Finds or makes the look-ups for an entity, matched by pointer. The search is linear, which suits
// a handful of entities. Each Keys is allocated on its own, so the returned reference stays good
// when m_keys grows.
const PredicateEvaluator::Keys& PredicateEvaluator::keysOf(const EntityDescription* entity) const {
    for (const auto& keys : m_keys)
        if (keys->entity == entity)
            return *keys;
    auto keys = std::make_unique<Keys>();
    // Must come before prepare(), which resolves every key against this entity.
    keys->entity = entity;
    keys->prepare(m_predicate->root());
    m_keys.push_back(std::move(keys));
    return *m_keys.back();
}

bool PredicateEvaluator::evaluate(const ManagedObject& object) const {
    Scope scope;
    scope.self = object.shared_from_this();
    const Keys& keys = keysOf(object.entity());
    scope.keys = &keys;
    // Has to precede the evaluation: otherwise slots filled for the previous object would be taken
    // as current.
    ++keys.evaluation;
    // Runs the reordered tree of this entity, not the predicate's own root, since `keys` and
    // `root` belong together.
    return evaluateNode(*keys.root, scope);
}

// Returns the first problem found, or success. evaluate() does not call it; there an unknown key
// just reads as null.
Expected<void> Predicate::validate(const EntityDescription& entity) const {
    Checker checker{&entity, {}, {}};
    checker.node(*m_root);
    if (checker.error)
        return fail(*checker.error);
    return {};
}

// Used by the SQL compiler for comparisons of two constants.
bool evaluateConstantComparison(const PredicateNode& node) {
    // An empty scope is enough because constants are read from the expressions themselves. Using
    // the same comparison as evaluation gives a constant clause the same result in both places.
    Scope scope;
    return evaluateComparison(node, scope);
}

} // namespace nl::graph
