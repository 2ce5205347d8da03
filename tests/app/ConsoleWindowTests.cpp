// The console window over a console of its own: the header, each line's time stamp and level
// colour, the line limit, Clear, and the "showConsoleAtLaunch" default that showing and closing
// the window set. Under a real display: the window's dark text with orange and red lines.

#include "../document/DocumentTestSupport.h"
#include "ShellTestSupport.h"
#include "app/Application.h"
#include "app/ConsoleWindow.h"
#include "app/GeneralPreferences.h"
#include "foundation/console/NLFConsole.h"
#include "platform/UserDefaults.h"
#include "support/Screenshots.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace nl::app {
namespace {

using document::test::runUntil;

// The text and colour of each fragment of a block.
std::vector<std::pair<QString, QColor>> fragments(const QTextBlock& block) {
    // Qt's block iterator steps over runs of equal character format, so a log line written in two
    // colours yields two pairs, while neighbouring text of one format comes back as a single pair.
    // The tests below count on that when they expect exactly two parts.
    std::vector<std::pair<QString, QColor>> result;
    for (auto it = block.begin(); !it.atEnd(); ++it)
        result.emplace_back(it.fragment().text(), it.fragment().charFormat().foreground().color());
    return result;
}

// gtest builds a new fixture for each test, so each one starts with an empty console of its own
// and in-memory defaults. No logged line and no launch default passes from one test to the next or
// into the user's settings.
class ConsoleWindowTest : public ::testing::Test {
protected:
    std::shared_ptr<NLFConsole> console = NLFConsole::create();
    std::shared_ptr<UserDefaults> defaults = UserDefaults::makeInMemory();
};

TEST_F(ConsoleWindowTest, HeaderThenLinesColouredByLevelAfterGrayTimeStamps) {
    ConsoleWindow window(console, defaults);
    ConsoleViewController* controller = window.viewController();
    QPlainTextEdit* text = controller->textView();
    // The header is read straight after construction, without running the event loop, so it has to
    // be in the view by the time the constructor returns.
    const QString header = text->toPlainText();
    EXPECT_TRUE(header.contains(QStringLiteral("Welcome to Nightloom "))) << header.toStdString();
    EXPECT_TRUE(
        header.contains(QStringLiteral("\n") + QString(42, QLatin1Char('-')) + QStringLiteral("\nStarted ")));
    EXPECT_TRUE(header.endsWith(QStringLiteral("\n\n")));
    EXPECT_EQ(fragments(text->document()->firstBlock()).front().second, ConsoleViewController::bannerColor());
    EXPECT_EQ(controller->font().pointSizeF(), 12.0);
    EXPECT_EQ(controller->font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());

    struct Case {
        std::int64_t level;
        QString line;
        QColor color;
    };
    // The last case uses a level outside the three named ones: it must fall back to the normal
    // colour rather than be dropped or left uncoloured.
    const Case cases[] = {
        {NLFConsole::LevelNormal, QStringLiteral("Imported 3 images"), ConsoleViewController::normalColor()},
        {NLFConsole::LevelWarning, QStringLiteral("Header card repaired"),
         ConsoleViewController::warningColor()},
        {NLFConsole::LevelError, QStringLiteral("File is truncated"), ConsoleViewController::errorColor()},
        {7, QStringLiteral("Unknown level"), ConsoleViewController::normalColor()},
    };
    // The header ends with a line break, so the document's last block is empty and the first
    // logged line fills it. With five header blocks, numbered 0 to 4, the count is 5 and the first
    // line lands in block 4, which is why the lookup below uses before - 1.
    const int before = text->document()->blockCount();
    // The message goes in as an argument of "%@" and not as the format itself, so this also covers
    // the substitution on its way to the view.
    for (const Case& c : cases)
        console->log(QStringLiteral("import"), c.level, QStringLiteral("%@"), QVariantList{c.line});
    // The lines may reach the view only once the event loop has run. Waiting for the last one is
    // enough for all four, because the loop below expects them in the order they were logged.
    ASSERT_TRUE(runUntil([&] { return text->toPlainText().contains(cases[3].line); }));

    QTextBlock block = text->document()->findBlockByNumber(before - 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        const auto parts = fragments(block);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].second, ConsoleViewController::dateColor());
        EXPECT_TRUE(parts[0].first.endsWith(QLatin1Char(' ')));
        // The expected stamp length is put together from a fixed part and a measured one. Date and
        // time with their spaces take 20 characters; the third field can vary in length, so it is
        // taken from the stamp itself, plus one for the space after it. A third field of 5
        // characters gives 20 + 5 + 1 = 26.
        EXPECT_EQ(parts[0].first.size(), QStringLiteral("2026-01-01 00:00:00 ").size() +
                                             parts[0].first.section(QLatin1Char(' '), 2, 2).size() + 1);
        EXPECT_EQ(parts[1].first, c.line) << "the category is not shown";
        EXPECT_EQ(parts[1].second, c.color);
        block = block.next();
    }
    EXPECT_TRUE(text->toPlainText().endsWith(cases[3].line + QStringLiteral("\n")));
}

