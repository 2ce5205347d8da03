#pragma once

// How the measure inspector answers the document's notifications, as plain functions: which
// action a notification asks for under the inspector's conditions, which tools keep the canvas
// crosses, and the probe's reset toggle. The inspector works out the conditions, asks here, and
// acts.
//
// Any thread (no state).

#include "foundation/math/Geometry.h"

#include <optional>

#include <QString>

namespace nl::measure_routing {

enum class Action {
    Ignore,
    ReloadData,         // refresh the selection statistics of the focused version
    ShowProgressLater,  // the image-loading indicator 0.5 s from now
    ImageRead,          // cancel and hide the indicator; reload when the view is not hidden
    SchedulePhotometry, // photometry again 0.2 s from now
    ResetProbe,         // clear the cursor half of the probe
    CursorStatistics,   // the probe's cursor values at the notification's point
    Marquee,            // the probe's bounds from the notification's rectangle
    MarkerCleanUp,      // drop the canvas crosses unless a marker tool is selected
    ToolSelection,      // the notification's tool type becomes the selected tool
};

struct Conditions {
    bool ownDocument = false;       // the notification's document is the inspector's
    bool shown = false;             // the inspector's view and its ancestors are visible
    bool viewHidden = true;         // the inspector's own view is hidden
    bool fromInspector = false;     // the notification's object is the inspector
    bool aboutFocused = false;      // its version is the focused version
    bool focusedImageReady = false; // the focused version's image is rendered
};

Action route(const QString& notificationName, const Conditions& conditions);

// Whether the canvas crosses survive a change of the markers while `tool` is selected: only the
// marker tools (probe settings, photometry, astrometry) use them.
bool keepsCrosses(int tool);

// The probe's reset: without a selection, or with one that is the whole canvas, the centred
// 100 × 100 box; otherwise none (the whole image).
std::optional<Rect> toggledBounds(std::optional<Rect> bounds, Size canvas);

// The probe's bounds from a marquee: none for an empty one (the whole image).
std::optional<Rect> boundsFromMarquee(Rect marquee);

// The point the probe reads for a pointer position the canvas posts: the centre of the image
// pixel that holds it. The canvas posts the pixel under the pointer as a whole number, which in
// image coordinates is that pixel's top-left corner; the probe's Position row, the sample it reads
// and its sky position are then all of that pixel's centre, one point in one convention.
Point pointedPixelCentre(Point posted);

} // namespace nl::measure_routing
