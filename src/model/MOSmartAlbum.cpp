// Smart albums: the stored editor predicate, its rewriting into an evaluable predicate (terms on
// tags and attributes, date variables of the present moment) and the versions that match it.

#include "foundation/text/DateExtensions.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/graph/Context.h"

#include <mutex>

namespace nl {

using graph::Predicate;
using graph::PredicateExpression;
using graph::PredicateNode;
using graph::PredicatePtr;

namespace {

const char* const smartAlbumCategory = "MOSmartAlbum";

using ExprPtr = std::shared_ptr<const PredicateExpression>;
using NodePtr = std::shared_ptr<const PredicateNode>;

void logError(const QString& message) {
    devlog::error(devlog::Subsystem::Nightloom, smartAlbumCategory, message);
}

// Editor predicates are stored as this prefix and the predicate's canonical text in UTF-8; the
// number names the form, so that another form can be told apart later.
constexpr char predicateDataPrefix[] = "1:";

// ---- Rewriting the editor's terms ----

// The text of a constant left side, or none.
std::optional<QString> constantText(const ExprPtr& expression) {
    // A missing left side or a constant that is not a string gives none. rewrite() then leaves the
    // comparison alone, so one that already has a real key path on its left passes through.
    if (!expression || expression->kind != PredicateExpression::Kind::Constant ||
        expression->value.typeId() != QMetaType::QString)
        return std::nullopt;
    return expression->value.toString();
}

bool isTagsKeyPath(const QString& text) {
    return text.compare(QLatin1String("x.tags"), Qt::CaseInsensitive) == 0;
}

// "x.attributes.<kind>.<name>", any case, kind and name runs without white space.
bool isAttributesKeyPath(const QString& text) {
    static const QLatin1String prefix("x.attributes.");
    if (!text.startsWith(prefix, Qt::CaseInsensitive))
        return false;
    const QStringView rest = QStringView(text).mid(prefix.size());
    // Any white space after the prefix rejects the whole text, which is then treated as an
    // ordinary constant.
    for (QChar c : rest)
        if (c.isSpace())
            return false;
    // The search starts at 1 so that the kind has at least one character. For
    // "x.attributes.exif.iso" the rest is "exif.iso", the dot is at 4 and 5 < 8 holds. "exif."
    // fails because 5 < 5 does not hold, and ".iso" because no dot follows its first character.
    const qsizetype dot = rest.indexOf(u'.', 1);
    return dot > 0 && dot + 1 < rest.size();
}

// Stands in for a term that cannot be expressed. It makes an enclosing AND false and drops out of
// an OR, but under a NOT it turns into true.
NodePtr falseNode() {
    return Predicate::falsePredicate()->root();
}

ExprPtr keyPath(const QString& variable, const QStringList& keys) {
    auto path = std::make_shared<PredicateExpression>();
    path->kind = PredicateExpression::Kind::KeyPath;
    path->variable = variable;
    path->keys = keys;
    return path;
}

// SUBQUERY(tags, $x, $x.name <op> <right>).@count > 0 for a comparison on "x.tags".
NodePtr tagSubquery(const PredicateNode& comparison) {
    const ExprPtr& right = comparison.right;
    // Only a constant or a variable is moved into the subquery; any other right side makes the
    // whole term false. The right side is dereferenced unchecked, so the comparison must have one.
    const bool value = right->kind == PredicateExpression::Kind::Constant ||
                       right->kind == PredicateExpression::Kind::Variable;
    if (!value)
        return falseNode();
    // The element variable must not capture a variable of the right side.
    const QString element =
        right->kind == PredicateExpression::Kind::Variable && right->variable == QLatin1String("x")
            ? QStringLiteral("x_tag")
            : QStringLiteral("x");

    auto test = std::make_shared<PredicateNode>();
    test->kind = PredicateNode::Kind::Comparison;
    // Operator and options come over unchanged, so whatever the editor chose for comparing text
    // now applies to each tag name.
    test->op = comparison.op;
    test->options = comparison.options;
    test->left = keyPath(element, {MOTag::Key::name.name()});
    test->right = right;

    auto subquery = std::make_shared<PredicateExpression>();
    subquery->kind = PredicateExpression::Kind::Subquery;
    // The empty variable roots this path at the version being evaluated, while the path in the
    // test starts at the subquery's element.
    subquery->operand = keyPath({}, {MOVersion::Key::tags.name()});
    subquery->variable = element;
    subquery->predicate = test;

    auto count = std::make_shared<PredicateExpression>();
    count->kind = PredicateExpression::Kind::Count;
    count->operand = subquery;

    auto zero = std::make_shared<PredicateExpression>();
    zero->kind = PredicateExpression::Kind::Constant;
    zero->value = QVariant(qint64(0));

    auto node = std::make_shared<PredicateNode>();
    node->kind = PredicateNode::Kind::Comparison;
    // Greater than zero means that at least one tag passes the test. For a version tagged "sea"
    // and "sky", equality with "sea" counts 1 and matches. A version without tags counts 0 and
    // never matches, whatever the operator.
    node->op = graph::ComparisonOperator::Greater;
    node->left = count;
    node->right = zero;
    return node;
}

// The node with the chosen terms rewritten; the node itself when nothing below it changes. Only
// the boolean structure is walked: predicates inside subqueries are about other objects.
NodePtr rewrite(const NodePtr& node, int expressions) {
    switch (node->kind) {
    case PredicateNode::Kind::And:
    case PredicateNode::Kind::Or:
    case PredicateNode::Kind::Not: {
        std::vector<NodePtr> children;
        bool changed = false;
        for (const NodePtr& child : node->children) {
            children.push_back(rewrite(child, expressions));
            // Compares pointers, not contents: an untouched subtree comes back as the very same
            // node. predicateByReplacingExpressions() relies on this as well.
            changed = changed || children.back() != child;
        }
        if (!changed)
            return node;
        // Nodes are shared and const, so the change goes into a copy. Only the child list is
        // replaced, and the unchanged children are shared by the old and the new tree.
        auto copy = std::make_shared<PredicateNode>(*node);
        copy->children = std::move(children);
        return copy;
    }
    case PredicateNode::Kind::Comparison: {
        const auto text = constantText(node->left);
        if (!text)
            return node;
        // The flags are tested separately, so a caller can rewrite one sort of term and keep the
        // other as it stands.
        if ((expressions & MOSmartAlbum::tagExpressions) && isTagsKeyPath(*text))
            return tagSubquery(*node);
        if ((expressions & MOSmartAlbum::attributeExpressions) && isAttributesKeyPath(*text))
            return falseNode();
        return node;
    }
    default:
        return node;
    }
}

QString rewriteFormat(const QString& format, int expressions) {
    auto parsed = Predicate::parse(format);
    if (!parsed) {
        logError(QStringLiteral("Cannot rewrite an unreadable predicate: %1")
                     .arg(parsed.error().localizedDescription()));
        // Unreadable text goes back to the caller as it came. Readable text is always formatted
        // anew, so it may differ from the input in spelling even when no term was rewritten.
        return format;
    }
    return MOSmartAlbum::predicateByReplacingExpressions(*parsed, expressions)->format();
}

// ---- The clock ----

std::mutex& clockMutex() {
    // A local static is built on first use, so the clock can be set or read even while other
    // static objects are still being initialized.
    static std::mutex mutex;
    return mutex;
}

// Hands out the shared slot by reference, so hold clockMutex() for as long as the reference is
// used. The slot starts empty, which now() takes as system time.
MOSmartAlbum::Clock& clockSlot() {
    static MOSmartAlbum::Clock clock;
    return clock;
}

// ---- Evaluation ----

// Whether the store can evaluate the predicate on versions: no variables left, every key known.
bool isEvaluable(const Predicate& predicate, const graph::ContextPtr& context, const QString& uuid) {
    // Substitution fills in only the names from dateVariables(); any other variable, or a date
    // that could not be computed, is still here and is caught before the store sees it.
    if (const QStringList left = predicate.variables(); !left.isEmpty()) {
        logError(QStringLiteral("The predicate of smart album %1 has unknown variables: %2")
                     .arg(uuid, left.join(QStringLiteral(", "))));
        return false;
    }
    const graph::EntityDescription* entity = context->model().entity(MOVersion::entityName());
    if (auto valid = predicate.validate(*entity); !valid) {
        logError(QStringLiteral("The predicate of smart album %1 does not apply to versions: %2")
                     .arg(uuid, valid.error().localizedDescription()));
        return false;
    }
    return true;
}

MOFolder::Versions fetchVersions(const graph::ContextPtr& context, const PredicatePtr& predicate) {
    return contextops::fetchObjectsForEntity<MOVersion>(context, predicate);
}

} // namespace

// ---- The stored predicate ----

PredicatePtr MOSmartAlbum::editorPredicate() const {
    // Null is returned for no data, an unknown prefix and text that does not parse. The callers
    // below take null as no restriction, not as no match.
    const QByteArray data = predicateData();
    if (data.isEmpty())
        return nullptr;
    if (!data.startsWith(predicateDataPrefix)) {
        logError(QStringLiteral("Unreadable predicate of smart album %1").arg(uuid()));
        return nullptr;
    }
    // sizeof counts the closing zero, so for "1:" it is 3 and two bytes are skipped: "1:rating >
    // 3" is parsed as "rating > 3".
    auto parsed = Predicate::parse(QString::fromUtf8(data.mid(sizeof(predicateDataPrefix) - 1)));
    if (!parsed) {
        logError(QStringLiteral("Unreadable predicate of smart album %1: %2")
                     .arg(uuid(), parsed.error().localizedDescription()));
        return nullptr;
    }
    return *parsed;
}

void MOSmartAlbum::setEditorPredicate(const PredicatePtr& predicate) {
    // Null is ignored, so it does not clear a predicate that is already stored.
    if (!predicate)
        return;
    setPredicateData(QByteArray(predicateDataPrefix) + predicate->format().toUtf8());
}

// ---- The evaluable predicate ----

PredicatePtr MOSmartAlbum::predicateByReplacingExpressions(const PredicatePtr& predicate, int expressions) {
    if (!predicate)
        return nullptr;
    const NodePtr root = rewrite(predicate->root(), expressions);
    // The same root means nothing was rewritten, and the caller gets its own predicate object
    // back.
    return root == predicate->root() ? predicate : std::make_shared<const Predicate>(root);
}

QString MOSmartAlbum::stringByReplacingTagsExpression(const QString& format) {
    return rewriteFormat(format, tagExpressions);
}

QString MOSmartAlbum::stringByReplacingAttributesExpression(const QString& format) {
    return rewriteFormat(format, attributeExpressions);
}

// Replaces the clock for all smart albums at once; an empty function brings back the system time.
void MOSmartAlbum::setClock(Clock clock) {
    std::lock_guard lock(clockMutex());
    clockSlot() = std::move(clock);
}

QDateTime MOSmartAlbum::now() {
    Clock clock;
    {
        // The clock is copied under the lock and called after its release, so a clock that itself
        // calls now() or setClock() does not deadlock on the mutex.
        std::lock_guard lock(clockMutex());
        clock = clockSlot();
    }
    return clock ? clock() : QDateTime::currentDateTimeUtc();
}

QVariantMap MOSmartAlbum::dateVariables(const QDateTime& now) {
    QVariantMap variables;
    // An invalid time gives no variables at all. A predicate that uses one keeps it and is refused
    // by isEvaluable().
    if (!now.isValid())
        return variables;
    variables.insert(QStringLiteral("now"), now);
    if (const auto today = astronomy::beginningOfDay(now)) {
        // For the line below: Monday 00:00 less 1 ms is still Sunday, whose beginning is then
        // looked up. Going back 24 hours from there would reach Saturday 23:00 if Sunday had only
        // 23 hours.
        variables.insert(QStringLiteral("beginningOfToday"), *today);
        // The calendar day before, however long it was.
        if (const auto yesterday = astronomy::beginningOfDay(today->addMSecs(-1)))
            variables.insert(QStringLiteral("beginningOfYesterday"), *yesterday);
    }
    if (const auto week = astronomy::beginningOfWeek(now))
        variables.insert(QStringLiteral("beginningOfWeek"), *week);
    if (const auto month = astronomy::beginningOfMonth(now))
        variables.insert(QStringLiteral("beginningOfMonth"), *month);
    return variables;
}

PredicatePtr MOSmartAlbum::predicate() const {
    // Nothing is cached: the dates are taken afresh on each call, so an album about today moves on
    // with the clock.
    return predicate(now());
}

PredicatePtr MOSmartAlbum::predicate(const QDateTime& now) const {
    const PredicatePtr rewritten = predicateByReplacingExpressions(editorPredicate());
    if (!rewritten)
        return nullptr;
    auto substituted = rewritten->withSubstitutionVariables(dateVariables(now));
    if (!substituted) {
        // Left with its variables, the predicate matches nothing.
        logError(QStringLiteral("Cannot set the dates of smart album %1: %2")
                     .arg(uuid(), substituted.error().localizedDescription()));
        return rewritten;
    }
    return *substituted;
}

// ---- Versions ----

MOFolder::Versions MOSmartAlbum::filteredVersions(const Versions& candidates) const {
    const PredicatePtr evaluable = predicate();
    // Without a predicate the candidates pass unfiltered, null entries included. One that cannot
    // be evaluated gives an empty result instead. Otherwise the order is kept and null entries are
    // dropped.
    if (!evaluable)
        return candidates;
    if (!isEvaluable(*evaluable, managedObjectContext(), uuid()))
        return {};
    Versions result;
    for (const auto& version : candidates)
        if (version && evaluable->evaluate(*version))
            result.push_back(version);
    return result;
}

MOFolder::Versions MOSmartAlbum::versions() const {
    if (folderContext() != 0)
        return {};
    const auto context = managedObjectContext();
    const PredicatePtr evaluable = predicate();
    if (!evaluable)
        return fetchVersions(context, MOVersion::versionsPredicate());
    if (!isEvaluable(*evaluable, context, uuid()))
        return {};
    // The store applies both conditions in a single fetch, whereas versionsFilteredInMemory()
    // fetches by the first one and tests the second on each object.
    return fetchVersions(context, Predicate::andPredicate({MOVersion::versionsPredicate(), evaluable}));
}

MOFolder::Versions MOSmartAlbum::versionsFilteredInMemory() const {
    if (folderContext() != 0)
        return {};
    return filteredVersions(fetchVersions(managedObjectContext(), MOVersion::versionsPredicate()));
}

bool MOSmartAlbum::containsVersions(const Versions& versions) const {
    // An empty list gives false, not the true that "all of none" would suggest.
    if (versions.empty() || folderContext() != 0)
        return false;
    const PredicatePtr evaluable = predicate();
    if (evaluable && !isEvaluable(*evaluable, managedObjectContext(), uuid()))
        return false;
    // These versions come from the caller and not from a fetch, so the general condition on
    // versions has to be tested here too.
    const PredicatePtr test = evaluable ? Predicate::andPredicate({MOVersion::versionsPredicate(), evaluable})
                                        : MOVersion::versionsPredicate();
    for (const auto& version : versions)
        if (!version || nl::objectops::wasDeleted(*version) || !test->evaluate(*version))
            return false;
    return true;
}

std::shared_ptr<MOSmartAlbum> MOSmartAlbum::duplicateSmartAlbum() {
    // Attributes only: a whole shallow clone would take the original's children along, since a
    // folder's children follow the to-one parent link of each child.
    const auto copy =
        std::dynamic_pointer_cast<MOSmartAlbum>(objectops::shallowCloneAttributes(shared_from_this()));
    // Null when the clone fails or is not a smart album; nothing has been set on it by then.
    if (!copy)
        return nullptr;
    // The copy needs an identity of its own, and its parent is set by hand so that it lands in the
    // same folder as the original.
    copy->setUuid(newUUIDString());
    copy->setParent(parent());
    return copy;
}

} // namespace nl
