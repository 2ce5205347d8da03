#pragma once

// Puts the browser's panes into the window's pane registry: the gallery (the smart-album editor
// above the browser), and the View menu's column submenus (app::BrowserColumnMenus). The inspector column (inspectors/Install.h) holds the preview panes. The
// program calls it once before its first window opens; tests that open windows call it in their
// fixtures. A later install replaces an earlier factory. Main thread.

#include "app/Panes.h"

namespace nl::browser {

void installPanes(app::PaneRegistry& registry = app::PaneRegistry::shared());

} // namespace nl::browser
