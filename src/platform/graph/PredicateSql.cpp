// Compiles predicates to an SQL condition over the fetched entity's table.
//
// Key paths become LEFT JOINs (one per distinct to-one step, and the joins that derived keys
// declare, shared between keys; a join of one row by its primary key is made once), @count and
// SUBQUERY correlated subqueries, IN a lookup in json_each(?) of one JSON parameter, CONTAINS and
// BEGINSWITH instr(), [c]/[d] the registered nl_fold() on both sides. Every value is a bound
// parameter. A part that cannot run in SQL (transient attributes, derived keys without SQL, keys of
// sub-entities only) drops out of a conjunction, leaving a prefilter that the in-memory pass
// completes.
//
// Three-valued logic: every compiled comparison is NULL only where the predicate is false, so
// AND and OR agree with memory; NOT wraps its operand in COALESCE(…, 0).

#include "platform/graph/internal/PredicateInternal.h"

#include <functional>
#include <map>

#include <QDateTime>

namespace nl::graph {

// Gives the answer of a comparison whose two sides are constants. comparison() writes it into the
// SQL as a plain 1 or 0, so such a comparison binds no parameter.
bool evaluateConstantComparison(const PredicateNode& node);

namespace {

using ExprPtr = std::shared_ptr<const PredicateExpression>;

// A piece of SQL with the values of its "?" marks, in the order the marks stand in the text. The
// marks are positional, so pieces must be joined in text order with operator+. Inserting a piece's
// text through arg() would leave its parameters behind, so only text without marks (aliases,
// joins, derived keys) goes in that way.
struct Sql {
    QString text;
    QVariantList parameters;
};

// Joins text and parameters in one step, so they stay in line: "a = ?" with [1] plus " AND b = ?"
// with [2] gives "a = ? AND b = ?" with [1, 2].
Sql operator+(Sql a, const Sql& b) {
    a.text += b.text;
    a.parameters += b.parameters;
    return a;
}

// The text must hold no "?": its missing value would shift the parameters that follow.
Sql literal(const QString& text) {
    return Sql{text, {}};
}

QString q(const QString& identifier) {
    return Model::quoted(identifier);
}

// One row that key paths can start from: the fetched row, or the element of a SUBQUERY being
// compiled. The joins found on the way collect here as text and belong in the FROM clause that
// introduces the alias.
struct TableScope {
    const EntityDescription* entity = nullptr;
    QString alias;
    QString variable; // SUBQUERY element variable; empty for the fetched row
    QString joins;
    // A path step is cached as "t.stack", a derived key's declared join as "t.$stack", so the two
    // kinds of name cannot clash. The alias in front keeps the same key apart on different rows.
    std::map<QString, QString> joinAliases; // "alias.key" -> join alias
    // Joins on a table's primary key by what they join: "table ON condition", the joined row
    // written "$" -> join alias. One such join gives at most one row, so two keys that join the
    // same row (a derived key's "$stack" and the path "stack.…") share it.
    std::map<QString, QString> keyJoins;
};

// One side of a comparison. The class, and for objects the root entity, decide at compile time
// whether two sides can be compared at all; the constant flag with the class Null marks a literal
// nil, which needs IS NULL in place of an operator.
struct Operand {
    Sql sql;
    ValueClass cls = ValueClass::Null;
    const EntityDescription* root = nullptr; // objects: the table
    bool constant = false;
    QVariant value; // constants
};

// The SQL may let through rows the predicate refuses, but must not refuse a row it accepts; exact
// says that it does neither. An inexact condition therefore serves only as a prefilter, and
// whatever negates or counts has to insist on exact.
struct Compiled {
    std::optional<Sql> sql; // none: nothing usable (the whole row set)
    bool exact = false;
};

class Compiler {
public:
    // The fetched row has the fixed alias "t", so the query that uses the condition must give its
    // table that alias.
    explicit Compiler(const EntityDescription& entity) {
        TableScope main;
        main.entity = &entity;
        main.alias = QStringLiteral("t");
        m_scopes.push_back(std::make_unique<TableScope>(std::move(main)));
    }

