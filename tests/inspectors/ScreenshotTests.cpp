// The library window on a virtual X display (run by the inspectors_screenshots test under
// xvfb-run), grabbed from the screen:
// - the version inspector over two versions whose durations differ: the "Multiple Values…"
//   placeholder is drawn and the bottom area is folded away;
// - the adjustments inspector over a one-channel frame: its switched sections are drawn and those
//   of colour data take no room;
// - the WCS inspector over a solved frame: the field's rows are drawn;
// - the inspector column at the library window's default size: the overview with a long name
//   (shown from its beginning) and each measuring tool and the rotate step open, every control
//   inside the column, every label whole, the probe button drawn as a picture.

#include "InspectorsTestSupport.h"
#include "attributes/AttributeView.h"
#include "attributes/MultiValue.h"
#include "inspectors/AdjustmentsInspectorViewController.h"
#include "inspectors/MeasureInspectorViewController.h"
#include "inspectors/OverviewInspectorViewController.h"
#include "inspectors/WCSInspectorViewController.h"
#include "measure/AstrometryAttributesDataSource.h"
#include "measure/PhotometryAttributesDataSource.h"
#include "measure/ProbeAttributesDataSource.h"
#include "measure/ProbeSettingsAttributesDataSource.h"
#include "model/MOMaster.h"
#include "support/LibraryWindowScreenshots.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QScrollArea>
#include <QToolButton>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

// Drives a shown library window through its inspectors and checks the result in two ways: by the
// ink found in a screen grab, and by the geometry of the live widgets. The ink tests skip on any
// platform but xcb. They give the model its values first, then select, bring an inspector forward,
// drain the events and wait for the window to settle, because a grab taken earlier could show a
// half-drawn column. The column test runs its geometry checks on other platforms too and leaves
// out only the pictures there.
TEST_F(InspectorsFixture, ScreenshotVersionInspectorOverTwoVersions) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the inspectors_screenshots test)";
    }
    // The default locale is process-wide, so each test sets it again; the C locale keeps number
    // formatting independent of the machine.
    QLocale::setDefault(QLocale::c());
    auto a = version(QStringLiteral("Light 1"));
    auto b = version(QStringLiteral("Light 2"));
    a->setExposureDuration(120);
    b->setExposureDuration(300);
    // Equal values in both versions, so that only the exposure durations set above, 120 and 300,
    // differ among the values given here.
    for (const auto& v : {a, b}) {
        v->setFilterName(QStringLiteral("Ha"));
        v->setTelescopeName(QStringLiteral("RC8"));
    }
    QMainWindow* main = nl::test::showLibraryWindow(*window, {1200, 800});
    ASSERT_TRUE(main);
    const VersionSet set{a, b};
    // The selection is stored in the document before the event is posted, so a handler that looks
    // at the document finds the new set.
    document->setSelectedVersions(set);
    document->post(document::events::DidSelectVersions{document::versionUUIDs(set)}, nullptr);
    pane->showInspector(app::inspector_tags::Version);
    drain();
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));

    QLineEdit* multiple = nullptr;
    QLineEdit* empty = nullptr; // a row with no value, for the ink of a field without text
    for (auto* field : versionInspector->view()->findChildren<QLineEdit*>()) {
        // The search also returns fields that are hidden, and those have no pixels in the grab.
        // Fields with text are no use either: a placeholder shows only while the text is empty.
        if (!field->isVisible() || !field->text().isEmpty())
            continue;
        // The first field without text or placeholder is taken as the blank one. Once the
        // placeholder's field is known, a later blank of the same width replaces it, which makes
        // the two areas compared below alike.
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
    // Line edits paint their inside with the Base colour, so that colour counts as empty here,
    // unlike the Window colour used for whole sections further down.
    const QColor background = multiple->palette().color(QPalette::Base);
    const QRect blank = nl::test::rectInShot(*main, *empty);
    const QRect placeholder = nl::test::rectInShot(*main, *multiple);
    // An empty field still has ink from its frame, so the blank field gives the level to beat. The
    // same size is measured at both places. If the blank area gave 40, the placeholder's would
    // need at least 61 to pass.
    EXPECT_GT(nl::test::inkIn(shot, placeholder, background),
              nl::test::inkIn(shot, QRect(blank.topLeft(), placeholder.size()), background) + 20)
        << "the placeholder is not drawn";
    EXPECT_FALSE(pane->isBottomAreaShown());
    EXPECT_EQ(pane->bottomContainerView()->height(), 0);
}

// Shows the window with one version selected and the inspector of the tag in front.
QMainWindow* showWithSelection(InspectorsFixture& f, const std::shared_ptr<MOVersion>& v, int tag) {
    // Failures come back as null because gtest's fatal assertions work only in functions that
    // return void; the caller has to assert on the result.
    QMainWindow* main = nl::test::showLibraryWindow(*f.window, {1200, 800});
    if (!main)
        return nullptr;
    f.document->setSelectedVersions({v});
    f.document->post(document::events::DidSelectVersions{document::versionUUIDs(VersionSet{v})}, nullptr);
    f.pane->showInspector(tag);
    drain();
    return nl::test::waitUntilSettled(*main) ? main : nullptr;
}

