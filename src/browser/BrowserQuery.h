#pragma once

// Which versions the browser shows: the base clause of a navigator selection, the full predicate
// of the browser's state, and the candidates of the current selection, filtered by it.
//
// - Base clauses: a library-tree folder (Favorites, Archive and Trash by their state bits or
//   subtypes; every other folder, and "All Images", the versions in the library or favourite),
//   a tag, a source folder.
// - The full predicate adds, in this order: the focused stack (or, in the library tree, hiding
//   the members of stacks that have a stack version), the image type, the editor's filter (its
//   tag terms rewritten in the tree; search text stays an argument and never becomes predicate
//   text), the review and plate-solve states, the smart album's own predicate, and last the
//   displayable versions ("versionNumber > 0 OR master == nil").
// - Candidates come from relationships (album, folder children, tag tree, source-folder masters).
//   candidatePredicate() says the same as a clause on the versions' own keys (the stacks of the
//   albums, the smart albums' predicates, the tags or the source folder), so the shown versions
//   are one fetch with that clause and the whole predicate, which the store runs as SQL;
//   candidates() walks the relationships in memory and gives the same versions.
//
// Every predicate is built with graph::Predicate::parse from constant formats and typed
// arguments. Main thread (the document's main context).

#include "app/WindowModes.h"
#include "platform/graph/Predicate.h"

#include <memory>
#include <vector>

namespace nl {
class MOFolder;
class MOSourceFolder;
class MOStack;
class MOTag;
class MOVersion;
namespace graph {
class Context;
class EntityDescription;
} // namespace graph
} // namespace nl

namespace nl::browser {

// The browser's state as the query reads it.
struct BrowserQueryState {
    std::shared_ptr<MOFolder> folder; // the library-tree selection; null for "All Images"
    std::shared_ptr<MOStack> stack;   // the focused stack
    // The base clause of the last navigator selection; null before the first one (read as
    // "All Images").
    graph::PredicatePtr libraryPredicate;
    std::shared_ptr<MOFolder> filterContextFolder; // the folder the editor's filter applies to
    graph::PredicatePtr filterPredicate;           // the editor's filter
    // The navigator of the last selection the browser followed: its candidates come from that
    // selection, whichever navigator the sidebar shows now (one shown without a choice of its own
    // leaves the browser where it was).
    app::NavigatorType navigatorType = app::NavigatorType::Library;
    int filterType = 0; // 0 all, 1 Bias, 2 Dark, 3 Flat, 4 Light, 5 other
    bool showMatched = true;
    bool showUnmatched = true;
    bool showAccepted = true;
    bool showRejected = true;
    std::shared_ptr<MOTag> selectedTag;                   // the window's; null once deleted
    std::shared_ptr<MOSourceFolder> selectedSourceFolder; // the window's; null once deleted

    // The same objects and predicates (by identity), so the same fetch.
    bool operator==(const BrowserQueryState&) const = default;
};

class BrowserQuery {
public:
    // The base clause of a library-tree selection (null: "All Images").
    static graph::PredicatePtr folderPredicate(const std::shared_ptr<MOFolder>& folder);
    static graph::PredicatePtr tagPredicate();
    static graph::PredicatePtr sourceFolderPredicate();

    static graph::PredicatePtr predicate(const BrowserQueryState& state);
    // The same versions as predicate() over the library as the context holds it now: the
    // folder-state clauses read a list of the folders in other states instead of each version's
    // album, which spares the store a join per version and memory an album object. Made again
    // for every fetch or refresh, as folders change.
    static graph::PredicatePtr predicate(const BrowserQueryState& state,
                                         const std::shared_ptr<graph::Context>& context);
    // The versions of the current selection, before the predicate (no order).
    static std::vector<std::shared_ptr<MOVersion>> candidates(const BrowserQueryState& state,
                                                              const std::shared_ptr<graph::Context>& context);
    // The candidates as a clause on versions (null: every displayable version is one). The same
    // versions as candidates(), so the store can select them in SQL.
    static graph::PredicatePtr candidatePredicate(const BrowserQueryState& state,
                                                  const graph::EntityDescription& versionEntity);
    // The candidates the predicate accepts (no order): one fetch.
    static std::vector<std::shared_ptr<MOVersion>>
    shownVersions(const BrowserQueryState& state, const std::shared_ptr<graph::Context>& context);
};

} // namespace nl::browser
