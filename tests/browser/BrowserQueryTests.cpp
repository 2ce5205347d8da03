// Which versions a browser state shows: folder kind × image-type filter × status filters ×
// navigator, over one small library.

#include "BrowserTestSupport.h"
#include "browser/BrowserQuery.h"

#include <functional>

namespace nl::browser::test {
namespace {

// Builds a small library whose versions differ in state, image type, tags and place, then checks
// which names a browser state lets through. A case fills a fresh BrowserQueryState, and its
// expected names are compared with two results: the list BrowserQuery fetches, and its candidates
// filtered in memory by its predicate. The first test runs its table before and after saving the
// context, so one set of expectations covers both ways of evaluating. The second test looks at no
// rows and asks only whether the combined predicate turns into one exact SQL condition.
class BrowserQueryTest : public BrowserFixture {
public:
    void SetUp() override {
        BrowserFixture::SetUp();
        auto b = build();
        albumA = b.album(QStringLiteral("A"));
        const auto loose = albumA->implicitStack();
        plain = named(QStringLiteral("plain"), loose);
        // Serves two cases: state 4 puts it among the favorites, and its type MasterBias must pass
        // the bias filter.
        named(QStringLiteral("fav"), loose, QStringLiteral("MasterBias"))->setVersionState(4);
        named(QStringLiteral("archived"), loose)->setVersionState(8);
        named(QStringLiteral("trashed"), loose)->setVersionState(16);
        // One version carries three traits: weight 0 makes it rejected, the WCS text makes it
        // matched, and type Dark puts it in the smart album. Changing any of them changes the
        // expected names of several cases.
        auto rejected = named(QStringLiteral("rejected"), loose, QStringLiteral("Dark"));
        rejected->setWeight(0);
        rejected->setWcs(QStringLiteral("SIMPLE = T"));
        // A master's hidden version is never shown.
        b.version(loose, 0)->setName(QStringLiteral("hidden"));
        // Album A lists this stack as StackV alone; its two frames appear only when the stack is
        // focused or through a tag or source folder.
        stack = b.explicitStack(albumA, 2);
        stack->stackVersion()->setName(QStringLiteral("StackV"));
        stack->stackVersion()->setImageType(QStringLiteral("Light"));
        for (const auto& member : stack->versions())
            member->setImageType(QStringLiteral("Light"));

        // An album inside A: its versions are A's too.
        named(QStringLiteral("child"), b.album(QStringLiteral("Inner"), 1, albumA)->implicitStack());

        // The state 8 is on the album, not set on its version: inArchived must reach the archive,
        // and stay out of all images, through its album.
        auto archivedAlbum = b.album(QStringLiteral("Old"), 8);
        named(QStringLiteral("inArchived"), archivedAlbum->implicitStack());
        auto albumB = b.album(QStringLiteral("B"));
        // The name holds quotes, a percent sign, a dollar sign and a backslash, characters that
        // could be taken for syntax if search text were pasted into a predicate.
        tricky = named(QStringLiteral("quote \"it\" 100% $x \\ 'end'"), albumB->implicitStack(),
                       QStringLiteral("Flat"));
        // Neither an album nor an image type: it must still count among all images, and it is the
        // only version the "other" filter finds.
        named(QStringLiteral("noAlbum"), nullptr, QString());

        darks = b.make<MOSmartAlbum>();
        darks->setName(QStringLiteral("Darks"));
        darks->setFolderType(2);
        darks->setFolderState(1);
        // The lower-case "dark" matches the type Dark because [cd] ignores case and diacritics.
        darks->setEditorPredicate(
            *graph::Predicate::parse(QStringLiteral("imageType CONTAINS[cd] %@"), {QStringLiteral("dark")}));

        tag = b.make<MOVersionTag>();
        tag->setName(QStringLiteral("T"));
        auto child = b.make<MOVersionTag>();
        child->setName(QStringLiteral("T2"));
        // T2 lies below T, so selecting T must find plain by its own tag and Frame 1 through the
        // child tag.
        child->setParent(tag);
        plain->addToTags(tag);
        frame(1)->addToTags(child);

        sourceFolder = b.make<MOSourceFolder>();
        // The source folder hangs on the master, not on the version, so the query has to go
        // through the master to find plain and Frame 2.
        plain->master()->setSourceFolder(sourceFolder);
        frame(2)->master()->setSourceFolder(sourceFolder);
    }
    std::shared_ptr<MOVersion> frame(int number) {
        for (const auto& member : stack->versions())
            if (member->name() == QStringLiteral("Frame %1").arg(number))
                return member;
        // SetUp dereferences the result unchecked, so the stack's members must be named "Frame 1"
        // and "Frame 2".
        return nullptr;
    }

