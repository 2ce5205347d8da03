// The archive search pane: hints and look-ups, keys, searching, the merge of the sources' batches,
// sorting and filtering, cells and label, selection and what it tells the window, library rows,
// the Import button, restorable state.

#include "ArchiveUITestSupport.h"
#include "archive/ui/VOArchiveViewController.h"
#include "foundation/system/FileOperations.h"
#include "model/MOAlbum.h"

#include <QHeaderView>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace nl::archive::test {
namespace {

const QString coordinates = QStringLiteral("00 42 44 +41 16 09");

TEST_F(ArchiveSearchFixture, TypedTextGivesHintsAndLookUpsJoinThem) {
    type(coordinates);
    ASSERT_EQ(pane->hints().size(), 1u);
    EXPECT_TRUE(pane->hintsView()->isVisibleTo(pane->view()));
    EXPECT_TRUE(pane->simbadButton()->isEnabled());
    EXPECT_TRUE(pane->nedButton()->isEnabled());
    EXPECT_TRUE(pane->searchButton()->isEnabled());
    EXPECT_EQ(pane->searchField()->placeholderText(), QString());

    // SIMBAD answers the parsed hint again and two new ones: the equal one stays one row; the
    // list is sorted by right ascension, then declination.
    const WCSHint parsed = pane->hints().front();
    simbad->answer = {parsed,
                      WCSHint{parsed.rightAscension, parsed.declination - 1, QStringLiteral("B"), nullptr},
                      WCSHint{1.0, 5.0, QStringLiteral("A"), nullptr}};
    pane->simbadButton()->click();
    drain();
    EXPECT_EQ(simbad->identifiers, QStringList{coordinates});
    ASSERT_EQ(pane->hints().size(), 3u);
    EXPECT_EQ(pane->hints()[0].name, QStringLiteral("A"));
    EXPECT_EQ(pane->hints()[1].name, QStringLiteral("B"));
    EXPECT_EQ(pane->hints()[2], parsed);
    EXPECT_EQ(pane->hintsTableView()->rowCount(), 3);
    EXPECT_EQ(pane->hintsTableView()->item(0, 2)->text(), QStringLiteral("A"));
    EXPECT_EQ(pane->searchField()->placeholderText(), QStringLiteral("Multiple Values"));
    EXPECT_TRUE(pane->simbadButton()->isChecked());
    EXPECT_FALSE(pane->simbadButton()->isEnabled());
    EXPECT_TRUE(pane->hintsProgressIndicator()->isHidden());

    // A failed look-up leaves the hints as they are.
    ned->failure = Error::cocoa(-1011, QStringLiteral("down"));
    pane->nedButton()->click();
    drain();
    EXPECT_EQ(pane->hints().size(), 3u);

    type(QString());
    EXPECT_TRUE(pane->hints().empty());
    EXPECT_FALSE(pane->hintsView()->isVisibleTo(pane->view()));
    for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
             pane->simbadButton(), pane->nedButton(), pane->searchButton()}) {
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
        EXPECT_FALSE(button->isChecked()) << button->objectName().toStdString();
    }
}

// The look-up answers while the typed text is still being parsed: both end up in the list.
TEST_F(ArchiveSearchFixture, ALookUpAnsweredBeforeTheParseIsKept) {
    simbad->answer = {WCSHint{1.0, 5.0, QStringLiteral("A"), nullptr}};
    pane->searchField()->setText(coordinates);
    emit pane->searchField()->textEdited(coordinates);
    pane->simbadButton()->click();
    runUntil([&] { return pane->hints().size() >= 2; }, std::chrono::seconds(3));
    drain();
    ASSERT_EQ(pane->hints().size(), 2u);
    EXPECT_EQ(pane->hints()[0].name, QStringLiteral("A"));
    EXPECT_TRUE(pane->hintsProgressIndicator()->isHidden());
}

TEST_F(ArchiveSearchFixture, KeysMoveWithinTheHintsAndReturnSearchesTheSelectedOne) {
    // Return with no hint starts nothing and leaves the key to the field.
    QTest::keyClick(pane->searchField(), Qt::Key_Return);
    drain();
    EXPECT_EQ(source(DSSSearchType).searches, 0);

    type(coordinates);
    const WCSHint parsed = pane->hints().front();
    simbad->answer = {WCSHint{1.0, 5.0, QStringLiteral("A"), nullptr}};
    pane->simbadButton()->click();
    drain();
    auto selected = [&] { return pane->hintsTableView()->selectionModel()->selectedRows().value(0).row(); };
    ASSERT_EQ(selected(), 0);
    QTest::keyClick(pane->searchField(), Qt::Key_Up);
    EXPECT_EQ(selected(), 0);
    QTest::keyClick(pane->searchField(), Qt::Key_Down);
    EXPECT_EQ(selected(), 1);
    QTest::keyClick(pane->searchField(), Qt::Key_Down);
    EXPECT_EQ(selected(), 1);

    QTest::keyClick(pane->searchField(), Qt::Key_Return);
    drain();
    EXPECT_EQ(source(DSSSearchType).searches, 1);
    EXPECT_EQ(source(DSSSearchType).lastCentre, QPointF(parsed.rightAscension, parsed.declination));
    EXPECT_DOUBLE_EQ(source(DSSSearchType).lastRadius, 10.0 / 60.0);
    EXPECT_FALSE(pane->hintsView()->isVisibleTo(pane->view()));
    EXPECT_EQ(pane->searchField()->recentSearches().value(0), pane->searchField()->text());
    // While it runs: fields off, cancel and filter on; the unconfigured source is not asked.
    EXPECT_FALSE(pane->searchField()->isEnabled());
    EXPECT_FALSE(pane->radiusTextField()->isEnabled());
    EXPECT_TRUE(pane->cancelButton()->isEnabled());
    EXPECT_TRUE(pane->filterField()->isEnabled());
    EXPECT_EQ(source(ZTFSearchType).searches, 0);
    // The Return key searches without the button's event.
    EXPECT_EQ(analytics->texts(), QStringList{QStringLiteral("Virtual Observatory/Search SIMBAD")});
}

