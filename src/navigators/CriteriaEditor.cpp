/*
 * Edits a predicate as a list of rows, each a key, an operator and a value, under a header that
 * joins them with "all" or "any". objectValue reads the widgets into a predicate through
 * rowPredicate, and setObjectValue takes one apart again through setRowFromNode and setRow. Both
 * directions look things up in the same static tables of keys, operators and date variables, whose
 * positions double as combo box indexes. A name or tag row may stand for two comparisons, the
 * typed text and its designation, which isNamePair recognises on the way back. User edits are
 * passed on as signals, while loading a predicate emits just rowsDidChange.
 */
#include "navigators/CriteriaEditor.h"

#include "platform/DeveloperLog.h"
#include "widgets/SharedViews.h"

#include <cmath>
#include <optional>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl::navigators {

using graph::ComparisonOperator;
using graph::PredicateExpression;
using graph::PredicateNode;

namespace {
// Serves both as the Tag key in the key table and as the constant string on the left side of a tag
// comparison, so writing and reading a predicate have to agree on it.
const QString tagPlaceholder = QStringLiteral("x.tags");
constexpr int givenDate = 0; // the date pop-up's first item: a moment typed in

// The keys whose text is compared also as the catalog designation it names.
bool comparesNames(const QString& keyPath) {
    return keyPath == QLatin1String("objectName") || keyPath == tagPlaceholder;
}

// How the two comparisons of a name row are joined: either holds, or for "is not" both.
PredicateNode::Kind namePairJoin(ComparisonOperator op) {
    // With "is not", the text must differ from both spellings, since not (a or b) equals (not a)
    // and (not b). Joining with Or there would let an object through that matches just one of
    // them.
    return op == ComparisonOperator::NotEqual ? PredicateNode::Kind::And : PredicateNode::Kind::Or;
}

void logSkipped(const QString& format) {
    devlog::error(devlog::Subsystem::Nightloom, "navigators",
                  QStringLiteral("A criterion the editor cannot show was left out: %1").arg(format));
}
} // namespace

// The widgets of one row. These pointers own nothing: the view is a child of the editor and the
// others live below the view, so destroying a Row leaves its widgets to be deleted through the
// view.
struct CriteriaEditor::Row {
    NLAPredicateEditorRowTemplate* view = nullptr;
    QComboBox* key = nullptr;
    QComboBox* op = nullptr;
    QStackedWidget* value = nullptr;
    QLineEdit* text = nullptr;
    QDoubleSpinBox* number = nullptr;
    QComboBox* dateChoice = nullptr;
    QDateTimeEdit* date = nullptr;
    // The key combo's index is a position in keyTemplates(), so its items must stay in table
    // order. An index of -1 (nothing selected) counts as the first key.
    ValueKind kind() const {
        return keyTemplates()[static_cast<std::size_t>(std::max(0, key->currentIndex()))].kind;
    }
};

// Built on first use and kept, so references into it stay valid and the titles keep the
// translation in force at that moment. setRowFromNode can show just the key paths listed here, and
// each key's kind decides its operators and value editor.
const std::vector<CriteriaEditor::KeyTemplate>& CriteriaEditor::keyTemplates() {
    static const std::vector<KeyTemplate> keys{
        {QStringLiteral("name"), tr("Name"), ValueKind::Text},
        {QStringLiteral("objectName"), tr("Object"), ValueKind::Text},
        {tagPlaceholder, tr("Tag"), ValueKind::Text},
        {QStringLiteral("imageType"), tr("Image Type"), ValueKind::Text},
        {QStringLiteral("filterName"), tr("Filter"), ValueKind::Text},
        {QStringLiteral("status"), tr("Status"), ValueKind::Text},
        {QStringLiteral("telescopeName"), tr("Telescope"), ValueKind::Text},
        {QStringLiteral("cameraName"), tr("Camera"), ValueKind::Text},
        {QStringLiteral("observerName"), tr("Observer"), ValueKind::Text},
        {QStringLiteral("observatoryName"), tr("Observatory"), ValueKind::Text},
        {QStringLiteral("rating"), tr("Rating"), ValueKind::Number},
        {QStringLiteral("colorLabel"), tr("Label"), ValueKind::Number},
        {QStringLiteral("weight"), tr("Weight"), ValueKind::Number},
        {QStringLiteral("exposureDuration"), tr("Exposure"), ValueKind::Number},
        {QStringLiteral("temperature"), tr("Temperature"), ValueKind::Number},
        {QStringLiteral("focalLength"), tr("Focal Length"), ValueKind::Number},
        {QStringLiteral("exposureDate"), tr("Exposure Date"), ValueKind::Date},
        {QStringLiteral("createdDate"), tr("Date Created"), ValueKind::Date},
    };
    return keys;
}

