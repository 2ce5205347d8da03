/*
 * Builds the General pane in code, loads its controls from the stored preferences and writes a
 * choice back as soon as the user makes it. The constructor creates and connects the controls,
 * then calls reload(), which can be called again to show the current values. Sliders also report
 * changes made by code, so the loading code blocks their signals; otherwise showing a value would
 * store it. Analytics consent and the compute device go to the analytics object and the compute
 * context, not through m_preferences. The window at the end holds the pane as its first tab.
 */
#include "app/GeneralPreferences.h"

#include "app/ApplicationDefaults.h"
#include "app/Preferences.h"
#include "compute/NLCContext.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "foundation/system/SystemFunctions.h"
#include "platform/ApplicationInfo.h"
#include "platform/UserDefaults.h"
#include "platform/device/Device.h"
#include "widgets/SharedViews.h"

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

namespace nl::app {

namespace {

// The second test makes a choice explicit: when the store returns no valid object for the key, the
// value is written even if it equals what integer() reports. With nothing stored and a reading of
// 0, picking item 0 still writes 0.
void storeIntegerIfChanged(Preferences& preferences, Preference preference, qint64 value) {
    if (preferences.integer(preference) != value ||
        !preferences.store()->objectForKey(preferenceKey(preference)).isValid())
        preferences.setValue(preference, value);
}

QComboBox* popUp(const QStringList& titles) {
    auto* box = new QComboBox;
    box->addItems(titles);
    return box;
}

} // namespace

// Members are initialised in the order the header declares them: m_env first, since the next two
// read it, then m_ownPreferences, then m_preferences, which may point to it. Reordering the fields
// would make these reads use unset members. A Preferences value handed in by the caller must
// outlive the pane.
GeneralPreferencesViewController::GeneralPreferencesViewController(Environment environment, QWidget* parent)
    : QWidget(parent), m_env(std::move(environment)),
      m_ownPreferences(m_env.preferences ? nullptr : std::make_unique<Preferences>(UserDefaults::standard())),
      m_preferences(m_env.preferences ? m_env.preferences : m_ownPreferences.get()) {
    setObjectName(QStringLiteral("GeneralPreferences"));
    setWindowTitle(tr("General"));
    auto* form = new QFormLayout(this);
    // The item's index is the number stored, here 2 for Dark, and reload() selects by the same
    // number. Reordering titles would change what stored values mean. The same goes for the sky
    // chart, stacking and transfer function boxes.
    m_appearance = popUp({tr("System"), tr("Light"), tr("Dark")});
    form->addRow(tr("Appearance:"), m_appearance);
    m_sidebarIconSize = popUp({tr("System"), tr("Small"), tr("Medium"), tr("Large")});
    form->addRow(tr("Sidebar icon size:"), m_sidebarIconSize);
    m_skyChart = popUp({tr("None"), tr("Stellarium"), tr("KStars")});
    form->addRow(tr("Sky chart application:"), m_skyChart);
    m_device = new QComboBox;
    form->addRow(tr("Compute device:"), m_device);
    m_stackType = popUp({tr("None"), tr("Sum"), tr("Mean"), tr("Median"), tr("Sigma Clipping")});
    form->addRow(tr("Default stacking method:"), m_stackType);
    m_stfType = popUp({tr("Linear"), tr("Automatic"), tr("Logarithmic")});
    form->addRow(tr("Screen transfer function:"), m_stfType);
    m_magnitude = new QSlider(Qt::Horizontal);
    m_magnitude->setRange(60, 200); // tenths of a magnitude
    m_magnitudeText = new QLabel;
    auto* magnitudeRow = new QHBoxLayout;
    magnitudeRow->addWidget(m_magnitude, 1);
    magnitudeRow->addWidget(m_magnitudeText);
    form->addRow(tr("Tag objects brighter than:"), magnitudeRow);
    m_cores = new QSlider(Qt::Horizontal);
    m_cores->setTickPosition(QSlider::TicksBelow);
    m_autoCores = new QCheckBox(tr("Automatic"));
    auto* coresRow = new QHBoxLayout;
    coresRow->addWidget(m_cores, 1);
    coresRow->addWidget(m_autoCores);
    form->addRow(tr("Parallel workers:"), coresRow);
    m_resume = new QCheckBox(tr("Reopen windows when Nightloom starts"));
    m_versions = new QCheckBox(tr("Keep a backup before saving libraries"));
    m_imageLibrary = new QCheckBox(tr("Open image files in one shared library"));
    m_sound = new QCheckBox(tr("Play sound effects"));
    m_analytics = new QCheckBox(tr("Send anonymous usage statistics"));
    for (QCheckBox* box : {m_resume, m_versions, m_imageLibrary, m_sound, m_analytics})
        form->addRow(box);
    auto* reset = new QPushButton(tr("Reset Warnings"));
    form->addRow(reset);
    m_relaunch = new QLabel(tr("Some changes take effect when Nightloom starts again."));
    m_relaunch->setObjectName(QStringLiteral("relaunchLabel"));
    form->addRow(m_relaunch);

    // Qt emits activated and clicked for user actions but not for setCurrentIndex or setChecked.
    // The sliders use valueChanged, which also fires when code moves them, so setValue and
    // setRange need a signal blocker.
    connect(m_appearance, &QComboBox::activated, this, &GeneralPreferencesViewController::selectAppearance);
    connect(m_skyChart, &QComboBox::activated, this, &GeneralPreferencesViewController::selectSkyChartApp);
    connect(m_sidebarIconSize, &QComboBox::activated, this,
            &GeneralPreferencesViewController::selectSidebarIconSize);
    connect(m_device, &QComboBox::activated, this, &GeneralPreferencesViewController::selectComputeDevice);
    connect(m_stackType, &QComboBox::activated, this, &GeneralPreferencesViewController::selectStackType);
    connect(m_stfType, &QComboBox::activated, this, &GeneralPreferencesViewController::selectSTFType);
    connect(m_magnitude, &QSlider::valueChanged, this,
            [this](int tenths) { selectMagnitudeLimit(tenths / 10.0); });
    connect(m_cores, &QSlider::valueChanged, this, &GeneralPreferencesViewController::selectCores);
    connect(m_autoCores, &QCheckBox::clicked, this, &GeneralPreferencesViewController::toggleAutoCores);
    connect(m_resume, &QCheckBox::clicked, this, &GeneralPreferencesViewController::toggleResume);
    connect(m_versions, &QCheckBox::clicked, this, &GeneralPreferencesViewController::toggleVersions);
    connect(m_imageLibrary, &QCheckBox::clicked, this, &GeneralPreferencesViewController::toggleImageLibrary);
    connect(m_sound, &QCheckBox::clicked, this, &GeneralPreferencesViewController::toggleSound);
    connect(m_analytics, &QCheckBox::clicked, this, &GeneralPreferencesViewController::toggleAnalytics);
    connect(reset, &QPushButton::clicked, this, &GeneralPreferencesViewController::resetWarnings);
    reload();
}

// Defined here, where Preferences is a complete type: the header just forward-declares it, and the
// unique_ptr member needs the full type to delete it.
GeneralPreferencesViewController::~GeneralPreferencesViewController() = default;

std::uint64_t GeneralPreferencesViewController::maxConcurrentTasks() const {
    return m_env.maxConcurrentTasks ? m_env.maxConcurrentTasks() : MaxConcurrentTasks();
}

void GeneralPreferencesViewController::reload() {
    // Comes before the reads below, so that the registered defaults are in place for preferences
    // the user has not set.
    defaults::registerDefaults();
    // A number that matches no item selects nothing: 5 in a box of three items gives index -1, and
    // the stored value stays as it is.
    auto selectIndex = [](QComboBox* box, qint64 value) {
        const QSignalBlocker block(box);
        box->setCurrentIndex(value >= 0 && value < box->count() ? int(value) : -1);
    };
    selectIndex(m_appearance, m_preferences->integer(Preference::Appearance));
    selectIndex(m_skyChart, m_preferences->integer(Preference::SkyChartApp));
    const qint64 iconSize = m_preferences->integer(Preference::SidebarIconSize);
    selectIndex(m_sidebarIconSize, iconSize >= 1 && iconSize <= 3 ? iconSize : 0);
    selectIndex(m_stackType, m_preferences->integer(Preference::StackType));
    selectIndex(m_stfType, m_preferences->integer(Preference::STFType));
    {
        const QSignalBlocker block(m_magnitude);
        const double limit = m_preferences->real(Preference::TagMagnitudeLimit);
        // Rounded and not truncated, since the product can land just below a whole number; 12.5
        // gives 125. The slider clamps to its range, so 25.0 puts it at 200, while the text reads
        // 25.0 and the blocked signal leaves the stored value alone.
        m_magnitude->setValue(int(std::lround(limit * 10)));
        m_magnitudeText->setText(QString::asprintf("%.1f", limit));
    }
    {
        const QSignalBlocker block(m_cores);
        const std::uint64_t physical = m_env.physicalCPUCount ? m_env.physicalCPUCount() : PhysicalCPUCount();
        // At least 1, so that a count of 0 still gives a usable range. setRange can move the
        // current value, which without the blocker would store a worker count nobody chose. It has
        // to come before showCores, because setValue clamps to the range.
        m_cores->setRange(1, int(std::max<std::uint64_t>(1, physical)));
        m_cores->setTickInterval(1);
    }
    showCores(m_preferences->integer(Preference::Cores));
    const std::pair<QCheckBox*, Preference> boxes[] = {{m_resume, Preference::QuitAlwaysKeepsWindows},
                                                       {m_versions, Preference::PreserveDocumentVersions},
                                                       {m_imageLibrary, Preference::ImageLibrary},
                                                       {m_sound, Preference::SoundEffects}};
    for (const auto& [box, preference] : boxes) {
        const QSignalBlocker block(box);
        box->setChecked(m_preferences->boolean(preference));
    }
    {
        const QSignalBlocker block(m_analytics);
        const auto& analytics = NLFAnalytics::analytics();
        m_analytics->setChecked(analytics->enabled() && !analytics->paused());
    }
    fillComputeDevices();
    m_relaunch->hide();
}

// A stored 0 means automatic. With 0 stored and 6 concurrent tasks the slider stands at 6,
// disabled, with the box checked; with 4 stored it stands at 4, enabled, with the box unchecked.
// Without the slider's blocker, setValue could run selectCores and replace the 0 with a fixed 6.
void GeneralPreferencesViewController::showCores(std::int64_t stored) {
    const QSignalBlocker blockSlider(m_cores);
    const QSignalBlocker blockBox(m_autoCores);
    m_cores->setValue(int(stored != 0 ? stored : std::int64_t(maxConcurrentTasks())));
    m_cores->setEnabled(stored != 0);
    m_autoCores->setChecked(stored == 0);
}

// m_devices and the box's items are filled in the same order, because selectComputeDevice looks up
// the entry by the box's index. The selection marks the device in use now, not the preferred one,
// and is -1 when that device is not in the list.
void GeneralPreferencesViewController::fillComputeDevices() {
    m_devices.clear();
    if (m_env.devices) {
        m_devices = m_env.devices();
    } else {
        for (const auto& device : NLCContext::devices())
            m_devices.push_back({device->name(), device->registryID()});
    }
    // The row (its label and box) is shown only when there is a choice.
    if (auto* form = qobject_cast<QFormLayout*>(layout()))
        form->setRowVisible(m_device, m_devices.size() >= 2);
    if (m_devices.size() < 2)
        return;
    const QSignalBlocker block(m_device);
    m_device->clear();
    const std::uint64_t running =
        m_env.runningDevice ? m_env.runningDevice() : NLCContext::sharedContext()->device()->registryID();
    int selected = -1;
    for (std::size_t i = 0; i < m_devices.size(); ++i) {
        m_device->addItem(m_devices[i].name);
        if (m_devices[i].registryID == running)
            selected = int(i);
    }
    m_device->setCurrentIndex(selected);
}

void GeneralPreferencesViewController::selectAppearance(int index) {
    storeIntegerIfChanged(*m_preferences, Preference::Appearance, index);
}

void GeneralPreferencesViewController::selectSkyChartApp(int index) {
    storeIntegerIfChanged(*m_preferences, Preference::SkyChartApp, index);
}

void GeneralPreferencesViewController::selectSidebarIconSize(int index) {
    // System is stored as -1 and not as its index 0; reload() shows a value outside 1 to 3 as item
    // 0 again.
    const qint64 value = index >= 1 && index <= 3 ? index : -1;
    if (m_preferences->integer(Preference::SidebarIconSize) != value)
        m_preferences->setValue(Preference::SidebarIconSize, value);
}

void GeneralPreferencesViewController::selectStackType(int index) {
    m_preferences->setValue(Preference::StackType, index);
}

void GeneralPreferencesViewController::selectSTFType(int index) {
    m_preferences->setValue(Preference::STFType, index);
}

// The tiny nudge away from zero helps a decimal half whose product falls a hair below the half in
// binary. 15.25 gives 152.5, then 153, then 15.3. Values from the slider are tenths already and
// keep their value.
void GeneralPreferencesViewController::selectMagnitudeLimit(double value) {
    // One decimal, halves away from zero (15.25 is 15.3).
    const double rounded = std::round(value * 10.0 + (value >= 0 ? 1e-9 : -1e-9)) / 10.0;
    m_magnitudeText->setText(QString::asprintf("%.1f", rounded));
    m_preferences->setValue(Preference::TagMagnitudeLimit, rounded);
}

void GeneralPreferencesViewController::selectCores(int value) {
    m_preferences->setValue(Preference::Cores, value);
}

// Turning automatic off starts from the current automatic count: 6 tasks store 6. showCores then
// moves and enables the slider under its blockers, so the value is not written a second time.
void GeneralPreferencesViewController::toggleAutoCores(bool on) {
    // Off stores at least one worker, also on a machine whose automatic count is 0.
    const qint64 value = on ? 0 : qint64(std::max<std::uint64_t>(1, maxConcurrentTasks()));
    m_preferences->setValue(Preference::Cores, value);
    showCores(value);
}

void GeneralPreferencesViewController::toggleResume(bool on) {
    m_preferences->setValue(Preference::QuitAlwaysKeepsWindows, on);
    m_relaunch->show();
}

void GeneralPreferencesViewController::toggleVersions(bool on) {
    m_preferences->setValue(Preference::PreserveDocumentVersions, on);
    m_relaunch->show();
}

void GeneralPreferencesViewController::toggleImageLibrary(bool on) {
    m_preferences->setValue(Preference::ImageLibrary, on);
}

void GeneralPreferencesViewController::toggleSound(bool on) {
    m_preferences->setValue(Preference::SoundEffects, on);
}

// Goes straight to the analytics object, which reload() also asks for the state of the box.
void GeneralPreferencesViewController::toggleAnalytics(bool on) {
    NLFAnalytics::analytics()->setEnabled(on);
}

void GeneralPreferencesViewController::resetWarnings() {
    m_preferences->store()->setBool(false, defaults::stopTasksAlertSuppressionKey);
}

void GeneralPreferencesViewController::selectComputeDevice(int index) {
    if (index < 0 || std::size_t(index) >= m_devices.size())
        return;
    // A reference into m_devices, so the list must not be refilled before the last use of chosen
    // below, not even from the alert callback.
    const DeviceEntry& chosen = m_devices[std::size_t(index)];
    const std::uint64_t running =
        m_env.runningDevice ? m_env.runningDevice() : NLCContext::sharedContext()->device()->registryID();
    // Compared with the device in use, not with an earlier choice. Picking the running device
    // gives no alert, but the preference below is still set, which replaces an earlier pick.
    if (chosen.registryID != running) {
        QString runningName;
        for (const auto& entry : m_devices)
            if (entry.registryID == running)
                runningName = entry.name;
        const QString name = ApplicationInfo::bundleName();
        const QString message =
            tr("Relaunch %1 to have it use the “%2” compute device.").arg(name, chosen.name);
        const QString informative =
            tr("%1 will continue to use the “%2” compute device until the next launch.")
                .arg(name, runningName);
        if (m_env.alert) {
            m_env.alert(message, informative);
        } else {
            // A sheet on the preferences window, opened without a loop of its own: the choice is
            // already made, so nothing waits for the answer.
            auto* box =
                new QMessageBox(QMessageBox::Information, windowTitle(), message, QMessageBox::Ok, this);
            box->setObjectName(QStringLiteral("computeDeviceRelaunchAlert"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            box->setInformativeText(informative);
            box->open();
        }
        m_relaunch->show();
    }
    if (m_env.setPreferredDevice) {
        m_env.setPreferredDevice(chosen.registryID);
    } else {
        // Entries carry just a name and an ID, so the device object is looked up again by ID. If
        // the device has gone since the list was filled, nothing is set.
        for (const auto& device : NLCContext::devices())
            if (device->registryID() == chosen.registryID)
                NLCContext::setPreferredDevice(device);
    }
}

// ---------------------------------------------------------------------------------------------

PreferencesWindow::PreferencesWindow(Preferences* preferences, QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("PreferencesWindow"));
    // Set by hand because the title follows currentChanged, which is connected after the first tab
    // has been added and so misses it.
    setWindowTitle(tr("General"));
    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget;
    GeneralPreferencesViewController::Environment environment;
    environment.preferences = preferences;
    m_general = new GeneralPreferencesViewController(std::move(environment));
    m_tabs->addTab(m_general, tr("General"));
    layout->addWidget(m_tabs);
    connect(m_tabs, &QTabWidget::currentChanged, this,
            [this](int index) { setWindowTitle(m_tabs->tabText(index)); });
    // Close Window closes it, and so does Escape, as for any panel.
    closeOnWindowKeys(this);
}

// The tab widget takes ownership of the pane. The title is also the window's title while the tab
// is selected.
void PreferencesWindow::addPane(QWidget* pane, const QString& title) {
    m_tabs->addTab(pane, title);
}

} // namespace nl::app
