#pragma once

// Puts the inspector column into the window's pane registry (Pane::Inspectors, an
// InspectorsViewController) and registers the library's own inspectors by tag. The program calls
// it once, after the canvas's panes, before its first window opens; tests that open windows call
// it in their fixtures. Main thread.

#include "app/Panes.h"

namespace nl::inspectors {

void installPanes(app::PaneRegistry& registry = app::PaneRegistry::shared());

} // namespace nl::inspectors
