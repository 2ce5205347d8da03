// The inspector column in a library window: tags and bits, switching the top inspector and the
// bottom pane with its fold, following the folder selection and the focus, the image-search
// persona, the View menu's items and the canvas's markers following the mask.

#include "InspectorsTestSupport.h"
#include "canvas/CanvasPointer.h"
#include "canvas/CanvasView.h"
#include "canvas/CanvasViewController.h"
#include "model/MOAlbum.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "navigators/Install.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "navigators/SidebarViewController.h"
#include "support/LibraryWindowScreenshots.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

namespace tags = app::inspector_tags;

// Adds two readings of the column's state to the fixture: which buttons are lit, and whether a
// bottom pane is really the one shown.
class InspectorsPaneTest : public InspectorsFixture {
protected:
    // Runs over the tags in ascending order, top inspectors first, so the expected lists can be
    // written as fixed sequences such as "1", "11".
    QStringList checkedButtons() const {
        QStringList checked;
        for (int tag = tags::Overview; tag <= tags::Attachments; ++tag)
            if (pane->buttonWithTag(tag)->isChecked())
                checked << QString::number(tag);
        return checked;
    }
    // Both the pane's container and the controller's own view must be unhidden. The flags say
    // nothing about the height, so a folded area is checked separately through its maximum height.
    bool bottomPaneShown(int tag) const {
        auto* container =
            pane->bottomContainerView()->findChild<QWidget*>(QStringLiteral("bottomPane%1").arg(tag));
        return container && !container->isHidden() && !pane->viewControllerWithTag(tag)->view()->isHidden();
    }
};

TEST_F(InspectorsPaneTest, EveryTagHasItsBitAndTheCanvasReadsTheSameOnes) {
    // Tags 1 to 8 take the low bits, 1 << (tag - 1), and tags 9 to 14 start again at bit 16, 1 <<
    // (tag + 7): tag 9 gives 0x10000 and tag 14 gives 0x200000. Any other number gives no bit.
    const std::pair<int, quint64> table[] = {
        {1, 0x1},       {2, 0x2},       {3, 0x4},     {4, 0x8},      {5, 0x10},     {6, 0x20},
        {7, 0x40},      {8, 0x80},      {9, 0x10000}, {10, 0x20000}, {11, 0x40000}, {12, 0x80000},
        {13, 0x100000}, {14, 0x200000}, {0, 0},       {-3, 0},       {15, 0},       {101, 0},
    };
    for (const auto& [tag, bit] : table)
        EXPECT_EQ(app::inspectorBit(tag), bit) << "tag " << tag;
    // 0x31 is 0x1 + 0x10 + 0x20, the bits of tags 1, 5 and 6; 0x11 leaves out tag 6. The canvas
    // marker test at the end of these tests relies on the same sets.
    EXPECT_EQ(nl::app::inspector_bits::CrossInspectors, 0x31u);
    EXPECT_EQ(nl::app::inspector_bits::ReticleInspectors, 0x11u);
    EXPECT_EQ(nl::app::inspector_bits::Measure, 0x20u);
    // A new window: overview on top, the preview chosen below, folded away.
    EXPECT_EQ(pane->inspectorType(), 0x10001u);
    EXPECT_FALSE(pane->isBottomAreaShown());
    EXPECT_EQ(pane->bottomContainerView()->maximumHeight(), 0);
    EXPECT_EQ(checkedButtons(), QStringList{"1"});
}

TEST_F(InspectorsPaneTest, ATopSwitchReloadsShowsAndPostsOnceAndUnknownTagsDoNothing) {
    BusRecorder bus;
    // The count is taken first because setting up the window may already have reloaded the
    // inspector.
    const int reloads = versionInspector->reloadCount();
    press(tags::Version);
    EXPECT_EQ(pane->currentTopTag(), tags::Version);
    EXPECT_EQ(pane->currentTopInspectorViewController(), versionInspector);
    EXPECT_FALSE(versionInspector->view()->isHidden());
    EXPECT_TRUE(pane->viewControllerWithTag(tags::Overview)->view()->isHidden());
    EXPECT_GE(versionInspector->reloadCount(), reloads + 1);
    // Only the low half changes, from 0x1 to 0x2; the bottom pane's bit is carried over.
    EXPECT_EQ(pane->inspectorType(), 0x10002u);
    EXPECT_EQ(bus.named(n::DidChangeInspectorNotification).size(), 1u);
    EXPECT_EQ(analytics->texts(), QStringList{"View/Toggle Inspector Type/2"});
    EXPECT_EQ(checkedButtons(), QStringList{"2"});

    // The same inspector again only refreshes the buttons.
    press(tags::Version);
    EXPECT_EQ(bus.named(n::DidChangeInspectorNotification).size(), 1u);

    // Tags no inspector has: nothing moves, nothing is recorded.
    analytics->clear();
    // The senders are bare numbers, since there is no button for these tags: zero, a negative, the
    // first number past the last tag, a large one, and an empty variant that holds no number.
    for (const QVariant& sender : {QVariant(0), QVariant(-1), QVariant(15), QVariant(101), QVariant()}) {
        pane->showInspector(sender);
        drain();
    }
    EXPECT_EQ(pane->inspectorType(), 0x10002u);
    EXPECT_EQ(checkedButtons(), QStringList{"2"});
    EXPECT_TRUE(analytics->texts().isEmpty());
    EXPECT_EQ(bus.named(n::DidChangeInspectorNotification).size(), 1u);

    // The canvas's double click sends the number 5.
    pane->showInspector(5);
    drain();
    EXPECT_EQ(pane->currentTopTag(), tags::WCS);
}

