// A change of sort column or direction reorders the versions the browser already fetched: the
// order is the one a fresh fetch gives, ties included, and the selection and focus stay.

#include "BrowserTestSupport.h"
#include "browser/ColumnTable.h"
#include "browser/ImageBrowserController.h"
#include "browser/OutlineBrowserController.h"
#include "browser/VersionListModel.h"
#include "browser/commands/ViewCommands.h"
#include "document/DocumentNotifications.h"
#include "widgets/OutlineState.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTreeView>

namespace nl::browser::test {
namespace {

namespace n = document::notifications;

class BrowserResortTest : public BrowserFixture {
public:
    void TearDown() override {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        BrowserFixture::TearDown();
    }

    // Names that differ by case and accents, missing names and values, and "dup" versions that
    // tie on every key of the name column (name, date, number) but not on rating, object or
    // duration: a resort of the shown order instead of the fetch's would order them by the
    // previous column.
    void makeLibrary() {
        auto b = build();
        auto orion = b.album(QStringLiteral("Orion"));
        auto andromeda = b.album(QStringLiteral("andromeda"));
        const struct {
            const char* name; // null: no name
            int minutes;      // -1: no exposure date
            int rating;
            const char* object; // null: no object
            double duration;
            bool inOrion;
        } rows[] = {
            {"beta", 3, 2, "M42", 60, true},       {"Alpha", 3, 2, "m42", 60, true},
            {"alpha", 3, 2, nullptr, -999, false}, {"ärm", 1, 5, "M31", 30, false},
            {"Zeta", -1, 0, "M31", 30, true},      {"zeta", -1, 0, "", 120, false},
            {nullptr, 2, 1, "M1", -999, true},     {"", 2, 1, "M1", 0, false},
            {"dup", 4, 1, "M42", 60, true},        {"dup", 4, 5, "M31", 30, false},
            {"dup", 4, 5, nullptr, 120, true},     {"dup", 4, 1, "M1", -999, false},
        };
        for (const auto& row : rows) {
            auto version =
                named(QString::fromUtf8(row.name), (row.inOrion ? orion : andromeda)->implicitStack(),
                      QStringLiteral("Light"), row.minutes);
            if (!row.name)
                version->setValue(QStringLiteral("name"), QVariant());
            if (row.minutes < 0)
                version->setExposureDate(QDateTime());
            version->setRating(row.rating);
            version->setValue(QStringLiteral("objectName"),
                              row.object ? QVariant(QString::fromUtf8(row.object)) : QVariant());
            version->setExposureDuration(row.duration);
        }
        ASSERT_TRUE(context->save());
        selectFolder(nullptr); // All Images
        ASSERT_EQ(browser->shownVersions().size(), std::size(rows));
    }

