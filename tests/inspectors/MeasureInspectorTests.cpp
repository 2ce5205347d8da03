// The measure inspector in a library window, with a canvas double that records boxes and crosses
// and the document's manual clock: coalesced computations, tool selection with its boxes, the
// marker clean-up, marquee and reset, the pointer, the loading indicator, the comparison
// magnitude, the photometry log, the probe kept in the window, and the values dropped when the
// focus moves to another version.

#include "../measure/MeasureTestSupport.h"
#include "InspectorsTestSupport.h"
#include "astrometry/WCS.h"
#include "astrometry/WCSTestSupport.h"
#include "catalogs/JulianDate.h"
#include "document/RunUntil.h"
#include "foundation/math/MathFunctions.h"
#include "inspectors/MeasureInspectorViewController.h"
#include "measure/AstrometryAttributesDataSource.h"
#include "measure/PhotometryAttributesDataSource.h"
#include "measure/PhotometryLog.h"
#include "measure/ProbeAttributesDataSource.h"
#include "measure/ProbeSettingsAttributesDataSource.h"
#include "platform/Dispatch.h"
#include "support/ConsoleLines.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

namespace tags = app::inspector_tags;
using namespace std::chrono_literals;

// Records what the inspector does to the canvas.
class CanvasDouble final : public MeasureCanvas {
public:
    void removeAllBoxes() override { boxes.clear(); }
    void showMarkers(const document::MarkerProvider& provider, const std::shared_ptr<MOImage>&) override {
        boxes.clear();
        provider.enumerateMarkers(
            [this](qsizetype, const QPointF&, const QString& label) { boxes << label; });
    }
    void removeAllCrosses() override { ++crossClears; }
    double starMagnitudeLimit() const override { return 12; }

    QStringList boxes;
    int crossClears = 0;
};

// Canvas crosses as a marker provider.
struct Crosses final : public document::MarkerProvider {
    explicit Crosses(QList<QPointF> points) : points(std::move(points)) {}
    void enumerateMarkers(const MarkerBlock& block) const override {
        for (qsizetype i = 0; i < points.size(); ++i)
            block(i, points[i], QString());
    }
    QList<QPointF> points;
};

const QString kPhotometryHeader =
    QStringLiteral("JD,Cpos,VPos,Cnpix (ann.),Vnpix (ann.),Cbkg (σ),Vbkg (σ),Cflux (σ),Vflux (σ),Cmag,Vmag");

class MeasureInspectorTest : public InspectorsFixture {
protected:
    void SetUp() override {
        InspectorsFixture::SetUp();
        measure = qobject_cast<MeasureInspectorViewController*>(pane->viewControllerWithTag(tags::Measure));
        ASSERT_TRUE(measure);
        measure->setCanvas(canvas);
        window->mainWindow()->resize(1400, 900);
        window->mainWindow()->show();
        press(tags::Measure);
        ASSERT_TRUE(measure->view()->isVisible());
    }

    // A version focused in the canvas, whose rendered image is `image` (none: not rendered).
    std::shared_ptr<MOVersion> focus(const std::shared_ptr<MOImage>& image, int width = 200,
                                     int height = 200) {
        auto made = version();
        made->setCanvasWidth(width);
        made->setCanvasHeight(height);
        if (image)
            engine->rendered[made->uuid()] = image;
        select({made});
        document->setFocusedVersion(made);
        document->post(document::events::DidFocusVersion{document::uuidOf(made)}, nullptr);
        drain();
        return made;
    }
    // A gray image with a star of flux 20000 at (60, 60) and one of 40000 at (140, 140).
    static std::shared_ptr<MOImage> twoStars() {
        auto plane = nl::test::starPlane(200, 200, 60, 60);
        nl::test::addGaussian(*plane, 140, 140, 40000, 1.5);
        return nl::test::grayImageOf(plane);
    }
    void advance(std::chrono::milliseconds by) {
        clock->advance(by);
        drain();
    }
    AttributesViewController* section(AttributesDataSource* source) const {
        return measure->attributesControllerWithDataSource(source);
    }
    // Presses a section's tool button.
    void toggleTool(AttributesDataSource* source) {
        section(source)->toolButton()->click();
        drain();
    }
    PhotometryAttributesDataSource& photometry() const { return *measure->photometryAttributesDataSource(); }
    ProbeAttributesDataSource& probe() const { return *measure->probeAttributesDataSource(); }
    // V and C copied from two canvas crosses, as the section's probe button does.
    void placeStars() {
        const Crosses crosses{{QPointF(60.5, 60.5), QPointF(140.5, 140.5)}};
        photometry().updateMarkers(crosses, nullptr);
    }
    bool measured() const { return photometry().value(QStringLiteral("mag")).isValid(); }

