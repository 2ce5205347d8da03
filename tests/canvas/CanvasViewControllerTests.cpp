// The canvas view controller in a library window over the document doubles: what the display
// chain shows for the kinds of data a frame holds, following the focused version with progress
// and errors, the overlay switches, the commands with their validation, the blink, the saved
// state and printing.

#include "CanvasViewControllerTestSupport.h"
#include "TanHeaders.h"
#include "app/ToolbarItems.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QAction>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

int grayOf(const QImage& image, int x, int y) {
    return qGray(image.pixel(x, y));
}

// ---- The display chain ----

using CanvasDisplay = CanvasFixture;

// Whole numbers within [0, 255] are shown linearly between their own extremes whatever the
// transfer function says; anything else goes through the transfer function. The rule looks at
// the values, not at the file's depth or the layer's kind.
TEST_F(CanvasDisplay, EightBitValuesAreShownLinearlyAndOthersThroughTheTransferFunction) {
    struct Case {
        const char* name;
        bool gray;
        float low, high;
        float extra; // one more sample in a corner, unless it is +NaN (none)
        bool linear;
    };
    const Case cases[] = {
        {"8-bit RGB 12..200", false, 12, 200, NaN, true},
        {"gray 12..200 (a 16-bit file's values)", true, 12, 200, NaN, true},
        {"a sample above 255", false, 12, 200, 300, false},
        {"a sample below 0", true, 12, 200, -3, false},
        {"a fractional sample", false, 12, 200, 100.5f, false},
        {"gray with a fractional sample", true, 12, 200, 100.5f, false},
        {"a NaN sample", false, 12, 200, -NaN, false},
        {"gray with a NaN sample", true, 12, 200, -NaN, false},
    };
    // Stepping the preset between cases shows that linear data ignores it.
    controller->stfTextureFilter()->setSTFType(1);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = version(QString::fromLatin1(c.name));
        // A ramp from low to high along x; the extra sample in the corner.
        const auto value = [&](int x, int y) -> float {
            if (x == 63 && y == 31 && !(std::isnan(c.extra) && !std::signbit(c.extra)))
                return c.extra;
            return x >= 62 ? c.high : c.low + std::floor((c.high - c.low) * float(x) / 62.0f);
        };
        giveImage(v, c.gray ? grayImage(64, 32, value)
                            : rgbImage(64, 32, [&](int x, int y, int) { return value(x, y); }));
        focus(v);
        ASSERT_FALSE(shown().isNull());
        EXPECT_EQ(controller->stfTextureFilter()->ignore(), c.linear);
        if (c.linear) {
            EXPECT_EQ(grayOf(shown(), 0, 5), 0);
            EXPECT_EQ(grayOf(shown(), 62, 5), 255);
            // Linear: the middle of the ramp stays in the middle.
            EXPECT_NEAR(grayOf(shown(), 31, 5), 128, 3);
        }
        // The preset carried across reloads.
        EXPECT_EQ(controller->stfTextureFilter()->stfType(), 1);
        ++index;
    }
}

