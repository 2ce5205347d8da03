// The browser following the document's bus: labels, the focus bar, selection and focus requests,
// progress indicators, coalesced reloads and the list model.

#include "BrowserTestSupport.h"
#include "browser/BrowserCollectionViewItem.h"
#include "browser/ColumnTable.h"
#include "browser/PopUpButton.h"
#include "browser/VersionListModel.h"
#include "widgets/OutlineState.h"

#include <functional>

#include <QAbstractItemModelTester>
#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QToolButton>

namespace nl::browser::test {
namespace {

namespace n = document::notifications;

class BrowserControllerTest : public BrowserFixture {
public:
    std::vector<std::shared_ptr<MOVersion>> loose(const std::shared_ptr<MOAlbum>& album, int count) {
        std::vector<std::shared_ptr<MOVersion>> versions;
        for (int i = 0; i < count; ++i)
            versions.push_back(
                named(QStringLiteral("v%1").arg(i), album->implicitStack(), QStringLiteral("Light"), i));
        return versions;
    }
    void select(const VersionSet& versions) {
        document->post(document::events::WillSelectVersions{document::versionUUIDs(versions)}, nullptr);
        drain();
    }
    std::vector<document::Notification> fromBrowser(const BusRecorder& bus, const QString& name) {
        auto all = bus.named(name);
        std::erase_if(all, [this](const auto& x) { return x.object != browser; });
        return all;
    }
};

TEST_F(BrowserControllerTest, LabelCountsShownAndSelectedVersions) {
    auto b = build();
    auto empty = b.album(QStringLiteral("Empty"));
    auto one = b.album(QStringLiteral("One"));
    auto three = b.album(QStringLiteral("Three"));
    const auto single = loose(one, 1);
    const auto triple = loose(three, 3);
    const struct {
        std::shared_ptr<MOAlbum> album;
        VersionSet selection;
        QString label;
    } cases[] = {
        {empty, {}, "no items"},
        {one, {}, "1 item"},
        {one, {single[0]}, "1 of 1 selected"},
        {three, {}, "3 items"},
        {three, {triple[0], triple[2]}, "2 of 3 selected"},
    };
    for (const auto& c : cases) {
        selectFolder(c.album);
        select(c.selection);
        EXPECT_EQ(browser->selectionLabel()->text(), c.label) << c.album->name().toStdString();
    }
}

TEST_F(BrowserControllerTest, ANewBrowserShowsAllImagesBeforeAnySelection) {
    auto b = build();
    loose(b.album(QStringLiteral("Two")), 2);
    BrowserController fresh(document);
    const std::unique_ptr<QWidget> freshView(fresh.view()); // in no window: the view is ours
    EXPECT_EQ(fresh.selectionLabel()->text(), "no items");
    drain();
    EXPECT_EQ(fresh.selectionLabel()->text(), "2 items");
}

TEST_F(BrowserControllerTest, FocusBarFollowsTheNavigator) {
    auto album = build().album(QStringLiteral("Lights"));
    selectFolder(album);
    EXPECT_EQ(browser->focusSelection()->text(), QStringLiteral("Lights"));
    EXPECT_FALSE(browser->focusImageView()->pixmap().isNull());
    EXPECT_FALSE(browser->unfocusBrowserButton()->isHidden());

    selectFolder(nullptr);
    EXPECT_EQ(browser->focusSelection()->text(), QStringLiteral("All Images"));
    EXPECT_EQ(browser->focusImageView()->accessibleDescription(), QStringLiteral("All Images"));
    EXPECT_TRUE(browser->unfocusBrowserButton()->isHidden());

    // An update the browser posted itself does not reload; an update of a folder it does not
    // show leaves the title naming what it shows.
    QSignalSpy reloads(browser, &BrowserController::reloaded);
    document->post(document::events::DidUpdateFolder{document::folderUUID(album)}, browser);
    drain();
    EXPECT_EQ(reloads.count(), 0);
    EXPECT_EQ(browser->focusSelection()->text(), QStringLiteral("All Images"));
}

// The sidebar showing another navigator, none of whose rows was chosen, leaves the browser on the
// album it shows: a tag edit (or its undo) while the tag navigator shows reloads that album's
// versions, not the empty choice of the tag navigator.
TEST_F(BrowserControllerTest, AReloadKeepsTheSelectionTheBrowserFollows) {
    auto album = build().album(QStringLiteral("Andromeda Galaxy"));
    auto version = named(QStringLiteral("M31"), album->implicitStack());
    selectFolder(album);
    ASSERT_EQ(browser->shownVersions().size(), 1u);
    window->setNavigatorType(app::NavigatorType::Tags);
    drain();
    for (const auto& keys : {QStringList{QStringLiteral("tags")}, QStringList{}}) {
        document->post(
            document::events::WillUpdateVersions{document::versionUUIDs(VersionSet{version}), keys}, nullptr);
        drain();
        EXPECT_EQ(browser->shownVersions().size(), 1u) << keys.join(u',').toStdString();
        EXPECT_EQ(browser->focusSelection()->text(), QStringLiteral("Andromeda Galaxy"));
    }
}

TEST_F(BrowserControllerTest, SelectionAsksToFocusTheFirstInBrowserOrder) {
    auto album = build().album(QStringLiteral("A"));
    const auto versions = loose(album, 3); // v2 newest: first in the default order
    selectFolder(album);
    BusRecorder bus;
    select({versions[0], versions[2]});
    auto focus = fromBrowser(bus, n::WillFocusVersionNotification);
    ASSERT_EQ(focus.size(), 1u);
    EXPECT_EQ(focus[0].userInfo.value(document::keys::versionUUID).toString(), versions[2]->uuid());
    EXPECT_EQ(document->focusedVersion(), versions[2]);

    // Still focused inside the new selection: nothing asked.
    bus.received.clear();
    select({versions[1], versions[2]});
    EXPECT_TRUE(fromBrowser(bus, n::WillFocusVersionNotification).empty());

    // An empty selection asks for no focus.
    select({});
    focus = fromBrowser(bus, n::WillFocusVersionNotification);
    ASSERT_EQ(focus.size(), 1u);
    EXPECT_FALSE(focus[0].userInfo.contains(document::keys::versionUUID));
}

// Stack empties the selection and then selects the new stack before the document has taken the
// focus the empty selection asked for: the stack ends focused, so that the window shows it.
TEST_F(BrowserControllerTest, ASelectionBeforeTheLastFocusIsTakenStillEndsFocused) {
    auto album = build().album(QStringLiteral("A"));
    const auto versions = loose(album, 3);
    selectFolder(album);
    select({versions[1]});
    ASSERT_EQ(document->focusedVersion(), versions[1]);
    const struct {
        const char* name;
        std::vector<VersionSet> selections; // posted one after the other, then drained
        std::shared_ptr<MOVersion> focused;
    } cases[] = {
        {"emptied, then the same again", {{}, {versions[1]}}, versions[1]},
        {"emptied, then another", {{}, {versions[0]}}, versions[0]},
        {"another, then the first again", {{versions[0]}, {versions[1]}}, versions[1]},
        {"emptied twice", {{}, {}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        select({versions[1]});
        ASSERT_EQ(document->focusedVersion(), versions[1]);
        for (const auto& selection : c.selections)
            document->post(document::events::WillSelectVersions{document::versionUUIDs(selection)}, nullptr);
        drain();
        EXPECT_EQ(document->focusedVersion(), c.focused);
    }
}

TEST_F(BrowserControllerTest, AReloadSelectsTheFirstRowOnlyWhenTheFocusIsNotShown) {
    auto album = build().album(QStringLiteral("A"));
    auto favourite = named(QStringLiteral("fav"), album->implicitStack(), QStringLiteral("Light"), 1);
    favourite->setVersionState(4);
    named(QStringLiteral("newer"), album->implicitStack(), QStringLiteral("Light"), 9);
    selectFolder(album);
    select({favourite});
    ASSERT_EQ(document->focusedVersion(), favourite);

    // Favorites shows the focused favourite (it is not among that folder's own versions): no
    // selection is asked, on this reload or the next.
    BusRecorder bus;
    selectFolder(systemFolder(1));
    ASSERT_EQ(namesOf(browser->shownVersions()), QStringList{"fav"});
    document->post(
        document::events::DidUpdateVersions{document::versionUUIDs(VersionSet{favourite}), QVariant()},
        nullptr);
    drain();
    EXPECT_TRUE(fromBrowser(bus, n::WillSelectVersionsNotification).empty());

    // Trash does not show it: the first shown version is selected.
    auto trashed = named(QStringLiteral("gone"), album->implicitStack());
    trashed->setVersionState(16);
    selectFolder(systemFolder(3));
    const auto asked = fromBrowser(bus, n::WillSelectVersionsNotification);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(document::test::uuidsIn(asked[0]), QStringList{trashed->uuid()});
}

TEST_F(BrowserControllerTest, AFolderKeepsSelectedOnlyTheVersionsItShows) {
    auto b = build();
    auto pleiades = b.album(QStringLiteral("Pleiades"));
    auto other = b.album(QStringLiteral("Other"));
    auto focused = named(QStringLiteral("m45"), pleiades->implicitStack(), QStringLiteral("Light"), 9);
    named(QStringLiteral("m45 b"), pleiades->implicitStack(), QStringLiteral("Light"), 0);
    auto elsewhere = loose(other, 3);
    selectFolder(nullptr);
    select({focused, elsewhere[0], elsewhere[1], elsewhere[2]});
    ASSERT_EQ(document->focusedVersion(), focused);
    ASSERT_EQ(browser->selectionLabel()->text(), "4 of 5 selected");

    // The focused version is shown, so it is no first-row case: the selection still shrinks to it.
    BusRecorder bus;
    selectFolder(pleiades);
    EXPECT_EQ(document->selectedVersions(), VersionSet{focused});
    EXPECT_EQ(browser->selectionLabel()->text(), "1 of 2 selected");
    EXPECT_EQ(fromBrowser(bus, n::WillSelectVersionsNotification).size(), 1u);

    // A list that shows the whole selection asks nothing.
    bus.received.clear();
    selectFolder(nullptr);
    EXPECT_TRUE(fromBrowser(bus, n::WillSelectVersionsNotification).empty());
    EXPECT_EQ(document->selectedVersions(), VersionSet{focused});
}

// A search typed key by key over a large selection: from the reload of each key on, before any
// idle moment, the document selects only what the list shows, the label counts that, and a
// command acts on it; the focus stays on what remains selected. Clearing the search shows the
// rest again without selecting it.
TEST_F(BrowserControllerTest, ASearchKeepsTheSelectionWithinTheShownVersionsFromItsReloadOn) {
    auto album = build().album(QStringLiteral("Galaxies"));
    VersionSet all;
    int minutes = 0;
    for (const char* object : {"M 31", "M 33", "M 42", "NGC 7000"})
        for (int i = 0; i < 3; ++i)
            all.insert(named(QStringLiteral("%1 #%2").arg(QString::fromUtf8(object)).arg(i),
                             album->implicitStack(), QStringLiteral("Light"), minutes++));
    selectFolder(album);
    select(all);
    ASSERT_EQ(browser->selectionLabel()->text(), "12 of 12 selected");
    const struct {
        const char* typed;
        int shown;
    } keys[] = {{"M", 9}, {"M ", 9}, {"M 3", 6}, {"M 31", 3}, {"M 3", 6}, {"", 12}};
    int selected = 12;
    for (const auto& key : keys) {
        SCOPED_TRACE(std::string("\"") + key.typed + "\"");
        const QString typed = QString::fromUtf8(key.typed);
        browser->setFilterPredicate(
            typed.isEmpty() ? nullptr
                            : *graph::Predicate::parse(QStringLiteral("name CONTAINS[cd] %@"), {typed}));
        browser->reloadData(); // the reload the key asked for; no idle moment yet
        ASSERT_EQ(int(browser->shownVersions().size()), key.shown);
        selected = std::min(selected, key.shown);
        const auto& shown = browser->shownVersions();
        const VersionSet shownSet(shown.begin(), shown.end());
        for (const auto& version : *browser->sharedClickedOrSelection())
            EXPECT_TRUE(shownSet.contains(version)) << version->name().toStdString() << " acted on unseen";
        EXPECT_EQ(int(document->selectedVersionCount()), selected);
        EXPECT_EQ(browser->selectionLabel()->text(),
                  QStringLiteral("%1 of %2 selected").arg(selected).arg(key.shown));
        drain();
        EXPECT_EQ(int(document->selectedVersionCount()), selected) << "after the idle moments";
        EXPECT_EQ(browser->selectionLabel()->text(),
                  QStringLiteral("%1 of %2 selected").arg(selected).arg(key.shown));
        ASSERT_TRUE(document->focusedVersion());
        EXPECT_TRUE(document->selectedVersions().contains(document->focusedVersion()));
    }
}

TEST_F(BrowserControllerTest, ProgressShowsOnlyForRendersOverHalfASecond) {
    auto album = build().album(QStringLiteral("A"));
    const auto versions = loose(album, 2);
    selectFolder(album);
    auto* model = browser->versionModel();
    document->post(
        document::events::WillUpdateImages{document::versionUUIDs(VersionSet{versions[0], versions[1]})},
        nullptr);
    drain();
    clock->advance(400ms);
    EXPECT_FALSE(model->isProgressShown(versions[0]->uuid()));
    document->post(document::events::DidReadImage{document::uuidOf(versions[0])}, nullptr);
    drain();
    clock->advance(200ms);
    EXPECT_FALSE(model->isProgressShown(versions[0]->uuid())); // answered in time
    EXPECT_TRUE(model->isProgressShown(versions[1]->uuid()));  // its own timer ran on
    document->post(document::events::DidUpdateImage{document::uuidOf(versions[1]), QVariant()}, nullptr);
    drain();
    EXPECT_FALSE(model->isProgressShown(versions[1]->uuid()));
}

TEST_F(BrowserControllerTest, BusReloadsCoalesceAndThumbnailsChangeOneRow) {
    auto album = build().album(QStringLiteral("A"));
    const auto versions = loose(album, 3);
    selectFolder(album);
    QAbstractItemModelTester tester(browser->versionModel(),
                                    QAbstractItemModelTester::FailureReportingMode::Warning);
    QSignalSpy reloads(browser, &BrowserController::reloaded);
    for (int i = 0; i < 3; ++i)
        document->post(
            document::events::DidUpdateVersions{document::versionUUIDs(VersionSet{versions[i]}), QVariant()},
            nullptr);
    drain();
    EXPECT_EQ(reloads.count(), 1);

    QSignalSpy resets(browser->versionModel(), &QAbstractItemModel::modelReset);
    QSignalSpy changes(browser->versionModel(), &QAbstractItemModel::dataChanged);
    document->post(document::events::DidUpdateThumbnail{versions[1]->uuid()});
    drain();
    EXPECT_EQ(resets.count(), 0);
    ASSERT_EQ(changes.count(), 1);
    const auto row = changes[0][0].toModelIndex();
    EXPECT_EQ(row.data(outline::UuidRole).toString(), versions[1]->uuid());

    // A version of another album: its cached placeholder goes too, so that the new thumbnail is
    // read when that album shows again.
    auto other = build().album(QStringLiteral("B"));
    const auto elsewhere = loose(other, 1);
    ThumbnailCacheEntry placeholder;
    placeholder.thumbnail = QImage(8, 8, QImage::Format_RGB32);
    ThumbnailCache::shared().setEntry(elsewhere[0]->uuid(), placeholder);
    document->post(document::events::DidUpdateThumbnail{elsewhere[0]->uuid()});
    drain();
    EXPECT_EQ(ThumbnailCache::shared().entry(elsewhere[0]->uuid()), nullptr);
}

TEST_F(BrowserControllerTest, ADirectionChangeKeepsTheNameColumnsComparison) {
    auto album = build().album(QStringLiteral("A"));
    for (const char* name : {"beta", "Alpha", "alpha2", "Beta0"})
        named(QString::fromLatin1(name), album->implicitStack());
    selectFolder(album);
    QSignalSpy saved(browser, &BrowserController::stateChanged);
    browser->sortBrowserByColumnType(0);
    browser->setSortDirection(false);
    browser->reloadData();
    EXPECT_EQ(namesOf(browser->shownVersions()), (QStringList{"Beta0", "beta", "alpha2", "Alpha"}));
    EXPECT_EQ(saved.count(), 2);
    // The window's image jobs take the same order.
    std::vector<std::shared_ptr<MOVersion>> versions = browser->shownVersions();
    std::reverse(versions.begin(), versions.end());
    ASSERT_TRUE(window->versionOrder());
    window->versionOrder()(versions);
    EXPECT_EQ(namesOf(versions), namesOf(browser->shownVersions()));
    EXPECT_EQ(window->sortDescriptors().front().key, QStringLiteral("name"));
}

TEST_F(BrowserControllerTest, PopUpsAreTitledByWhatTheyChose) {
    PopUpButton* filter = browser->filterPopupButton();
    PopUpButton* sort = browser->sortPopupButton();
    EXPECT_EQ(filter->title(), QStringLiteral("Show All Images"));
    EXPECT_EQ(sort->title(), QStringLiteral("Sort by Date/time"));

    const struct {
        int tag;
        const char* title;
    } filters[] = {{1, "Show Bias"}, {5, "Show Other"}, {4, "Show Light"}, {0, "Show All Images"}};
    for (const auto& c : filters) {
        emit filter->activated(filter->indexOfItemWithTag(c.tag)); // the user's choice
        EXPECT_EQ(browser->filterType(), c.tag);
        EXPECT_EQ(filter->currentData().toInt(), c.tag);
        EXPECT_EQ(filter->title(), QString::fromLatin1(c.title));
    }

    const struct {
        const char* step;
        std::function<void()> choose;
        int column;
        const char* title;
    } sorts[] = {
        {"pop-up", [&] { emit sort->activated(sort->indexOfItemWithTag(AlbumColumn)); }, AlbumColumn,
         "Sort by Album"},
        {"column header", [&] { browser->sortBrowserByColumnIdentifier(QStringLiteral("guiding")); }, 24,
         "Sort by Guider"},
        {"unknown header sorts by name",
         [&] { browser->sortBrowserByColumnIdentifier(QStringLiteral("no such column")); }, NameColumn,
         "Sort by Name"},
        // A column the pop-up does not list keeps the last title.
        {"column that cannot be sorted", [&] { browser->sortBrowserByColumnType(BadgesColumn); },
         BadgesColumn, "Sort by Name"},
    };
    for (const auto& c : sorts) {
        c.choose();
        EXPECT_EQ(browser->sortColumnType(), c.column) << c.step;
        EXPECT_EQ(sort->title(), QString::fromLatin1(c.title)) << c.step;
    }
}

TEST_F(BrowserControllerTest, ViewTypesShowOneSlot) {
    browser->setViewType(1);
    EXPECT_EQ(browser->viewType(), 1);
    EXPECT_TRUE(browser->zoomSlider()->isHidden());
    browser->setViewType(0);
    EXPECT_FALSE(browser->zoomSlider()->isHidden());
    browser->setViewType(3);
    EXPECT_EQ(browser->viewType(), 0);
    EXPECT_TRUE(browser->containerView(0)->parentWidget()->isHidden());
    EXPECT_FALSE(browser->zoomSlider()->isHidden());
}

TEST_F(BrowserControllerTest, TheGalleryHoldsTheEditorAboveTheBrowser) {
    auto* gallery = qobject_cast<GalleryViewController*>(window->galleryViewController());
    ASSERT_TRUE(gallery);
    EXPECT_EQ(gallery->browser(), browser);
    EXPECT_FALSE(gallery->isSmartAlbumShown());
    gallery->showSmartAlbum();
    EXPECT_TRUE(gallery->isSmartAlbumShown());
    gallery->hideSmartAlbum();
    EXPECT_FALSE(gallery->isSmartAlbumShown());
}

} // namespace
} // namespace nl::browser::test