TEST_F(ArchiveSearchFixture, OptionSwitchSearchesAroundTheSolvedVersion) {
    auto version = nl::test::LibraryBuilder(context).version();
    version->setRightAscension(83.82);
    version->setDeclination(-5.39);
    ASSERT_TRUE(window->sendAction("searchArchives", QVariant::fromValue(version)));
    drain();
    EXPECT_EQ(source(LocalSearchType).searches, 1);
    EXPECT_EQ(source(LocalSearchType).lastCentre, QPointF(83.82, -5.39));
    EXPECT_TRUE(pane->searchField()->text().contains(QStringLiteral("05h 35m")))
        << pane->searchField()->text().toStdString();
    ASSERT_EQ(analytics->events().size(), 1u);
    EXPECT_EQ(analytics->events().front().action, QStringLiteral("Search Plate Solved"));
}

TEST_F(ArchiveSearchFixture, BatchesOfTwoSourcesFinishingInOneTurnAreBothKept) {
    type(coordinates);
    pane->searchArchives();
    // Both answer before the main queue runs; the third source is still searching.
    source(LocalSearchType)
        .answer(std::vector{resultRow(LocalSearchType, QStringLiteral("mine"), QStringLiteral("a"))});
    source(DSSSearchType)
        .answer(std::vector{resultRow(DSSSearchType, QStringLiteral("dss"), QStringLiteral("b"))});
    drain();
    ASSERT_TRUE(source(HSTSearchType).isWaiting());
    QStringList names = shownNames();
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("dss"), QStringLiteral("mine")}));
    EXPECT_TRUE(pane->cancelButton()->isEnabled());

    // The completion's list replaces the batches; its error shows as the warning.
    source(HSTSearchType).answer(fail(Error::cocoa(-1011, QStringLiteral("HST is down"))));
    drain();
    EXPECT_EQ(pane->results().size(), 2u);
    EXPECT_FALSE(pane->cancelButton()->isEnabled());
    EXPECT_TRUE(pane->searchField()->isEnabled());
    EXPECT_TRUE(pane->warningButton()->isVisibleTo(pane->view()));
    EXPECT_EQ(pane->warningMessage(), QStringLiteral("HST is down"));
}

