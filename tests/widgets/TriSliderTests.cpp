// The three-knob slider: which knob a press takes, how moves change the values, and where the
// knobs are drawn.

#include "widgets/NLATriSlider.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace nl {
namespace {

// A 220-point wide slider: the hit track runs from x 10 to 210 (200 points), the drawn knobs from
// 10 to 210 as well; its vertical centre is y 15.
const QRectF bounds(0, 0, 220, 30);
constexpr double trackX = 10, trackW = 200, centreY = 15;

double xOf(double t) {
    return trackX + t * trackW;
}

TEST(TriSlider, FreshSliderHoldsTheDefaults) {
    NLATriSliderCell cell;
    EXPECT_EQ(cell.minValue(), 0);
    EXPECT_EQ(cell.maxValue(), 1);
    EXPECT_EQ(cell.lowValue(), 0);
    EXPECT_EQ(cell.middleValue(), 0.5);
    EXPECT_EQ(cell.highValue(), 1);
    EXPECT_TRUE(cell.clamped());
    EXPECT_EQ(cell.trackingKnob(), NLATriSliderCell::NotFound);
}

struct DragCase {
    const char* name;
    double low, middle, high;
    bool clamped;
    QPointF press;                 // where the press lands
    std::int64_t knob;             // the knob it takes (NotFound: none)
    double moveX;                  // where the mouse goes (widget x)
    double wantLow, wantMiddle, wantHigh;
};

class TriSliderDrags : public ::testing::TestWithParam<DragCase> {};

TEST_P(TriSliderDrags, PressTakesTheRightKnobAndMovesFollowTheRules) {
    const DragCase& c = GetParam();
    NLATriSliderCell cell;
    cell.setLowValue(c.low);
    cell.setMiddleValue(c.middle);
    cell.setHighValue(c.high);
    cell.setClamped(c.clamped);
    const bool started = cell.startTracking(c.press, bounds);
    EXPECT_EQ(started, c.knob != NLATriSliderCell::NotFound);
    EXPECT_EQ(cell.trackingKnob(), c.knob);
    cell.continueTracking(QPointF(c.moveX, c.press.y()), bounds);
    EXPECT_DOUBLE_EQ(cell.lowValue(), c.wantLow);
    EXPECT_DOUBLE_EQ(cell.middleValue(), c.wantMiddle);
    EXPECT_DOUBLE_EQ(cell.highValue(), c.wantHigh);
    cell.stopTracking();
    EXPECT_EQ(cell.trackingKnob(), NLATriSliderCell::NotFound);
}

// Low and high knobs hang below the centre line, the middle knob above it.
const QPointF lowAt0(xOf(0), centreY + 5), middleAt05(xOf(0.5), centreY - 5), highAt1(xOf(1), centreY + 5);

INSTANTIATE_TEST_SUITE_P(
    Table, TriSliderDrags,
    ::testing::Values(
        DragCase{"LowPastHighStopsAtHighAndPushesMiddle", 0, 0.5, 0.8, true, lowAt0, 0, xOf(0.95), 0.8, 0.8, 0.8},
        DragCase{"LowPastHighUnclampedLeavesMiddle", 0, 0.5, 0.8, false, lowAt0, 0, xOf(0.95), 0.8, 0.5, 0.8},
        DragCase{"MiddleClampedStopsAtHigh", 0.2, 0.5, 0.7, true, QPointF(xOf(0.5), centreY - 5), 1, xOf(0.9), 0.2,
                 0.7, 0.7},
        DragCase{"MiddleClampedStopsAtLow", 0.2, 0.5, 0.7, true, QPointF(xOf(0.5), centreY - 5), 1, xOf(0.05), 0.2,
                 0.2, 0.7},
        DragCase{"MiddleUnclampedLeavesTheRange", 0.2, 0.5, 0.7, false, QPointF(xOf(0.5), centreY - 5), 1, xOf(0.9),
                 0.2, 0.9, 0.7},
        DragCase{"LeftOfTheTrackGivesMin", 0, 0.5, 1, true, middleAt05, 1, -50, 0, 0, 1},
        DragCase{"RightOfTheTrackGivesMax", 0, 0.5, 1, false, middleAt05, 1, 500, 0, 1, 1},
        DragCase{"HighBelowLowStopsAtLowAndPullsMiddle", 0.4, 0.6, 1, true, highAt1, 2, xOf(0.1), 0.4, 0.4, 0.4},
        DragCase{"CoincidingAtZeroTakesHigh", 0, 0.5, 0, true, lowAt0, 2, xOf(0.3), 0, 0.3, 0.3},
        DragCase{"CoincidingElsewhereTakesLow", 0.5, 0.5, 0.5, true, QPointF(xOf(0.5), centreY + 5), 0, xOf(0.2), 0.2,
                 0.5, 0.5},
        DragCase{"PressOnNoKnobStartsNothing", 0, 0.5, 1, true, QPointF(xOf(0.25), centreY + 5),
                 NLATriSliderCell::NotFound, xOf(0.75), 0, 0.5, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// With no span or no width the knobs sit at the left end and nothing divides by zero.
TEST(TriSlider, NoSpanOrNoWidthKeepsEveryKnobAtTheLeftEnd) {
    NLATriSliderCell cell;
    cell.setMinValue(3);
    cell.setMaxValue(3);
    cell.setLowValue(3);
    cell.setMiddleValue(3);
    cell.setHighValue(3);
    EXPECT_EQ(cell.positionOf(3, 10, 200), 10);
    ASSERT_TRUE(cell.startTracking(QPointF(10, centreY + 5), bounds));
    cell.continueTracking(QPointF(150, centreY + 5), bounds);
    EXPECT_EQ(cell.lowValue(), 3);
    EXPECT_EQ(cell.highValue(), 3);

    NLATriSliderCell narrow;
    const QRectF none(0, 0, 20, 30); // the track has no width
    EXPECT_EQ(narrow.positionOf(0.7, 10, 0), 10);
    if (narrow.startTracking(QPointF(10, centreY - 5), none)) {
        narrow.continueTracking(QPointF(300, centreY - 5), none);
    }
    EXPECT_TRUE(std::isfinite(narrow.lowValue()) && std::isfinite(narrow.middleValue()) &&
                std::isfinite(narrow.highValue()));
}

// Real mouse events: a drag sends the change signal on every move and once at the end; a press
// beside every knob sends nothing.
TEST(TriSlider, MouseDragsChangeValuesAndSignal) {
    NLATriSlider slider;
    slider.resize(220, 30);
    QSignalSpy changes(&slider, &NLATriSlider::valueChanged);
    QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(int(xOf(0.5)), int(centreY - 5)));
    QTest::mouseMove(&slider, QPoint(int(xOf(0.25)), int(centreY - 5)));
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(int(xOf(0.25)), int(centreY - 5)));
    EXPECT_NEAR(slider.middleValue(), 0.25, 0.01);
    EXPECT_GE(changes.count(), 2);

    changes.clear();
    QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(int(xOf(0.25)), int(centreY + 8)));
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(int(xOf(0.75)), int(centreY + 8)));
    EXPECT_EQ(changes.count(), 0);
}