    // Stays true while the SQL reads nothing but the fetched row. It is only ever cleared, even by
    // a part that later turns out not to compile and is dropped, so false may be overcautious but
    // true can be relied on.
    bool local = true;

    // Compiles a node and its children recursively. A result without SQL means that the node
    // cannot narrow the rows, and each kind of parent treats that differently: And leaves the
    // child out, Or and Not give up.
    Compiled node(const PredicateNode& n) {
        switch (n.kind) {
        case PredicateNode::Kind::True:
            return {literal(QStringLiteral("1")), true};
        case PredicateNode::Kind::False:
            return {literal(QStringLiteral("0")), true};
        case PredicateNode::Kind::Comparison: {
            auto sql = comparison(n);
            return {sql, sql.has_value()};
        }
        case PredicateNode::Kind::Not: {
            Compiled inner = node(*n.children.front());
            // The negation of a prefilter would refuse rows that match: if the inner SQL lets
            // through too many rows, NOT shuts out exactly those extra ones.
            if (!inner.sql || !inner.exact)
                return {};
            // For a NULL column, "price > 5" is NULL and NOT NULL is still NULL, which would drop
            // the row. COALESCE turns the inner NULL into 0, so NOT gives 1.
            return {literal(QStringLiteral("NOT COALESCE((")) + *inner.sql + literal(QStringLiteral("), 0)")),
                    true};
        }
        case PredicateNode::Kind::And: {
            std::optional<Sql> result;
            bool exact = true;
            for (const auto& child : n.children) {
                Compiled c = node(*child);
                // A child without SQL is also not exact, so leaving it out marks the whole
                // conjunction as inexact. With a transient attribute in the middle, A AND x AND B
                // becomes "(A) AND (B)" with exact false.
                exact = exact && c.exact;
                if (!c.sql)
                    continue;
                Sql part = literal(QStringLiteral("(")) + *c.sql + literal(QStringLiteral(")"));
                result = result ? *result + literal(QStringLiteral(" AND ")) + part : part;
            }
            return {result, exact && result.has_value()};
        }
        case PredicateNode::Kind::Or: {
            Sql result;
            bool exact = true;
            bool first = true;
            for (const auto& child : n.children) {
                Compiled c = node(*child);
                // The missing alternative might accept rows that all the others refuse, so the
                // disjunction cannot be narrowed without it. An inexact alternative is fine, since
                // it accepts too much rather than too little.
                if (!c.sql)
                    return {};
                exact = exact && c.exact;
                if (!first)
                    result = result + literal(QStringLiteral(" OR "));
                result = result + literal(QStringLiteral("(")) + *c.sql + literal(QStringLiteral(")"));
                first = false;
            }
            return {result, exact};
        }
        }
        return {};
    }

    const TableScope& mainScope() const { return *m_scopes.front(); }

private:
    std::vector<std::unique_ptr<TableScope>> m_scopes; // main first, innermost SUBQUERY last
    // One counter serves all prefixes and scopes, giving names such as j1, d2, s3. A nested
    // subquery therefore cannot hide an alias of the query around it.
    int m_counter = 0;

    QString newAlias(const char* prefix) {
        return QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(++m_counter);
    }

    // Without a variable the path starts at the innermost row, which inside a SUBQUERY is its
    // element. A named variable is searched from the inside out, so an inner one hides an outer
    // one of the same name; null means that no enclosing scope declares it.
    TableScope* scopeFor(const QString& variable) {
        if (variable.isEmpty())
            return m_scopes.back().get();
        for (auto it = m_scopes.rbegin(); it != m_scopes.rend(); ++it)
            if ((*it)->variable == variable)
                return it->get();
        return nullptr;
    }