    MeasureInspectorViewController* measure = nullptr;
    std::shared_ptr<CanvasDouble> canvas = std::make_shared<CanvasDouble>();
};

TEST_F(MeasureInspectorTest, StartsWithTheProbeOpenAndTheOtherToolsClosed) {
    QStringList titles;
    for (auto* source : measure->dataSources())
        titles << source->displayName();
    EXPECT_EQ(titles, (QStringList{"Probe", "Probe Settings", "Photometry", "Astrometry"}));
    EXPECT_EQ(measure->tool(), AttributesDataSource::ProbeTool);
    for (auto* source : measure->dataSources())
        EXPECT_EQ(section(source)->toolButton()->isChecked(), source == &probe())
            << source->displayName().toStdString();
}

TEST_F(MeasureInspectorTest, ABurstOfPointChangesMeasuresOnceAndClearingOrHidingSchedulesNothing) {
    focus(twoStars());
    const QString update = QStringLiteral("updatePhotometry");
    const auto* source = &photometry();
    placeStars();
    for (const double x : {59.5, 60.0, 60.5}) {
        photometry().setValue(QStringLiteral("point"), DictionaryFromPoint({x, 60.5}));
        advance(60ms);
    }
    EXPECT_TRUE(measure->delayedCalls().isPending(update, source));
    EXPECT_FALSE(measured());
    advance(140ms);
    EXPECT_FALSE(measure->delayedCalls().isPending(update, source));
    EXPECT_TRUE(measured());

    // A change that clears a point schedules nothing.
    photometry().setValue(QStringLiteral("point"), QVariant());
    EXPECT_FALSE(measure->delayedCalls().isPending(update, source));

    // The probe changed in the window: measured again, unless the inspector is left first.
    photometry().setValue(QStringLiteral("point"), DictionaryFromPoint({60.5, 60.5}));
    EXPECT_TRUE(measure->delayedCalls().isPending(update, source));
    press(tags::Version);
    EXPECT_EQ(measure->delayedCalls().pendingCount(), 0u);
}

TEST_F(MeasureInspectorTest, TheSelectedMarkerToolShowsItsPointsAsBoxesAndOneToolIsOpenAtATime) {
    focus(twoStars());
    placeStars();
    toggleTool(&photometry());
    EXPECT_EQ(measure->tool(), AttributesDataSource::PhotometryTool);
    EXPECT_EQ(canvas->boxes, (QStringList{"V", "C"}));
    EXPECT_FALSE(probe().enabled());

    toggleTool(&probe());
    EXPECT_EQ(measure->tool(), AttributesDataSource::ProbeTool);
    EXPECT_TRUE(canvas->boxes.isEmpty());
    EXPECT_FALSE(photometry().enabled());
    EXPECT_FALSE(section(&photometry())->toolButton()->isChecked());

    // The selected tool's button pressed again selects no tool: every section closes.
    toggleTool(&probe());
    EXPECT_EQ(measure->tool(), AttributesDataSource::NoTool);
    for (auto* source : measure->dataSources())
        EXPECT_FALSE(source->enabled()) << source->displayName().toStdString();
    EXPECT_TRUE(canvas->boxes.isEmpty());
}

TEST_F(MeasureInspectorTest, OnlyTheMarkerToolsKeepTheCanvasCrossesAlsoWhileHidden) {
    const auto shown = focus(twoStars());
    const struct {
        AttributesDataSource* tool;
        bool kept;
    } cases[] = {
        {measure->probeAttributesDataSource(), false},
        {measure->probeSettingsAttributesDataSource(), true},
        {measure->photometryAttributesDataSource(), true},
        {measure->astrometryAttributesDataSource(), true},
    };
    for (const bool hidden : {false, true}) {
        press(tags::Measure);
        for (const auto& c : cases) {
            if (!c.tool->enabled())
                toggleTool(c.tool);
            if (hidden)
                press(tags::Version);
            const int before = canvas->crossClears;
            document->post(document::events::DidCanvasViewMarker{document::canvasUUID(shown)}, nullptr);
            drain();
            EXPECT_EQ(canvas->crossClears - before, c.kept ? 0 : 1)
                << c.tool->displayName().toStdString() << (hidden ? " hidden" : " shown");
            if (hidden)
                press(tags::Measure);
        }
    }
}