TEST_F(ArchiveSearchFixture, SortsByColumnWithTiesNewestFirstInBothDirections) {
    auto row = [](const QString& name, std::optional<QDateTime> date) {
        return resultRow(DSSSearchType, name, name + QStringLiteral("-id"), date);
    };
    searchWith({{DSSSearchType,
                 {row(QStringLiteral("b"), utc(2019)), row(QStringLiteral("A"), utc(2020)),
                  row(QStringLiteral("b"), utc(2022)), row(QStringLiteral("c"), std::nullopt)}},
                {LocalSearchType, {}},
                {HSTSearchType, {}}});
    auto dates = [&] {
        QStringList texts;
        for (const auto& r : pane->filteredResults())
            texts << r.name.value_or("-") +
                         (r.exposureDate ? QString::number(r.exposureDate->date().year()) : "");
        return texts;
    };
    EXPECT_EQ(dates(), (QStringList{"b2022", "A2020", "b2019", "c"}));
    pane->clickColumn(QStringLiteral("name"));
    EXPECT_EQ(dates(), (QStringList{"A2020", "b2022", "b2019", "c"}));
    EXPECT_EQ(pane->tableView()->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
    pane->clickColumn(QStringLiteral("name"));
    EXPECT_EQ(dates(), (QStringList{"c", "b2022", "b2019", "A2020"}));
    EXPECT_EQ(pane->tableView()->horizontalHeader()->sortIndicatorSection(),
              ArchiveResultModel::columnOfIdentifier(QStringLiteral("name")));
}

TEST(ArchiveResultOrder, AbsentValuesSortAsTheirStandIns) {
    ArchiveRow none = ArchiveRow::stamped(DSSSearchType);
    ArchiveRow low = none;
    low.declination = -89.0;
    low.size = QSizeF(1, 1);
    low.pixelScaleSize = QSizeF(1e-4, 1e-4);
    const struct {
        const char* column;
        bool noneFirst;
    } cases[] = {{"dec", true}, {"size", true}, {"apparentSize", true}, {"ra", false}};
    for (const auto& c : cases) {
        const int column = ArchiveResultModel::columnOfIdentifier(QString::fromLatin1(c.column));
        // Ascending, an absent value sorts as -90 / zero, so before -89 and a 1 x 1 size.
        EXPECT_EQ(ArchiveResultProxy::rowLessThan(none, low, column, true), c.noneFirst) << c.column;
        EXPECT_FALSE(ArchiveResultProxy::rowLessThan(none, low, column, false)) << c.column;
    }
    // "ra": 0 for both, so the tie rule decides: the dated row first in either direction.
    low.exposureDate = utc(2000);
    for (const bool ascending : {true, false})
        EXPECT_TRUE(ArchiveResultProxy::rowLessThan(low, none, ArchiveResultModel::columnOfIdentifier("ra"),
                                                    ascending));
}

TEST(ArchiveResultFilter, MatchesShownTextsIgnoringCaseAndDiacriticsNeverAsAPredicate) {
    ArchiveResultModel model;
    ArchiveRow andromeda = resultRow(HSTSearchType, QStringLiteral("Andrómeda field"), QStringLiteral("x1"));
    andromeda.sourceId = 6;
    ArchiveRow other = resultRow(HSTSearchType, QStringLiteral("name == 'x'"), QStringLiteral("x2"));
    other.sourceId = 6;
    ArchiveRow dss = resultRow(DSSSearchType, QStringLiteral("plate"), QStringLiteral("secret-id"));
    dss.sourceId = 2;
    model.setRows({andromeda, other, dss}, {});
    ArchiveResultProxy proxy(&model);
    const struct {
        const char* filter;
        int shown;
    } cases[] = {{"ANDROMEDA", 1},
                 {"andromeda", 1},
                 {"hst", 2},
                 {"name == 'x'", 1},
                 {"TRUEPREDICATE", 0},
                 {"secret", 0} /* a hidden DSS identifier is not shown */,
                 {"", 3}};
    for (const auto& c : cases) {
        proxy.setFilterText(QString::fromUtf8(c.filter));
        EXPECT_EQ(proxy.rowCount(), c.shown) << c.filter;
    }
}

TEST_F(ArchiveSearchFixture, CellsShowLibraryRowsProprietaryRowsAndDSSIdentifiers) {
    libraryImage(6, QStringLiteral("held"));
    ArchiveRow held = resultRow(HSTSearchType, QStringLiteral("held"), QStringLiteral("held"));
    held.sourceId = 6;
    held.previewURL = QStringLiteral("https://example.org/held.jpg");
    ArchiveRow embargoed = resultRow(HSTSearchType, QStringLiteral("embargoed"), QStringLiteral("new"));
    embargoed.sourceId = 6;
    embargoed.previewURL = QStringLiteral("https://example.org/new.jpg");
    embargoed.releaseDate = QDateTime::currentDateTimeUtc().addDays(30);
    ArchiveRow plate = resultRow(DSSSearchType, QStringLiteral("plate"), QStringLiteral("0123abcd"));
    plate.sourceId = 2;
    // The same identity under another archive's bit is not that image.
    ArchiveRow elsewhere = resultRow(DSSSearchType, QStringLiteral("elsewhere"), QStringLiteral("held"));
    elsewhere.sourceId = 2;
    searchWith(
        {{HSTSearchType, {held, embargoed}}, {DSSSearchType, {plate, elsewhere}}, {LocalSearchType, {}}});
    ArchiveResultModel* model = pane->resultModel();
    auto sourceRow = [&](const QString& name) {
        for (int i = 0; i < model->rowCount(); ++i)
            if (model->row(i).name == name)
                return i;
        return -1;
    };
    const int dataIdColumn = ArchiveResultModel::columnOfIdentifier("dataId");
    const QColor link = QGuiApplication::palette().color(QPalette::Link);
    auto colour = [&](int row) {
        return model->index(row, 1).data(Qt::ForegroundRole).value<QBrush>().color();
    };

    const int h = sourceRow("held");
    EXPECT_TRUE(model->existsInLibrary(h));
    EXPECT_EQ(colour(h), link);
    EXPECT_FALSE(model->index(h, 0).data(Qt::DecorationRole).isNull());
    EXPECT_EQ(model->index(h, 0).data(Qt::ToolTipRole).toString(), QStringLiteral("Show in library"));

    const int e = sourceRow("embargoed");
    EXPECT_EQ(colour(e), QColor(Qt::red));
    EXPECT_EQ(model->index(e, 1).data(Qt::ToolTipRole).toString(),
              QStringLiteral("Under proprietary period"));
    EXPECT_EQ(model->index(e, 0).data(Qt::ToolTipRole).toString(), QStringLiteral("Preview available"));

    EXPECT_FALSE(model->existsInLibrary(sourceRow("elsewhere")));
    const int p = sourceRow("plate");
    EXPECT_TRUE(model->index(p, 0).data(Qt::DecorationRole).isNull());
    EXPECT_EQ(model->text(p, dataIdColumn), QString());
    EXPECT_EQ(model->text(p, ArchiveResultModel::columnOfIdentifier("sourceId")), QStringLiteral("DSS"));
    model->setShowsDSSDataId(true); // an alternate launch
    EXPECT_EQ(model->text(p, dataIdColumn), QStringLiteral("0123abcd"));
}

TEST_F(ArchiveSearchFixture, LabelCountsShownAndSelectedRows) {
    EXPECT_EQ(pane->selectionLabel()->text(), QStringLiteral("no items"));
    searchWith({{DSSSearchType, {resultRow(DSSSearchType, "one", "1")}},
                {LocalSearchType, {}},
                {HSTSearchType, {}}});
    EXPECT_EQ(pane->selectionLabel()->text(), QStringLiteral("1 item"));
    selectRows({0});
    EXPECT_EQ(pane->selectionLabel()->text(), QStringLiteral("1 of 1 selected"));

    std::vector<ArchiveRow> twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back(resultRow(HSTSearchType, QString::number(i), QStringLiteral("h%1").arg(i)));
    pane->radiusTextField()->setText(QStringLiteral("11"));
    pane->searchArchives();
    source(HSTSearchType).answer(twelve);
    source(DSSSearchType).answer(std::vector<ArchiveRow>{});
    source(LocalSearchType).answer(std::vector<ArchiveRow>{});
    drain();
    EXPECT_EQ(pane->selectionLabel()->text(), QStringLiteral("12 items"));
    selectRows({0, 4, 7});
    EXPECT_EQ(pane->selectionLabel()->text(), QStringLiteral("3 of 12 selected"));
}

TEST_F(ArchiveSearchFixture, SelectionTellsTheInspectorAndThePreviewAndGuardsTheImport) {
    libraryImage(6, QStringLiteral("held"));
    ArchiveRow held = resultRow(HSTSearchType, QStringLiteral("held"), QStringLiteral("held"), utc(2021));
    held.sourceId = 6;
    ArchiveRow fresh = resultRow(HSTSearchType, QStringLiteral("fresh"), QStringLiteral("fresh"), utc(2022));
    fresh.sourceId = 6;
    fresh.previewURL = QStringLiteral("https://example.org/x/../fresh.jpg");
    ArchiveRow twin = fresh; // the same image found again: another row, the same preview file
    twin.uuid = QStringLiteral("twin");
    twin.exposureDate = utc(2020);
    searchWith({{HSTSearchType, {held, fresh, twin}}, {LocalSearchType, {}}, {DSSSearchType, {}}});
    ASSERT_EQ(shownNames(), (QStringList{"fresh", "held", "fresh"}));

    BusRecorder bus;
    selectRows({0});
    auto previews = bus.named(n::WillPreviewURLNotification);
    ASSERT_EQ(previews.size(), 1u);
    const QString key = hash::sha1String(QByteArrayLiteral("6/fresh"));
    EXPECT_EQ(document::UUIDFromNotification(previews.back()), key);
    EXPECT_EQ(document::URLFromNotification(previews.back()), QUrl(*fresh.previewURL));
    EXPECT_EQ(VOSearchViewController::previewKey(twin), key);
    auto selections = bus.named(n::DidSelectImageSearchItemsNotification);
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(document::DictionariesFromNotification(selections.back()).value(0).toMap().value("uuid"),
              fresh.uuid);
    EXPECT_TRUE(pane->importButton()->isEnabled());

    // Two rows, one of them in the library: neither key nor address, and no import.
    selectRows({0, 1});
    previews = bus.named(n::WillPreviewURLNotification);
    EXPECT_TRUE(document::UUIDFromNotification(previews.back()).isEmpty());
    EXPECT_TRUE(document::URLFromNotification(previews.back()).isEmpty());
    EXPECT_EQ(
        document::DictionariesFromNotification(bus.named(n::DidSelectImageSearchItemsNotification).back())
            .size(),
        2);
    EXPECT_FALSE(pane->importButton()->isEnabled());

    // The import gets the rows in table order.
    selectRows({0, 2});
    ASSERT_TRUE(pane->importButton()->isEnabled());
    pane->importButton()->click();
    ASSERT_EQ(imports.size(), 1u);
    ASSERT_EQ(imports[0].rows.size(), 2u);
    EXPECT_EQ(imports[0].rows[0].uuid, fresh.uuid);
    EXPECT_EQ(imports[0].rows[1].uuid, twin.uuid);
    EXPECT_EQ(imports[0].searchText, pane->searchField()->text());
    EXPECT_TRUE(imports[0].albumUUID.isEmpty());
    EXPECT_FALSE(pane->importButton()->isEnabled()); // until the batch ends
    pane->importFinished();

    // A download brings the selected image into the library: the re-selection keeps the rows
    // and their position, and the Import button now stays off.
    ASSERT_TRUE(pane->importButton()->isEnabled());
    libraryImage(6, QStringLiteral("fresh"));
    document->post(
        document::events::DidDownloadURL{QString(), QUrl::fromLocalFile(QStringLiteral("/tmp/fresh.fits"))},
        pane);
    drain();
    EXPECT_EQ(pane->tableView()->selectionModel()->selectedRows().size(), 2);
    EXPECT_TRUE(pane->resultModel()->existsInLibrary(1));
    EXPECT_FALSE(pane->importButton()->isEnabled());
}

TEST_F(ArchiveSearchFixture, ShowInLibrarySelectsTheVersionAndItsAlbumIfAny) {
    nl::test::LibraryBuilder builder(context);
    auto album = builder.album(QStringLiteral("Andromeda"));
    auto inAlbum = libraryImage(6, QStringLiteral("in-album"), album->implicitStack());
    auto loose = libraryImage(6, QStringLiteral("loose"));
    ArchiveRow a = resultRow(HSTSearchType, "a", "in-album", utc(2022));
    ArchiveRow b = resultRow(HSTSearchType, "b", "loose", utc(2021));
    searchWith({{HSTSearchType, {a, b}}, {LocalSearchType, {}}, {DSSSearchType, {}}});
    const struct {
        int row;
        std::shared_ptr<MOVersion> version;
        QString folder; // empty: no folder selected
    } cases[] = {{0, inAlbum, album->uuid()}, {1, loose, QString()}};
    for (const auto& c : cases) {
        window->setPersona(Persona::ImageSearch);
        BusRecorder bus;
        QTest::mouseClick(
            pane->tableView()->viewport(), Qt::LeftButton, {},
            pane->tableView()->visualRect(pane->tableView()->model()->index(c.row, 0)).center());
        drain();
        const auto folders = bus.named(n::WillSelectFolderNotification);
        if (c.folder.isEmpty()) {
            EXPECT_TRUE(folders.empty()) << c.row;
        } else {
            ASSERT_EQ(folders.size(), 1u);
            EXPECT_EQ(document::FolderFromNotification(folders[0])->uuid(), c.folder);
        }
        const auto versions = bus.named(n::WillSelectVersionsNotification);
        ASSERT_EQ(versions.size(), 1u) << c.row;
        EXPECT_EQ(document::test::uuidsIn(versions[0]), QStringList{c.version->uuid()});
        EXPECT_EQ(window->persona(), Persona::Library);
    }
}

// The identities are kept between reloads: every change to the library's masters must show in
// the next answer, and only then is the fetch made again.
TEST_F(ArchiveSearchFixture, KeptLibraryIdentitiesFollowEachChangeOfTheMasters) {
    LibraryIdentities identities;
    auto a = libraryImage(6, QStringLiteral("a"));
    std::shared_ptr<MOVersion> b;
    using Set = ArchiveIdentities;
    EXPECT_EQ(identities.of(context), (Set{{6, "a"}}));
    const struct {
        const char* change;
        std::function<void()> apply;
        Set expected;
    } steps[] = {
        {"another image imported", [&] { b = libraryImage(2, QStringLiteral("b")); }, {{6, "a"}, {2, "b"}}},
        {"saved", [&] { ASSERT_TRUE(context->save()); }, {{6, "a"}, {2, "b"}}},
        {"data identifier edited",
         [&] { a->master()->setDataId(QStringLiteral("c")); },
         {{6, "c"}, {2, "b"}}},
        {"archive number edited", [&] { a->master()->setSourceId(7); }, {{7, "c"}, {2, "b"}}},
        {"master deleted", [&] { context->deleteObject(b->master()); }, {{7, "c"}}},
        {"rendered stack (never a result row)", [&] { libraryImage(1, QStringLiteral("d")); }, {{7, "c"}}},
        {"unsaved changes rolled back", [&] { context->rollback(); }, {{6, "a"}, {2, "b"}}},
    };
    for (const auto& step : steps) {
        step.apply();
        EXPECT_EQ(identities.of(context), step.expected) << step.change;
    }
    EXPECT_TRUE(identities.of(nullptr).isEmpty());
}

TEST_F(ArchiveSearchFixture, MembershipFollowsTheLibraryBetweenAndWithoutReloads) {
    auto heldVersion = libraryImage(6, QStringLiteral("held"));
    type(coordinates);
    pane->searchArchives();
    source(HSTSearchType)
        .answer(std::vector{resultRow(HSTSearchType, "held", "held", utc(2023)),
                            resultRow(HSTSearchType, "fresh", "fresh", utc(2022)),
                            resultRow(HSTSearchType, "later", "later", utc(2021))});
    drain();
    ArchiveResultModel* model = pane->resultModel();
    auto inLibrary = [&] {
        QStringList names;
        for (int i = 0; i < model->rowCount(); ++i)
            if (model->existsInLibrary(i))
                names << *model->row(i).name;
        names.sort();
        return names;
    };
    ASSERT_EQ(inLibrary(), QStringList{"held"});

    // Changes between two reloads: the next source's batch, then the completion.
    libraryImage(6, QStringLiteral("fresh"));
    source(DSSSearchType).answer(std::vector{resultRow(DSSSearchType, "plate", "p")});
    drain();
    EXPECT_EQ(inLibrary(), (QStringList{"fresh", "held"}));
    context->deleteObject(heldVersion->master());
    source(LocalSearchType).answer(std::vector<ArchiveRow>{});
    drain();
    ASSERT_FALSE(source(HSTSearchType).isWaiting());
    EXPECT_EQ(inLibrary(), QStringList{"fresh"});

    // A change while the rows are shown, with no reload: the column and the Import button follow.
    selectRows({2}); // "later"
    ASSERT_EQ(*pane->filteredResults()[2].name, QStringLiteral("later"));
    ASSERT_TRUE(pane->importButton()->isEnabled());
    libraryImage(6, QStringLiteral("later"));
    drain();
    EXPECT_EQ(inLibrary(), (QStringList{"fresh", "later"}));
    EXPECT_FALSE(pane->importButton()->isEnabled());
    const int later = pane->tableView()->selectionModel()->selectedRows().value(0).row();
    const QModelIndex shown = pane->tableView()->model()->index(later, 1);
    EXPECT_EQ(shown.data(Qt::ForegroundRole).value<QBrush>().color(),
              QGuiApplication::palette().color(QPalette::Link));
}

TEST_F(ArchiveSearchFixture, AddToAlbumFollowsTheSelectedFolder) {
    nl::test::LibraryBuilder builder(context);
    auto album = builder.album(QStringLiteral("M 31"));
    window->setSelectedFolder(album);
    document->post(document::events::DidSelectFolder{document::uuidOf(album)}, nullptr);
    drain();
    EXPECT_TRUE(pane->addToAlbum()->isEnabled());
    EXPECT_EQ(pane->addToAlbum()->text(), QStringLiteral("Add to album \u201cM 31\u201d"));
    pane->addToAlbum()->setChecked(true);
    searchWith(
        {{HSTSearchType, {resultRow(HSTSearchType, "x", "x")}}, {LocalSearchType, {}}, {DSSSearchType, {}}});
    selectRows({0});
    pane->importImages();
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].albumUUID, album->uuid());

    document->post(document::events::DidSelectFolder{QString()}, nullptr);
    drain();
    EXPECT_FALSE(pane->addToAlbum()->isEnabled());
    EXPECT_EQ(pane->addToAlbum()->text(), QStringLiteral("Add to album"));
    EXPECT_TRUE(pane->addToAlbum()->isChecked()); // as the user left it
}

