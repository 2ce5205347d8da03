// The integration report: which versions it counts and how, the table of the report window with
// its filter, and the detail text of one object.

#include "app/LibraryWindowController.h"
#include "document/DocumentTestSupport.h"
#include "export/Install.h"
#include "export/IntegrationReport.h"
#include "export/ReportViewController.h"
#include "model/MOVersion.h"
#include "model/support/LibraryBuilder.h"
#include "platform/UserDefaults.h"
#include "support/QtPrinters.h"
#include "support/ScopedLocalTimeZone.h"

#include <QFont>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTextDocument>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

using document::test::runUntil;

struct Frame {
    QString object;
    QString type; // null: none
    QString filter;
    double seconds = 60;
    QString date = QStringLiteral("2024-03-01T12:00:00Z"); // empty: none
    QSize size{100, 50};
};

class IntegrationReportTest : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        UserDefaults::setStandard(m_defaults);
        document = makeDocument();
        ASSERT_TRUE(document);
    }
    void TearDown() override {
        DocumentFixture::TearDown();
        UserDefaults::setStandard(m_previous);
    }
    std::shared_ptr<MOVersion> add(const Frame& frame) {
        test::LibraryBuilder build(document->managedObjectContext());
        auto version = build.version();
        version->setObjectName(frame.object);
        version->setImageType(frame.type);
        version->setFilterName(frame.filter);
        version->setExposureDuration(frame.seconds);
        if (!frame.date.isEmpty())
            version->setExposureDate(QDateTime::fromString(frame.date, Qt::ISODate));
        version->setCanvasSize(QSizeF(frame.size));
        return version;
    }
    IntegrationReport report() { return summarizeContext(document->managedObjectContext()); }

    std::shared_ptr<UserDefaults> m_previous = UserDefaults::standard();
    std::shared_ptr<UserDefaults> m_defaults = UserDefaults::makeInMemory();
    std::shared_ptr<document::LibraryDocument> document;
};

// Only versions in the library or among the favourites, with a master, a version number and a
// weight above 0 count.
TEST_F(IntegrationReportTest, CountsOnlyVisibleWeightedLibraryVersions) {
    add({"M 31"});
    add({"M 31"})->setState(VersionState::favorites);
    add({"M 31"})->setWeight(0);
    add({"M 31"})->setVersionNumber(0);
    add({"M 31"})->setMaster(nullptr);
    add({"M 31"})->setState(VersionState::archive);
    add({"M 31"})->setState(VersionState::trash);
    ASSERT_TRUE(document->managedObjectContext()->save());

    const IntegrationReport counted = report();
    EXPECT_EQ(counted.objectNames, QStringList{"M 31"});
    EXPECT_EQ(counted.objectSummaries["M 31"].number("count"), 2.0);
    EXPECT_EQ(counted.objectSummaries["M 31"].number(integrationKey("Light")), 120.0);
}

