#pragma once

// What the canvas and its histogram and magnifier panes share: a table of handlers of
// notifications posted by name only (the marker requests, WillReadImage…) given to the pane
// (app::DocumentPane::observe: only while it has its view and for its document; typed
// notifications are followed with DocumentPane::subscribe), and the document's focused version and
// render engine seen through a weak reference.
//
// Main thread only.

#include "app/Panes.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "document/NotificationCenter.h"
#include "model/MOVersion.h"
#include "widgets/ViewController.h"

#include <memory>
#include <span>
#include <utility>

#include <QString>

namespace nl::canvas {

using DocumentHandler = std::pair<QString, document::NotificationCenter::Handler>;

// Registers each handler of a notification by name with the pane.
inline void observeDocument(app::DocumentPane& pane, std::span<const DocumentHandler> handlers) {
    for (const auto& [name, handler] : handlers)
        pane.observe(name, handler);
}

inline std::shared_ptr<MOVersion> focusedVersionOf(const std::weak_ptr<document::LibraryDocument>& document) {
    const auto target = document.lock();
    return target ? target->focusedVersion() : nullptr;
}

inline std::shared_ptr<VersionRenderer>
renderEngineOf(const std::weak_ptr<document::LibraryDocument>& document) {
    const auto target = document.lock();
    return target ? target->renderEngine() : nullptr;
}

// Whether the version a payload names (looked up again in the document: a deleted or unknown one
// is none) is the version `focused` (false when either is missing).
inline bool isAboutVersion(const std::weak_ptr<document::LibraryDocument>& document, const QString& versionUUID,
                           const std::shared_ptr<MOVersion>& focused) {
    if (!focused || versionUUID.isEmpty())
        return false;
    const auto version = document::lookUpVersion(document.lock(), versionUUID);
    return version && version->uuid() == focused->uuid();
}

} // namespace nl::canvas
