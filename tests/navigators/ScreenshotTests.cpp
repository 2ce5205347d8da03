// The library tree beside the smart-album editor with two criteria rows, on a virtual X display
// (run by the navigators_screenshots test under xvfb-run): the group rows are drawn bold, and the
// editor shows two separate row bands, neither clipped.

#include "NavigatorTestSupport.h"
#include "app/CenterViewController.h"
#include "browser/GalleryViewController.h"
#include "model/MOSourceFolder.h"
#include "navigators/CriteriaEditor.h"
#include "navigators/SmartAlbumViewController.h"
#include "navigators/SourceFolderNavigatorViewController.h"
#include "support/Screenshots.h"
#include "widgets/SharedViews.h"

#include <QDir>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

namespace nl::navigators::test {
namespace {

class ScreenshotNavigators : public NavigatorFixture {};

// Columns of the rectangle (device pixels) holding at least one pixel unlike the background.
std::pair<int, int> inkColumns(const QImage& shot, const QRect& rect, const QColor& background) {
    // A blank rectangle returns {-1, -1}. One differing pixel is enough for a column, so the inner
    // loop stops there; first is set once while last moves on. Ink in columns 12 to 40 gives {12,
    // 40}, a width of last - first + 1 = 29.
    int first = -1;
    int last = -1;
    for (int x = rect.left(); x <= rect.right(); ++x)
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            if (shot.pixelColor(x, y) != background) {
                first = first < 0 ? x : first;
                last = x;
                break;
            }
    return {first, last};
}

using nl::test::inkIn;

TEST_F(ScreenshotNavigators, LibraryTreeBesideTheEditorWithTwoRows) {
    // On other platforms the test is skipped, since it measures what the X11 platform plugin
    // really draws.
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the navigators_screenshots test)";
    }
    auto orion = build().album(QStringLiteral("Orion"));
    build().album(QStringLiteral("M42"), 1, orion);
    build().loose(orion)->setName(QStringLiteral("M42 light"));
    window->applyAppearance(app::Appearance::Light);
    window->centerViewController()->emptinessForTesting = [] { return false; };
    window->setPersona(Persona::Library);
    QMainWindow* main = window->mainWindow();
    main->resize(1200, 760);
    window->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    navigator->reloadData();
    auto* gallery = qobject_cast<browser::GalleryViewController*>(window->galleryViewController());
    ASSERT_TRUE(gallery);
    auto* editor = qobject_cast<SmartAlbumViewController*>(gallery->smartAlbumEditor());
    ASSERT_TRUE(editor);
    editor->newSmartImageSearch({});
    // The new search starts with a row of its own, so one added row makes the two that the check
    // below asks for.
    editor->predicateEditor()->addRow();
    ASSERT_EQ(editor->predicateEditor()->numberOfRows(), 2);
    drain();
    // The picture is taken only once the window has stopped changing; earlier, the rows could
    // still be moving under the rectangles computed below.
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));

    const QImage shot = nl::test::screenshot(*main);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("library-tree-and-editor.png")));
    const qreal ratio = main->screen()->devicePixelRatio();
    // Maps a widget's rectangle to the window and then to the device pixels of the picture. At a
    // ratio of 2, a 100 by 30 rectangle at (10, 20) in the window becomes 200 by 60 at (20, 40).
    auto rectOf = [&](QWidget* widget, QRect local) {
        return QRect(widget->mapTo(main, local.topLeft()) * ratio, local.size() * ratio);
    };

    // The group rows' titles are as wide as bold text, not as regular text.
    OutlineView* outline = navigator->outlineView();
    QWidget* viewport = outline->viewport();
    const QColor background = viewport->palette().color(QPalette::Base);
    for (TreeNode* group : {navigator->systemNode(), navigator->albumsNode()}) {
        const QModelIndex index = indexOf(group);
        const QString title = index.data().toString();
        const auto [first, last] = inkColumns(shot, rectOf(viewport, outline->visualRect(index)), background);
        ASSERT_GE(first, 0) << title.toStdString() << " is drawn";
        QFont bold = outline->font();
        bold.setBold(true);
        const int regularWidth = QFontMetrics(outline->font()).tightBoundingRect(title).width();
        const int boldWidth = QFontMetrics(bold).tightBoundingRect(title).width();
        // Without a bold face that is wider than the regular one, the width could not tell the two
        // apart.
        ASSERT_GT(boldWidth, regularWidth);
        // The ink is divided by the ratio to get back to the units of QFontMetrics, then compared
        // with the midpoint. If regular text is 60 wide and bold 66, the drawn title must be wider
        // than 63.
        EXPECT_GT((last - first + 1) / ratio, (regularWidth + boldWidth) / 2.0) << title.toStdString();
    }
    // An ordinary row is not bold: the same measure stays below.
    {
        const QModelIndex index = indexOf(node(orion));
        const QString title = index.data().toString();
        QFont bold = outline->font();
        bold.setBold(true);
        const QRect text = outline->visualRect(index);
        // The icon comes first: measure from the text's start.
        const int iconEnd = outline->iconSize().width() + 8;
        const auto [first, last] =
            inkColumns(shot, rectOf(viewport, text.adjusted(iconEnd, 0, 0, 0)), background);
        ASSERT_GE(first, 0);
        const int regularWidth = QFontMetrics(outline->font()).tightBoundingRect(title).width();
        const int boldWidth = QFontMetrics(bold).tightBoundingRect(title).width();
        // One pixel more than the midpoint leaves room for blurred glyph edges and rounding.
        EXPECT_LT((last - first + 1) / ratio, (regularWidth + boldWidth) / 2.0 + 1);
    }

    // Two row bands in the editor, one under the other, both inside its visible rows.
    QWidget* area = editor->view()->findChild<QWidget*>(QStringLiteral("predicateEditorScrollView"));
    ASSERT_TRUE(area);
    const QRect visible = rectOf(area, area->rect());
    // Starts as a null rectangle, which intersects nothing, so the first row passes and the second
    // is compared with the first.
    QRect previous;
    for (int row = 0; row < 2; ++row) {
        QWidget* band = editor->predicateEditor()->rowView(row);
        ASSERT_TRUE(band->isVisible());
        const QRect rect = rectOf(band, band->rect());
        EXPECT_TRUE(visible.contains(rect)) << "row " << row << " is not clipped";
        EXPECT_FALSE(rect.intersects(previous));
        // Geometry alone would also accept a blank band, so enough of it has to differ from its
        // own background.
        EXPECT_GT(inkIn(shot, rect, band->palette().color(band->backgroundRole())), 200) << "row " << row;
        previous = rect;
    }
}