TEST_F(InspectorsPaneTest, TheBottomAreaUnfoldsBeforeThePaneShowsAndTheLitButtonFoldsItKeepingItsBit) {
    // The fixture turns animations off, so this test has to turn them on before its first press to
    // see the state halfway.
    InspectorsViewController::setAnimationsEnabled(true);
    BusRecorder bus;
    // Pressed without serving events: the unfold must not finish before the checks.
    pane->showInspector(QVariant::fromValue<QObject*>(pane->buttonWithTag(tags::Histogram)));
    // Still unfolding: the pane is not shown yet.
    EXPECT_TRUE(pane->isAnimating());
    EXPECT_FALSE(bottomPaneShown(tags::Histogram));
    // The button is lit at once, at the press, although the pane itself waits for the unfold to
    // end.
    EXPECT_EQ(checkedButtons(), (QStringList{"1", "11"}));
    ASSERT_TRUE(document::test::runUntil([&] { return !pane->isAnimating(); }));
    EXPECT_TRUE(bottomPaneShown(tags::Histogram));
    EXPECT_FALSE(bottomPaneShown(tags::Preview));
    EXPECT_GT(pane->bottomContainerView()->maximumHeight(), 0);
    // The histogram's bit 0x40000 has replaced the preview's 0x10000; the overview's 0x1 is
    // untouched.
    EXPECT_EQ(pane->inspectorType(), 0x40001u);

    // Another pane while shown: no animation.
    press(tags::Channels);
    EXPECT_FALSE(pane->isAnimating());
    EXPECT_TRUE(bottomPaneShown(tags::Channels));
    EXPECT_FALSE(bottomPaneShown(tags::Histogram));

    // The lit button again folds the area away; every bottom button goes off, the bit stays and so
    // does the menu item's check mark.
    press(tags::Channels);
    // Folding is animated here as well, and the events served by press need not last until it
    // ends.
    ASSERT_TRUE(document::test::runUntil([&] { return !pane->isAnimating(); }));
    EXPECT_FALSE(pane->isBottomAreaShown());
    EXPECT_EQ(pane->bottomContainerView()->maximumHeight(), 0);
    EXPECT_FALSE(bottomPaneShown(tags::Channels));
    EXPECT_EQ(checkedButtons(), QStringList{"1"});
    // The mask still names the channels pane, 0x80000, while no bottom button is lit. The buttons
    // show what is visible, the mask what is chosen.
    EXPECT_EQ(pane->inspectorType(), 0x80001u);
    // The action carries its tag as data, like a menu item, and validateAction sets its check mark
    // from the mask.
    QAction item;
    item.setData(tags::Channels);
    EXPECT_TRUE(pane->validateAction("showInspector", &item));
    EXPECT_TRUE(item.isChecked());
    item.setData(tags::Histogram);
    // The returned value, whether the item is enabled, does not matter here; only the mark is
    // read.
    pane->validateAction("showInspector", &item);
    EXPECT_FALSE(item.isChecked());
    // No bottom switch posts anything.
    EXPECT_TRUE(bus.named(n::DidChangeInspectorNotification).empty());
}

