#pragma once

// Puts the export library's surfaces into the window's pane registry: the export controller
// (Pane::Export) and the integration report (Pane::Report) of every library window, and the
// export pane of the preferences window. The program calls it once before its first window
// opens; tests that open windows call it in their fixtures. Main thread.

#include "app/Panes.h"

namespace nl::exporting {

void installPanes(app::PaneRegistry& registry = app::PaneRegistry::shared());

} // namespace nl::exporting