TEST_F(MeasureInspectorTest, MarqueeAndResetSetTheProbeSelection) {
    const auto shown = focus(nl::test::grayImageOf(nl::test::flatPlane(1000, 800, 10)), 1000, 800);
    document->post(
        document::events::DidCanvasViewMarquee{document::canvasUUID(shown), QRectF(10, 20, 30, 40)}, nullptr);
    drain();
    EXPECT_EQ(probe().bounds(), Rect::make(10, 20, 30, 40));
    // A marquee on another version is not this selection.
    const auto other = version();
    document->post(document::events::DidCanvasViewMarquee{document::canvasUUID(other), QRectF(1, 2, 3, 4)},
                   nullptr);
    drain();
    EXPECT_EQ(probe().bounds(), Rect::make(10, 20, 30, 40));
    // An empty marquee selects the whole image.
    document->post(document::events::DidCanvasViewMarquee{document::canvasUUID(shown), QRectF(50, 50, 0, 10)},
                   nullptr);
    drain();
    EXPECT_EQ(probe().bounds(), std::nullopt);

    auto* probeSection = section(&probe());
    measure->attributesReset(probeSection);
    EXPECT_EQ(probe().bounds(), Rect::make(450, 350, 100, 100));
    advance(200ms);
    ASSERT_TRUE(document::test::runUntil([&] { return probe().value("npix").isValid(); }));
    EXPECT_EQ(probe().stringValue("npix"), "10000 (100 %)");
    measure->attributesReset(probeSection);
    EXPECT_EQ(probe().bounds(), std::nullopt);

    // Without a focused version a reset changes nothing.
    document->setFocusedVersion(nullptr);
    measure->attributesReset(probeSection);
    EXPECT_EQ(probe().bounds(), std::nullopt);
}

TEST_F(MeasureInspectorTest, PointerMovesShowTheSamplesOfTheFocusedVersionOnly) {
    auto plane = nl::test::flatPlane(40, 30, 7);
    nl::test::setSample(*plane, 10, 20, 1234);
    const auto shown = focus(nl::test::grayImageOf(plane), 40, 30);
    document->post(
        document::events::DidCanvasViewMouseMoved{document::canvasUUID(shown), QPointF(10.7, 20.2)}, nullptr);
    drain();
    EXPECT_EQ(probe().stringValue("value"), "1234");
    // Over a version that is not focused (or not rendered) the cursor rows clear.
    document->post(
        document::events::DidCanvasViewMouseMoved{document::canvasUUID(version()), QPointF(10.7, 20.2)},
        nullptr);
    drain();
    EXPECT_FALSE(probe().value("value").isValid());
    document->post(
        document::events::DidCanvasViewMouseMoved{document::canvasUUID(shown), QPointF(10.7, 20.2)}, nullptr);
    document->post(document::events::DidCanvasViewMouseExited{document::canvasUUID(shown)}, nullptr);
    drain();
    EXPECT_FALSE(probe().value("value").isValid());
}

TEST_F(MeasureInspectorTest, AFastPointerLeavesTheRowsWithItsLastPosition) {
    auto plane = nl::test::flatPlane(40, 30, 7);
    for (int x = 10; x <= 12; ++x)
        nl::test::setSample(*plane, x, 20, float(1000 + x));
    const auto shown = focus(nl::test::grayImageOf(plane), 40, 30);
    // Moves faster than the screen's frames: the rows end with the last one's samples.
    for (const double x : {10.7, 11.2, 12.9, 11.5, 12.1})
        document->post(
            document::events::DidCanvasViewMouseMoved{document::canvasUUID(shown), QPointF(x, 20.2)},
            nullptr);
    advance(ProbeAttributesDataSource::kFrameInterval);
    EXPECT_EQ(probe().stringValue("value"), "1012");
    EXPECT_EQ(PointFromDictionary(probe().value("point").toMap()).x, 12.5) << "the pixel's centre";
}

TEST_F(MeasureInspectorTest, TheLoadingIndicatorShowsHalfASecondIntoARead) {
    const auto shown = focus(nullptr);
    document->post(document::events::WillReadImage{document::uuidOf(shown)}, nullptr);
    drain();
    advance(400ms);
    EXPECT_FALSE(measure->isProgressIndicatorShown());
    advance(100ms);
    EXPECT_TRUE(measure->isProgressIndicatorShown());
    document->post(document::events::DidReadImage{document::uuidOf(shown)}, nullptr);
    drain();
    EXPECT_FALSE(measure->isProgressIndicatorShown());

    // A read that ends early never shows it.
    document->post(document::events::WillReadImage{document::uuidOf(shown)}, nullptr);
    document->post(document::events::DidReadImage{document::uuidOf(shown)}, nullptr);
    drain();
    advance(1s);
    EXPECT_FALSE(measure->isProgressIndicatorShown());
}