TEST_F(InspectorsPaneTest, PressesDuringTheUnfoldShowOnePaneAtMost) {
    InspectorsViewController::setAnimationsEnabled(true);
    // Unlike the fixture's press, this serves no events, so the animation is still running when
    // the next press arrives.
    const auto pressNow = [&](int tag) {
        pane->showInspector(QVariant::fromValue<QObject*>(pane->buttonWithTag(tag)));
    };
    // Collects every bottom pane that is shown, so that two panes shown together would be noticed,
    // not only a wrong one.
    const auto shownPanes = [&] {
        QStringList shown;
        for (int tag = tags::Preview; tag <= tags::Attachments; ++tag)
            if (bottomPaneShown(tag))
                shown << QString::number(tag);
        return shown;
    };
    // A second pane chosen while the area unfolds is the one shown at the end, alone.
    pressNow(tags::Magnifier);
    ASSERT_TRUE(pane->isAnimating());
    pressNow(tags::Histogram);
    // Neither pane may appear before the unfold ends; the second press changes the choice without
    // showing anything early.
    EXPECT_TRUE(shownPanes().isEmpty());
    ASSERT_TRUE(document::test::runUntil([&] { return !pane->isAnimating(); }));
    EXPECT_EQ(shownPanes(), QStringList{"11"});
    EXPECT_EQ(pane->currentBottomTag(), tags::Histogram);
    EXPECT_EQ(checkedButtons(), (QStringList{"1", "11"}));

    // Fold, then unfold and press the lit button before the unfold ends: the area folds back and
    // no pane shows.
    press(tags::Histogram);
    ASSERT_TRUE(document::test::runUntil([&] { return !pane->isAnimating(); }));
    pressNow(tags::Layers);
    ASSERT_TRUE(pane->isAnimating());
    pressNow(tags::Layers);
    ASSERT_TRUE(document::test::runUntil([&] { return !pane->isAnimating(); }));
    // Serves what may still be queued after the animation, so that a late completion of the first
    // unfold could not show the pane unnoticed.
    drain();
    EXPECT_FALSE(pane->isBottomAreaShown());
    EXPECT_TRUE(shownPanes().isEmpty());
    EXPECT_EQ(pane->bottomContainerView()->maximumHeight(), 0);
    EXPECT_EQ(checkedButtons(), QStringList{"1"});
}

TEST_F(InspectorsPaneTest, TheBottomPaneFillsTheAreaWhichTheSplitterResizes) {
    // Heights mean something only once the window is shown and laid out, so this test needs a
    // visible window of known size.
    QMainWindow* main = nl::test::showLibraryWindow(*window, {1200, 800});
    ASSERT_TRUE(main);
    window->setPersona(Persona::Library);
    drain();
    QWidget* column = pane->view();
    QSplitter* splitter = pane->bottomSplitter();
    ASSERT_TRUE(splitter);
    const auto paneHeight = [&](int tag) { return pane->viewControllerWithTag(tag)->view()->height(); };
    for (int tag : {tags::Magnifier, tags::Histogram}) {
        press(tag);
        drain();
        // The pane takes the whole unfolded area, not the height it asks for.
        EXPECT_GE(paneHeight(tag), InspectorsViewController::bottomAreaHeight - 2) << tag;
    }
    // Dragging the splitter up makes the area and its pane taller.
    QSplitterHandle* handle = splitter->handle(1);
    ASSERT_TRUE(handle);
    const QPoint from = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, from);
    // Moving 150 pixels up should add about 150 to the area below. The check asks for at least
    // 140, which allows for rounding and the handle's own size.
    QTest::mouseMove(handle, from - QPoint(0, 150));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, from - QPoint(0, 150));
    drain();
    const int dragged = paneHeight(tags::Histogram);
    EXPECT_GE(dragged, InspectorsViewController::bottomAreaHeight + 140);
    // The area may not swallow the whole column.
    EXPECT_LT(dragged, column->height());
    // Folded, only the buttons remain; unfolded again, the area has the dragged height.
    press(tags::Histogram);
    drain();
    EXPECT_EQ(pane->bottomContainerView()->height(), 0);
    // A different pane is opened on purpose: the dragged height belongs to the area, not to the
    // pane that was open while dragging.
    press(tags::Magnifier);
    drain();
    EXPECT_NEAR(paneHeight(tags::Magnifier), dragged, 2);
}

