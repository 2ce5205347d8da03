/*
 * Builds the predicate that decides which versions the browser shows, and fetches them. A query
 * has two halves: a clause for the candidates of the navigator's selection, and a filter made by
 * ANDing one clause for each active part of BrowserQueryState. shownVersions() joins the halves
 * into a single fetch. Before that, the filter passes through FolderStateClauses, which swaps
 * tests on the album's state for a list of folder IDs read from the context. The fixed clauses are
 * function-local statics shared between queries, so rewriting copies nodes and leaves the
 * originals alone.
 */
#include "browser/BrowserQuery.h"

#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOMaster.h"
#include "model/MOSmartAlbum.h"
#include "model/MOSourceFolder.h"
#include "model/MOStack.h"
#include "model/MOVersion.h"
#include "model/MOVersionTag.h"
#include "platform/DeveloperLog.h"

#include <optional>
#include <set>
#include <unordered_set>

namespace nl::browser {

namespace {

using graph::Predicate;
using graph::PredicatePtr;

// The formats below are constants: a parse failure is a programming error, and shows nothing
// rather than everything.
PredicatePtr parsed(const QString& format, const QVariantList& arguments = {}) {
    auto predicate = Predicate::parse(format, arguments);
    if (!predicate) {
        devlog::error(QStringLiteral("browser predicate \"%1\": %2")
                          .arg(format, predicate.error().localizedDescription()));
        return Predicate::falsePredicate();
    }
    return *predicate;
}

PredicatePtr both(const PredicatePtr& a, const PredicatePtr& b) {
    return Predicate::andPredicate({a, b});
}

// Widens to 64 bits, so the QVariant in an argument list holds a LongLong, one of the two integer
// types that statesOf() accepts.
qint64 n(int value) {
    return value;
}

// The order is part of the contract: filterType 1 to 4 reads entry filterType - 1, so 3 gives
// "Flat". The "other" filter spells out one term per entry in its format, so a new entry needs a
// new term there too.
const QStringList imageTypes{QStringLiteral("Bias"), QStringLiteral("Dark"), QStringLiteral("Flat"),
                             QStringLiteral("Light")};

// The clauses below are parsed once: a predicate never changes, so one serves every query.
PredicatePtr stateClause(int bit) {
    // These clauses compare for equality, although folderPredicate() picks them by testing a bit:
    // the clause for 4 takes state 4, not 12. They test versionState and have no "album == nil"
    // term, so FolderStateClauses passes them through unchanged.
    static const PredicatePtr favorites =
        parsed(QStringLiteral("folderState == %@ OR versionState == %@"), {n(4), n(4)});
    static const PredicatePtr archived =
        parsed(QStringLiteral("folderState == %@ OR versionState == %@"), {n(8), n(8)});
    static const PredicatePtr trashed =
        parsed(QStringLiteral("folderState == %@ OR versionState == %@"), {n(16), n(16)});
    switch (bit) {
    case 4:
        return favorites;
    case 8:
        return archived;
    case 16:
        return trashed;
    default:
        return parsed(QStringLiteral("folderState == %@ OR versionState == %@"), {n(bit), n(bit)});
    }
}

std::vector<std::shared_ptr<MOVersion>> displayableVersions(const std::shared_ptr<graph::Context>& context) {
    return contextops::fetchObjectsForEntity<MOVersion>(context, MOVersion::versionsPredicate());
}

// The library-tree folder whose versions are the candidates; null when every displayable version
// is one ("All Images", Favorites, Archive, Trash: the base clause selects).
std::shared_ptr<MOFolder> libraryTreeFolder(const BrowserQueryState& state) {
    // While an editor's filter is set, its context folder replaces the selection, even when that
    // folder is null, which then means every displayable version.
    const auto& folder = state.filterPredicate ? state.filterContextFolder : state.folder;
    // Subtypes 1, 2 and 3 are the ones folderPredicate() turns into state clauses. A folder that
    // only has a state bit set is still returned, so its candidates stay limited to its own
    // contents.
    if (!folder || folder->folderSubtype() == 1 || folder->folderSubtype() == 2 ||
        folder->folderSubtype() == 3)
        return nullptr;
    return folder;
}

// A smart album's own predicate as a candidate clause: everything without one, nothing when it
// cannot apply to versions (unknown keys or variables left).
PredicatePtr smartAlbumClause(const MOSmartAlbum& smart, const graph::EntityDescription& versionEntity) {
    const PredicatePtr own = smart.predicate();
    if (!own)
        return Predicate::truePredicate();
    // Checked before the clause joins a larger predicate: one smart album that cannot be applied
    // then contributes nothing to the OR, and the other terms still select their versions.
    if (!own->variables().isEmpty() || !own->validate(versionEntity))
        return Predicate::falsePredicate();
    return own;
}

// The versions of a folder (MOFolder::versions()) as clauses: the stacks of its albums with
// their stack versions, and the predicates of smart albums. The stacks and stack versions are
// rows of their own, which the store finds by index, where the versions' derived album is not.
struct FolderClauses {
    QVariantList stacks;        // ObjectIDs: every member of these stacks
    QVariantList stackVersions; // ObjectIDs
    std::vector<PredicatePtr> others;
    // Not owned, and must be set before a walk meets a smart album, which dereferences it.
    const graph::EntityDescription* versionEntity = nullptr;

