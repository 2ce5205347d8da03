/*
 * Gathers the stored settings into one value for the render engine: the two stack cache limits are
 * checked here, while the stacking type and the core count pass through as read.
 */
#include "render/engine/RenderPreferences.h"

#include "platform/UserDefaults.h"
#include "renderoptions/OptionKeys.h"

namespace nl::render {

RenderPreferences RenderPreferences::fromDefaults(const UserDefaults& defaults,
                                                  std::shared_ptr<NLFConsole> console) {
    RenderPreferences preferences;
    preferences.stackType =
        defaults.integerForKey(QString::fromLatin1(renderoptions::stackTypePreferenceKey));
    // A limit below 1 leaves the member's initial value in place: a stored 0 keeps 50 files, a
    // stored 20 gives 20.
    if (const qint64 files = defaults.integerForKey(QStringLiteral("StackCacheFileLimit")); files >= 1)
        preferences.stackCacheFileLimit = files;
    if (const qint64 bytes = defaults.integerForKey(QStringLiteral("StackCacheSizeLimit")); bytes >= 1)
        preferences.stackCacheSizeLimit = bytes;
    preferences.display = NLCDisplaySettings::fromDefaults(defaults);
    preferences.photometry = PhotometrySettings::fromDefaults(defaults);
    preferences.cores = defaults.integerForKey(QStringLiteral("cores"));
    preferences.console = std::move(console);
    return preferences;
}

} // namespace nl::render
