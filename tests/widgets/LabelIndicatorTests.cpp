// The colour-label row: clicks, the colour table and the label dot.

#include "widgets/LabelIndicator.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace nl {
namespace {

TEST(LabelIndicator, ButtonsStandInTheirOrderAndClicksToggleTheLabel) {
    LabelIndicator indicator;
    indicator.resize(indicator.sizeHint());
    // Red, orange, yellow, green, blue, purple, gray from the left.
    const int order[] = {6, 7, 5, 2, 4, 3, 1};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(indicator.buttonForLabel(order[i])->x(), 18 * i);
    }
    QSignalSpy changes(&indicator, &LabelIndicator::intValueChanged);
    QSignalSpy clicks(&indicator, &LabelIndicator::labelClicked);

    QTest::mouseClick(indicator.buttonForLabel(2), Qt::LeftButton);
    EXPECT_EQ(indicator.intValue(), 2);
    EXPECT_TRUE(indicator.buttonForLabel(2)->isChecked());
    QTest::mouseClick(indicator.buttonForLabel(6), Qt::LeftButton);
    EXPECT_EQ(indicator.intValue(), 6);
    EXPECT_FALSE(indicator.buttonForLabel(2)->isChecked());
    // Clicking the shown label clears it and turns every button off.
    QTest::mouseClick(indicator.buttonForLabel(6), Qt::LeftButton);
    EXPECT_EQ(indicator.intValue(), 0);
    for (int label : order) {
        EXPECT_FALSE(indicator.buttonForLabel(label)->isChecked()) << label;
    }
    EXPECT_EQ(changes.count(), 3);
    EXPECT_EQ(clicks.count(), 3);

    // Setting the same value again notifies nothing.
    changes.clear();
    indicator.setIntValue(0);
    EXPECT_EQ(changes.count(), 0);
}

TEST(LabelIndicator, MouseOverShowsTheQuotedName) {
    LabelIndicator indicator;
    QLabel text;
    indicator.updateMouseover(indicator.buttonForLabel(4)); // no text field yet: nothing happens
    indicator.setLabelText(&text);
    indicator.updateMouseover(indicator.buttonForLabel(4));
    EXPECT_EQ(text.text(), QStringLiteral("“Blue”"));
    indicator.updateMouseover(nullptr);
    EXPECT_TRUE(text.text().isEmpty());
}

TEST(LabelIndicator, ColorsByPositionAndTheLabelDot) {
    EXPECT_FALSE(LabelIndicator::colorForLabel(0));
    EXPECT_FALSE(LabelIndicator::colorForLabel(8));
    EXPECT_EQ(LabelIndicator::colorForLabel(1), colorlabels::colorOfLabel(6)); // red
    EXPECT_EQ(LabelIndicator::colorForLabel(7), colorlabels::colorOfLabel(1)); // gray

    const QImage none = colorlabels::imageForLabel(0, true);
    EXPECT_EQ(none.size(), QSize(18, 18));
    for (int y = 0; y < 18; ++y) {
        for (int x = 0; x < 18; ++x) {
            ASSERT_EQ(qAlpha(none.pixel(x, y)), 0);
        }
    }
    // The dot's middle is the label colour; the outline is darker with the shadow stroke and
    // lighter without; outside the dot stays clear.
    const QColor green = *colorlabels::colorOfLabel(2);
    const QImage shadowed = colorlabels::imageForLabel(2, true);
    const QImage lightened = colorlabels::imageForLabel(2, false);
    EXPECT_EQ(shadowed.pixelColor(8, 8).rgb(), green.rgb());
    EXPECT_LT(shadowed.pixelColor(4, 8).lightness(), green.lightness());
    EXPECT_GT(lightened.pixelColor(4, 8).lightness(), green.lightness());
    EXPECT_EQ(qAlpha(shadowed.pixel(1, 1)), 0);
    EXPECT_EQ(qAlpha(shadowed.pixel(16, 16)), 0);
}

} // namespace
} // namespace nl