// On a cropped version the probe and two-point astrometry give the sky of the canvas pixel: the
// stored solution (of the master's pixels) carried through the crop. The canvas posts the pixel
// under the pointer as a whole number (its top-left corner); the probe reads that pixel at its
// centre: the Position row shows the centre and the sky position is the centre's, the same point.
TEST_F(MeasureInspectorTest, TheProbeAndTwoPointAstrometryGiveTheSkyOfTheCroppedCanvas) {
    const auto master = WCS::initWithString(nl::test::turnedTanHeader());
    ASSERT_TRUE(master);
    const auto shown = focus(nl::test::grayImageOf(nl::test::flatPlane(400, 300, 7)), 400, 300);
    shown->setWcs(master->stringValue());
    engine->synced[shown->uuid()] = {{"Crop.enable", true}, {"Crop.size", "{300, 200}"}};
    // The crop keeps the middle: canvas pixel p shows master pixel p + (50, 50).
    const auto want = master->pixelToWorld({170, 130});
    ASSERT_TRUE(want);

    for (const QPointF posted : {QPointF(120, 80), QPointF(120.9, 80.3)}) {
        SCOPED_TRACE(posted.x());
        document->post(document::events::DidCanvasViewMouseMoved{document::canvasUUID(shown), posted},
                       nullptr);
        drain();
        advance(ProbeAttributesDataSource::kRestDelay + ProbeAttributesDataSource::kFrameInterval);
        const Point position = PointFromDictionary(probe().value("point").toMap());
        EXPECT_EQ(position.x, 120.5);
        EXPECT_EQ(position.y, 80.5);
        EXPECT_NEAR(probe().doubleValue("rightAscension"), want->x, 1e-9);
        EXPECT_NEAR(probe().doubleValue("declination"), want->y, 1e-9);
    }

    auto& astrometry = *measure->astrometryAttributesDataSource();
    astrometry.setValue(QStringLiteral("point1"), DictionaryFromPoint({120.5, 80.5}));
    astrometry.setValue(QStringLiteral("point2"), DictionaryFromPoint({220.5, 80.5}));
    advance(200ms);
    EXPECT_NEAR(astrometry.value("rightAscension1").toDouble(), want->x, 1e-9);
    EXPECT_NEAR(astrometry.value("declination1").toDouble(), want->y, 1e-9);
}

TEST_F(MeasureInspectorTest, AComparisonPointWithoutASolutionGetsZeroPlusMinusOneTenth) {
    focus(twoStars());
    placeStars();
    EXPECT_EQ(PointFromDictionary(photometry().mapValue("cmag")), (Point{0, 0.1}));
}

TEST_F(MeasureInspectorTest, EveryPhotometryResultIsALogLineAfterOneHeaderPerRun) {
    nl::test::ConsoleLines console;
    const auto shown = focus(twoStars());
    shown->setExposureDate(QDateTime(QDate(2024, 3, 1), QTime(22, 30), QTimeZone::utc()));
    placeStars();
    advance(200ms);
    ASSERT_TRUE(measured());
    // The gain the measurement wrote back (none was set) measures nothing again.
    advance(1s);
    const auto results = [&] {
        return console.texts().filter(QRegularExpression(QStringLiteral("^[0-9]+\\.[0-9]{6},")));
    };
    EXPECT_EQ(results().size(), 1);
    photometry().setValue(QStringLiteral("egain"), 2.0);
    advance(200ms);

    const QStringList lines = console.texts();
    const QStringList header = lines.filter(kPhotometryHeader);
    // The header comes once per run: here, unless an earlier test of this run wrote it.
    EXPECT_LE(header.size(), 1);
    const QStringList measuredLines = results();
    ASSERT_EQ(measuredLines.size(), 2) << lines.join('\n').toStdString();
    const QString jd = QString::asprintf("%.6f", astronomy::jd(shown->exposureDate()));
    EXPECT_TRUE(measuredLines[0].startsWith(jd + QStringLiteral(",140.50 140.50,60.50 60.50,")))
        << measuredLines[0].toStdString();
    EXPECT_TRUE(measuredLines[1].endsWith(photometry().stringValue("mag"))) << measuredLines[1].toStdString();
    EXPECT_TRUE(measuredLines[1].contains(QStringLiteral(",0.000 ± 0.100,")));
}