    std::vector<const MOVersion*> shown() const {
        std::vector<const MOVersion*> versions;
        for (const auto& version : browser->shownVersions())
            versions.push_back(version.get());
        return versions;
    }
    // The order of a fetch made now.
    std::vector<const MOVersion*> fetchedOrder() {
        browser->fetchData();
        return shown();
    }
};

TEST_F(BrowserResortTest, ReordersWithoutFetchingInTheOrderAFetchGives) {
    makeLibrary();
    const struct {
        int column;
        bool ascending;
    } sorts[] = {
        {3, true},                  // rating: ties go to the date, name, number
        {NameColumn, true},         // collated, case ignored; the dups tie on everything
        {36, false},                // object name by code point, missing last going down
        {NameColumn, false},        //
        {8, true},                  // duration: -999 is a value, not missing
        {ExposureDateColumn, true}, // missing dates first going up
        {AlbumColumn, false},       // through a relationship
        {3, false},                 //
        {NameColumn, true},         //
        {BadgesColumn, true},       // not sortable: by ISO speed, all equal
    };
    for (const QLocale& locale :
         {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::Swedish)}) {
        QLocale::setDefault(locale);
        browser->reloadData();
        for (const auto& sort : sorts) {
            const std::string step = std::to_string(sort.column) + (sort.ascending ? " up " : " down ") +
                                     locale.name().toStdString();
            const auto fetches = browser->fetchCount();
            browser->sortBrowserByColumnType(sort.column);
            browser->viewCommands().selectBrowserSortDirection(sort.ascending ? 0 : 1);
            const auto resorted = shown();
            EXPECT_EQ(browser->fetchCount(), fetches) << step;
            EXPECT_EQ(resorted, fetchedOrder()) << step;
        }
    }
}

// A resort takes in whatever changed the shown set since the last fetch: changes of the library
// (also earlier in the same turn) are applied, a changed query fetches again.
TEST_F(BrowserResortTest, TakesInWhatChangedTheSet) {
    makeLibrary();
    const struct {
        const char* what;
        std::function<void()> change;
        std::size_t shown;
        bool fetches;
    } cases[] = {
        {"a version trashed", [&] { browser->shownVersions().front()->setState(VersionState::trash); }, 11,
         false},
        {"a version renamed", [&] { browser->shownVersions().back()->setName(QStringLiteral("Aaa")); }, 11,
         false},
        {"a version added", [&] { named(QStringLiteral("new"), nullptr); }, 12, false},
        {"a reload asked for", [&] { browser->setNeedsReload(); }, 12, false},
        {"the image-type filter", [&] { browser->setFilterType(2); }, 0, true},
    };
    int column = NameColumn;
    for (const auto& c : cases) {
        const auto fetches = browser->fetchCount();
        c.change(); // no event-loop turn between the change and the sort
        column = column == NameColumn ? 3 : NameColumn;
        browser->sortBrowserByColumnType(column);
        EXPECT_EQ(browser->fetchCount(), fetches + (c.fetches ? 1 : 0)) << c.what;
        EXPECT_EQ(browser->shownVersions().size(), c.shown) << c.what;
        const auto resorted = shown();
        EXPECT_EQ(resorted, fetchedOrder()) << c.what;
    }
}

TEST_F(BrowserResortTest, KeepsTheSelectionAndFocusInEveryView) {
    makeLibrary();
    document->post(document::events::DidUpdateFolder{QString()},
                   nullptr); // the centre pane takes the gallery
    window->mainWindow()->resize(1200, 700);
    window->showWindow();
    drain();
    const auto all = browser->shownVersions();
    const VersionSet selection{all[2], all[7], all[8]};
    document->post(document::events::WillSelectVersions{document::versionUUIDs(selection)}, nullptr);
    drain();
    const auto focused = document->focusedVersion();
    ASSERT_TRUE(focused && selection.contains(focused));

    auto* list = browser->outlineBrowserController()->outlineView();
    auto* grid = browser->imageBrowserController()->collectionView();
    auto uuidsInView = [](QAbstractItemView* view) {
        QStringList uuids;
        for (const QModelIndex& index : view->selectionModel()->selectedIndexes())
            if (index.column() == 0)
                uuids << index.data(outline::UuidRole).toString();
        uuids.sort();
        return uuids;
    };
    QStringList expected;
    for (const auto& version : selection)
        expected << version->uuid();
    expected.sort();

    for (const int viewType : {1, 0}) {
        browser->setViewType(viewType);
        drain();
        QAbstractItemView* view = viewType == 1 ? static_cast<QAbstractItemView*>(list) : grid;
        ASSERT_EQ(uuidsInView(view).join(' ').toStdString(), expected.join(' ').toStdString())
            << "view " << viewType << " before";
        for (const int column : {int(NameColumn), 36, 3}) {
            BusRecorder bus;
            const auto fetches = browser->fetchCount();
            browser->sortBrowserByColumnType(column);
            drain();
            EXPECT_EQ(browser->fetchCount(), fetches);
            EXPECT_TRUE(bus.named(n::WillSelectVersionsNotification).empty()) << column;
            EXPECT_TRUE(bus.named(n::WillFocusVersionNotification).empty()) << column;
            EXPECT_EQ(document->selectedVersions(), selection);
            EXPECT_EQ(document->focusedVersion(), focused);
            EXPECT_EQ(uuidsInView(view).join(' ').toStdString(), expected.join(' ').toStdString())
                << "view " << viewType << ", column " << column;
        }
    }
    // The list's header shows the new sort.
    browser->setViewType(1);
    browser->viewCommands().toggleSortDirection(QVariant());
    EXPECT_EQ(list->header()->sortIndicatorSection(), browser->outlineBrowserController()->columnOfType(3));
    EXPECT_EQ(list->header()->sortIndicatorOrder(), Qt::AscendingOrder);
}

} // namespace
} // namespace nl::browser::test
