// The adjustments, crop and stack inspectors in a library window over a real library, with the
// render-engine double holding each version's options and the document's manual clock: which
// sections apply, the placeholders, the delayed reload while options are unknown, the write-back
// of every section over each version's own options, and the stack inspector's two halves.

#include "InspectorsTestSupport.h"
#include "attributes/AttributeView.h"
#include "attributes/MultiValue.h"
#include "attributes/adjustments/AdjustmentSources.h"
#include "attributes/adjustments/CalibrateAdjustmentAttributesDataSource.h"
#include "foundation/math/MathFunctions.h"
#include "image/MOImage.h"
#include "inspectors/AdjustmentsInspectorViewController.h"
#include "model/MOAlbum.h"
#include "model/MOMaster.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "platform/UndoManager.h"
#include "widgets/SharedViews.h"

#include <functional>
#include <set>

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

namespace tags = app::inspector_tags;
using owners::SectionApplies;

class AdjustmentInspectorsTest : public InspectorsFixture {
protected:
    // A version of a master with that layer type (1 one channel, 2 three) and those options.
    std::shared_ptr<MOVersion> frame(int layerType, const QVariantMap& options,
                                     const QString& imageType = {}) {
        auto made = version();
        made->master()->setLayerType(layerType);
        if (!imageType.isEmpty())
            made->setImageType(imageType);
        setOptions(made, options);
        return made;
    }
    void setOptions(const std::shared_ptr<MOVersion>& v, const QVariantMap& options) {
        std::lock_guard lock(engine->syncMutex);
        engine->synced[v->uuid()] = options;
    }
    QVariantMap optionsOf(const std::shared_ptr<MOVersion>& v) {
        std::lock_guard lock(engine->syncMutex);
        return engine->synced[v->uuid()];
    }
    template <typename T>
    T* inspector(int tag) {
        press(tag);
        return qobject_cast<T*>(pane->viewControllerWithTag(tag));
    }
    // The display names of the sections shown.
    static QStringList shown(const BaseAdjustmentsInspectorViewController& inspector) {
        QStringList names;
        for (auto* section : inspector.sections())
            if (!section->view()->isHidden())
                names << section->dataSource()->displayName();
        return names;
    }
    static QString placeholder(const BaseAdjustmentsInspectorViewController& inspector) {
        return inspector.noSelection()->isHidden() ? QString() : inspector.noSelection()->title();
    }
    static BaseAdjustmentAttributesDataSource* source(const BaseAdjustmentsInspectorViewController& inspector,
                                                      const char* prefix) {
        for (auto* source : inspector.adjustmentSources())
            if (source->renderOptionsKeyPrefix() == QLatin1String(prefix))
                return source;
        return nullptr;
    }
    // The section's switch and whether its rows show.
    static std::pair<bool, bool> switchOf(const BaseAdjustmentsInspectorViewController& inspector,
                                          const char* prefix) {
        for (auto* section : inspector.sections())
            if (section->dataSource() == source(inspector, prefix))
                return {section->enableButton()->isChecked(), section->rowsShown()};
        ADD_FAILURE() << "no section " << prefix;
        return {};
    }
};

TEST_F(AdjustmentInspectorsTest, TheInspectorsAreRegisteredByTag) {
    EXPECT_TRUE(inspector<AdjustmentsInspectorViewController>(tags::Adjustments));
    auto* crop = inspector<CropInspectorViewController>(tags::Crop);
    ASSERT_TRUE(crop);
    QStringList names;
    for (auto* source : crop->adjustmentSources())
        names << source->renderOptionsKeyPrefix();
    EXPECT_EQ(names, (QStringList{"Crop.", "Resize.", "Mirror.", "Flip.", "Rotate."}));
    EXPECT_TRUE(inspector<StackInspectorViewController>(tags::Stack));
}

