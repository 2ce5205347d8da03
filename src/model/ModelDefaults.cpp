/*
 * Registers the fallback values for the model's settings in a store and reads one of them back,
 * with the same constant used when the store answers nothing.
 */
#include "model/ModelDefaults.h"

#include "platform/UserDefaults.h"

namespace nl {

void registerModelDefaults(UserDefaults& defaults) {
    defaults.registerDefaults({{modeldefaults::tagMagnitudeLimitKey, modeldefaults::defaultTagMagnitudeLimit},
                               {modeldefaults::soundEffectsKey, modeldefaults::defaultSoundEffects}});
}

bool modeldefaults::soundEffects() {
    const auto defaults = UserDefaults::standard();
    // Without this check, a missing value would depend on registration having run first.
    if (!defaults->objectForKey(soundEffectsKey).isValid())
        return defaultSoundEffects;
    return defaults->boolForKey(soundEffectsKey);
}

void registerModelDefaults() {
    registerModelDefaults(*UserDefaults::standard());
}

} // namespace nl
