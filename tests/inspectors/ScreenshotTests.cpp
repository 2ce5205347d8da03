// The library window with the version inspector over two versions whose durations differ, on a
// virtual X display (run by the inspectors_screenshots test under xvfb-run), grabbed from the
// screen: the "Multiple Values…" placeholder is drawn and the bottom area is folded away.

#include "InspectorsTestSupport.h"
#include "attributes/MultiValue.h"
#include "support/LibraryWindowScreenshots.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QLocale>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

TEST_F(InspectorsFixture, ScreenshotVersionInspectorOverTwoVersions) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the inspectors_screenshots test)";
    }
    QLocale::setDefault(QLocale::c());
    auto a = version(QStringLiteral("Light 1"));
    auto b = version(QStringLiteral("Light 2"));
    a->setExposureDuration(120);
    b->setExposureDuration(300);
    for (const auto& v : {a, b}) {
        v->setFilterName(QStringLiteral("Ha"));
        v->setTelescopeName(QStringLiteral("RC8"));
    }
    QMainWindow* main = nl::test::showLibraryWindow(*window, {1200, 800});
    ASSERT_TRUE(main);
    const VersionSet set{a, b};
    document->setSelectedVersions(set);
    document->postDidSelectVersionsNotification(nullptr, set);
    pane->showInspector(app::inspector_tags::Version);
    drain();
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));

    QLineEdit* multiple = nullptr;
    QLineEdit* empty = nullptr; // a row with no value, for the ink of a field without text
    for (auto* field : versionInspector->view()->findChildren<QLineEdit*>()) {
        if (!field->isVisible() || !field->text().isEmpty())
            continue;
        if (field->placeholderText() == multipleValuesPlaceholder())
            multiple = field;
        else if (field->placeholderText().isEmpty() &&
                 (!empty || (multiple && field->width() == multiple->width())))
            empty = field;
    }
    ASSERT_TRUE(multiple) << "no row shows the multiple-values placeholder";
    ASSERT_TRUE(empty);
    const QImage shot = nl::test::screenshot(*main);
    nl::test::keepScreenshot(shot, QStringLiteral("inspectors-version-two-versions.png"));
    const QColor background = multiple->palette().color(QPalette::Base);
    const QRect blank = nl::test::rectInShot(*main, *empty);
    const QRect placeholder = nl::test::rectInShot(*main, *multiple);
    EXPECT_GT(nl::test::inkIn(shot, placeholder, background),
              nl::test::inkIn(shot, QRect(blank.topLeft(), placeholder.size()), background) + 20)
        << "the placeholder is not drawn";
    EXPECT_FALSE(pane->isBottomAreaShown());
    EXPECT_EQ(pane->bottomContainerView()->height(), 0);
}

} // namespace
} // namespace nl::inspectors::test