TEST_F(ArchiveSearchFixture, RestorableStateComesBackCheckedAndSearchesNothing) {
    QSignalSpy changes(window, &app::LibraryWindow::restorableStateChanged);
    pane->clickColumn(QStringLiteral("name"));
    EXPECT_EQ(changes.count(), 1);
    pane->archiveViewController()->selectNoneSpaceBased()->click();
    EXPECT_EQ(changes.count(), 2);
    QVariantMap coder;
    pane->encodeRestorableState(coder);
    const QVariantMap saved = coder.value(QStringLiteral("VOSearchViewController")).toMap();
    EXPECT_EQ(saved.value("imageSearchType").toULongLong(), 32759u & ~0x660u);
    EXPECT_EQ(saved.value("sortColumnIdentifier").toString(), QStringLiteral("name"));
    EXPECT_EQ(saved.value("sortDirection").toBool(), true);
    EXPECT_EQ(saved.value("searchRadius").toDouble(), 10.0);

    const struct {
        QVariantMap state;
        std::uint64_t mask;
        QString radius, column;
        bool ascending;
    } cases[] = {
        {{{"imageSearchType", 0x661},
          {"searchRadius", 30.0},
          {"sortColumnIdentifier", "dec"},
          {"sortDirection", false}},
         0x661,
         "30",
         "dec",
         false},
        {{{"imageSearchType", "123"},
          {"searchRadius", -5.0},
          {"sortColumnIdentifier", "bogus"},
          {"sortDirection", "yes"}},
         32759,
         "10",
         "date",
         false},
        {{{"imageSearchType", 1.5}, {"searchRadius", "20"}, {"sortColumnIdentifier", 3}},
         32759,
         "10",
         "date",
         false},
    };
    for (const auto& c : cases) {
        auto other = std::make_unique<VOSearchViewController>(app::PaneContext(document, window));
        const std::unique_ptr<QWidget> otherView(other->view());
        other->restoreState({{QStringLiteral("VOSearchViewController"), c.state}});
        EXPECT_EQ(other->imageSearchType(), c.mask);
        EXPECT_EQ(other->archiveViewController()->imageSearchType(), c.mask);
        EXPECT_EQ(other->radiusTextField()->text(), c.radius);
        EXPECT_EQ(other->sortColumnIdentifier(), c.column);
        EXPECT_EQ(other->sortDirection(), c.ascending);
        EXPECT_EQ(other->tableView()->horizontalHeader()->sortIndicatorSection(),
                  ArchiveResultModel::columnOfIdentifier(c.column));
        other->removeObservers();
    }
    for (const auto& s : sources)
        EXPECT_EQ(s->searches, 0);
}

