#pragma once

// What the pointer on the canvas (CanvasPointer.h) asks of the controller it serves: the view whose
// viewport it watches, the document it posts through and the object its posts name, the focused
// version, the image and settings it measures centroids with, the window's inspector mask, the
// notifications it follows and the window's inspector it opens on a double click. The canvas view
// controller implements it; the pointer reaches nothing else of the controller.
//
// Main thread only.

#include "canvas/panes/DocumentPane.h"

#include <functional>
#include <memory>
#include <span>

#include <QtGlobal>

namespace nl {
class MOImage;
class MOVersion;
struct PhotometrySettings;
namespace document {
class LibraryDocument;
}
} // namespace nl

namespace nl::canvas {

class CanvasView;

class PointerHost {
public:
    virtual ~PointerHost() = default;

    // The canvas view the pointer works on; it lives as long as the host.
    virtual CanvasView& pointerView() const = 0;
    // The document the pointer posts through (null once it is gone), and the object its posts name.
    virtual std::shared_ptr<document::LibraryDocument> pointerDocument() const = 0;
    virtual const void* pointerPostObject() const = 0;
    // The document's focused version; null when there is none or it is deleted.
    virtual std::shared_ptr<MOVersion> pointerFocusedVersion() const = 0;
    // The window's inspector mask (app::inspector_bits); 0 without a window.
    virtual quint64 pointerInspectorMask() const = 0;
    // The image shown (null when none) and the photometry settings centroids are measured with.
    virtual std::shared_ptr<MOImage> pointerImage() const = 0;
    virtual const PhotometrySettings& pointerPhotometry() const = 0;
    // Runs `handler` on each change of the window's inspectors, and the marker handlers on the
    // document's ShowMarker, HideMarker and CopyMarker, while the host observes (its view made,
    // until its observers are removed).
    virtual void followInspectorChanges(std::function<void()> handler) = 0;
    virtual void followMarkerRequests(std::function<void(const document::events::ShowMarker&)> show,
                                      std::function<void(const document::events::HideMarker&)> hide,
                                      std::function<void(const document::events::CopyMarker&)> copy) = 0;
    // Asks the window to show the inspector with that tag.
    virtual void showInspector(int tag) = 0;

protected:
    PointerHost() = default;
    PointerHost(const PointerHost&) = default;
    PointerHost& operator=(const PointerHost&) = default;
};

} // namespace nl::canvas