// Which sections apply, by the sources' prefixes that do not.
TEST_F(AdjustmentInspectorsTest, SectionsApplyByMasterChannelsStepsCalibrationAndStacks) {
    auto album = nl::test::LibraryBuilder(context).album(QStringLiteral("Lights"));
    auto stack = nl::test::LibraryBuilder(context).explicitStack(album, 2);
    auto stackVersion = std::static_pointer_cast<MOVersion>(stack->stackVersion());
    setOptions(stackVersion, {{"Stack.enable", true}});
    const QVariantMap off{{"Debayer.enable", false}};
    const QVariantMap debayered{{"Debayer.enable", true}};
    const QVariantMap converted{{"Color.enable", true}};

    struct Case {
        const char* name;
        std::vector<std::shared_ptr<MOVersion>> versions;
        std::set<QString> hidden;
        std::shared_ptr<MOImage> rendered = nullptr; // the stack version's image
    };
    const auto colourImage = MOImage::initWithLayerType(2, 3, 4, 4);
    const auto grayImage = MOImage::initWithLayerType(1, 1, 4, 4);
    const std::set<QString> noColourData{"Grayscale.", "ChromaticAlign.", "BackgroundNeutralization.",
                                         "ColorBalance."};
    const std::vector<Case> cases{
        {"mono without debayering", {frame(1, off)}, noColourData},
        {"mono debayered", {frame(1, debayered)}, {}},
        {"mono converted to RGB",
         {frame(1, converted)},
         {"Grayscale.", "ChromaticAlign.", "BackgroundNeutralization."}},
        {"colour master", {frame(2, off)}, {"Debayer.", "Color."}},
        {"calibration frame", {frame(1, debayered, "Dark")}, {"Calibrate."}},
        {"master flat among lights",
         {frame(1, debayered), frame(1, debayered, "MasterFlat")},
         {"Calibrate."}},
        {"stack version without its image",
         {stackVersion},
         {"Grayscale.", "Debayer.", "Color.", "ChromaticAlign.", "BackgroundNeutralization.",
          "ColorBalance."}},
        {"stack version rendered in colour",
         {stackVersion},
         {"Grayscale.", "Debayer.", "Color."},
         colourImage},
        {"stack version rendered gray",
         {stackVersion},
         {"Grayscale.", "Debayer.", "Color.", "ChromaticAlign.", "BackgroundNeutralization.",
          "ColorBalance."},
         grayImage},
        {"a stack version among colour frames",
         {frame(2, off), stackVersion},
         {"Grayscale.", "Debayer.", "Color.", "ChromaticAlign.", "BackgroundNeutralization.",
          "ColorBalance."}},
    };
    QObject parent;
    owners::AdjustmentSources sources{new CalibrateAdjustmentAttributesDataSource(&parent)};
    sources.append(makeImageAdjustmentSources(&parent));
    for (const Case& c : cases) {
        const owners::ImageOf imageOf = [&](const auto& v) {
            return v == stackVersion ? c.rendered : nullptr;
        };
        std::set<QString> hidden;
        for (auto* source : sources) {
            const auto answer = owners::sectionApplies(
                *source, c.versions, [&](const auto& v) { return optionsOf(v); }, imageOf);
            EXPECT_NE(answer, SectionApplies::NotYet) << c.name;
            if (answer == SectionApplies::No)
                hidden.insert(source->renderOptionsKeyPrefix());
        }
        EXPECT_EQ(hidden, c.hidden) << c.name;
    }
}

TEST_F(AdjustmentInspectorsTest, PlaceholdersFollowTheSelectionAndTheStepsSwitchedOn) {
    auto* adjustments = inspector<AdjustmentsInspectorViewController>(tags::Adjustments);
    ASSERT_TRUE(adjustments);
    EXPECT_EQ(placeholder(*adjustments), QStringLiteral("No Selection"));

    // Debayering on in one, off in the other: the sections show, the step switched off.
    auto on = frame(1, {{"Debayer.enable", true}, {"Debayer.pattern", 1}});
    auto off = frame(1, {{"Debayer.enable", false}, {"Debayer.pattern", 3}});
    select({on, off});
    EXPECT_EQ(placeholder(*adjustments), QString());
    EXPECT_FALSE(source(*adjustments, "Debayer.")->enabled());

    // Off in both with different patterns: they agree.
    auto alsoOff = frame(1, {{"Debayer.enable", false}, {"Debayer.pattern", 1}});
    select({off, alsoOff});
    EXPECT_EQ(placeholder(*adjustments), QString());
    EXPECT_TRUE(shown(*adjustments).contains(QStringLiteral("Debayer")));
    EXPECT_FALSE(shown(*adjustments).contains(QStringLiteral("Grayscale")));
    EXPECT_EQ(adjustments->viewState(), 2);

    // A locked album: shown, read-only.
    auto album = nl::test::LibraryBuilder(context).album(QStringLiteral("Locked"));
    auto locked = nl::test::LibraryBuilder(context).loose(album);
    setOptions(locked, {{"Debayer.enable", false}});
    album->setLocked(true);
    select({off, locked});
    EXPECT_EQ(placeholder(*adjustments), QString());
    EXPECT_EQ(adjustments->viewState(), 0);

    auto* stack = inspector<StackInspectorViewController>(tags::Stack);
    ASSERT_TRUE(stack);
    EXPECT_EQ(placeholder(*stack), QStringLiteral("No Stack Selection"));
}

