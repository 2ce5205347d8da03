// The small shared views: recent searches, the reloading table, the collection view's space bar,
// the popover's text size, the label dot of rows and file previews.

#include "widgets/FilePreview.h"
#include "widgets/FilesPanel.h"
#include "widgets/NLAPopover.h"
#include "widgets/NLASearchField.h"
#include "widgets/SharedViews.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

namespace nl {
namespace {

TEST(SearchField, RecentSearchesMoveToTheFrontWithoutDuplicates) {
    NLASearchField field;
    field.updateRecentSearches(); // empty text: nothing
    EXPECT_TRUE(field.recentSearches().isEmpty());
    for (const char* text : {"M31", "NGC 7000", "M31"}) {
        field.setText(text);
        field.updateRecentSearches();
    }
    EXPECT_EQ(field.recentSearches(), QStringList({"M31", "NGC 7000"}));
}

TEST(SearchField, MenuTemplateAndWhatItShows) {
    QMenu menu;
    menu.addAction("first");
    NLASearchField::insertRecentSearchesMenuTemplate(menu, 0);
    const QList<QAction*> items = menu.actions();
    ASSERT_EQ(items.size(), 6);
    EXPECT_EQ(items[0]->data().toInt(), NLASearchField::NoRecentsTag);
    EXPECT_EQ(items[1]->data().toInt(), NLASearchField::RecentsTitleTag);
    EXPECT_EQ(items[2]->data().toInt(), NLASearchField::RecentItemsTag);
    EXPECT_TRUE(items[3]->isSeparator());
    EXPECT_EQ(items[4]->data().toInt(), NLASearchField::ClearTag);
    EXPECT_EQ(items[5]->text(), QStringLiteral("first"));

    NLASearchField field;
    field.setupRecentSearchesMenu();
    QMenu empty;
    field.populateSearchMenu(empty);
    ASSERT_EQ(empty.actions().size(), 1);
    EXPECT_EQ(empty.actions()[0]->text(), QStringLiteral("No Recent Searches"));

    field.setRecentSearches({"M42", "M45"});
    QMenu shown;
    field.populateSearchMenu(shown);
    QStringList texts;
    for (QAction* action : shown.actions()) {
        texts << (action->isSeparator() && action->text().isEmpty() ? QStringLiteral("-") : action->text());
    }
    EXPECT_EQ(texts, QStringList({"Recent Searches", "M42", "M45", "-", "Clear"}));
    shown.actions().last()->trigger();
    EXPECT_TRUE(field.recentSearches().isEmpty());
}

// A folder panel's typed name names a folder that is not there (the panel's accept button is
// then off): relative to the folder shown, absolute, or from home; nothing for an empty field, an
// item that is there, or several quoted names.
TEST(SharedViews, ATypedFolderThatIsNotThereIsNamed) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("there")));
    const QString shown = dir.path();
    const struct {
        QString typed, missing;
    } cases[] = {
        {"new", shown + "/new"},
        {" new/sub ", shown + "/new/sub"},
        {"there/../other", shown + "/other"},
        {shown + "/abs", shown + "/abs"},
        {"~/nl-no-such-folder", QDir::homePath() + "/nl-no-such-folder"},
        {"", ""},
        {"there", ""},
        {"\"a\" \"b\"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(missingTypedFolder(shown, c.typed), c.missing) << c.typed.toStdString();
}

// A save panel suggests a name it hands back as it is: "/", control characters and quotation
// marks (which its field reads as around several names) become "_".
TEST(SharedViews, SavePanelNamesKeepNoCharacterThePanelReadsOtherwise) {
    EXPECT_EQ(savePanelFileName(QStringLiteral("Copy 2 of Renamed 'v' \"q\" é/x.pdf")),
              QStringLiteral("Copy 2 of Renamed 'v' _q_ é_x.pdf"));
    EXPECT_EQ(savePanelFileName(QStringLiteral("a\tb.mov")), QStringLiteral("a_b.mov"));
    EXPECT_EQ(savePanelFileName(QStringLiteral("M 31.png")), QStringLiteral("M 31.png"));
}

TEST(SharedViews, TableReportsReloadingOnlyWhileItReloads) {
    TableView table;
    QStringListModel model({"a", "b"});
    table.setModel(&model);
    std::vector<bool> seen;
    QObject::connect(&model, &QAbstractItemModel::modelReset, &table,
                     [&] { seen.push_back(table.reloading()); });
    QObject::connect(&model, &QAbstractItemModel::modelAboutToBeReset, &table,
                     [&] { seen.push_back(table.reloading()); });
    model.setStringList({"c"});
    EXPECT_FALSE(table.reloading());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0] || seen[1]);
    table.reloadData();
    EXPECT_FALSE(table.reloading());
}