// The operators offered for a kind of value, in combo box order; the first is the one selected
// when a key is chosen. The options belong to an operator's identity: a stored Equal that also
// ignores diacritics does not match the text "is", which ignores case alone, and so cannot be
// shown.
const std::vector<CriteriaEditor::Operator>& CriteriaEditor::operators(ValueKind kind) {
    using enum ComparisonOperator;
    constexpr int cd = graph::caseInsensitive | graph::diacriticInsensitive;
    static const std::vector<Operator> text{{tr("contains"), Contains, cd},
                                            {tr("is"), Equal, graph::caseInsensitive},
                                            {tr("is not"), NotEqual, graph::caseInsensitive},
                                            {tr("begins with"), BeginsWith, cd}};
    static const std::vector<Operator> number{{tr("is"), Equal, 0},
                                              {tr("is not"), NotEqual, 0},
                                              {tr("is less than"), Less, 0},
                                              {tr("is at most"), LessOrEqual, 0},
                                              {tr("is greater than"), Greater, 0},
                                              {tr("is at least"), GreaterOrEqual, 0}};
    static const std::vector<Operator> date{{tr("is before"), Less, 0},
                                            {tr("is on or after"), GreaterOrEqual, 0}};
    switch (kind) {
    case ValueKind::Text:
        return text;
    case ValueKind::Number:
        return number;
    case ValueKind::Date:
        return date;
    }
    // Reached just for a value outside the enumeration, since each case above returns.
    return text;
}

// The order must follow the items of the date pop-up after its first: item n stands for variable n
// - 1. So "yesterday", item 3, is entry 2, beginningOfYesterday.
const QStringList& CriteriaEditor::dateVariables() {
    static const QStringList variables{QStringLiteral("now"), QStringLiteral("beginningOfToday"),
                                       QStringLiteral("beginningOfYesterday"),
                                       QStringLiteral("beginningOfWeek"), QStringLiteral("beginningOfMonth")};
    return variables;
}

CriteriaEditor::CriteriaEditor(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("predicateEditor"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(2);
    auto* header = new QHBoxLayout;
    header->addWidget(new QLabel(tr("Match"), this));
    m_allAny = new QComboBox(this);
    m_allAny->setObjectName(QStringLiteral("allAny"));
    // The order is relied on by matchesAll and setMatchesAll: index 0 is "all", 1 is "any". The
    // items are added before the signal is connected, so filling the box announces nothing.
    m_allAny->addItem(tr("all"));
    m_allAny->addItem(tr("any"));
    header->addWidget(m_allAny);
    header->addWidget(new QLabel(tr("of the following are true"), this));
    header->addStretch(1);
    layout->addLayout(header);
    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setSpacing(2);
    layout->addLayout(m_rowsLayout);
    layout->addStretch(1);
    connect(m_allAny, &QComboBox::currentIndexChanged, this, &CriteriaEditor::criteriaChanged);
}

// Defaulted here, where Row is a complete type, because the unique pointers in m_rows need its
// definition to delete it.
CriteriaEditor::~CriteriaEditor() = default;

NLAPredicateEditorRowTemplate* CriteriaEditor::rowView(int row) const {
    return row >= 0 && row < numberOfRows() ? m_rows[static_cast<std::size_t>(row)]->view : nullptr;
}

bool CriteriaEditor::matchesAll() const {
    return m_allAny->currentIndex() != 1;
}

void CriteriaEditor::setMatchesAll(bool all) {
    m_allAny->setCurrentIndex(all ? 0 : 1);
}

// Accepts the row's view or a widget inside it, at any depth; -1 when it belongs to no row.
int CriteriaEditor::indexOfRow(const QWidget* view) const {
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i]->view == view || m_rows[i]->view->isAncestorOf(view))
            return static_cast<int>(i);
    return -1;
}