TEST(ArchiveChooser, GroupButtonsFollowTheBoxesAndTellEachChangeOnce) {
    VOArchiveViewController chooser;
    QSignalSpy told(&chooser, &VOArchiveViewController::changedImageSearchType);
    chooser.setImageSearchType(32759);
    for (QCheckBox* box : chooser.archiveCheckBoxes())
        EXPECT_TRUE(box->isChecked()) << box->text().toStdString();
    EXPECT_FALSE(chooser.selectAllGroundBased()->isEnabled());
    EXPECT_FALSE(chooser.selectAllSpaceBased()->isEnabled());
    EXPECT_TRUE(chooser.selectNoneGroundBased()->isEnabled());
    EXPECT_TRUE(chooser.selectNoneSpaceBased()->isEnabled());

    chooser.selectNoneGroundBased()->click();
    ASSERT_EQ(told.count(), 1);
    EXPECT_EQ(told.back().value(0).toULongLong(), 0x661u);
    EXPECT_EQ(chooser.imageSearchType(), 0x661u);
    EXPECT_FALSE(chooser.selectNoneGroundBased()->isEnabled());
    EXPECT_TRUE(chooser.selectAllGroundBased()->isEnabled());

    chooser.checkBoxWithTag(0)->click(); // the library
    ASSERT_EQ(told.count(), 2);
    EXPECT_EQ(told.back().value(0).toULongLong(), 0x660u);
    EXPECT_FALSE(chooser.selectNoneGroundBased()->isEnabled());
    EXPECT_TRUE(chooser.selectAllGroundBased()->isEnabled());
    EXPECT_FALSE(chooser.selectAllSpaceBased()->isEnabled());
    EXPECT_TRUE(chooser.selectNoneSpaceBased()->isEnabled());
}