TEST(SharedViews, SpaceAsksForQuickLookOnlyWithOneSelectedItem) {
    NLACollectionView view;
    QStringListModel model({"a", "b", "c"});
    view.setModel(&model);
    QSignalSpy quickLooks(&view, &NLACollectionView::quickLook);
    view.selectionModel()->select(model.index(0), QItemSelectionModel::Select);
    QTest::keyClick(&view, Qt::Key_Space, Qt::NoModifier);
    EXPECT_EQ(quickLooks.count(), 1);
    view.selectionModel()->select(model.index(1), QItemSelectionModel::Select);
    QTest::keyClick(&view, Qt::Key_Space, Qt::NoModifier);
    EXPECT_EQ(quickLooks.count(), 1); // two selected: an ordinary key
}

TEST(SharedViews, PopoverTextFieldGrowsByTheMarginRule) {
    const QFont font = QApplication::font();
    EXPECT_EQ(NLAPopover::textFieldSize(QString(), font, 300), QSizeF(0, 0));
    const QSizeF shortText = NLAPopover::textFieldSize(QStringLiteral("Hi"), font, 300);
    const QSizeF longText =
        NLAPopover::textFieldSize(QString(200, QLatin1Char('x')).replace(10, 1, " "), font, 300);
    // W = (25 / (2 + w) + 1) · w: the margin tends to 25 points and the width stays near the limit.
    EXPECT_GT(shortText.width(), 0);
    EXPECT_LE(longText.width(), 300 + 25);
    EXPECT_GT(longText.height(), shortText.height()); // wrapped onto more lines

    QWidget anchor;
    anchor.resize(100, 100);
    anchor.show();
    NLAPopover* popover = NLAPopover::showRelativeToRect(QRect(10, 10, 20, 20), &anchor, Qt::BottomEdge,
                                                         QStringLiteral("A warning"), Qt::yellow, 200);
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isVisible());
    EXPECT_TRUE(popover->windowFlags() & Qt::Popup);
    EXPECT_EQ(popover->contentView()->backgroundColor(), QColor(Qt::yellow));
    EXPECT_EQ(popover->textField()->geometry().topLeft(), QPoint(4, 4));
    popover->close();
}

TEST(SharedViews, APopoverMovesWithTheWindowOfItsView) {
    QWidget window;
    window.setGeometry(100, 100, 300, 200);
    auto* view = new QWidget(&window);
    view->setGeometry(20, 30, 100, 50);
    window.show();
    QPointer<NLAPopover> popover = NLAPopover::showRelativeToRect(QRect(10, 10, 20, 20), view, Qt::BottomEdge,
                                                                  QStringLiteral("A warning"), 200);
    ASSERT_TRUE(popover);
    const QPoint before = popover->pos();
    window.move(window.pos() + QPoint(60, 35));
    QCoreApplication::processEvents();
    EXPECT_EQ(popover->pos(), before + QPoint(60, 35));
    popover->close();
    QCoreApplication::processEvents();
    window.move(window.pos() + QPoint(10, 10)); // a closed popover is gone and follows nothing
}