TEST_F(AdjustmentInspectorsTest, UnknownOptionsHideEverySectionAndReloadOnceAfterATenthOfASecond) {
    auto* adjustments = inspector<AdjustmentsInspectorViewController>(tags::Adjustments);
    ASSERT_TRUE(adjustments);
    auto pending = version(); // no options yet
    select({pending});
    EXPECT_EQ(placeholder(*adjustments), QStringLiteral("Adjustments Unavailable"));
    EXPECT_TRUE(adjustments->isRetryPending());

    // A reload in between replaces the pending one: one reload follows the delay.
    clock->advance(std::chrono::milliseconds(60));
    adjustments->reloadData();
    const int reloads = adjustments->reloadCount();
    clock->advance(std::chrono::milliseconds(60));
    EXPECT_EQ(adjustments->reloadCount(), reloads);
    setOptions(pending, {{"Binning.enable", false}});
    clock->advance(std::chrono::milliseconds(40));
    EXPECT_EQ(adjustments->reloadCount(), reloads + 1);
    EXPECT_EQ(placeholder(*adjustments), QString());
    EXPECT_FALSE(adjustments->isRetryPending());
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(adjustments->reloadCount(), reloads + 1);
}

TEST_F(AdjustmentInspectorsTest, AnEditWritesEverySectionOverEachVersionsOwnOptionsWithoutUndo) {
    auto* adjustments = inspector<AdjustmentsInspectorViewController>(tags::Adjustments);
    ASSERT_TRUE(adjustments);
    // Debayering off with a pattern chosen earlier; layer values and results the engine keeps.
    const QVariantMap stored{{"Debayer.enable", false},
                             {"Debayer.pattern", 3},
                             {"Binning.enable", true},
                             {"Binning.x", 2.0},
                             {"Binning.y", 2.0},
                             {"Layer.name.L0", "Ha"},
                             {"Preprocessor.optimalWidth.L0", 640}};
    auto a = frame(1, stored);
    auto b = frame(1, stored);
    select({a, b});
    ASSERT_EQ(placeholder(*adjustments), QString());
    undo()->removeAllActions();
    analytics->clear();
    BusRecorder bus;

    BaseAdjustmentAttributesDataSource* binning = nullptr;
    for (auto* source : adjustments->adjustmentSources())
        if (source->renderOptionsKeyPrefix() == QLatin1String("Binning."))
            binning = source;
    ASSERT_TRUE(binning);
    binning->setValue(QStringLiteral("binning"), DictionaryFromSize(Size{3, 3}));
    drain();

    for (const auto& v : {a, b}) {
        const QVariantMap options = optionsOf(v);
        EXPECT_EQ(options.value("Binning.x").toDouble(), 3.0);
        EXPECT_EQ(options.value("Debayer.pattern"), QVariant(3)); // the hidden step's setting stays
        EXPECT_EQ(options.value("Debayer.enable"), QVariant(false));
        EXPECT_EQ(options.value("Layer.name.L0"), QVariant("Ha"));
        EXPECT_EQ(options.value("Preprocessor.optimalWidth.L0"), QVariant(640));
        EXPECT_TRUE(v->hasAdjustments());
    }
    EXPECT_EQ(undo()->undoCount(), 0u);
    EXPECT_TRUE(analytics->texts().contains(QStringLiteral("Image/Adjust Image")));
    const auto posts = bus.named(n::WillUpdateImagesNotification);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(document::VersionsFromNotification(posts[0]).size(), 2u);
    EXPECT_EQ(document::PropertyKeysFromNotification(posts[0]).toStringList(), QStringList{"renderOptions"});

    // Switching binning off clears hasAdjustments (nothing else is on) and keeps its settings.
    binning->setEnabled(false);
    drain();
    EXPECT_FALSE(a->hasAdjustments());
    EXPECT_EQ(optionsOf(a).value("Binning.x").toDouble(), 3.0);
    EXPECT_EQ(undo()->undoCount(), 0u);
}

TEST_F(AdjustmentInspectorsTest, TheCropSizeIsTypedOneSideAtATimeOrBothAtOnce) {
    auto* crop = inspector<CropInspectorViewController>(tags::Crop);
    ASSERT_TRUE(crop);
    auto v = frame(1, {{"Crop.enable", true}});
    select({v});
    const auto sizeRow = [&]() -> AttributeView* {
        for (auto* section : crop->sections())
            if (section->dataSource()->displayName() == QLatin1String("Crop"))
                for (auto* row : section->view()->findChildren<AttributeView*>())
                    if (row->wControl())
                        return row;
        return nullptr;
    };
    const auto type = [&](QLineEdit* field, const QString& text) {
        ASSERT_TRUE(field);
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        drain();
        crop->reloadData(); // as the new rendering's notification does
        drain();
    };
    ASSERT_TRUE(sizeRow());
    // The width alone stays in its field (and in the options) until the height comes.
    type(sizeRow()->wControl(), QStringLiteral("512"));
    EXPECT_EQ(optionsOf(v).value("Crop.size"), QVariant("{512, 0}"));
    ASSERT_TRUE(sizeRow());
    EXPECT_EQ(sizeRow()->wControl()->text(), QStringLiteral("512 px"));
    type(sizeRow()->hControl(), QStringLiteral("384"));
    EXPECT_EQ(optionsOf(v).value("Crop.size"), QVariant("{512, 384}"));
    EXPECT_TRUE(v->hasAdjustments());
    // Both at once, into the width field.
    type(sizeRow()->wControl(), QStringLiteral("640 x 480"));
    EXPECT_EQ(optionsOf(v).value("Crop.size"), QVariant("{640, 480}"));
    EXPECT_EQ(sizeRow()->wControl()->text(), QStringLiteral("640 px"));
    EXPECT_EQ(sizeRow()->hControl()->text(), QStringLiteral("480 px"));
}