// Types, filters and exposures as the report files them.
TEST_F(IntegrationReportTest, FilesTypesFiltersAndExposures) {
    add({.object = "M 42", .filter = " Ha "});                                    // no type: Light
    add({.object = "M 42", .type = "Dark", .filter = "Ha"});                      // darks take no filter
    add({.object = "M 42", .type = "Bias", .filter = "R", .seconds = 0});         // nor do biases
    add({.object = "M 42", .type = "Flat", .filter = "R", .seconds = 2.5});       // flats keep theirs
    add({.object = "M 42", .type = "MasterDark", .filter = "L", .seconds = 300}); // counted, no section
    add({.object = "M 42", .type = "Light", .filter = "", .seconds = -5});        // no filter, 0 s
    add({.object = "M 42", .type = "Light", .filter = "ha", .seconds = 2.5});
    const IntegrationReport counted = report();
    const ObjectSummary& m42 = counted.objectSummaries["M 42"];
    const QString none = noFilterName();

    const struct {
        QString key;
        std::optional<double> value;
    } cases[] = {
        {"count", 7},
        {integrationKey("Light"), 62.5},
        {integrationKey("Light", "Ha"), 60},
        {integrationKey("Light", "ha"), 2.5},
        {integrationKey("Light", none), 0},
        {integrationKey("Dark", none), 60},
        {integrationKey("Dark", "Ha"), std::nullopt},
        {integrationKey("Bias", none), 0},
        {integrationKey("Flat", "R"), 2.5},
        {integrationKey("MasterDark", none), 300},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m42.number(c.key), c.value) << c.key.toStdString();
    // 2.5 s is listed as 3 s, −5 s as 0 s.
    EXPECT_EQ(m42.frameCount("2024-03-01", "Flat", "R", {100, 50}, 3), 1);
    EXPECT_EQ(m42.frameCount("2024-03-01", "Light", none, {100, 50}, 0), 1);
    EXPECT_EQ(m42.exposureDurations(), (QList<qint64>{0, 3, 60, 300}));
    // Case-insensitive order of the columns; names that differ only in case stay apart.
    EXPECT_EQ(counted.filterNames, (QStringList{none, "Ha", "ha", "R"}));
}

// Versions share a line of the detail table exactly when their date texts, types, filters, sizes
// and rounded exposures agree. Each pair below is one that a key cheaper than those texts could
// wrongly merge or split. The local zone is 5:30 ahead of UTC, so local and UTC days differ.
TEST_F(IntegrationReportTest, GroupsVersionsWhoseTextsAgree) {
    const test::ScopedLocalTimeZone zone("IST-5:30");
    const auto at = [](const char* localTime) { return QString::fromLatin1(localTime) + "+05:30"; };
    const struct {
        const char* what;
        Frame a, b;
        bool together;
    } cases[] = {
        {"other filter", {.object = "M 1", .filter = "Ha"}, {.object = "M 1", .filter = "R"}, false},
        {"filter trimmed", {.object = "M 1", .filter = " Ha"}, {.object = "M 1", .filter = "Ha\t"}, true},
        {"filter case", {.object = "M 1", .filter = "Ha"}, {.object = "M 1", .filter = "ha"}, false},
        {"blank and no filter", {.object = "M 1", .filter = "  "}, {.object = "M 1"}, true},
        {"darks drop the filter",
         {.object = "M 1", .type = "Dark", .filter = "Ha"},
         {.object = "M 1", .type = "Dark", .filter = "R"},
         true},
        {"flats keep it",
         {.object = "M 1", .type = "Flat", .filter = "Ha"},
         {.object = "M 1", .type = "Flat", .filter = "R"},
         false},
        {"master dark and dark",
         {.object = "M 1", .type = "MasterDark"},
         {.object = "M 1", .type = "Dark"},
         false},
        {"no type is Light", {.object = "M 1"}, {.object = "M 1", .type = "Light"}, true},
        {"type case", {.object = "M 1", .type = "light"}, {.object = "M 1", .type = "Light"}, false},
        {"same rounded exposure",
         {.object = "M 1", .seconds = 59.6},
         {.object = "M 1", .seconds = 60.4},
         true},
        {"half rounds up", {.object = "M 1", .seconds = 0.49}, {.object = "M 1", .seconds = 0.5}, false},
        {"negative is 0 s", {.object = "M 1", .seconds = -5}, {.object = "M 1", .seconds = 0}, true},
        {"size turned", {.object = "M 1", .size = {100, 50}}, {.object = "M 1", .size = {50, 100}}, false},
        {"one local day",
         {.object = "M 1", .date = at("2024-03-01T00:00:30")},
         {.object = "M 1", .date = at("2024-03-01T23:59:30")},
         true},
        {"across local midnight",
         {.object = "M 1", .date = at("2024-03-01T23:59:30")},
         {.object = "M 1", .date = at("2024-03-02T00:00:30")},
         false},
        {"no dates", {.object = "M 1", .date = ""}, {.object = "M 1", .date = ""}, true},
        {"a date and none", {.object = "M 1"}, {.object = "M 1", .date = ""}, false},
        {"a three-digit year",
         {.object = "M 1", .date = "0999-06-01T08:00:00Z"},
         {.object = "M 1", .date = "0999-06-01T09:00:00Z"},
         true},
        {"object case", {.object = "M 31"}, {.object = "m 31"}, false},
        {"empty and no object name", {.object = ""}, {}, true},
    };
    for (const auto& c : cases) {
        const IntegrationReport counted = summarize({add(c.a), add(c.b)});
        std::vector<FrameCount> frames;
        for (const ObjectSummary& summary : counted.objectSummaries)
            frames.insert(frames.end(), summary.frames.begin(), summary.frames.end());
        ASSERT_EQ(frames.size(), c.together ? 1u : 2u) << c.what;
        if (c.together)
            EXPECT_EQ(frames.front().count, 2) << c.what;
    }

    // The date text is the local day's.
    const IntegrationReport counted = summarize(
        {add({.object = "M 1", .date = at("2024-03-01T00:00:30")}), add({.object = "M 2", .date = ""})});
    EXPECT_EQ(counted.objectSummaries["M 1"].frames.at(0).date, "2024-03-01");
    EXPECT_EQ(counted.objectSummaries["M 2"].frames.at(0).date, QString(10, ' '));
    EXPECT_EQ(counted.objectNames, (QStringList{"M 1", "M 2"}));
}