    // Replaces each "$name" of the text by the quoted alias of the name; other text stays.
    static QString substituteAliases(const QString& text, const std::map<QString, QString>& aliases) {
        // The inserted aliases go straight to the output and are not scanned again, so an alias
        // that is itself "$" survives. With t mapped to j2, "$t" becomes the quoted j2, while a
        // name missing from the map is copied with its "$".
        QString out;
        out.reserve(text.size());
        for (qsizetype i = 0; i < text.size();) {
            if (text[i] != u'$') {
                out += text[i++];
                continue;
            }
            qsizetype end = i + 1;
            while (end < text.size() && (text[end].isLetterOrNumber() || text[end] == u'_'))
                ++end;
            auto it = aliases.find(text.mid(i + 1, end - i - 1));
            out += it != aliases.end() ? q(it->second) : text.mid(i, end - i);
            i = end;
        }
        return out;
    }

    // The alias of the join of `table` ON `condition` (the joined row written "$"): the scope's
    // join of the same row when the condition picks the row by its primary key, else a new one.
    static QString keyJoin(TableScope& scope, const QString& table, const QString& condition,
                           const std::function<QString()>& add) {
        // The test is on the text, so callers must write the condition in exactly this form for a
        // join to be shared. Other conditions may match several rows, and each goes to add() for a
        // join of its own.
        if (!condition.startsWith(QStringLiteral("\"$\".\"pk\" = ")))
            return add();
        // The condition names the row it starts from, so joins to the same table from different
        // rows keep different keys.
        const QString key = table + QStringLiteral(" ON ") + condition;
        auto it = scope.keyJoins.find(key);
        if (it == scope.keyJoins.end())
            it = scope.keyJoins.emplace(key, add()).first;
        return it->second;
    }

    // The key's SQL over the row of `alias`, its joins added to the scope once per row alias.
    QString derivedSql(const DerivedKeyDescription& key, TableScope& scope, const QString& alias) {
        // In a derived key's SQL "$t" stands for the row that has the key, whatever its alias is
        // here. Each join adds its name to the map as it is handled, so a join's condition can
        // refer to the joins declared before it, but not to later ones.
        std::map<QString, QString> aliases{{QStringLiteral("t"), alias}};
        for (const DerivedKeyJoin& join : key.sqlJoins) {
            const QString cacheKey = alias + QStringLiteral(".$") + join.name;
            auto it = scope.joinAliases.find(cacheKey);
            if (it == scope.joinAliases.end()) {
                auto condition = [&](const QString& joinAlias) {
                    auto with = aliases;
                    with[join.name] = joinAlias;
                    return substituteAliases(join.condition, with);
                };
                const QString table = q(join.resolved->tableName());
                // The condition is written twice: with "$" for the joined row, to be compared with
                // existing joins, and with the real alias only when a join is really added. An
                // alias already in the key would make every key unique and prevent sharing.
                const QString joinAlias = keyJoin(scope, table, condition(QStringLiteral("$")), [&] {
                    const QString added = newAlias("d");
                    scope.joins +=
                        QStringLiteral(" LEFT JOIN %1 %2 ON %3").arg(table, q(added), condition(added));
                    return added;
                });
                it = scope.joinAliases.emplace(cacheKey, joinAlias).first;
            }
            aliases[join.name] = it->second;
        }
        if (!key.sqlReadsOnlyRow)
            local = false;
        // The parentheses keep the operators of the expression from binding to the comparison put
        // around it.
        return u'(' + substituteAliases(key.sqlExpression, aliases) + u')';
    }

