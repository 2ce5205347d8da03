#pragma once

// The preferences window and its General pane. The pane shows the general preferences and writes
// a change at once through the `Preferences` value it is handed, whose change signal then reaches
// the open windows (nothing is applied on closing); choices that take effect only at the next
// start show a relaunch note. Other panes are added with PreferencesWindow::addPane.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;
class QTabWidget;
class QWidget;

namespace nl::app {

class Preferences;

class GeneralPreferencesViewController : public QWidget {
    Q_OBJECT
public:
    struct DeviceEntry {
        QString name;
        std::uint64_t registryID = 0;
    };
    struct Environment {
        std::function<std::uint64_t()> physicalCPUCount;           // null: the machine's
        std::function<std::uint64_t()> maxConcurrentTasks;         // null: the machine's
        std::function<std::vector<DeviceEntry>()> devices;         // null: the compute devices
        std::function<std::uint64_t()> runningDevice;              // null: the shared context's device
        std::function<void(std::uint64_t)> setPreferredDevice;     // null: the compute context's
        std::function<void(const QString&, const QString&)> alert; // null: a message box
        // What the pane reads and writes through; null: a value of its own over the standard store.
        Preferences* preferences = nullptr;
    };

    explicit GeneralPreferencesViewController(Environment environment, QWidget* parent = nullptr);
    ~GeneralPreferencesViewController() override;

    // Loads every control from the defaults.
    void reload();

    // Actions (also the controls' handlers).
    void selectAppearance(int index);
    void selectSkyChartApp(int index);
    void selectSidebarIconSize(int index);
    void selectStackType(int index);
    void selectSTFType(int index);
    void selectMagnitudeLimit(double value);
    void selectCores(int value);
    void toggleAutoCores(bool on);
    void toggleResume(bool on);
    void toggleVersions(bool on);
    void toggleImageLibrary(bool on);
    void toggleSound(bool on);
    void toggleAnalytics(bool on);
    void resetWarnings();
    void selectComputeDevice(int index);

    QComboBox* appearancePopUpButton() const { return m_appearance; }
    QComboBox* sidebarIconSizePopUpButton() const { return m_sidebarIconSize; }
    QComboBox* computeDevicePopUpButton() const { return m_device; }
    QSlider* tagMagnitudeLimitSlider() const { return m_magnitude; }
    QLabel* tagMagnitudeLimitTextField() const { return m_magnitudeText; }
    QSlider* coresSlider() const { return m_cores; }
    QCheckBox* autoCoresButton() const { return m_autoCores; }
    QCheckBox* analyticsButton() const { return m_analytics; }
    QLabel* relaunchLabel() const { return m_relaunch; }

private:
    std::uint64_t maxConcurrentTasks() const;
    void showCores(std::int64_t stored);
    void fillComputeDevices();

    Environment m_env;
    std::unique_ptr<Preferences> m_ownPreferences; // when the environment hands none
    Preferences* m_preferences;
    std::vector<DeviceEntry> m_devices;
    QComboBox* m_appearance;
    QComboBox* m_skyChart;
    QComboBox* m_sidebarIconSize;
    QComboBox* m_device;
    QComboBox* m_stackType;
    QComboBox* m_stfType;
    QSlider* m_magnitude;
    QLabel* m_magnitudeText;
    QSlider* m_cores;
    QCheckBox* m_autoCores;
    QCheckBox* m_resume;
    QCheckBox* m_versions;
    QCheckBox* m_imageLibrary;
    QCheckBox* m_sound;
    QCheckBox* m_analytics;
    QLabel* m_relaunch;
};

class PreferencesWindow : public QWidget {
    Q_OBJECT
public:
    // The General pane reads and writes through `preferences` (null: a value of its own).
    explicit PreferencesWindow(Preferences* preferences = nullptr, QWidget* parent = nullptr);
    GeneralPreferencesViewController* generalPane() const { return m_general; }
    // Adds a pane after the present ones (catalogs, accounts, export…).
    void addPane(QWidget* pane, const QString& title);
    QTabWidget* tabs() const { return m_tabs; }

private:
    QTabWidget* m_tabs;
    GeneralPreferencesViewController* m_general;
};

} // namespace nl::app