// Typed as a person does, the width, Tab, the height: the rendering of the width alone comes back
// while the height is being typed, and must leave what is typed there alone.
TEST_F(AdjustmentInspectorsTest, TheCropHeightTypedAfterTabSurvivesTheReloadOfTheWidthsRendering) {
    auto* crop = inspector<CropInspectorViewController>(tags::Crop);
    ASSERT_TRUE(crop);
    auto v = frame(1, {{"Crop.enable", true}});
    select({v});
    window->mainWindow()->show();
    window->mainWindow()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window->mainWindow()));
    AttributeView* size = nullptr;
    for (auto* section : crop->sections())
        if (section->dataSource()->displayName() == QLatin1String("Crop"))
            for (auto* row : section->view()->findChildren<AttributeView*>())
                if (row->wControl())
                    size = row;
    ASSERT_TRUE(size);
    QLineEdit* width = size->wControl();
    QLineEdit* height = size->hControl();
    width->setFocus();
    QTest::keyClicks(width, QStringLiteral("512"));
    QTest::keyClick(width, Qt::Key_Tab);
    drain();
    ASSERT_TRUE(height->hasFocus());
    EXPECT_EQ(optionsOf(v).value("Crop.size"), QVariant("{512, 0}"));
    crop->reloadData(); // the rendering of the width alone, before the height is typed
    QTest::keyClicks(height, QStringLiteral("38"));
    crop->reloadData(); // ... and while it is
    drain();
    EXPECT_EQ(height->text(), QStringLiteral("38"));
    QTest::keyClicks(height, QStringLiteral("4"));
    QTest::keyClick(height, Qt::Key_Tab);
    drain();
    EXPECT_EQ(optionsOf(v).value("Crop.size"), QVariant("{512, 384}"));
    crop->reloadData();
    EXPECT_EQ(size->wControl()->text(), QStringLiteral("512 px"));
    EXPECT_EQ(size->hControl()->text(), QStringLiteral("384 px"));
}

// The crop at 512 x 384 of a 1024 x 768 picture, typed into as a person does: a click into a side
// wherever it falls, the new number, Return or Tab. The side typed is the side meant; a side beyond
// the picture (binned as the version bins it) is cut to the picture's, and the row says so.
TEST_F(AdjustmentInspectorsTest, ACropSideTypedAfterAClickIsTheSideMeantWithinThePicture) {
    auto* crop = inspector<CropInspectorViewController>(tags::Crop);
    ASSERT_TRUE(crop);
    window->mainWindow()->show();
    window->mainWindow()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window->mainWindow()));
    constexpr int end = -1; // a click after " px"
    const struct {
        const char* name;
        bool binned; // 2 x 2
        bool height; // else the width
        int click;   // the caret position clicked
        const char* typed;
        Qt::Key key;
        const char* stored;
        const char* note; // empty: none
    } cases[] = {
        {"a click at the end of the height", false, true, end, "300", Qt::Key_Return, "{512, 300}", ""},
        {"a click inside the height's digits", false, true, 2, "300", Qt::Key_Tab, "{512, 300}", ""},
        {"a click just before the width's unit", false, false, 4, "400", Qt::Key_Return, "{400, 384}", ""},
        {"both sides into the width", false, false, end, "640 x 480", Qt::Key_Return, "{640, 480}", ""},
        {"a height beyond the picture", false, true, end, "384300", Qt::Key_Return, "{512, 768}",
         "The picture is 1024 \u00D7 768 px, so a height of 384300 px is cut to 768 px."},
        {"a width beyond the binned picture", true, false, end, "600", Qt::Key_Tab, "{512, 384}",
         "The picture is 512 \u00D7 384 px, so a width of 600 px is cut to 512 px."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap options{{"Crop.enable", true}, {"Crop.size", "{512, 384}"}};
        if (c.binned) {
            options.insert("Binning.enable", true);
            options.insert("Binning.x", 2.0);
            options.insert("Binning.y", 2.0);
        }
        auto v = frame(1, options);
        v->setCanvasSize(QSizeF(1024, 768));
        select({v});
        AttributeView* size = nullptr;
        for (auto* section : crop->sections())
            for (auto* row : section->view()->findChildren<AttributeView*>())
                if (row->wControl() && row->isVisible())
                    size = row;
        ASSERT_TRUE(size);
        QLineEdit* field = c.height ? size->hControl() : size->wControl();
        ASSERT_EQ(field->text(), c.height ? QStringLiteral("384 px") : QStringLiteral("512 px"));
        const int position = c.click == end ? int(field->text().size()) : c.click;
        field->setCursorPosition(position);
        const QRect caret = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(caret.center().x(), field->height() / 2));
        ASSERT_TRUE(field->hasFocus());
        QTest::keyClicks(field, QString::fromUtf8(c.typed));
        QTest::keyClick(field, c.key);
        drain();
        EXPECT_EQ(optionsOf(v).value("Crop.size").toString(), QString::fromUtf8(c.stored));
        crop->reloadData(); // as the new rendering's notification does
        drain();
        EXPECT_EQ(optionsOf(v).value("Crop.size").toString(), QString::fromUtf8(c.stored));
        const QString stored = QString::fromUtf8(c.stored);
        EXPECT_EQ(size->wControl()->text(), stored.section(u',', 0, 0).mid(1) + QStringLiteral(" px"));
        EXPECT_EQ(size->hControl()->text(),
                  stored.section(u',', 1).chopped(1).trimmed() + QStringLiteral(" px"));
        QLabel* note = size->noteControl();
        EXPECT_EQ(note && note->isVisible() ? note->text() : QString(), QString::fromUtf8(c.note));
    }
}

