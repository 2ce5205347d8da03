#include "canvas/CanvasSettings.h"

#include "platform/UserDefaults.h"

namespace nl::canvas {

CanvasSettings CanvasSettings::fromDefaults(const UserDefaults& defaults) {
    CanvasSettings settings;
    settings.animationDisabled = defaults.boolForKey(QStringLiteral("canvasAnimationDisabled"));
    return settings;
}

} // namespace nl::canvas
