#pragma once

// The user's preferences: one table of keys with their types and the values they have until the
// user sets one, and `Preferences`, the value the application owns over the process's settings
// store. The application makes one, hands its store to every library document (render reads it
// there) and the value itself to every pane through `PaneContext`; panes read through it and
// follow `changed` instead of reading the store themselves.
//
// Preferences lives on the main thread; the store may be written from any thread, and `changed`
// still comes on the main thread, once per burst of writes.

#include <array>
#include <memory>

#include <QObject>
#include <QStringList>
#include <QVariant>

namespace nl {
class UserDefaults;
}

namespace nl::app {

enum class Preference : int {
    // The general preferences, registered with their defaults.
    Appearance,
    SkyChartApp,
    SidebarIconSize,
    StackType,
    STFType,
    TagMagnitudeLimit,
    Cores,
    QuitAlwaysKeepsWindows,
    PreserveDocumentVersions,
    ImageLibrary,
    SoundEffects,
    ShowConsoleAtLaunch,
    ShowWelcomeAtLaunch,
    // Read by the canvas and the measuring; unset they read as off (0).
    CanvasAnimationDisabled,
    DisablePhotometrySubpixels,
    PhotometryVMagnitudeErrorMethod,
    IgnoreAperturePixelCount,
    // The preview pane's cache: the image files it keeps (negative: all).
    ImagePreviewCacheSize,
};
inline constexpr std::size_t kPreferenceCount = std::size_t(Preference::ImagePreviewCacheSize) + 1;

enum class PreferenceType { Integer, Real, Bool };

struct PreferenceInfo {
    Preference preference;
    const char* key;
    PreferenceType type;
    bool registered;     // whether the default is registered in the store (else unset reads as 0)
    double defaultValue; // of the type (a bool: non-zero is true)
};

// The table, one row per Preference in its order.
const std::array<PreferenceInfo, kPreferenceCount>& preferenceTable();
const PreferenceInfo& preferenceInfo(Preference preference);
QString preferenceKey(Preference preference);
// The defaults of the registered rows, as the store keeps them (integers as qint64).
QVariantMap registeredPreferenceDefaults();

class Preferences;
// The preference's value in `preferences`, else its default (for a pane made without them).
QVariant preferenceValue(const Preferences* preferences, Preference preference);
// The store a pane keeps its own keys in (lists, last choices): the store of `preferences`, else
// the process's standard store (a pane made without the application's preferences).
std::shared_ptr<UserDefaults> preferenceStore(const Preferences* preferences);

class Preferences : public QObject {
    Q_OBJECT
public:
    // Over `store` (registers the table's defaults in it) and following its changes.
    explicit Preferences(std::shared_ptr<UserDefaults> store, QObject* parent = nullptr);
    ~Preferences() override;

    // The store, for what reads its own keys from it (a library document's render engine).
    const std::shared_ptr<UserDefaults>& store() const { return m_store; }

    // The value set by the user, else the table's default (an unregistered row: 0 or false).
    QVariant value(Preference preference) const;
    qint64 integer(Preference preference) const;
    double real(Preference preference) const;
    bool boolean(Preference preference) const;

    // Writes through to the store; `changed` follows when the value differs.
    void setValue(Preference preference, const QVariant& value);

    // Whether `keys` (of `changed`) holds the preference's key.
    static bool contains(const QStringList& keys, Preference preference);

signals:
    // The keys whose values changed in the store (any key, each once, in the order of their first
    // change), once after a burst of writes.
    void changed(const QStringList& keys);

private:
    struct Pending;
    void flush();

    std::shared_ptr<UserDefaults> m_store;
    std::shared_ptr<Pending> m_pending;
    int m_observer = 0;
};

} // namespace nl::app