// One side of the crop typed over versions whose crops differ sets that side in each and keeps
// each version's other side; the side not typed still shows "Multiple Values…".
TEST_F(AdjustmentInspectorsTest, OneSideOfTheCropTypedOverDifferingCropsKeepsTheirOtherSides) {
    auto* crop = inspector<CropInspectorViewController>(tags::Crop);
    ASSERT_TRUE(crop);
    auto a = frame(1, {{"Crop.enable", true}, {"Crop.size", "{600, 400}"}});
    auto b = frame(1, {{"Crop.enable", true}, {"Crop.size", "{512, 384}"}});
    select({a, b});
    const auto sizeRow = [&]() -> AttributeView* {
        for (auto* section : crop->sections())
            for (auto* row : section->view()->findChildren<AttributeView*>())
                if (row->wControl() && row->isVisible())
                    return row;
        return nullptr;
    };
    AttributeView* size = sizeRow();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->wControl()->placeholderText(), "Multiple Values…");
    size->wControl()->setFocus();
    size->wControl()->selectAll();
    QTest::keyClick(size->wControl(), Qt::Key_Backspace);
    QTest::keyClicks(size->wControl(), QStringLiteral("300"));
    QTest::keyClick(size->wControl(), Qt::Key_Return);
    drain();
    EXPECT_EQ(optionsOf(a).value("Crop.size"), QVariant("{300, 400}"));
    EXPECT_EQ(optionsOf(b).value("Crop.size"), QVariant("{300, 384}"));
    crop->reloadData(); // as the new rendering's notification does
    drain();
    // The width they now share shows; the heights still differ.
    size = sizeRow();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->wControl()->text(), QStringLiteral("300 px"));
    EXPECT_TRUE(size->hControl()->text().isEmpty());
    EXPECT_EQ(size->hControl()->placeholderText(), "Multiple Values…");
}

