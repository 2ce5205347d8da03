// The list: cell texts and alignments, header clicks, column moves and widths, the weight column,
// the selection it asks for, Space, badges and drags.

#include "BrowserTestSupport.h"
#include "browser/CellFormatter.h"
#include "browser/ColumnTable.h"
#include "browser/OutlineBrowserController.h"
#include "browser/VersionDragPayload.h"
#include "browser/VersionListModel.h"
#include "document/DocumentNotifications.h"
#include "widgets/Badges.h"
#include "widgets/OutlineState.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QMimeData>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

namespace nl::browser::test {
namespace {

namespace n = document::notifications;

// Takes "quickLook" when nothing before it in the window's chain does.
class QuickLookRecorder : public ViewController {
    Q_OBJECT
public:
    // Q_INVOKABLE lets the method be called by its name through the meta-object. The sender is
    // kept as a QObject pointer, so a test can compare it with the controller it expects; a
    // variant holding something else would be stored as null.
    Q_INVOKABLE void quickLook(QVariant sender) { senders << sender.value<QObject*>(); }
    QList<QObject*> senders;
};

// The vertical flag is part of the value because the alignments are compared whole: a cell with
// the right side but no AlignVCenter would fail.
constexpr auto Left = Qt::AlignLeft | Qt::AlignVCenter;
constexpr auto Right = Qt::AlignRight | Qt::AlignVCenter;

// Shared ground for the list tests. SetUp finds the album and the list's widgets, shown() fills
// the album and brings it on screen, and the other helpers read the column order from the header
// or from the stored state, filter recorded requests and select rows. Tests that touch rows or
// header sections call shown() first.
class BrowserListTest : public BrowserFixture {
public:
    // The base set-up runs first because build() and browser are used straight after it. If the
    // list is missing, the ASSERT ends SetUp before the null pointer is used, and GoogleTest then
    // skips the test body.
    void SetUp() override {
        BrowserFixture::SetUp();
        album = build().album(QStringLiteral("Orion"));
        list = browser->outlineBrowserController();
        ASSERT_TRUE(list);
        view = list->outlineView();
        header = view->header();
    }
    // Versions named "M42 1"… a minute apart, shown in the list (newest first).
    std::vector<std::shared_ptr<MOVersion>> shown(int count) {
        // The result is in creation order, oldest first, so it runs against the rows: after
        // shown(3), made[0] is "M42 1", while row 0 shows "M42 3". Find a row by uuid, not by the
        // index in this vector.
        std::vector<std::shared_ptr<MOVersion>> made;
        for (int i = 0; i < count; ++i)
            made.push_back(named(QStringLiteral("M42 %1").arg(i + 1), album->implicitStack(),
                                 QStringLiteral("Light"), i));
        // The versions must exist before the folder update is posted, and the window has its size
        // and is visible before a test clicks at pixel positions. With a count of 0 nothing is
        // added, and the album is shown with what it already holds.
        document->post(document::events::DidUpdateFolder{QString()}, nullptr);
        window->mainWindow()->resize(1200, 700);
        window->showWindow();
        browser->setViewType(1);
        selectFolder(album);
        return made;
    }
    // Gives the column types from left to right as the header shows them. A moved section keeps
    // its logical index, so each visual place is mapped to its logical one before the type is
    // looked up. Hidden sections such as the weight column are included.
    QList<int> headerTypes() const {
        QList<int> types;
        for (int visual = 0; visual < header->count(); ++visual)
            types << list->columnTypes()[header->logicalIndex(visual)];
        return types;
    }
    // Gives the column types in their stored order for the current filter type. Entries for hidden
    // columns are included, so the result can be longer than headerTypes().
    QList<int> stateOrder() {
        QList<int> types;
        // The path is a list indexed by filter type, then a map, then its "columns" list. A
        // missing step turns into an empty value through the QVariant conversions, so the caller
        // gets an empty list and a failed comparison instead of a crash.
        const auto entries = browser->stateDictionary()
                                 .value(ColumnsStateKey)
                                 .toList()
                                 .value(browser->filterType())
                                 .toMap()
                                 .value(QStringLiteral("columns"))
                                 .toList();
        for (const QVariant& entry : entries)
            types << entry.toMap().value(QStringLiteral("column")).toInt();
        return types;
    }
    // Other objects can ask for a selection with the same notification, so requests are kept only
    // when the list controller is their sender.
    std::vector<document::Notification> fromList(const BusRecorder& bus) const {
        auto all = bus.named(n::WillSelectVersionsNotification);
        std::erase_if(all, [this](const auto& x) { return x.object != list; });
        return all;
    }
    // Replaces the selection with whole rows. The range runs to the last column because
    // selectedRows() leaves out rows that are only partly selected. All rows go into a single
    // select() call, so the view sees one change and not one per row.
    void selectRows(std::initializer_list<int> rows) {
        QItemSelection selection;
        for (int row : rows)
            selection.select(list->model()->index(row, 0),
                             list->model()->index(row, list->model()->columnCount() - 1));
        view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        drain();
    }