    // Walks the to-one steps of a path; gives the scope, the alias and entity of the last key's owner.
    struct Owner {
        TableScope* scope = nullptr;
        QString alias;
        const EntityDescription* entity = nullptr;
    };
    // Stops before the last key, whose meaning the caller decides: for "stack.owner.name" it joins
    // stack and owner and returns the row of owner, and for a single key it returns the starting
    // row without any join. The joins are LEFT JOINs, so a nil step keeps the fetched row and
    // makes the keys behind it NULL. Fails on an unknown variable, a key that is not the entity's
    // own, or a step that is not a single object.
    std::optional<Owner> owner(const PredicateExpression& e) {
        Owner o;
        o.scope = scopeFor(e.variable);
        if (!o.scope)
            return std::nullopt;
        o.alias = o.scope->alias;
        o.entity = o.scope->entity;
        for (qsizetype i = 0; i + 1 < e.keys.size(); ++i) {
            auto key = findKey(o.entity, e.keys[i]);
            if (!key || !key->own || !key->isObjectValued())
                return std::nullopt;
            QString on;
            if (key->kind == KeyInfo::Kind::ToOne) {
                on = QStringLiteral("%1.%2").arg(q(o.alias), q(key->relationship->name));
            } else {
                if (key->derived->sqlExpression.isEmpty())
                    return std::nullopt;
                on = derivedSql(*key->derived, *o.scope, o.alias);
            }
            local = false;
            const QString cacheKey = o.alias + u'.' + e.keys[i];
            auto it = o.scope->joinAliases.find(cacheKey);
            QString alias;
            if (it != o.scope->joinAliases.end()) {
                alias = it->second;
            } else {
                const QString table = q(key->destination()->tableName());
                // Has the same form as a derived key's condition on a primary key, which lets
                // keyJoin() find one join for both. From t, the step stack reads: "$"."pk" =
                // "t"."stack".
                const QString joined = QStringLiteral("%1.\"pk\" = %2").arg(q(QStringLiteral("$")), on);
                alias = keyJoin(*o.scope, table, joined, [&] {
                    const QString added = newAlias("j");
                    o.scope->joins +=
                        QStringLiteral(" LEFT JOIN %1 %2 ON %2.\"pk\" = %3").arg(table, q(added), on);
                    return added;
                });
                o.scope->joinAliases.emplace(cacheKey, alias);
            }
            o.alias = alias;
            o.entity = key->destination();
        }
        return o;
    }

    // FROM … WHERE correlation of a to-many relationship from an owner row; the element alias.
    struct Collection {
        QString from;        // "FROM …" with the element table as `element`
        QString correlation; // condition tying the elements to the owner
    };
    // A many-to-many relationship goes through its join table, where the owner's key is in
    // "source" if this side owns the table and in "target" if the inverse does. A one-to-many
    // relationship has no such table: the element's column named after the inverse holds the
    // owner's key.
    Collection collection(const RelationshipDescription& r, const QString& ownerAlias,
                          const QString& element) {
        Collection c;
        if (r.isManyToMany()) {
            const QString link = newAlias("m");
            const bool owns = r.ownsJoinTable();
            const QString self = owns ? QStringLiteral("\"source\"") : QStringLiteral("\"target\"");
            const QString other = owns ? QStringLiteral("\"target\"") : QStringLiteral("\"source\"");
            const QString joinTable = owns ? r.joinTableName() : r.inverse->joinTableName();
            c.from = QStringLiteral("FROM %1 %2 JOIN %3 %4 ON %4.\"pk\" = %2.%5")
                         .arg(q(joinTable), q(link), q(r.destination->tableName()), q(element), other);
            c.correlation = QStringLiteral("%1.%2 = %3.\"pk\"").arg(q(link), self, q(ownerAlias));
        } else {
            c.from = QStringLiteral("FROM %1 %2").arg(q(r.destination->tableName()), q(element));
            c.correlation =
                QStringLiteral("%1.%2 = %3.\"pk\"").arg(q(element), q(r.inverse->name), q(ownerAlias));
        }
        return c;
    }

