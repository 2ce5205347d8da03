// The overlay popover in a library window over the document doubles: which controls the overlay
// switch enables, what the kind, symbol and label boxes do to the canvas's masks, the magnitude
// limits, the caution sign, following its own document only, and the usage events.

#include "CanvasViewControllerTestSupport.h"
#include "TanHeaders.h"
#include "canvas/overlays/OverlayObject.h"
#include "canvas/popovers/OverlayViewController.h"
#include "widgets/NLAPopover.h"

#include <QAbstractButton>
#include <QLabel>
#include <QSlider>
#include <QTabWidget>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

namespace ot = OverlayObjectType;

class OverlayPopover : public CanvasFixture {
public:
    void SetUp() override {
        CanvasFixture::SetUp();
        DetachablePopover* popover = window->popover(app::Pane::Overlay);
        ASSERT_TRUE(popover);
        overlay = qobject_cast<OverlayViewController*>(popover->contentViewController());
        ASSERT_TRUE(overlay);
        overlay->updateView();
    }
    QAbstractButton* button(const char* action, int tab = -1) const {
        const auto found = overlay->buttons(action, tab < 0 ? nullptr : overlay->tabView()->widget(tab));
        EXPECT_EQ(found.size(), 1) << action;
        return found.value(0);
    }
    void selectTab(int tab) { overlay->tabView()->setCurrentIndex(tab); }

    OverlayViewController* overlay = nullptr;
};

// With the overlay off every box and slider is disabled but the defect and trim boxes (and the
// switch); switching it on enables them at once.
TEST_F(OverlayPopover, TheSwitchEnablesEveryControlButDefectsAndTrim) {
    controller->setShowWCSOverlay(true);
    overlay->overlaySwitch()->click();
    EXPECT_FALSE(controller->showWCSOverlay());
    const QStringList alwaysOn = {QStringLiteral("toggleSwitch"), QStringLiteral("toggleDefects"),
                                  QStringLiteral("toggleTrim")};
    int checked = 0;
    for (QAbstractButton* b : overlay->view()->findChildren<QAbstractButton*>()) {
        const QString action = QString::fromLatin1(b->property("nlAction").toByteArray());
        if (action.isEmpty())
            continue;
        SCOPED_TRACE(action.toStdString() + " " + b->text().toStdString());
        EXPECT_EQ(b->isEnabled(), alwaysOn.contains(action));
        ++checked;
    }
    EXPECT_GT(checked, 20);
    for (int tab = 0; tab < 3; ++tab)
        EXPECT_FALSE(overlay->magnitudeLimitSlider(tab)->isEnabled());

    overlay->overlaySwitch()->click();
    EXPECT_TRUE(controller->showWCSOverlay());
    EXPECT_TRUE(button("toggleGrid")->isEnabled());
    EXPECT_TRUE(overlay->kindButton(ot::Galaxy)->isEnabled());
    EXPECT_TRUE(overlay->magnitudeLimitSlider(1)->isEnabled());
    EXPECT_EQ(analytics->texts(), (QStringList{QStringLiteral("View/Toggle Overlay Switch/0"),
                                               QStringLiteral("View/Toggle Overlay Switch/1")}));
}

// A box whose bits name several kinds is on when any of them is shown; clicking it sets or clears
// all of them and nothing else.
TEST_F(OverlayPopover, AKindBoxOfSeveralBitsSetsAndClearsThemAll) {
    const std::uint64_t nebulae = ot::BrightNebula | ot::DarkNebula;
    QAbstractButton* box = overlay->kindButton(nebulae);
    ASSERT_TRUE(box);
    const std::uint64_t others = ot::Galaxy | ot::Star | ot::ScaleBar;
    controller->setOverlayObjectType(others | ot::DarkNebula);
    overlay->updateView();
    EXPECT_TRUE(box->isChecked());
    selectTab(2);
    box->click(); // off
    EXPECT_EQ(controller->overlayObjectType(), others);
    EXPECT_FALSE(box->isChecked());
    box->click(); // on
    EXPECT_EQ(controller->overlayObjectType(), others | nebulae);
    EXPECT_EQ(analytics->texts(),
              (QStringList{QStringLiteral("View/Toggle Overlay Object Type/%1").arg(others),
                           QStringLiteral("View/Toggle Overlay Object Type/%1").arg(others | nebulae)}));
}

// The symbol and label boxes of a tab stand for its whole group.
TEST_F(OverlayPopover, SymbolAndLabelBoxesStandForTheirTabsGroup) {
    controller->setSymbolMask(ot::VariableStar | ot::Galaxy);
    controller->setLabelMask(ot::Planet);
    overlay->updateView();
    EXPECT_TRUE(button("toggleSymbol", 1)->isChecked());  // star
    EXPECT_TRUE(button("toggleSymbol", 2)->isChecked());  // deep sky
    EXPECT_FALSE(button("toggleSymbol", 0)->isChecked()); // solar system
    EXPECT_TRUE(button("toggleLabel", 0)->isChecked());
    EXPECT_FALSE(button("toggleLabel", 1)->isChecked());

    selectTab(1);
    button("toggleSymbol", 1)->click(); // off: every star kind goes
    EXPECT_EQ(controller->symbolMask(), ot::Galaxy);
    button("toggleSymbol", 1)->click(); // on: every star kind comes
    EXPECT_EQ(controller->symbolMask(), ot::Galaxy | ot::Stars);
    selectTab(0);
    button("toggleLabel", 0)->click();
    EXPECT_EQ(controller->labelMask(), 0u);
    EXPECT_EQ(analytics->texts(),
              (QStringList{QStringLiteral("View/Toggle Overlay Symbol Type/%1").arg(ot::Galaxy),
                           QStringLiteral("View/Toggle Overlay Symbol Type/%1").arg(ot::Galaxy | ot::Stars),
                           QStringLiteral("View/Toggle Overlay Label Type/0")}));
}