TEST_F(IntegrationReportTest, ObjectNamesInCodePointOrderWithTheEmptyNameFirst) {
    add({"m 31"});
    add({""});
    add({"M 33"});
    add({"Andromeda"});
    EXPECT_EQ(report().objectNames, (QStringList{"", "Andromeda", "M 33", "m 31"}));
}

// The detail text: totals, a section per type with frames, the dark section without a filter
// header, ten spaces for a frame without date, the total rounded up to whole seconds.
TEST_F(IntegrationReportTest, DetailTextListsFramesPerType) {
    add({.object = "M 42", .filter = "R", .seconds = 30.4});
    add({.object = "M 42", .filter = "R", .seconds = 30.4});
    add({.object = "M 42", .filter = "G", .seconds = 60.3, .date = ""});
    add({.object = "M 42", .type = "Dark", .filter = "R", .seconds = 60, .size = {200, 100}});
    add({.object = "M 42", .type = "MasterBias"});
    const IntegrationReport counted = report();
    QTextDocument text;
    reportDetails(text, "M 42", counted.objectSummaries["M 42"]);
    const QString plain = text.toPlainText();
    const QString none = noFilterName();

    EXPECT_TRUE(plain.startsWith("Integration Report for “M 42”\n\nTotal number of images: 5\n"
                                 "Total integration time for all filters (lights only): 122s\n"))
        << plain.toStdString();
    // Light: header with the object's filters (code-point order), a row per date/exposure/size,
    // rule and totals.
    const QString dashes(10, QChar(0x2013));
    const QString light = QStringList{"Light",
                                      "Date",
                                      "Size",
                                      none,
                                      "G",
                                      "R",
                                      QString(11, ' '),
                                      "100x50",
                                      "– ",
                                      "    1x    60s ",
                                      "– ",
                                      "2024-03-01 ",
                                      "100x50",
                                      "– ",
                                      "– ",
                                      "    2x    30s ",
                                      "",
                                      "",
                                      dashes,
                                      dashes,
                                      dashes,
                                      "",
                                      "",
                                      "– ",
                                      "           60s ",
                                      "           60s "}
                              .join('\n');
    EXPECT_TRUE(plain.contains(light)) << plain.toStdString();
    // Dark: no filter header, one "(none)" column, the table still as wide as the filters + 2.
    const QString dark =
        QStringList{"Dark", "Date", "Size", "", "", "", "2024-03-01 ", "200x100", "    1x    60s ", "", ""}
            .join('\n');
    EXPECT_TRUE(plain.contains(dark)) << plain.toStdString();
    EXPECT_FALSE(plain.contains("\nFlat\n"));
    EXPECT_FALSE(plain.contains("\nBias\n")); // the master bias has no section
}

