#pragma once

// The toolbar items of the library window and their validation: each item's enabled state,
// selected segment, per-segment enabled states, check state and label, worked out from a snapshot
// of the window (ToolbarWindowState) so that one pass validates every item. Main thread only.

#include "app/WindowModes.h"

#include <array>
#include <optional>

#include <QString>

namespace nl::app {

enum class ToolbarItem {
    Import,
    Folder,
    Export,
    Share,
    Match,
    Persona,
    View,
    Overlay,
    STF,
    Zoom,
    Inverse,
    CanvasWindow,
    Navigate, // back, forward, and play or pause the blink
    StopTasks,
    Activity,
    Search,
};

struct ToolbarWindowState {
    Persona persona = Persona::Library;
    ViewType viewType = ViewType::Grid;
    bool locked = false;
    bool hasSelection = false;
    bool canvasWindowOpen = false;
    bool hiddenCanvas = true; // the gallery hides its canvas pane
    bool hasCanvas = false;   // a canvas view controller exists
    bool canvasShowsVersion = false;
    bool stfHasInput = false;
    bool inverted = false;
    float magnification = 1.0f;
    bool detachedSTF = false;
    bool detachedOverlay = false;
    bool detachedActivity = false;
    bool documentLoading = false; // the document waits for images, or its renderer is at work
    bool serviceBusy = false;     // import, download or a plate solver works
    bool canMatch = false;        // a browser exists and its versions can be plate solved
    bool canFocusBack = false;    // the canvas can step to the version before its own
    bool canFocusForward = false; // ... and to the one after it
    bool animating = false;       // the canvas blinks through the selection
    bool canvasVisible() const {
        return persona == Persona::Canvas || (persona == Persona::Library && !hiddenCanvas);
    }
};

struct ToolbarValidation {
    // Unset: the item keeps its state (canvas items while there is no canvas).
    std::optional<bool> enabled;
    std::optional<int> selectedSegment;
    std::array<std::optional<bool>, 3> segmentEnabled;
    std::optional<bool> on;
    std::optional<QString> label;      // the zoom item's middle segment
    std::optional<bool> showsProgress; // the activity item: progress instead of its symbol
    std::optional<bool> showsPause;    // the navigate item's last segment: pause instead of play
};

ToolbarValidation validateToolbarItem(ToolbarItem item, const ToolbarWindowState& state);

// "13%" for 0.125: 100 × m in single precision, halves away from zero.
QString zoomLabel(float magnification);
// The smallest and largest canvas magnifications.
constexpr float MinimumMagnification = 0.01f;
constexpr float MaximumMagnification = 20.0f;

// The search field's placeholder for a filter tag (0 all fields) and the title of its menu item.
QString searchPlaceholder(int filter, const QString& filterTitle);

} // namespace nl::app