// Inserts below the given row, or at the end when the index names no row. With three rows, 0
// inserts at 1, while -1, 2 and 7 all insert at 3.
void CriteriaEditor::addRow(int after) {
    insertRow(after < 0 || after >= numberOfRows() ? numberOfRows() : after + 1);
    emit rowsDidChange();
    emit criteriaChanged();
}

// Builds a row with the first key and its first operator and puts it at `index`, which must lie in
// 0 to numberOfRows(). It emits no signal itself, so addRow and setObjectValue can each announce
// the change in their own way.
void CriteriaEditor::insertRow(int index) {
    auto row = std::make_unique<Row>();
    auto* view = new NLAPredicateEditorRowTemplate(this);
    view->setObjectName(QStringLiteral("criteriaRow"));
    row->view = view;
    row->key = new QComboBox(view);
    row->key->setObjectName(QStringLiteral("key"));
    for (const KeyTemplate& key : keyTemplates())
        row->key->addItem(key.title, key.keyPath);
    row->op = new QComboBox(view);
    row->op->setObjectName(QStringLiteral("operator"));
    row->value = new QStackedWidget(view);
    row->text = new QLineEdit;
    row->text->setObjectName(QStringLiteral("textValue"));
    row->number = new QDoubleSpinBox;
    row->number->setObjectName(QStringLiteral("numberValue"));
    // The spin box clamps to this range and rounds to three decimals, also for values set from
    // code: 0.12345 becomes 0.123.
    row->number->setRange(-1e9, 1e9);
    row->number->setDecimals(3);
    auto* dateBox = new QWidget;
    auto* dateLayout = new QHBoxLayout(dateBox);
    dateLayout->setContentsMargins(0, 0, 0, 0);
    row->dateChoice = new QComboBox(dateBox);
    row->dateChoice->setObjectName(QStringLiteral("dateChoice"));
    // The first item is givenDate; the five after it follow dateVariables() in order.
    row->dateChoice->addItems(
        {tr("the date"), tr("now"), tr("today"), tr("yesterday"), tr("this week"), tr("this month")});
    row->date = new QDateTimeEdit(QDateTime::currentDateTime(), dateBox);
    row->date->setObjectName(QStringLiteral("dateValue"));
    row->date->setCalendarPopup(true);
    dateLayout->addWidget(row->dateChoice);
    dateLayout->addWidget(row->date);
    // The pages are text 0, number 1 and date 2, the numbers showValueEditor selects by.
    row->value->addWidget(row->text);
    row->value->addWidget(row->number);
    row->value->addWidget(dateBox);
    auto* minus = new QToolButton(view);
    minus->setObjectName(QStringLiteral("removeRow"));
    minus->setText(QStringLiteral("−"));
    minus->setAccessibleName(tr("Remove"));
    auto* plus = new QToolButton(view);
    plus->setObjectName(QStringLiteral("addRow"));
    plus->setText(QStringLiteral("+"));
    plus->setAccessibleName(tr("Add"));
    view->setTemplateViews({row->key, row->op, row->value, minus, plus});
    // Index 3 falls after the key, operator and value, so the free space goes in front of the two
    // buttons. The cast needs the template's layout to be a QHBoxLayout.
    static_cast<QHBoxLayout*>(view->layout())->insertStretch(3, 1);

    // The lambdas below keep this raw pointer. Moving the unique pointer into m_rows, or shifting
    // it there when other rows come and go, does not change the Row's address.
    Row* r = row.get();
    fillOperators(*r);
    showValueEditor(*r);
    // Another key may need other operators and another editor, so both are refreshed before
    // criteriaChanged goes out; a listener that reads the predicate then sees a consistent row.
    connect(row->key, &QComboBox::currentIndexChanged, this, [this, r] {
        fillOperators(*r);
        showValueEditor(*r);
        emit criteriaChanged();
    });
    connect(row->op, &QComboBox::currentIndexChanged, this, &CriteriaEditor::criteriaChanged);
    // textEdited reports typing only, not setText, so filling the field from setRow does not count
    // as a user edit.
    connect(row->text, &QLineEdit::textEdited, this, &CriteriaEditor::criteriaTextEdited);
    connect(row->text, &QLineEdit::returnPressed, this, &CriteriaEditor::criteriaReturnPressed);
    connect(row->number, &QDoubleSpinBox::valueChanged, this, &CriteriaEditor::criteriaChanged);
    connect(row->date, &QDateTimeEdit::dateTimeChanged, this, &CriteriaEditor::criteriaChanged);
    connect(row->dateChoice, &QComboBox::currentIndexChanged, this, [this, r] {
        showValueEditor(*r);
        emit criteriaChanged();
    });
    // The row is looked up at the time of the click, because an index captured here would go stale
    // as soon as a row above is added or removed.
    connect(minus, &QToolButton::clicked, this, [this, view] { removeRow(indexOfRow(view)); });
    connect(plus, &QToolButton::clicked, this, [this, view] { addRow(indexOfRow(view)); });
    // The same index in the layout and in m_rows keeps the order on screen equal to the order of
    // the terms in the predicate.
    m_rowsLayout->insertWidget(index, view);
    m_rows.insert(m_rows.begin() + index, std::move(row));
}