TEST_F(ConsoleWindowTest, KeepsAtMostTheLineLimit) {
    ConsoleWindow window(console, defaults);
    ConsoleViewController* controller = window.viewController();
    QPlainTextEdit* text = controller->textView();
    EXPECT_EQ(text->maximumBlockCount(), ConsoleViewController::maximumBlockCount);
    // The lines go directly to the controller and not through the console, so the view grows at
    // once and the counts can be checked without waiting.
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < ConsoleViewController::maximumBlockCount + 10; ++i)
        controller->log(now, QStringLiteral("fs"), 0, QStringLiteral("line %1").arg(i));
    EXPECT_EQ(text->document()->blockCount(), ConsoleViewController::maximumBlockCount);
    EXPECT_FALSE(text->toPlainText().contains(QStringLiteral("Welcome to"))) << "the oldest lines went first";
    EXPECT_TRUE(text->toPlainText().endsWith(
        QStringLiteral("line %1\n").arg(ConsoleViewController::maximumBlockCount + 9)));
}

TEST_F(ConsoleWindowTest, ClearEmptiesTheViewAndTheConsole) {
    ConsoleWindow window(console, defaults);
    QPlainTextEdit* text = window.viewController()->textView();
    console->log(QStringLiteral("system"), QStringLiteral("before"));
    // The line must have arrived before the click. One still on its way would land in the view
    // after Clear and break the check for an empty text.
    ASSERT_TRUE(runUntil([&] { return text->toPlainText().contains(QStringLiteral("before")); }));
    window.viewController()->clearButton()->click();
    EXPECT_TRUE(text->toPlainText().isEmpty()) << "no header either";
    EXPECT_TRUE(console->lines().empty());
    console->log(QStringLiteral("system"), QStringLiteral("after"));
    ASSERT_TRUE(runUntil([&] { return !text->toPlainText().isEmpty(); }));
    EXPECT_TRUE(text->toPlainText().endsWith(QStringLiteral(" after\n")));
    // One line and not two: Clear dropped "before" from the console's own store as well as from
    // the view, and collecting goes on afterwards.
    EXPECT_EQ(console->lines().size(), 1u);
}

TEST_F(ConsoleWindowTest, ShowingAndClosingSetTheLaunchDefault) {
    ConsoleWindow window(console, defaults);
    // The three calls differ in what they do to the default: showIfWanted acts on it, showConsole
    // turns it on, and close turns it off. A window closed by the user therefore stays away at the
    // next launch.
    window.showIfWanted();
    EXPECT_FALSE(window.isVisible()) << "not shown while the default is off";
    window.showConsole();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(defaults->boolForKey(showConsoleAtLaunchDefaultsKey));
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(defaults->boolForKey(showConsoleAtLaunchDefaultsKey));

    defaults->setBool(true, showConsoleAtLaunchDefaultsKey);
    // A second window over the same defaults plays the part of the next launch, where the stored
    // value alone decides.
    ConsoleWindow next(console, defaults);
    next.showIfWanted();
    EXPECT_TRUE(next.isVisible());
}

// Where no window manager draws a close button, the window's keys close it, from its text too.
TEST_F(ConsoleWindowTest, CloseWindowAndEscapeCloseItFromItsText) {
    ConsoleWindow window(console, defaults);
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        // Each round closes the window, so it is shown again here. That also turns the default
        // back on, which makes the last check of the round meaningful for the second key as well.
        window.showConsole();
        // A widget gets keyboard focus only in an active window, so the wait has to come before
        // setFocus.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        window.viewController()->textView()->setFocus();
        QTest::keySequence(window.viewController()->textView(), keys);
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(defaults->boolForKey(showConsoleAtLaunchDefaultsKey)) << "closed as by its button";
    }
}

TEST_F(ConsoleWindowTest, ADestroyedWindowNoLongerReceivesLines) {
    {
        ConsoleWindow window(console, defaults);
        // The console holds its delegate weakly: lock() gives an object while the window lives and
        // null after the block has destroyed it. The console therefore never keeps a window alive.
        EXPECT_TRUE(console->delegate().lock());
    }
    EXPECT_FALSE(console->delegate().lock());
    // Logged with no delegate left, then drained, so that any delivery still queued for the
    // destroyed window would run here and show up as a crash.
    console->error(QStringLiteral("system"), QStringLiteral("nobody listens"));
    document::test::drain(); // no crash
}