// The report window's table, filter and details, as the window's menu opens it.
class ReportWindowTest : public IntegrationReportTest {
protected:
    void SetUp() override {
        document::test::DocumentFixture::SetUp();
        UserDefaults::setStandard(m_defaults);
        app::PaneRegistry::shared().clear();
        installPanes();
        auto o = options();
        o.windowControllerFactory = app::LibraryWindowController::factory();
        document = makeDocument(QStringLiteral("Test.nllibrary"), o);
        ASSERT_TRUE(document);
        window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
        ASSERT_TRUE(window);
        report = dynamic_cast<ReportViewController*>(window->reportViewController());
        ASSERT_TRUE(report);
    }
    void TearDown() override {
        IntegrationReportTest::TearDown();
        app::PaneRegistry::shared().clear();
    }
    QStringList column(int c) const {
        QStringList texts;
        auto* model = report->tableView()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            texts << model->index(row, c).data().toString();
        return texts;
    }
    QStringList headers() const {
        QStringList texts;
        auto* model = report->tableView()->model();
        for (int c = 0; c < model->columnCount(); ++c)
            texts << model->headerData(c, Qt::Horizontal).toString();
        return texts;
    }
    void selectRow(int row) { report->tableView()->selectRow(row); }

    app::LibraryWindowController* window = nullptr;
    ReportViewController* report = nullptr;
};

TEST_F(ReportWindowTest, ShowingFillsTheTableWithAColumnPerFilter) {
    add({.object = "M 31", .filter = "r", .seconds = 3725});
    add({.object = "M 31", .filter = "B", .seconds = 0});
    add({.object = "M 33", .filter = "Ha", .seconds = 90});
    add({.object = "M 33", .type = "Dark", .filter = "Ha"});
    window->showReport({});
    EXPECT_EQ(column(0), (QStringList{"M 31", "M 33"}));
    EXPECT_EQ(headers(), (QStringList{"Object", "Total", noFilterName(), "B", "Ha", "r"}));
    // "-" for a sum of 0, empty where the object has no such frames, hh:mm:ss from an hour.
    EXPECT_EQ(column(1), (QStringList{"01:02:05", "01:30"}));
    EXPECT_EQ(column(3), (QStringList{"-", ""}));
    EXPECT_EQ(column(4), (QStringList{"", "01:30"}));
    EXPECT_EQ(report->tableView()->model()->headerData(4, Qt::Horizontal, Qt::ToolTipRole).toString(),
              "Total integration time for “Ha” filter (lights only)");

    // The library changes while the report shows: shown again, it counts again.
    add({.object = "NGC 7000"});
    window->showReport({});
    EXPECT_TRUE(report->representedObject() == nullptr);
    window->showReport({});
    EXPECT_EQ(column(0), (QStringList{"M 31", "M 33", "NGC 7000"}));
}

// The filter is a case- and diacritic-insensitive substring, its text taken literally.
TEST_F(ReportWindowTest, FilterNarrowsTheRowsLiterally) {
    for (const QString name : {"Cæsar", "Caesar", "Céphée", "50% M 31", "M 31 'core'", "M 33"})
        add({.object = name});
    window->showReport({});
    const struct {
        QString text;
        QStringList rows;
    } cases[] = {
        {"", {"50% M 31", "Caesar", "Cæsar", "Céphée", "M 31 'core'", "M 33"}},
        {"  m 3 ", {"50% M 31", "M 31 'core'", "M 33"}},
        {"CEPHEE", {"Céphée"}},
        {"%", {"50% M 31"}},
        {"'core'", {"M 31 'core'"}},
        {"*", {}},
    };
    for (const auto& c : cases) {
        report->searchField()->setText(c.text);
        EXPECT_EQ(column(0), c.rows) << c.text.toStdString();
    }
}

