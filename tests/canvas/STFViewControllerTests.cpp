// The transfer-function popover in a library window over the document doubles: the midtone
// scale, what the sliders, presets and link box do to the canvas's filter, what the popover shows
// for gray and linked images, and that a drag asks the canvas for one pass per turn of the event
// loop.

#include "CanvasViewControllerTestSupport.h"
#include "canvas/popovers/STFViewController.h"
#include "widgets/NLAPopover.h"
#include "widgets/NLATriSlider.h"

#include <cmath>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

// A sky with a colour cast and fractional samples, so that the transfer function applies.
std::shared_ptr<MOImage> skyRGB() {
    return rgbImage(64, 48, [](int x, int y, int c) {
        return float(1000 + 200 * c + ((x * 7 + y * 13) % 50)) + 0.25f +
               (x == 20 && y == 20 ? 20000.0f : 0.0f);
    });
}

class STFPopover : public CanvasFixture {
public:
    void SetUp() override {
        CanvasFixture::SetUp();
        DetachablePopover* popover = window->popover(app::Pane::TransferFunction);
        ASSERT_TRUE(popover);
        stf = qobject_cast<STFViewController*>(popover->contentViewController());
        ASSERT_TRUE(stf);
        connect();
    }
    void connect() {
        QObject::connect(stf, &STFViewController::applied, stf, [this] { ++applied; });
    }
    void show(std::shared_ptr<MOImage> image, const QString& name = QStringLiteral("frame")) {
        auto v = version(name);
        giveImage(v, std::move(image));
        focus(v);
        ASSERT_FALSE(shown().isNull());
    }
    static void setKnobs(NLATriSlider* slider, double low, double middle, double high) {
        slider->setLowValue(low);
        slider->setMiddleValue(middle);
        slider->setHighValue(high);
    }
    std::shared_ptr<NLCSTFTextureFilter> filter() const { return controller->stfTextureFilter(); }
    std::vector<bool> presets() const {
        return {stf->autoStretchDefaultButton()->isChecked(), stf->autoStretchBoostButton()->isChecked(),
                stf->autoStretchNoneButton()->isChecked()};
    }

    STFViewController* stf = nullptr;
    int applied = 0;
};

TEST(STFScale, CompressAndDecompressMapTheMiddleKnobToTheMidtoneBalance) {
    struct Case {
        float m, t;
    };
    // t = 0 is the neutral midtone; each quarter of the track is a factor of ten.
    for (const Case c : {Case{0.5f, 0.0f}, Case{0.05f, 0.25f}, Case{0.005f, 0.5f}, Case{0.00005f, 1.0f}}) {
        SCOPED_TRACE(c.m);
        EXPECT_NEAR(STFViewController::compressValue(c.m), c.t, 1e-5);
        EXPECT_NEAR(STFViewController::decompressValue(c.t), c.m, c.m * 1e-5);
    }
    // Balances beyond the track's ends sit at its ends, and nothing gives a NaN position.
    EXPECT_EQ(STFViewController::compressValue(1.0f), 0.0f);
    EXPECT_EQ(STFViewController::compressValue(1e-9f), 1.0f);
    EXPECT_EQ(STFViewController::compressValue(0.0f), 1.0f);
    EXPECT_EQ(STFViewController::compressValue(std::nanf("")), 0.0f);
}

