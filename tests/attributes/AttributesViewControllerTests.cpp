// The section controller: header rules, the enable and tool commands, the probe against the
// window's canvas, reset, view states and key-view chaining.

#include "../document/DocumentTestSupport.h"
#include "TestSource.h"
#include "app/LibraryWindowController.h"
#include "app/Panes.h"
#include "attributes/AttributesMarkerExchange.h"
#include "attributes/AttributesViewController.h"
#include "document/DocumentNotifications.h"
#include "support/RecordingAnalytics.h"

#include <QLineEdit>

#include <gtest/gtest.h>

namespace nl {
namespace {

using document::test::BusRecorder;
using document::test::drain;
namespace notifications = document::notifications;

// A source whose header flags the test sets.
class SectionSource : public test::TestSource {
public:
    bool enabled() const override { return isEnabled; }
    void setEnabled(bool on) override {
        isEnabled = on;
        ++enableWrites;
    }
    int tool() const override { return toolValue; }
    bool showEnableButton() const override { return showEnable; }
    bool showProbeButton() const override { return showProbe; }
    bool showResetButton() const override { return showReset; }
    bool canResetAttributes() const override { return true; }
    void resetAttributes() override { ++resets; }

    bool isEnabled = false;
    int toolValue = NoTool;
    bool showEnable = false, showProbe = false, showReset = false;
    int enableWrites = 0, resets = 0;
};

class RecordingDelegate : public AttributesDelegate {
public:
    void attributesDidChangeEnableState(AttributesViewController*) override { ++enableChanges; }
    void attributesReset(AttributesViewController*) override { ++resets; }
    int enableChanges = 0, resets = 0;
};

class AttributesViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override { AttributesViewController::setAnimationsEnabled(false); }
    QColor accent() const { return section.view()->palette().color(QPalette::Highlight); }
    QColor text() const { return section.view()->palette().color(QPalette::WindowText); }

    AttributesViewController section;
};

TEST_F(AttributesViewControllerTest, HeaderFollowsTheSourcesFlags) {
    struct Case {
        const char* what;
        bool showEnable;
        int tool;
        bool enabled;
        bool showReset;
        bool switchShown, toolShown, resetShown, rowsShown, accentTitle;
    };
    const Case cases[] = {
        {"plain", false, 0, false, false, false, false, false, true, false},
        {"plain with reset", false, 0, false, true, false, false, true, true, false},
        {"switch off", true, 0, false, true, true, false, false, false, false},
        {"switch on", true, 0, true, true, true, false, true, true, true},
        {"tool off", false, 3, false, true, false, true, false, false, false},
        {"tool on", false, 3, true, false, false, true, false, true, true},
    };
    for (const Case& c : cases) {
        SectionSource source;
        source.rows = {test::row("a", RowKind::Text), test::row("b", RowKind::Number)};
        source.showEnable = c.showEnable;
        source.toolValue = c.tool;
        source.isEnabled = c.enabled;
        source.showReset = c.showReset;
        AttributesViewController fresh;
        fresh.setDataSource(&source);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fresh.titleLabel()->text(), QStringLiteral("Test"));
        EXPECT_EQ(!fresh.enableButton()->isHidden(), c.switchShown);
        EXPECT_EQ(!fresh.toolButton()->isHidden(), c.toolShown);
        EXPECT_EQ(!fresh.resetButton()->isHidden(), c.resetShown);
        EXPECT_EQ(!fresh.stackView()->isHidden(), c.rowsShown);
        EXPECT_TRUE(fresh.probeButton()->isHidden());
        EXPECT_EQ(fresh.rows().size(), 2);
        const QPalette colours = fresh.view()->palette();
        EXPECT_EQ(fresh.titleColor(),
                  colours.color(c.accentTitle ? QPalette::Highlight : QPalette::WindowText));
        if (c.tool)
            EXPECT_EQ(fresh.toolButton()->toolTip(), QStringLiteral("Show or hide test tool"));
    }
}

