#pragma once

// What the canvas and its histogram and magnifier panes share: a table of notification handlers
// given to the pane (app::DocumentPane::observe: only while it has its view and for its
// document), and the document's focused version and render engine seen through a weak reference.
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

// Registers each handler with the pane.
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

// Whether the notification is about the version `focused` (false when either is missing).
inline bool isAboutVersion(const document::Notification& notification,
                           const std::shared_ptr<MOVersion>& focused) {
    const auto version = document::VersionFromNotification(notification);
    return version && focused && version->uuid() == focused->uuid();
}

} // namespace nl::canvas