    // Walks the subtree and collects IDs and clauses without fetching versions. A smart album ends
    // its branch; an album adds its stacks and then has its children walked as well.
    void versionsOf(const MOFolder& folder) {
        if (const auto* smart = dynamic_cast<const MOSmartAlbum*>(&folder)) {
            // Only smart albums with folderContext 0 count here. filteredVersionsOf() takes them
            // whatever their context, which is the difference between the two walks.
            if (smart->folderContext() == 0)
                others.push_back(smartAlbumClause(*smart, *versionEntity));
            return;
        }
        if (const auto* album = dynamic_cast<const MOAlbum*>(&folder))
            for (const auto& stack : album->stacks()) {
                stacks << QVariant::fromValue(stack->objectID());
                // A stack without a stack version gives an ID that tests false, and adds only its
                // members.
                if (const graph::ObjectID stackVersion = stack->objectID(MOStack::Key::stackVersion))
                    stackVersions << QVariant::fromValue(stackVersion);
            }
        for (const auto& child : folder.children())
            versionsOf(*child);
    }
    // MOFolder::filteredVersions() of every displayable version.
    void filteredVersionsOf(const MOFolder& folder) {
        if (const auto* smart = dynamic_cast<const MOSmartAlbum*>(&folder)) {
            others.push_back(smartAlbumClause(*smart, *versionEntity));
            return;
        }
        // From an album downwards the rules of versionsOf() apply, so a smart album below it
        // counts only with folderContext 0.
        if (dynamic_cast<const MOAlbum*>(&folder)) {
            versionsOf(folder);
            return;
        }
        for (const auto& child : folder.children())
            filteredVersionsOf(*child);
    }
    // ORs the collected terms. Stacks s1 and s2, where only s1 has a stack version v, give "stack
    // IN {s1, s2} OR SELF IN {v}". Empty lists add no term, and with no terms at all the answer is
    // false, so an empty folder shows nothing instead of everything.
    PredicatePtr predicate() const {
        std::vector<PredicatePtr> terms;
        if (!stacks.isEmpty())
            terms.push_back(parsed(QStringLiteral("%K IN %@"), {QStringLiteral("stack"), QVariant(stacks)}));
        // Wrapped in one QVariant, the whole list is a single argument for the one placeholder.
        if (!stackVersions.isEmpty())
            terms.push_back(parsed(QStringLiteral("SELF IN %@"), {QVariant(stackVersions)}));
        terms.insert(terms.end(), others.begin(), others.end());
        if (terms.empty())
            return Predicate::falsePredicate();
        return terms.size() == 1 ? terms.front() : Predicate::orPredicate(terms);
    }
};

// The folder-state clauses of folderPredicate() and tagPredicate() over the library as the
// context holds it now: "album == nil OR folderState == a OR …" (state 1 among them, the state of
// an album without one) becomes "album == nil OR NOT album IN {the folders in none of these
// states}", or nothing when there is no such folder. The same versions, without reading each
// version's album row (the store) or object (memory): a library has few folders.
class FolderStateClauses {
public:
    explicit FolderStateClauses(const std::shared_ptr<graph::Context>& context) : m_context(context) {}

    PredicatePtr rewrite(const PredicatePtr& predicate) {
        // node() hands back the same pointer when nothing below it changed, so comparing pointers
        // is enough to reuse the predicate as it is.
        const NodePtr root = node(predicate->root());
        return root == predicate->root() ? predicate : std::make_shared<const Predicate>(root);
    }

private:
    using NodePtr = std::shared_ptr<const graph::PredicateNode>;
    using Kind = graph::PredicateNode::Kind;

