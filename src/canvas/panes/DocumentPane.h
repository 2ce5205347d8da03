#pragma once

// What the canvas and its histogram and magnifier panes share: notification wiring that only
// reaches a controller while it has its view and the notification belongs to its document, and
// the document's focused version and render engine seen through a weak reference.
//
// Main thread only.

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

// Registers each handler under `owner`. A handler runs only while `owner` still has its view and
// the notification targets the document `document` refers to (a member of `owner`, so it lives
// as long as the registrations do).
inline void observeDocument(ViewController* owner, const std::weak_ptr<document::LibraryDocument>& document,
                            std::span<const DocumentHandler> handlers) {
    auto& center = document::NotificationCenter::defaultCenter();
    for (const auto& [name, handler] : handlers)
        center.addObserver(owner, name,
                           [owner, &document, handler](const document::Notification& notification) {
                               const auto target = document.lock();
                               if (owner->view() && target && target->isTargetDocument(notification))
                                   handler(notification);
                           });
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