TEST_F(AttributesViewControllerTest, SameSourceKeepsRowsAndNullEmptiesTheSection) {
    SectionSource source;
    source.rows = {test::row("a", RowKind::Text)};
    section.setDataSource(&source);
    const QPointer<AttributeView> row = section.rows().value(0);
    section.setDataSource(&source);
    EXPECT_EQ(section.rows().value(0), row.data());
    section.setDataSource(nullptr);
    EXPECT_TRUE(section.rows().isEmpty());
    EXPECT_TRUE(section.titleLabel()->text().isEmpty());
    // The old row is hidden at once and deleted on the next turn.
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isHidden());
    drain();
    EXPECT_FALSE(row);
}

TEST_F(AttributesViewControllerTest, EnableCommandFromAMenuFlipsTheSwitch) {
    SectionSource source;
    source.showEnable = true;
    source.showReset = true;
    RecordingDelegate delegate;
    section.setDelegate(&delegate);
    section.setDataSource(&source);
    delegate.enableChanges = 0;

    section.toggleEnable(QVariant()); // a menu item
    EXPECT_TRUE(section.enableButton()->isChecked());
    EXPECT_TRUE(source.isEnabled);
    EXPECT_EQ(section.rowsVisibilityPriority(), AttributesViewController::rowsShownPriority);
    EXPECT_FALSE(section.stackView()->isHidden());
    EXPECT_FALSE(section.resetButton()->isHidden());
    EXPECT_EQ(section.titleColor(), accent());
    EXPECT_EQ(delegate.enableChanges, 1);

    // A click on the switch has already flipped it: the command takes its state.
    section.enableButton()->setChecked(false);
    section.toggleEnable(QVariant::fromValue<QObject*>(section.enableButton()));
    EXPECT_FALSE(source.isEnabled);
    EXPECT_EQ(section.rowsVisibilityPriority(), AttributesViewController::rowsHiddenPriority);
    EXPECT_TRUE(section.stackView()->isHidden());
    EXPECT_TRUE(section.resetButton()->isHidden());
    EXPECT_EQ(section.titleColor(), text());
    EXPECT_EQ(delegate.enableChanges, 2);
}

TEST_F(AttributesViewControllerTest, ResetWithoutDelegateOnlyReloads) {
    SectionSource source;
    source.rows = {test::row("name", RowKind::Text)};
    source.setDictionary({{"name", "before"}});
    section.setDataSource(&source);
    source.setDictionary({{"name", "after"}}); // quietly: the row still shows the old text
    ASSERT_EQ(section.rows()[0]->textControl()->text(), QStringLiteral("before"));
    section.reset(QVariant());
    EXPECT_EQ(source.resets, 0);
    EXPECT_EQ(section.rows()[0]->textControl()->text(), QStringLiteral("after"));

    RecordingDelegate delegate;
    section.setDelegate(&delegate);
    section.reset(QVariant());
    EXPECT_EQ(source.resets, 1);
    EXPECT_EQ(delegate.resets, 1);
}

TEST_F(AttributesViewControllerTest, ViewStateEnablesTheHeaderButtonsOnlyWhileEditing) {
    SectionSource source;
    source.showEnable = source.showReset = source.showProbe = true;
    source.isEnabled = true;
    source.rows = {test::row("name", RowKind::Text)};
    section.setDataSource(&source);
    for (int state : {0, 1, 2, 0}) {
        section.setViewState(state);
        EXPECT_EQ(section.enableButton()->isEnabled(), state == 2) << state;
        EXPECT_EQ(section.probeButton()->isEnabled(), state == 2) << state;
        EXPECT_EQ(section.resetButton()->isEnabled(), state == 2) << state;
        EXPECT_EQ(section.rows()[0]->viewState(), state);
    }
}

TEST_F(AttributesViewControllerTest, ExpandAndCollapseSwitchWithoutAnimation) {
    SectionSource source;
    source.toolValue = AttributesDataSource::PhotometryTool;
    source.showReset = true;
    section.setDataSource(&source);
    section.expand();
    EXPECT_TRUE(section.toolButton()->isChecked());
    EXPECT_TRUE(source.isEnabled);
    EXPECT_FALSE(section.stackView()->isHidden());
    EXPECT_FALSE(section.resetButton()->isHidden());
    EXPECT_EQ(section.titleColor(), accent());
    section.collapse();
    EXPECT_FALSE(section.toolButton()->isChecked());
    EXPECT_FALSE(source.isEnabled);
    EXPECT_TRUE(section.stackView()->isHidden());
    EXPECT_TRUE(section.resetButton()->isHidden());
    EXPECT_EQ(section.titleColor(), text());
}

