#pragma once

// Puts the navigators' panes into the window's pane registry: the sidebar that switches
// navigators (SidebarViewController) and the smart-album and search editor; and the folder
// pictures into the model (MOFolder::setSymbolImageProvider). The program calls it once before
// its first window opens; tests that open windows call it in their fixtures. Main thread.

#include "app/Panes.h"

namespace nl::navigators {

void installPanes(app::PaneRegistry& registry = app::PaneRegistry::shared());

} // namespace nl::navigators