    // Matches only a path of exactly this one key on the version itself: "stack.album" or a path
    // starting at a variable does not match.
    static bool isKey(const graph::PredicateExpression* e, QLatin1StringView key) {
        return e && e->kind == graph::PredicateExpression::Kind::KeyPath && e->variable.isEmpty() &&
               e->keys.size() == 1 && e->keys.front() == key;
    }
    static bool isConstant(const graph::PredicateExpression* e) {
        return e && e->kind == graph::PredicateExpression::Kind::Constant;
    }

    // The states of a folder-state clause; nothing for any other node.
    static std::optional<std::set<qint64>> statesOf(const graph::PredicateNode& n) {
        if (n.kind != Kind::Or)
            return std::nullopt;
        bool nilAlbum = false;
        std::set<qint64> states;
        for (const auto& child : n.children) {
            // One child of another form rejects the whole OR, because the replacement would drop
            // that child's condition.
            if (child->kind != Kind::Comparison || child->op != graph::ComparisonOperator::Equal ||
                child->options != 0 || !isConstant(child->right.get()))
                return std::nullopt;
            const QVariant& value = child->right->value;
            if (isKey(child->left.get(), QLatin1StringView("album")) && value.isNull())
                nilAlbum = true;
            else if (isKey(child->left.get(), QLatin1StringView("folderState")) &&
                     (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int))
                states.insert(value.toLongLong());
            else
                return std::nullopt;
        }
        // Both terms are required because replacement() always lets through versions without an
        // album and albums without a state. The first half of the library clause gives {1, 4} and
        // that of the tag clause {1, 2, 4}.
        if (!nilAlbum || !states.contains(1))
            return std::nullopt;
        return states;
    }

    NodePtr node(const NodePtr& n) {
        // Tried before descending, since the OR is replaced as a whole and its comparisons mean
        // nothing to this class on their own.
        if (const auto states = statesOf(*n))
            return replacement(*states);
        if (n->kind != Kind::And && n->kind != Kind::Or && n->kind != Kind::Not)
            return n;
        std::vector<NodePtr> children;
        bool changed = false;
        for (const auto& child : n->children) {
            children.push_back(node(child));
            changed = changed || children.back() != child;
        }
        if (!changed)
            return n;
        // Copied, not edited: the node may belong to one of the static clauses, where a change
        // would leak this library's folder IDs into later queries.
        auto copy = std::make_shared<graph::PredicateNode>(*n);
        copy->children = std::move(children);
        return copy;
    }

    NodePtr replacement(const std::set<qint64>& states) {
        // Read on the first clause that needs it and reused for the rest of this rewrite, so a
        // predicate without folder-state clauses costs no folder fetch. Folders with a null state
        // are left out of the list and so are never excluded.
        if (!m_folders) {
            m_folders.emplace();
            for (const auto& folder : contextops::fetchObjectsForEntity<MOFolder>(m_context))
                if (folder)
                    if (const QVariant state = folder->rawValue(MOFolder::Key::folderState); !state.isNull())
                        m_folders->emplace_back(folder->objectID(), state.toLongLong());
        }
        // With folders A in state 1, B in state 8 and C in state 4, the states {1, 4} leave only B
        // here, and the clause becomes "album == nil OR NOT (album IN {B})".
        QVariantList others;
        for (const auto& [id, state] : *m_folders)
            if (!states.contains(state))
                others << QVariant::fromValue(id);
        if (others.isEmpty())
            return Predicate::truePredicate()->root();
        // The nil term has to stay: in SQL, NULL IN (...) is NULL and so is its negation, which
        // alone would not select a version without an album.
        return parsed(QStringLiteral("album == nil OR NOT (album IN %@)"), {QVariant(others)})->root();
    }

