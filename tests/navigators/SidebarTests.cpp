// The sidebar in a library window: the user's switch goes through the window, the persona rule
// decides which buttons are offered, and "showNavigator" items follow the shown navigator.

#include "NavigatorTestSupport.h"
#include "document/DocumentNotifications.h"
#include "support/RecordingAnalytics.h"

#include <QAction>
#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

namespace nl::navigators::test {
namespace {

using app::NavigatorType;
using nl::Persona;

// A navigator stand-in with a view of its own.
ViewController* standIn(const QString& name) {
    auto* view = new QLabel(name);
    auto* controller = new ViewController(view);
    controller->setObjectName(name);
    return controller;
}

// Each test gets its own document, and that document's window is built with the sidebar registered
// in SetUp. `window` and `sidebar` are raw pointers obtained from the document's main window
// controller, so use them only while `document` is alive.
class SidebarTest : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        // The registry is shared by the whole process, so panes left by an earlier test are
        // dropped before this one registers its own. All registration has to come before
        // makeDocument(), because the window's sidebar is read as soon as the document exists.
        app::PaneRegistry::shared().clear();
        browser::installPanes();
        installPanes();
        // Only the library navigator is real. The tag and folder navigators are plain labels,
        // which is enough to tell by pointer and visibility which one is shown.
        app::PaneRegistry::shared().install(app::Pane::Sidebar, [](const app::PaneContext& context) {
            return new SidebarViewController(context, new LibraryNavigatorViewController(context),
                                             standIn(QStringLiteral("tags")),
                                             standIn(QStringLiteral("folders")));
        });
        auto o = options();
        o.windowControllerFactory = app::LibraryWindowController::factory();
        document = makeDocument(QStringLiteral("Test.nllibrary"), o);
        ASSERT_TRUE(document);
        window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
        ASSERT_TRUE(window);
        // Swapped in before a test acts, so that the user actions below are recorded here.
        window->analytics = analytics;
        sidebar = qobject_cast<SidebarViewController*>(window->sidebarViewController());
        ASSERT_TRUE(sidebar);
        drain();
    }
    void TearDown() override {
        DocumentFixture::TearDown();
        app::PaneRegistry::shared().clear();
    }
    ViewController* navigator(NavigatorType type) const {
        return sidebar->viewControllerWithNavigatorType(type);
    }
    // "L", "T", "S" for the visible buttons, the checked one in brackets.
    QString buttons() const {
        // Builds the text by walking types 0, 1 and 2, so the letters must stay in the order of
        // the NavigatorType values. With all three offered and the last one checked the result is
        // "LT[S]".
        QString text;
        const char* letters = "LTS";
        for (int type = 0; type < 3; ++type) {
            const QToolButton* button = sidebar->button(NavigatorType(type));
            // isHidden() can be false while the parent is not on screen, so this works even if the
            // window is never shown.
            if (button->isHidden())
                continue;
            text += button->isChecked() ? QStringLiteral("[%1]").arg(letters[type])
                                        : QString(QChar(letters[type]));
        }
        return text;
    }

    std::shared_ptr<nl::test::RecordingAnalytics> analytics =
        std::make_shared<nl::test::RecordingAnalytics>();
    std::shared_ptr<document::LibraryDocument> document;
    app::LibraryWindowController* window = nullptr;
    SidebarViewController* sidebar = nullptr;
};

