// The browser's view commands as the menus send them (routed by name, the tag in the item's
// data()): columns and subtitles, sorting, filters, focusing and leaving stacks, selections in a
// stack, the double-click, and the usage events they record.

#include "../BrowserTestSupport.h"
#include "browser/ColumnTable.h"
#include "browser/ImageBrowserController.h"
#include "browser/OutlineBrowserController.h"
#include "browser/PopUpButton.h"
#include "browser/VersionListModel.h"
#include "browser/commands/ViewCommands.h"
#include "support/RecordingAnalytics.h"

#include <QAction>
#include <QMenuBar>
#include <QToolButton>

namespace nl::browser::test {
namespace {

namespace n = document::notifications;
using app::ViewType;
using nl::Persona;

class ViewCommandsTest : public BrowserFixture {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override { o.analytics = analytics; }
    void SetUp() override {
        BrowserFixture::SetUp();
        analytics->clear(); // the library's own counts at opening
    }

    // Sends the command as its menu item does.
    void send(const char* name, std::optional<int> tag = std::nullopt) {
        QAction item;
        if (tag)
            item.setData(*tag);
        ASSERT_TRUE(window->sendAction(name, QVariant::fromValue(static_cast<QObject*>(&item)))) << name;
        drain();
    }
    std::vector<document::Notification> fromBrowser(const BusRecorder& bus) const {
        auto all = bus.received;
        std::erase_if(all, [this](const auto& x) { return x.object != browser; });
        return all;
    }
    QStringList namesFromBrowser(const BusRecorder& bus) const {
        QStringList names;
        for (const auto& x : fromBrowser(bus))
            names << x.name;
        return names;
    }
    // The first notification of that name the browser posted.
    document::Notification posted(const BusRecorder& bus, const QString& name) const {
        for (const auto& x : fromBrowser(bus))
            if (x.name == name)
                return x;
        ADD_FAILURE() << "not posted: " << name.toStdString();
        return {};
    }
    void select(const VersionSet& versions) {
        document->post(document::events::WillSelectVersions{document::versionUUIDs(versions)}, nullptr);
        drain();
    }
    void focusStack(const std::shared_ptr<MOStack>& stack) {
        document->post(document::events::WillFocusStack{document::uuidOf(stack)}, nullptr);
        drain();
    }