// The green slider edits lane 1 of the filter the canvas uses now (each image brings a new one),
// turns the presets off, and the picture follows on the next turn of the event loop.
TEST_F(STFPopover, AGreenDragEditsLaneOneOfTheCurrentFilterAndClearsThePresets) {
    show(skyRGB(), QStringLiteral("first"));
    show(skyRGB(), QStringLiteral("second"));
    stf->autoStretch(QVariant::fromValue<QObject*>(stf->autoStretchBoostButton()));
    EXPECT_EQ(presets(), (std::vector<bool>{false, true, false}));
    const auto before = filter();
    const device::float4 s = before->s(), m = before->m(), h = before->h();
    const qint64 picture = shown().cacheKey();
    applied = 0;

    setKnobs(stf->gTriSlider(), 0.1, 0.5, 0.9);
    stf->sliderChanged(QVariant::fromValue<QObject*>(stf->gTriSlider()));
    EXPECT_EQ(presets(), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(filter()->stfType(), 3);
    for (int lane : {0, 2}) {
        EXPECT_EQ(filter()->s()[lane], s[lane]);
        EXPECT_EQ(filter()->m()[lane], m[lane]);
        EXPECT_EQ(filter()->h()[lane], h[lane]);
    }
    EXPECT_FLOAT_EQ(filter()->s()[1], 0.1f);
    EXPECT_NEAR(filter()->m()[1], 0.005f, 1e-6);
    EXPECT_FLOAT_EQ(filter()->h()[1], 0.9f);
    EXPECT_EQ(shown().cacheKey(), picture);
    drain();
    EXPECT_EQ(applied, 1);
    EXPECT_NE(shown().cacheKey(), picture);
}

// Many moves before the event loop turns cost one pass over the last settings.
TEST_F(STFPopover, ADragOfManyMovesAsksForOnePassPerTurn) {
    show(skyRGB());
    const qint64 picture = shown().cacheKey();
    for (int i = 1; i <= 30; ++i) {
        setKnobs(stf->rTriSlider(), 0.001 * i, 0.01 * i, 1.0 - 0.002 * i);
        stf->sliderChanged(QVariant::fromValue<QObject*>(stf->rTriSlider()));
    }
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(shown().cacheKey(), picture);
    drain();
    EXPECT_EQ(applied, 1);
    EXPECT_FLOAT_EQ(filter()->s()[0], 0.03f);
    EXPECT_FLOAT_EQ(filter()->h()[0], 0.94f);
    const qint64 after = shown().cacheKey();
    EXPECT_NE(after, picture);
    // A further move after the pass asks again.
    setKnobs(stf->rTriSlider(), 0.0, 0.0, 1.0);
    stf->sliderChanged(QVariant::fromValue<QObject*>(stf->rTriSlider()));
    drain();
    EXPECT_EQ(applied, 2);
    EXPECT_NE(shown().cacheKey(), after);
}

// Knobs dragged to the identity on every channel read as the none preset at the next reload.
TEST_F(STFPopover, ADraggedIdentityReadsAsTheNonePresetAfterTheNextReload) {
    show(skyRGB());
    for (NLATriSlider* slider : {stf->rTriSlider(), stf->gTriSlider(), stf->bTriSlider()}) {
        setKnobs(slider, 0, 0, 1);
        stf->sliderChanged(QVariant::fromValue<QObject*>(slider));
    }
    EXPECT_EQ(presets(), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(filter()->stfType(), 2);
    ASSERT_TRUE(controller->reloadData());
    drain(); // the canvas's reload notice reloads the controls
    EXPECT_EQ(presets(), (std::vector<bool>{false, false, true}));
}

// A gray image and linked channels show one "L" slider that sets every channel; the link box is
// off limits for gray images; linking records its usage event under its long-standing name.
TEST_F(STFPopover, GrayAndLinkedImagesShowOneLSliderForAllChannels) {
    show(grayImage(64, 48, [](int x, int y) { return float(500 + (x + 3 * y) % 40) + 0.5f; }));
    drain();
    EXPECT_EQ(stf->rLabel()->text(), QStringLiteral("L"));
    EXPECT_TRUE(stf->isSliderShown(0));
    EXPECT_FALSE(stf->isSliderShown(1));
    EXPECT_FALSE(stf->isSliderShown(2));
    EXPECT_FALSE(stf->linkChannelsButton()->isEnabled());
    setKnobs(stf->rTriSlider(), 0.2, 0.25, 0.8);
    stf->sliderChanged(QVariant::fromValue<QObject*>(stf->rTriSlider()));
    for (int lane = 0; lane < 4; ++lane) {
        EXPECT_FLOAT_EQ(filter()->s()[lane], 0.2f);
        EXPECT_NEAR(filter()->m()[lane], 0.05f, 1e-6);
        EXPECT_FLOAT_EQ(filter()->h()[lane], 0.8f);
    }

    show(skyRGB(), QStringLiteral("colour"));
    drain();
    EXPECT_EQ(stf->rLabel()->text(), QStringLiteral("R"));
    EXPECT_TRUE(stf->isSliderShown(2));
    ASSERT_TRUE(stf->linkChannelsButton()->isEnabled());
    analytics->clear();
    stf->linkChannelsButton()->click();
    EXPECT_TRUE(filter()->link());
    EXPECT_EQ(stf->rLabel()->text(), QStringLiteral("L"));
    EXPECT_FALSE(stf->isSliderShown(1));
    stf->linkChannelsButton()->click();
    EXPECT_FALSE(filter()->link());
    EXPECT_TRUE(stf->isSliderShown(1));
    EXPECT_EQ(analytics->texts(), (QStringList{QStringLiteral("View/Togggle STF Link Channels/1"),
                                               QStringLiteral("View/Togggle STF Link Channels/0")}));
}

// A preset is shown at once and the sliders show the stretch it measured; the inverted button
// and the opacity slider act on the canvas.
TEST_F(STFPopover, PresetsShowAtOnceAndTheSlidersShowTheMeasuredStretch) {
    show(skyRGB());
    stf->autoStretch(QVariant::fromValue<QObject*>(stf->autoStretchNoneButton()));
    EXPECT_EQ(presets(), (std::vector<bool>{false, false, true}));
    EXPECT_DOUBLE_EQ(stf->rTriSlider()->middleValue(), 0.0);
    EXPECT_DOUBLE_EQ(stf->bTriSlider()->highValue(), 1.0);
    const qint64 identity = shown().cacheKey();
    stf->autoStretch(QVariant::fromValue<QObject*>(stf->autoStretchDefaultButton()));
    EXPECT_EQ(presets(), (std::vector<bool>{true, false, false}));
    EXPECT_NE(shown().cacheKey(), identity);
    // The faint sky is stretched: its midtone knob has moved off the neutral end.
    EXPECT_GT(stf->gTriSlider()->middleValue(), 0.05);
    EXPECT_FLOAT_EQ(float(stf->gTriSlider()->middleValue()),
                    STFViewController::compressValue(filter()->m()[1]));

    stf->showInvertedButton()->click();
    EXPECT_TRUE(controller->isInverted());
    EXPECT_TRUE(stf->showInvertedButton()->isChecked());
    stf->imageOpacitySlider()->setValue(40);
    EXPECT_DOUBLE_EQ(controller->opacity(), 0.4);
}

} // namespace
} // namespace nl::canvas::test
