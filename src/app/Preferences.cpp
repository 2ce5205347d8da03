#include "app/Preferences.h"

#include "platform/UserDefaults.h"
#include "renderoptions/OptionKeys.h"

#include <mutex>

namespace nl::app {

namespace {

constexpr PreferenceType kInteger = PreferenceType::Integer;
constexpr PreferenceType kReal = PreferenceType::Real;
constexpr PreferenceType kBool = PreferenceType::Bool;

// The stacking method is also read below the app (the engine, the import).
constexpr const char* kStackTypeKey = renderoptions::stackTypePreferenceKey;
constexpr double kStackTypeDefault = double(renderoptions::defaultStackType);

// clang-format off
constexpr std::array<PreferenceInfo, kPreferenceCount> kPreferences{{
    // preference                                 key                                type   registered default
    {Preference::Appearance,                      "Appearance",                      kInteger, true,  0},
    {Preference::SkyChartApp,                     "skyChartApp",                     kInteger, true,  0},
    {Preference::SidebarIconSize,                 "SidebarIconSize",                 kInteger, true,  -1},
    {Preference::StackType,                       kStackTypeKey,                     kInteger, true,  kStackTypeDefault},
    {Preference::STFType,                         "STFType",                         kInteger, true,  0},
    {Preference::TagMagnitudeLimit,               "TagMagnitudeLimit",               kReal,    true,  17},
    {Preference::Cores,                           "cores",                           kInteger, true,  0},
    {Preference::QuitAlwaysKeepsWindows,          "NSQuitAlwaysKeepsWindows",        kBool,    true,  1},
    {Preference::PreserveDocumentVersions,        "preserveDocumentVersions",        kBool,    true,  0},
    {Preference::ImageLibrary,                    "kImageLibrary",                   kBool,    true,  1},
    {Preference::SoundEffects,                    "soundEffects",                    kBool,    true,  1},
    {Preference::ShowConsoleAtLaunch,             "showConsoleAtLaunch",             kBool,    true,  0},
    {Preference::ShowWelcomeAtLaunch,             "showWelcomeAtLaunch",             kBool,    true,  1},
    {Preference::CanvasAnimationDisabled,         "canvasAnimationDisabled",         kBool,    false, 0},
    {Preference::DisablePhotometrySubpixels,      "disablePhotometrySubpixels",      kBool,    false, 0},
    {Preference::PhotometryVMagnitudeErrorMethod, "photometryVMagnitudeErrorMethod", kInteger, false, 0},
    {Preference::IgnoreAperturePixelCount,        "ignoreAperturePixelCount",        kBool,    false, 0},
    {Preference::ImagePreviewCacheSize,           "ImagePreviewCacheSize",           kInteger, true,  50},
}};
// clang-format on

constexpr bool rowsInOrder() {
    for (std::size_t i = 0; i < kPreferenceCount; ++i)
        if (std::size_t(kPreferences[i].preference) != i)
            return false;
    return true;
}
static_assert(rowsInOrder(), "the rows are in the order of Preference");

QVariant defaultOf(const PreferenceInfo& info) {
    switch (info.type) {
    case PreferenceType::Integer:
        return QVariant::fromValue<qint64>(qint64(info.defaultValue));
    case PreferenceType::Real:
        return info.defaultValue;
    case PreferenceType::Bool:
        return info.defaultValue != 0;
    }
    return {};
}

} // namespace

const std::array<PreferenceInfo, kPreferenceCount>& preferenceTable() {
    return kPreferences;
}

const PreferenceInfo& preferenceInfo(Preference preference) {
    return kPreferences[std::size_t(preference)];
}

QString preferenceKey(Preference preference) {
    return QString::fromLatin1(preferenceInfo(preference).key);
}

QVariantMap registeredPreferenceDefaults() {
    QVariantMap defaults;
    for (const PreferenceInfo& info : kPreferences)
        if (info.registered)
            defaults.insert(QString::fromLatin1(info.key), defaultOf(info));
    return defaults;
}

QVariant preferenceValue(const Preferences* preferences, Preference preference) {
    return preferences ? preferences->value(preference) : defaultOf(preferenceInfo(preference));
}

std::shared_ptr<UserDefaults> preferenceStore(const Preferences* preferences) {
    return preferences ? preferences->store() : UserDefaults::standard();
}

// The keys changed since the last `changed`, shared with the store's observer (which may run on
// any thread and outlive the value by a moment).
struct Preferences::Pending {
    std::mutex mutex;
    Preferences* owner = nullptr; // null once the value is gone
    QStringList keys;
};

Preferences::Preferences(std::shared_ptr<UserDefaults> store, QObject* parent)
    : QObject(parent), m_store(store ? std::move(store) : UserDefaults::makeInMemory()),
      m_pending(std::make_shared<Pending>()) {
    m_pending->owner = this;
    m_store->registerDefaults(registeredPreferenceDefaults());
    m_observer = m_store->addObserver([pending = m_pending](const QString& key) {
        const std::lock_guard lock(pending->mutex);
        if (!pending->owner || pending->keys.contains(key))
            return;
        pending->keys.append(key);
        if (pending->keys.size() == 1)
            QMetaObject::invokeMethod(pending->owner, &Preferences::flush, Qt::QueuedConnection);
    });
}

Preferences::~Preferences() {
    m_store->removeObserver(m_observer);
    const std::lock_guard lock(m_pending->mutex);
    m_pending->owner = nullptr;
}

void Preferences::flush() {
    QStringList keys;
    {
        const std::lock_guard lock(m_pending->mutex);
        keys.swap(m_pending->keys);
    }
    if (!keys.isEmpty())
        emit changed(keys);
}

QVariant Preferences::value(Preference preference) const {
    const PreferenceInfo& info = preferenceInfo(preference);
    const QString key = QString::fromLatin1(info.key);
    if (!m_store->objectForKey(key).isValid())
        return defaultOf(info);
    switch (info.type) {
    case PreferenceType::Integer:
        return QVariant::fromValue<qint64>(m_store->integerForKey(key));
    case PreferenceType::Real:
        return m_store->doubleForKey(key);
    case PreferenceType::Bool:
        return m_store->boolForKey(key);
    }
    return {};
}

qint64 Preferences::integer(Preference preference) const {
    return value(preference).toLongLong();
}

double Preferences::real(Preference preference) const {
    return value(preference).toDouble();
}

bool Preferences::boolean(Preference preference) const {
    return value(preference).toBool();
}

void Preferences::setValue(Preference preference, const QVariant& value) {
    m_store->setObject(value, preferenceKey(preference));
}

bool Preferences::contains(const QStringList& keys, Preference preference) {
    return keys.contains(preferenceKey(preference));
}

} // namespace nl::app