// The sidebar on the source-folder navigator: its button is drawn checked, a watched folder wears
// the eye over its folder and a missing one the question-mark folder with its title in the
// highlight colour.
TEST_F(ScreenshotNavigators, SidebarOnTheSourceFoldersWithAWatchedAndAMissingFolder) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the navigators_screenshots test)";
    }
    // Removes the directory and what is left in it when the test ends.
    QTemporaryDir disk;
    ASSERT_TRUE(disk.isValid());
    auto folderAt = [&](const QString& name) {
        // The directory has to exist before its bookmark is made, because the bookmark result is
        // dereferenced without a check.
        QDir().mkpath(disk.filePath(name));
        auto folder = build().make<MOSourceFolder>();
        folder->setBookmarkData(
            *MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(disk.filePath(name))));
        return folder;
    };
    auto plain = folderAt(QStringLiteral("Darks"));
    auto watched = folderAt(QStringLiteral("Lights"));
    auto missing = folderAt(QStringLiteral("Flats"));
    // Setting the auto-import date is all that sets this folder apart from the plain one.
    watched->setAutoImportDate(QDateTime::currentDateTimeUtc());
    // Removed only after its bookmark was stored, which leaves a source folder that points at
    // nothing.
    ASSERT_TRUE(QDir(disk.filePath(QStringLiteral("Flats"))).removeRecursively());
    window->applyAppearance(app::Appearance::Light);
    window->centerViewController()->emptinessForTesting = [] { return false; };
    window->setPersona(Persona::Library);
    window->setNavigatorType(app::NavigatorType::SourceFolders);
    auto* folders = qobject_cast<SourceFolderNavigatorViewController*>(
        sidebar->viewControllerWithNavigatorType(app::NavigatorType::SourceFolders));
    ASSERT_TRUE(folders);
    QMainWindow* main = window->mainWindow();
    main->resize(1200, 760);
    window->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    folders->reloadData();
    // The folders are probed after the reload has returned; a picture taken before that ends could
    // show the missing folder in its earlier look.
    ASSERT_TRUE(document::test::runUntil([&] { return !folders->isProbing(); }));
    // A selected row is painted in the highlight colour, which would be counted as title ink
    // below.
    folders->outlineView()->selectionModel()->clear();
    drain();
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));

    const QImage shot = nl::test::screenshot(*main);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("sidebar-source-folders.png")));
    const qreal ratio = main->screen()->devicePixelRatio();
    auto rectOf = [&](QWidget* widget, QRect local) {
        return QRect(widget->mapTo(main, local.topLeft()) * ratio, local.size() * ratio);
    };
    auto crop = [&](const QRect& rect) { return shot.copy(rect); };

    // The checked button is drawn unlike the two others, which are drawn alike.
    QToolButton* shown = sidebar->button(app::NavigatorType::SourceFolders);
    ASSERT_TRUE(shown && shown->isVisible());
    EXPECT_TRUE(shown->isChecked());
    const QImage library = crop(rectOf(sidebar->button(app::NavigatorType::Library),
                                       sidebar->button(app::NavigatorType::Library)->rect()));
    const QImage tags = crop(
        rectOf(sidebar->button(app::NavigatorType::Tags), sidebar->button(app::NavigatorType::Tags)->rect()));
    const QImage sources = crop(rectOf(shown, shown->rect()));
    // Samples one pixel near the left edge at half height, away from the symbol in the middle, so
    // that the buttons' different symbols do not matter.
    const auto backgroundOf = [](const QImage& image) { return image.pixelColor(2, image.height() / 2); };
    EXPECT_EQ(backgroundOf(library), backgroundOf(tags));
    EXPECT_NE(backgroundOf(sources), backgroundOf(library));

    // Each row's picture, where the view draws it: three different pictures.
    OutlineView* outline = folders->outlineView();
    QWidget* viewport = outline->viewport();
    // Cuts out the start of the folder's row, the icon's width plus 6 pixels. The images are
    // compared pixel by pixel, so a small overlay such as the eye is enough to make two of them
    // differ.
    auto iconOf = [&](const std::shared_ptr<MOSourceFolder>& folder) {
        const QModelIndex index =
            folders->model()->indexOf(folders->findNodeWithSourceFolderUUID(folder->uuid()));
        EXPECT_TRUE(index.isValid());
        const QRect row = outline->visualRect(index);
        return crop(
            rectOf(viewport, QRect(row.topLeft(), QSize(outline->iconSize().width() + 6, row.height()))));
    };
    const QImage plainIcon = iconOf(plain);
    const QImage eyeIcon = iconOf(watched);
    const QImage missingIcon = iconOf(missing);
    EXPECT_NE(eyeIcon, plainIcon) << "the eye is drawn over the watched folder";
    EXPECT_NE(missingIcon, plainIcon);
    EXPECT_NE(missingIcon, eyeIcon) << "a missing folder shows no eye";
    // The missing folder's title is drawn in the highlight colour, the others' not: pixels near
    // that colour right of the picture (anti-aliased text has few of exactly that colour).
    const QColor highlight = outline->palette().color(QPalette::Highlight);
    auto highlightInk = [&](const std::shared_ptr<MOSourceFolder>& folder) {
        const QModelIndex index =
            folders->model()->indexOf(folders->findNodeWithSourceFolderUUID(folder->uuid()));
        const QRect row = outline->visualRect(index);
        // Starts 8 pixels after the icon's width, so that colours in the picture are not counted
        // as title ink.
        const QImage title = crop(rectOf(viewport, row.adjusted(outline->iconSize().width() + 8, 0, 0, 0)));
        int ink = 0;
        for (int y = 0; y < title.height(); ++y)
            for (int x = 0; x < title.width(); ++x) {
                const QColor c = title.pixelColor(x, y);
                // Adds 1 for a pixel whose three channel differences sum to less than 90:
                // differences of 20, 30 and 30 sum to 80 and count, while 30 in each channel
                // reaches 90 and does not.
                ink += std::abs(c.red() - highlight.red()) + std::abs(c.green() - highlight.green()) +
                           std::abs(c.blue() - highlight.blue()) <
                       90;
            }
        return ink;
    };
    // More than a few stray pixels are required for the missing folder, while the watched one must
    // have none at all.
    EXPECT_GT(highlightInk(missing), 10);
    EXPECT_EQ(highlightInk(watched), 0);
}

} // namespace
} // namespace nl::navigators::test