    // Turns one side of a comparison into SQL together with its class. Nothing is returned for
    // what has no single value in SQL; comparison() then returns nothing either, and node()
    // decides what that means for the surrounding predicate.
    std::optional<Operand> operand(const PredicateExpression& e) {
        Operand o;
        switch (e.kind) {
        case PredicateExpression::Kind::Constant:
            o.constant = true;
            o.value = e.value;
            o.cls = classOf(e.value);
            if (o.cls == ValueClass::Object)
                o.root = e.value.value<ObjectID>().entity()->root();
            o.sql = Sql{QStringLiteral("?"), {sqlParameter(e.value)}};
            return o;
        case PredicateExpression::Kind::Self:
        case PredicateExpression::Kind::Variable: {
            TableScope* scope = scopeFor(e.kind == PredicateExpression::Kind::Self ? QString() : e.variable);
            if (!scope)
                return std::nullopt;
            o.cls = ValueClass::Object;
            o.root = scope->entity->root();
            o.sql = literal(QStringLiteral("%1.\"pk\"").arg(q(scope->alias)));
            return o;
        }
        case PredicateExpression::Kind::KeyPath: {
            auto own = owner(e);
            if (!own)
                return std::nullopt;
            auto key = findKey(own->entity, e.keys.back());
            if (!key || !key->own)
                return std::nullopt;
            switch (key->kind) {
            case KeyInfo::Kind::Attribute:
                // A transient attribute has no column to read.
                if (key->attribute->transient)
                    return std::nullopt;
                o.cls = classOf(key->attribute->type);
                o.sql = literal(QStringLiteral("%1.%2").arg(q(own->alias), q(key->attribute->name)));
                return o;
            case KeyInfo::Kind::ToOne:
                o.cls = ValueClass::Object;
                o.root = key->relationship->destination->root();
                o.sql = literal(QStringLiteral("%1.%2").arg(q(own->alias), q(key->relationship->name)));
                return o;
            case KeyInfo::Kind::Derived:
                if (key->derived->sqlExpression.isEmpty())
                    return std::nullopt;
                // An object-valued derived key yields the primary key of its object, so it
                // compares with to-one columns and object constants, and owner() can join on it.
                o.cls = key->derived->isObject() ? ValueClass::Object : classOf(key->derived->type);
                o.root = key->derived->isObject() ? key->derived->destination->root() : nullptr;
                o.sql = literal(derivedSql(*key->derived, *own->scope, own->alias));
                return o;
            // A collection is not a value; it is reached only through Contains or a count.
            case KeyInfo::Kind::ToMany:
                return std::nullopt;
            }
            return std::nullopt;
        }
        case PredicateExpression::Kind::Count:
            return count(e);
        default:
            return std::nullopt;
        }
    }

    std::optional<Operand> count(const PredicateExpression& e) {
        auto sql = collectionQuery(e, false);
        if (!sql)
            return std::nullopt;
        Operand o;
        o.cls = ValueClass::Number;
        o.sql = std::move(*sql);
        return o;
    }