// A library of named lights and versions without an object name (masters made without one, a
// light without one): every row names what it counts, the unnamed versions in words in a row of
// their own, first, with their own totals; the named objects keep theirs.
TEST_F(ReportWindowTest, VersionsWithoutAnObjectNameHaveARowNamedInWords) {
    add({.object = "M 31", .filter = "R", .seconds = 120});
    add({.object = "M 42", .filter = "R", .seconds = 60});
    add({.object = "", .type = "MasterBias", .seconds = 0});
    add({.object = "", .type = "MasterDark", .seconds = 120});
    add({.object = "", .type = "MasterFlat", .filter = "L", .seconds = 2});
    window->showReport({});
    EXPECT_EQ(column(0), (QStringList{"(no object name)", "M 31", "M 42"}));
    EXPECT_EQ(column(1), (QStringList{"", "02:00", "01:00"})) << "the masters are no lights";
    auto* model = report->tableView()->model();
    EXPECT_TRUE(model->index(0, 0).data(Qt::FontRole).value<QFont>().italic());
    EXPECT_FALSE(model->index(1, 0).data(Qt::FontRole).value<QFont>().italic());

    // An unnamed light adds its time to that row.
    add({.object = "", .filter = "R", .seconds = 30});
    window->showReport({});
    window->showReport({});
    EXPECT_EQ(column(0), (QStringList{"(no object name)", "M 31", "M 42"}));
    EXPECT_EQ(column(1), (QStringList{"00:30", "02:00", "01:00"}));
    EXPECT_EQ(headers(), (QStringList{"Object", "Total", noFilterName(), "L", "R"}));
    EXPECT_EQ(column(4), (QStringList{"00:30", "02:00", "01:00"}));
    EXPECT_EQ(report->selectedObjectName(), "");

    // A filter narrows the named rows; the row in words is a row of the empty name.
    report->searchField()->setText("M 4");
    EXPECT_EQ(column(0), QStringList{"M 42"});
    report->searchField()->setText("");

    // Its details count the versions.
    selectRow(0);
    EXPECT_EQ(report->selectedObjectName(), "");
    report->showDetails({});
    ASSERT_TRUE(runUntil([&] { return !alerts->alerts.empty(); }));
    EXPECT_EQ(alerts->alerts.front().messageText, "Object names are missing for 4 images.");
}

TEST_F(ReportWindowTest, DetailsOpenForTheSelectedObject) {
    add({.object = "M 31", .filter = "R"});
    add({.object = ""});
    add({.object = ""});
    window->showReport({});
    EXPECT_FALSE(report->detailsButton()->isEnabled());
    report->showDetails({}); // nothing selected: nothing opens
    EXPECT_FALSE(report->detailsWindow());

    selectRow(1);
    EXPECT_TRUE(report->detailsButton()->isEnabled());
    report->detailsButton()->click();
    QDialog* details = report->detailsWindow();
    ASSERT_TRUE(details);
    EXPECT_TRUE(details->isVisible());
    EXPECT_EQ(details->windowTitle(), "Integration Report for “M 31”");
    auto* text = details->findChild<QTextEdit*>();
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->toPlainText().contains("Total number of images: 1\n"));
    details->close();
    ASSERT_TRUE(runUntil([&] { return !report->detailsWindow(); }));

    // The versions without an object name: an alert that counts them.
    selectRow(0);
    report->showDetails({});
    ASSERT_TRUE(runUntil([&] { return !alerts->alerts.empty(); }));
    EXPECT_EQ(alerts->alerts.front().messageText, "Object names are missing for 2 images.");
    EXPECT_EQ(alerts->alerts.front().buttons, QStringList{"OK"});
}

} // namespace
} // namespace nl::exporting
