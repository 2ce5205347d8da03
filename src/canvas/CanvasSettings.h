#pragma once

// The user's canvas choices as a plain value. The application reads them from its defaults once
// (fromDefaults) and hands them to each canvas view; nothing in the canvas library reads user
// defaults itself. The defaults of the members are those of unset user defaults.

namespace nl {
class UserDefaults;
} // namespace nl

namespace nl::canvas {

struct CanvasSettings {
    // The reticle does not blink and the markers do not glow ("canvasAnimationDisabled").
    bool animationDisabled = false;

    static CanvasSettings fromDefaults(const UserDefaults& defaults);
};

} // namespace nl::canvas
