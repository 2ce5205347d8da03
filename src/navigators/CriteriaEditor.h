#pragma once

// The rows of the smart-album and search editor: a header that chooses whether all or any of the
// rows must hold, then one row per condition, each an NLAPredicateEditorRowTemplate holding a key
// pop-up, an operator pop-up, a value editor (text, number, or a date: a given moment or one of
// "now", "beginningOfToday", "beginningOfYesterday", "beginningOfWeek", "beginningOfMonth") and
// − and + buttons.
//
// The rows map to and from predicate trees: each row is one comparison of a key path (or of the
// quoted "x.tags" placeholder of the tag row) with a constant or a date variable; the header
// makes their AND or OR. The trees are built node by node: nothing typed is ever parsed.
// Object names and tags are compared as the search field compares them: as typed and as the
// catalog designation the text names ("M31" also as "M 31"). Such a row is the pair of both
// comparisons, either of which holds ("is not": both), and a pair comes back as one row.
//
// Main thread only.

#include "navigators/SearchPredicate.h"
#include "platform/graph/Predicate.h"

#include <vector>

#include <QWidget>

class QComboBox;
class QVBoxLayout;

namespace nl {
class NLAPredicateEditorRowTemplate;
}

namespace nl::navigators {

class CriteriaEditor : public QWidget {
    Q_OBJECT
public:
    enum class ValueKind { Text, Number, Date };
    struct Operator {
        QString title;
        graph::ComparisonOperator op;
        int options;
    };
    struct KeyTemplate {
        QString keyPath; // "x.tags" for the tag placeholder
        QString title;
        ValueKind kind;
    };
    static const std::vector<KeyTemplate>& keyTemplates();
    static const std::vector<Operator>& operators(ValueKind kind);
    // The date variables a date row offers, in menu order.
    static const QStringList& dateVariables();

    explicit CriteriaEditor(QWidget* parent = nullptr);
    ~CriteriaEditor() override;

    int numberOfRows() const { return static_cast<int>(m_rows.size()); }
    NLAPredicateEditorRowTemplate* rowView(int row) const;
    // Adds a row after the given one (at the end for -1): the first key, its first operator, an
    // empty value.
    void addRow(int after = -1);
    void removeRow(int row);
    void clear();
    bool matchesAll() const;
    void setMatchesAll(bool all);

    // Sets a row's key (by key path), operator (index in its kind's list) and value (text, number,
    // QDateTime, or a date variable's name for a date row); false for a key or operator it lacks.
    bool setRow(int row, const QString& keyPath, int operatorIndex, const QVariant& value);
    // The row's comparison; null for a row whose value is not set (an empty number never is).
    graph::PredicatePtr rowPredicate(int row) const;

    // Null with no rows; else the AND (all) or OR (any) of the rows.
    graph::PredicatePtr objectValue() const;
    // Replaces the rows by those of the predicate; a term no row can show is left out after a log
    // line. Null empties the editor.
    void setObjectValue(const graph::PredicatePtr& predicate);

    // The height of one row.
    int rowHeight() const;

    // Replaces the catalog designations of object names and tags (tests give their own).
    void setNameNormalizer(NameNormalizer normalize) { m_normalize = std::move(normalize); }

signals:
    // Rows were added or removed.
    void rowsDidChange();
    // A pop-up, a number or a date changed, or a row came or went: the predicate is new.
    void criteriaChanged();
    // A keystroke in a text field.
    void criteriaTextEdited();
    // Return in a text field.
    void criteriaReturnPressed();

private:
    struct Row;
    void insertRow(int index);
    void showValueEditor(Row& row);
    void fillOperators(Row& row);
    int indexOfRow(const QWidget* view) const;
    bool setRowFromNode(int row, const graph::PredicateNode& node);
    bool isNamePair(const graph::PredicateNode& first, const graph::PredicateNode& second,
                    graph::PredicateNode::Kind joined) const;

    QComboBox* m_allAny = nullptr;
    QVBoxLayout* m_rowsLayout = nullptr;
    std::vector<std::unique_ptr<Row>> m_rows;
    NameNormalizer m_normalize = catalogNameNormalizer();
};

} // namespace nl::navigators
