// An open canvas and magnifier made through the registry with the application's preferences in
// their context follow a changed transfer-function preset and photometry method.

#include "ReadingPaneTestSupport.h"
#include "app/Preferences.h"
#include "canvas/panes/MagnifierViewController.h"
#include "compute/NLCSTFTextureFilter.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

class CanvasPreferences : public ReadingPaneFixture {
public:
    template <typename Controller>
    Controller* makeWithPreferences(app::Pane which) {
        ViewController* made = app::PaneRegistry::shared().make(
            which, app::PaneContext{document, window, nullptr, &preferences});
        auto* pane = qobject_cast<Controller*>(made);
        if (!pane) {
            delete made;
            return nullptr;
        }
        panes.emplace_back(pane);
        pane->view()->resize(320, 240);
        pane->view()->show();
        drain();
        return pane;
    }
    // Writes through the preferences and waits for their one change signal.
    void change(std::initializer_list<std::pair<app::Preference, QVariant>> values) {
        QSignalSpy changed(&preferences, &app::Preferences::changed);
        for (const auto& [preference, value] : values)
            preferences.setValue(preference, value);
        ASSERT_TRUE(changed.wait(2000));
        EXPECT_EQ(changed.size(), 1) << "a burst of writes is one change";
        drain();
    }

    app::Preferences preferences{defaults.defaults()};
};

TEST_F(CanvasPreferences, AChangedPresetAndPhotometryMethodReachTheOpenCanvasAndMagnifier) {
    const auto v = version(QStringLiteral("Frame"));
    giveImage(v, grayImage(64, 48, [](int x, int y) { return float(100 + x + 2 * y); }));
    auto* canvas = makeWithPreferences<CanvasViewController>(app::Pane::Canvas);
    auto* magnifier = makeWithPreferences<MagnifierViewController>(app::Pane::Magnifier);
    ASSERT_TRUE(canvas);
    ASSERT_TRUE(magnifier);
    select({v});
    focus(v);
    ASSERT_FALSE(canvas->canvasView()->image().isNull());
    const QImage before = canvas->canvasView()->image();
    EXPECT_EQ(canvas->settings().display.stfType, 0);
    EXPECT_FALSE(canvas->settings().photometry.linearErrors);
    EXPECT_FALSE(magnifier->settings().linearErrors);

    // "None" (the identity): the open canvas's transfer function takes it and shows it.
    change({{app::Preference::STFType, 2}});
    EXPECT_EQ(canvas->settings().display.stfType, 2);
    EXPECT_EQ(canvas->stfTextureFilter()->stfType(), 2);
    EXPECT_NE(canvas->canvasView()->image(), before);

    // The linear error sum and whole fluxes compared, for both panes' next measurements.
    change({{app::Preference::PhotometryVMagnitudeErrorMethod, 1},
            {app::Preference::IgnoreAperturePixelCount, true},
            {app::Preference::DisablePhotometrySubpixels, true}});
    for (const PhotometrySettings& s : {canvas->settings().photometry, magnifier->settings()}) {
        EXPECT_TRUE(s.linearErrors);
        EXPECT_TRUE(s.ignorePixelCount);
        EXPECT_FALSE(s.subpixels);
    }
    EXPECT_EQ(canvas->settings().display.stfType, 2) << "an unrelated change keeps the preset";

    // A pane made without preferences keeps the values of unset ones.
    auto* plain = qobject_cast<MagnifierViewController*>(
        app::PaneRegistry::shared().make(app::Pane::Magnifier, app::PaneContext{document, window}));
    ASSERT_TRUE(plain);
    panes.emplace_back(plain);
    EXPECT_FALSE(plain->settings().linearErrors);
}

} // namespace
} // namespace nl::canvas::test
