// The Observation and Organize sections in the editing state, with a switched-on tool section
// beside them, on a real window on a virtual X display (run by the attributes_screenshots test
// under xvfb-run), grabbed from the screen.

#include "TestSource.h"
#include "attributes/AttributesViewController.h"
#include "attributes/adjustments/AdjustmentSources.h"
#include "attributes/sources/ObservationAttributesDataSources.h"
#include "attributes/sources/TagsAttributesDataSource.h"
#include "support/Screenshots.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <QTest>
#include <QTimeZone>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Reports itself as a tool that is switched on, which gives its section a tool button and a title
// in the accent colour.
class ToolSource : public test::TestSource {
public:
    int tool() const override { return PhotometryTool; }
    bool enabled() const override { return true; }
    QString displayName() const override { return QStringLiteral("Photometry"); }
};

// Whether some pixel of the widget's area in the shot lies within `tolerance` of the colour.
bool drawsColour(const QImage& shot, double ratio, const QWidget& root, const QWidget& widget,
                 const QColor& colour, int tolerance = 48) {
    // The widget's area in the root's logical coordinates, the same ones the picture has before
    // scaling.
    const QRect area(widget.mapTo(&root, QPoint(0, 0)), widget.size());
    // QRect's bottom and right are the last row and column inside it, hence the inclusive
    // comparisons.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            // The tolerance limits the sum of the three channel differences: 48 allows 16 in each
            // channel, or 48 in a single one. Smoothed text rarely has many pixels of the pure
            // colour, so a near match must count.
            const QColor pixel = shot.pixelColor(int(x * ratio), int(y * ratio));
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                    std::abs(pixel.blue() - colour.blue()) <=
                tolerance)
                return true;
        }
    return false;
}

// isVisible is false for a row whose window or enclosing stack is not shown, so the count means
// something only after the window is up, and a section with a hidden stack counts as 0.
int shownRows(const AttributesViewController& section) {
    int shown = 0;
    for (AttributeView* row : section.rows())
        shown += row->isVisible() ? 1 : 0;
    return shown;
}

// Puts two plain sections and one tool section into a single window and tells them apart by the
// colour of their titles in the grabbed picture, along with the number of rows they show.
TEST(Screenshot, ObservationAndOrganizeSectionsWhileEditing) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the attributes_screenshots test)";
    }
    QLocale::setDefault(QLocale::c());
    // With animations on, the grab could catch a section halfway through opening or closing.
    AttributesViewController::setAnimationsEnabled(false);
    ImageAttributesDataSource observation;
    observation.setDictionary(
        {{"exposureDate", QDateTime(QDate(2024, 10, 2), QTime(22, 14, 5), QTimeZone::utc())},
         {"objectName", "M 31"},
         {"exposureDuration", 300.0},
         {"gain", 100},
         {"binning", QVariantMap{{"width", 2.0}, {"height", 2.0}}},
         {"filterName", "Ha"},
         {"pixelSize", QVariantMap{{"width", 3.76}, {"height", 3.76}}},
         {"temperature", -10.0},
         {"sourceId", 2},
         {"dataId", "POSS2/UKSTU Red"}});
    // Needed after a silent load for anything that listens to the source. Here no section is
    // attached yet; each gets its source in the loop below.
    observation.setNeedsDisplay(true);
    TagsAttributesDataSource organize(TagsAttributesDataSource::TagKind::Version);
    organize.setDictionary({{"colorLabel", 3},
                            {"rating", 4.5},
                            {"status", "Needs flats"},
                            {"tags", QStringList{"Galaxy", "Widefield"}}});
    organize.setNeedsDisplay(true);
    ToolSource tool;
    tool.rows = {test::row("aperture", RowKind::Number, "Aperture")};
    tool.setDictionary({{"aperture", 6}});

    QWidget inspector;
    inspector.setWindowTitle(QStringLiteral("Inspector"));
    auto* stack = new QVBoxLayout(&inspector);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    // Declared after the sources, so the controllers are destroyed first and do not outlive the
    // data they refer to.
    AttributesViewController observationSection, organizeSection, toolSection;
    // The order here is the order from top to bottom in the window.
    const std::pair<AttributesViewController*, AttributesDataSource*> sections[] = {
        {&observationSection, &observation}, {&organizeSection, &organize}, {&toolSection, &tool}};
    for (auto [section, source] : sections) {
        section->setDataSource(source);
        section->setViewState(AttributeView::EditingState);
        stack->addWidget(section->view());
    }
    // The stretch takes up spare height, so the sections stay at their own size at the top.
    stack->addStretch(1);
    inspector.resize(320, inspector.sizeHint().height());
    inspector.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&inspector));
    ASSERT_TRUE(test::waitUntilSettled(inspector));
    const QImage shot = test::screenshot(inspector);
    EXPECT_TRUE(test::keepScreenshot(shot, QStringLiteral("attribute-sections.png")));
    const double ratio = inspector.screen()->devicePixelRatio();

    // Hidden rows stay in rows() and are left out of the count. These totals must change when a
    // row is added or its condition for showing changes.
    EXPECT_EQ(shownRows(observationSection), 12);
    EXPECT_EQ(shownRows(organizeSection), 4);
    EXPECT_EQ(shownRows(toolSection), 1);
    const QColor accent = inspector.palette().color(QPalette::Highlight);
    const QColor text = inspector.palette().color(QPalette::WindowText);
    // If the palette gave both roles the same colour, the title checks below could not tell a
    // plain section from a switched-on one.
    ASSERT_NE(accent, text);
    // Sections without a switch draw their titles in the text colour, a switched-on tool section
    // in the accent colour.
    for (AttributesViewController* plain : {&observationSection, &organizeSection}) {
        SCOPED_TRACE(plain->titleLabel()->text().toStdString());
        EXPECT_TRUE(drawsColour(shot, ratio, inspector, *plain->titleLabel(), text));
        // Finding the text colour alone would not do: the accent colour must also be absent from
        // the whole title label.
        EXPECT_FALSE(drawsColour(shot, ratio, inspector, *plain->titleLabel(), accent));
    }
    EXPECT_TRUE(drawsColour(shot, ratio, inspector, *toolSection.titleLabel(), accent));
    // isHidden looks at the widget's own state and not at its parents', so it tells whether the
    // section itself hid the button.
    EXPECT_FALSE(toolSection.toolButton()->isHidden());
    EXPECT_TRUE(observationSection.enableButton()->isHidden());
    QLocale::setDefault(QLocale::system());
}

