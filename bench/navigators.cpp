// The tag and source-folder navigators over the generated library of about 100,000 versions, with
// a tag tree of 10,010 tags (10 groups of 20 groups of 49 leaves; LibraryGenerator.h's
// addTagTree labels half the visible versions) and 2,000 source folders on disk that the masters
// came from. In the same run:
// - a rebuild of the tag navigator's tree with its counts and its outline state kept (a group and
//   one of its groups open, a leaf chosen), beside the one SQL aggregate that yields every count
//   at once (TagBadges.h), read straight from the store file;
// - a rebuild of the source-folder navigator's tree with its outline state kept (a folder open, a
//   folder inside it chosen), its cache of the folders' places warm, beside the same folders from
//   one fetch nested by path into plain nodes (each path from a table filled before timing), titled
//   relative to the row above and sorted by name with the same collation.
// Before timing, every count the navigator shows is compared with the aggregate's, and the
// navigator's tree with the plain one (titles, nesting, order); a difference fails the run.
//
// Runs offscreen with a library window (the browser's and the navigators' panes installed).

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "LibraryGenerator.h"
#include "LibraryWindowFixture.h"
#include "NavigatorPane.h"
#include "OffscreenApplication.h"
#include "TagBadges.h"
#include "app/LibraryWindowController.h"
#include "browser/Install.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ContextOperations.h"
#include "navigators/Install.h"
#include "navigators/SourceFolderNavigatorViewController.h"
#include "navigators/TagNavigatorViewController.h"

#include <cstdio>
#include <unordered_map>

#include <QCollator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;
using navigators::SourceFolderNavigatorViewController;
using navigators::TagNavigatorViewController;
using navigators::TreeNode;

constexpr bench::TagTreeShape tagTree{10, 20, 49};
constexpr int sourceFolderCount = 2'000;