TEST_F(InspectorsPaneTest, FolderSelectionAndFocusMoveOnlyTheFolderAndStackInspectors) {
    nl::test::LibraryBuilder build(context);
    auto album = build.album(QStringLiteral("M 31"));
    auto stack = build.explicitStack(album, 2);
    std::shared_ptr<MOVersion> stackVersion = stack->stackVersion();
    auto plain = version();
    ASSERT_TRUE(stackVersion && stackVersion->isStackMasterVersion());

    enum Focus { StackVersion, Plain, Nothing };
    struct Case {
        int from;
        Focus focus;
        int to;
    };
    // Only the folder and stack inspectors react to the focus: a stack's version leads to the
    // stack inspector, anything else to the overview. Under the other inspectors the focus changes
    // nothing.
    const Case cases[] = {
        {tags::Folder, StackVersion, tags::Stack},
        {tags::Folder, Plain, tags::Overview},
        {tags::Folder, Nothing, tags::Overview},
        {tags::Stack, StackVersion, tags::Stack},
        {tags::Stack, Plain, tags::Overview},
        {tags::Version, StackVersion, tags::Version},
        {tags::WCS, Plain, tags::WCS},
        {tags::Adjustments, Nothing, tags::Adjustments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " focus " << c.focus);
        // Each row first presses its starting inspector, so it does not depend on where the row
        // before it ended.
        press(c.from);
        ASSERT_EQ(pane->currentTopTag(), c.from);
        const auto focused = c.focus == StackVersion ? stackVersion : c.focus == Plain ? plain : nullptr;
        // The event is posted directly, so the column reacts to the notification alone. For the
        // Nothing rows there is no version behind the identifier.
        document->post(document::events::DidFocusVersion{document::uuidOf(focused)}, nullptr);
        drain();
        EXPECT_EQ(pane->currentTopTag(), c.to);
    }

    // A folder selected while versions are selected keeps the inspector; without, the folder's.
    press(tags::Version);
    // The selection is set before the folder event in both halves, because the column decides by
    // the selection present when that event arrives.
    select({plain});
    document->post(document::events::DidSelectFolder{document::uuidOf(album)}, nullptr);
    drain();
    EXPECT_EQ(pane->currentTopTag(), tags::Version);
    select({});
    document->post(document::events::DidSelectFolder{document::uuidOf(album)}, nullptr);
    drain();
    EXPECT_EQ(pane->currentTopTag(), tags::Folder);

    // Another library's notifications are not followed.
    auto other = makeDocument(QStringLiteral("Other.nllibrary"));
    ASSERT_TRUE(other);
    other->post(document::events::DidFocusVersion{QString()}, nullptr);
    drain();
    EXPECT_EQ(pane->currentTopTag(), tags::Folder);
}

// With the library navigator beside it: a new album selected with no version selected brings the
// folder inspector, and its name is still typed at once; a field of the column itself loses the
// keyboard when its inspector goes.
class InspectorsBesideNavigatorTest : public InspectorsPaneTest {
protected:
    // The fixture calls this before it makes the window, so the navigator's panes are registered
    // in time for the sidebar.
    void installMorePanes() override { navigators::installPanes(); }
};

TEST_F(InspectorsBesideNavigatorTest, ASwitchEndsOnlyTheColumnsOwnEdit) {
    auto* sidebar = qobject_cast<navigators::SidebarViewController*>(window->sidebarViewController());
    ASSERT_TRUE(sidebar);
    auto* navigator = qobject_cast<navigators::LibraryNavigatorViewController*>(
        sidebar->viewControllerWithNavigatorType(app::NavigatorType::Library));
    ASSERT_TRUE(navigator);
    nl::test::LibraryBuilder build(context);
    auto album = build.album(QStringLiteral("Orion"));
    build.loose(album);
    QMainWindow* main = window->mainWindow();
    main->resize(1200, 800);
    main->show();
    main->activateWindow();
    // Keyboard focus is given only in an active window; without this wait the focus checks below
    // would be unreliable.
    ASSERT_TRUE(QTest::qWaitForWindowActive(main));
    navigator->viewWillAppear();
    navigator->reloadData();
    drain();
    ASSERT_TRUE(navigator->selectFolder(album));
    navigator->publishSelection();
    drain();
    // With versions selected, a folder selection would keep the current inspector. Clearing them
    // and starting from the version inspector makes the new album cause a real switch.
    select({});
    press(tags::Version);

    navigator->newAlbum({});
    drain();
    ASSERT_EQ(pane->currentTopTag(), tags::Folder) << "the new album's inspector";
    // Creating the album both opens its name editor and switches the inspector. If the switch took
    // the focus from any widget, the typed name would be lost.
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_TRUE(editor) << "the name editor has the keyboard";
    // The folder inspector has line edits too, so the focused one must be shown to be the
    // navigator's.
    ASSERT_TRUE(navigator->outlineView()->isAncestorOf(editor));
    QTest::keyClicks(editor, QStringLiteral("Lyra"));
    QTest::keyClick(editor, Qt::Key_Return);
    drain();
    ASSERT_TRUE(navigator->selectedFolder());
    EXPECT_EQ(navigator->selectedFolder()->name(), QStringLiteral("Lyra"));

    // A field in the folder inspector, then another inspector: that edit ends.
    auto* field = pane->viewControllerWithTag(tags::Folder)->view()->findChild<QLineEdit*>();
    ASSERT_TRUE(field);
    field->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), field);
    // The field now belongs to the inspector being replaced, so this time the switch must take the
    // focus away.
    pane->showTopInspectorWithTag(tags::Version);
    EXPECT_FALSE(field->hasFocus());
}