// The four sources come in a fixed order, stack, weight, align and normalize, and the indexes
// below rely on it. The first three are filled as switched on, and the last is left empty to stand
// for a switched-off section.
TEST(Screenshot, StackInspectorWithSigmaClipping) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the attributes_screenshots test)";
    }
    QLocale::setDefault(QLocale::c());
    AttributesViewController::setAnimationsEnabled(false);
    // Declared before the controllers, so it is destroyed after them.
    QObject owner;
    const auto sources = makeStackAdjustmentSources(2, &owner);
    sources[0]->setDictionary({{"Stack.enable", true}, {"Stack.type", 4}, {"Stack.threshold", 2.5}});
    sources[1]->setDictionary({{"Weight.enable", true}, {"Weight.type", 1}});
    sources[2]->setDictionary({{"Align.enable", true}});
    // With no enable value loaded, the section counts as switched off.
    sources[3]->setDictionary({});

    QWidget inspector;
    inspector.setWindowTitle(QStringLiteral("Stack"));
    auto* stack = new QVBoxLayout(&inspector);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    std::vector<std::unique_ptr<AttributesViewController>> sections;
    for (auto* source : sources) {
        // The controllers are held by pointer, so they stay where they are when the vector grows.
        // The reference itself is good only until the next emplace_back and is not used beyond
        // this round.
        auto& section = sections.emplace_back(std::make_unique<AttributesViewController>());
        section->setDataSource(source);
        section->setViewState(AttributeView::EditingState);
        stack->addWidget(section->view());
        // Comes after the section is attached, so the section hears it and brings its rows and
        // switch up to date with the dictionary loaded earlier.
        source->setNeedsDisplay(true);
    }
    stack->addStretch(1);
    inspector.resize(320, inspector.sizeHint().height());
    inspector.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&inspector));
    ASSERT_TRUE(test::waitUntilSettled(inspector));
    const QImage shot = test::screenshot(inspector);
    EXPECT_TRUE(test::keepScreenshot(shot, QStringLiteral("stack-inspector.png")));

    // The stack section has no switch and shows its threshold row for sigma clipping; the others
    // have their switches, and the switched-off normalize section hides its rows.
    EXPECT_TRUE(sections[0]->enableButton()->isHidden());
    // Stops the test on a wrong count, because the next two checks index both rows.
    ASSERT_EQ(sections[0]->rows().size(), 2);
    EXPECT_TRUE(sections[0]->rows()[1]->isVisible());
    // -1 is Qt's index for no current entry.
    EXPECT_EQ(sections[0]->rows()[0]->listControl()->currentIndex(), -1);
    // The switch stays visible even for the section that is off, since it is the way to turn it on
    // again.
    for (int i = 1; i < 4; ++i)
        EXPECT_TRUE(sections[i]->enableButton()->isVisible()) << i;
    // Hiding the stack hides all its rows at once, while the header with the switch stays.
    EXPECT_FALSE(sections[3]->stackView()->isVisible());
    EXPECT_EQ(shownRows(*sections[1]), 1);
    QLocale::setDefault(QLocale::system());
}

} // namespace
} // namespace nl