// Refills the operators for the row's key and selects the first, even when the new key is of the
// same kind as the old. Signals of the box are blocked meanwhile, as clearing and filling it would
// otherwise emit criteriaChanged with a half-built list.
void CriteriaEditor::fillOperators(Row& row) {
    const QSignalBlocker blocker(row.op);
    row.op->clear();
    for (const Operator& op : operators(row.kind()))
        row.op->addItem(op.title);
    row.op->setCurrentIndex(0);
}

// Shows the page for the key's kind. The date field appears only while "the date" is chosen, since
// the other choices are variables that need no typed moment.
void CriteriaEditor::showValueEditor(Row& row) {
    const ValueKind kind = row.kind();
    row.value->setCurrentIndex(kind == ValueKind::Text ? 0 : kind == ValueKind::Number ? 1 : 2);
    row.date->setVisible(row.dateChoice->currentIndex() == givenDate);
}

void CriteriaEditor::removeRow(int row) {
    if (row < 0 || row >= numberOfRows())
        return;
    // Taken out of m_rows first, so that listeners to the signals below already see the remaining
    // rows. The view is deleted later because this can run inside the click of its own minus
    // button; hiding it makes it vanish at once.
    auto taken = std::move(m_rows[static_cast<std::size_t>(row)]);
    m_rows.erase(m_rows.begin() + row);
    taken->view->hide();
    taken->view->deleteLater();
    emit rowsDidChange();
    emit criteriaChanged();
}

// Emits rowsDidChange but not criteriaChanged, and nothing at all when there are no rows.
void CriteriaEditor::clear() {
    if (m_rows.empty())
        return;
    for (auto& row : m_rows) {
        row->view->hide();
        row->view->deleteLater();
    }
    m_rows.clear();
    emit rowsDidChange();
}