// The picture: each knob's fill (white in the light palette) sits under its tip x.
TEST(TriSlider, KnobsAreDrawnWhereTheirValuesAre) {
    NLATriSlider slider;
    QPalette light = slider.palette();
    light.setColor(QPalette::Window, QColor(236, 236, 236));
    light.setColor(QPalette::Highlight, QColor(0, 90, 200));
    slider.setPalette(light);
    slider.resize(220, 30);
    slider.setLowValue(0.25);
    slider.setMiddleValue(0.5);
    slider.setHighValue(0.75);
    const QImage picture = slider.grab().toImage();
    for (auto [knob, below] : {std::pair{NLATriSliderCell::Low, true}, std::pair{NLATriSliderCell::Middle, false},
                               std::pair{NLATriSliderCell::High, true}}) {
        const int x = int(std::lround(slider.knobTipX(knob)));
        const int y = int(centreY) + (below ? 8 : -8);
        EXPECT_EQ(picture.pixelColor(x, y), QColor(Qt::white)) << "knob " << knob;
        // Beside the knob there is no fill.
        EXPECT_NE(picture.pixelColor(x + 12, y), QColor(Qt::white)) << "knob " << knob;
    }
    // The selected range between low and high is the accent colour.
    EXPECT_EQ(picture.pixelColor(int(slider.knobTipX(NLATriSliderCell::Low)) + 20, int(centreY)).blue(), 200);
}

} // namespace
} // namespace nl