    // The correlated subquery of a @count: its COUNT(*), or with `exists` whether it has a row
    // (EXISTS stops at the first).
    std::optional<Sql> collectionQuery(const PredicateExpression& e, bool exists) {
        // The operand is either the path of the collection itself or a SUBQUERY, whose own operand
        // is that path.
        const PredicateExpression& operand = *e.operand;
        const PredicateExpression& path =
            operand.kind == PredicateExpression::Kind::KeyPath ? operand : *operand.operand;
        auto own = owner(path);
        if (!own)
            return std::nullopt;
        auto key = findKey(own->entity, path.keys.back());
        if (!key || !key->own || key->kind != KeyInfo::Kind::ToMany)
            return std::nullopt;
        local = false;
        const RelationshipDescription& r = *key->relationship;
        const QString element = newAlias("s");
        const Collection c = collection(r, own->alias, element);
        const QString select =
            exists ? QStringLiteral("EXISTS (SELECT 1") : QStringLiteral("(SELECT COUNT(*)");
        if (operand.kind == PredicateExpression::Kind::KeyPath)
            return literal(QStringLiteral("%1 %2 WHERE %3)").arg(select, c.from, c.correlation));
        // While the SUBQUERY's predicate compiles, its element is the innermost scope, so paths
        // without a variable start from it. The joins must be read before the scope is popped, and
        // the scope is popped before any return, or later paths would start from the wrong row.
        auto scope = std::make_unique<TableScope>();
        scope->entity = r.destination;
        scope->alias = element;
        scope->variable = operand.variable;
        m_scopes.push_back(std::move(scope));
        Compiled inner = node(*operand.predicate);
        const QString joins = m_scopes.back()->joins;
        m_scopes.pop_back();
        // A prefilter is not enough here: extra elements would make the count too high, and the
        // in-memory pass could not restore a fetched row refused for that reason.
        if (!inner.sql || !inner.exact)
            return std::nullopt;
        // The joins of the element's paths go inside the subquery, because their conditions use
        // the element's alias.
        return literal(QStringLiteral("%1 %2%3 WHERE %4 AND (").arg(select, c.from, joins, c.correlation)) +
               *inner.sql + literal(QStringLiteral("))"));
    }

    // "x.@count > 0", ">= 1" or "!= 0": whether the collection has an element.
    static bool isExistenceTest(const PredicateNode& n) {
        if (n.left->kind != PredicateExpression::Kind::Count ||
            n.right->kind != PredicateExpression::Kind::Constant ||
            classOf(n.right->value) != ValueClass::Number)
            return false;
        // Other bounds, such as "> 1", and a constant on the left keep the full COUNT(*).
        const double v = n.right->value.toDouble();
        return (n.op == ComparisonOperator::Greater && v == 0) ||
               (n.op == ComparisonOperator::GreaterOrEqual && v == 1) ||
               (n.op == ComparisonOperator::NotEqual && v == 0);
    }

    // Both sides of a comparison must be folded with the same options, or equal texts would
    // differ.
    static Sql folded(const Sql& sql, int options) {
        return literal(QStringLiteral("nl_fold(")) + sql + literal(QStringLiteral(", %1)").arg(options));
    }

    // Objects compare only within one root entity, as a primary key alone does not say which root
    // it belongs to. Binary values and lists are compatible with nothing, not even their own
    // class.
    static bool compatible(const Operand& a, const Operand& b) {
        if (a.cls != b.cls)
            return false;
        if (a.cls == ValueClass::Object)
            return a.root == b.root;
        return a.cls != ValueClass::Binary && a.cls != ValueClass::List;
    }

