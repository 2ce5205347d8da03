#pragma once

// The rendered images of several versions as (version, image) pairs, for commands that need them
// all at once (printing, sharing, new masters, resetting, plate solving). Images not rendered yet
// are waited for behind a progress sheet the user can stop: the engine is asked again at each
// tick. A render that stopped for the moment (its task closed or cancelled meanwhile) is asked
// for again; a version whose render fails counts as done: once every version is done the sheet
// ends, and when any failed the failed versions are named in an error and the block is not
// called.
// The block runs on the main thread at most once, never with a missing image, never after Stop.
// Main thread only.

#include "app/NLAProgressSheet.h"
#include "document/DocumentClock.h"
#include "model/VersionRenderer.h"
#include "platform/graph/FetchRequest.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace nl::app {

class LibraryWindow;

using VersionImagePair = std::pair<std::shared_ptr<MOVersion>, std::shared_ptr<MOImage>>;
using VersionImagePairBlock = std::function<void(const std::vector<VersionImagePair>& pairs)>;

struct VersionImagePairRequest {
    QWidget* window = nullptr;
    std::shared_ptr<VersionRenderer> engine;
    std::vector<graph::SortDescriptor> sortDescriptors; // empty: the given order
    // Orders the versions instead of the descriptors (the browser's order); null: the descriptors.
    std::function<void(std::vector<std::shared_ptr<MOVersion>>&)> order;
    std::shared_ptr<document::DocumentClock> clock; // null: the main queue's timers
    NLAProgressSheet::ErrorPresenter presentError;  // null: a window-modal message box
};

// The sheet when one opened; null when the block ran (or the error showed) at once.
std::shared_ptr<NLAProgressSheet>
versionImagePairProgressSheet(const VersionImagePairRequest& request,
                              std::vector<std::shared_ptr<MOVersion>> versions, const QString& title,
                              VersionImagePairBlock block);

// The same on a library window: its window, its document's render engine and its sort order.
std::shared_ptr<NLAProgressSheet>
versionImagePairProgressSheet(LibraryWindow& controller, std::vector<std::shared_ptr<MOVersion>> versions,
                              const QString& title, VersionImagePairBlock block);

} // namespace nl::app
