#pragma once

// What the canvas and its panes share: the document's focused version and render engine seen
// through a weak reference, and whether a payload names the focused version. Notifications are
// followed with app::DocumentPane::subscribe (only while the pane has its view and for its
// document).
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