// An owner may let a detachable popover go from inside the frame's own handler (Escape closes the
// frame, whose close tells the owner, which drops the popover): the frame that is still handling
// the key stays alive, hidden, until control is back in the event loop.
TEST(SharedViews, ADetachablePopoverDroppedInsideItsFramesKeyPressLeavesTheFrameUntilTheEventLoop) {
    QWidget owner;
    owner.resize(300, 200);
    owner.show();
    auto* popover = new DetachablePopover(QStringLiteral("Activity"), &owner);
    QPointer<QFrame> frame = popover->frame();
    QObject::connect(popover, &DetachablePopover::didClose, &owner, [&popover] {
        delete popover;
        popover = nullptr;
    });
    popover->showRelativeTo(nullptr);
    ASSERT_TRUE(frame && frame->isVisible());
    QTest::keyClick(frame.data(), Qt::Key_Escape);
    EXPECT_EQ(popover, nullptr);
    ASSERT_TRUE(frame) << "deleted inside its own key press";
    EXPECT_FALSE(frame->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(frame);
}

TEST(SharedViews, RowDotSitsAtTheRightAndCentred) {
    const QRectF dot = ColorLabelRowDelegate::dotRect(QRect(0, 0, 200, 24));
    EXPECT_EQ(dot, QRectF(171, 7, 9, 9));
    EXPECT_EQ(ColorLabelRowDelegate::dotRect(QRect(0, 40, 100, 17)), QRectF(71, 44, 9, 9));
}

// A row whose dot straddles the last, narrow column (the sidebar's count): on the selected row
// that column paints the selection over its part of the dot, so each cell draws its own part, and
// the dot gets a light ring there, so that a blue dot shows on the blue selection too.
TEST(SharedViews, RowDotShowsWholeOnTheSelectedRowAcrossColumns) {
    constexpr int LabelRole = Qt::UserRole + 7;
    const struct {
        const char* what;
        int label;
        QColor color;
    } cases[] = {{"red", 6, QColor(255, 59, 48)}, {"blue", 4, QColor(0, 122, 255)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QStandardItemModel model(2, 2);
        for (int row = 0; row < 2; ++row) {
            auto* name = new QStandardItem(QStringLiteral("Album %1").arg(row));
            name->setData(c.label, LabelRole);
            model.setItem(row, 0, name);
            model.setItem(row, 1, new QStandardItem(QString()));
        }
        QTreeView view;
        view.setModel(&model);
        view.setRootIsDecorated(false);
        view.setHeaderHidden(true);
        view.setItemDelegate(new ColorLabelRowDelegate(LabelRole, &view));
        view.header()->setStretchLastSection(false);
        view.header()->setSectionResizeMode(0, QHeaderView::Stretch);
        view.header()->setSectionResizeMode(1, QHeaderView::Fixed);
        view.header()->resizeSection(1, 24);
        QPalette palette = view.palette();
        palette.setColor(QPalette::Highlight, QColor(0, 122, 255));
        view.setPalette(palette);
        view.resize(200, 120);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.selectionModel()->select(model.index(0, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        const QImage shot = view.viewport()->grab().toImage();
        const qreal ratio = shot.devicePixelRatio();
        const auto pixel = [&](QPointF at) { return QColor(shot.pixel((at * ratio).toPoint())); };
        const auto near = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                       std::abs(a.blue() - b.blue()) <
                   40;
        };
        const auto dotOf = [&](int row) {
            const QRect rect =
                view.visualRect(model.index(row, 0)).united(view.visualRect(model.index(row, 1)));
            return ColorLabelRowDelegate::dotRect(
                QRect(0, rect.y(), view.viewport()->width(), rect.height()));
        };
        const QRectF dot = dotOf(0);
        ASSERT_GT(dot.right(), view.visualRect(model.index(0, 1)).left()) << "the dot straddles the columns";
        // The right part of the dot, inside the narrow column, and a light ring just outside it.
        const QColor inside = pixel(QPointF(dot.right() - 2.5, dot.center().y()));
        EXPECT_TRUE(near(inside, c.color)) << inside.name().toStdString();
        const QColor ring = pixel(QPointF(dot.right() + 1.25, dot.center().y()));
        EXPECT_GT(ring.red(), 150) << ring.name().toStdString() << ": a light ring on the selection";
        // An unselected row keeps its plain dot.
        const QColor plain = pixel(dotOf(1).center());
        EXPECT_TRUE(near(plain, c.color)) << plain.name().toStdString();
    }
}

TEST(SharedViews, PredicateRowsWidenTheirTextFields) {
    NLAPredicateEditorRowTemplate row;
    auto* narrow = new QLineEdit;
    narrow->setMinimumWidth(20);
    auto* box = new QWidget;
    auto* inner = new QLineEdit(box);
    auto* wide = new QLineEdit;
    wide->setMinimumWidth(200);
    row.setTemplateViews({narrow, box, wide});
    EXPECT_EQ(narrow->minimumWidth(), 80);
    EXPECT_EQ(inner->minimumWidth(), 80);
    EXPECT_EQ(wide->minimumWidth(), 200);
    EXPECT_EQ(row.templateViews().size(), 3);
}

TEST(SharedViews, CentringKeepsASmallDocumentInTheMiddle) {
    EXPECT_EQ(centeredBoundsOrigin(QRectF(5, 5, 300, 100), QSizeF(100, 400)), QPointF(-100, 5));
    EXPECT_EQ(centeredBoundsOrigin(QRectF(0, 0, 50, 50), QSizeF(100, 100)), QPointF(0, 0));
}

TEST(SharedViews, FilePreviewScalesImagesAndFallsBackToIcons) {
    QTemporaryDir dir;
    const QString png = dir.filePath("frame.png");
    QImage picture(400, 200, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(png));
    const QImage preview = imageWithPreviewOfFileAtPath(png, QSize(100, 100), false);
    EXPECT_EQ(preview.size(), QSize(100, 50));
    EXPECT_EQ(preview.pixelColor(50, 25).red(), 255);
    // Never magnified beyond the image.
    EXPECT_EQ(imageWithPreviewOfFileAtPath(png, QSize(1000, 1000), false).size(), QSize(400, 200));

    const QString text = dir.filePath("notes.txt");
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not an image");
    file.close();
    const QImage icon = imageWithPreviewOfFileAtPath(text, QSize(32, 32), false);
    EXPECT_LE(icon.width(), 32);
    EXPECT_TRUE(imageWithPreviewOfFileAtPath(QString(), QSize(32, 32), false).isNull());
}

// A files panel's name field read against the files there: quoted names are cut only where each
// piece is a file, so a name holding double quotes (and spaces after them) stays whole.
TEST(FilesPanel, NamesInTheFieldAreCutWhereEachIsAFile) {
    const QSet<QString> present{QStringLiteral("-odd \"quoted\" n\u00E4me \u00FC.txt"),
                                QStringLiteral("big50.bin"), QStringLiteral("a"), QStringLiteral("a\" \"b"),
                                QStringLiteral("plain name.txt")};
    const auto isFile = [&](const QString& name) { return present.contains(name); };
    struct Case {
        const char* text;
        std::optional<QStringList> names;
    };
    const Case cases[] = {
        {"\"-odd \"quoted\" n\u00E4me \u00FC.txt\" \"big50.bin\"",
         QStringList{QStringLiteral("-odd \"quoted\" n\u00E4me \u00FC.txt"), QStringLiteral("big50.bin")}},
        {"\"big50.bin\" \"-odd \"quoted\" n\u00E4me \u00FC.txt\"",
         QStringList{QStringLiteral("big50.bin"), QStringLiteral("-odd \"quoted\" n\u00E4me \u00FC.txt")}},
        {"-odd \"quoted\" n\u00E4me \u00FC.txt",
         QStringList{QStringLiteral("-odd \"quoted\" n\u00E4me \u00FC.txt")}},
        {"plain name.txt", QStringList{QStringLiteral("plain name.txt")}},
        {"  \"a\"   \"big50.bin\"  ", QStringList{QStringLiteral("a"), QStringLiteral("big50.bin")}},
        // "a" and then "b" is no cut (there is no b); the file `a" "b` is.
        {"\"a\" \"b\"", QStringList{QStringLiteral("a\" \"b")}},
        {"\"big50.bin\" \"missing.txt\"", std::nullopt},
        {"\"big50.bin\" \"big50.bin", std::nullopt},
        {"\"\" \"big50.bin\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilesPanel::namesInField(QString::fromUtf8(c.text), isFile), c.names) << c.text;
}

} // namespace
} // namespace nl
