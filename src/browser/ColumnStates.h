#pragma once

// The browser's column states: for each image-type filter (0 all, 1 bias, 2 dark, 3 flat, 4 light,
// 5 other) which list columns show, in which order and how wide, and which subtitles the grid and
// strip items show. They live in the browser's state dictionary, saved with the window, in this
// form (key names, nesting and value types are a stored contract):
//
//   "columnsState": [ six entries, indexed by filter type:
//       {"columns":   [ {"column": int type, "visible": bool, "size": double (once resized)} ],
//        "subtitles": [ {"column": int type, "visible": bool} ]} ]
//
// ColumnStates reads and edits the entry of one filter type in place. A restored dictionary may
// hold anything: every operation checks the types and indexes it meets, and an operation that
// does not apply (no such entry, an index outside the list, a state of the wrong shape) changes
// nothing and reports no change.
//
// Main thread, like the browser.

#include <functional>
#include <optional>

#include <QStringList>
#include <QVariantMap>

namespace nl::browser {

inline const QString ColumnsStateKey = QStringLiteral("columnsState");

class ColumnStates {
public:
    // Over `state` (the browser's state dictionary, which must outlive this object); `changed`
    // runs after each change that must be saved with the window.
    ColumnStates(QVariantMap& state, int filterType, std::function<void()> changed = {});

    // The identifiers of the visible columns, in list order.
    QStringList columnIdentifiers() const;
    // The identifiers of the visible subtitles, in order; "weight" too while a stack is focused.
    QStringList subtitleColumnIdentifiers(bool stackFocused) const;
    // The type's entry in "columns"; none when the state has none.
    std::optional<QVariantMap> columnStateDictionary(int type) const;
    bool isVisibleColumn(int type) const;
    bool isSubtitleColumn(int type) const;
    // Whether something changed (and was reported).
    bool setVisibleColumn(int type, bool visible);
    bool setSubtitleColumn(int type, bool visible);
    // Stores a user's width (a finite number above 0) in the type's entry.
    bool setColumnWidth(int type, double width);
    // The stored width, else the table's; brought into the row's limits for resizable rows.
    double columnWidth(int type) const;
    // The index of the type's entry in "columns", hidden entries counted; none without one.
    std::optional<qsizetype> columnPosition(int type) const;
    // Takes the entry at `from` out and inserts it at `to`, counted without it. Both must lie in
    // the list (`to` at most the count after the removal).
    bool moveColumnAtIndex(qsizetype from, qsizetype to);

private:
    enum class List { Columns, Subtitles };
    // The filter type's list; none when the state has no list of that shape.
    std::optional<QVariantList> list(List which) const;
    std::optional<qsizetype> find(const QVariantList& entries, int type) const;
    bool store(List which, QVariantList entries);
    bool setVisible(List which, int type, bool visible);
    bool isVisible(List which, int type) const;

    QVariantMap& m_state;
    int m_filterType;
    std::function<void()> m_changed;
};

} // namespace nl::browser
