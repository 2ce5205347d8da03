#pragma once

// Puts the browser's panes into the window's pane registry: the gallery (the smart-album editor
// above the browser) and a stand-in inspector column holding the version preview pane, which
// gives way to the inspectors' column whenever that is installed. The program calls it once
// before its first window opens; tests that open windows call it in their fixtures. Main thread.

#include "app/Panes.h"

namespace nl::browser {

void installPanes(app::PaneRegistry& registry = app::PaneRegistry::shared());

} // namespace nl::browser