    // Public, because the case lambdas reach these through a BrowserQueryTest reference, which the
    // class derived for a test body could not do with protected members.
    std::shared_ptr<MOAlbum> albumA;
    std::shared_ptr<MOStack> stack;
    std::shared_ptr<MOVersion> plain, tricky;
    std::shared_ptr<MOSmartAlbum> darks;
    std::shared_ptr<MOVersionTag> tag;
    std::shared_ptr<MOSourceFolder> sourceFolder;
};

struct Case {
    const char* name;
    std::function<void(BrowserQueryState&, BrowserQueryTest&)> set;
    // Must be in the order of sortedNames, capitals first: "StackV" comes before "child".
    QStringList shown;
};

// Sets the folder and the predicate made from it together, so the two agree. A null folder means
// all images.
void library(BrowserQueryState& s, const std::shared_ptr<MOFolder>& folder) {
    s.folder = folder;
    s.libraryPredicate = BrowserQuery::folderPredicate(folder);
}

TEST_F(BrowserQueryTest, ShowsTheVersionsOfEachState) {
    const QStringList albumAShown{"StackV", "child", "fav", "plain", "rejected"};
    const Case cases[] = {
        {"all images",
         [](auto& s, auto&) { library(s, nullptr); },
         {"StackV", "child", "fav", "noAlbum", "plain", "quote \"it\" 100% $x \\ 'end'", "rejected"}},
        {"state not yet set",
         [](auto&, auto&) {},
         {"StackV", "child", "fav", "noAlbum", "plain", "quote \"it\" 100% $x \\ 'end'", "rejected"}},
        {"album", [](auto& s, auto& t) { library(s, t.albumA); }, albumAShown},
        {"favorites wherever they lie", [](auto& s, auto& t) { library(s, t.systemFolder(1)); }, {"fav"}},
        {"archive: archived versions and albums",
         [](auto& s, auto& t) { library(s, t.systemFolder(2)); },
         {"archived", "inArchived"}},
        {"trash", [](auto& s, auto& t) { library(s, t.systemFolder(3)); }, {"trashed"}},
        {"bias takes MasterBias",
         [](auto& s, auto& t) {
             library(s, t.albumA);
             s.filterType = 1;
         },
         {"fav"}},
        {"other: no known type, none at all",
         [](auto& s, auto&) {
             library(s, nullptr);
             s.filterType = 5;
         },
         {"noAlbum"}},
        {"accepted only",
         [](auto& s, auto& t) {
             library(s, t.albumA);
             // Only one flag is cleared; the case relies on the other being on by default.
             s.showRejected = false;
         },
         {"StackV", "child", "fav", "plain"}},
        {"rejected only",
         [](auto& s, auto& t) {
             library(s, t.albumA);
             s.showAccepted = false;
         },
         {"rejected"}},
        {"neither review state is both",
         [](auto& s, auto& t) {
             library(s, t.albumA);
             // Clearing both flags must not empty the list: it filters nothing, so rejected stays
             // beside the accepted versions.
             s.showAccepted = s.showRejected = false;
         },
         albumAShown},
        {"matched only",
         [](auto& s, auto& t) {
             library(s, t.albumA);
             // Matched means having WCS text, which only rejected has in album A.
             s.showUnmatched = false;
         },
         {"rejected"}},
        {"unmatched only",
         [](auto& s, auto& t) {
             library(s, t.albumA);
             s.showMatched = false;
         },
         {"StackV", "child", "fav", "plain"}},
        {"neither plate-solve state is both",
         [](auto& s, auto& t) {
             library(s, t.albumA);
             s.showMatched = s.showUnmatched = false;
         },
         albumAShown},
        {"smart album", [](auto& s, auto& t) { library(s, t.darks); }, {"rejected"}},
        {"smart album left for a tag selection",
         [](auto& s, auto& t) {
             library(s, t.darks);
             // The smart album stays in the state while no tag is selected. The navigator decides,
             // so the result is empty; if the folder still counted, rejected would show.
             s.navigatorType = app::NavigatorType::Tags;
         },
         {}},
        {"focused stack",
         [](auto& s, auto& t) {
             library(s, t.albumA);
             // The focused stack replaces the album's view: its members show instead of StackV and
             // the other versions of A.
             s.stack = t.stack;
         },
         {"Frame 1", "Frame 2"}},
        {"tag and the tags below it, stack members shown",
         [](auto& s, auto& t) {
             s.navigatorType = app::NavigatorType::Tags;
             // The predicate is built without the tag; the tag comes from selectedTag in the
             // state.
             s.libraryPredicate = BrowserQuery::tagPredicate();
             s.selectedTag = t.tag;
         },
         {"Frame 1", "plain"}},
        {"deleted tag",
         [](auto& s, auto&) {
             s.navigatorType = app::NavigatorType::Tags;
             // With selectedTag left null the list must be empty, not the whole library.
             s.libraryPredicate = BrowserQuery::tagPredicate();
         },
         {}},
        {"source folder",
         [](auto& s, auto& t) {
             s.navigatorType = app::NavigatorType::SourceFolders;
             s.libraryPredicate = BrowserQuery::sourceFolderPredicate();
             s.selectedSourceFolder = t.sourceFolder;
         },
         {"Frame 2", "plain"}},
        {"editor filter: search text is a value, whatever it holds",
         [](auto& s, auto&) {
             library(s, nullptr);
             // The text is passed as an argument for %@, so its special characters are compared
             // literally and only the one name containing them matches.
             s.filterPredicate = *graph::Predicate::parse(QStringLiteral("name CONTAINS[cd] %@"),
                                                          {QStringLiteral("\"it\" 100% $x \\ 'end")});
         },
         {"quote \"it\" 100% $x \\ 'end'"}},
        {"editor filter: a tag term asks the version's tags",
         [](auto& s, auto& t) {
             library(s, nullptr);
             s.filterContextFolder = t.albumA;
             s.filterPredicate =
                 *graph::Predicate::parse(QStringLiteral("\"x.tags\" == %@"), {QStringLiteral("T")});
         },
         {"plain"}},
        {"editor filter in its context folder, not the selection",
         [](auto& s, auto& t) {
             library(s, nullptr);
             s.filterContextFolder = t.albumA;
             s.filterPredicate =
                 *graph::Predicate::parse(QStringLiteral("name BEGINSWITH %@"), {QStringLiteral("p")});
         },
         {"plain"}},
    };
    // Unsaved, every clause is evaluated in memory; saved, the store selects the rows in SQL. Both
    // must agree with the candidates filtered in memory.
    for (const bool saved : {false, true}) {
        // Saving comes in the second pass, since the unsaved objects are needed first.
        if (saved) {
            ASSERT_TRUE(context->save());
        }
        for (const Case& c : cases) {
            // A new state for each case keeps one case's filters out of the next.
            BrowserQueryState state;
            c.set(state, *this);
            EXPECT_EQ(sortedNames(BrowserQuery::shownVersions(state, context)), c.shown)
                << c.name << (saved ? " (saved)" : "");
            // Candidates may include versions that are not shown; the predicate has to remove
            // exactly those.
            auto candidates = BrowserQuery::candidates(state, context);
            const auto filter = BrowserQuery::predicate(state);
            std::erase_if(candidates, [&](const auto& version) { return !filter->evaluate(*version); });
            EXPECT_EQ(sortedNames(candidates), c.shown) << c.name << " in memory";
        }
    }
}

// The store selects the shown versions of albums, folders, smart albums, tags and source folders
// in SQL entirely, with no pass over the candidates in memory.
TEST_F(BrowserQueryTest, EverySelectionRunsAsOneSqlCondition) {
    ASSERT_TRUE(context->save());
    const auto* entity = context->model().entity(MOVersion::entityName());
    const struct {
        const char* name;
        std::function<void(BrowserQueryState&)> set;
    } cases[] = {
        {"all images", [](auto& s) { library(s, nullptr); }},
        {"album with an album inside", [&](auto& s) { library(s, albumA); }},
        {"smart album", [&](auto& s) { library(s, darks); }},
        {"focused stack",
         [&](auto& s) {
             library(s, albumA);
             s.stack = stack;
             // Type and review filters are added to the stack so that several clauses must fit
             // into the one condition.
             s.filterType = 5;
             s.showRejected = false;
         }},
        {"tag",
         [&](auto& s) {
             s.navigatorType = app::NavigatorType::Tags;
             s.libraryPredicate = BrowserQuery::tagPredicate();
             s.selectedTag = tag;
         }},
        {"source folder",
         [&](auto& s) {
             s.navigatorType = app::NavigatorType::SourceFolders;
             s.libraryPredicate = BrowserQuery::sourceFolderPredicate();
             s.selectedSourceFolder = sourceFolder;
         }},
    };
    for (const auto& c : cases) {
        BrowserQueryState state;
        c.set(state);
        const auto candidates = BrowserQuery::candidatePredicate(state, *entity);
        // A null candidate predicate means there is nothing to narrow by, so the state's predicate
        // stands alone.
        const auto whole = candidates
                               ? graph::Predicate::andPredicate({candidates, BrowserQuery::predicate(state)})
                               : BrowserQuery::predicate(state);
        const auto filter = whole->sqlFilter(*entity);
        // A filter that is not exact would leave rows to be checked in memory, so its mere
        // existence is not enough.
        EXPECT_TRUE(filter && filter->exact) << c.name << ": " << whole->format().toStdString();
    }
}

} // namespace
} // namespace nl::browser::test
