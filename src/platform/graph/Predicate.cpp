/*
 * Turns predicate text into a tree of conditions and expressions, and prints, compares, combines
 * and fills in such trees. Parsing cuts the whole text into tokens, then recursive descent builds
 * nodes from them and takes the format arguments from left to right. Values are first brought to a
 * few canonical types, so that printing and comparing need to handle only those. Finished trees
 * are shared through pointers to const: substitution builds new nodes and may reuse old ones, but
 * leaves the original as it was. Comparisons and AND/OR nodes are built by the same helpers when
 * parsing and when substituting, which keeps both results in the same shape.
 */
#include "platform/graph/Predicate.h"

#include "platform/graph/Context.h"
#include "platform/graph/ManagedObject.h"
#include "platform/graph/internal/PredicateInternal.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <QDateTime>
#include <QSet>
#include <QTimeZone>

namespace nl::graph {

using ExprPtr = std::shared_ptr<const PredicateExpression>;
using NodePtr = std::shared_ptr<const PredicateNode>;

namespace {

Error predicateError(const QString& message) {
    return GraphError::make(GraphError::invalidPredicate, message);
}

// Reserved words, in upper case because isKeyword folds to that. Words such as LIKE and MATCHES
// have no parsing rule; listing them gives an error that names the word, where otherwise they
// would be read as keys.
const QStringList& keywords() {
    static const QStringList words{
        QStringLiteral("AND"),           QStringLiteral("OR"),
        QStringLiteral("NOT"),           QStringLiteral("IN"),
        QStringLiteral("CONTAINS"),      QStringLiteral("BEGINSWITH"),
        QStringLiteral("ENDSWITH"),      QStringLiteral("LIKE"),
        QStringLiteral("MATCHES"),       QStringLiteral("ANY"),
        QStringLiteral("ALL"),           QStringLiteral("SOME"),
        QStringLiteral("NONE"),          QStringLiteral("BETWEEN"),
        QStringLiteral("NIL"),           QStringLiteral("NULL"),
        QStringLiteral("YES"),           QStringLiteral("NO"),
        QStringLiteral("TRUE"),          QStringLiteral("FALSE"),
        QStringLiteral("SELF"),          QStringLiteral("SUBQUERY"),
        QStringLiteral("TRUEPREDICATE"), QStringLiteral("FALSEPREDICATE"),
        QStringLiteral("DATE"),
    };
    return words;
}

// Ignores case, so "date" and "Date" are as reserved as "DATE"; a key with such a name has to be
// written with a leading '#'.
bool isKeyword(const QString& word) {
    return keywords().contains(word.toUpper());
}

// ASCII letters, digits and '_' only, with no digit in front, which matches the names the
// tokenizer reads. Keywords pass: the caller checks key names given as arguments, where no '#' is
// needed.
bool isIdentifier(const QString& name) {
    if (name.isEmpty())
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

// Bounds on the UTC year of a date value. Years in this range fit the four digits that formatValue
// writes for "yyyy".
constexpr int minYear = 1;
constexpr int maxYear = 9999;

// ---------------------------------------------------------------------------------------------
// Values

// Checks and canonicalises an argument or constant: null, bool, qint64, double, QString,
// QDateTime (UTC, milliseconds), ObjectID, or a list of them.
Expected<QVariant> canonicalValue(const QVariant& value, int depth = 0) {
    // An invalid QVariant is the one form of nil from here on, whatever type the null value had.
    if (!value.isValid() || value.isNull())
        return QVariant();
    switch (value.typeId()) {
    case QMetaType::Bool:
        return QVariant(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return QVariant(value.toLongLong());
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        // Only unsigned 64-bit types can exceed the signed range; 9223372036854775808 would
        // otherwise turn into a negative number.
        if (value.toULongLong() > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            return fail(predicateError(QStringLiteral("An integer argument is out of range")));
        return QVariant(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // NaN and the infinities have no literal in the predicate syntax: printed as "nan" or
        // "inf" they would be read back as key names.
        if (!std::isfinite(d))
            return fail(predicateError(QStringLiteral("A number is not finite")));
        return QVariant(d);
    }
    case QMetaType::QString:
        return QVariant(value.toString());
    case QMetaType::QDateTime: {
        const QDateTime date = value.toDateTime();
        if (!date.isValid())
            return QVariant();
        // Rebuilding from the instant drops the time zone, so 18:00+02:00 and 16:00Z become the
        // same value.
        const QDateTime utc = QDateTime::fromMSecsSinceEpoch(date.toMSecsSinceEpoch(), Qt::UTC);
        // Checked after the conversion, because UTC can move the year: 9999-12-31T23:30-01:00 is
        // 00:30 on the first day of year 10000 and is refused.
        if (utc.date().year() < minYear || utc.date().year() > maxYear)
            return fail(predicateError(QStringLiteral("A date lies outside the years 1 to 9999")));
        return QVariant(utc);
    }
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        // Members are checked with depth 1, so a list inside a list ends here.
        if (depth > 0)
            return fail(predicateError(QStringLiteral("Lists cannot be nested")));
        QVariantList list;
        for (const QVariant& member : value.toList()) {
            auto v = canonicalValue(member, depth + 1);
            if (!v)
                return fail(v.error());
            list << *v;
        }
        return QVariant(list);
    }
    default:
        // ObjectID is a registered type whose id is not a compile-time constant, so it cannot be a
        // case label above. A null ID becomes nil.
        if (value.metaType() == QMetaType::fromType<ObjectID>()) {
            const ObjectID id = value.value<ObjectID>();
            return id ? value : QVariant();
        }
        return fail(predicateError(QStringLiteral("Values of type %1 cannot be used in a predicate")
                                       .arg(QString::fromLatin1(value.typeName()))));
    }
}

// One type is enough for canonical values, because canonicalValue turns a QStringList into a
// QVariantList as well.
bool isList(const QVariant& v) {
    return v.typeId() == QMetaType::QVariantList;
}

// Prints the shortest text that gives the same double back. A whole number gets ".0", so 3 prints
// as "3.0" and is parsed as a double again, not as an integer; "1e+20" already shows its type and
// stays.
QString formatDouble(double d) {
    QString text = QString::number(d, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'n') && !text.contains(u'i'))
        text += QStringLiteral(".0");
    return text;
}

QString quoted(const QString& text) {
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        switch (c.unicode()) {
        case '"':
            out += QStringLiteral("\\\"");
            break;
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out + u'"';
}

QString formatValue(const QVariant& v) {
    if (!v.isValid() || v.isNull())
        return QStringLiteral("nil");
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("YES") : QStringLiteral("NO");
    case QMetaType::LongLong:
        return QString::number(v.toLongLong());
    case QMetaType::Double:
        return formatDouble(v.toDouble());
    case QMetaType::QString:
        return quoted(v.toString());
    // Written in UTC with milliseconds and a closing Z, so parseDate gets the same instant
    // whatever the local time zone is.
    case QMetaType::QDateTime:
        return QStringLiteral("DATE(%1)")
            .arg(quoted(v.toDateTime().toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"))));
    case QMetaType::QVariantList: {
        QStringList members;
        for (const QVariant& m : v.toList())
            members << formatValue(m);
        return u'{' + members.join(QStringLiteral(", ")) + u'}';
    }
    // The OBJECT form is for people to read; an object enters a predicate as a %@ argument or as
    // the value of a variable.
    default:
        if (v.metaType() == QMetaType::fromType<ObjectID>())
            return QStringLiteral("OBJECT(%1)").arg(quoted(v.value<ObjectID>().debugDescription()));
        return QStringLiteral("nil");
    }
}

// Strict equality of canonical values. Nil equals only nil, and the types must match, so the
// integer 1 and the double 1.0 are different constants, just as they print differently.
bool valueEquals(const QVariant& a, const QVariant& b) {
    const bool an = !a.isValid() || a.isNull();
    const bool bn = !b.isValid() || b.isNull();
    if (an || bn)
        return an == bn;
    if (a.typeId() != b.typeId())
        return false;
    // Members are compared in order, so {1, 2} and {2, 1} are not equal, although IN treats them
    // alike.
    if (isList(a)) {
        const QVariantList x = a.toList(), y = b.toList();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!valueEquals(x[i], y[i]))
                return false;
        return true;
    }
    // Uses the ObjectID operator, which compares the key and the root entity; IDs that name the
    // row through different entities of one tree are equal.
    if (a.metaType() == QMetaType::fromType<ObjectID>())
        return a.value<ObjectID>() == b.value<ObjectID>();
    return a == b;
}

// Puts the '#' back on keys that are keywords: the path of "date" and "name" prints as
// "#date.name". Without it the parser would take the word as the start of a DATE literal.
QString formatKeys(const QStringList& keys) {
    QStringList parts;
    for (const QString& key : keys)
        parts << (isKeyword(key) ? u'#' + key : key);
    return parts.join(u'.');
}

QString operatorText(ComparisonOperator op) {
    switch (op) {
    case ComparisonOperator::Equal:
        return QStringLiteral("==");
    case ComparisonOperator::NotEqual:
        return QStringLiteral("!=");
    case ComparisonOperator::Less:
        return QStringLiteral("<");
    case ComparisonOperator::LessOrEqual:
        return QStringLiteral("<=");
    case ComparisonOperator::Greater:
        return QStringLiteral(">");
    case ComparisonOperator::GreaterOrEqual:
        return QStringLiteral(">=");
    case ComparisonOperator::In:
        return QStringLiteral("IN");
    case ComparisonOperator::Contains:
        return QStringLiteral("CONTAINS");
    case ComparisonOperator::BeginsWith:
        return QStringLiteral("BEGINSWITH");
    }
    return {};
}

// Declared ahead because expressions and nodes print each other: a SUBQUERY expression contains a
// whole predicate.
QString formatNode(const PredicateNode& node);

QString formatExpression(const PredicateExpression& e) {
    switch (e.kind) {
    case PredicateExpression::Kind::Constant:
        return formatValue(e.value);
    case PredicateExpression::Kind::KeyPath:
        return e.variable.isEmpty() ? formatKeys(e.keys) : u'$' + e.variable + u'.' + formatKeys(e.keys);
    case PredicateExpression::Kind::Variable:
        return u'$' + e.variable;
    case PredicateExpression::Kind::Self:
        return QStringLiteral("SELF");
    case PredicateExpression::Kind::Count:
        return formatExpression(*e.operand) + QStringLiteral(".@count");
    case PredicateExpression::Kind::Subquery:
        // One arg call with three texts fills all places at once. Chained calls would search the
        // inserted text again, and a constant that contains "%2" would be mistaken for a
        // placeholder.
        return QStringLiteral("SUBQUERY(%1, $%2, %3)")
            .arg(formatExpression(*e.operand), e.variable, formatNode(*e.predicate));
    case PredicateExpression::Kind::List: {
        QStringList members;
        for (const auto& m : e.members)
            members << formatExpression(*m);
        return u'{' + members.join(QStringLiteral(", ")) + u'}';
    }
    }
    return {};
}

// How tightly a node binds when printed, higher being tighter. The order has to follow the
// parser's descent from parseOr through parseAnd to parseNot, or the printed text would be parsed
// into another tree.
int precedence(const PredicateNode& node) {
    switch (node.kind) {
    case PredicateNode::Kind::Or:
        return 1;
    case PredicateNode::Kind::And:
        return 2;
    case PredicateNode::Kind::Not:
        return 3;
    default:
        return 4;
    }
}

// Adds parentheses only where the child binds more loosely than its place allows. An OR (1) below
// an AND, which asks for 3, prints as "(a == 1 OR b == 2) AND c == 3"; an AND (2) below an OR,
// which asks for 2, needs none.
QString formatChild(const PredicateNode& child, int minimum) {
    const QString text = formatNode(child);
    return precedence(child) < minimum ? u'(' + text + u')' : text;
}

QString formatNode(const PredicateNode& node) {
    switch (node.kind) {
    case PredicateNode::Kind::True:
        return QStringLiteral("TRUEPREDICATE");
    case PredicateNode::Kind::False:
        return QStringLiteral("FALSEPREDICATE");
    case PredicateNode::Kind::Not:
        // A minimum of 3 lets NOT follow NOT directly, while AND and OR below it get parentheses.
        return QStringLiteral("NOT ") + formatChild(*node.children.front(), 3);
    case PredicateNode::Kind::And:
    case PredicateNode::Kind::Or: {
        const bool isAnd = node.kind == PredicateNode::Kind::And;
        QStringList parts;
        for (const auto& child : node.children)
            parts << formatChild(*child, isAnd ? 3 : 2);
        return parts.join(isAnd ? QStringLiteral(" AND ") : QStringLiteral(" OR "));
    }
    case PredicateNode::Kind::Comparison: {
        QString op = operatorText(node.op);
        // Options print in a fixed order, so [dc] and [cd] give the same text.
        if (node.options) {
            op += u'[';
            if (node.options & caseInsensitive)
                op += u'c';
            if (node.options & diacriticInsensitive)
                op += u'd';
            op += u']';
        }
        return formatExpression(*node.left) + u' ' + op + u' ' + formatExpression(*node.right);
    }
    }
    return {};
}

bool expressionEquals(const ExprPtr& a, const ExprPtr& b);

// Compares structure, not meaning: the children must match one by one in the same order. A node's
// inSet is left out, because makeComparison derives it from the right side and the options, which
// are compared.
bool nodeEquals(const NodePtr& a, const NodePtr& b) {
    // If either pointer is null, the two are equal only when both are.
    if (!a || !b)
        return a == b;
    if (a->kind != b->kind || a->children.size() != b->children.size())
        return false;
    for (std::size_t i = 0; i < a->children.size(); ++i)
        if (!nodeEquals(a->children[i], b->children[i]))
            return false;
    if (a->kind != PredicateNode::Kind::Comparison)
        return true;
    return a->op == b->op && a->options == b->options && expressionEquals(a->left, b->left) &&
           expressionEquals(a->right, b->right);
}

// Compares the fields of every kind of expression without a switch; fields that a kind does not
// use keep their defaults on both sides and compare equal.
bool expressionEquals(const ExprPtr& a, const ExprPtr& b) {
    if (!a || !b)
        return a == b;
    if (a->kind != b->kind || a->keys != b->keys || a->variable != b->variable ||
        !valueEquals(a->value, b->value) || a->members.size() != b->members.size())
        return false;
    for (std::size_t i = 0; i < a->members.size(); ++i)
        if (!expressionEquals(a->members[i], b->members[i]))
            return false;
    return expressionEquals(a->operand, b->operand) && nodeEquals(a->predicate, b->predicate);
}

// ---------------------------------------------------------------------------------------------
// Building

ExprPtr constantExpression(QVariant value) {
    auto e = std::make_shared<PredicateExpression>();
    e->kind = PredicateExpression::Kind::Constant;
    e->value = std::move(value);
    return e;
}

// The single place where comparison nodes are made. Build them here and not by hand, since only
// this function prepares the set for IN.
NodePtr makeComparison(ComparisonOperator op, int options, ExprPtr left, ExprPtr right) {
    auto node = std::make_shared<PredicateNode>();
    node->kind = PredicateNode::Kind::Comparison;
    node->op = op;
    node->options = options;
    node->left = std::move(left);
    node->right = std::move(right);
    // A constant list is prepared for lookup once, when the node is built. A list that still holds
    // variables gets no set yet; substitution comes back through here and makes it once all
    // members are constants.
    if (op == ComparisonOperator::In && node->right->kind == PredicateExpression::Kind::Constant &&
        isList(node->right->value))
        node->inSet = InSet::make(node->right->value.toList(), options);
    return node;
}

// Joins members into one AND or OR and takes in the children of members of the same kind: "a AND
// (b AND c)" becomes one node with three children. One pass is enough when the members were built
// here too, as they are then flat already.
NodePtr makeCompound(PredicateNode::Kind kind, const std::vector<NodePtr>& members) {
    std::vector<NodePtr> flat;
    for (const NodePtr& m : members) {
        if (!m)
            continue;
        if (m->kind == kind)
            flat.insert(flat.end(), m->children.begin(), m->children.end());
        else
            flat.push_back(m);
    }
    // No members give the neutral element of the operation: an empty AND is true and an empty OR
    // is false.
    if (flat.empty()) {
        auto node = std::make_shared<PredicateNode>();
        node->kind =
            kind == PredicateNode::Kind::And ? PredicateNode::Kind::True : PredicateNode::Kind::False;
        return node;
    }
    // A single member is returned itself, so no AND or OR node with one child arises here.
    if (flat.size() == 1)
        return flat.front();
    auto node = std::make_shared<PredicateNode>();
    node->kind = kind;
    node->children = std::move(flat);
    return node;
}

// Nothing is simplified: a double NOT stays as two nodes and prints as two.
NodePtr makeNot(NodePtr child) {
    auto node = std::make_shared<PredicateNode>();
    node->kind = PredicateNode::Kind::Not;
    node->children.push_back(std::move(child));
    return node;
}

NodePtr makeConstantNode(bool value) {
    auto node = std::make_shared<PredicateNode>();
    node->kind = value ? PredicateNode::Kind::True : PredicateNode::Kind::False;
    return node;
}

// ---------------------------------------------------------------------------------------------
// Parsing

struct Token {
    // Format stands for %K, %@, %d and %f, with the letter after the percent sign as its text. End
    // appears once, as the last token.
    enum class Type { End, Name, Number, Text, Symbol, Variable, Format };
    Type type = Type::End;
    QString text; // name (without '#'), number text, decoded text, symbol, variable name, format letter
    bool escaped = false; // "#name"
    // Offset in the format text, in UTF-16 units, for error messages. For "#name" it is the place
    // of the '#'.
    qsizetype position = 0;
};

// Reads one format text with its arguments. Make a new parser for each text: the token index and
// the argument index are not reset, and the text and the arguments are held by reference, so they
// must outlive it. Each parse method starts at the current token and, on success, leaves the index
// at the first token it did not use.
class Parser {
public:
    Parser(const QString& format, const QVariantList& arguments) : m_source(format), m_arguments(arguments) {}

    Expected<NodePtr> run() {
        if (auto r = tokenize(); !r)
            return fail(r.error());
        auto node = parseOr(0);
        if (!node)
            return node;
        // The grammar stops at the first token it cannot use, so the rest of "a == 1 b == 2" is
        // noticed only here.
        if (peek().type != Token::Type::End)
            return error(QStringLiteral("unexpected text"));
        // Too few arguments already fail in nextArgument, so only surplus ones get this far: "a ==
        // %d" with two values reports that it takes 1 and 2 were given.
        if (m_nextArgument != m_arguments.size())
            return fail(
                predicateError(QStringLiteral("The predicate format takes %1 arguments, %2 were given")
                                   .arg(m_nextArgument)
                                   .arg(m_arguments.size())));
        return node;
    }

private:
    // Limits the recursion, so deeply nested text ends in an error instead of exhausting the
    // stack. A pair of parentheses costs three levels (parseOr, parseAnd, parseNot) and a
    // comparison inside starts its expressions at level 3k + 4 for k pairs, so 65 pairs pass (199)
    // and 66 fail (202).
    static constexpr int maxDepth = 200;

    const QString& m_source;
    const QVariantList& m_arguments;
    qsizetype m_nextArgument = 0;
    std::vector<Token> m_tokens;
    std::size_t m_index = 0;

    Error errorAt(qsizetype position, const QString& what) const {
        // The message goes in last, so a percent sign in it, as in "%K needs a key path", is not
        // searched for placeholders.
        return predicateError(
            QStringLiteral("Unable to parse the predicate format at offset %1: %2").arg(position).arg(what));
    }
    // Reports at the next unread token, so call it before take(). For a token that has already
    // been taken, use errorAt with that token's position.
    std::unexpected<Error> error(const QString& what) const { return fail(errorAt(peek().position, what)); }

    // Looking past the end gives the End token, so callers may look ahead without checking. The
    // token list must not be empty, which tokenize ensures when it succeeds.
    const Token& peek(std::size_t ahead = 0) const {
        const std::size_t i = std::min(m_index + ahead, m_tokens.size() - 1);
        return m_tokens[i];
    }
    // The index never moves beyond End, so repeated calls at the end keep returning it.
    Token take() {
        Token t = peek();
        if (m_index < m_tokens.size() - 1)
            ++m_index;
        return t;
    }
    bool isSymbol(const char* symbol, std::size_t ahead = 0) const {
        const Token& t = peek(ahead);
        return t.type == Token::Type::Symbol && t.text == QLatin1String(symbol);
    }
    // An escaped name never counts as a word, so "#and" can be a key where "and" joins two
    // conditions.
    bool isWord(const char* word, std::size_t ahead = 0) const {
        const Token& t = peek(ahead);
        return t.type == Token::Type::Name && !t.escaped &&
               t.text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    }

    // Cuts the whole text into tokens before any parsing, so a bad character near the end is
    // reported even when the grammar is broken earlier.
    Expected<void> tokenize() {
        const QString& s = m_source;
        qsizetype i = 0;
        const qsizetype n = s.size();
        auto nameChar = [](QChar c, bool first) {
            const char16_t u = c.unicode();
            return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' ||
                   (!first && u >= '0' && u <= '9');
        };
        while (true) {
            while (i < n && s[i].isSpace())
                ++i;
            Token t;
            t.position = i;
            // End carries the length of the text as its position, so errors about missing text
            // point just behind the last character.
            if (i >= n) {
                m_tokens.push_back(t);
                return {};
            }
            const QChar c = s[i];
            if (nameChar(c, true) || (c == u'#' && i + 1 < n && nameChar(s[i + 1], true))) {
                t.type = Token::Type::Name;
                // The '#' is dropped from the name and remembered in the flag. A '#' with no name
                // after it does not come here and fails below as an unexpected character.
                if (c == u'#') {
                    t.escaped = true;
                    ++i;
                }
                const qsizetype start = i;
                while (i < n && nameChar(s[i], false))
                    ++i;
                t.text = s.mid(start, i - start);
            } else if (c.isDigit() && c.unicode() < 128) {
                // Takes no sign: '-' is a symbol of its own, which parseExpression joins to the
                // number. Only ASCII digits count, while isDigit alone would let the digits of
                // other scripts in.
                t.type = Token::Type::Number;
                const qsizetype start = i;
                while (i < n && s[i].unicode() >= '0' && s[i].unicode() <= '9')
                    ++i;
                // The dot belongs to the number only when a digit follows; otherwise it is left as
                // a symbol.
                if (i + 1 < n && s[i] == u'.' && s[i + 1].unicode() >= '0' && s[i + 1].unicode() <= '9') {
                    ++i;
                    while (i < n && s[i].unicode() >= '0' && s[i].unicode() <= '9')
                        ++i;
                }
                // The exponent is taken only if it has digits. "2e5" is one number, but "2em"
                // becomes the number 2 and the name "em", so j looks ahead before i moves.
                if (i < n && (s[i] == u'e' || s[i] == u'E')) {
                    qsizetype j = i + 1;
                    if (j < n && (s[j] == u'+' || s[j] == u'-'))
                        ++j;
                    if (j < n && s[j].unicode() >= '0' && s[j].unicode() <= '9') {
                        i = j;
                        while (i < n && s[i].unicode() >= '0' && s[i].unicode() <= '9')
                            ++i;
                    }
                }
                t.text = s.mid(start, i - start);
            } else if (c == u'"' || c == u'\'') {
                t.type = Token::Type::Text;
                // Either quote character opens a text and only the same one closes it, so the
                // other may stand inside without an escape.
                const QChar quote = c;
                ++i;
                bool closed = false;
                while (i < n) {
                    const QChar d = s[i++];
                    if (d == quote) {
                        closed = true;
                        break;
                    }
                    if (d != u'\\') {
                        t.text += d;
                        continue;
                    }
                    // A backslash as the last character leaves the loop with closed still false
                    // and is reported as an unterminated text.
                    if (i >= n)
                        break;
                    const QChar e = s[i++];
                    switch (e.unicode()) {
                    case 'n':
                        t.text += u'\n';
                        break;
                    case 'r':
                        t.text += u'\r';
                        break;
                    case 't':
                        t.text += u'\t';
                        break;
                    case '"':
                    case '\'':
                    case '\\':
                        t.text += e;
                        break;
                    case 'u': {
                        bool ok = false;
                        // With fewer than four characters left, ok stays false and the escape is
                        // refused.
                        const uint code = i + 4 <= n ? s.mid(i, 4).toUInt(&ok, 16) : 0;
                        // toUInt also accepts a sign or spaces around the digits, so without these
                        // tests "+041" would be read as 41 hex. The error points at the backslash,
                        // two places before i.
                        if (!ok || s.mid(i, 4).contains(u'+') || s.mid(i, 4).contains(u'-') ||
                            s.mid(i, 4).contains(u' '))
                            return fail(errorAt(i - 2, QStringLiteral("bad \\u escape")));
                        // Adds one UTF-16 unit. A character above U+FFFF therefore takes two
                        // escapes in a row, one for each surrogate.
                        t.text += QChar(static_cast<char16_t>(code));
                        i += 4;
                        break;
                    }
                    default:
                        return fail(errorAt(i - 2, QStringLiteral("unknown escape")));
                    }
                }
                if (!closed)
                    return fail(errorAt(t.position, QStringLiteral("unterminated text")));
            } else if (c == u'$') {
                t.type = Token::Type::Variable;
                ++i;
                const qsizetype start = i;
                if (i >= n || !nameChar(s[i], true))
                    return fail(errorAt(t.position, QStringLiteral("a variable needs a name")));
                while (i < n && nameChar(s[i], false))
                    ++i;
                t.text = s.mid(start, i - start);
            } else if (c == u'%') {
                t.type = Token::Type::Format;
                if (i + 1 >= n || !QStringLiteral("K@df").contains(s[i + 1]))
                    return fail(errorAt(i, QStringLiteral("unknown format specifier")));
                t.text = s[i + 1];
                i += 2;
            } else {
                t.type = Token::Type::Symbol;
                // The first match wins, so a longer symbol must stand before the ones it begins
                // with: with "<" ahead of "<=", the text "a <= 1" would give "<" and a stray "=".
                // Keep this order when adding a symbol.
                static const char* const symbols[] = {"==", "!=",     "<>", "<=", "=<", ">=", "=>", "&&",
                                                      "||", "@count", "=",  "<",  ">",  "!",  "(",  ")",
                                                      "{",  "}",      ",",  ".",  "[",  "]",  "-"};
                bool found = false;
                for (const char* symbol : symbols) {
                    const QLatin1String text(symbol);
                    if (QStringView(s).mid(i).startsWith(text)) {
                        t.text = text;
                        i += text.size();
                        found = true;
                        break;
                    }
                }
                if (!found)
                    return fail(errorAt(i, QStringLiteral("unexpected character")));
            }
            m_tokens.push_back(t);
        }
    }

    // Arguments are used up in the order in which parsing meets their specifiers, which is their
    // order in the text.
    Expected<QVariant> nextArgument(const Token& at) {
        if (m_nextArgument >= m_arguments.size())
            return fail(errorAt(at.position, QStringLiteral("missing argument")));
        return m_arguments[m_nextArgument++];
    }

    // OR binds loosest, so it is the entry point for a whole predicate, for parentheses and for
    // the condition of a SUBQUERY. "a == 1 OR b == 2 AND c == 3" gives an OR whose second member
    // is the AND.
    Expected<NodePtr> parseOr(int depth) {
        if (depth > maxDepth)
            return error(QStringLiteral("nested too deeply"));
        std::vector<NodePtr> members;
        auto first = parseAnd(depth + 1);
        if (!first)
            return first;
        members.push_back(*first);
        while (isWord("OR") || isSymbol("||")) {
            take();
            auto next = parseAnd(depth + 1);
            if (!next)
                return next;
            members.push_back(*next);
        }
        return members.size() == 1 ? members.front() : makeCompound(PredicateNode::Kind::Or, members);
    }

    // Has no depth test of its own: it goes straight on to parseNot, which tests the increased
    // depth.
    Expected<NodePtr> parseAnd(int depth) {
        std::vector<NodePtr> members;
        auto first = parseNot(depth + 1);
        if (!first)
            return first;
        members.push_back(*first);
        while (isWord("AND") || isSymbol("&&")) {
            take();
            auto next = parseNot(depth + 1);
            if (!next)
                return next;
            members.push_back(*next);
        }
        return members.size() == 1 ? members.front() : makeCompound(PredicateNode::Kind::And, members);
    }

    // NOT applies to the next condition only: "NOT a == 1 AND b == 2" is an AND whose first member
    // is the NOT.
    Expected<NodePtr> parseNot(int depth) {
        if (depth > maxDepth)
            return error(QStringLiteral("nested too deeply"));
        if (isWord("NOT") || isSymbol("!")) {
            take();
            auto child = parseNot(depth + 1);
            if (!child)
                return child;
            return makeNot(*child);
        }
        // A parenthesis here encloses a whole condition, not a value, so "(a) == 1" fails inside
        // it with a missing comparison operator.
        if (isSymbol("(")) {
            take();
            auto inner = parseOr(depth + 1);
            if (!inner)
                return inner;
            if (!isSymbol(")"))
                return error(QStringLiteral("')' expected"));
            take();
            return inner;
        }
        if (isWord("TRUEPREDICATE")) {
            take();
            return makeConstantNode(true);
        }
        if (isWord("FALSEPREDICATE")) {
            take();
            return makeConstantNode(false);
        }
        return parseComparison(depth + 1);
    }

    Expected<NodePtr> parseComparison(int depth) {
        auto left = parseExpression(depth + 1);
        if (!left)
            return fail(left.error());
        // Copied, because its position is still needed for the IN check after the right side has
        // been read.
        const Token opToken = peek();
        ComparisonOperator op;
        // Tokens are compared whole, so "<" cannot match the start of "<=" and the order of these
        // tests is free. Alternative spellings end here: "=" and "<>" later print as "==" and
        // "!=".
        if (isSymbol("==") || isSymbol("="))
            op = ComparisonOperator::Equal;
        else if (isSymbol("!=") || isSymbol("<>"))
            op = ComparisonOperator::NotEqual;
        else if (isSymbol("<"))
            op = ComparisonOperator::Less;
        else if (isSymbol("<=") || isSymbol("=<"))
            op = ComparisonOperator::LessOrEqual;
        else if (isSymbol(">"))
            op = ComparisonOperator::Greater;
        else if (isSymbol(">=") || isSymbol("=>"))
            op = ComparisonOperator::GreaterOrEqual;
        else if (isWord("IN"))
            op = ComparisonOperator::In;
        else if (isWord("CONTAINS"))
            op = ComparisonOperator::Contains;
        else if (isWord("BEGINSWITH"))
            op = ComparisonOperator::BeginsWith;
        else if (opToken.type == Token::Type::Name && isKeyword(opToken.text) && !opToken.escaped)
            return error(QStringLiteral("the operator %1 is not supported").arg(opToken.text.toUpper()));
        else
            return error(QStringLiteral("comparison operator expected"));
        // Taken only once an operator is known, so the errors above point at the word in its
        // place.
        take();
        int options = 0;
        if (isSymbol("[")) {
            take();
            // The letters of "[cd]" arrive as a single name token.
            const Token flags = take();
            if (flags.type != Token::Type::Name || flags.escaped || flags.text.isEmpty())
                return fail(errorAt(flags.position, QStringLiteral("options expected")));
            for (QChar f : flags.text) {
                // Letters count in lower case only, and a repeated one, as in [cc], is refused.
                const int bit = f == u'c' ? caseInsensitive : f == u'd' ? diacriticInsensitive : 0;
                if (!bit || (options & bit))
                    return fail(errorAt(flags.position, QStringLiteral("unknown option")));
                options |= bit;
            }
            if (!isSymbol("]"))
                return error(QStringLiteral("']' expected"));
            take();
        }
        auto right = parseExpression(depth + 1);
        if (!right)
            return fail(right.error());
        // A variable passes because its value is not known yet; Substitution::node repeats the
        // check once it is. Other right sides, such as key paths, are refused.
        if (op == ComparisonOperator::In) {
            const auto& r = **right;
            const bool list = r.kind == PredicateExpression::Kind::List ||
                              r.kind == PredicateExpression::Kind::Variable ||
                              (r.kind == PredicateExpression::Kind::Constant && isList(r.value));
            if (!list)
                return fail(errorAt(opToken.position, QStringLiteral("IN needs a list on its right")));
        }
        return makeComparison(op, options, *left, *right);
    }

    // A key path after its first name: ("." name)* [".@count"].
    Expected<ExprPtr> parseKeyPathRest(std::shared_ptr<PredicateExpression> path) {
        while (isSymbol(".")) {
            // Needs both tokens in view: the dot alone would promise another key. "@count" closes
            // the path, so "items.@count" becomes a Count around the path and nothing can be
            // appended to it.
            if (isSymbol("@count", 1)) {
                take();
                take();
                auto count = std::make_shared<PredicateExpression>();
                count->kind = PredicateExpression::Kind::Count;
                count->operand = path;
                return ExprPtr(count);
            }
            take();
            const Token name = take();
            // Inside a path a keyword needs its '#' too, as in "entry.#date".
            if (name.type != Token::Type::Name || (isKeyword(name.text) && !name.escaped))
                return fail(errorAt(name.position, QStringLiteral("key expected")));
            path->keys << name.text;
        }
        return ExprPtr(path);
    }

    // Reads the path of a %K argument, such as "entry.title" or "items.@count". Keywords need no
    // '#' here, because the text does not pass through the tokenizer.
    Expected<ExprPtr> keyPathFromText(const QString& text, const Token& at) {
        QStringList parts = text.split(u'.');
        bool count = false;
        // "@count" by itself counts nothing; it stays in the list and fails the identifier test.
        if (parts.size() > 1 && parts.back() == QLatin1String("@count")) {
            count = true;
            parts.removeLast();
        }
        // Splitting keeps empty parts, so an empty text, "a..b" and a trailing dot all fail here.
        for (const QString& part : parts)
            if (!isIdentifier(part))
                return fail(errorAt(at.position, QStringLiteral("%K needs a key path")));
        auto path = std::make_shared<PredicateExpression>();
        path->kind = PredicateExpression::Kind::KeyPath;
        path->keys = parts;
        if (!count)
            return ExprPtr(path);
        auto e = std::make_shared<PredicateExpression>();
        e->kind = PredicateExpression::Kind::Count;
        e->operand = path;
        return ExprPtr(e);
    }

    // Reads one operand: a literal, an argument, a variable, a list, a key path or a SUBQUERY
    // count. There is no arithmetic, so a '-' is accepted only directly before a number.
    Expected<ExprPtr> parseExpression(int depth) {
        if (depth > maxDepth)
            return error(QStringLiteral("nested too deeply"));
        const Token t = peek();
        switch (t.type) {
        case Token::Type::End:
            return error(QStringLiteral("expression expected"));
        case Token::Type::Number:
            take();
            return numberConstant(t, false);
        case Token::Type::Text:
            take();
            return constantExpression(QVariant(t.text));
        case Token::Type::Format: {
            take();
            auto argument = nextArgument(t);
            if (!argument)
                return fail(argument.error());
            if (t.text == QLatin1String("K")) {
                if (argument->typeId() != QMetaType::QString)
                    return fail(errorAt(t.position, QStringLiteral("%K needs a text argument")));
                return keyPathFromText(argument->toString(), t);
            }
            if (t.text == QLatin1String("d")) {
                bool ok = false;
                const qlonglong v = argument->toLongLong(&ok);
                // toLongLong would also read the text "5", so texts are refused by type.
                if (!ok || argument->typeId() == QMetaType::QString)
                    return fail(errorAt(t.position, QStringLiteral("%d needs an integer argument")));
                return constantExpression(QVariant(static_cast<qint64>(v)));
            }
            if (t.text == QLatin1String("f")) {
                bool ok = false;
                const double v = argument->toDouble(&ok);
                if (!ok || argument->typeId() == QMetaType::QString || !std::isfinite(v))
                    return fail(errorAt(t.position, QStringLiteral("%f needs a finite number argument")));
                return constantExpression(QVariant(v));
            }
            // What remains is %@, which takes whatever canonicalValue accepts, including dates,
            // object IDs and lists.
            auto value = canonicalValue(*argument);
            if (!value)
                return fail(errorAt(t.position, value.error().localizedDescription()));
            return constantExpression(*value);
        }
        case Token::Type::Variable: {
            take();
            // "$x.name" is a key path that starts at the variable and keeps the name in its
            // variable field; "$x" by itself is a Variable expression.
            if (isSymbol(".") && !isSymbol("@count", 1)) {
                auto path = std::make_shared<PredicateExpression>();
                path->kind = PredicateExpression::Kind::KeyPath;
                path->variable = t.text;
                take();
                const Token name = take();
                if (name.type != Token::Type::Name || (isKeyword(name.text) && !name.escaped))
                    return fail(errorAt(name.position, QStringLiteral("key expected")));
                path->keys << name.text;
                return parseKeyPathRest(path);
            }
            auto v = std::make_shared<PredicateExpression>();
            v->kind = PredicateExpression::Kind::Variable;
            v->variable = t.text;
            return ExprPtr(v);
        }
        case Token::Type::Symbol:
            if (t.text == QLatin1String("-") && peek(1).type == Token::Type::Number) {
                take();
                const Token number = take();
                return numberConstant(number, true);
            }
            if (t.text == QLatin1String("{"))
                return parseList(depth);
            return error(QStringLiteral("expression expected"));
        case Token::Type::Name:
            break;
        }
        // Only names get this far, since every other token type has returned.
        take();
        // An escaped name skips all keyword tests, so "#self" is the key "self" and not the object
        // itself.
        if (!t.escaped) {
            const QString word = t.text.toUpper();
            if (word == QLatin1String("NIL") || word == QLatin1String("NULL"))
                return constantExpression(QVariant());
            if (word == QLatin1String("YES") || word == QLatin1String("TRUE"))
                return constantExpression(QVariant(true));
            if (word == QLatin1String("NO") || word == QLatin1String("FALSE"))
                return constantExpression(QVariant(false));
            if (word == QLatin1String("SELF")) {
                auto e = std::make_shared<PredicateExpression>();
                e->kind = PredicateExpression::Kind::Self;
                return ExprPtr(e);
            }
            if (word == QLatin1String("DATE"))
                return parseDate(t);
            if (word == QLatin1String("SUBQUERY"))
                return parseSubquery(t, depth);
            // Keywords without a meaning as an operand, such as ANY or LIKE, are refused here
            // instead of being read as keys.
            if (isKeyword(word))
                return fail(errorAt(t.position, QStringLiteral("unexpected keyword %1").arg(word)));
        }
        auto path = std::make_shared<PredicateExpression>();
        path->kind = PredicateExpression::Kind::KeyPath;
        path->keys << t.text;
        return parseKeyPathRest(path);
    }

    Expected<ExprPtr> numberConstant(const Token& t, bool negative) {
        // The sign joins the digits before conversion, because -9223372036854775808 fits a qint64
        // while its digits alone do not.
        const QString text = negative ? u'-' + t.text : t.text;
        // The spelling picks the type: "3" is an integer, "3.0" and "3e0" are doubles.
        const bool integral = !t.text.contains(u'.') && !t.text.contains(u'e') && !t.text.contains(u'E');
        bool ok = false;
        if (integral) {
            const qint64 v = text.toLongLong(&ok);
            if (!ok)
                return fail(errorAt(t.position, QStringLiteral("integer out of range")));
            return constantExpression(QVariant(v));
        }
        const double v = text.toDouble(&ok);
        // Catches literals too large for a double, such as 1e999.
        if (!ok || !std::isfinite(v))
            return fail(errorAt(t.position, QStringLiteral("number out of range")));
        return constantExpression(QVariant(v));
    }

    // Accepts a quoted ISO 8601 text only. DATE("2024-03-01T12:00:00+02:00") is stored as 10:00
    // UTC; a text without an offset is read as local time, so its instant depends on the machine's
    // zone.
    Expected<ExprPtr> parseDate(const Token& at) {
        if (!isSymbol("("))
            return error(QStringLiteral("'(' expected"));
        take();
        const Token text = take();
        if (text.type != Token::Type::Text)
            return fail(errorAt(text.position, QStringLiteral("date text expected")));
        if (!isSymbol(")"))
            return error(QStringLiteral("')' expected"));
        take();
        const QDateTime date = QDateTime::fromString(text.text, Qt::ISODateWithMs);
        if (!date.isValid())
            return fail(errorAt(at.position, QStringLiteral("unreadable date")));
        // Converts to UTC and applies the year limits, like any date argument.
        auto value = canonicalValue(QVariant(date));
        if (!value)
            return fail(errorAt(at.position, value.error().localizedDescription()));
        return constantExpression(*value);
    }

    Expected<ExprPtr> parseList(int depth) {
        // The caller has only looked at the brace, so it is taken here.
        take(); // {
        std::vector<ExprPtr> members;
        // "{}" is allowed and gives an empty constant list. After a comma a member is required, so
        // "{1,}" fails with a missing expression.
        if (!isSymbol("}")) {
            while (true) {
                auto member = parseExpression(depth + 1);
                if (!member)
                    return member;
                const auto kind = (*member)->kind;
                if (kind != PredicateExpression::Kind::Constant &&
                    kind != PredicateExpression::Kind::Variable)
                    return error(QStringLiteral("a list holds constants and variables only"));
                // A %@ argument inside the braces can be a list itself. For variables the same
                // check has to wait until substitution.
                if (kind == PredicateExpression::Kind::Constant && isList((*member)->value))
                    return error(QStringLiteral("lists cannot be nested"));
                members.push_back(*member);
                if (isSymbol(",")) {
                    take();
                    continue;
                }
                break;
            }
        }
        if (!isSymbol("}"))
            return error(QStringLiteral("'}' expected"));
        take();
        return listExpression(members);
    }

    // Reads the form SUBQUERY(items, $i, $i.done == YES).@count. The result is a Count whose
    // operand is the Subquery, which in turn holds the collection, the variable name and the
    // condition.
    Expected<ExprPtr> parseSubquery(const Token& at, int depth) {
        if (!isSymbol("("))
            return error(QStringLiteral("'(' expected"));
        take();
        auto collection = parseExpression(depth + 1);
        if (!collection)
            return collection;
        if ((*collection)->kind != PredicateExpression::Kind::KeyPath)
            return fail(errorAt(at.position, QStringLiteral("SUBQUERY needs a key path as its collection")));
        if (!isSymbol(","))
            return error(QStringLiteral("',' expected"));
        take();
        const Token variable = take();
        if (variable.type != Token::Type::Variable)
            return fail(errorAt(variable.position, QStringLiteral("SUBQUERY needs a variable")));
        if (!isSymbol(","))
            return error(QStringLiteral("',' expected"));
        take();
        auto predicate = parseOr(depth + 1);
        if (!predicate)
            return fail(predicate.error());
        if (!isSymbol(")"))
            return error(QStringLiteral("')' expected"));
        take();
        // Only the number of matches can be used as a value, so the count is required.
        if (!isSymbol(".") || !isSymbol("@count", 1))
            return error(QStringLiteral("SUBQUERY must be followed by .@count"));
        take();
        take();
        auto sub = std::make_shared<PredicateExpression>();
        sub->kind = PredicateExpression::Kind::Subquery;
        sub->operand = *collection;
        sub->variable = variable.text;
        sub->predicate = *predicate;
        auto count = std::make_shared<PredicateExpression>();
        count->kind = PredicateExpression::Kind::Count;
        count->operand = sub;
        return ExprPtr(count);
    }

public:
    // Public because Substitution rebuilds lists with it. If every member is constant, the list
    // collapses into one constant, which is what lets makeComparison prepare a set for IN; one
    // variable among them keeps it a List.
    static ExprPtr listExpression(const std::vector<ExprPtr>& members) {
        QVariantList values;
        bool constant = true;
        for (const ExprPtr& m : members) {
            if (m->kind != PredicateExpression::Kind::Constant) {
                constant = false;
                break;
            }
            values << m->value;
        }
        if (constant)
            return constantExpression(QVariant(values));
        auto list = std::make_shared<PredicateExpression>();
        list->kind = PredicateExpression::Kind::List;
        list->members = members;
        return list;
    }
};

// ---------------------------------------------------------------------------------------------
// Substitution

struct Substitution {
    // Refers to the caller's map, so a Substitution must not outlive the call that made it.
    const QVariantMap& values;
    std::vector<QString> bound; // SUBQUERY variables in scope
    // Set when a value or a list is refused. The walk still runs to its end, so the caller must
    // test this before using the returned tree.
    std::optional<Error> error;

    // A name may be in the list more than once, when a SUBQUERY inside another reuses its
    // variable.
    bool isBound(const QString& name) const {
        return std::find(bound.begin(), bound.end(), name) != bound.end();
    }

    ExprPtr expression(const ExprPtr& e) {
        switch (e->kind) {
        case PredicateExpression::Kind::Variable:
            // A SUBQUERY variable hides a value of the same name. A variable without a value stays
            // in place, so a predicate can be filled in several steps.
            if (!isBound(e->variable) && values.contains(e->variable)) {
                auto value = canonicalValue(values.value(e->variable));
                if (!value) {
                    error = value.error();
                    return e;
                }
                return constantExpression(*value);
            }
            return e;
        case PredicateExpression::Kind::List: {
            std::vector<ExprPtr> members;
            for (const ExprPtr& m : e->members) {
                ExprPtr s = expression(m);
                // Catches a variable that brings a list into a list, as {1, $v} with v = {2, 3}.
                if (s->kind == PredicateExpression::Kind::Constant && isList(s->value)) {
                    error = predicateError(QStringLiteral("Lists cannot be nested"));
                    return e;
                }
                members.push_back(s);
            }
            return Parser::listExpression(members);
        }
        case PredicateExpression::Kind::Count: {
            auto copy = std::make_shared<PredicateExpression>(*e);
            copy->operand = expression(e->operand);
            return copy;
        }
        case PredicateExpression::Kind::Subquery: {
            auto copy = std::make_shared<PredicateExpression>(*e);
            // Done before the variable is bound: its scope is the condition only, so the same name
            // in the collection would still mean the outer one.
            copy->operand = expression(e->operand);
            bound.push_back(e->variable);
            copy->predicate = node(e->predicate);
            // Removes just the innermost binding, so an outer SUBQUERY with the same variable name
            // remains in force.
            bound.pop_back();
            return copy;
        }
        // Constants, SELF and key paths are shared as they are. A path such as $x.name keeps its
        // variable even if there is a value for x.
        default:
            return e;
        }
    }

    NodePtr node(const NodePtr& n) {
        switch (n->kind) {
        case PredicateNode::Kind::Comparison: {
            ExprPtr left = expression(n->left);
            ExprPtr right = expression(n->right);
            // The parser let "IN $v" through unchecked; now the value is known, and a single value
            // or nil is refused. An error found earlier is kept.
            if (n->op == ComparisonOperator::In && right->kind == PredicateExpression::Kind::Constant &&
                !isList(right->value) && !error)
                error = predicateError(QStringLiteral("IN needs a list on its right"));
            // Rebuilding through makeComparison prepares the IN set for lists that have just
            // become constant.
            return makeComparison(n->op, n->options, left, right);
        }
        case PredicateNode::Kind::And:
        case PredicateNode::Kind::Or: {
            std::vector<NodePtr> members;
            for (const NodePtr& c : n->children)
                members.push_back(node(c));
            return makeCompound(n->kind, members);
        }
        case PredicateNode::Kind::Not:
            return makeNot(node(n->children.front()));
        default:
            return n;
        }
    }
};

// Declared ahead because the two overloads call each other through the condition of a SUBQUERY.
void collectVariables(const ExprPtr& e, std::vector<QString>& bound, QStringList& out);

void collectVariables(const NodePtr& n, std::vector<QString>& bound, QStringList& out) {
    if (n->kind == PredicateNode::Kind::Comparison) {
        collectVariables(n->left, bound, out);
        collectVariables(n->right, bound, out);
    }
    for (const NodePtr& c : n->children)
        collectVariables(c, bound, out);
}

// Adds each free variable once, in order of first appearance. Paths such as $x.name count as well,
// while the variable that a SUBQUERY declares does not.
void collectVariables(const ExprPtr& e, std::vector<QString>& bound, QStringList& out) {
    // Most expressions have no operand, so the recursion below regularly arrives with null.
    if (!e)
        return;
    const bool isBound = std::find(bound.begin(), bound.end(), e->variable) != bound.end();
    if ((e->kind == PredicateExpression::Kind::Variable || e->kind == PredicateExpression::Kind::KeyPath) &&
        !e->variable.isEmpty() && !isBound && !out.contains(e->variable))
        out << e->variable;
    for (const ExprPtr& m : e->members)
        collectVariables(m, bound, out);
    // The collection is visited before the variable is bound, the same scope as in Substitution.
    collectVariables(e->operand, bound, out);
    if (e->kind == PredicateExpression::Kind::Subquery) {
        bound.push_back(e->variable);
        collectVariables(e->predicate, bound, out);
        bound.pop_back();
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Text folding and order

QString foldText(const QString& text, int options) {
    // Without options nothing is normalised, so an "é" stored as one character and one stored as
    // "e" plus an accent remain different texts.
    if (!options)
        return text;
    // Splits accented letters into a base letter and marks, so both spellings of "é" fold alike
    // even when only case is ignored.
    QString decomposed = text.normalized(QString::NormalizationForm_D);
    if (options & diacriticInsensitive) {
        QString stripped;
        stripped.reserve(decomposed.size());
        for (QChar c : std::as_const(decomposed)) {
            const auto category = c.category();
            // Drops the marks that the decomposition has set free. With both options "É" becomes
            // "E" plus a mark, then "E", then "e"; with case alone the mark stays and the text
            // still differs from "e".
            if (category != QChar::Mark_NonSpacing && category != QChar::Mark_SpacingCombining &&
                category != QChar::Mark_Enclosing)
                stripped += c;
        }
        decomposed = std::move(stripped);
    }
    if (options & caseInsensitive)
        decomposed = decomposed.toCaseFolded();
    // The result stays decomposed, so both sides of a comparison must be folded with the same
    // options.
    return decomposed;
}

// Returns -1, 0 or 1 in the order of code points, which is also the byte order of UTF-8. Plain
// UTF-16 order differs: U+1F600 starts with the unit D83D and would come before U+FF5E, but here
// it comes after.
int compareCodePoints(const QString& a, const QString& b) {
    // Equal texts (the tie-breaks of sorts meet many) at memcmp's speed.
    if (a.size() == b.size() &&
        (a.constData() == b.constData() ||
         std::memcmp(a.constData(), b.constData(), std::size_t(a.size()) * sizeof(QChar)) == 0))
        return 0;
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = a[i].unicode(), y = b[i].unicode();
        // The first unit that differs decides the result.
        if (x == y)
            continue;
        // Surrogates (code points above U+FFFF) sort after every other UTF-16 unit.
        const bool xs = x >= 0xD800 && x <= 0xDFFF;
        const bool ys = y >= 0xD800 && y <= 0xDFFF;
        if (xs != ys)
            return xs ? 1 : -1;
        return x < y ? -1 : 1;
    }
    // One text is the beginning of the other, so the shorter comes first: "ab" before "abc".
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Predicate

Predicate::Predicate(std::shared_ptr<const PredicateNode> root) : m_root(std::move(root)) {}

// The parser lives only within this call, so its references to the format and the arguments stay
// valid. The finished tree holds its own values.
Expected<PredicatePtr> Predicate::parse(const QString& format, const QVariantList& arguments) {
    Parser parser(format, arguments);
    auto root = parser.run();
    if (!root)
        return fail(root.error());
    return std::make_shared<const Predicate>(*root);
}

PredicatePtr Predicate::truePredicate() {
    return std::make_shared<const Predicate>(makeConstantNode(true));
}

PredicatePtr Predicate::falsePredicate() {
    return std::make_shared<const Predicate>(makeConstantNode(false));
}

// Null entries are skipped. With nothing left the result is true for every object, so a list of
// optional filters needs no special case when it is empty.
PredicatePtr Predicate::andPredicate(const std::vector<PredicatePtr>& predicates) {
    std::vector<NodePtr> nodes;
    for (const auto& p : predicates)
        if (p)
            nodes.push_back(p->root());
    return std::make_shared<const Predicate>(makeCompound(PredicateNode::Kind::And, nodes));
}

// Skips null entries like andPredicate, but with nothing left the result is false and matches no
// object.
PredicatePtr Predicate::orPredicate(const std::vector<PredicatePtr>& predicates) {
    std::vector<NodePtr> nodes;
    for (const auto& p : predicates)
        if (p)
            nodes.push_back(p->root());
    return std::make_shared<const Predicate>(makeCompound(PredicateNode::Kind::Or, nodes));
}

// The argument must not be null; there is no neutral result to fall back on, as there is for AND
// and OR.
PredicatePtr Predicate::notPredicate(const PredicatePtr& predicate) {
    return std::make_shared<const Predicate>(makeNot(predicate->root()));
}

// Prints the tree and not the original text, so spellings and needless parentheses are evened out:
// "((a = 1)) && b <> 2" gives "a == 1 AND b != 2".
QString Predicate::format() const {
    return formatNode(*m_root);
}

// Returns a new predicate and leaves this one unchanged, so one parsed predicate can be filled in
// again with other values. Map entries that no variable uses are ignored, and variables without a
// value remain.
Expected<PredicatePtr> Predicate::withSubstitutionVariables(const QVariantMap& variables) const {
    Substitution substitution{variables, {}, {}};
    NodePtr root = substitution.node(m_root);
    // Must come before the tree is used: after an error it still contains the parts that could not
    // be replaced.
    if (substitution.error)
        return fail(*substitution.error);
    return std::make_shared<const Predicate>(root);
}

// The names of the free variables, $x.name paths included; those bound by a SUBQUERY are left out.
QStringList Predicate::variables() const {
    std::vector<QString> bound;
    QStringList out;
    collectVariables(m_root, bound, out);
    return out;
}

// Two formats that differ only in spelling are equal, but "a == 1 AND b == 2" is not equal to the
// same conditions in the other order.
bool Predicate::operator==(const Predicate& other) const {
    return nodeEquals(m_root, other.m_root);
}

} // namespace nl::graph