TEST_F(ArchiveSearchFixture, TheArchiveChooserGoesWithItsPaneWhetherShownOrNot) {
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "chooser shown once" : "chooser never shown");
        auto pane = std::make_unique<VOSearchViewController>(app::PaneContext(document, window));
        const std::unique_ptr<QWidget> paneView(pane->view());
        if (shown)
            pane->showArchiveChooser(); // the popover's frame takes the chooser's view
        QPointer<QWidget> chooser = pane->archiveViewController()->view();
        ASSERT_TRUE(chooser);
        pane.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(chooser);
    }
}

TEST_F(ArchiveSearchFixture, ChooserDisablesUnconfiguredArchivesAndItsChangeSearchesAgain) {
    type(coordinates);
    pane->showArchiveChooser();
    auto* chooser = pane->archiveViewController();
    EXPECT_TRUE(chooser->checkBoxWithTag(1)->isEnabled());   // DSS
    EXPECT_TRUE(chooser->checkBoxWithTag(1)->isChecked());
    EXPECT_FALSE(chooser->checkBoxWithTag(14)->isEnabled()); // ZTF, not configured
    EXPECT_FALSE(chooser->checkBoxWithTag(2)->isEnabled());  // SDSS, no source at all
    // An archive that is off shows unticked, and says which setting turns it on.
    EXPECT_FALSE(chooser->checkBoxWithTag(14)->isChecked());
    EXPECT_FALSE(chooser->checkBoxWithTag(2)->isChecked());
    EXPECT_TRUE(chooser->checkBoxWithTag(14)->toolTip().contains(QStringLiteral("NLArchiveZTFURL")));
    chooser->checkBoxWithTag(5)->click(); // HST off
    drain();
    // The choice of the archives that are off is kept for when they are on.
    EXPECT_EQ(pane->imageSearchType(), 32759u & ~32u);
    EXPECT_EQ(source(DSSSearchType).searches, 1);
    EXPECT_EQ(source(HSTSearchType).searches, 0);
    // The note names the archives that are off and the settings that turn them on.
    EXPECT_TRUE(pane->archivesOffLabel()->isVisibleTo(pane->view()));
    const QString note = pane->archivesOffLabel()->text();
    EXPECT_TRUE(note.startsWith(QStringLiteral("Off: "))) << note.toStdString();
    for (const char* named : {"ZTF", "NLArchiveZTFURL", "SDSS", "NLArchiveSDSSURL"})
        EXPECT_TRUE(note.contains(QLatin1String(named))) << named;
    EXPECT_FALSE(note.contains(QStringLiteral("NLArchiveDSSURL")));

    // With no archive configured the pane says that only the library is searched.
    VOSearchOptions libraryOnly;
    libraryOnly.makeImageSearch = [](const graph::ContextPtr&) {
        return std::make_unique<ImageSearch>(std::vector<std::shared_ptr<ImageSearchDataSource>>{
            std::make_shared<ManualSource>(LocalSearchType),
            std::make_shared<ManualSource>(DSSSearchType, false)});
    };
    VOSearchViewController bare(app::PaneContext(document, window), libraryOnly);
    std::unique_ptr<QWidget> bareView(bare.view());
    bare.imageSearch();
    EXPECT_TRUE(bare.archivesOffLabel()->isVisibleTo(bare.view()));
    EXPECT_TRUE(bare.archivesOffLabel()->text().startsWith(QStringLiteral("No archive is configured")));
    EXPECT_TRUE(bare.archivesOffLabel()->text().contains(QStringLiteral("NLArchiveDSSURL")));
    bare.removeObservers();
}

