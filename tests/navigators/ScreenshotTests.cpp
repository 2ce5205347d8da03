// The library tree beside the smart-album editor with two criteria rows, on a virtual X display
// (run by the navigators_screenshots test under xvfb-run): the group rows are drawn bold, and the
// editor shows two separate row bands, neither clipped.

#include "NavigatorTestSupport.h"
#include "app/CenterViewController.h"
#include "browser/GalleryViewController.h"
#include "navigators/CriteriaEditor.h"
#include "navigators/SmartAlbumViewController.h"
#include "support/Screenshots.h"
#include "widgets/SharedViews.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

namespace nl::navigators::test {
namespace {

class ScreenshotNavigators : public NavigatorFixture {};

// Columns of the rectangle (device pixels) holding at least one pixel unlike the background.
std::pair<int, int> inkColumns(const QImage& shot, const QRect& rect, const QColor& background) {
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

int inkIn(const QImage& shot, const QRect& rect, const QColor& background) {
    int ink = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ink += shot.pixelColor(x, y) != background;
    return ink;
}

TEST_F(ScreenshotNavigators, LibraryTreeBesideTheEditorWithTwoRows) {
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
    editor->predicateEditor()->addRow();
    ASSERT_EQ(editor->predicateEditor()->numberOfRows(), 2);
    drain();
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));

    const QImage shot = nl::test::screenshot(*main);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("library-tree-and-editor.png")));
    const qreal ratio = main->screen()->devicePixelRatio();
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
        ASSERT_GT(boldWidth, regularWidth);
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
        EXPECT_LT((last - first + 1) / ratio, (regularWidth + boldWidth) / 2.0 + 1);
    }

    // Two row bands in the editor, one under the other, both inside its visible rows.
    QWidget* area = editor->view()->findChild<QWidget*>(QStringLiteral("predicateEditorScrollView"));
    ASSERT_TRUE(area);
    const QRect visible = rectOf(area, area->rect());
    QRect previous;
    for (int row = 0; row < 2; ++row) {
        QWidget* band = editor->predicateEditor()->rowView(row);
        ASSERT_TRUE(band->isVisible());
        const QRect rect = rectOf(band, band->rect());
        EXPECT_TRUE(visible.contains(rect)) << "row " << row << " is not clipped";
        EXPECT_FALSE(rect.intersects(previous));
        EXPECT_GT(inkIn(shot, rect, band->palette().color(band->backgroundRole())), 200) << "row " << row;
        previous = rect;
    }
}

} // namespace
} // namespace nl::navigators::test