TEST_F(AttributesViewControllerTest, KeyViewsChainIntoTheNextSection) {
    SectionSource first, second;
    first.rows = {test::row("a", RowKind::Text), test::row("label", static_cast<RowKind>(99))};
    second.rows = {test::row("b", RowKind::Text)};
    AttributesViewController next;
    QWidget inspector; // the sections of one inspector share a window
    section.view()->setParent(&inspector);
    next.view()->setParent(&inspector);
    section.setDataSource(&first);
    next.setDataSource(&second);
    section.setViewState(2);
    next.setViewState(2);
    section.setNextKeyViews(&next);
    // Tab leaves the last field of the first section (a label-only row has none) for the next one.
    QWidget* last = section.rows()[0]->textControl();
    QWidget* tab = last->nextInFocusChain();
    while (tab != last && !(tab->focusPolicy() & Qt::TabFocus))
        tab = tab->nextInFocusChain();
    EXPECT_EQ(tab, next.rows()[0]->textControl());
}

// ---- Against a library window with a canvas ----

class CanvasDouble : public app::CanvasPane {
    Q_OBJECT
public:
    CanvasDouble() : CanvasPane(new QWidget) {}
    std::shared_ptr<MOVersion> version() const override { return nullptr; }
    bool stfHasInput() const override { return false; }
    float magnification() const override { return 1; }
    bool isInverted() const override { return false; }
    bool hasCrosses() const override { return crosses; }
    bool crosses = false;
};

class GalleryDouble : public app::GalleryPane {
    Q_OBJECT
public:
    GalleryDouble() : GalleryPane(new QWidget) { addChildViewController(&canvas); }
    ~GalleryDouble() override {
        removeAllChildViewControllers();
        delete canvas.view();
    }
    bool isHiddenCanvasWindow() const override { return true; }
    bool isHiddenCanvas() const override { return false; }
    void showCanvas(bool, bool) override {}
    void setViewType(app::ViewType) override {}
    void showSmartAlbum() override {}
    void hideSmartAlbum() override {}
    CanvasDouble canvas;
};

class SectionInWindowTest : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        AttributesViewController::setAnimationsEnabled(false);
        app::PaneRegistry::shared().install(app::Pane::Gallery,
                                            [this](const auto&) { return gallery = new GalleryDouble; });
        auto o = options();
        o.windowControllerFactory = app::LibraryWindowController::factory();
        o.downloadService = std::make_shared<document::test::BusyService>();
        doc = makeDocument(QStringLiteral("Window.nllibrary"), o);
        ASSERT_TRUE(doc && gallery);
        auto window = std::dynamic_pointer_cast<app::LibraryWindowController>(doc->mainWindowController());
        ASSERT_TRUE(window);
        window->analytics = std::make_shared<test::RecordingAnalytics>();
        section.setRepresentedObject(doc);
        ASSERT_EQ(section.canvasViewController(), &gallery->canvas);
    }
    void TearDown() override {
        section.removeObservers();
        app::PaneRegistry::shared().clear();
        DocumentFixture::TearDown();
    }
    void postMarkers(const void* poster) { doc->post(document::events::DidCanvasViewMarker{}, poster); }

    std::shared_ptr<document::LibraryDocument> doc;
    GalleryDouble* gallery = nullptr;
    AttributesViewController section;
};