TEST_F(AdjustmentInspectorsTest, TheStackInspectorEditsStackVersionsAndTheirMembersApart) {
    auto album = nl::test::LibraryBuilder(context).album(QStringLiteral("Lights"));
    auto stack = nl::test::LibraryBuilder(context).explicitStack(album, 2);
    auto stackVersion = std::static_pointer_cast<MOVersion>(stack->stackVersion());
    const auto members = stack->versions();
    setOptions(stackVersion, {{"Stack.enable", true}, {"Stack.type", 3}, {"Weight.enable", false}});
    for (const auto& member : members)
        setOptions(member, {{"Align.enable", true}, {"Align.fitType", 1}, {"Align.solutionX.L0", 7.0}});

    auto* inspector = this->inspector<StackInspectorViewController>(tags::Stack);
    ASSERT_TRUE(inspector);
    select({stackVersion});
    ASSERT_EQ(placeholder(*inspector), QString());
    const auto& sources = inspector->adjustmentSources();
    EXPECT_EQ(sources[0]->value("stackType"), QVariant(3));
    EXPECT_EQ(sources[2]->value("fitType"), QVariant(1));

    sources[2]->setValue(QStringLiteral("fitType"), 2); // align: every member
    drain();
    for (const auto& member : members) {
        EXPECT_EQ(optionsOf(member).value("Align.fitType"), QVariant(2));
        EXPECT_EQ(optionsOf(member).value("Align.solutionX.L0"), QVariant(7.0));
        EXPECT_FALSE(optionsOf(member).contains("Stack.type"));
    }
    EXPECT_FALSE(optionsOf(stackVersion).contains("Align.fitType"));
    sources[1]->setEnabled(true); // weight: the stack version
    drain();
    EXPECT_EQ(optionsOf(stackVersion).value("Weight.enable"), QVariant(true));
    EXPECT_EQ(optionsOf(stackVersion).value("Stack.type"), QVariant(3));
    EXPECT_FALSE(optionsOf(members[0]).contains("Weight.enable"));

    // Members that differ in an enabled setting: that row shows "Multiple Values…"; choosing a
    // value sets it in every member.
    setOptions(members[0], {{"Align.enable", true}, {"Align.fitType", 3}});
    inspector->reloadData();
    EXPECT_EQ(placeholder(*inspector), QString());
    EXPECT_TRUE(MultiValue::isMultiValue(sources[2]->value("fitType")));
    EXPECT_EQ(sources[0]->value("stackType"), QVariant(3));
    sources[2]->setValue(QStringLiteral("fitType"), 1);
    drain();
    for (const auto& member : members)
        EXPECT_EQ(optionsOf(member).value("Align.fitType"), QVariant(1));
    EXPECT_EQ(optionsOf(members[1]).value("Align.solutionX.L0"), QVariant(7.0));

    // A plain version selected: nothing to edit, unless the browser focuses the stack.
    auto plain = frame(1, {});
    select({plain});
    EXPECT_EQ(placeholder(*inspector), QStringLiteral("No Stack Selection"));
    document->post(document::events::DidFocusStack{document::uuidOf(stack)}, nullptr);
    drain();
    EXPECT_EQ(placeholder(*inspector), QString());
    EXPECT_EQ(inspector->selectedVersions(), VersionSet{stackVersion});
    document->post(document::events::DidFocusStack{QString()}, nullptr);
    drain();
    EXPECT_EQ(placeholder(*inspector), QStringLiteral("No Stack Selection"));
}

// Every selection change gives each section the new versions' own values, its switch included,
// and an edit made then reaches only the new selection.
TEST_F(AdjustmentInspectorsTest, ASelectionChangeShowsTheNewVersionsOwnSwitchesAndEditsOnlyThem) {
    auto* adjustments = inspector<AdjustmentsInspectorViewController>(tags::Adjustments);
    ASSERT_TRUE(adjustments);
    const QVariantMap debayered{{"Debayer.enable", true}, {"Debayer.pattern", 2}};
    auto orion = frame(1, debayered);
    auto andromeda = frame(1, {{"Debayer.enable", false}});
    select({orion});
    EXPECT_EQ(switchOf(*adjustments, "Debayer."), std::pair(true, true));
    EXPECT_EQ(source(*adjustments, "Debayer.")->value("pattern"), QVariant(2));

    select({andromeda});
    EXPECT_EQ(switchOf(*adjustments, "Debayer."), std::pair(false, false));
    EXPECT_EQ(source(*adjustments, "Debayer.")->value("pattern"), QVariant(0));
    source(*adjustments, "Binning.")->setEnabled(true);
    drain();
    EXPECT_EQ(optionsOf(orion), debayered);
    EXPECT_EQ(optionsOf(andromeda).value("Binning.enable"), QVariant(true));
    EXPECT_EQ(optionsOf(andromeda).value("Debayer.enable"), QVariant(false));

    // And back: the first light's switch, and nothing of the second's edit.
    select({orion});
    EXPECT_EQ(switchOf(*adjustments, "Debayer."), std::pair(true, true));
    EXPECT_EQ(switchOf(*adjustments, "Binning."), std::pair(false, false));
    source(*adjustments, "Debayer.")->setValue(QStringLiteral("pattern"), 3);
    drain();
    EXPECT_EQ(optionsOf(orion).value("Debayer.pattern"), QVariant(3));
    EXPECT_FALSE(optionsOf(andromeda).contains("Debayer.pattern"));
}

