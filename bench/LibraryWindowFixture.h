#pragma once

// A library package opened as a document shown in a headless library window, for benchmarks of
// the window's panes, and the lookups of the window and its browser. Main thread only; the
// panes must be installed (browser::installPanes(), navigators::installPanes()) before the
// window is made. NavigatorPane.h finds a navigator of the window's sidebar.

#include "app/LibraryWindowController.h"
#include "browser/BrowserController.h"
#include "document/LibraryDocument.h"

#include <memory>

#include <QString>

namespace nl::bench {

// The document of `package` opened with `options` and given its library window; null when the
// package does not open.
inline std::shared_ptr<document::LibraryDocument>
openInLibraryWindow(const QString& package, document::LibraryDocument::Options options) {
    options.windowControllerFactory = app::LibraryWindowController::factory();
    auto opened = document::LibraryDocument::openDocumentAndWait(package, options);
    if (!opened)
        return nullptr;
    (*opened)->makeWindowControllers();
    return *opened;
}

inline app::LibraryWindowController* libraryWindow(const document::LibraryDocument& document) {
    return dynamic_cast<app::LibraryWindowController*>(document.mainWindowController().get());
}

// The window's browser; null without a window or a browser pane.
inline browser::BrowserController* browserPane(const app::LibraryWindowController* window) {
    return window ? qobject_cast<browser::BrowserController*>(window->browserViewController()) : nullptr;
}

} // namespace nl::bench
