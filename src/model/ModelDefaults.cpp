#include "model/ModelDefaults.h"

#include "platform/UserDefaults.h"

namespace nl {

void registerModelDefaults(UserDefaults& defaults) {
    defaults.registerDefaults(
        {{modeldefaults::tagMagnitudeLimitKey, modeldefaults::defaultTagMagnitudeLimit}});
}

void registerModelDefaults() {
    registerModelDefaults(*UserDefaults::standard());
}

} // namespace nl