// Values the versions share show as values, whatever else their options hold (records the render
// keeps per version); a row whose values differ shows "Multiple Values…", and choosing a value
// there writes it to every version while the rest stays each version's own.
TEST_F(AdjustmentInspectorsTest, EqualValuesShowAsValuesAndAMixedRowIsWrittenToEveryVersion) {
    auto* adjustments = inspector<AdjustmentsInspectorViewController>(tags::Adjustments);
    ASSERT_TRUE(adjustments);
    std::vector<std::shared_ptr<MOVersion>> lights;
    for (int i = 0; i < 3; ++i)
        lights.push_back(frame(1, {{"Calibrate.enable", true},
                                   {"Calibrate.biasUUID", ""},
                                   {"Calibrate.pedestal", 100.0 * i},
                                   {"Calibrate.exposureDuration", 300.0 + i},
                                   {"FlattenBackground.enable", true},
                                   {"FlattenBackground.fitType", i == 0 ? 1 : 2},
                                   {"FlattenBackground.globalRejectionFactor", 0.5 + i}}));
    select(lights);
    EXPECT_EQ(placeholder(*adjustments), QString());
    auto* calibrate = source(*adjustments, "Calibrate.");
    EXPECT_TRUE(calibrate->enabled());
    EXPECT_EQ(calibrate->value("biasUUID"), QVariant(""));
    auto* flatten = source(*adjustments, "FlattenBackground.");
    EXPECT_EQ(switchOf(*adjustments, "FlattenBackground."), std::pair(true, true));
    EXPECT_TRUE(MultiValue::isMultiValue(flatten->value("fitType")));
    EXPECT_EQ(flatten->value("correctionType"), QVariant(0));

    flatten->setValue(QStringLiteral("fitType"), 0);
    drain();
    for (int i = 0; i < 3; ++i) {
        const QVariantMap options = optionsOf(lights[std::size_t(i)]);
        EXPECT_EQ(options.value("FlattenBackground.fitType"), QVariant(0)) << i;
        EXPECT_DOUBLE_EQ(options.value("FlattenBackground.globalRejectionFactor").toDouble(), 0.5 + i) << i;
        EXPECT_DOUBLE_EQ(options.value("Calibrate.pedestal").toDouble(), 100.0 * i) << i;
    }

    // A step on in one version only shows off; switching it on sets it in all, each keeping its
    // own setting (the one that had it off, the setting stored while it was off).
    setOptions(lights[0], {{"Debayer.enable", true}, {"Debayer.pattern", 4}});
    setOptions(lights[1], {{"Debayer.enable", false}, {"Debayer.pattern", 3}});
    select({lights[0], lights[1]});
    EXPECT_EQ(switchOf(*adjustments, "Debayer."), std::pair(false, false));
    source(*adjustments, "Debayer.")->setEnabled(true);
    drain();
    EXPECT_EQ(optionsOf(lights[0]).value("Debayer.pattern"), QVariant(4));
    EXPECT_EQ(optionsOf(lights[1]).value("Debayer.enable"), QVariant(true));
    EXPECT_EQ(optionsOf(lights[1]).value("Debayer.pattern"), QVariant(3)); // switched on: its own, as stored
    adjustments->reloadData();
    EXPECT_EQ(switchOf(*adjustments, "Debayer."), std::pair(true, true));
    EXPECT_TRUE(MultiValue::isMultiValue(source(*adjustments, "Debayer.")->value("pattern")));
}