    std::shared_ptr<nl::test::RecordingAnalytics> analytics =
        std::make_shared<nl::test::RecordingAnalytics>();
};

TEST_F(ViewCommandsTest, ColumnsToggleOnlyInTheListAndNeverWeightOrDate) {
    const struct {
        ViewType view;
        int column;
        bool toggles;
    } cases[] = {
        {ViewType::List, NameColumn, true},
        {ViewType::List, AlbumColumn, true},
        {ViewType::List, 36, true},
        {ViewType::List, WeightColumn, false},
        {ViewType::List, ExposureDateColumn, false},
        {ViewType::Grid, NameColumn, false},
        {ViewType::Strip, AlbumColumn, false},
    };
    for (const auto& c : cases) {
        window->setViewType(c.view);
        analytics->clear();
        const bool before = browser->columnStates().isVisibleColumn(c.column);
        EXPECT_EQ(browser->viewCommands().canToggleBrowserColumn(c.column), c.toggles) << c.column;
        QAction item;
        item.setData(c.column);
        EXPECT_EQ(window->validate("toggleBrowserColumn", &item), c.toggles) << "the menu item follows";
        send("toggleBrowserColumn", c.column);
        EXPECT_EQ(browser->columnStates().isVisibleColumn(c.column), c.toggles ? !before : before)
            << c.column;
        EXPECT_EQ(analytics->texts(), c.toggles ? QStringList{"View/Toggle Browser Column"} : QStringList{})
            << c.column;
    }
    window->setViewType(ViewType::List);
    EXPECT_FALSE(browser->viewCommands().canToggleBrowserColumn(-1));
    EXPECT_FALSE(browser->viewCommands().canToggleBrowserColumn(ColumnCount));
}

TEST_F(ViewCommandsTest, SubtitlesToggleWithTheGridOrStripButNotTheList) {
    for (const auto& [view, toggles] : {std::pair{ViewType::Grid, true}, std::pair{ViewType::Strip, true},
                                        std::pair{ViewType::List, false}}) {
        window->setViewType(view);
        analytics->clear();
        const bool before = browser->columnStates().isSubtitleColumn(8);
        EXPECT_EQ(browser->viewCommands().canToggleBrowserSubtitle(), toggles) << int(view);
        send("toggleBrowserSubtitle", 8);
        EXPECT_EQ(browser->columnStates().isSubtitleColumn(8), toggles ? !before : before) << int(view);
        EXPECT_EQ(analytics->texts().size(), toggles ? 1 : 0);
    }
}

TEST_F(ViewCommandsTest, SortingByColumnAndDirection) {
    send("sortBrowserByColumn", NameColumn);
    EXPECT_EQ(browser->sortColumnType(), NameColumn);
    EXPECT_EQ(browser->sortPopupButton()->title(), QStringLiteral("Sort by Name"));
    EXPECT_EQ(analytics->texts(), QStringList{"View/Sort Browser Column"});

    const auto album = build().album(QStringLiteral("A"));
    named(QStringLiteral("b"), album->implicitStack());
    named(QStringLiteral("a"), album->implicitStack());
    named(QStringLiteral("c"), album->implicitStack());
    selectFolder(album);
    // Tag 0 sorts ascending, every other tag descending.
    for (const auto& [tag, ascending] : {std::pair{1, false}, std::pair{0, true}, std::pair{7, false}}) {
        send("selectBrowserSortDirection", tag);
        EXPECT_EQ(browser->sortDirection(), ascending) << tag;
        EXPECT_EQ(namesOf(browser->shownVersions()),
                  ascending ? QStringList({"a", "b", "c"}) : QStringList({"c", "b", "a"}))
            << tag;
    }
    send("toggleSortDirection");
    EXPECT_TRUE(browser->sortDirection());
    EXPECT_EQ(namesOf(browser->shownVersions()), QStringList({"a", "b", "c"}));
    EXPECT_EQ(browser->sortColumnType(), NameColumn) << "the direction keeps the column";
}

TEST_F(ViewCommandsTest, ImageTypeFilterShowsOnlyThatTypeAndNamesItInThePopUp) {
    const auto album = build().album(QStringLiteral("A"));
    named(QStringLiteral("dark"), album->implicitStack(), QStringLiteral("Dark"));
    named(QStringLiteral("light"), album->implicitStack(), QStringLiteral("Light"));
    selectFolder(album);
    send("filterBrowserByImageType", 2);
    EXPECT_EQ(browser->filterType(), 2);
    EXPECT_EQ(namesOf(browser->shownVersions()), QStringList{"dark"});
    EXPECT_EQ(browser->filterPopupButton()->title(), QStringLiteral("Show Dark"));
    EXPECT_EQ(analytics->texts(), QStringList{"View/Filter Browser By Image type/2"});
    // A tag outside the six filter types changes nothing.
    send("filterBrowserByImageType", 6);
    send("filterBrowserByImageType");
    EXPECT_EQ(browser->filterType(), 2);
    EXPECT_EQ(analytics->texts().size(), 1);
    send("filterBrowserByImageType", 0);
    EXPECT_EQ(sortedNames(browser->shownVersions()), QStringList({"dark", "light"}));
}

TEST_F(ViewCommandsTest, StatusTogglesRecordTheStateBeforeTheFlip) {
    const auto album = build().album(QStringLiteral("A"));
    named(QStringLiteral("accepted"), album->implicitStack());
    named(QStringLiteral("rejected"), album->implicitStack())->setWeight(0.0);
    selectFolder(album);
    const struct {
        const char* command;
        bool BrowserQueryState::*flag;
        const char* action;
    } toggles[] = {
        {"showMatchedVersions", &BrowserQueryState::showMatched, "Toggle Show Matched"},
        {"showUnmatchedVersions", &BrowserQueryState::showUnmatched, "Toggle Show Unmatched"},
        {"showAcceptedVersions", &BrowserQueryState::showAccepted, "Toggle Show Accepted"},
        {"showRejectedVersions", &BrowserQueryState::showRejected, "Toggle Show Rejected"},
    };
    for (const auto& t : toggles) {
        analytics->clear();
        send(t.command);
        EXPECT_FALSE(browser->queryState().*t.flag) << t.command;
        send(t.command);
        EXPECT_TRUE(browser->queryState().*t.flag) << t.command;
        const QString event = QStringLiteral("View/") + QString::fromLatin1(t.action);
        EXPECT_EQ(analytics->texts(), (QStringList{event + "/1", event + "/0"}));
    }
    send("showRejectedVersions");
    EXPECT_EQ(namesOf(browser->shownVersions()), QStringList{"accepted"});
    send("showRejectedVersions");
    send("showAcceptedVersions");
    EXPECT_EQ(namesOf(browser->shownVersions()), QStringList{"rejected"});
}

TEST_F(ViewCommandsTest, FocusingAStackSelectsItsAlbumOrTheInboxFirst) {
    const auto shown = build().album(QStringLiteral("Shown"));
    const auto other = build().album(QStringLiteral("Other"));
    const auto inShown = build().explicitStack(shown, 2);
    const auto inOther = build().explicitStack(other, 2);
    const auto inNone = build().explicitStack(nullptr, 2);
    const auto inbox = MOFolder::inboxFolder(context);
    ASSERT_TRUE(inbox);
    const struct {
        const char* name;
        std::shared_ptr<MOStack> stack;
        std::shared_ptr<MOFolder> selected; // null: no folder selection
    } cases[] = {
        {"album already shown", inShown, nullptr},
        {"another album", inOther, other},
        {"no album", inNone, inbox},
    };
    for (const auto& c : cases) {
        selectFolder(shown);
        BusRecorder bus;
        browser->viewCommands().focusBrowser(c.stack->stackVersion());
        drain();
        // The folder selection goes out at once, before the stack's.
        QStringList expected;
        if (c.selected) {
            expected << n::WillSelectFolderNotification;
            EXPECT_EQ(document::FolderFromNotification(posted(bus, n::WillSelectFolderNotification)),
                      c.selected)
                << c.name;
        }
        expected << n::WillFocusStackNotification;
        EXPECT_EQ(namesFromBrowser(bus).mid(0, expected.size()), expected) << c.name;
        EXPECT_EQ(document::StackFromNotification(posted(bus, n::WillFocusStackNotification)), c.stack)
            << c.name;
        EXPECT_EQ(browser->stack(), c.stack) << c.name;
        EXPECT_TRUE(browser->focusBrowserButton()->isHidden());
        EXPECT_FALSE(browser->selectStackMasterVersionButton()->isHidden());
        EXPECT_FALSE(browser->selectStackMasterVersionButton()->isEnabled());
        EXPECT_TRUE(browser->selectPickVersionButton()->isEnabled());
    }
}

TEST_F(ViewCommandsTest, FocusingWithoutAStackVersionDoesNothing) {
    const auto album = build().album(QStringLiteral("A"));
    const auto plain = named(QStringLiteral("plain"), album->implicitStack());
    const auto member = build().explicitStack(album, 2)->versions().front();
    selectFolder(album);
    select(VersionSet{plain});
    for (const auto& version : {plain, member, std::shared_ptr<MOVersion>()}) {
        BusRecorder bus;
        browser->viewCommands().focusBrowser(version);
        drain();
        EXPECT_TRUE(fromBrowser(bus).empty());
        EXPECT_EQ(browser->stack(), nullptr);
    }
    BusRecorder bus;
    send("focusBrowser"); // the focused version is a plain one
    EXPECT_TRUE(fromBrowser(bus).empty());
}

TEST_F(ViewCommandsTest, SelectionsInsideTheFocusedStack) {
    const auto album = build().album(QStringLiteral("A"));
    const auto stack = build().explicitStack(album, 3);
    const auto members = stack->versions();
    members[1]->setWeight(0.0);
    const auto rejectedStack = build().explicitStack(album, 2);
    for (const auto& member : rejectedStack->versions())
        member->setWeight(0.0);
    selectFolder(album);
    focusStack(stack);

    const auto selection = [&](const char* command) {
        BusRecorder bus;
        send(command);
        return document::VersionsFromNotification(posted(bus, n::WillSelectVersionsNotification));
    };
    EXPECT_EQ(selection("selectPickVersion"), VersionSet{stack->pickVersion()});
    EXPECT_EQ(selection("selectStackMasterVersion"), VersionSet{stack->stackVersion()});
    VersionSet accepted(members.begin(), members.end());
    accepted.erase(members[1]);
    EXPECT_EQ(selection("selectAllStackVersions"), accepted);
    focusStack(rejectedStack);
    EXPECT_EQ(selection("selectAllStackVersions"), VersionSet{});
}

TEST_F(ViewCommandsTest, LeavingGoesBackToTheFolderOrUpToItsParent) {
    const auto parent = build().album(QStringLiteral("Parent"));
    const auto child = build().album(QStringLiteral("Child"), 1, parent);
    const auto stack = build().explicitStack(child, 2);
    // The View menu's item says which of the two it does, and is off with neither.
    const auto item = [&] {
        QAction action(QStringLiteral("Close Stack"));
        const bool enabled = window->validate("unfocusBrowser", &action);
        return std::pair(enabled, action.text());
    };
    selectFolder(child);
    focusStack(stack);
    EXPECT_EQ(item(), std::pair(true, QStringLiteral("Close Stack")));
    {
        BusRecorder bus;
        browser->viewCommands().unfocusBrowser(QVariant());
        drain();
        EXPECT_EQ(namesFromBrowser(bus).mid(0, 2),
                  (QStringList{n::WillSelectFolderNotification, n::WillSelectVersionsNotification}));
        EXPECT_EQ(document::FolderFromNotification(posted(bus, n::WillSelectFolderNotification)), child);
        EXPECT_EQ(document::VersionsFromNotification(posted(bus, n::WillSelectVersionsNotification)),
                  VersionSet{stack->stackVersion()});
    }
    selectFolder(child);
    ASSERT_EQ(browser->stack(), nullptr);
    EXPECT_EQ(item(), std::pair(true, QStringLiteral("Go Up")));
    {
        BusRecorder bus;
        send("unfocusBrowser");
        EXPECT_EQ(document::FolderFromNotification(posted(bus, n::WillSelectFolderNotification)), parent);
    }
    selectFolder(nullptr);
    EXPECT_EQ(item(), std::pair(false, QStringLiteral("Close Stack")));
    {
        BusRecorder bus;
        send("unfocusBrowser");
        EXPECT_TRUE(fromBrowser(bus).empty());
    }
}

TEST_F(ViewCommandsTest, DoubleClickFocusesStacksAndOpensOtherVersionsInTheCanvas) {
    const auto album = build().album(QStringLiteral("A"));
    const auto plain = named(QStringLiteral("plain"), album->implicitStack());
    const auto stack = build().explicitStack(album, 2);
    selectFolder(album);
    auto* gallery = qobject_cast<GalleryViewController*>(window->galleryViewController());
    ASSERT_TRUE(gallery);

    // A stack version focuses its stack and leaves the persona alone.
    {
        BusRecorder bus;
        browser->viewCommands().browserItemDoubleClick(stack->stackVersion()->uuid());
        drain();
        EXPECT_EQ(browser->stack(), stack);
        EXPECT_EQ(window->persona(), Persona::Library);
    }
    // A plain version while a stack is focused: no folder change, the canvas persona.
    {
        const auto member = stack->versions().front();
        ASSERT_TRUE(browser->versionModel()->contains(member->uuid()));
        BusRecorder bus;
        browser->viewCommands().browserItemDoubleClick(member->uuid());
        drain();
        EXPECT_TRUE(bus.named(n::WillSelectFolderNotification).empty());
        EXPECT_EQ(window->persona(), Persona::Canvas);
    }
    // Without a stack: its album is selected; with a canvas window open the persona stays.
    window->setPersona(Persona::Library);
    selectFolder(album);
    gallery->openCanvasWindow({});
    {
        BusRecorder bus;
        browser->viewCommands().browserItemDoubleClick(plain->uuid());
        drain();
        EXPECT_EQ(document::FolderFromNotification(posted(bus, n::WillSelectFolderNotification)), album);
        EXPECT_EQ(window->persona(), Persona::Library);
    }
    gallery->openCanvasWindow({});
    // Anything but a shown version's UUID: nothing.
    for (const QVariant& sender : {QVariant(), QVariant(QStringLiteral("no-such-uuid")), QVariant(3)}) {
        BusRecorder bus;
        browser->viewCommands().browserItemDoubleClick(sender);
        drain();
        EXPECT_TRUE(fromBrowser(bus).empty());
        EXPECT_EQ(window->persona(), Persona::Library);
    }
}

TEST_F(ViewCommandsTest, TheDoubleClicksOfGridStripAndListReachTheCommand) {
    const auto album = build().album(QStringLiteral("A"));
    const std::function<void(const QString&)> emitters[] = {
        [&](const QString& uuid) { emit browser->imageBrowserController()->itemDoubleClicked(uuid); },
        [&](const QString& uuid) { emit browser->imageStripBrowserController()->itemDoubleClicked(uuid); },
        [&](const QString& uuid) { emit browser->outlineBrowserController()->itemDoubleClicked(uuid); },
    };
    for (const auto& doubleClick : emitters) {
        const auto stack = build().explicitStack(album, 2);
        selectFolder(album);
        doubleClick(stack->stackVersion()->uuid());
        drain();
        EXPECT_EQ(browser->stack(), stack);
    }
}

TEST_F(ViewCommandsTest, TheViewMenuCarriesTheCommandsByNameAndTag) {
    auto* view = window->mainWindow()->menuBar()->findChild<QMenu*>(QStringLiteral("View"));
    ASSERT_TRUE(view);
    QMap<QByteArray, QList<int>> tags;
    for (QAction* action : view->findChildren<QAction*>()) {
        const QByteArray name = action->property(WindowController::ActionNameProperty).toByteArray();
        if (!name.isEmpty())
            tags[name] << (action->data().isValid() ? action->data().toInt() : -1);
    }
    EXPECT_EQ(tags.value("toggleBrowserColumn").size(), ColumnCount);
    EXPECT_EQ(tags.value("toggleBrowserSubtitle").size(), SubtitleCount);
    for (int type : tags.value("sortBrowserByColumn"))
        EXPECT_TRUE(columnTable()[type].sortable) << type;
    EXPECT_EQ(tags.value("sortBrowserByColumn").size(),
              std::ranges::count_if(columnTable(), [](const ColumnRow& row) { return row.sortable; }));
    // The titles are the column table's names.
    for (QAction* action : view->findChildren<QAction*>()) {
        if (action->property(WindowController::ActionNameProperty).toByteArray() == "toggleBrowserColumn")
            EXPECT_EQ(action->text(), columnName(action->data().toInt()));
    }
    EXPECT_EQ(tags.value("filterBrowserByImageType"), (QList<int>{0, 1, 2, 3, 4, 5}));
    for (const char* name :
         {"selectBrowserSortDirection", "toggleSortDirection", "showMatchedVersions", "showUnmatchedVersions",
          "showAcceptedVersions", "showRejectedVersions", "focusBrowser", "unfocusBrowser",
          "selectPickVersion", "selectAllStackVersions", "selectStackMasterVersion"})
        EXPECT_TRUE(tags.contains(name)) << name;
}

} // namespace
} // namespace nl::browser::test
