#pragma once

// The resize-canvas sheet as the browser's resize command sees it. The canvas library, which sits
// above the browser, provides its factory as a service of the pane registry
// (`registry.installService<browser::ResizeSheetFactory>(…)`).
//
// The command makes a sheet for the clicked or selected versions, opens it over the document's
// window and, when it ends accepted with changes, applies it inside its own undo and notification
// bookkeeping. Without an installed factory no sheet opens. Main thread only.

#include <functional>
#include <memory>
#include <vector>

class QWidget;

namespace nl {
class MOVersion;
namespace document {
class LibraryDocument;
}
} // namespace nl

namespace nl::browser {

class ResizeSheet {
public:
    virtual ~ResizeSheet() = default;
    // Shows the sheet window-modal over its parent and returns at once; `ended` runs once when the
    // user confirms (true) or cancels (false). The sheet stays alive until its owner drops it.
    virtual void open(std::function<void(bool accepted)> ended) = 0;
    // Applying would change the canvas size of at least one version.
    virtual bool hasChanges() const = 0;
    // Writes the sizes into the versions and hands the changed ones to the render engine.
    virtual void apply() = 0;
};

// Makes the sheet for the versions (stack versions bring their members) over `parent`.
using ResizeSheetFactory = std::function<std::unique_ptr<ResizeSheet>(
    const std::shared_ptr<document::LibraryDocument>& document,
    const std::vector<std::shared_ptr<MOVersion>>& versions, QWidget* parent)>;

} // namespace nl::browser