// Without rows, the height is measured on a temporary row holding one combo box. The combo is
// declared after the probe so that it is destroyed first and leaves its parent; in the other order
// the probe would try to delete an object on the stack.
int CriteriaEditor::rowHeight() const {
    if (!m_rows.empty())
        return m_rows.front()->view->sizeHint().height() + m_rowsLayout->spacing();
    NLAPredicateEditorRowTemplate probe;
    QComboBox combo(&probe);
    probe.setTemplateViews({&combo});
    const int height = probe.sizeHint().height() + m_rowsLayout->spacing();
    probe.setTemplateViews({});
    return height;
}

// Sets a row from code. For a date key a string value is taken as the name of a date variable,
// other values as a moment. False for an unknown row, key, operator or variable; the last two are
// found out after the key has been changed, which then stays.
bool CriteriaEditor::setRow(int index, const QString& keyPath, int operatorIndex, const QVariant& value) {
    if (index < 0 || index >= numberOfRows())
        return false;
    Row& row = *m_rows[static_cast<std::size_t>(index)];
    const int keyIndex = row.key->findData(keyPath);
    if (keyIndex < 0)
        return false;
    // Comes before the operator check: a change of key runs the row's handler synchronously, which
    // refills the operators, so the index is tested against the new key's list.
    row.key->setCurrentIndex(keyIndex);
    if (operatorIndex < 0 || operatorIndex >= row.op->count())
        return false;
    row.op->setCurrentIndex(operatorIndex);
    switch (row.kind()) {
    case ValueKind::Text:
        row.text->setText(value.toString());
        break;
    case ValueKind::Number:
        row.number->setValue(value.toDouble());
        break;
    case ValueKind::Date:
        if (value.typeId() == QMetaType::QString) {
            const qsizetype variable = dateVariables().indexOf(value.toString());
            if (variable < 0)
                return false;
            // The typed moment takes item 0, so "beginningOfToday", variable 1, selects item 2,
            // "today".
            row.dateChoice->setCurrentIndex(static_cast<int>(variable) + 1);
        } else {
            row.dateChoice->setCurrentIndex(givenDate);
            row.date->setDateTime(value.toDateTime());
        }
        break;
    }
    return true;
}

// The predicate of one row; null only when the index names no row. Empty text still gives a
// comparison, with the empty string. A name or tag row whose text has a different designation
// gives a compound of two comparisons.
graph::PredicatePtr CriteriaEditor::rowPredicate(int index) const {
    if (index < 0 || index >= numberOfRows())
        return nullptr;
    const Row& row = *m_rows[static_cast<std::size_t>(index)];
    const KeyTemplate& key = keyTemplates()[static_cast<std::size_t>(row.key->currentIndex())];
    const auto& ops = operators(key.kind);
    const Operator& op =
        ops[static_cast<std::size_t>(std::clamp(row.op->currentIndex(), 0, int(ops.size()) - 1))];

    auto left = std::make_shared<PredicateExpression>();
    // A tag row carries the placeholder as a constant string on the left instead of a key path;
    // setRowFromNode and isNamePair expect the same form.
    if (key.keyPath == tagPlaceholder) {
        left->kind = PredicateExpression::Kind::Constant;
        left->value = tagPlaceholder;
    } else {
        left->kind = PredicateExpression::Kind::KeyPath;
        left->keys = key.keyPath.split(u'.');
    }
    auto right = std::make_shared<PredicateExpression>();
    right->kind = PredicateExpression::Kind::Constant;
    switch (key.kind) {
    case ValueKind::Text:
        right->value = row.text->text();
        break;
    case ValueKind::Number:
        right->value = row.number->value();
        break;
    case ValueKind::Date:
        if (const int choice = row.dateChoice->currentIndex(); choice > givenDate) {
            right->kind = PredicateExpression::Kind::Variable;
            right->variable = dateVariables()[choice - 1];
        } else {
            right->value = row.date->dateTime();
        }
        break;
    }
    auto node = std::make_shared<PredicateNode>();
    node->kind = PredicateNode::Kind::Comparison;
    node->op = op.op;
    node->options = op.options;
    node->left = std::move(left);
    node->right = std::move(right);
    const QString typed = key.kind == ValueKind::Text ? row.text->text() : QString();
    const QString designation =
        comparesNames(key.keyPath) && m_normalize && !typed.isEmpty() ? m_normalize(typed) : QString();
    // One comparison is enough when there is no designation or it equals what was typed. If
    // m_normalize turned "m31" into "M 31", typing "m31" would give two comparisons and typing "M
    // 31" one.
    if (designation.isEmpty() || designation == typed)
        return std::make_shared<const graph::Predicate>(std::move(node));
    // Copies the operator, options and left side, and replaces only the right side. The typed text
    // goes first in the pair, as isNamePair and setRowFromNode count on it to restore what the
    // user entered.
    auto named = std::make_shared<PredicateNode>(*node);
    auto value = std::make_shared<PredicateExpression>();
    value->kind = PredicateExpression::Kind::Constant;
    value->value = designation;
    named->right = std::move(value);
    auto pair = std::make_shared<PredicateNode>();
    pair->kind = namePairJoin(op.op);
    pair->children = {std::move(node), std::move(named)};
    return std::make_shared<const graph::Predicate>(std::move(pair));
}