TEST_F(InspectorsPaneTest, TheImageSearchPersonaMovesOnlyTheButtonsAndDisablesTheMenuItems) {
    window->setPersona(Persona::ImageSearch);
    drain();
    EXPECT_EQ(pane->tabView()->currentIndex(), 1);
    EXPECT_EQ(pane->persona(), Persona::ImageSearch);
    // The recorder starts after the persona change, so it hears only what the press causes.
    BusRecorder bus;
    // In this persona a press is recorded and lights its button, but the inspector underneath
    // stays the overview and nothing is posted.
    press(tags::Version);
    EXPECT_EQ(analytics->texts(), QStringList{"View/Toggle Inspector Type/2"});
    EXPECT_EQ(checkedButtons(), QStringList{"2"});
    EXPECT_EQ(pane->currentTopTag(), tags::Overview);
    EXPECT_TRUE(bus.named(n::DidChangeInspectorNotification).empty());
    QAction item;
    item.setData(tags::Version);
    EXPECT_FALSE(pane->validateAction("showInspector", &item));

    window->setPersona(Persona::Library);
    drain();
    EXPECT_EQ(pane->tabView()->currentIndex(), 0);
    // The same item is enabled again once the library persona is back.
    EXPECT_TRUE(pane->validateAction("showInspector", &item));
}

TEST_F(InspectorsPaneTest, TheViewMenuItemsSwitchThroughTheWindowAndShowWhatIsShown) {
    auto* menu = window->mainWindow()->menuBar()->findChild<QMenu*>(QStringLiteral("Inspector"));
    ASSERT_TRUE(menu);
    std::map<int, QAction*> items;
    // Only the actions named showInspector are kept, keyed by their tag, since the menu may hold
    // other entries.
    for (QAction* action : menu->actions())
        if (action->property(WindowController::ActionNameProperty).toByteArray() == "showInspector")
            items[action->data().toInt()] = action;
    // Fourteen different keys with 1 as the smallest and 14 as the largest mean that every tag has
    // an item.
    ASSERT_EQ(items.size(), 14u);
    EXPECT_EQ(items.begin()->first, 1);
    EXPECT_EQ(items.rbegin()->first, 14);

    // The items are triggered, not the pane called, so the way from the menu through the window to
    // the column is tested too.
    items[tags::WCS]->trigger();
    items[tags::Layers]->trigger();
    drain();
    EXPECT_EQ(pane->currentTopTag(), tags::WCS);
    EXPECT_EQ(pane->currentBottomTag(), tags::Layers);
    // Enabled states and check marks are brought up to date by this call, so it has to come after
    // the switches.
    window->validateActions(menu->actions());
    QStringList checked;
    for (const auto& [tag, action] : items) {
        EXPECT_TRUE(action->isEnabled()) << tag;
        if (action->isChecked())
            checked << QString::number(tag);
    }
    // One mark for the top inspector and one for the bottom pane.
    EXPECT_EQ(checked, (QStringList{"5", "13"}));
}

TEST_F(InspectorsPaneTest, CanvasMarkersFollowTheShownInspector) {
    auto* canvas = qobject_cast<canvas::CanvasViewController*>(window->canvasViewController());
    ASSERT_TRUE(canvas);
    struct Case {
        int tag;
        bool crosses, boxes, reticles;
    };
    // The columns follow the bit sets: crosses for tags 1, 5 and 6, reticles for 1 and 5, boxes
    // for the measure inspector alone. The version and adjustments inspectors show no markers.
    const Case cases[] = {
        {tags::WCS, true, false, true},           {tags::Version, false, false, false},
        {tags::Measure, true, true, false},       {tags::Overview, true, false, true},
        {tags::Adjustments, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        press(c.tag);
        // The canvas stores what to hide, so each flag is negated before it is compared with what
        // should be seen.
        EXPECT_EQ(!canvas->canvasView()->hideCrosses(), c.crosses);
        EXPECT_EQ(!canvas->canvasView()->hideBoxes(), c.boxes);
        EXPECT_EQ(!canvas->canvasView()->hideReticles(), c.reticles);
    }
}

} // namespace
} // namespace nl::inspectors::test