    std::shared_ptr<MOAlbum> album;
    // These three are plain pointers fetched in SetUp; the fixture does not delete them.
    OutlineBrowserController* list = nullptr;
    QTreeView* view = nullptr;
    QHeaderView* header = nullptr;
};

TEST_F(BrowserListTest, CellTextsAndAlignments) {
    // A single version goes through all the cases, so a value set by one case is still there in
    // the next ones. Reordering, removing or inserting cases can change what later cases and the
    // checks after the loop see.
    auto version = named(QStringLiteral("M42"), album->implicitStack());
    struct Case {
        const char* what;
        int type;
        std::function<void(MOVersion&)> set;
        QString text; // null: any non-empty text
        Qt::Alignment alignment;
    };
    const Case cases[] = {
        {"a missing duration is empty but right-aligned", 8,
         [](MOVersion& v) { v.setExposureDuration(-999); }, QStringLiteral(""), Right},
        {"a zero duration is formatted", 8, [](MOVersion& v) { v.setExposureDuration(0); }, QString(), Right},
        {"three stars", 3, [](MOVersion& v) { v.setRating(3); }, QStringLiteral("★★★"), Left},
        {"no stars for rating 0", 3, [](MOVersion& v) { v.setRating(0); }, QStringLiteral(""), Left},
        {"a rating above 5 is five stars", 3, [](MOVersion& v) { v.setRating(9); }, QStringLiteral("★★★★★"),
         Left},
        {"a negative rating is no stars", 3, [](MOVersion& v) { v.setRating(-2); }, QStringLiteral(""), Left},
        {"half weight", 5, [](MOVersion& v) { v.setWeight(0.5); }, QStringLiteral("50%"), Right},
        {"full weight", 5, [](MOVersion& v) { v.setWeight(1); }, QStringLiteral("100%"), Right},
        {"pixel height 0", 12,
         [](MOVersion& v) {
             // One side of zero empties the whole text; the valid 3.76 is not shown alone.
             v.setPixelSize({3.76, 0});
         },
         QStringLiteral(""), Left},
        {"both pixel sides", 12,
         [](MOVersion& v) {
             // Each side is rounded to one decimal, so 3.76 becomes 3.8.
             v.setPixelSize({3.76, 3.76});
         },
         QStringLiteral("3.8 x 3.8"), Left},
        {"no HFD for a master flat", 33,
         [](MOVersion& v) {
             // The HFD is set to a usable 2.5 here, so the empty text can only come from the image
             // type. The two cases after this one change just the type and rely on that 2.5 to get
             // "2.50"; "Flat Light" shows that part of a calibration name is not enough to hide
             // it.
             v.setImageType(QStringLiteral("MasterFlat"));
             v.setMasterHFD(2.5);
         },
         QStringLiteral(""), Right},
        {"HFD of a light", 33, [](MOVersion& v) { v.setImageType(QStringLiteral("Light")); },
         QStringLiteral("2.50"), Right},
        {"a type only containing a calibration name", 33,
         [](MOVersion& v) { v.setImageType(QStringLiteral("Flat Light")); }, QStringLiteral("2.50"), Right},
        {"HFD 0 is empty", 33, [](MOVersion& v) { v.setMasterHFD(0); }, QStringLiteral(""), Right},
        {"no constellation", 14, [](MOVersion& v) { v.setConstellation(0); }, QStringLiteral(""), Left},
        {"a constellation code past 88", 14, [](MOVersion& v) { v.setConstellation(89); }, QStringLiteral(""),
         Left},
        {"a negative constellation code", 14, [](MOVersion& v) { v.setConstellation(-3); },
         QStringLiteral(""), Left},
        {"a valid constellation", 14, [](MOVersion& v) { v.setConstellation(1); }, QString(), Left},
        {"gain with two decimals", 30, [](MOVersion& v) { v.setGain(120); }, QStringLiteral("120.00"), Right},
        {"ISO without decimals", 28, [](MOVersion& v) { v.setIsoSpeed(800.4); }, QStringLiteral("800"),
         Right},
        {"a missing offset", 29, [](MOVersion& v) { v.setPedestal(-999); }, QStringLiteral(""), Right},
        {"binning", 9,
         [](MOVersion& v) {
             // The sides differ on purpose: with 2 and 2, swapped width and height would go
             // unnoticed.
             v.setBinningWidth(2);
             v.setBinningHeight(1);
         },
         QStringLiteral("2 x 1"), Left},
        {"focal length in millimetres", 20, [](MOVersion& v) { v.setFocalLength(530); }, QString(), Right},
        {"no album name for a version without album", 34, [](MOVersion&) {}, QStringLiteral("Orion"), Left},
        {"no source folder without master", 35, [](MOVersion&) {}, QStringLiteral(""), Left},
        {"the date outside the first column", 7, [](MOVersion&) {}, QStringLiteral(""), Left},
        {"a type outside the table", 40, [](MOVersion&) {}, QStringLiteral(""), Left},
        {"a name holding line breaks is one line", 0,
         [](MOVersion& v) { v.setName(QStringLiteral("line\nbreak\r\n.fits")); },
         QStringLiteral("line↵break↵.fits"), Left},
    };
    const CellFormatter cells;
    for (const Case& c : cases) {
        c.set(*version);
        const QString text = cells.text(*version, c.type);
        // QString() is null, while QStringLiteral("") is empty but not null. So a case that
        // expects an empty cell goes to the exact comparison, and only a default-constructed text
        // takes the looser check.
        if (c.text.isNull())
            EXPECT_FALSE(text.isEmpty()) << c.what;
        else
            EXPECT_EQ(text, c.text) << c.what;
        EXPECT_EQ(CellFormatter::alignment(c.type), c.alignment) << c.what;
    }
    // Uses the focal length of 530 left behind by the table above.
    EXPECT_TRUE(cells.text(*version, 20).endsWith(QStringLiteral(" mm")));
    // The date has its own function: text() gave an empty string for type 7 in the table, and the
    // model's first column shows this text instead.
    EXPECT_EQ(CellFormatter::dateText(*version), QStringLiteral("2023-11-14 22:13:20"));

    // The list shows the same texts and alignments: the date first, then the state's columns.
    shown(0);
    // shown(0) adds no version, so the one row is the version from the table with its last values,
    // such as the gain of 120 checked below. The size is asserted before row 0 is read.
    ASSERT_EQ(browser->shownVersions().size(), 1u);
    auto* model = list->model();
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Date/time"));
    EXPECT_EQ(model->index(0, 0).data().toString(), QStringLiteral("2023-11-14 22:13:20"));
    // A type that is not among the columns gives a negative number, which must not reach
    // model->index().
    const int gain = list->columnOfType(30);
    ASSERT_GE(gain, 0);
    EXPECT_EQ(model->index(0, gain).data().toString(), QStringLiteral("120.00"));
    EXPECT_EQ(model->index(0, gain).data(Qt::TextAlignmentRole).value<Qt::Alignment>(), Right);
    EXPECT_EQ(model->headerData(gain, Qt::Horizontal).toString(), QStringLiteral("Gain"));
}

TEST_F(BrowserListTest, HeaderClicksSortOrReverse) {
    shown(3);
    // The sort column is the date, newest first; the header shows it.
    const int date = list->columnOfType(ExposureDateColumn);
    EXPECT_EQ(header->sortIndicatorSection(), date);
    EXPECT_EQ(header->sortIndicatorOrder(),
              browser->sortDirection() ? Qt::AscendingOrder : Qt::DescendingOrder);
    const bool direction = browser->sortDirection();
    const QStringList first = namesOf(browser->shownVersions());

    // A real click on the sort column's header reverses the sort; a second one returns.
    auto click = [&](int column) {
        // sectionViewportPosition() takes scrolling into account, and the click goes to the
        // viewport, which uses the same coordinates. The point lies a little inside the section's
        // left edge.
        const QPoint at(header->sectionViewportPosition(column) + 5, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
        drain();
    };
    click(date);
    EXPECT_EQ(browser->sortDirection(), !direction);
    // A plain reversal is the right expectation because the versions are a minute apart and no two
    // dates tie: "M42 3", "M42 2", "M42 1" becomes "M42 1", "M42 2", "M42 3".
    QStringList reversed = first;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(namesOf(browser->shownVersions()), reversed);
    EXPECT_EQ(header->sortIndicatorOrder(),
              browser->sortDirection() ? Qt::AscendingOrder : Qt::DescendingOrder);
    click(date);
    EXPECT_EQ(browser->sortDirection(), direction);
    EXPECT_EQ(namesOf(browser->shownVersions()), first);

    // Columns that cannot be sorted leave the sort and its indicator as they were.
    ColumnStates columns = browser->columnStates();
    // The columns are made visible first, since a column that is not shown has no header section
    // to click. The date is the model's first column, so the index in date stays valid when others
    // are added.
    for (int type : {1, 9, 10, 12, 14, 22, 31})
        columns.setVisibleColumn(type, true);
    browser->reloadData();
    for (int type : {1, 9, 10, 12, 14, 22, 31}) {
        const int column = list->columnOfType(type);
        ASSERT_GE(column, 0) << columnName(type).toStdString();
        click(column);
        EXPECT_EQ(browser->sortColumnType(), int(ExposureDateColumn)) << columnName(type).toStdString();
        EXPECT_EQ(browser->sortDirection(), direction) << columnName(type).toStdString();
        // Checked apart from the sort itself, because QHeaderView can move the indicator on a
        // click by itself, even when the browser keeps its sort.
        EXPECT_EQ(header->sortIndicatorSection(), date) << columnName(type).toStdString();
    }

    // Another sortable column sorts by it, and the indicator moves there.
    const int name = list->columnOfType(NameColumn);
    click(name);
    EXPECT_EQ(browser->sortColumnType(), int(NameColumn));
    EXPECT_EQ(header->sortIndicatorSection(), name);
    // The direction after changing the sort column is left open; the first name must only agree
    // with it.
    EXPECT_EQ(namesOf(browser->shownVersions()).front(),
              browser->sortDirection() ? QStringLiteral("M42 1") : QStringLiteral("M42 3"));
}

TEST_F(BrowserListTest, ColumnMovesAreStoredAfterTheLeftNeighbour) {
    shown(2);
    ColumnStates columns = browser->columnStates();
    columns.setVisibleColumn(NameColumn, false); // a hidden entry between badges and object
    browser->reloadData();
    const QList<int> before = stateOrder();
    // The two orders differ by the hidden name: the state holds 0 between 1 and 36, the header
    // does not. The weight, 5, is in both, since its section exists even while hidden.
    ASSERT_EQ(before.mid(0, 6), (QList<int>{7, 5, 1, 0, 36, 8}));
    ASSERT_EQ(headerTypes().mid(0, 5), (QList<int>{7, 5, 1, 36, 8}));

    // Into or out of the first two places: refused, the header back as it was, nothing stored.
    struct Refused {
        int from;
        int to;
    };
    // Numbers are visual places. The first two pairs move the badges into place 0 and 1, the third
    // takes the weight out of place 1, and the last moves Duration into it. A refused move
    // restores the header, so each pair starts from the same order.
    for (const Refused& r : {Refused{2, 0}, Refused{2, 1}, Refused{1, 3}, Refused{4, 1}}) {
        header->moveSection(r.from, r.to);
        drain();
        EXPECT_EQ(stateOrder(), before) << r.from << " to " << r.to;
        EXPECT_EQ(headerTypes().mid(0, 5), (QList<int>{7, 5, 1, 36, 8})) << r.from << " to " << r.to;
    }

    // Badges dragged right of Duration, two places on: stored right after Duration; the hidden
    // name stays where it was.
    header->moveSection(2, 4);
    drain();
    // Type 1 is taken out and put back after its new left neighbour, 8. Counting places instead
    // would go wrong by one, as the hidden 0 takes a place in the state but none in the header.
    EXPECT_EQ(stateOrder().mid(0, 7), (QList<int>{7, 5, 0, 36, 8, 1, 28}));
    EXPECT_EQ(headerTypes().mid(0, 6), (QList<int>{7, 5, 36, 8, 1, 28}));
    // ISO dragged left to the third place: right after the (hidden) weight column.
    header->moveSection(5, 2);
    drain();
    // The left neighbour is now 5, so 28 lands directly after it and therefore before the hidden
    // 0.
    EXPECT_EQ(stateOrder().mid(0, 7), (QList<int>{7, 5, 28, 0, 36, 8, 1}));
    EXPECT_EQ(headerTypes().mid(0, 6), (QList<int>{7, 5, 28, 36, 8, 1}));

    // A column whose entry left the state meanwhile: the move stores nothing.
    QVariantList all = browser->stateDictionary().value(ColumnsStateKey).toList();
    // toList() and toMap() return copies, so the changed list has to be written back level by
    // level: entries into the map, the map into the list, the list into the dictionary.
    QVariantMap state = all[browser->filterType()].toMap();
    QVariantList entries = state.value(QStringLiteral("columns")).toList();
    // stateOrder() lists one type per entry in the same order, so the index found there is also
    // the entry's index here.
    entries.removeAt(stateOrder().indexOf(36));
    state.insert(QStringLiteral("columns"), entries);
    all[browser->filterType()] = state;
    browser->stateDictionary().insert(ColumnsStateKey, all);
    const QList<int> damaged = stateOrder();
    header->moveSection(list->columnOfType(36), 4);
    drain();
    EXPECT_EQ(stateOrder(), damaged);
}

TEST_F(BrowserListTest, WidthsAreStoredWithinTheLimits) {
    shown(1);
    const int name = list->columnOfType(NameColumn);
    const int duration = list->columnOfType(8);
    ASSERT_GE(name, 0);
    header->resizeSection(name, 300);
    // Read without draining first: the width has to be stored as soon as the section is resized.
    EXPECT_EQ(browser->columnStates().columnWidth(NameColumn), 300);
    header->resizeSection(name, 20); // below the name column's 100
    // A width of 20 is raised to the minimum of 100, both in the state and in the header, so the
    // two cannot drift apart.
    EXPECT_EQ(browser->columnStates().columnWidth(NameColumn), 100);
    EXPECT_EQ(header->sectionSize(name), 100);
    // A column that cannot be resized stores nothing.
    header->resizeSection(duration, 200);
    // Looks for the key and not a value: a stored size, even an unchanged one, would count as a
    // failure.
    EXPECT_FALSE(browser->columnStates().columnStateDictionary(8)->contains(QStringLiteral("size")));
    browser->reloadData();
    EXPECT_EQ(header->sectionSize(list->columnOfType(NameColumn)), 100);
    EXPECT_GE(header->sectionSize(list->columnOfType(8)), 70) << "the table's width, or its title's";
    // No title is cut, whatever the desktop's font, also after the font changes.
    auto noTitleCut = [&] {
        for (int column = 0; column < header->count(); ++column) {
            // A hidden section has size 0 and would fail the comparison.
            if (header->isSectionHidden(column))
                continue;
            const QString title = header->model()->headerData(column, Qt::Horizontal).toString();
            EXPECT_GT(header->sectionSize(column), header->fontMetrics().horizontalAdvance(title))
                << title.toStdString();
        }
    };
    noTitleCut();
    QFont larger = header->font();
    larger.setPointSizeF(larger.pointSizeF() * 2);
    header->setFont(larger);
    // The widths are checked for the larger font after a reload, not directly after setFont().
    browser->reloadData();
    noTitleCut();
}

TEST_F(BrowserListTest, FixedColumnsFitTheirUsualContent) {
    // Columns a user cannot widen show a large camera's frame, a southern position and a cooled
    // sensor's temperature whole in the list's font.
    auto version = shown(1).front();
    // Values chosen for long texts: five digits on both sides of the frame, and minus signs for
    // the declination and the temperature.
    version->setCanvasSize(QSizeF(14208, 10656));
    version->setRightAscension(238.8764);
    version->setDeclination(-65.4321);
    version->setTemperature(-25.3);
    version->setAzimuth(287.65);
    browser->reloadData();
    drain();
    int checked = 0;
    for (const int type : {10, 13, 15, 16, 17}) {
        const int column = list->columnOfType(type);
        if (column < 0 || header->isSectionHidden(column))
            continue;
        const QString text = list->model()->index(0, column).data().toString();
        // An empty text has no width and would pass the next check without proving anything.
        ASSERT_FALSE(text.isEmpty()) << type;
        // Measured with the view's font, which draws the cells, and not with the header's.
        EXPECT_GT(header->sectionSize(column), view->fontMetrics().horizontalAdvance(text))
            << text.toStdString();
        ++checked;
    }
    // Columns that are not shown are skipped above, so without this count the test could pass
    // having checked nothing.
    EXPECT_GE(checked, 3) << "the size, right ascension and declination are shown by default";
}

TEST_F(BrowserListTest, WeightColumnOnlyInAFocusedStack) {
    auto stack = build().explicitStack(album, 3);
    shown(1);
    const int weight = list->columnOfType(WeightColumn);
    // The column is present but hidden outside a stack, so having an index and being visible are
    // checked separately.
    ASSERT_GE(weight, 0);
    EXPECT_TRUE(view->isColumnHidden(weight));
    document->post(document::events::WillFocusStack{document::uuidOf(stack)}, nullptr);
    drain();
    // Three rows prove that the stack is focused before the column is looked at; the album's loose
    // version is not among them.
    ASSERT_EQ(browser->shownVersions().size(), 3u);
    EXPECT_FALSE(view->isColumnHidden(list->columnOfType(WeightColumn)));
    // Leaving the stack goes through both folder events, the announcement first and then the
    // completed selection.
    document->post(document::events::WillSelectFolder{document::uuidOf(album)}, nullptr);
    document->post(document::events::DidSelectFolder{document::uuidOf(album)}, nullptr);
    drain();
    EXPECT_TRUE(view->isColumnHidden(list->columnOfType(WeightColumn)));
}

TEST_F(BrowserListTest, SelectionRequestsAndSpace) {
    const auto versions = shown(3);
    EXPECT_EQ(window->mainWindow()->focusWidget(), view) << "the list takes the keys once shown";
    // Created once the list is on screen, so the selections made while showing it do not count.
    BusRecorder bus;
    // The document's selection shows in the list without a request.
    document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{versions[0]})},
                   nullptr);
    drain();
    const int row = browser->versionModel()->rowOfUuid(versions[0]->uuid());
    ASSERT_EQ(view->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(view->selectionModel()->selectedRows().front().row(), row);
    // A selection that comes from the document must not be sent back as a request, or the two
    // sides would keep answering each other.
    EXPECT_TRUE(fromList(bus).empty());
    // A column shown or hidden keeps the selection and asks for nothing.
    ASSERT_TRUE(browser->columnStates().setVisibleColumn(12, true));
    EXPECT_GE(list->columnOfType(12), 0);
    ASSERT_EQ(view->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(view->selectionModel()->selectedRows().front().row(), row);
    drain();
    EXPECT_TRUE(fromList(bus).empty());

    // Selecting the same rows posts nothing; other rows post one request with their versions.
    selectRows({row});
    // The row is already selected, so replacing the selection with it changes nothing.
    EXPECT_TRUE(fromList(bus).empty());
    selectRows({0, 1});
    const auto requests = fromList(bus);
    // One row leaves the selection and two others come in, yet this must give a single request,
    // not one per row.
    ASSERT_EQ(requests.size(), 1u);
    const VersionSet two{browser->shownVersions()[0], browser->shownVersions()[1]};
    EXPECT_EQ(document::test::uuidsIn(requests.front()).size(), 2);
    EXPECT_EQ(document->selectedVersions(), two);

    // Space opens Quick Look only with one row selected.
    QuickLookRecorder recorder;
    window->addViewController(&recorder);
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Space);
    // Rows 0 and 1 are still selected from the step above, so the key must do nothing here.
    EXPECT_TRUE(recorder.senders.isEmpty());
    selectRows({2});
    QTest::keyClick(view, Qt::Key_Space);
    ASSERT_EQ(recorder.senders.size(), 1);
    // The sender is the list's controller, not the tree view that received the key.
    EXPECT_EQ(recorder.senders.front(), list);
    // The recorder is a local object, so it leaves the window's chain before it is destroyed.
    window->removeViewController(&recorder);
}

TEST_F(BrowserListTest, OnlyAContextClickLeavesAClickedVersion) {
    shown(3);
    // Both points are taken before the first click. visualRect() gives viewport coordinates, which
    // is why the mouse events go to the viewport, while the key press goes to the view.
    const QPoint second = view->visualRect(list->model()->index(1, 2)).center();
    const QPoint third = view->visualRect(list->model()->index(2, 2)).center();
    QTest::mouseClick(view->viewport(), Qt::RightButton, {}, third);
    drain();
    EXPECT_EQ(list->clickedVersion(), browser->shownVersions()[2]);
    EXPECT_EQ(browser->clickedOrSelection(), VersionSet{browser->shownVersions()[2]});
    // A left click, then the arrow key: the commands act on the selection the user sees.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, second);
    drain();
    EXPECT_EQ(list->clickedVersion(), nullptr);
    // The right click sets a clicked version again, so the next check shows that the arrow key
    // clears it too, not just a left click.
    QTest::mouseClick(view->viewport(), Qt::RightButton, {}, third);
    QTest::keyClick(view, Qt::Key_Up);
    drain();
    EXPECT_EQ(list->clickedVersion(), nullptr);
    EXPECT_EQ(browser->clickedOrSelection(), browser->selectedVersions());
}

TEST_F(BrowserListTest, StackBadgeFirstAndDragsThroughTheBrowser) {
    auto stack = build().explicitStack(album, 2);
    const auto loose = shown(1).front();
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    // Badges are compared by address: the list holds pointers to shared images, so the same image
    // means the same pointer.
    EXPECT_EQ(list->badgesOf(stackVersion).front(), &badges::stackBadgeImage());
    // A version without master file: its missing-master badge comes later, after the model's.
    const BadgeList quick = browser->badges(loose);
    // The list's badges are polled until there are more than the browser gave at first, because
    // the missing-master badge is added later. Checking at once could still see the shorter list.
    ASSERT_TRUE(document::test::runUntil([&] { return list->badgesOf(loose).size() > quick.size(); }));
    const BadgeList complete = list->badgesOf(loose);
    EXPECT_TRUE(std::ranges::find(complete, &badges::stackBadgeImage()) == complete.end());
    EXPECT_EQ(complete.back(), &badges::missingMasterBadgeImage());

    // A dragged row carries its version; a drop between rows is refused.
    auto* model = list->model();
    const int row = browser->versionModel()->rowOfUuid(stackVersion->uuid());
    // Two cells of the same row are passed, as when a whole row is dragged, and must still give
    // one version. mimeData() hands a new object to its caller, so the unique_ptr deletes it.
    std::unique_ptr<QMimeData> data(model->mimeData({model->index(row, 0), model->index(row, 3)}));
    ASSERT_TRUE(data);
    EXPECT_EQ(browser->draggedVersions(data.get()), VersionSet{stackVersion});
    // A row number with an invalid parent means a place between top-level rows, here before the
    // first one, and not a drop onto a row.
    EXPECT_FALSE(model->canDropMimeData(data.get(), Qt::MoveAction, 0, 0, QModelIndex()));
}

} // namespace
} // namespace nl::browser::test

#include "BrowserListTests.moc"