    // A reference to the caller's pointer, so this object must not outlive it. The use below is a
    // temporary within one call.
    const std::shared_ptr<graph::Context>& m_context;
    // Unset means not read yet; an empty vector means read, with no folder that has a state.
    std::optional<std::vector<std::pair<graph::ObjectID, qint64>>> m_folders;
};

} // namespace

// The tests run in the order 4, 8, 16 and the first match wins: a folder in state 12 has both bits
// 4 and 8 and gets the clause for 4. Null and ordinary folders fall through to the library clause.
PredicatePtr BrowserQuery::folderPredicate(const std::shared_ptr<MOFolder>& folder) {
    if (folder) {
        const int state = folder->folderState();
        const int subtype = folder->folderSubtype();
        if ((state & 4) || subtype == 1)
            return stateClause(4);
        if ((state & 8) || subtype == 2)
            return stateClause(8);
        if ((state & 16) || subtype == 3)
            return stateClause(16);
    }
    // Both halves must hold: a version in state 8 stays hidden even when its album is in state 1.
    // The first half has the exact shape statesOf() recognizes; another kind of term in that OR
    // would turn the rewrite off.
    static const PredicatePtr library =
        both(parsed(QStringLiteral("album == nil OR folderState == %@ OR folderState == %@"), {n(1), n(4)}),
             parsed(QStringLiteral("versionState == %@ OR versionState == %@"), {n(1), n(4)}));
    return library;
}

PredicatePtr BrowserQuery::tagPredicate() {
    // Differs from the library clause only in also accepting albums in state 2.
    static const PredicatePtr tags = both(
        parsed(QStringLiteral("album == nil OR folderState == %@ OR folderState == %@ OR folderState == %@"),
               {n(1), n(2), n(4)}),
        parsed(QStringLiteral("versionState == %@ OR versionState == %@"), {n(1), n(4)}));
    return tags;
}

PredicatePtr BrowserQuery::sourceFolderPredicate() {
    static const PredicatePtr sourceFolder = parsed(QStringLiteral("master != nil"));
    return sourceFolder;
}

// Each step ANDs its clause onto p, and a part of the state that is not set adds none. An editor's
// filter takes precedence over libraryPredicate for the base clause. A default state gives the
// library clause, the unstacked clause and the displayable versions.
PredicatePtr BrowserQuery::predicate(const BrowserQueryState& state) {
    // 1. The base clause.
    PredicatePtr p = state.filterPredicate    ? folderPredicate(state.filterContextFolder)
                     : state.libraryPredicate ? state.libraryPredicate
                                              : folderPredicate(nullptr);
    // 2. The stack.
    if (state.stack) {
        const auto stackID = state.stack->objectID();
        p = both(parsed(QStringLiteral("%K == %@"), {QStringLiteral("stack"), QVariant::fromValue(stackID)}),
                 p);
    } else if (state.navigatorType == app::NavigatorType::Library) {
        // Hides a version whose stack has a stack version, unless that version has no master.
        static const PredicatePtr unstacked =
            parsed(QStringLiteral("stack == nil OR stack.stackVersion == nil OR master == nil"));
        p = both(p, unstacked);
    }
    // 3. The image type.
    if (state.filterType >= 1 && state.filterType <= 4) {
        // A substring match that ignores case and diacritics: filterType 2 looks for "Dark" and
        // also takes "Master dark".
        p = both(p, parsed(QStringLiteral("%K contains[cd] %@"),
                           {QStringLiteral("imageType"), imageTypes[state.filterType - 1]}));
    } else if (state.filterType == 5) {
        // Key and value alternate, giving eight arguments for the four pairs of placeholders in
        // the format below.
        QVariantList arguments;
        for (const QString& type : imageTypes)
            arguments << QStringLiteral("imageType") << type;
        p = both(
            p, parsed(QStringLiteral("NOT (%K contains[cd] %@ OR %K contains[cd] %@ OR %K contains[cd] %@ OR "
                                     "%K contains[cd] %@)"),
                      arguments));
    }
    // 4. The editor's filter, its tag terms rewritten in the tree.
    if (state.filterPredicate)
        p = both(MOSmartAlbum::predicateByReplacingExpressions(state.filterPredicate,
                                                               MOSmartAlbum::tagExpressions),
                 p);
    // 5. Review and 6. plate-solve states.
    if (state.showAccepted != state.showRejected)
        p = both(p,
                 parsed(state.showAccepted ? QStringLiteral("weight > 0") : QStringLiteral("weight == 0")));
    // Equal flags add no clause, so turning both off shows the same versions as turning both on.
    // The review flags above work the same way.
    if (state.showMatched != state.showUnmatched)
        p = both(p, parsed(state.showMatched ? QStringLiteral("wcs != nil") : QStringLiteral("wcs == nil")));
    // 7. The smart album's own predicate.
    if (state.navigatorType == app::NavigatorType::Library)
        if (const auto smart = std::dynamic_pointer_cast<MOSmartAlbum>(state.folder))
            if (auto own = smart->predicate())
                p = both(p, own);
    // 8. Displayable versions only.
    return both(MOVersion::versionsPredicate(), p);
}

PredicatePtr BrowserQuery::predicate(const BrowserQueryState& state,
                                     const std::shared_ptr<graph::Context>& context) {
    return FolderStateClauses(context).rewrite(predicate(state));
}

std::vector<std::shared_ptr<MOVersion>>
BrowserQuery::candidates(const BrowserQueryState& state, const std::shared_ptr<graph::Context>& context) {
    switch (state.navigatorType) {
    case app::NavigatorType::SourceFolders: {
        std::vector<std::shared_ptr<MOVersion>> versions;
        if (state.selectedSourceFolder)
            for (const auto& master : state.selectedSourceFolder->masters())
                for (auto& version : master->versions())
                    versions.push_back(std::move(version));
        return versions;
    }
    case app::NavigatorType::Tags: {
        if (!state.selectedTag)
            return {};
        std::vector<std::shared_ptr<MOVersion>> versions;
        // A version carrying several tags of the subtree is listed once, where it was first met.
        // The raw pointers stay valid because the vector holds the versions they point to.
        std::unordered_set<const MOVersion*> seen;
        auto add = [&](const std::shared_ptr<MOTag>& tag) {
            if (const auto versionTag = std::dynamic_pointer_cast<MOVersionTag>(tag))
                for (auto& version : versionTag->versions())
                    if (seen.insert(version.get()).second)
                        versions.push_back(std::move(version));
        };
        add(state.selectedTag);
        for (const auto& tag : state.selectedTag->descendents())
            add(tag);
        return versions;
    }
    case app::NavigatorType::Library: {
        // Only a folder whose folderType is not 1 needs the fetch of displayable versions; type 1
        // is handed an empty list.
        if (const auto folder = libraryTreeFolder(state))
            return folder->folderType() == 1 ? folder->filteredVersions({})
                                             : folder->filteredVersions(displayableVersions(context));
        return displayableVersions(context);
    }
    default:
        return {};
    }
}

PredicatePtr BrowserQuery::candidatePredicate(const BrowserQueryState& state,
                                              const graph::EntityDescription& versionEntity) {
    // Follows the cases of candidates(), so a change to one needs the same change in the other.
    // Null and the false predicate are opposites here: null places no limit, false selects
    // nothing.
    switch (state.navigatorType) {
    case app::NavigatorType::SourceFolders:
        if (!state.selectedSourceFolder)
            return Predicate::falsePredicate();
        return parsed(QStringLiteral("%K == %@"),
                      {QStringLiteral("master.sourceFolder"),
                       QVariant::fromValue(state.selectedSourceFolder->objectID())});
    case app::NavigatorType::Tags: {
        if (!state.selectedTag)
            return Predicate::falsePredicate();
        QVariantList tags;
        auto add = [&](const std::shared_ptr<MOTag>& tag) {
            // Other kinds of tag add no ID, but their descendants are still visited. A repeated ID
            // would do no harm inside IN.
            if (std::dynamic_pointer_cast<MOVersionTag>(tag))
                tags << QVariant::fromValue(tag->objectID());
        };
        add(state.selectedTag);
        for (const auto& tag : state.selectedTag->descendents())
            add(tag);
        if (tags.isEmpty())
            return Predicate::falsePredicate();
        // Counts the version's tags that are in the list. One with two matching tags counts 2 and
        // is still selected once, so this needs no set like the one in candidates().
        return parsed(QStringLiteral("SUBQUERY(tags, $tag, $tag IN %@).@count > 0"), {QVariant(tags)});
    }
    case app::NavigatorType::Library: {
        const auto folder = libraryTreeFolder(state);
        if (!folder)
            return nullptr;
        FolderClauses clauses{.versionEntity = &versionEntity};
        // The starting walk matters for smart albums below the folder: under an album those with
        // another folderContext than 0 are skipped, under a plain folder they count.
        if (dynamic_cast<const MOAlbum*>(folder.get()))
            clauses.versionsOf(*folder);
        else
            clauses.filteredVersionsOf(*folder);
        return clauses.predicate();
    }
    default:
        return Predicate::falsePredicate();
    }
}

std::vector<std::shared_ptr<MOVersion>>
BrowserQuery::shownVersions(const BrowserQueryState& state, const std::shared_ptr<graph::Context>& context) {
    // One fetch with the candidates' clause and the whole predicate, which the store runs as SQL,
    // instead of reading every candidate's stack and album in memory.
    const auto* entity = context->model().entity(MOVersion::entityName());
    const PredicatePtr candidates = candidatePredicate(state, *entity);
    // Reads the folders' states as they are now, so it is built for this fetch and not kept for a
    // later one.
    const PredicatePtr filter = predicate(state, context);
    auto versions =
        contextops::fetchObjectsForEntity<MOVersion>(context, candidates ? both(candidates, filter) : filter);
    // Leaves callers a list they can dereference without checking each entry.
    std::erase(versions, nullptr);
    return versions;
}

} // namespace nl::browser