// A frame with its debayer step off and binning on. The Debayer section is still expected to be
// drawn, so a disabled step does not hide its section, whereas the colour sections are to be
// hidden.
TEST_F(InspectorsFixture, ScreenshotAdjustmentsInspectorOverAOneChannelFrame) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the inspectors_screenshots test)";
    }
    QLocale::setDefault(QLocale::c());
    auto v = version(QStringLiteral("Light 1"));
    v->master()->setLayerType(1);
    // Set before the selection is made, so the options are already in place when the inspector
    // fills its sections.
    engine->options = {
        {"Debayer.enable", false}, {"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};
    QMainWindow* main = showWithSelection(*this, v, app::inspector_tags::Adjustments);
    ASSERT_TRUE(main);
    auto* inspector = qobject_cast<AdjustmentsInspectorViewController*>(
        pane->viewControllerWithTag(app::inspector_tags::Adjustments));
    ASSERT_TRUE(inspector);
    // The "no selection" view being hidden shows that the selection has reached the inspector, so
    // missing ink below would be a matter of drawing.
    ASSERT_TRUE(inspector->noSelection()->isHidden());
    const QImage shot = nl::test::screenshot(*main);
    nl::test::keepScreenshot(shot, QStringLiteral("inspectors-adjustments-one-channel.png"));
    const QColor background = inspector->view()->palette().color(QPalette::Window);
    for (auto* section : inspector->sections()) {
        const QString name = section->dataSource()->displayName();
        if (name == QLatin1String("Binning") || name == QLatin1String("Debayer")) {
            ASSERT_TRUE(section->view()->isVisible()) << name.toStdString();
            // Visibility alone says only that the widget is meant to be shown; the ink count shows
            // that something was painted in its rectangle.
            EXPECT_GT(nl::test::inkIn(shot, nl::test::rectInShot(*main, *section->view()), background), 100)
                << name.toStdString() << " is not drawn";
        }
        if (name == QLatin1String("Grayscale") || name == QLatin1String("Color Balance"))
            EXPECT_FALSE(section->view()->isVisible()) << name.toStdString();
    }
}

// The frame gets its canvas size, pixel scale and sky position before it is selected, so the
// inspector has them all on its first fill. Only the first section is measured, and its ink has to
// exceed 300.
TEST_F(InspectorsFixture, ScreenshotWCSInspectorOverASolvedFrame) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the inspectors_screenshots test)";
    }
    QLocale::setDefault(QLocale::c());
    auto v = version(QStringLiteral("M 31"));
    v->setCanvasWidth(6000);
    v->setCanvasHeight(4000);
    v->setPixelScaleWidth(0.0005);
    v->setPixelScaleHeight(0.0005);
    v->setRightAscension(10.68);
    v->setDeclination(41.27);
    QMainWindow* main = showWithSelection(*this, v, app::inspector_tags::WCS);
    ASSERT_TRUE(main);
    auto* inspector =
        qobject_cast<WCSInspectorViewController*>(pane->viewControllerWithTag(app::inspector_tags::WCS));
    ASSERT_TRUE(inspector);
    ASSERT_TRUE(inspector->noSelection()->isHidden());
    const QImage shot = nl::test::screenshot(*main);
    nl::test::keepScreenshot(shot, QStringLiteral("inspectors-wcs-solved-frame.png"));
    auto* section = inspector->sections().front()->view();
    ASSERT_TRUE(section->isVisible());
    const QColor background = inspector->view()->palette().color(QPalette::Window);
    EXPECT_GT(nl::test::inkIn(shot, nl::test::rectInShot(*main, *section), background), 300)
        << "the WCS rows are not drawn";
}

// The library window's size when it first opens.
constexpr QSize defaultWindowSize{1280, 800};

// What of the inspector's rows does not fit its column: controls past the column's trailing edge,
// labels cut short. Empty when everything fits.
QStringList misfits(const ViewController& inspector) {
    // Walks the visible rows and compares positions in global coordinates, since controls sit at
    // different depths and their own x values can't be compared directly. With the column's edge
    // at x 1280, a control ending at 1284 is reported as 4 past the edge, while one ending exactly
    // at 1280 fits.
    QStringList found;
    const auto* scroll = inspector.view()->findChild<QScrollArea*>(QStringLiteral("inspectorScrollArea"));
    // A missing scroll area is itself reported, so that callers comparing with an empty list fail
    // instead of passing with nothing measured.
    if (!scroll)
        return {QStringLiteral("no scroll area")};
    const QWidget* viewport = scroll->viewport();
    const int edge = viewport->mapToGlobal(QPoint(viewport->width(), 0)).x();
    for (const auto* row : inspector.view()->findChildren<AttributeView*>()) {
        if (!row->isVisible())
            continue;
        // This finds children at every depth, so parts inside a compound control are measured as
        // well as the control itself.
        for (const auto* control : row->findChildren<QWidget*>()) {
            if (!control->isVisible())
                continue;
            const int right = control->mapToGlobal(QPoint(control->width(), 0)).x();
            if (right > edge)
                found << QStringLiteral("%1 ends %2 past the edge").arg(row->key()).arg(right - edge);
        }
        // A row may have no label. U+2026 is the ellipsis character, taken here as the sign that
        // the text was shortened to fit.
        if (const QLabel* label = row->labelControl(); label && label->text().endsWith(QChar(0x2026)))
            found << QStringLiteral("%1 label cut: %2").arg(row->key(), label->text());
    }
    return found;
}