// Whether two comparisons are what rowPredicate writes for one name row: same key, operator and
// options, the join that operator calls for, and a second text that is the designation of the
// first. Normalizing again ensures that the single row shown would produce the same pair. Without
// m_normalize no pair is recognised.
bool CriteriaEditor::isNamePair(const PredicateNode& first, const PredicateNode& second,
                                PredicateNode::Kind joined) const {
    const auto textOf = [](const PredicateNode& node) -> std::optional<QString> {
        if (node.kind != PredicateNode::Kind::Comparison || !node.left || !node.right ||
            node.right->kind != PredicateExpression::Kind::Constant ||
            node.right->value.typeId() != QMetaType::QString)
            return std::nullopt;
        return node.right->value.toString();
    };
    const auto keyOf = [](const PredicateNode& node) {
        if (node.left->kind == PredicateExpression::Kind::KeyPath)
            return node.left->keys.join(u'.');
        if (node.left->kind == PredicateExpression::Kind::Constant &&
            node.left->value.toString().compare(tagPlaceholder, Qt::CaseInsensitive) == 0)
            return tagPlaceholder;
        return QString();
    };
    const auto typed = textOf(first);
    const auto designation = textOf(second);
    // The order of the tests matters: keyOf reads the left side without a check, and textOf has by
    // then established that both nodes have one.
    return m_normalize && typed && designation && comparesNames(keyOf(first)) &&
           keyOf(first) == keyOf(second) && first.op == second.op && first.options == second.options &&
           joined == namePairJoin(first.op) && *designation != *typed && m_normalize(*typed) == *designation;
}

// Null when there are no rows, so an empty editor means no predicate rather than one with no
// terms.
graph::PredicatePtr CriteriaEditor::objectValue() const {
    if (m_rows.empty())
        return nullptr;
    std::vector<graph::PredicatePtr> rows;
    for (int i = 0; i < numberOfRows(); ++i)
        rows.push_back(rowPredicate(i));
    return matchesAll() ? graph::Predicate::andPredicate(rows) : graph::Predicate::orPredicate(rows);
}

