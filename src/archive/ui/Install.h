#pragma once

// Puts the archive search pane into the window's pane registry (Pane::ArchiveSearch). The program
// calls it once before its first window opens; tests that open windows call it in their fixtures.
// Main thread.

#include "app/Panes.h"
#include "archive/ui/VOSearchViewController.h"

namespace nl::archive_ui {

// The image search over every source: the library's versions in `context` and each archive.
std::unique_ptr<archive::ImageSearch> makeImageSearch(const graph::ContextPtr& context);

// Without makeImageSearch the pane searches every source (above); without catalogs it parses
// hints with the program's; without importImages its Import button does nothing.
void installPanes(app::PaneRegistry& registry = app::PaneRegistry::shared(),
                  archive::VOSearchOptions options = {});

} // namespace nl::archive_ui