TEST(ScreenshotConsoleWindow, ColouredLinesOnTheDarkLog) {
    // The checks below count painted pixels, so they need a platform that really renders to a
    // screen. On any other one the test is skipped rather than failed.
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the app_screenshots test)";
    }
    auto console = NLFConsole::create();
    ConsoleWindow window(console, UserDefaults::makeInMemory());
    window.resize(760, 480);
    window.showConsole();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    console->warning(QStringLiteral("fs"),
                     QStringLiteral("A warning line in orange, long enough to be seen"));
    console->error(QStringLiteral("fs"),
                   QStringLiteral("An error line in red, long enough to be seen as well"));
    QPlainTextEdit* text = window.viewController()->textView();
    ASSERT_TRUE(runUntil([&] { return text->toPlainText().contains(QStringLiteral("as well")); }));
    // The text can be in the document before it is painted, so the shot waits until the window's
    // picture has settled.
    ASSERT_TRUE(nl::test::waitUntilSettled(window));

    QScreen* screen = window.screen();
    const QImage shot = nl::test::screenshot(window);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("console-window.png")));
    // The screenshot is measured in device pixels and the widgets in logical ones. At a ratio of 2
    // the 760 x 480 window gives a 1520 x 960 image, so the text area's position and size are
    // scaled by the same factor.
    const qreal ratio = screen->devicePixelRatio();
    ASSERT_EQ(shot.size(), window.size() * ratio);

    // Inside the text view: mostly the dark background, with orange and red ink.
    const QRect area(text->viewport()->mapTo(&window, QPoint(0, 0)) * ratio,
                     text->viewport()->size() * ratio);
    int dark = 0, orange = 0, red = 0, all = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            ++all;
            // Each comparison adds 0 or 1. Orange needs green between 91 and 179 and red needs it
            // below 90, so no pixel counts as both. Blended pixels at the letters' edges may count
            // as neither, which is why the limits below are small.
            dark += c.red() < 60 && c.green() < 60 && c.blue() < 60;
            orange += c.red() > 180 && c.green() > 90 && c.green() < 180 && c.blue() < 80;
            red += c.red() > 180 && c.green() < 90 && c.blue() < 90;
        }
    EXPECT_GT(dark, all / 2);
    EXPECT_GT(orange, 50) << "banner and warning in orange";
    EXPECT_GT(red, 50) << "the error line in red";
    window.hide();
}

// The running program: the console window is made at launch and opened by its command; the
// preferences window carries the catalogs and accounts panes.
class ConsoleInTheApplication : public test::ShellFixture {};

TEST_F(ConsoleInTheApplication, MadeAtLaunchAndShownByItsCommand) {
    ApplicationDelegate::Options options;
    options.stateFilePath = path(QStringLiteral("Saved State.plist"));
    options.untitledFolder = path(QStringLiteral("Untitled"));
    options.showWindows = false;
    // The welcome window is turned off before the delegate is made, so that launching brings up
    // nothing besides what the test looks at.
    defaults()->setBool(false, QStringLiteral("showWelcomeAtLaunch"));
    ApplicationDelegate delegate(options);
    // The two launch steps run in the program's order, and the console window is asked for only
    // after both.
    delegate.applicationWillFinishLaunching(Qt::NoModifier);
    delegate.applicationDidFinishLaunching({});
    ConsoleWindow* console = delegate.consoleWindow();
    ASSERT_TRUE(console);
    EXPECT_FALSE(console->isVisible());
    // The application's window listens to the process-wide console, unlike the windows above,
    // which were given one of their own. A hidden window has to collect lines too, so that opening
    // it later shows what happened since launch.
    NLFConsole::sharedConsole()->log(QStringLiteral("system"), QStringLiteral("collected while hidden"));
    ASSERT_TRUE(runUntil([&] {
        return console->viewController()->textView()->toPlainText().contains(
            QStringLiteral("collected while hidden"));
    }));
    delegate.showConsole();
    EXPECT_TRUE(console->isVisible());
    EXPECT_TRUE(defaults()->boolForKey(showConsoleAtLaunchDefaultsKey));
    console->close();
    EXPECT_FALSE(defaults()->boolForKey(showConsoleAtLaunchDefaultsKey));

    QWidget* preferences = delegate.preferencesWindow();
    EXPECT_TRUE(preferences->findChild<QWidget*>(QStringLiteral("catalogsPreferences")));
    EXPECT_TRUE(preferences->findChild<QWidget*>(QStringLiteral("accountsPreferences")));
    delegate.applicationWillTerminate();
}

} // namespace
} // namespace nl::app
