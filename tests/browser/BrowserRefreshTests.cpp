// The browser's refresh applies the library's changes to the shown list instead of fetching it
// again: it must give the rows a fetch gives, in the same order, and the views must follow with
// row changes rather than a reset.

#include "BrowserTestSupport.h"
#include "browser/ColumnTable.h"
#include "browser/ImageBrowserController.h"
#include "browser/OutlineBrowserController.h"
#include "browser/VersionListModel.h"
#include "browser/commands/ViewCommands.h"
#include "model/AlbumCounters.h"
#include "widgets/OutlineState.h"

#include <QItemSelectionModel>
#include <QListView>
#include <QSignalSpy>

namespace nl::browser::test {
namespace {

class BrowserRefreshTest : public BrowserFixture {
public:
    std::vector<const MOVersion*> shown() const {
        std::vector<const MOVersion*> versions;
        for (const auto& version : browser->shownVersions())
            versions.push_back(version.get());
        return versions;
    }
    static QStringList names(const std::vector<const MOVersion*>& versions) {
        QStringList result;
        for (const auto* version : versions)
            result << version->name();
        return result;
    }
};

// One round's library: two albums, loose versions with names and dates that tie in places, an
// explicit stack, a version without album, one in the Trash.
struct Round {
    std::shared_ptr<MOAlbum> a, b;
    std::shared_ptr<MOStack> stack;
    std::vector<std::shared_ptr<MOVersion>> loose; // in A, then B
    std::shared_ptr<MOVersion> homeless, trashed, inserted;
};

TEST_F(BrowserRefreshTest, ChangesAppliedGiveTheRowsAndOrderOfAFetch) {
    int round = 0;
    auto make = [&] {
        Round r;
        auto b = build();
        const QString tag = QString::number(++round);
        r.a = b.album(QStringLiteral("Orion ") + tag);
        r.b = b.album(QStringLiteral("andromeda ") + tag);
        r.stack = b.explicitStack(r.a, 3, at(10));
        const struct {
            const char* name;
            int minutes;
            bool inA;
        } rows[] = {{"beta", 3, true}, {"Alpha", 3, true}, {"alpha", 3, false}, {"ärm", 1, false},
                    {"Zeta", 5, true}, {"dup", 4, true},   {"dup", 4, false}};
        for (const auto& row : rows)
            r.loose.push_back(named(QString::fromUtf8(row.name), (row.inA ? r.a : r.b)->implicitStack(),
                                    QStringLiteral("Light"), row.minutes));
        r.homeless = named(QStringLiteral("homeless"), nullptr, QStringLiteral("Dark"), 2);
        r.trashed = named(QStringLiteral("trashed"), r.a->implicitStack(), QStringLiteral("Light"), 6);
        r.trashed->setVersionState(16);
        album_counters::adjust(r.trashed, +1);
        EXPECT_TRUE(context->save());
        return r;
    };
    const struct {
        const char* what;
        std::function<void(Round&)> change;
    } changes[] = {
        {"insert", [&](Round& r) { r.inserted = named(QStringLiteral("inserted"), r.a->implicitStack()); }},
        {"delete", [&](Round& r) { context->deleteObject(r.loose[1]); }},
        {"move between albums",
         [&](Round& r) {
             album_counters::moveStackVersions(r.b->implicitStack(), {r.loose[0], r.loose[5]}, false);
         }},
        {"stack",
         [&](Round& r) {
             MOStack::stack({r.loose[2], r.loose[3], r.homeless}, r.b, context);
         }},
        {"unstack", [&](Round& r) { MOStack::unstack(nl::test::setOf(r.stack->versions()), r.a, context); }},
        {"rename", [&](Round& r) { r.loose[4]->setName(QStringLiteral("Aardvark")); }},
        {"trash", [&](Round& r) { r.loose[6]->setVersionState(16); }},
        {"put back", [&](Round& r) { r.trashed->setVersionState(1); }},
        // Shown versions changed together (their rows at hand), ties on the date among them.
        {"favourite one, trash two",
         [&](Round& r) {
             r.loose[0]->setVersionState(4);
             r.loose[2]->setVersionState(16);
             r.loose[5]->setVersionState(16);
         }},
        // Keys neither the query nor the order reads: shown and hidden versions stay where they
        // are; with a key that is read, the version is placed again.
        {"temperatures of shown and hidden versions",
         [&](Round& r) {
             r.loose[3]->setTemperature(-12.5);
             r.loose[6]->setTemperature(4);
             r.homeless->setTemperature(1);
         }},
        {"a temperature and a name at once",
         [&](Round& r) {
             r.loose[3]->setTemperature(-5);
             r.loose[3]->setName(QStringLiteral("Mid"));
         }},
        {"all back in the library",
         [&](Round& r) {
             for (const auto& version : r.loose)
                 if (!version->isDeleted())
                     version->setVersionState(1);
         }},
        {"rename an album", [&](Round& r) { r.b->setName(QStringLiteral("zodiac")); }},
        {"trash an album", [&](Round& r) { r.a->setFolderState(16); }},
        {"saved", [&](Round&) { EXPECT_TRUE(context->save()); }},
        {"put an album back", [&](Round& r) { r.a->setFolderState(1); }},
        // Fetched from the store alone: one album in another state, then none.
        {"archive an album and save",
         [&](Round& r) {
             r.b->setFolderState(8);
             EXPECT_TRUE(context->save());
         }},
        {"a temperature while an album is archived", [&](Round& r) { r.loose[3]->setTemperature(-7); }},
        {"unarchive it and save",
         [&](Round& r) {
             r.b->setFolderState(1);
             EXPECT_TRUE(context->save());
         }},
    };
    const int sorts[][2] = {{NameColumn, 1}, {ExposureDateColumn, 0}, {AlbumColumn, 1}, {3, 0}};
    enum Shown { AllImages, AlbumA, Trash };
    for (const Shown where : {AllImages, AlbumA, Trash})
        for (const auto& sort : sorts) {
            Round r = make();
            selectFolder(where == AllImages ? nullptr
                         : where == AlbumA  ? std::static_pointer_cast<MOFolder>(r.a)
                                            : systemFolder(3));
            browser->sortBrowserByColumnType(sort[0]);
            browser->viewCommands().selectBrowserSortDirection(sort[1] ? 0 : 1);
            browser->fetchData();
            for (const auto& c : changes) {
                SCOPED_TRACE(std::string(c.what) + ", shown " + std::to_string(where) + ", column " +
                             std::to_string(sort[0]));
                const int shownState = r.a->folderState();
                c.change(r);
                // The state of the album shown is its query's: that change alone is fetched.
                const bool queryChanged = where == AlbumA && r.a->folderState() != shownState;
                const auto fetches = browser->fetchCount();
                browser->reloadData();
                EXPECT_EQ(browser->fetchCount(), fetches + (queryChanged ? 1 : 0))
                    << (queryChanged ? "fetched" : "applied, not fetched");
                const auto applied = shown();
                EXPECT_EQ(browser->versionModel()->rowCount(), int(applied.size()));
                browser->fetchData();
                EXPECT_EQ(names(applied), names(shown()));
                EXPECT_EQ(applied, shown());
            }
        }
}

// A change the browser cannot trace to versions, or a new query, fetches; so does a change that
// reached the objects without a changeset.
TEST_F(BrowserRefreshTest, FetchesWhenTheChangesCannotBeTraced) {
    auto b = build();
    auto album = b.album(QStringLiteral("Orion"));
    auto folder = b.make<MOFolder>();
    folder->setName(QStringLiteral("Projects"));
    album->setParent(folder);
    auto smart = b.make<MOSmartAlbum>();
    smart->setName(QStringLiteral("Lights"));
    smart->setFolderType(2);
    auto version = named(QStringLiteral("one"), album->implicitStack());
    named(QStringLiteral("two"), album->implicitStack(), QStringLiteral("Dark"));
    ASSERT_TRUE(context->save());
    const struct {
        const char* what;
        std::shared_ptr<MOFolder> shown;
        std::function<void()> change;
        bool fetches;
    } cases[] = {
        {"a version renamed", nullptr, [&] { version->setName(QStringLiteral("uno")); }, false},
        {"an album's counter", nullptr, [&] { album->setFavoriteVersions(3); }, false},
        {"a folder of the shown folder", folder, [&] { folder->setName(QStringLiteral("Work")); }, true},
        {"a smart album", nullptr, [&] { smart->setName(QStringLiteral("Darks")); }, true},
        {"a refreshed object", nullptr,
         [&] {
             (void)version->name(); // filled, so that the refresh turns it into a fault
             context->refreshObject(version, false);
         },
         true},
        {"the image-type filter", nullptr, [&] { browser->setFilterType(2); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        selectFolder(c.shown);
        browser->fetchData();
        const auto fetches = browser->fetchCount();
        c.change();
        browser->reloadData();
        EXPECT_EQ(browser->fetchCount(), fetches + (c.fetches ? 1 : 0));
        browser->setFilterType(0);
    }
}

// The views get removed and inserted rows: the grid's selection of the rows that stay is kept,
// and the model is not reset.
TEST_F(BrowserRefreshTest, ViewsFollowByRowsAndKeepTheirSelection) {
    auto b = build();
    auto album = b.album(QStringLiteral("Orion"));
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (int i = 0; i < 6; ++i)
        versions.push_back(
            named(QStringLiteral("v%1").arg(i), album->implicitStack(), QStringLiteral("Light"), i));
    ASSERT_TRUE(context->save());
    selectFolder(nullptr);
    document->post(document::events::DidUpdateFolder{QString()},
                   nullptr); // the centre pane takes the gallery
    window->mainWindow()->resize(1000, 600);
    window->showWindow();
    browser->setViewType(0);
    drain();
    const VersionSet selection{versions[1], versions[4]};
    document->post(document::events::WillSelectVersions{document::versionUUIDs(selection)}, nullptr);
    drain();
    auto* grid = browser->imageBrowserController()->collectionView();
    auto selectedInGrid = [&] {
        QStringList uuids;
        for (const QModelIndex& index : grid->selectionModel()->selectedIndexes())
            uuids << index.data(outline::UuidRole).toString();
        uuids.sort();
        return uuids;
    };
    QStringList expected{versions[1]->uuid(), versions[4]->uuid()};
    expected.sort();
    ASSERT_EQ(selectedInGrid(), expected);

    QSignalSpy resets(browser->versionModel(), &QAbstractItemModel::modelReset);
    QSignalSpy removed(browser->versionModel(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(browser->versionModel(), &QAbstractItemModel::rowsInserted);
    versions[2]->setVersionState(16);
    versions[3]->setVersionState(16);
    named(QStringLiteral("new"), album->implicitStack(), QStringLiteral("Light"), 99);
    browser->reloadData();
    drain();
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(removed.count(), 1) << "two neighbours go as one run";
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(browser->shownVersions().size(), 5u);

    EXPECT_EQ(selectedInGrid(), expected);
}

// A change of keys the query and the order do not read keeps the rows and draws the changed row
// again; a hidden version stays hidden.
TEST_F(BrowserRefreshTest, ChangesOfUnreadKeysKeepTheRowsAndRedrawThem) {
    auto b = build();
    auto album = b.album(QStringLiteral("Orion"));
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (int i = 0; i < 4; ++i)
        versions.push_back(
            named(QStringLiteral("v%1").arg(i), album->implicitStack(), QStringLiteral("Light"), i));
    versions[3]->setVersionState(16);
    ASSERT_TRUE(context->save());
    selectFolder(nullptr);
    browser->fetchData();
    const auto before = shown();
    ASSERT_EQ(before.size(), 3u);
    const auto fetches = browser->fetchCount();
    QSignalSpy removed(browser->versionModel(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(browser->versionModel(), &QAbstractItemModel::rowsInserted);
    QSignalSpy redrawn(browser->versionModel(), &QAbstractItemModel::dataChanged);
    versions[1]->setTemperature(-20);
    versions[3]->setTemperature(-20);
    browser->reloadData();
    EXPECT_EQ(browser->fetchCount(), fetches);
    EXPECT_EQ(shown(), before);
    EXPECT_EQ(removed.count() + inserted.count(), 0);
    const int row = browser->versionModel()->rowOfUuid(versions[1]->uuid());
    ASSERT_GE(row, 0);
    ASSERT_EQ(redrawn.count(), 1);
    EXPECT_EQ(redrawn.front().at(0).value<QModelIndex>().row(), row);
    EXPECT_EQ(redrawn.front().at(1).value<QModelIndex>().row(), row);
}

// The model reaches any new list by removals, a layout change and insertions: the rows end as
// the new list, and persistent indexes stay on their versions.
TEST_F(BrowserRefreshTest, ModelAppliesAListKeepingPersistentRowsOnTheirVersions) {
    std::vector<std::shared_ptr<MOVersion>> pool;
    for (int i = 0; i < 8; ++i)
        pool.push_back(named(QString(QChar('a' + i)), nullptr));
    auto list = [&](const char* letters) {
        std::vector<std::shared_ptr<MOVersion>> result;
        for (const char* c = letters; *c; ++c)
            result.push_back(pool[std::size_t(*c - 'a')]);
        return result;
    };
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"abcdef", "abcdef"}, {"abcdef", "acef"}, {"abcdef", ""},     {"", "abc"},      {"abcdef", "fedcba"},
        {"abcdef", "gbdhf"},  {"abc", "habcg"},   {"abcdef", "bdfg"}, {"ace", "abcde"}, {"abcdef", "cab"},
    };
    // Each case with the UUID table unread, and read before the change (it then follows the rows).
    for (const bool read : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to + (read ? ", table read before" : ""));
        VersionListModel model;
        model.setVersions(list(c.from));
        if (read && model.rowCount() > 0)
            EXPECT_EQ(model.rowOfUuid(model.version(model.rowCount() - 1)->uuid()), model.rowCount() - 1);
        std::vector<std::pair<QPersistentModelIndex, char>> persistent;
        for (int row = 0; row < model.rowCount(); ++row)
            persistent.emplace_back(model.index(row), c.from[row]);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        model.applyVersions(list(c.to));
        EXPECT_EQ(resets.count(), 0);
        EXPECT_EQ(model.versions(), list(c.to));
        for (const auto& [index, letter] : persistent) {
            const bool stays = std::string_view(c.to).find(letter) != std::string_view::npos;
            EXPECT_EQ(index.isValid(), stays) << letter;
            if (stays && index.isValid()) {
                EXPECT_EQ(model.version(index.row()), pool[std::size_t(letter - 'a')]) << letter;
            }
        }
        for (int row = 0; row < model.rowCount(); ++row)
            EXPECT_EQ(model.rowOfUuid(model.version(row)->uuid()), row);
        for (const char* letter = c.from; *letter; ++letter)
            if (!std::string_view(c.to).contains(*letter))
                EXPECT_EQ(model.rowOfUuid(pool[std::size_t(*letter - 'a')]->uuid()), -1) << *letter;
    }

    // A version handed in as changed is read again: a new UUID finds its row, the old one none.
    VersionListModel model;
    model.setVersions(list("abc"));
    const QString old = pool[1]->uuid();
    ASSERT_EQ(model.rowOfUuid(old), 1);
    pool[1]->setUuid(QStringLiteral("renamed-uuid"));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.applyVersions(list("abc"), {pool[1]});
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model.rowOfUuid(QStringLiteral("renamed-uuid")), 1);
    EXPECT_EQ(model.rowOfUuid(old), -1);
    EXPECT_EQ(model.rowOfUuid(pool[2]->uuid()), 2);
}

// More versions selected than shown (some of them in the Trash): the grid selects the shown rows
// of the selection, and takes in the rows that come back.
TEST_F(BrowserRefreshTest, GridSelectsTheShownRowsOfALargerSelection) {
    auto b = build();
    auto album = b.album(QStringLiteral("Orion"));
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (int i = 0; i < 6; ++i)
        versions.push_back(
            named(QStringLiteral("v%1").arg(i), album->implicitStack(), QStringLiteral("Light"), i));
    auto other = named(QStringLiteral("other"), album->implicitStack(), QStringLiteral("Light"), 50);
    auto hidden = named(QStringLiteral("hidden"), album->implicitStack(), QStringLiteral("Light"), 60);
    hidden->setVersionState(16);
    for (int i = 0; i < 4; ++i)
        versions[std::size_t(i)]->setVersionState(16);
    ASSERT_TRUE(context->save());
    selectFolder(nullptr);
    document->post(document::events::DidUpdateFolder{QString()}, nullptr);
    window->mainWindow()->resize(1000, 600);
    window->showWindow();
    browser->setViewType(0);
    drain();
    ASSERT_EQ(browser->shownVersions().size(), 3u);
    auto* grid = browser->imageBrowserController()->collectionView();
    auto selectedInGrid = [&] {
        QStringList uuids;
        for (const QModelIndex& index : grid->selectionModel()->selectedIndexes())
            uuids << index.data(outline::UuidRole).toString();
        uuids.sort();
        return uuids;
    };
    auto uuidsOf = [](const std::vector<std::shared_ptr<MOVersion>>& list) {
        QStringList uuids;
        for (const auto& version : list)
            uuids << version->uuid();
        uuids.sort();
        return uuids;
    };

    // Seven selected, three shown: the two shown of the seven.
    VersionSet selection(versions.begin(), versions.end());
    selection.insert(hidden);
    document->post(document::events::WillSelectVersions{document::versionUUIDs(selection)}, nullptr);
    drain();
    ASSERT_EQ(document->selectedVersions().size(), 7u);
    EXPECT_EQ(selectedInGrid(), uuidsOf({versions[4], versions[5]}));

    // The four come back: seven shown, seven selected, six of them shown.
    for (int i = 0; i < 4; ++i)
        versions[std::size_t(i)]->setVersionState(1);
    browser->reloadData();
    drain();
    ASSERT_EQ(browser->shownVersions().size(), 7u);
    EXPECT_EQ(selectedInGrid(), uuidsOf(versions));

    // Another selection of more than shown.
    document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{
                       versions[0], versions[2], other, hidden, versions[5], versions[4], versions[3]})},
                   nullptr);
    drain();
    EXPECT_EQ(selectedInGrid(), uuidsOf({versions[0], versions[2], versions[3], versions[4], versions[5], other}));
}

// The view not shown keeps the selection it showed last. When the refresh removes one of its
// rows, that old selection is no request: the document keeps the selection made since.
TEST_F(BrowserRefreshTest, ARemovedRowAsksNothingOfTheHiddenViewsOldSelection) {
    auto album = build().album(QStringLiteral("Orion"));
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (int i = 0; i < 6; ++i)
        versions.push_back(
            named(QStringLiteral("v%1").arg(i), album->implicitStack(), QStringLiteral("Light"), i));
    ASSERT_TRUE(context->save());
    // The library has versions now: the window shows the browser, not the empty library's page.
    document->post(document::events::DidUpdateFolder{QString()}, nullptr);
    window->mainWindow()->resize(1000, 600);
    window->showWindow();
    selectFolder(album);
    for (const auto& [shownFirst, then] : {std::pair{1, 0}, std::pair{0, 1}}) {
        SCOPED_TRACE(shownFirst == 1 ? "the list hidden" : "the grid hidden");
        for (const auto& version : versions)
            version->setVersionState(1);
        document->post(document::events::DidUpdateVersions{document::versionUUIDs(nl::test::setOf(versions))},
                       nullptr);
        browser->setViewType(shownFirst);
        drain();
        ASSERT_EQ(browser->shownVersions().size(), 6u);
        ASSERT_TRUE(shownFirst == 1 ? browser->outlineBrowserController()->isShown()
                                    : browser->imageBrowserController()->isShown());
        document->post(
            document::events::WillSelectVersions{document::versionUUIDs(nl::test::setOf(versions))}, nullptr);
        drain();
        browser->setViewType(then);
        document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{versions[0]})},
                       nullptr);
        drain();
        ASSERT_EQ(browser->selectionLabel()->text(), "1 of 6 selected");

        const auto fetches = browser->fetchCount();
        versions[5]->setVersionState(16);
        document->post(document::events::DidUpdateVersions{document::versionUUIDs(VersionSet{versions[5]})},
                       nullptr);
        drain();
        ASSERT_EQ(browser->fetchCount(), fetches) << "the row is removed, not fetched again";
        EXPECT_EQ(browser->shownVersions().size(), 5u);
        EXPECT_EQ(document->selectedVersions().size(), 1u);
        EXPECT_TRUE(document->selectedVersions().contains(versions[0]));
        EXPECT_EQ(browser->selectionLabel()->text(), "1 of 5 selected");
    }
}

} // namespace
} // namespace nl::browser::test