struct Fixture {
    QString storePath;
    std::shared_ptr<document::LibraryDocument> document;
    TagNavigatorViewController* tags = nullptr;
    SourceFolderNavigatorViewController* folders = nullptr;
    // Each source folder's place by UUID, as the navigator's warm cache holds it.
    std::unordered_map<QString, QString> paths;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// ---- Tags ----

void TagNavigatorRebuild(benchmark::State& state) {
    auto* navigator = fixture().tags;
    std::size_t rows = 0;
    for (auto _ : state) {
        navigator->reloadData();
        rows = static_cast<std::size_t>(navigator->rootNode()->childCount());
    }
    state.counters["top rows"] = static_cast<double>(rows);
    state.counters["tags"] = tagTree.tags();
}
BENCHMARK(TagNavigatorRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void TagCountsOneSQLAggregate(benchmark::State& state) {
    sqlite3* db = bench::openStoreReadOnly(fixture().storePath);
    std::size_t tags = 0;
    for (auto _ : state)
        tags = bench::aggregateTagBadges(db).size();
    sqlite3_close_v2(db);
    state.counters["tags with a count"] = static_cast<double>(tags);
}
BENCHMARK(TagCountsOneSQLAggregate)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Source folders ----

void SourceFolderNavigatorRebuild(benchmark::State& state) {
    auto* navigator = fixture().folders;
    std::size_t rows = 0;
    for (auto _ : state) {
        navigator->reloadData();
        rows = static_cast<std::size_t>(navigator->rootNode()->childCount());
    }
    state.counters["top rows"] = static_cast<double>(rows);
    // Each rebuild asked the worker to look at the folders again: let it finish untimed.
    bench::runEventLoopUntil([navigator] { return !navigator->isProbing(); });
}
BENCHMARK(SourceFolderNavigatorRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();

// The path one level up ("/" above a top-level item); empty above "/".
QString parentPath(const QString& path) {
    if (path.isEmpty() || path == QLatin1String("/"))
        return {};
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return {};
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString lastComponent(const QString& path) {
    return path.mid(path.lastIndexOf(u'/') + 1);
}

struct PlainNode {
    std::shared_ptr<MOSourceFolder> folder;
    QString path;
    QString title;
    std::vector<PlainNode*> children;
};

// The plain tree: nodes owned by `nodes`, the top level under `root`.
void nestByPath(const graph::ContextPtr& context, const std::unordered_map<QString, QString>& paths,
                std::vector<PlainNode>& nodes, PlainNode& root) {
    const auto folders = contextops::fetchObjectsForEntity<MOSourceFolder>(context, graph::PredicatePtr());
    nodes.assign(folders.size(), {});
    std::unordered_map<QString, PlainNode*> byPath;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        nodes[i].folder = folders[i];
        nodes[i].path = paths.at(folders[i]->uuid());
        byPath.insert_or_assign(nodes[i].path, &nodes[i]);
    }
    for (auto& [path, node] : byPath) {
        PlainNode* owner = &root;
        for (QString above = parentPath(path); !above.isEmpty(); above = parentPath(above)) {
            if (const auto found = byPath.find(above); found != byPath.end()) {
                owner = found->second;
                break;
            }
        }
        node->title = owner == &root                      ? lastComponent(path)
                      : owner->path == QLatin1String("/") ? path.mid(1)
                                                          : path.mid(owner->path.size() + 1);
        owner->children.push_back(node);
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<PlainNode*> stack{&root};
    while (!stack.empty()) {
        PlainNode* node = stack.back();
        stack.pop_back();
        std::stable_sort(node->children.begin(), node->children.end(), [&](PlainNode* a, PlainNode* b) {
            return collator.compare(lastComponent(a->path), lastComponent(b->path)) < 0;
        });
        for (PlainNode* child : node->children)
            stack.push_back(child);
    }
}

void SourceFolderPathNestingBaseline(benchmark::State& state) {
    const auto context = fixture().document->managedObjectContext();
    std::size_t rows = 0;
    for (auto _ : state) {
        std::vector<PlainNode> nodes;
        PlainNode root;
        nestByPath(context, fixture().paths, nodes, root);
        rows = root.children.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["top rows"] = static_cast<double>(rows);
}
BENCHMARK(SourceFolderPathNestingBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Checks before timing ----

// The navigator's counts against the aggregate's (0 where the aggregate has no row).
bool countsAgree(Fixture& f) {
    sqlite3* db = bench::openStoreReadOnly(f.storePath);
    const auto aggregate = bench::aggregateTagBadges(db);
    sqlite3_close_v2(db);
    std::size_t nodes = 0, differences = 0;
    f.tags->rootNode()->enumerate([&](TreeNode& node, bool&) {
        const auto tag = node.objectAs<MOVersionTag>();
        if (!tag)
            return;
        ++nodes;
        const auto it = aggregate.find(tag->name());
        differences += f.tags->countOfNode(&node) != (it == aggregate.end() ? 0 : it->second);
    });
    if (differences > 0 || nodes != static_cast<std::size_t>(tagTree.tags())) {
        std::fprintf(stderr, "%zu of %zu tag counts differ from the aggregate's (%d tags)\n", differences,
                     nodes, tagTree.tags());
        return false;
    }
    return true;
}

// The navigator's tree against the plain one, row by row in order.
bool treesAgree(Fixture& f) {
    std::vector<PlainNode> nodes;
    PlainNode root;
    nestByPath(f.document->managedObjectContext(), f.paths, nodes, root);
    // Equal names keep no particular order: compare each level as the list of its rows' titles
    // with their subtrees.
    std::function<QStringList(const TreeNode&)> navigatorRows = [&](const TreeNode& node) {
        QStringList lines;
        for (const auto& child : node.children()) {
            const auto* row = f.folders->rowOfNode(child.get());
            lines << (row ? row->title : QStringLiteral("?"));
            for (const QString& line : navigatorRows(*child))
                lines << QStringLiteral("  ") + line;
        }
        return lines;
    };
    std::function<QStringList(const PlainNode&)> plainRows = [&](const PlainNode& node) {
        QStringList lines;
        for (const PlainNode* child : node.children) {
            lines << child->title;
            for (const QString& line : plainRows(*child))
                lines << QStringLiteral("  ") + line;
        }
        return lines;
    };
    const QStringList shown = navigatorRows(*f.folders->rootNode());
    const QStringList plain = plainRows(root);
    if (shown != plain || shown.size() != sourceFolderCount) {
        std::fprintf(stderr, "the source-folder tree (%lld rows) differs from the plain one (%lld rows)\n",
                     static_cast<long long>(shown.size()), static_cast<long long>(plain.size()));
        return false;
    }
    std::size_t unavailable = 0;
    f.folders->rootNode()->enumerate([&](TreeNode& node, bool&) {
        if (const auto* row = f.folders->rowOfNode(&node))
            unavailable += !row->available;
    });
    if (unavailable > 0) {
        std::fprintf(stderr, "%zu source folders are not available\n", unavailable);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    bench::LibraryShape shape;
    shape.tags = 0; // the tag tree below is the library's only one
    shape.sourceFolders = sourceFolderCount;
    Fixture& f = fixture();
    f.storePath = bench::generateLibrary(dir.path(), shape);
    if (f.storePath.isEmpty() || !bench::addTagTree(f.storePath, tagTree)) {
        std::fputs("cannot generate the library\n", stderr);
        return 1;
    }
    app::PaneRegistry::shared().clear();
    browser::installPanes();
    navigators::installPanes();
    document::LibraryDocument::Options options;
    options.analytics = NLFAnalytics::makeClient(QString());
    options.trackMemoryPressure = false;
    f.document = bench::openInLibraryWindow(dir.filePath(QStringLiteral("Bench.nllibrary")), options);
    if (!f.document) {
        std::fputs("cannot open the library\n", stderr);
        return 1;
    }
    auto* window = bench::libraryWindow(*f.document);
    f.tags = bench::navigatorPane<TagNavigatorViewController>(window, app::NavigatorType::Tags);
    f.folders =
        bench::navigatorPane<SourceFolderNavigatorViewController>(window, app::NavigatorType::SourceFolders);
    if (!f.tags || !f.folders) {
        std::fputs("the library window lacks its navigators\n", stderr);
        return 1;
    }
    window->setPersona(Persona::Library);

    // Tags: a group and one of its groups open, a leaf of it chosen.
    f.tags->viewWillAppear();
    TreeNode* group = f.tags->rootNode()->child(1);
    f.tags->outlineView()->setExpanded(f.tags->model()->indexOf(group), true);
    f.tags->outlineView()->setExpanded(f.tags->model()->indexOf(group->child(2)), true);
    f.tags->selectTag(group->child(2)->child(3)->objectAs<MOTag>());

    // Source folders: the worker's first look fills the cache and rebuilds the tree with it.
    f.folders->viewWillAppear();
    if (!bench::runEventLoopUntil([&] { return !f.folders->isProbing(); })) {
        std::fputs("the source folders were not looked at in time\n", stderr);
        return 1;
    }
    for (const auto& folder : contextops::fetchObjectsForEntity<MOSourceFolder>(
             f.document->managedObjectContext(), graph::PredicatePtr()))
        f.paths.emplace(folder->uuid(),
                        SourceFolderNavigatorViewController::probeBookmark(folder->bookmarkData()).path);
    TreeNode* top = nullptr;
    for (const auto& child : f.folders->rootNode()->children())
        if (child->childCount() > 0 && child->child(0)->childCount() > 0)
            top = child.get();
    if (!top) {
        std::fputs("the source folders do not nest\n", stderr);
        return 1;
    }
    f.folders->outlineView()->setExpanded(f.folders->model()->indexOf(top), true);
    f.folders->selectSourceFolder(top->child(0)->objectAs<MOSourceFolder>());

    // What the selections posted is delivered before anything is timed.
    bench::runEventLoopFor(std::chrono::milliseconds(300));
    if (!countsAgree(f) || !treesAgree(f))
        return 1;
    const int result = bench::runBenchmarks(argc, argv);
    f.document->closeAndWait();
    f.document.reset();
    return result;
}