// Limits are kept to tenths, halves away from zero; each tab's slider sets its own group's.
TEST_F(OverlayPopover, MagnitudeLimitsAreRoundedToTenthsPerTab) {
    struct Case {
        int tab;
        double given, stored;
        const char* text;
    };
    const Case cases[] = {{1, 14.26, 14.3, "14.3"},
                          {1, 14.25, 14.3, "14.3"},
                          {0, 6.04, 6.0, "6.0"},
                          {2, -1.25, -1.3, "-1.3"},
                          {2, 12.349, 12.3, "12.3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        selectTab(c.tab);
        overlay->setMagnitudeLimit(c.given);
        const double limits[] = {controller->solarSystemMagnitudeLimit(), controller->starMagnitudeLimit(),
                                 controller->deepSkyMagnitudeLimit()};
        EXPECT_DOUBLE_EQ(limits[c.tab], c.stored);
        EXPECT_EQ(overlay->magnitudeLimitTextField(c.tab)->text(), QLatin1String(c.text));
    }
    // A slider moves in tenths and sets its own tab's group, whichever tab is selected.
    selectTab(0);
    overlay->magnitudeLimitSlider(2)->setValue(123);
    EXPECT_DOUBLE_EQ(controller->deepSkyMagnitudeLimit(), 12.3);
    EXPECT_DOUBLE_EQ(controller->starMagnitudeLimit(), 14.3);
    // Not a number: nothing changes.
    overlay->setMagnitudeLimit(QVariant(QStringLiteral("bright")));
    EXPECT_DOUBLE_EQ(controller->solarSystemMagnitudeLimit(), 6.0);
    EXPECT_TRUE(analytics->texts().isEmpty());
}

// The caution sign follows the shown version's plate solution on the document's own notices;
// another library's notices change nothing.
TEST_F(OverlayPopover, TheCautionSignFollowsThePlateSolutionOfItsOwnDocumentOnly) {
    auto v = version(QStringLiteral("frame"));
    giveImage(v, grayImage(40, 30, [](int x, int y) { return float(x + y) + 0.5f; }));
    focus(v);
    EXPECT_FALSE(overlay->cautionButton()->isHidden());

    auto other = makeDocument(QStringLiteral("Other.nllibrary"));
    ASSERT_TRUE(other);
    drain();
    const bool scale = !button("toggleScale")->isChecked();
    controller->setShowScale(scale);
    other->post(
        document::events::DidUpdateVersions{QStringList(), QVariant(QStringList{QStringLiteral("wcs")})},
        nullptr);
    drain();
    EXPECT_NE(button("toggleScale")->isChecked(), scale);

    v->setWcs(nl::test::card(QStringLiteral("CTYPE1"), QStringLiteral("'RA---TAN'")) +
              QStringLiteral("END").leftJustified(80));
    document->post(document::events::DidUpdateVersions{document::versionUUIDs(VersionSet{v}),
                                                       QVariant(QStringList{QStringLiteral("wcs")})},
                   nullptr);
    drain();
    EXPECT_TRUE(overlay->cautionButton()->isHidden());
    EXPECT_EQ(button("toggleScale")->isChecked(), scale);

    v->setWcs(QString());
    document->post(document::events::DidUpdateVersions{document::versionUUIDs(VersionSet{v}),
                                                       QVariant(QStringList{QStringLiteral("wcs")})},
                   nullptr);
    drain();
    EXPECT_FALSE(overlay->cautionButton()->isHidden());
}

// Each switch box inverts its setting, marks the window's state dirty and records its new value.
TEST_F(OverlayPopover, SwitchBoxesInvertTheirSettingAndRecordTheNewValue) {
    struct Case {
        const char* action;
        const char* event;
        bool (CanvasViewController::*get)() const;
    };
    const Case cases[] = {
        {"toggleScale", "Toggle Overlay Scale", &CanvasViewController::showScale},
        {"toggleOrientation", "Toggle Overlay Orientation", &CanvasViewController::showOrientation},
        {"toggleGrid", "Toggle Overlay Grid", &CanvasViewController::showGrid},
        {"toggleTrim", "Toggle Overlay Trim", &CanvasViewController::trimmed},
        {"toggleDefects", "Toggle Overlay Defects", &CanvasViewController::showDefects},
    };
    int dirty = 0;
    QObject::connect(window, &app::LibraryWindowController::restorableStateChanged, window, [&] { ++dirty; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        analytics->clear();
        const bool before = (controller->*c.get)();
        button(c.action)->click();
        EXPECT_EQ((controller->*c.get)(), !before);
        button(c.action)->click();
        EXPECT_EQ((controller->*c.get)(), before);
        EXPECT_EQ(
            analytics->texts(),
            (QStringList{QStringLiteral("View/%1/%2").arg(QLatin1String(c.event)).arg(before ? 0 : 1),
                         QStringLiteral("View/%1/%2").arg(QLatin1String(c.event)).arg(before ? 1 : 0)}));
    }
    EXPECT_EQ(dirty, 10);
}

} // namespace
} // namespace nl::canvas::test
