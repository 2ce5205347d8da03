// The preference table read through Preferences: its defaults over an empty store, the user's
// values once set, and one change signal (on the main thread) per burst of writes, from any thread.

#include "app/GeneralPreferences.h"
#include "app/Preferences.h"
#include "platform/UserDefaults.h"

#include <functional>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

namespace nl::app {
namespace {

TEST(Preferences, AnEmptyStoreReadsTheTableDefaults) {
    const auto store = UserDefaults::makeInMemory();
    Preferences preferences(store);
    const struct {
        Preference preference;
        QVariant value;
    } expected[] = {
        {Preference::Appearance, 0},
        {Preference::SkyChartApp, 0},
        {Preference::SidebarIconSize, -1},
        {Preference::StackType, 2},
        {Preference::STFType, 0},
        {Preference::TagMagnitudeLimit, 17},
        {Preference::Cores, 0},
        {Preference::QuitAlwaysKeepsWindows, true},
        {Preference::PreserveDocumentVersions, false},
        {Preference::ImageLibrary, true},
        {Preference::SoundEffects, true},
        {Preference::ShowConsoleAtLaunch, false},
        {Preference::ShowWelcomeAtLaunch, true},
        {Preference::CanvasAnimationDisabled, false},
        {Preference::DisablePhotometrySubpixels, false},
        {Preference::PhotometryVMagnitudeErrorMethod, 0},
        {Preference::IgnoreAperturePixelCount, false},
        {Preference::ImagePreviewCacheSize, 50},
    };
    ASSERT_EQ(std::size(expected), kPreferenceCount);
    for (const auto& e : expected) {
        const QString key = preferenceKey(e.preference);
        EXPECT_EQ(preferences.value(e.preference).toString(), e.value.toString()) << key.toStdString();
        EXPECT_FALSE(store->isSet(key)) << key.toStdString() << ": registered, never written";
        // The registered rows are what the store answers too; the others read as unset.
        EXPECT_EQ(store->objectForKey(key).isValid(), preferenceInfo(e.preference).registered)
            << key.toStdString();
    }
    EXPECT_EQ(preferences.integer(Preference::StackType), 2);
    EXPECT_TRUE(preferences.boolean(Preference::SoundEffects));
    EXPECT_DOUBLE_EQ(preferences.real(Preference::TagMagnitudeLimit), 17.0);

    // The user's values win, typed as the row says; removing one brings the default back.
    store->setString(QStringLiteral("3"), QStringLiteral("StackType"));
    store->setInteger(1, QStringLiteral("canvasAnimationDisabled"));
    EXPECT_EQ(preferences.integer(Preference::StackType), 3);
    EXPECT_EQ(preferences.value(Preference::CanvasAnimationDisabled), QVariant(true));
    store->removeObjectForKey(QStringLiteral("StackType"));
    EXPECT_EQ(preferences.integer(Preference::StackType), 2);
}

TEST(Preferences, ABurstOfWritesIsOneChangeOnTheMainThread) {
    const auto store = UserDefaults::makeInMemory();
    Preferences preferences(store);
    QSignalSpy changed(&preferences, &Preferences::changed);
    QThread* signalled = nullptr;
    QObject::connect(&preferences, &Preferences::changed, &preferences,
                     [&signalled] { signalled = QThread::currentThread(); });

    preferences.setValue(Preference::STFType, 1);
    preferences.setValue(Preference::STFType, 2);
    std::thread([&] { store->setInteger(1, QStringLiteral("photometryVMagnitudeErrorMethod")); }).join();
    preferences.setValue(Preference::StackType, 2); // the default already: no change
    EXPECT_EQ(changed.size(), 0) << "never inside the write";
    ASSERT_TRUE(changed.wait(2000));
    QCoreApplication::processEvents();
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.front().front().toStringList(),
              (QStringList{QStringLiteral("STFType"), QStringLiteral("photometryVMagnitudeErrorMethod")}));
    EXPECT_EQ(signalled, QCoreApplication::instance()->thread());
    EXPECT_EQ(preferences.integer(Preference::STFType), 2);
    EXPECT_TRUE(Preferences::contains(changed.front().front().toStringList(), Preference::STFType));
    EXPECT_FALSE(Preferences::contains(changed.front().front().toStringList(), Preference::StackType));

    // The next write is a change of its own; none comes after the value is gone.
    preferences.setValue(Preference::Appearance, 2);
    ASSERT_TRUE(changed.wait(2000));
    EXPECT_EQ(changed.back().front().toStringList(), QStringList{QStringLiteral("Appearance")});
    {
        Preferences gone(store);
        store->setInteger(3, QStringLiteral("cores"));
    }
    QCoreApplication::processEvents();
}

// The window has no close button of its own where no window manager draws one: its keys close it.
TEST(PreferencesWindow, CloseWindowAndEscapeCloseIt) {
    const auto store = UserDefaults::makeInMemory();
    Preferences preferences(store);
    PreferencesWindow window(&preferences);
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        QTest::keySequence(&window, keys);
        EXPECT_FALSE(window.isVisible());
    }
}

// Escape in an open drop-down closes the drop-down alone (as it does anywhere); the window stays,
// and the next Escape closes it. A context menu of the window is closed the same way.
TEST(PreferencesWindow, EscapeInAnOpenDropDownClosesOnlyTheDropDown) {
    const auto store = UserDefaults::makeInMemory();
    Preferences preferences(store);
    PreferencesWindow window(&preferences);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QComboBox* device = window.generalPane()->computeDevicePopUpButton();
    QMenu menu;
    menu.addAction(QStringLiteral("Item"));
    const std::function<void()> opens[] = {[&] { device->showPopup(); }, [&] { menu.popup(window.pos()); }};
    for (const auto& open : opens) {
        open();
        QWidget* popup = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (popup = QApplication::activePopupWidget()) != nullptr; }));
        QTest::keyClick(popup->focusWidget() ? popup->focusWidget() : popup, Qt::Key_Escape);
        QTest::qWait(10);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        EXPECT_TRUE(window.isVisible()) << "the window stays";
    }
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
}

} // namespace
} // namespace nl::app