TEST_F(ArchiveSearchFixture, WithoutSettingsEveryArchiveIsOnAndBothLookUpsWork) {
    VOSearchOptions options;
    options.catalogs = &noCatalogs;
    options.makeImageSearch = &archive_ui::makeImageSearch;
    VOSearchViewController fresh(app::PaneContext(document, window), options);
    std::unique_ptr<QWidget> freshView(fresh.view());
    EXPECT_EQ(fresh.imageSearch()->availableImageSearchTypes(), defaultImageSearchTypes());
    for (QCheckBox* box : fresh.archiveViewController()->archiveCheckBoxes()) {
        EXPECT_TRUE(box->isEnabled()) << box->text().toStdString();
        EXPECT_TRUE(box->isChecked()) << box->text().toStdString();
    }
    EXPECT_FALSE(fresh.archivesOffLabel()->isVisibleTo(fresh.view()));
    fresh.searchField()->setText(QStringLiteral("M 31"));
    fresh.searchHints();
    EXPECT_TRUE(fresh.simbadButton()->isEnabled());
    EXPECT_TRUE(fresh.nedButton()->isEnabled());
    fresh.removeObservers();
}

TEST_F(ArchiveSearchFixture, ALookUpThatIsOffIsDisabledAndSaysWhichSettingTurnsItOn) {
    simbad = nullptr; // no SIMBAD address
    VOSearchOptions options;
    options.catalogs = &noCatalogs;
    VOSearchViewController bare(app::PaneContext(document, window), options);
    std::unique_ptr<QWidget> bareView(bare.view());
    for (const char* text : {"", "M 31"}) {
        SCOPED_TRACE(text);
        bare.searchField()->setText(QString::fromLatin1(text));
        bare.searchHints();
        EXPECT_FALSE(bare.simbadButton()->isEnabled());
        EXPECT_TRUE(bare.simbadButton()->toolTip().contains(QStringLiteral("NLArchiveSIMBADURL")));
        EXPECT_EQ(bare.nedButton()->isEnabled(), *text != 0);
        EXPECT_FALSE(bare.nedButton()->toolTip().contains(QStringLiteral("NLArchiveNEDURL")));
    }
    bare.removeObservers();
}

