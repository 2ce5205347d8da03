#pragma once

// The entity "MOSmartAlbum", a sub-entity of "MOFolder": its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOFolder.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOSmartAlbum(X) \
    X(predicateData, PredicateData, Binary, (), schema::none) \
    X(folderContext, FolderContext, Integer16, (0), schema::none)
#define NL_RELATIONSHIPS_MOSmartAlbum(X)
// clang-format on

class MOSmartAlbum : public MOFolder {
public:
    NL_ENTITY(MOSmartAlbum, MOFolder)

    // Smart albums (MOSmartAlbum.cpp).
    // The predicate as the editor made it. Stored as "1:" followed by its canonical text, UTF-8.
    // Null without stored data, and (after a log line) for data of another form.
    graph::PredicatePtr editorPredicate() const;
    // Null leaves the stored predicate as it is.
    void setEditorPredicate(const graph::PredicatePtr& predicate);
    // The evaluable predicate: the editor predicate with its tag and attribute terms rewritten
    // (predicateByReplacingExpressions) and its date variables set for the moment given, or for
    // now(). Null without an editor predicate.
    graph::PredicatePtr predicate() const;
    graph::PredicatePtr predicate(const QDateTime& now) const;

    // The editor writes conditions on a version's tags and attributes as comparisons whose left
    // side is a quoted text; they are rewritten in the tree, never in the text:
    // - "x.tags" (any case) <op> <right> becomes SUBQUERY(tags, $x, $x.name <op> <right>).@count > 0,
    //   true when one of the version's tags compares so. A right side other than a value or a
    //   variable has no meaning there and makes the term FALSEPREDICATE.
    // - "x.attributes.<kind>.<name>" <op> <right> asks for attribute objects that versions do not
    //   have: the term becomes FALSEPREDICATE and the terms around it stay.
    // Texts anywhere else (right sides, other literals) are values and never rewritten.
    enum ReplacedExpressions { tagExpressions = 1, attributeExpressions = 2 };
    static graph::PredicatePtr predicateByReplacingExpressions(const graph::PredicatePtr& predicate,
                                                               int expressions = tagExpressions |
                                                                                 attributeExpressions);
    // The same on format text: parsed, rewritten and printed as canonical text. Text that does not
    // parse comes back as it is, after a log line.
    static QString stringByReplacingTagsExpression(const QString& format);
    static QString stringByReplacingAttributesExpression(const QString& format);

    // The present moment of the date variables: the system clock, or the clock set (tests and
    // benchmarks); null restores the system clock. Any thread.
    using Clock = std::function<QDateTime()>;
    static void setClock(Clock clock);
    static QDateTime now();
    // "now", "beginningOfToday", "beginningOfYesterday" (the start of the calendar day before),
    // "beginningOfWeek" and "beginningOfMonth" at the moment, in the system's time zone. A
    // variable the calendar cannot give is left out.
    static QVariantMap dateVariables(const QDateTime& now);

    // The candidates that match the predicate, evaluated in memory (all without a predicate;
    // none, after a log line, for a predicate with variables left or keys versions lack).
    Versions filteredVersions(const Versions& candidates) const override;
    // The displayable versions of the library ("versionNumber > 0 OR master == nil") that match;
    // none when folderContext is set. One fetch with the predicate: the store runs it in SQL when
    // it compiles exactly and nothing pending could change the answer, else it runs in memory.
    Versions versions() const override;
    // The same set, always by fetching every displayable version and filtering it in memory.
    Versions versionsFilteredInMemory() const;
    // Whether the set is not empty and every version of it is among versions() (each tested in
    // memory in its own context; deleted versions are not).
    bool containsVersions(const Versions& versions) const;

    // A copy beside this smart album (same parent) with a new uuid, every attribute (name, state,
    // lock, colour label and the stored editor predicate included) and none of its relationships:
    // its child folders, tags and attachments stay with the original.
    std::shared_ptr<MOSmartAlbum> duplicateSmartAlbum();
};


} // namespace nl