TEST_F(SidebarTest, TheUsersSwitchGoesThroughTheWindowAndChoosingTheShownOneChangesNoView) {
    EXPECT_EQ(sidebar->currentNavigatorViewController(), navigator(NavigatorType::Library));
    EXPECT_EQ(buttons(), QStringLiteral("[L]TS")) << "the window starts in the library persona";

    // Created after SetUp has drained, so the count at the end covers the click and the repeated
    // choice alone.
    BusRecorder bus;
    sidebar->button(NavigatorType::SourceFolders)->click();
    EXPECT_EQ(window->navigatorType(), NavigatorType::SourceFolders);
    EXPECT_EQ(sidebar->currentNavigatorViewController(), navigator(NavigatorType::SourceFolders));
    // isVisibleTo() asks whether the view would show if the sidebar did, so the check does not
    // depend on the window being on screen.
    EXPECT_TRUE(navigator(NavigatorType::SourceFolders)->view()->isVisibleTo(sidebar->view()));
    EXPECT_FALSE(navigator(NavigatorType::Library)->view()->isVisibleTo(sidebar->view()));
    EXPECT_EQ(buttons(), QStringLiteral("LT[S]"));

    // The same navigator again: the event and the notification, the same view.
    QAction item;
    // A "showNavigator" item names its navigator by the integer in its data, and the item itself
    // is passed as the sender.
    item.setData(int(NavigatorType::SourceFolders));
    sidebar->showNavigator(QVariant::fromValue<QObject*>(&item));
    drain();
    EXPECT_EQ(sidebar->currentNavigatorViewController(), navigator(NavigatorType::SourceFolders));
    // One event comes from the click and one from the menu item, although the second choice left
    // the view as it was.
    ASSERT_EQ(analytics->events().size(), 2u);
    EXPECT_EQ(analytics->events()[0].text(), QStringLiteral("View/Toggle Navigator Type/2"));
    EXPECT_EQ(analytics->events()[1].text(), QStringLiteral("View/Toggle Navigator Type/2"));
    EXPECT_EQ(bus.named(document::notifications::DidChangeNavigatorNotification).size(), 2u);
}

TEST_F(SidebarTest, PersonaRuleAndTheSwitchingItems) {
    struct Step {
        Persona persona;
        NavigatorType before; // shown when the persona is set
        QString buttons;      // afterwards
        NavigatorType shown;  // afterwards
        bool itemsEnabled;    // "showNavigator" items afterwards
    };
    const Step steps[] = {
        {Persona::Library, NavigatorType::Tags, "L[T]S", NavigatorType::Tags, true},
        // Image search forces the library navigator and hides the other two buttons.
        {Persona::ImageSearch, NavigatorType::Tags, "[L]", NavigatorType::Library, false},
        // Back in the library persona the buttons return, the library navigator stays.
        {Persona::Library, NavigatorType::Library, "[L]TS", NavigatorType::Library, true},
        // The canvas persona changes nothing here.
        {Persona::Canvas, NavigatorType::SourceFolders, "LT[S]", NavigatorType::SourceFolders, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(int(step.persona));
        // Going through the library persona first offers all three navigators, so `before` can be
        // set whatever the previous step left behind.
        window->setPersona(Persona::Library);
        window->setNavigatorType(step.before);
        window->setPersona(step.persona);
        EXPECT_EQ(buttons(), step.buttons);
        EXPECT_EQ(window->navigatorType(), step.shown);
        EXPECT_EQ(sidebar->currentNavigatorViewController(), navigator(step.shown));
        for (int type = 0; type < 3; ++type) {
            QAction item;
            item.setData(type);
            // validateAction() returns whether the item is enabled and also sets its check mark.
            // The mark follows the shown navigator even where the items are disabled, as in the
            // image search and canvas steps.
            EXPECT_EQ(sidebar->validateAction("showNavigator", &item), step.itemsEnabled) << type;
            EXPECT_EQ(item.isChecked(), NavigatorType(type) == step.shown) << type;
        }
    }
}

TEST(SidebarWithoutNavigators, ANavigatorNotGivenKeepsItsButtonHiddenAndIsNeverShown) {
    // Built without a window or document: the two null arguments stand for navigators that are not
    // available.
    SidebarViewController sidebar(app::PaneContext{}, standIn(QStringLiteral("library")), nullptr, nullptr);
    sidebar.setPersona(Persona::Library);
    EXPECT_TRUE(sidebar.button(NavigatorType::Tags)->isHidden());
    EXPECT_TRUE(sidebar.button(NavigatorType::SourceFolders)->isHidden());
    // A request for a missing navigator is ignored and the library navigator stays current, so the
    // current view controller does not become null.
    sidebar.setNavigatorType(NavigatorType::Tags);
    EXPECT_EQ(sidebar.currentNavigatorViewController(),
              sidebar.viewControllerWithNavigatorType(NavigatorType::Library));
    QAction item;
    item.setData(int(NavigatorType::Tags));
    EXPECT_FALSE(sidebar.validateAction("showNavigator", &item));
    // The test deletes the view itself, after the last check that uses the sidebar.
    delete sidebar.view();
}

} // namespace
} // namespace nl::navigators::test