// Adds the steps shared by tests of the column at the default window size: showing one version
// both selected and focused, and keeping a picture of the column alone.
class InspectorColumn : public InspectorsFixture {
protected:
    // Makes the version selected and then focused, but leaves the choice of inspector to the test.
    // Returns null if the window can't be shown.
    QMainWindow* showColumn(const std::shared_ptr<MOVersion>& v) {
        QLocale::setDefault(QLocale::c());
        QMainWindow* main = nl::test::showLibraryWindow(*window, defaultWindowSize);
        if (!main)
            return nullptr;
        select({v});
        document->setFocusedVersion(v);
        document->post(document::events::DidFocusVersion{document::uuidOf(v)}, nullptr);
        drain();
        return main;
    }
    // Off xcb this returns quietly, so the calling test carries on with its geometry checks. A
    // failed assertion here ends only this method, not the test, though the test is still marked
    // as failed.
    void keep(QMainWindow& main, const QString& name) {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            return;
        ASSERT_TRUE(nl::test::waitUntilSettled(main));
        QImage shot = nl::test::screenshot(main);
        // The grab covers the whole window; the pane's rectangle within it is cut out.
        const QRect column = nl::test::rectInShot(main, *pane->view());
        nl::test::keepScreenshot(shot.copy(column), name);
    }
};

TEST_F(InspectorColumn, ScreenshotRowsFitTheColumnAndLongNamesShowTheirBeginning) {
    auto v = version(QStringLiteral("Light_M42_60.0s_Bin2_-10.0C_gain120_20241201-231240_0001"));
    QMainWindow* main = showColumn(v);
    ASSERT_TRUE(main);
    pane->showInspector(app::inspector_tags::Overview);
    drain();
    auto* name = pane->viewControllerWithTag(app::inspector_tags::Overview)
                     ->view()
                     ->findChild<QLineEdit*>(QStringLiteral("objectName"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), v->name());
    // A line edit scrolls to keep its cursor in view, and setting text normally leaves the cursor
    // at the end. Position 0 is therefore what makes a name wider than the field show its
    // beginning.
    EXPECT_EQ(name->cursorPosition(), 0) << "a long name shows its end";
    keep(*main, QStringLiteral("inspectors-column-overview.png"));

    pane->showInspector(app::inspector_tags::Measure);
    drain();
    auto* measure = qobject_cast<MeasureInspectorViewController*>(
        pane->viewControllerWithTag(app::inspector_tags::Measure));
    ASSERT_TRUE(measure);
    // The second value names the tool in failure traces and also becomes part of the picture's
    // file name.
    const std::pair<AttributesDataSource*, const char*> tools[] = {
        {measure->probeAttributesDataSource(), "probe"},
        {measure->probeSettingsAttributesDataSource(), "probe-settings"},
        {measure->photometryAttributesDataSource(), "photometry"},
        {measure->astrometryAttributesDataSource(), "astrometry"},
    };
    for (const auto& [source, tool] : tools) {
        SCOPED_TRACE(tool);
        AttributesViewController* section = measure->attributesControllerWithDataSource(source);
        ASSERT_TRUE(section);
        // A click toggles a checked button off, so a tool that is already open must not be
        // clicked.
        if (!section->toolButton()->isChecked())
            section->toolButton()->click();
        drain();
        EXPECT_EQ(misfits(*measure), QStringList());
        if (source->showProbeButton()) {
            // A picture, not a character some font may lack.
            EXPECT_FALSE(section->probeButton()->icon().isNull());
            EXPECT_TRUE(section->probeButton()->isVisible());
        }
        keep(*main, QStringLiteral("inspectors-column-measure-%1.png").arg(QLatin1String(tool)));
    }

    // The rotate step's slider in the crop inspector.
    engine->options = {{"Rotate.enable", true}};
    pane->showInspector(app::inspector_tags::Crop);
    drain();
    auto* crop = pane->viewControllerWithTag(app::inspector_tags::Crop);
    ASSERT_TRUE(crop);
    // Hidden rows are passed over by the fit check, so without this the check could succeed with
    // no slider on show.
    ASSERT_TRUE(
        std::ranges::any_of(crop->view()->findChildren<AttributeView*>(), [](const AttributeView* row) {
            return row->isVisible() && row->sliderControl();
        }));
    EXPECT_EQ(misfits(*crop), QStringList());
    keep(*main, QStringLiteral("inspectors-column-crop-rotate.png"));
}

} // namespace
} // namespace nl::inspectors::test
