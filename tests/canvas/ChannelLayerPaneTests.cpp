// The channel and layer panes over a real package with the render engine double: the rows and
// their enabling, toggles and their guards, the layer editors with their limits and sentinels,
// the selection as the active layer, the re-render requests each edit posts, the analytics of
// the toggles, and the notifications a pane handles only while it is on screen. The panes are
// made through the window's pane registry, as the inspector column makes them.

#include "PaneTestSupport.h"

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSignalSpy>
#include <QTest>

namespace nl::canvas::test {
namespace {

// ---- Channel pane ----

using ChannelPane = PaneFixture;

// Rows, names and the enabling of the toggles per kind of image and version, and the lock.
TEST_F(ChannelPane, RowsAndTheirTogglesFollowTheImageTheVersionAndTheLock) {
    struct Case {
        const char* label;
        std::initializer_list<int> layers;
        bool stack;
        bool lockedLibrary;
        QStringList names;
        bool togglesEnabled;
    };
    const QStringList rgb{QStringLiteral("Red"), QStringLiteral("Green"), QStringLiteral("Blue")};
    const Case cases[] = {
        {"gray image", {1}, false, false, {QStringLiteral("Gray")}, false},
        {"colour image", {2}, false, false, rgb, true},
        {"stack version", {2}, true, false, rgb, false},
        {"locked library", {2}, false, true, rgb, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto* pane = make<ChannelViewController>(app::Pane::Channels);
        ASSERT_TRUE(pane);
        QAbstractItemModelTester tester(pane->model(),
                                        QAbstractItemModelTester::FailureReportingMode::Warning);
        if (c.lockedLibrary)
            lockLibrary();
        auto v = c.stack ? stackVersion() : version(QStringLiteral("Light"));
        focus(v, layeredImage(c.layers));
        auto* model = pane->model();
        ASSERT_EQ(model->rowCount(), c.names.size());
        for (int row = 0; row < model->rowCount(); ++row) {
            EXPECT_EQ(model->index(row, ChannelViewController::NameColumn).data().toString(), c.names[row]);
            EXPECT_EQ(cellEnabled(model, row, ChannelViewController::VisibleColumn), c.togglesEnabled);
            EXPECT_EQ(model->cell(row, ChannelViewController::VisibleColumn).tag, 1);
        }
        EXPECT_EQ(pane->tableView()->isEnabled(), !c.lockedLibrary);
        EXPECT_TRUE(pane->noSelection()->isHidden());
        if (c.lockedLibrary)
            document->unlockDocument({});
    }
}

// No focused version shows the placeholder; a focused version whose image is still rendering
// shows an empty list and leaves the table's enabled state alone.
TEST_F(ChannelPane, WithoutAnImageTheListIsEmpty) {
    auto* pane = make<ChannelViewController>(app::Pane::Channels);
    ASSERT_TRUE(pane);
    pane->reloadData();
    EXPECT_FALSE(pane->noSelection()->isHidden());
    EXPECT_EQ(pane->model()->rowCount(), 0);
    pane->tableView()->setEnabled(false);
    focus(version(QStringLiteral("Rendering")), nullptr);
    EXPECT_TRUE(pane->noSelection()->isHidden());
    EXPECT_EQ(pane->model()->rowCount(), 0);
    EXPECT_FALSE(pane->tableView()->isEnabled());
}

// Hiding Red and Green leaves Blue; hiding Blue then beeps and changes nothing. Each accepted
// toggle is one edit of the live image and one re-render request.
TEST_F(ChannelPane, TheLastVisibleChannelStaysAndItsToggleBeeps) {
    int beeps = 0;
    app::PaneRegistry::shared().install(app::Pane::Channels, [&](const app::PaneContext& context) {
        return new ChannelViewController(context, [&] { ++beeps; });
    });
    auto* pane = make<ChannelViewController>(app::Pane::Channels);
    ASSERT_TRUE(pane);
    auto image = layeredImage({2});
    focus(version(QStringLiteral("Light")), image);
    const auto channels = image->layers().front()->channels();
    BusRecorder bus;
    auto* table = pane->tableView();
    for (int row : {0, 1, 2}) {
        // A click on the row's eye.
        const QRect eye = table->visualRect(pane->model()->index(row, ChannelViewController::VisibleColumn));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, eye.center());
        drain(); // each in its own turn: the bus coalesces a sender's burst
    }
    EXPECT_FALSE(channels[0]->isVisible());
    EXPECT_FALSE(channels[1]->isVisible());
    EXPECT_TRUE(channels[2]->isVisible());
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(engine->liveEdits.size(), 2);
    EXPECT_EQ(updateKeys(bus),
              (std::vector<QStringList>(2, QStringList{QStringLiteral("layers.channels.visible")})));
    EXPECT_EQ(pane->model()->cell(0, ChannelViewController::VisibleColumn).tag, 0);
    // Showing a hidden channel again is always allowed.
    pane->toggleChannelVisibility(0);
    EXPECT_TRUE(channels[0]->isVisible());
    EXPECT_EQ(beeps, 1);
}

// Hiding Green hides it in both colour layers; a gray layer, which has no channel at that index,
// is left alone; hiding gray's only channel through row 0 would leave the active layer with
// nothing and is refused.
TEST_F(ChannelPane, AToggleReachesEveryLayerThatHasTheChannel) {
    auto* pane = make<ChannelViewController>(app::Pane::Channels);
    ASSERT_TRUE(pane);
    auto image = layeredImage({2, 2, 1});
    focus(version(QStringLiteral("Layers")), image);
    BusRecorder bus;
    pane->toggleChannelVisibility(1);
    drain();
    const auto layers = image->layers();
    EXPECT_FALSE(layers[0]->channels()[1]->isVisible());
    EXPECT_FALSE(layers[1]->channels()[1]->isVisible());
    EXPECT_TRUE(layers[0]->channels()[0]->isVisible());
    ASSERT_EQ(layers[2]->channels().size(), 1u);
    EXPECT_TRUE(layers[2]->channels()[0]->isVisible());
    EXPECT_EQ(bus.named(n::WillUpdateImagesNotification).size(), 1u);
}

// Notifications are handled only while the pane is on screen; coming on screen reloads.
TEST_F(ChannelPane, NotificationsWaitUntilThePaneIsOnScreen) {
    auto* pane = make<ChannelViewController>(app::Pane::Channels, false);
    ASSERT_TRUE(pane);
    focus(version(QStringLiteral("Light")), layeredImage({2}));
    EXPECT_EQ(pane->model()->rowCount(), 0);
    pane->view()->show();
    EXPECT_EQ(pane->model()->rowCount(), 3);
    pane->view()->hide();
    focus(version(QStringLiteral("Gray")), layeredImage({1}));
    EXPECT_EQ(pane->model()->rowCount(), 3);
    pane->view()->show();
    EXPECT_EQ(pane->model()->rowCount(), 1);
}

// ---- Layer pane ----

class LayerPane : public PaneFixture {
protected:
    // A shown pane focused on a two-layer image ("Base" and "Stars"), with nothing selected.
    void open(std::shared_ptr<MOImage> given = nullptr) {
        pane = make<LayerViewController>(app::Pane::Layers);
        ASSERT_TRUE(pane);
        image = given ? std::move(given) : layeredImage({2, 2});
        if (!given) {
            image->layers()[0]->setName(QStringLiteral("Base"));
            image->layers()[1]->setName(QStringLiteral("Stars"));
        }
        v = version(QStringLiteral("Light"));
        focus(v, image);
    }
    void select(int row) {
        pane->tableView()->selectRow(row);
        drain();
    }
    std::shared_ptr<MOLayer> layer(int row) const { return image->layers()[std::size_t(row)]; }