// Frames the statistics must survive: a hidden channel, a constant frame, NaN and never-written
// samples. Each is shown (no error, an image the size of the frame) with the troubled samples
// black, and a hidden channel contributes nothing.
TEST_F(CanvasDisplay, HiddenChannelsConstantFramesAndInvalidSamplesAreShown) {
    const float noData = std::bit_cast<float>(0xF0F0F0F0u);
    struct Case {
        const char* name;
        std::shared_ptr<MOImage> image;
        int blackX; // a pixel that must show black, or -1
    };
    auto hidden = rgbImage(32, 16, [](int x, int, int c) { return float(1000 + 50 * x + 300 * c); });
    hidden->activeLayer()->channels()[1]->setVisible(false);
    const Case cases[] = {
        {"hidden green channel", hidden, -1},
        {"constant frame", grayImage(32, 16, [](int, int) { return 1234.0f; }), -1},
        {"NaN samples", rgbImage(32, 16, [](int x, int, int) { return x == 5 ? NaN : float(900 + 40 * x); }),
         5},
        {"never written samples",
         grayImage(32, 16, [&](int x, int) { return x == 7 ? noData : float(2000 + 33 * x); }), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = version(QString::fromLatin1(c.name));
        giveImage(v, c.image);
        focus(v);
        ASSERT_FALSE(shown().isNull());
        EXPECT_EQ(shown().size(), QSize(32, 16));
        EXPECT_TRUE(controller->errorContainer()->isHidden())
            << controller->errorTextField()->text().toStdString();
        if (c.blackX >= 0) {
            EXPECT_EQ(shown().pixel(c.blackX, 3) & 0xFFFFFF, 0u);
        }
    }
    // The hidden channel stays dark while the others show the ramp.
    auto v = version(QStringLiteral("hidden again"));
    giveImage(v, hidden);
    focus(v);
    for (int x : {4, 20, 31}) {
        EXPECT_EQ(qGreen(shown().pixel(x, 2)), 0);
    }
    EXPECT_GT(qRed(shown().pixel(31, 2)), qRed(shown().pixel(4, 2)));
}

TEST_F(CanvasDisplay, DefectMaskMarksInvalidSamplesRedAndGoesAwayWhenTurnedOff) {
    auto v = version(QStringLiteral("defects"));
    giveImage(v,
              grayImage(16, 8, [](int x, int y) { return x == 3 && y == 2 ? NaN : float(100 + x * 1000); }));
    focus(v);
    EXPECT_TRUE(controller->canvasView()->defectImage().isNull());
    controller->setShowDefects(true);
    const QImage& defects = controller->canvasView()->defectImage();
    ASSERT_FALSE(defects.isNull());
    EXPECT_EQ(defects.pixel(3, 2), qRgba(255, 0, 0, 255));
    EXPECT_EQ(qAlpha(defects.pixel(4, 2)), 0);
    controller->setShowDefects(false);
    EXPECT_TRUE(controller->canvasView()->defectImage().isNull());
}

// The transfer-function popover changes the preset and asks for the display again: only the
// last steps run, and the picture follows.
TEST_F(CanvasDisplay, ApplySTFShowsTheNewSettingsAndDoesNothingWhenNothingChanged) {
    auto v = version(QStringLiteral("sky"));
    giveImage(v, grayImage(64, 64, [](int x, int y) {
                  return float(1000 + ((x * 7 + y * 13) % 50) + (x == 32 && y == 32 ? 30000 : 0));
              }));
    focus(v);
    const qint64 before = shown().cacheKey();
    controller->applySTF();
    EXPECT_EQ(shown().cacheKey(), before);
    const auto meanGray = [&] {
        int sum = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                sum += grayOf(shown(), x, y);
        return sum / 256;
    };
    const int stretched = meanGray();
    EXPECT_GT(stretched, 20);
    controller->stfTextureFilter()->setSTFType(2); // identity: the faint sky goes dark
    controller->applySTF();
    EXPECT_NE(shown().cacheKey(), before);
    EXPECT_LT(meanGray(), stretched / 4);
}

// ---- Following the focused version ----

using CanvasFollowing = CanvasFixture;

TEST_F(CanvasFollowing, ACachedImageShowsAtOnceWithoutProgressAndTheSameFocusReloadsNothing) {
    auto v = version(QStringLiteral("M 42"));
    giveImage(v, grayImage(8, 8, [](int x, int) { return float(x * 10); }));
    BusRecorder bus;
    focus(v);
    EXPECT_EQ(controller->nameTextField()->text(), QStringLiteral("M 42"));
    EXPECT_FALSE(shown().isNull());
    EXPECT_EQ(canvasPosts(bus), 1);
    clock->advance(std::chrono::seconds(2));
    EXPECT_TRUE(controller->progressIndicatorContainer()->isHidden());
    EXPECT_TRUE(controller->errorContainer()->isHidden());
    const auto asked = engine->resumed.size();
    focus(v);
    EXPECT_EQ(canvasPosts(bus), 1);
    EXPECT_EQ(engine->resumed.size(), asked);
}

TEST_F(CanvasFollowing, AnImageStillRenderingShowsProgressAfterHalfASecondThenTheImage) {
    auto v = version(QStringLiteral("rendering"));
    engine->fractions[v->uuid()] = 0.4;
    focus(v);
    EXPECT_TRUE(shown().isNull());
    clock->advance(std::chrono::milliseconds(450));
    EXPECT_TRUE(controller->progressIndicatorContainer()->isHidden());
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(controller->progressIndicatorContainer()->isHidden());
    EXPECT_TRUE(controller->isProgressOpaque()); // a first load covers the canvas
    EXPECT_EQ(controller->progressIndicator()->maximum(), 1000);
    EXPECT_EQ(controller->progressIndicator()->value(), 400);
    engine->fractions[v->uuid()] = 1;
    clock->advance(std::chrono::milliseconds(200));
    EXPECT_EQ(controller->progressIndicator()->maximum(), 0); // indeterminate at 1
    // The render ends.
    giveImage(v, grayImage(8, 8, [](int x, int) { return float(x); }));
    document->post(document::events::DidReadImage{document::uuidOf(v)}, nullptr);
    drain();
    EXPECT_FALSE(shown().isNull());
    EXPECT_TRUE(controller->progressIndicatorContainer()->isHidden());
    // A re-render keeps the picture under a transparent box.
    document->post(document::events::WillUpdateImages{document::versionUUIDs(VersionSet{v}),
                                                      QStringList{QStringLiteral("renderOptions")}},
                   nullptr);
    drain();
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(controller->progressIndicatorContainer()->isHidden());
    EXPECT_FALSE(controller->isProgressOpaque());
    EXPECT_FALSE(shown().isNull());
    document->post(
        document::events::DidUpdateImage{document::uuidOf(v), QStringList{QStringLiteral("renderOptions")}},
        nullptr);
    drain();
    EXPECT_TRUE(controller->progressIndicatorContainer()->isHidden());
    EXPECT_TRUE(controller->isProgressOpaque());
}

TEST_F(CanvasFollowing, ErrorsShowTheirTextAndAFailingDisplayPostsNothing) {
    // The render failed: its error under the heading, the canvas empty.
    auto failed = version(QStringLiteral("failed"));
    engine->failed[failed->uuid()] =
        Error::nightloom(Error::internalError, QStringLiteral("Internal error: image unavailable."));
    focus(failed);
    EXPECT_FALSE(controller->errorContainer()->isHidden());
    EXPECT_EQ(controller->errorTextField()->text(),
              QStringLiteral("An error occurred\n\nInternal error: image unavailable."));
    EXPECT_TRUE(shown().isNull());
    // Readable: light text on the dark canvas, whatever the window's palette.
    EXPECT_GT(controller->errorTextField()->palette().color(QPalette::WindowText).lightness() -
                  controller->canvasView()->surroundColor().lightness(),
              150);
    // Asked without an error: the engine's own error, without the heading.
    controller->updateErrorContainer(failed, std::nullopt);
    EXPECT_EQ(controller->errorTextField()->text(), QStringLiteral("Internal error: image unavailable."));
    // Not ready and no error: the waiting text.
    auto waiting = version(QStringLiteral("waiting"));
    controller->updateErrorContainer(waiting, std::nullopt);
    EXPECT_EQ(controller->errorTextField()->text(), QStringLiteral("It‘s gonna take a little bit longer…"));
    controller->updateErrorContainer(nullptr, std::nullopt);
    EXPECT_TRUE(controller->errorContainer()->isHidden());

    // An image the display cannot be made of: an error, an empty canvas, no post.
    auto empty = version(QStringLiteral("no layers"));
    giveImage(empty, MOImage::init());
    BusRecorder bus;
    focus(empty);
    EXPECT_FALSE(controller->errorContainer()->isHidden());
    EXPECT_TRUE(controller->errorTextField()->text().startsWith(QStringLiteral("An error occurred\n\n")));
    EXPECT_TRUE(shown().isNull());
    EXPECT_EQ(canvasPosts(bus), 0);
}

TEST_F(CanvasFollowing, NoVersionEmptiesTheCanvasWithoutPostingAndAFolderUpdateForgetsTheVersion) {
    auto v = version(QStringLiteral("shown"));
    giveImage(v, grayImage(8, 8, [](int x, int) { return float(x); }));
    select({v});
    focus(v);
    ASSERT_FALSE(shown().isNull());
    BusRecorder bus;
    // Leaving the selection forgets the version but keeps the picture until the next reload.
    select({});
    document->post(document::events::DidUpdateFolder{QString()}, nullptr);
    drain();
    EXPECT_EQ(controller->version(), nullptr);
    EXPECT_FALSE(shown().isNull());
    EXPECT_TRUE(controller->reloadData().has_value());
    EXPECT_TRUE(shown().isNull());
    drain();
    EXPECT_EQ(canvasPosts(bus), 0);
}

TEST_F(CanvasFollowing, TurningStarsOnReloadsOnceAndKeepsTheDisplayImage) {
    auto v = version(QStringLiteral("stars"));
    giveImage(v, grayImage(8, 8, [](int x, int) { return float(x * 300); }));
    focus(v);
    const qint64 picture = shown().cacheKey();
    BusRecorder bus;
    const std::uint64_t type = controller->overlayObjectType() & ~std::uint64_t(0x40000);
    controller->setOverlayObjectType(type);
    drain();
    EXPECT_EQ(canvasPosts(bus), 0);
    controller->setOverlayObjectType(type | 0x40000);
    drain();
    EXPECT_EQ(canvasPosts(bus), 1);
    controller->setOverlayObjectType(type | 0x40000);
    drain();
    EXPECT_EQ(canvasPosts(bus), 1);
    EXPECT_EQ(shown().cacheKey(), picture);
}

// A tangent-plane solution of a 400 × 300 frame, centred, 1" per pixel.
QString solutionHeader() {
    using nl::test::card;
    return card(QStringLiteral("CTYPE1"), QStringLiteral("'RA---TAN'")) +
           card(QStringLiteral("CTYPE2"), QStringLiteral("'DEC--TAN'")) +
           card(QStringLiteral("CRPIX1"), QStringLiteral("200.5")) +
           card(QStringLiteral("CRPIX2"), QStringLiteral("150.5")) +
           card(QStringLiteral("CRVAL1"), QStringLiteral("30.0")) +
           card(QStringLiteral("CRVAL2"), QStringLiteral("20.0")) +
           card(QStringLiteral("CD1_1"), QStringLiteral("-2.777777777778e-04")) +
           card(QStringLiteral("CD1_2"), QStringLiteral("0.0")) +
           card(QStringLiteral("CD2_1"), QStringLiteral("0.0")) +
           card(QStringLiteral("CD2_2"), QStringLiteral("2.777777777778e-04")) +
           QStringLiteral("END").leftJustified(80);
}

// A plate-solved version's reload hands its WCS to the canvas view: scale bar and orientation
// appear; a version without a solution shows none.
TEST_F(CanvasFollowing, APlateSolvedVersionShowsScaleAndOrientation) {
    auto solved = version(QStringLiteral("solved"));
    solved->setWcs(solutionHeader());
    solved->setCanvasWidth(400);
    solved->setCanvasHeight(300);
    auto plain = version(QStringLiteral("plain"));
    for (const auto& v : {solved, plain})
        giveImage(v, grayImage(400, 300, [](int x, int y) { return float((x * 3 + y) % 200); }));
    focus(solved);
    ASSERT_TRUE(controller->wcs());
    EXPECT_TRUE(controller->canvasView()->layer(CanvasLayer::WcsScale).layer.scale().has_value());
    EXPECT_TRUE(controller->canvasView()->layer(CanvasLayer::WcsOrientation).layer.orientation().has_value());
    focus(plain);
    EXPECT_FALSE(controller->wcs());
    EXPECT_FALSE(controller->canvasView()->layer(CanvasLayer::WcsScale).layer.scale().has_value());
    EXPECT_FALSE(
        controller->canvasView()->layer(CanvasLayer::WcsOrientation).layer.orientation().has_value());
}

// The stored solution describes the master's pixels: the canvas carries it through the version's
// crop, and follows when the crop goes.
TEST_F(CanvasFollowing, TheSolutionFollowsTheCropOfTheShownVersion) {
    auto cropped = version(QStringLiteral("cropped"));
    cropped->setWcs(solutionHeader());
    cropped->setCanvasWidth(400);
    cropped->setCanvasHeight(300);
    engine->synced[cropped->uuid()] = {{"Crop.enable", true}, {"Crop.size", "{200, 150}"}};
    giveImage(cropped, grayImage(400, 300, [](int x, int y) { return float((x * 3 + y) % 200); }));
    focus(cropped);
    const auto master = WCS::initWithString(solutionHeader());
    ASSERT_TRUE(master);
    const Point star{250.3, 140.2};
    const auto sky = master->pixelToWorld(star);
    ASSERT_TRUE(sky);
    auto onCanvas = [&] {
        const auto wcs = controller->wcs();
        return wcs ? wcs->worldToPixel(*sky) : std::nullopt;
    };
    ASSERT_TRUE(onCanvas());
    EXPECT_NEAR(onCanvas()->x, star.x - 100, 1e-6);
    EXPECT_NEAR(onCanvas()->y, star.y - 75, 1e-6);

    engine->synced[cropped->uuid()] = {};
    ASSERT_TRUE(onCanvas());
    EXPECT_NEAR(onCanvas()->x, star.x, 1e-6);
    EXPECT_NEAR(onCanvas()->y, star.y, 1e-6);
}

// The canvas hands the part of the canvas its picture covers to the view, whose trimmed overlays
// then cover that part alone: a binned picture centred on its canvas, a cropped one at its origin.
TEST_F(CanvasFollowing, TheOverlaysAreTrimmedToThePartOfTheCanvasThePictureCovers) {
    auto shown = version(QStringLiteral("binned"));
    shown->setWcs(solutionHeader());
    shown->setCanvasWidth(400);
    shown->setCanvasHeight(300);
    engine->synced[shown->uuid()] = {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};
    giveImage(shown, grayImage(400, 300, [](int x, int y) { return float((x * 3 + y) % 200); }));
    focus(shown);
    ASSERT_TRUE(controller->wcs());
    EXPECT_EQ(controller->canvasView()->pictureRect(), QRect(100, 75, 200, 150));

    engine->synced[shown->uuid()] = {{"Crop.enable", true}, {"Crop.size", "{200, 150}"}};
    ASSERT_TRUE(controller->reloadData());
    EXPECT_EQ(controller->canvasView()->pictureRect(), QRect(0, 0, 200, 150));
    EXPECT_EQ(controller->canvasView()->pictureOutline().size(), 4u) << "the crop's own rectangle";

    // Turned by 30°, the picture covers the whole canvas but for its corners: its outline is the
    // turned picture cut by the canvas's edges, every corner on the canvas.
    engine->synced[shown->uuid()] = {{"Rotate.enable", true}, {"Rotate.angle", 30.0}};
    ASSERT_TRUE(controller->reloadData());
    EXPECT_EQ(controller->canvasView()->pictureRect(), QRect(0, 0, 400, 300));
    const std::vector<Point>& outline = controller->canvasView()->pictureOutline();
    EXPECT_EQ(outline.size(), 8u);
    for (const Point& corner : outline)
        EXPECT_TRUE(corner.x >= -1e-9 && corner.x <= 400.000000001 && corner.y >= -1e-9 &&
                    corner.y <= 300.000000001)
            << corner.x << ", " << corner.y;
    EXPECT_FALSE(std::ranges::any_of(outline, [](const Point& p) { return p.x < 1 && p.y < 1; }))
        << "the canvas's top-left corner lies outside the turned picture";
}

// A new or removed solution of the shown version reaches the canvas at once, without a new
// display image; a solution of another version changes nothing.
TEST_F(CanvasFollowing, ANewPlateSolutionOfTheShownVersionRefreshesItsOverlaysAtOnce) {
    auto shownVersion = version(QStringLiteral("shown"));
    shownVersion->setCanvasWidth(400);
    shownVersion->setCanvasHeight(300);
    auto other = version(QStringLiteral("other"));
    for (const auto& v : {shownVersion, other})
        giveImage(v, grayImage(400, 300, [](int x, int y) { return float((x * 3 + y) % 200); }));
    controller->setShowGrid(true);
    focus(shownVersion);
    const qint64 picture = shown().cacheKey();
    CanvasView* view = controller->canvasView();
    auto solved = [&] { return view->layer(CanvasLayer::WcsScale).layer.scale().has_value(); };
    auto announce = [&](const std::shared_ptr<MOVersion>& v, const QString& key) {
        document->post(
            document::events::DidUpdateVersions{document::versionUUIDs(VersionSet{v}), QStringList{key}},
            nullptr);
        drain();
    };
    ASSERT_FALSE(solved());

    other->setWcs(solutionHeader());
    announce(other, QStringLiteral("wcs"));
    EXPECT_FALSE(solved());
    shownVersion->setWcs(solutionHeader());
    announce(shownVersion, QStringLiteral("name"));
    EXPECT_FALSE(solved());
    announce(shownVersion, QStringLiteral("wcs"));
    EXPECT_TRUE(solved());
    EXPECT_TRUE(controller->wcs());
    EXPECT_TRUE(view->layer(CanvasLayer::WcsOrientation).layer.orientation().has_value());
    EXPECT_FALSE(view->bezierPaths().empty());
    EXPECT_EQ(shown().cacheKey(), picture);

    shownVersion->setWcs(QString());
    announce(shownVersion, QStringLiteral("wcs"));
    EXPECT_FALSE(solved());
    EXPECT_TRUE(view->bezierPaths().empty());
    EXPECT_EQ(shown().cacheKey(), picture);
}

TEST_F(CanvasFollowing, OverlaySwitchesSetTheirBitsAndThePaneIsInTheWindow) {
    EXPECT_EQ(window->canvasViewController(), controller);
    struct Case {
        void (CanvasViewController::*set)(bool);
        std::uint64_t bits;
    };
    // Called through a local: GCC 12's null check of `(member->*f)(…)` under -fsanitize=undefined
    // reads a wrong object pointer and reports (or, recovering, dereferences) null, while `this`
    // and the member are valid at that point.
    CanvasViewController* const canvas = controller;
    for (const Case& c : {Case{&CanvasViewController::setShowScale, 0x2},
                          Case{&CanvasViewController::setShowOrientation, 0x1},
                          Case{&CanvasViewController::setShowGrid, 0xC}}) {
        (canvas->*c.set)(true);
        EXPECT_EQ(canvas->overlayObjectType() & c.bits, c.bits);
        (canvas->*c.set)(false);
        EXPECT_EQ(canvas->overlayObjectType() & c.bits, 0u);
    }
    controller->setShowWCSOverlay(false);
    EXPECT_TRUE(controller->canvasView()->hideWCSOverlay());
    EXPECT_TRUE(controller->canvasView()->hideScaleOverlay());
    EXPECT_TRUE(controller->canvasView()->hideOrientationOverlay());
}

// ---- Commands ----

using CanvasCommands = CanvasFixture;

QAction* menuItem(int tag, QObject* parent) {
    auto* action = new QAction(parent);
    action->setData(tag);
    return action;
}

QAction* segment(int index, QObject* parent) {
    auto* action = menuItem(index, parent);
    action->setProperty("nlToolbarItem", int(app::ToolbarItem::Zoom));
    return action;
}

TEST_F(CanvasCommands, ZoomStepsAreClampedAndTheMiddleSegmentTogglesFitAndActualSize) {
    auto v = version(QStringLiteral("zoom"));
    giveImage(v, grayImage(64, 64, [](int x, int) { return float(x); }));
    focus(v);
    CanvasView* view = controller->canvasView();
    struct Case {
        const char* name;
        float start;
        bool toolbar;
        int tag;
        float magnification; // after the step; 0: fit
    };
    const Case cases[] = {
        {"menu zoom in from 16 stops at 20", 16, false, 2, 20},
        {"menu zoom in from 20 stays", 20, false, 2, 20},
        {"menu zoom out from 0.015 stops at the minimum", 0.015f, false, -2, app::MinimumMagnification},
        {"menu zoom out halves", 4, false, -2, 2},
        {"menu actual size", 3, false, 1, 1},
        {"menu fit", 3, false, 0, 0},
        {"menu unknown tag does nothing", 3, false, 7, 3},
        {"segment 0 zooms out", 0.5f, true, 0, 0.25f},
        {"segment 2 zooms in, clamped", 12, true, 2, 20},
        {"middle segment away from 1 goes to 1", 0.5f, true, 1, 1},
        {"middle segment at 1 fits", 1, true, 1, 0},
        {"unknown segment does nothing", 2, true, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view->setMagnification(c.start);
        ASSERT_EQ(view->magnificationType(), 0);
        QObject owner;
        QAction* sender = c.toolbar ? segment(c.tag, &owner) : menuItem(c.tag, &owner);
        controller->zoomCanvas(QVariant::fromValue<QObject*>(sender));
        if (c.magnification == 0) {
            EXPECT_EQ(view->magnificationType(), 1);
        } else {
            EXPECT_EQ(view->magnificationType(), 0);
            EXPECT_FLOAT_EQ(view->magnification(), c.magnification);
        }
    }
    // At the limits the menu items that would step further are disabled.
    QObject owner;
    view->setMagnification(app::MinimumMagnification);
    EXPECT_FALSE(controller->validateAction("zoomCanvas", menuItem(-2, &owner)));
    EXPECT_TRUE(controller->validateAction("zoomCanvas", menuItem(2, &owner)));
    view->setMagnification(20);
    EXPECT_FALSE(controller->validateAction("zoomCanvas", menuItem(2, &owner)));
    view->setMagnification(1);
    QAction* actual = menuItem(1, &owner);
    actual->setCheckable(true);
    EXPECT_FALSE(controller->validateAction("zoomCanvas", actual));
    EXPECT_TRUE(actual->isChecked());
    // Without a version nothing zooms but the unknown tags.
    focus(nullptr);
    EXPECT_FALSE(controller->validateAction("zoomCanvas", menuItem(0, &owner)));
    EXPECT_TRUE(controller->validateAction("zoomCanvas", menuItem(9, &owner)));
}

TEST_F(CanvasCommands, SteppingWrapsRoundTheSortedSelectionAndIsDisabledForOneVersion) {
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (const char* name : {"a", "b", "c"})
        versions.push_back(version(QString::fromLatin1(name)));
    select(versions);
    window->setVersionOrder([](std::vector<std::shared_ptr<MOVersion>>& list) {
        std::sort(list.begin(), list.end(),
                  [](const auto& x, const auto& y) { return x->name() < y->name(); });
    });
    const auto focusedName = [&] {
        return document->focusedVersion() ? document->focusedVersion()->name() : QString();
    };
    focus(versions[2]);
    controller->navigateCanvas(1);
    drain();
    EXPECT_EQ(focusedName(), QStringLiteral("a"));
    controller->navigateCanvas(-1);
    drain();
    EXPECT_EQ(focusedName(), QStringLiteral("c"));
    controller->navigateCanvas(-1);
    drain();
    EXPECT_EQ(focusedName(), QStringLiteral("b"));
    EXPECT_EQ(analytics->texts(), (QStringList{"View/Blink Forward", "View/Blink Back", "View/Blink Back"}));

    select({versions[1]});
    QObject owner;
    for (int tag : {1, 0, -1})
        EXPECT_FALSE(controller->validateAction("navigateCanvas", menuItem(tag, &owner))) << tag;
    EXPECT_TRUE(controller->validateAction("navigateCanvas", menuItem(5, &owner)));
}

TEST_F(CanvasCommands, BlinkSpeedsAreBoundedAndTheTitlesFollowTheAnimation) {
    std::vector<std::shared_ptr<MOVersion>> versions{version(QStringLiteral("a")),
                                                     version(QStringLiteral("b"))};
    select(versions);
    focus(versions[0]);
    QObject owner;
    QAction* forward = menuItem(1, &owner);
    QAction* play = menuItem(0, &owner);
    QAction* back = menuItem(-1, &owner);
    const auto titles = [&] {
        for (QAction* a : {forward, play, back})
            controller->validateAction("navigateCanvas", a);
        return QStringList{forward->text(), play->text(), back->text()};
    };
    EXPECT_EQ(titles(), (QStringList{"Go Forward", "Play Animation", "Go Back"}));
    controller->navigateCanvas(0);
    ASSERT_TRUE(controller->isAnimating());
    EXPECT_EQ(titles(), (QStringList{"Faster", "Pause Animation", "Slower"}));
    for (double expected : {0.25, 0.125, 0.0625}) {
        EXPECT_TRUE(controller->canFocusForward());
        controller->navigateCanvas(1);
        EXPECT_DOUBLE_EQ(controller->animationInterval(), expected);
    }
    EXPECT_FALSE(controller->canFocusForward());
    for (int i = 0; i < 7; ++i)
        controller->navigateCanvas(-1);
    EXPECT_DOUBLE_EQ(controller->animationInterval(), 8);
    EXPECT_TRUE(controller->canFocusBack());
    controller->navigateCanvas(-1);
    EXPECT_DOUBLE_EQ(controller->animationInterval(), 16);
    EXPECT_FALSE(controller->canFocusBack());
    // A change of selection ends it.
    document->post(document::events::DidSelectVersions{document::versionUUIDs(
                       VersionSet(versions.begin(), versions.end()))},
                   nullptr);
    drain();
    EXPECT_FALSE(controller->isAnimating());
    const QStringList events = analytics->texts();
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.first(), QStringLiteral("View/Blink/50"));
    EXPECT_TRUE(events.contains(QStringLiteral("View/Blink/1600")));
}

TEST_F(CanvasCommands, ABlinkTickStepsToTheNextVersionOrToTheFirstWhenTheFocusIsElsewhere) {
    std::vector<std::shared_ptr<MOVersion>> versions{
        version(QStringLiteral("a")), version(QStringLiteral("b")), version(QStringLiteral("c"))};
    auto outside = version(QStringLiteral("outside"));
    select(versions);
    window->setVersionOrder([](std::vector<std::shared_ptr<MOVersion>>& list) {
        std::sort(list.begin(), list.end(),
                  [](const auto& x, const auto& y) { return x->name() < y->name(); });
    });
    focus(versions[0]);
    controller->navigateCanvas(0);
    ASSERT_TRUE(document::test::runUntil([&] { return document->focusedVersion() == versions[1]; }));
    // Focused outside the selection: the next tick starts again from the first, not after "b".
    document->setFocusedVersion(outside);
    ASSERT_TRUE(document::test::runUntil([&] { return document->focusedVersion() != outside; }));
    EXPECT_EQ(document->focusedVersion(), versions[0]);
    controller->navigateCanvas(0);
    EXPECT_FALSE(controller->isAnimating());
    EXPECT_EQ(analytics->texts().last(), QStringLiteral("View/Blink/0"));
}

TEST_F(CanvasCommands, PlayWithAltGoesFullScreenDarkAndPauseLeavesIt) {
    std::vector<std::shared_ptr<MOVersion>> versions{version(QStringLiteral("a")),
                                                     version(QStringLiteral("b"))};
    select(versions);
    focus(versions[0]);
    QWidget* frame = controller->view()->window();
    frame->show();
    const QColor before = frame->palette().color(QPalette::Window);
    modifiers = Qt::AltModifier;
    controller->navigateCanvas(0);
    EXPECT_TRUE(frame->windowState() & Qt::WindowFullScreen);
    EXPECT_LT(frame->palette().color(QPalette::Window).lightness(), 100);
    controller->navigateCanvas(0);
    EXPECT_FALSE(frame->windowState() & Qt::WindowFullScreen);
    EXPECT_EQ(frame->palette().color(QPalette::Window), before);
    frame->hide();
}

TEST_F(CanvasCommands, InversionHeaderOpacityAndDebugChoiceRecordAndValidate) {
    auto v = version(QStringLiteral("commands"));
    giveImage(v, grayImage(8, 8, [](int x, int) { return float(x); }));
    focus(v);
    int invalidated = 0;
    QObject::connect(controller, &CanvasViewController::restorableStateInvalidated, [&] { ++invalidated; });
    QObject owner;
    QAction* invert = menuItem(0, &owner);
    invert->setCheckable(true);
    controller->showInverted({});
    EXPECT_TRUE(controller->isInverted());
    EXPECT_TRUE(controller->validateAction("showInverted", invert));
    EXPECT_TRUE(invert->isChecked());
    QAction* header = menuItem(0, &owner);
    controller->validateAction("toggleCanvasHeader", header);
    EXPECT_EQ(header->text(), QStringLiteral("Show Canvas Header"));
    controller->toggleCanvasHeader({});
    controller->validateAction("toggleCanvasHeader", header);
    EXPECT_EQ(header->text(), QStringLiteral("Hide Canvas Header"));
    controller->setCanvasOpacity(0.5);
    controller->setCanvasOpacity(0.5); // unchanged: not saved again
    EXPECT_DOUBLE_EQ(controller->opacity(), 0.5);
    EXPECT_EQ(invalidated, 3);
    EXPECT_EQ(analytics->texts(), (QStringList{"View/Toggle Inverted/1", "View/Toggle Canvas Header/1"}));
    // The checked debug choice chosen again goes back to 0.
    controller->showDebugOverlayType(3);
    EXPECT_EQ(controller->debugOverlayType(), 3);
    controller->showDebugOverlayType(3);
    EXPECT_EQ(controller->debugOverlayType(), 0);
    // The canvas hidden by the library persona's grid disables the canvas items.
    window->setPersona(Persona::Library);
    EXPECT_FALSE(controller->validateAction("showInverted", invert));
    // Nothing is shown for an archive search either.
    window->setPersona(Persona::ImageSearch);
    EXPECT_FALSE(controller->validateAction("toggleCanvasHeader", header));
}

TEST_F(CanvasCommands, ResetLayerUserInfoEmptiesTheActiveLayerAndItsChannels) {
    auto v = version(QStringLiteral("user info"));
    auto image = rgbImage(4, 4, [](int x, int, int) { return float(x); });
    image->activeLayer()->setUserInfo({{QStringLiteral("k"), 1}});
    image->activeLayer()->channels()[0]->setUserInfo({{QStringLiteral("alignAdjustmentMatchedPoints"), 2}});
    QObject owner;
    EXPECT_FALSE(controller->validateAction("resetLayerUserInfo", menuItem(0, &owner)));
    giveImage(v, image);
    focus(v);
    EXPECT_TRUE(controller->validateAction("resetLayerUserInfo", menuItem(0, &owner)));
    controller->resetLayerUserInfo({});
    EXPECT_TRUE(image->activeLayer()->userInfo().isEmpty());
    EXPECT_TRUE(image->activeLayer()->channels()[0]->userInfo().isEmpty());
}

// ---- Saved state ----

using CanvasState = CanvasFixture;

TEST_F(CanvasState, SettingsRoundTripUnderTheControllersKey) {
    controller->canvasView()->setMagnification(2.5f);
    controller->setCanvasOpacity(0.25);
    controller->showInverted({});
    controller->setShowHeader(true);
    controller->setShowGrid(true);
    controller->setShowScale(false);
    controller->setOverlayObjectType(0x1234F);
    controller->setSymbolMask(0x800);
    controller->setLabelMask(0x1000);
    controller->setStarMagnitudeLimit(12.5);
    controller->setShowDefects(true);
    QVariantMap coder;
    controller->encodeRestorableState(coder);
    ASSERT_TRUE(coder.contains(QStringLiteral("CanvasViewController")));
    const QVariantMap saved = coder.value(QStringLiteral("CanvasViewController")).toMap();
    EXPECT_EQ(saved.size(), 17);

    auto* other = new CanvasViewController(document, controller->settings(), clock);
    // In no window: the view is ours, and goes after its controller, as a window's views do.
    const std::unique_ptr<QWidget> otherView(other->view());
    std::unique_ptr<CanvasViewController> owned(other);
    other->restoreState(coder);
    EXPECT_EQ(other->canvasView()->magnificationType(), 0);
    EXPECT_FLOAT_EQ(other->magnification(), 2.5f);
    EXPECT_DOUBLE_EQ(other->opacity(), 0.25);
    EXPECT_TRUE(other->isInverted());
    EXPECT_TRUE(other->showHeader());
    EXPECT_TRUE(other->showGrid());
    EXPECT_FALSE(other->showScale());
    EXPECT_EQ(other->overlayObjectType(), 0x1234Fu); // the stored type wins over the switches' bits
    EXPECT_EQ(other->symbolMask(), 0x800u);
    EXPECT_EQ(other->labelMask(), 0x1000u);
    EXPECT_DOUBLE_EQ(other->starMagnitudeLimit(), 12.5);
    EXPECT_TRUE(other->showDefects());
    EXPECT_TRUE(other->trimmed());
}

TEST_F(CanvasState, MissingAndBadValuesRestoreSafely) {
    struct Case {
        const char* name;
        QVariantMap state;
        int magnificationType;
        float magnification; // when the type is 0
        double opacity;
    };
    const Case cases[] = {
        {"empty: fit, opacity 1", {}, 1, 0, 1},
        {"fit ignores the stored magnification", {{"magnificationType", 1}, {"magnification", 4.0}}, 1, 0, 1},
        {"a stored magnification", {{"magnificationType", 0}, {"magnification", 4.0}}, 0, 4, 1},
        {"zero magnification fits", {{"magnificationType", 0}, {"magnification", 0.0}}, 1, 0, 1},
        {"negative magnification fits", {{"magnificationType", 0}, {"magnification", -3.0}}, 1, 0, 1},
        {"NaN magnification fits",
         {{"magnificationType", 0}, {"magnification", std::numeric_limits<double>::quiet_NaN()}},
         1,
         0,
         1},
        {"text magnification fits", {{"magnificationType", 0}, {"magnification", "big"}}, 1, 0, 1},
        {"opacity above 1 clamps", {{"opacity", 3.0}}, 1, 0, 1},
        {"opacity below 0 clamps", {{"opacity", -0.5}}, 1, 0, 0},
        {"infinite opacity is 1", {{"opacity", std::numeric_limits<double>::infinity()}}, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanvasViewController restored(document, controller->settings(), clock);
        restored.canvasView()->setMagnification(7);
        restored.restoreState({{QStringLiteral("CanvasViewController"), c.state}});
        EXPECT_EQ(restored.canvasView()->magnificationType(), c.magnificationType);
        if (c.magnificationType == 0) {
            EXPECT_FLOAT_EQ(restored.magnification(), c.magnification);
        }
        EXPECT_DOUBLE_EQ(restored.opacity(), c.opacity);
        EXPECT_TRUE(std::isfinite(restored.magnification()));
    }
    // The defaults of a state without the switches.
    CanvasViewController restored(document, controller->settings(), clock);
    restored.restoreState({{QStringLiteral("CanvasViewController"), QVariantMap{}}});
    EXPECT_TRUE(restored.showWCSOverlay());
    EXPECT_FALSE(restored.showScale());
    EXPECT_FALSE(restored.showOrientation());
    EXPECT_FALSE(restored.showHeader());
    EXPECT_EQ(restored.overlayObjectType(), 0u);
    EXPECT_TRUE(restored.trimmed());
    EXPECT_FALSE(restored.showDefects());
    // A state that is not a dictionary leaves everything as it was.
    CanvasViewController untouched(document, controller->settings(), clock);
    untouched.restoreState({{QStringLiteral("CanvasViewController"), QStringLiteral("garbage")}});
    EXPECT_TRUE(untouched.showScale());
}

// ---- Printing ----

TEST_F(CanvasFixture, PrintingDrawsTheDisplayImageOrNothing) {
    QImage page(40, 20, QImage::Format_RGB32);
    page.fill(QColor(10, 200, 30));
    {
        QPainter painter(&page);
        controller->renderForPrint(painter, QRectF(0, 0, 40, 20));
    }
    EXPECT_EQ(page.pixel(20, 10), qRgb(10, 200, 30));
    auto v = version(QStringLiteral("print"));
    giveImage(v, grayImage(4, 2, [](int, int) { return 255.0f; }));
    focus(v);
    ASSERT_FALSE(shown().isNull());
    {
        QPainter painter(&page);
        controller->renderForPrint(painter, QRectF(0, 0, 20, 20));
    }
    EXPECT_NE(page.pixel(5, 10), qRgb(10, 200, 30));
    EXPECT_EQ(page.pixel(30, 10), qRgb(10, 200, 30)); // clipped to the rectangle
}

// The overlays are drawn in orange over a black frame.
bool isOverlay(QRgb pixel) {
    return qRed(pixel) > 60 && qGreen(pixel) > 15 && qRed(pixel) > qGreen(pixel) * 4 / 3 && qBlue(pixel) < 40;
}
int overlayPixels(const QImage& page, const QRect& area) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += isOverlay(page.pixel(x, y));
    return count;
}

// A printed page of a plate-solved version carries the scale bar in the lower-left corner of the
// picture, the orientation in its lower-right one and, with the grid on, the grid lines across
// it, worked out for the page's magnification; nothing lands outside the picture, and the
// screen's own overlays are as they were. An unsolved version prints the bare image.
TEST_F(CanvasFixture, PrintingDrawsTheOverlaysOfThePlateSolutionOverTheImage) {
    auto solved = version(QStringLiteral("solved"));
    solved->setWcs(solutionHeader());
    solved->setCanvasWidth(400);
    solved->setCanvasHeight(300);
    auto plain = version(QStringLiteral("plain"));
    // A black frame (one bright pixel: a flat one would show mid-gray).
    for (const auto& v : {solved, plain})
        giveImage(v, grayImage(400, 300, [](int x, int y) { return x == 0 && y == 0 ? 1.0f : 0.0f; }));
    const QRgb paper = qRgb(10, 200, 30);
    const QRect picture(30, 20, 200, 150);                     // magnification 0.5
    const QRect interior = picture.adjusted(10, 10, -70, -40); // clear of the bar and cross
    const QRect lowerLeft(picture.left(), picture.bottom() - 40, 100, 41);
    const QRect lowerRight(picture.right() - 60, picture.bottom() - 60, 61, 61);
    auto print = [&] {
        QImage page(260, 200, QImage::Format_RGB32);
        page.fill(paper);
        QPainter painter(&page);
        controller->renderForPrint(painter, QRectF(picture));
        painter.end();
        return page;
    };

    focus(solved);
    CanvasView* view = controller->canvasView();
    const float screenMagnification = view->magnification();
    const double screenBar = view->layer(CanvasLayer::WcsScale).layer.scale()->r;
    const QImage withoutGrid = print();
    controller->setShowGrid(true);
    const std::size_t screenPaths = view->bezierPaths().size();
    const QImage withGrid = print();

    for (const QImage* page : {&withoutGrid, &withGrid}) {
        EXPECT_GT(overlayPixels(*page, lowerLeft), 20);
        EXPECT_GT(overlayPixels(*page, lowerRight), 20);
        for (int y = 0; y < page->height(); ++y)
            for (int x = 0; x < page->width(); ++x) {
                if (!picture.contains(x, y)) {
                    ASSERT_EQ(page->pixel(x, y), paper) << x << ", " << y;
                }
            }
    }
    EXPECT_EQ(overlayPixels(withoutGrid, interior), 0);
    EXPECT_GT(overlayPixels(withGrid, interior), 100);
    // The meridian of the reference pixel runs down the middle of the picture.
    const QRect middle(picture.center().x() - 1, interior.top(), 3, interior.height());
    EXPECT_GT(overlayPixels(withGrid, middle), interior.height() * 3 / 4);

    EXPECT_EQ(view->magnification(), screenMagnification);
    EXPECT_EQ(view->layer(CanvasLayer::WcsScale).layer.scale()->r, screenBar);
    EXPECT_EQ(view->bezierPaths().size(), screenPaths);

    focus(plain);
    EXPECT_EQ(overlayPixels(print(), picture), 0);
}

// Catalog symbols are placed for the printed page, wherever the screen shows them: a star's
// symbol lands at its image position scaled into each page rectangle, and the screen keeps its own.
TEST_F(CanvasFixture, PrintingPlacesCatalogSymbolsForThePage) {
    auto solved = version(QStringLiteral("solved"));
    solved->setWcs(solutionHeader());
    solved->setCanvasWidth(400);
    solved->setCanvasHeight(300);
    giveImage(solved, grayImage(400, 300, [](int, int) { return 0.0f; }));
    focus(solved);
    CanvasView* view = controller->canvasView();
    controller->setOverlayObjectType(controller->overlayObjectType() | OverlayObjectType::Star);
    controller->setSymbolMask(controller->symbolMask() | OverlayObjectType::Star);
    view->starMagnitudeLimit = 20;
    OverlayObject star;
    star.type = OverlayObjectType::Star;
    star.point = {300, 100};
    star.mag = 5;
    star.r = star.r1 = star.r2 = 12;
    view->addOverlayObject(star);
    (void)view->viewport()->grab();
    // The screen shows the catalog objects through the view's catalog sheet.
    const OverlayLayer& layer = view->catalogOverlay();
    ASSERT_EQ(layer.catalogObjects(CatalogKind::Star).size(), 1u);
    const Point screenPoint = layer.catalogObjects(CatalogKind::Star).front().point;

    // The centre of the star symbol's (blue) pixels on a printed page, relative to the picture.
    auto printedStar = [&](const QRect& picture) -> std::optional<QPointF> {
        QImage page(picture.right() + 40, picture.bottom() + 40, QImage::Format_RGB32);
        page.fill(Qt::black);
        QPainter painter(&page);
        controller->renderForPrint(painter, QRectF(picture));
        painter.end();
        double sx = 0, sy = 0;
        int n = 0;
        for (int y = 0; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x)
                if (const QRgb p = page.pixel(x, y); qBlue(p) > qRed(p) + 30) {
                    EXPECT_TRUE(picture.contains(x, y)) << x << ", " << y;
                    sx += x;
                    sy += y;
                    ++n;
                }
        if (n == 0)
            return std::nullopt;
        return QPointF(sx / n - picture.left(), sy / n - picture.top());
    };
    struct Page {
        QRect picture;
        double magnification;
    };
    for (const Page& p : {Page{QRect(30, 20, 200, 150), 0.5}, Page{QRect(5, 60, 800, 600), 2.0}}) {
        SCOPED_TRACE(p.magnification);
        const auto centre = printedStar(p.picture);
        ASSERT_TRUE(centre);
        EXPECT_NEAR(centre->x(), 300 * p.magnification, 2.5);
        EXPECT_NEAR(centre->y(), 100 * p.magnification, 2.5);
    }
    // The screen's symbol is where it was.
    (void)view->viewport()->grab();
    ASSERT_EQ(layer.catalogObjects(CatalogKind::Star).size(), 1u);
    EXPECT_EQ(layer.catalogObjects(CatalogKind::Star).front().point.x, screenPoint.x);
    EXPECT_EQ(layer.catalogObjects(CatalogKind::Star).front().point.y, screenPoint.y);
}

} // namespace
} // namespace nl::canvas::test