// A section switched off and on again keeps the settings stored while it was off, in every
// inspector: switching off writes only the enable key, and switching on (at once, or after a
// reload that finds the step off) writes back what is stored, not the defaults.
TEST_F(AdjustmentInspectorsTest, ASectionSwitchedOffAndOnAgainKeepsItsStoredSettings) {
    const struct {
        int tag;
        const char* prefix;
        int layerType;      // of the edited version's master
        bool onMembers;     // the stack inspector: a member's step, not the stack version's
        QVariantMap stored; // the step's settings, none of them the default
    } cases[] = {
        {tags::Adjustments, "Calibrate.", 1, false, {{"Calibrate.pedestal", 120.0}}},
        {tags::Adjustments,
         "CosmeticCorrection.",
         1,
         false,
         {{"CosmeticCorrection.hotSigmaFactor", 4.0},
          {"CosmeticCorrection.coldSigmaFactor", 6.0},
          {"CosmeticCorrection.type", 1}}},
        {tags::Adjustments, "Binning.", 1, false, {{"Binning.x", 3.0}, {"Binning.y", 4.0}}},
        {tags::Adjustments, "Debayer.", 1, false, {{"Debayer.pattern", 3}}},
        {tags::Adjustments,
         "FlattenBackground.",
         1,
         false,
         {{"FlattenBackground.type", 1},
          {"FlattenBackground.fitType", 2},
          {"FlattenBackground.globalRejectionFactor", 1.5},
          {"FlattenBackground.localRejectionFactor", 5.0}}},
        {tags::Adjustments,
         "PixelAspectRatio.",
         1,
         false,
         {{"PixelAspectRatio.value", 1.25}, {"PixelAspectRatio.interpolation", 0}}},
        {tags::Adjustments,
         "ColorBalance.",
         2,
         false,
         {{"ColorBalance.factors", QVariantList{0.5, 1.5, 0.75}}}},
        {tags::Crop, "Crop.", 1, false, {{"Crop.size", "{512, 384}"}}},
        {tags::Crop, "Resize.", 1, false, {{"Resize.value", 0.5}, {"Resize.interpolation", 0}}},
        {tags::Crop, "Rotate.", 1, false, {{"Rotate.angle", 30.0}, {"Rotate.interpolation", 0}}},
        {tags::Stack, "Weight.", 1, false, {{"Weight.type", 2}}},
        {tags::Stack, "Align.", 1, true, {{"Align.fitType", 3}, {"Align.interpolation", 0}}},
        {tags::Stack, "Normalize.", 1, true, {{"Normalize.mode", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        auto* inspector = this->inspector<BaseAdjustmentsInspectorViewController>(c.tag);
        ASSERT_TRUE(inspector);
        const QString enable = QString::fromLatin1(c.prefix) + QStringLiteral("enable");
        // The versions whose options the step is in, and the one selected.
        std::vector<std::shared_ptr<MOVersion>> edited;
        std::shared_ptr<MOVersion> selected;
        if (c.tag == tags::Stack) {
            auto album = nl::test::LibraryBuilder(context).album(QStringLiteral("Lights"));
            auto stack = nl::test::LibraryBuilder(context).explicitStack(album, 2);
            selected = std::static_pointer_cast<MOVersion>(stack->stackVersion());
            setOptions(selected, {{"Stack.enable", true}, {"Stack.type", 2}});
            if (c.onMembers)
                edited = stack->versions();
            else
                edited = {selected};
        } else {
            selected = frame(c.layerType, {});
            edited = {selected};
        }
        const auto expectStored = [&](bool on, const char* when) {
            for (const auto& v : edited) {
                const QVariantMap options = optionsOf(v);
                EXPECT_EQ(options.value(enable).toBool(), on) << when;
                for (auto it = c.stored.cbegin(); it != c.stored.cend(); ++it)
                    EXPECT_TRUE(AttributesDataSource::valuesEqual(options.value(it.key()), it.value()))
                        << when << ": " << qPrintable(it.key()) << " is "
                        << qPrintable(options.value(it.key()).toString());
            }
        };
        const auto flip = [&] {
            AttributesViewController* section = nullptr;
            for (auto* candidate : inspector->sections())
                if (candidate->dataSource() == source(*inspector, c.prefix))
                    section = candidate;
            ASSERT_TRUE(section && section->enableButton());
            section->enableButton()->click();
            drain();
        };

        // Stored while off: switching on brings the settings back.
        for (const auto& v : edited) {
            QVariantMap options = optionsOf(v);
            options.insert(c.stored);
            options.insert(enable, false);
            setOptions(v, options);
        }
        select({selected});
        ASSERT_EQ(placeholder(*inspector), QString());
        flip();
        expectStored(true, "switched on");
        // On, then off and on again, with the reload of the new rendering in between.
        inspector->reloadData();
        flip();
        expectStored(false, "switched off");
        inspector->reloadData();
        flip();
        expectStored(true, "switched on again");
    }
}

// A stack the browser focused and then left (for another album, a tag or a source folder) is no
// longer the one edited: another stack selected then gets the edit, and only it.
TEST_F(AdjustmentInspectorsTest, AStackTheBrowserLeftIsNoLongerEdited) {
    auto lights = nl::test::LibraryBuilder(context).album(QStringLiteral("Pleiades"));
    auto biases = nl::test::LibraryBuilder(context).album(QStringLiteral("Bias"));
    auto pleiades = nl::test::LibraryBuilder(context).explicitStack(lights, 2);
    auto bias = nl::test::LibraryBuilder(context).explicitStack(biases, 2);
    const auto pleiadesVersion = std::static_pointer_cast<MOVersion>(pleiades->stackVersion());
    const auto biasVersion = std::static_pointer_cast<MOVersion>(bias->stackVersion());
    setOptions(pleiadesVersion, {{"Stack.enable", true}, {"Stack.type", 2}});
    setOptions(biasVersion, {{"Stack.enable", true}, {"Stack.type", 2}});
    auto* inspector = this->inspector<StackInspectorViewController>(tags::Stack);
    ASSERT_TRUE(inspector);

    const std::vector<std::function<void()>> leaves{
        [&] { window->selectFolder(biases, nullptr); },
        [&] { window->selectTag(nullptr, nullptr); },
        [&] { window->selectSourceFolder(nullptr, nullptr); },
    };
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        document->post(document::events::WillFocusStack{document::uuidOf(pleiades)}, nullptr);
        drain();
        ASSERT_EQ(inspector->selectedVersions(), VersionSet{pleiadesVersion}) << i;
        leaves[i]();
        drain();
        select({biasVersion});
        press(tags::Stack); // a tag shows another inspector
        EXPECT_EQ(inspector->selectedVersions(), VersionSet{biasVersion}) << i;
        const int type = int(i) % 2 == 0 ? 3 : 1;
        inspector->adjustmentSources()[0]->setValue(QStringLiteral("stackType"), type);
        drain();
        EXPECT_EQ(optionsOf(biasVersion).value("Stack.type"), QVariant(type)) << i;
        EXPECT_EQ(optionsOf(pleiadesVersion).value("Stack.type"), QVariant(2)) << i;
    }
}

} // namespace
} // namespace nl::inspectors::test