    LayerViewController* pane = nullptr;
    std::shared_ptr<MOImage> image;
    std::shared_ptr<MOVersion> v;
};

// Selecting a row makes its layer active through one live edit (which syncs the version) and
// one "layers.active" request; the re-render that answers it leaves the table alone, any other
// re-render reloads it, and the selection survives both.
TEST_F(LayerPane, SelectionSetsTheActiveLayerAndSurvivesTheReloads) {
    open();
    QAbstractItemModelTester tester(pane->model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    ASSERT_EQ(pane->model()->rowCount(), 2);
    BusRecorder bus;
    QSignalSpy resets(pane->model(), &QAbstractItemModel::modelReset);
    const auto syncsBefore = engine->attributeSyncs.size();
    select(1);
    EXPECT_EQ(image->activeLayerIndex(), 1);
    EXPECT_EQ(engine->attributeSyncs.size(), syncsBefore + 1);
    EXPECT_EQ(updateKeys(bus), std::vector<QStringList>{QStringList{QStringLiteral("layers.active")}});

    document->post(
        document::events::DidUpdateImage{document::uuidOf(v), QStringList{QStringLiteral("layers.active")}},
        nullptr);
    drain();
    EXPECT_EQ(resets.size(), 0);
    document->post(
        document::events::DidUpdateImage{document::uuidOf(v), QStringList{QStringLiteral("layers.opacity")}},
        nullptr);
    drain();
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(pane->selectedRow(), 1);
    EXPECT_EQ(engine->liveEdits.size(), 1); // reloads change nothing
}

// The editors of the selected layer, each in its own turn: what they change, whether they edit
// the live image (and so sync the version), and the one request each posts.
TEST_F(LayerPane, EditorsChangeTheSelectedLayerAndPostOneRequestEach) {
    open();
    select(0);
    layer(0)->setBlendMode(2);
    struct Case {
        const char* label;
        std::function<void()> act;
        QString key;
        bool edits;
        std::function<bool()> holds;
    };
    const Case cases[] = {
        {"same blend mode", [&] { pane->blendMode(2); }, QStringLiteral("layers.blendMode"), false,
         [&] { return layer(0)->blendMode() == 2; }},
        {"new blend mode", [&] { pane->blendMode(3); }, QStringLiteral("layers.blendMode"), true,
         [&] { return layer(0)->blendMode() == 3 && pane->blendModeMenu()->currentData().toInt() == 3; }},
        {"stepped below 0", [&] { pane->editLayerOpacity(-0.05); }, QStringLiteral("layers.opacity"), true,
         [&] {
             return layer(0)->opacity() == 0.0 && pane->opacityField()->value() == 0.0 &&
                    !pane->opacityField()->text().isEmpty();
         }},
        {"opacity above 1", [&] { pane->editLayerOpacity(5); }, QStringLiteral("layers.opacity"), true,
         [&] { return layer(0)->opacity() == 1.0 && pane->opacityField()->value() == 1.0; }},
        {"same opacity", [&] { pane->editLayerOpacity(1); }, QStringLiteral("layers.opacity"), false,
         [&] { return layer(0)->opacity() == 1.0; }},
        {"typed opacity",
         [&] {
             QTest::keyClick(pane->opacityField(), Qt::Key_A, Qt::ControlModifier);
             QTest::keyClicks(pane->opacityField(), QStringLiteral("0.5"));
             QTest::keyClick(pane->opacityField(), Qt::Key_Return);
         },
         QStringLiteral("layers.opacity"), true, [&] { return layer(0)->opacity() == 0.5; }},
        {"empty name", [&] { pane->editLayerName(0, QString()); }, QStringLiteral("layers.name"), false,
         [&] {
             return layer(0)->name() == QStringLiteral("Base") &&
                    pane->model()->index(0, LayerViewController::NameColumn).data().toString() ==
                        QStringLiteral("Base");
         }},
        {"typed name",
         [&] {
             pane->model()->setData(pane->model()->index(1, LayerViewController::NameColumn),
                                    QStringLiteral("Nebula"), Qt::EditRole);
         },
         QStringLiteral("layers.name"), true, [&] { return layer(1)->name() == QStringLiteral("Nebula"); }},
        {"lock", [&] { pane->toggleLayerLock(1); }, QStringLiteral("layers.locked"), true,
         [&] { return layer(1)->locked(); }},
        {"visibility", [&] { pane->toggleLayerVisibility(0); }, QStringLiteral("layers.visible"), true,
         [&] { return !layer(0)->visible(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BusRecorder bus;
        const auto edits = engine->liveEdits.size();
        c.act();
        drain();
        EXPECT_TRUE(c.holds());
        EXPECT_EQ(engine->liveEdits.size(), edits + (c.edits ? 1 : 0));
        EXPECT_EQ(updateKeys(bus), std::vector<QStringList>{QStringList{c.key}});
    }
}

// A stored -1 opacity shows an empty, disabled field and blend mode 16 no item and a disabled
// menu; with no selected row both controls are empty and disabled and the editors do nothing.
TEST_F(LayerPane, SentinelsAndNoSelectionLeaveTheControlsEmptyAndDisabled) {
    open();
    EXPECT_EQ(pane->selectedRow(), -1);
    EXPECT_FALSE(pane->blendModeMenu()->isEnabled());
    EXPECT_FALSE(pane->opacityField()->isEnabled());
    EXPECT_EQ(pane->blendModeMenu()->currentIndex(), -1);
    BusRecorder bus;
    pane->blendMode(3);
    pane->editLayerOpacity(0.5);
    drain();
    EXPECT_EQ(layer(0)->blendMode(), 0);
    EXPECT_EQ(layer(0)->opacity(), 1.0);
    EXPECT_TRUE(bus.named(n::WillUpdateImagesNotification).empty());
    EXPECT_TRUE(engine->liveEdits.isEmpty());

    layer(1)->setOpacity(LayerViewController::NoOpacity);
    layer(1)->setBlendMode(LayerViewController::NoBlendMode);
    select(1);
    EXPECT_TRUE(pane->opacityField()->text().isEmpty());
    EXPECT_FALSE(pane->opacityField()->isEnabled());
    EXPECT_EQ(pane->blendModeMenu()->currentIndex(), -1);
    EXPECT_FALSE(pane->blendModeMenu()->isEnabled());
    // Back on an ordinary layer both come back.
    select(0);
    EXPECT_TRUE(pane->opacityField()->isEnabled());
    EXPECT_EQ(pane->opacityField()->value(), 1.0);
    EXPECT_EQ(pane->blendModeMenu()->currentData().toInt(), 0);
}

// Clicking a row's lock button toggles the lock without selecting the row: one request, for the
// lock alone (a selection would make the layer active and merge "layers.active" into it, and the
// pane would then skip the reload that shows the new lock).
TEST_F(LayerPane, ClickingAToggleLeavesTheSelectionAlone) {
    open();
    auto* table = pane->tableView();
    const QRect cell = table->visualRect(pane->model()->index(1, LayerViewController::LockColumn));
    BusRecorder bus;
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    drain();
    EXPECT_TRUE(layer(1)->locked());
    EXPECT_EQ(pane->selectedRow(), -1);
    EXPECT_EQ(image->activeLayerIndex(), 0);
    EXPECT_EQ(updateKeys(bus), std::vector<QStringList>{QStringList{QStringLiteral("layers.locked")}});
}

// The toggles record the state before the toggle; a toggle without the image still records.
TEST_F(LayerPane, ToggleAnalyticsCarryTheStateBefore) {
    open();
    pane->toggleLayerLock(0);
    pane->toggleLayerLock(0);
    pane->toggleLayerVisibility(1);
    using Event = nl::test::RecordingAnalytics::Event;
    const std::vector<Event> expected{{QStringLiteral("View"), QStringLiteral("Toggle Layer Lock"), 0},
                                      {QStringLiteral("View"), QStringLiteral("Toggle Layer Lock"), 1},
                                      {QStringLiteral("View"), QStringLiteral("Toggle Layer Visibility"), 1}};
    std::vector<Event> view;
    for (const auto& event : analytics->events())
        if (event.category == QStringLiteral("View"))
            view.push_back(event);
    EXPECT_EQ(view, expected);
    EXPECT_FALSE(layer(0)->locked());
    EXPECT_FALSE(layer(1)->visible());
}

// Which controls a row and the properties enable: a locked layer keeps only its lock; a
// one-layer image disables visibility; a locked library, a stack version and a locked version
// disable every control in the rows.
TEST_F(LayerPane, EnablingFollowsTheLayerTheVersionAndTheLibrary) {
    open();
    layer(0)->setLocked(true);
    pane->reloadData();
    select(0);
    auto* model = pane->model();
    using L = LayerViewController;
    EXPECT_TRUE(cellEnabled(model, 0, L::LockColumn));
    EXPECT_FALSE(cellEnabled(model, 0, L::VisibleColumn));
    EXPECT_FALSE(cellEnabled(model, 0, L::NameColumn));
    EXPECT_TRUE(cellEnabled(model, 1, L::VisibleColumn));
    EXPECT_TRUE(model->flags(model->index(1, L::NameColumn)) & Qt::ItemIsEditable);
    EXPECT_FALSE(pane->blendModeMenu()->isEnabled());
    EXPECT_FALSE(pane->opacityField()->isEnabled());
    EXPECT_FALSE(pane->validateAction("blendMode", nullptr));
    select(1);
    EXPECT_TRUE(pane->blendModeMenu()->isEnabled());
    EXPECT_TRUE(pane->validateAction("blendMode", nullptr));

    focus(version(QStringLiteral("Single")), layeredImage({1}));
    EXPECT_TRUE(cellEnabled(model, 0, L::LockColumn));
    EXPECT_FALSE(cellEnabled(model, 0, L::VisibleColumn));
    EXPECT_TRUE(cellEnabled(model, 0, L::NameColumn));

    const auto everyRowDisabled = [&] {
        for (int row = 0; row < model->rowCount(); ++row)
            for (int column : {int(L::LockColumn), int(L::VisibleColumn), int(L::NameColumn)})
                if (cellEnabled(model, row, column))
                    return false;
        return model->rowCount() == 2;
    };
    focus(stackVersion(), layeredImage({2, 2}));
    EXPECT_TRUE(everyRowDisabled()) << "stack version";
    auto locked = version(QStringLiteral("Locked"));
    locked->setLocked(true);
    focus(locked, layeredImage({2, 2}));
    EXPECT_TRUE(everyRowDisabled()) << "locked version";
    focus(version(QStringLiteral("Open")), layeredImage({2, 2}));
    EXPECT_FALSE(everyRowDisabled());
    lockLibrary();
    EXPECT_TRUE(everyRowDisabled()) << "locked library";
    document->unlockDocument({});
}

} // namespace
} // namespace nl::canvas::test