// Fills an existing row from a node, or returns false when the tables have no equivalent. A name
// pair is reduced to its first comparison, the typed one; other compounds cannot be shown in a
// row.
bool CriteriaEditor::setRowFromNode(int index, const PredicateNode& node) {
    if (node.children.size() == 2 && isNamePair(*node.children[0], *node.children[1], node.kind))
        return setRowFromNode(index, *node.children[0]);
    if (node.kind != PredicateNode::Kind::Comparison || !node.left || !node.right)
        return false;
    QString keyPath;
    if (node.left->kind == PredicateExpression::Kind::KeyPath)
        keyPath = node.left->keys.join(u'.');
    else if (node.left->kind == PredicateExpression::Kind::Constant &&
             node.left->value.toString().compare(tagPlaceholder, Qt::CaseInsensitive) == 0)
        keyPath = tagPlaceholder;
    const auto& keys = keyTemplates();
    const auto key =
        std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.keyPath == keyPath; });
    if (key == keys.end())
        return false;
    // Both the operator and its options must match exactly, since showing a near match would
    // change the criterion when it is read back.
    const auto& ops = operators(key->kind);
    const auto op = std::find_if(ops.begin(), ops.end(), [&](const Operator& o) {
        return o.op == node.op && o.options == node.options;
    });
    if (op == ops.end())
        return false;
    // The constant must have the type of the key's kind. A number key refuses text such as "5"
    // although it would convert, as well as infinities and NaN; a variable is accepted for dates
    // only and passed to setRow by name.
    QVariant value;
    if (node.right->kind == PredicateExpression::Kind::Variable && key->kind == ValueKind::Date)
        value = node.right->variable;
    else if (node.right->kind != PredicateExpression::Kind::Constant)
        return false;
    else if (key->kind == ValueKind::Text && node.right->value.typeId() == QMetaType::QString)
        value = node.right->value;
    else if (key->kind == ValueKind::Number && node.right->value.canConvert<double>() &&
             node.right->value.typeId() != QMetaType::QString && std::isfinite(node.right->value.toDouble()))
        value = node.right->value.toDouble();
    else if (key->kind == ValueKind::Date && node.right->value.typeId() == QMetaType::QDateTime)
        value = node.right->value;
    else
        return false;
    return setRow(index, keyPath, static_cast<int>(op - ops.begin()), value);
}

// Replaces the rows with those of the predicate; null leaves no rows and the header as it was.
// Terms that no row can show are logged and dropped, so reading the predicate back may give fewer
// terms.
void CriteriaEditor::setObjectValue(const graph::PredicatePtr& predicate) {
    // Blocks the editor's own signals, not those of its combo boxes, so the row handlers still
    // refill operators while setRow works. Listeners get one rowsDidChange at the end instead of a
    // signal for each step.
    QSignalBlocker blocker(this);
    clear();
    if (predicate) {
        const PredicateNode& root = *predicate->root();
        std::vector<std::shared_ptr<const PredicateNode>> terms;
        bool all = true;
        // A root that is itself one name pair becomes a single row under "all"; its Or joins the
        // two spellings, not rows, and must not set the header to "any".
        const bool onePair =
            root.children.size() == 2 && isNamePair(*root.children[0], *root.children[1], root.kind);
        if (!onePair && (root.kind == PredicateNode::Kind::And || root.kind == PredicateNode::Kind::Or)) {
            all = root.kind == PredicateNode::Kind::And;
            terms = root.children;
        } else {
            terms.push_back(predicate->root());
        }
        setMatchesAll(all);
        for (std::size_t i = 0; i < terms.size(); ++i) {
            // The reference is taken before the index may skip ahead, so it stays on the typed
            // comparison. Under Or, the terms typed, designation, rating give two rows: the first
            // from term 0, skipping 1, the second from term 2.
            const auto& term = terms[i];
            // A name row joined the way the header joins the rows is one with them.
            if (i + 1 < terms.size() && isNamePair(*term, *terms[i + 1], root.kind))
                ++i;
            insertRow(numberOfRows());
            if (!setRowFromNode(numberOfRows() - 1, *term)) {
                logSkipped(graph::Predicate(term).format());
                auto taken = std::move(m_rows.back());
                m_rows.pop_back();
                taken->view->deleteLater();
            }
        }
    }
    blocker.unblock();
    emit rowsDidChange();
}

} // namespace nl::navigators