    static QString jsonText(const QString& text) {
        QString out = QStringLiteral("\"");
        for (QChar c : text) {
            if (c == u'"' || c == u'\\')
                out += u'\\' + QString(c);
            else if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
        return out + u'"';
    }

    // Tries the special forms first, since operand() has no SQL for a to-many key or a list and
    // would fail on them. A result of 0 or 1 means the answer is known without reading a row; no
    // result means the comparison cannot be expressed.
    std::optional<Sql> comparison(const PredicateNode& n) {
        const auto k = PredicateExpression::Kind::Constant;
        if (n.left->kind == k && n.right->kind == k)
            return literal(evaluateConstantComparison(n) ? QStringLiteral("1") : QStringLiteral("0"));
        const Sql yes = literal(QStringLiteral("1"));
        const Sql no = literal(QStringLiteral("0"));

        // Membership in a to-many relationship.
        if (n.op == ComparisonOperator::Contains && n.left->kind == PredicateExpression::Kind::KeyPath) {
            // Contains covers both membership and text search, and only the kind of the last key
            // tells them apart. A key that is not to-many falls through to the instr() case below.
            auto own = owner(*n.left);
            if (!own)
                return std::nullopt;
            auto key = findKey(own->entity, n.left->keys.back());
            if (!key || !key->own)
                return std::nullopt;
            if (key->kind == KeyInfo::Kind::ToMany) {
                if (n.right->kind != k)
                    return std::nullopt;
                const QVariant& v = n.right->value;
                // An object of another root entity, or a value that is not an object, cannot be in
                // the relationship.
                if (classOf(v) != ValueClass::Object ||
                    v.value<ObjectID>().entity()->root() != key->relationship->destination->root())
                    return no;
                local = false;
                const QString element = newAlias("s");
                const Collection c = collection(*key->relationship, own->alias, element);
                return Sql{QStringLiteral("EXISTS (SELECT 1 %1 WHERE %2 AND %3.\"pk\" = ?)")
                               .arg(c.from, c.correlation, q(element)),
                           {sqlParameter(v)}};
            }
        }

        if (isExistenceTest(n))
            return collectionQuery(*n.left, true);

        auto left = operand(*n.left);
        if (!left)
            return std::nullopt;
        if (n.op == ComparisonOperator::In) {
            if (n.right->kind != k || classOf(n.right->value) != ValueClass::List)
                return std::nullopt;
            if (left->constant || left->cls == ValueClass::Null)
                return std::nullopt;
            QStringList members;
            for (const QVariant& m : n.right->value.toList()) {
                Operand member;
                member.cls = classOf(m);
                if (member.cls == ValueClass::Object)
                    member.root = m.value<ObjectID>().entity()->root();
                // A member of another class can equal no value on the left, so it is left out;
                // with none left the answer is 0 for every row.
                if (!compatible(*left, member))
                    continue;
                const QVariant p = sqlParameter(m);
                switch (member.cls) {
                case ValueClass::Text:
                    members << jsonText(m.toString());
                    break;
                case ValueClass::Number:
                    // Numbers go into the JSON without quotes, so that json_each() returns numbers
                    // rather than text. The shortest form that reads back as the same double keeps
                    // 0.1 as 0.1.
                    members << (p.typeId() == QMetaType::Double
                                    ? QString::number(p.toDouble(), 'g', QLocale::FloatingPointShortest)
                                    : QString::number(p.toLongLong()));
                    break;
                default:
                    members << QString::number(p.toLongLong());
                }
            }
            if (members.isEmpty())
                return no;
            // The list is one parameter whatever its length, so the number of bound values does
            // not grow with it: 3 and 7 are bound as the single text [3,7].
            const Sql list{QStringLiteral("?"), {u'[' + members.join(u',') + u']'}};
            const bool fold = left->cls == ValueClass::Text && n.options;
            // The members are folded inside the subselect, by the same function as the left side.
            if (fold)
                return folded(left->sql, n.options) +
                       literal(QStringLiteral(" IN (SELECT nl_fold(\"value\", %1) FROM json_each(")
                                   .arg(n.options)) +
                       list + literal(QStringLiteral("))"));
            return left->sql + literal(QStringLiteral(" IN (SELECT \"value\" FROM json_each(")) + list +
                   literal(QStringLiteral("))"));
        }

        auto right = operand(*n.right);
        if (!right)
            return std::nullopt;
        const bool leftNil = left->constant && left->cls == ValueClass::Null;
        const bool rightNil = right->constant && right->cls == ValueClass::Null;
        if (left->cls == ValueClass::List || right->cls == ValueClass::List)
            return std::nullopt;

        switch (n.op) {
        case ComparisonOperator::Equal:
        case ComparisonOperator::NotEqual: {
            const bool equal = n.op == ComparisonOperator::Equal;
            // "= NULL" is never true in SQL, so nil needs its own operator. Only the other side's
            // SQL is used, which also drops the "?" of the nil with its parameter.
            if (leftNil || rightNil) {
                const Operand& other = leftNil ? *right : *left;
                return other.sql +
                       literal(equal ? QStringLiteral(" IS NULL") : QStringLiteral(" IS NOT NULL"));
            }
            if (!compatible(*left, *right))
                return equal ? no : yes;
            Sql a = left->sql, b = right->sql;
            if (left->cls == ValueClass::Text && n.options) {
                a = folded(a, n.options);
                b = folded(b, n.options);
            }
            // Both sides may be NULL in the same row. IS counts two NULLs as equal and NULL as
            // different from a value, where "=" would give NULL.
            if (!left->constant && !right->constant)
                return a + literal(equal ? QStringLiteral(" IS ") : QStringLiteral(" IS NOT ")) + b;
            if (equal)
                return a + literal(QStringLiteral(" = ")) + b;
            // The column side may be nil, which differs from every value.
            const Sql& column = left->constant ? b : a;
            // The column is written twice, and operator+ repeats its parameters with it, as a
            // count over a SUBQUERY can carry some. For a name compared with a constant this gives
            // ("t"."name" IS NULL OR "t"."name" <> ?).
            return literal(QStringLiteral("(")) + column + literal(QStringLiteral(" IS NULL OR ")) + a +
                   literal(QStringLiteral(" <> ")) + b + literal(QStringLiteral(")"));
        }
        case ComparisonOperator::Less:
        case ComparisonOperator::LessOrEqual:
        case ComparisonOperator::Greater:
        case ComparisonOperator::GreaterOrEqual: {
            // Nothing is ordered against nil or a value of another class, and objects have no
            // order, so the answer is 0.
            if (leftNil || rightNil || !compatible(*left, *right) || left->cls == ValueClass::Object)
                return no;
            Sql a = left->sql, b = right->sql;
            if (left->cls == ValueClass::Text && n.options) {
                a = folded(a, n.options);
                b = folded(b, n.options);
            }
            const char* op = n.op == ComparisonOperator::Less          ? " < "
                             : n.op == ComparisonOperator::LessOrEqual ? " <= "
                             : n.op == ComparisonOperator::Greater     ? " > "
                                                                       : " >= ";
            // A NULL column makes the result NULL, which refuses the row just as false does.
            return a + literal(QLatin1String(op)) + b;
        }
        case ComparisonOperator::Contains:
        case ComparisonOperator::BeginsWith: {
            if (left->cls != ValueClass::Text || right->cls != ValueClass::Text)
                return no;
            Sql a = left->sql, b = right->sql;
            if (n.options) {
                a = folded(a, n.options);
                b = folded(b, n.options);
            }
            // instr() counts from 1 and gives 0 when nothing is found: "bc" in "abc" gives 2,
            // which satisfies Contains but not BeginsWith. No character of the searched text acts
            // as a wildcard, as it could with LIKE.
            return literal(QStringLiteral("instr(")) + a + literal(QStringLiteral(", ")) + b +
                   literal(n.op == ComparisonOperator::Contains ? QStringLiteral(") > 0")
                                                                : QStringLiteral(") = 1"));
        }
        case ComparisonOperator::In:
            break;
        }
        return std::nullopt;
    }
};

} // namespace

// Returns nothing while the predicate still has variables, which have no value to bind, or when no
// part of it can narrow the rows. A filter that is not exact must be followed by evaluating the
// predicate in memory on the rows it lets through.
std::optional<SqlFilter> Predicate::sqlFilter(const EntityDescription& entity) const {
    if (!variables().isEmpty())
        return std::nullopt;
    Compiler compiler(entity);
    Compiled compiled = compiler.node(*m_root);
    if (!compiled.sql)
        return std::nullopt;
    SqlFilter filter;
    // Complete only after node() has run, since the joins are collected during compilation. They
    // carry no parameters, so the parameter list belongs to the condition alone.
    filter.joins = compiler.mainScope().joins;
    filter.condition = compiled.sql->text;
    filter.parameters = compiled.sql->parameters;
    filter.exact = compiled.exact;
    filter.local = compiler.local;
    return filter;
}

} // namespace nl::graph