TEST_F(SectionInWindowTest, ToolButtonSelectsTheToolAndDeselectsIt) {
    SectionSource source;
    source.toolValue = 3;
    section.setDataSource(&source);
    ASSERT_FALSE(section.toolButton()->isChecked());
    ASSERT_TRUE(section.stackView()->isHidden());
    ASSERT_EQ(section.titleColor(), section.view()->palette().color(QPalette::WindowText));
    BusRecorder bus;
    section.toolButton()->click();
    EXPECT_TRUE(source.isEnabled);
    EXPECT_EQ(section.rowsVisibilityPriority(), AttributesViewController::rowsShownPriority);
    EXPECT_EQ(section.titleColor(), section.view()->palette().color(QPalette::Highlight));
    section.toolButton()->click();
    EXPECT_FALSE(source.isEnabled);
    drain();
    const auto posts = bus.named(notifications::DidSelectToolNotification);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(document::ToolTypeFromNotification(posts[0]), 3u);
    EXPECT_EQ(document::ToolTypeFromNotification(posts[1]), 0u);
    EXPECT_EQ(posts[0].object, &section);
}

TEST_F(SectionInWindowTest, ProbeIsEnabledOnlyOnceTheWindowsCanvasHasCrosses) {
    SectionSource source;
    source.showProbe = true;
    source.showEnable = true;
    source.isEnabled = true;
    section.setDataSource(&source);
    section.updateProbeButton();
    EXPECT_FALSE(section.probeButton()->isHidden());
    EXPECT_FALSE(section.probeButton()->isEnabled());

    gallery->canvas.crosses = true;
    CanvasDouble stranger;
    postMarkers(&stranger); // another canvas's markers change nothing
    EXPECT_FALSE(section.probeButton()->isEnabled());
    postMarkers(&gallery->canvas);
    EXPECT_TRUE(section.probeButton()->isEnabled());

    gallery->canvas.crosses = false;
    postMarkers(&gallery->canvas);
    EXPECT_FALSE(section.probeButton()->isEnabled());
    // The editing state enables it again: the later event wins.
    section.setViewState(2);
    EXPECT_TRUE(section.probeButton()->isEnabled());

    // A disabled source hides the probe.
    source.isEnabled = false;
    section.updateProbeButton();
    EXPECT_TRUE(section.probeButton()->isHidden());
    delete stranger.view();
}

// A source that also exchanges markers, as the measuring tools' sources do.
class MarkerSource : public SectionSource, public document::MarkerProvider, public document::MarkerConsumer {
public:
    void enumerateMarkers(const MarkerBlock& block) const override { block(0, {4, 5}, QStringLiteral("A")); }
    void updateMarkers(const document::MarkerProvider& provider, const std::shared_ptr<MOImage>&) override {
        provider.enumerateMarkers(
            [this](qsizetype, const QPointF& point, const QString&) { taken << point; });
    }
    QList<QPointF> taken;
};

TEST_F(SectionInWindowTest, ProbePostsCopyThenShowWithTheSectionsSource) {
    MarkerSource source;
    source.showProbe = source.isEnabled = true;
    section.setDataSource(&source);
    BusRecorder bus;
    section.probe(QVariant());
    drain();
    ASSERT_EQ(bus.names().filter(QStringLiteral("Marker")),
              (QStringList{notifications::CopyMarkerNotification, notifications::ShowMarkerNotification}));
    const auto consumer =
        document::MarkerConsumerFromNotification(bus.named(notifications::CopyMarkerNotification)[0]);
    const auto provider =
        document::MarkerProviderFromNotification(bus.named(notifications::ShowMarkerNotification)[0]);
    ASSERT_TRUE(consumer && provider);
    EXPECT_EQ(std::dynamic_pointer_cast<AttributesMarkerExchange>(consumer)->source(), &source);

    // The canvas's side: it hands its crosses to the consumer and enumerates the provider.
    struct Crosses : document::MarkerProvider {
        void enumerateMarkers(const MarkerBlock& block) const override { block(0, {1, 2}, QString()); }
    } crosses;
    consumer->updateMarkers(crosses, nullptr);
    EXPECT_EQ(source.taken, (QList<QPointF>{{1, 2}}));
    QList<QPointF> shown;
    provider->enumerateMarkers([&](qsizetype, const QPointF& p, const QString&) { shown << p; });
    EXPECT_EQ(shown, (QList<QPointF>{{4, 5}}));
}

} // namespace
} // namespace nl

#include "AttributesViewControllerTests.moc"