TEST_F(MeasureInspectorTest, AProbeSettingsEditBecomesTheWindowsProbe) {
    focus(twoStars());
    BusRecorder bus;
    QSignalSpy restorable(window, &app::LibraryWindowController::restorableStateChanged);
    measure->probeSettingsAttributesDataSource()->setValue(QStringLiteral("apertureRadius"), 5.0);
    drain();
    EXPECT_EQ(PhotometryProbe::fromMap(window->probe()).apertureRadius(), 5.0);
    EXPECT_EQ(bus.named(n::DidUpdatePhotometryProbeNotification).size(), 1u);
    EXPECT_EQ(restorable.count(), 1);
    // The probe's change measures again.
    EXPECT_TRUE(measure->delayedCalls().isPending(QStringLiteral("updatePhotometry"), &photometry()));
}

TEST_F(MeasureInspectorTest, FocusingAnotherVersionClearsTheMeasuredValuesAndLogsNothing) {
    focus(twoStars());
    placeStars();
    advance(200ms);
    ASSERT_TRUE(measured());
    auto& astrometry = *measure->astrometryAttributesDataSource();
    astrometry.setValue(QStringLiteral("point1"), DictionaryFromPoint({0, 0}));
    astrometry.setValue(QStringLiteral("point2"), DictionaryFromPoint({3, 4}));
    advance(200ms);
    ASSERT_TRUE(astrometry.value("pixelDistance").isValid());

    // A pending measurement of the old image is dropped too.
    photometry().setValue(QStringLiteral("egain"), 3.0);
    nl::test::ConsoleLines console;
    focus(twoStars());
    advance(1s);
    for (const char* key : {"mag", "vflux", "cflux", "vbkg", "cbkg", "vnpix", "cnpix"})
        EXPECT_FALSE(photometry().value(key).isValid()) << key;
    EXPECT_FALSE(astrometry.value("pixelDistance").isValid());
    EXPECT_TRUE(console.texts().isEmpty()) << console.texts().join('\n').toStdString();
    // The points stay: the next change measures on this image.
    EXPECT_TRUE(photometry().value("point").isValid());
}

// The probe's selection rows show the focused version's numbers, or none while they are
// measured: never those of the version shown before, neither kept while the new picture is made
// nor arriving late from a request that was still running when the focus moved.
TEST_F(MeasureInspectorTest, TheSelectionRowsShowTheFocusedVersionsNumbersOrNone) {
    const QStringList rows{"npix", "min", "max", "mean", "imgmedian", "imghfd"};
    const auto empty = [&] {
        QStringList shown;
        for (const QString& key : rows)
            if (probe().value(key).isValid())
                shown << key + QStringLiteral(": ") + probe().stringValue(key);
        return shown;
    };
    const auto measuredNow = [&] {
        advance(200ms);
        return document::test::runUntil([&] { return probe().value("imghfd").isValid(); });
    };
    auto* probeSection = section(&probe());
    ASSERT_TRUE(probeSection);
    const auto stars = focus(twoStars());
    ASSERT_TRUE(measuredNow());
    const QString starsMax = probe().stringValue("max");

    // A version whose picture is not made yet: the rows empty at once, and not busy.
    const auto later = focus(nullptr);
    EXPECT_EQ(empty(), QStringList());
    EXPECT_FALSE(probeSection->busy());
    // Its picture arrives: its own numbers.
    auto flat = nl::test::starPlane(200, 200, 100, 100, 1.5, 5000);
    {
        std::lock_guard lock(engine->syncMutex);
        engine->rendered[later->uuid()] = nl::test::grayImageOf(flat);
    }
    document->post(document::events::DidReadImage{later->uuid()}, nullptr);
    drain();
    ASSERT_TRUE(measuredNow());
    EXPECT_NE(probe().stringValue("max"), starsMax);
    EXPECT_FALSE(probeSection->busy());

    // The first version again; its request has run on the probe's queue, its answer is on its way
    // to the main thread when the focus moves on to the version without a picture.
    {
        std::lock_guard lock(engine->syncMutex);
        engine->rendered.erase(later->uuid());
    }
    document->setFocusedVersion(stars);
    measure->reloadData();
    clock->advance(200ms); // the request is made, not yet answered
    const auto ran = std::make_shared<dispatch::Semaphore>(0);
    probe().queue()->async([ran] { ran->signal(); });
    ran->wait();
    document->setFocusedVersion(later);
    measure->reloadData();
    drain();
    EXPECT_EQ(empty(), QStringList());
    EXPECT_FALSE(probeSection->busy());
}

} // namespace
} // namespace nl::inspectors::test