TEST_F(ArchiveSearchFixture, AnImportedImageShowsOnceAndALibraryRowLinksToItsOwnVersion) {
    // A file of the library with two versions of its master, and an image imported from DSS.
    nl::test::LibraryBuilder builder(context);
    auto master = builder.master();
    master->setDataId(QStringLiteral("m31.fits"));
    builder.version(nullptr, 1, master);
    auto second = builder.version(nullptr, 2, master);
    auto imported = libraryImage(2, QStringLiteral("dss-1"));
    auto libraryRow = [](const std::shared_ptr<MOVersion>& version, std::int64_t sourceId,
                         const QString& dataId, const QDateTime& date) {
        ArchiveRow row = ArchiveRow::stamped(LocalSearchType);
        row.uuid = version->uuid();
        row.sourceId = sourceId;
        row.dataId = dataId;
        row.name = QStringLiteral("library %1").arg(dataId);
        row.exposureDate = date;
        return row;
    };
    searchWith({{LocalSearchType,
                 {libraryRow(second, 0, QStringLiteral("m31.fits"), utc(2019)),
                  libraryRow(imported, 2, QStringLiteral("dss-1"), utc(2021))}},
                {DSSSearchType,
                 {resultRow(DSSSearchType, QStringLiteral("POSS2 Red"), QStringLiteral("dss-1"), utc(2020))}},
                {HSTSearchType, {}}});
    // The imported image once, as its archive row; the library's own file as its version.
    ASSERT_EQ(shownNames(), (QStringList{"POSS2 Red", "library m31.fits"}));
    for (int row : {0, 1})
        EXPECT_TRUE(
            pane->tableView()->model()->index(row, 0).data(ArchiveResultModel::InLibraryRole).toBool())
            << row;
    selectRows({1});
    EXPECT_FALSE(pane->importButton()->isEnabled());

    // The library row's arrow selects that very version, not another of its master.
    BusRecorder bus;
    QTest::mouseClick(pane->tableView()->viewport(), Qt::LeftButton, {},
                      pane->tableView()->visualRect(pane->tableView()->model()->index(1, 0)).center());
    drain();
    const auto versions = bus.named(n::WillSelectVersionsNotification);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(document::test::uuidsIn(versions[0]), QStringList{second->uuid()});
}

TEST_F(ArchiveSearchFixture, ANewSearchLeavesThePreviewAndTheUsersCancelIsNoWarning) {
    ArchiveRow a = resultRow(DSSSearchType, QStringLiteral("a"), QStringLiteral("a"), utc(2020));
    a.previewURL = QStringLiteral("https://example.org/a.jpg");
    searchWith({{DSSSearchType, {a}}, {LocalSearchType, {}}, {HSTSearchType, {}}});
    selectRows({0});
    BusRecorder bus;
    pane->radiusTextField()->setText(QStringLiteral("20"));
    pane->searchArchives();
    drain();
    const auto previews = bus.named(n::WillPreviewURLNotification);
    ASSERT_FALSE(previews.empty());
    EXPECT_TRUE(document::UUIDFromNotification(previews.back()).isEmpty());
    EXPECT_TRUE(document::URLFromNotification(previews.back()).isEmpty());

    // The user cancels: every source ends with the cancellation, and nothing is a warning.
    pane->cancelSearch();
    for (std::uint64_t bit : {LocalSearchType, DSSSearchType, HSTSearchType})
        source(bit).answer(fail(Error::cancelled()));
    drain();
    EXPECT_FALSE(pane->warningButton()->isVisibleTo(pane->view()));

    // A failure beside a cancellation is one, named by its archive.
    pane->radiusTextField()->setText(QStringLiteral("30"));
    pane->searchArchives();
    source(LocalSearchType).answer(std::vector<ArchiveRow>{});
    source(DSSSearchType)
        .answer(fail(Error::url(Error::badServerResponse, QStringLiteral("DSS: the server answered 500"))));
    source(HSTSearchType).answer(fail(Error::cancelled()));
    drain();
    EXPECT_TRUE(pane->warningButton()->isVisibleTo(pane->view()));
    EXPECT_EQ(pane->warningMessage(), "DSS: the server answered 500");
}

TEST_F(ArchiveSearchFixture, HintsComeBackOnAClickIntoTheFieldAndGoOnAClickBesideTheTable) {
    pane->view()->resize(900, 600);
    type(coordinates);
    ASSERT_TRUE(pane->hintsView()->isVisibleTo(pane->view()));
    QTest::mouseClick(pane->hintsView(), Qt::LeftButton, {}, QPoint(1, pane->hintsView()->height() - 1));
    EXPECT_FALSE(pane->hintsView()->isVisibleTo(pane->view()));
    pane->searchField()->setFocus();
    QTest::mouseClick(pane->searchField(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(pane->hintsView()->isVisibleTo(pane->view()));

    type(QString());
    QTest::mouseClick(pane->searchField(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(pane->hintsView()->isVisibleTo(pane->view()));
}

TEST_F(ArchiveSearchFixture, TeardownEndsTheLookUpsAndTheSearch) {
    pane->removeObservers();
    EXPECT_EQ(simbad->resets, 1);
    EXPECT_EQ(ned->resets, 1);
}

} // namespace
} // namespace nl::archive::test
