#pragma once

// The rendered images of several versions as (version, image) pairs, for commands that need them
// all at once (sharing, new masters, plate solving), or one at a time for commands that use
// each once (printing, resetting towards the masters, fitting the canvas). Images not rendered yet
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
    // The versions' decoded master images instead of their rendered images, each asked for with
    // a request of its own (VersionRenderer::requestMasterImage).
    bool masterImages = false;
};

// A library window's request: its window, its document's render engine and clock, its order.
VersionImagePairRequest versionImagePairRequest(LibraryWindow& controller);

// The sheet when one opened; null when the block ran (or the error showed) at once.
std::shared_ptr<NLAProgressSheet>
versionImagePairProgressSheet(const VersionImagePairRequest& request,
                              std::vector<std::shared_ptr<MOVersion>> versions, const QString& title,
                              VersionImagePairBlock block);

// The same on a library window: its window, its document's render engine and its sort order.
std::shared_ptr<NLAProgressSheet>
versionImagePairProgressSheet(LibraryWindow& controller, std::vector<std::shared_ptr<MOVersion>> versions,
                              const QString& title, VersionImagePairBlock block);

// One version's image, handed to a step of a sequence; an error ends the sequence with it.
using VersionImageStep = std::function<Expected<void>(const std::shared_ptr<MOVersion>& version,
                                                      const std::shared_ptr<MOImage>& image)>;
// How a sequence ended: nothing once every step ran, the error of a render or a step (shown
// already), or Error::cancelled() after Stop.
using VersionImageSequenceEnd = std::function<void(Expected<void> outcome)>;

// The rendered images of the versions one at a time, in the same order, for commands that use
// each image once (printed pages): the image of each version is asked for as its turn comes,
// with a request of its own as above, handed to the step and let go before the next one is asked
// for, so that the sequence holds one image whatever the number of versions. The steps of the
// images ready run at once; a progress sheet titled `title` with Stop opens as soon as one has
// to be waited for. A version deleted meanwhile is left out. A render that fails, or a step's
// error, ends the sequence and is shown. `end` runs once on the main thread, also after Stop;
// no step runs after it. The sheet when one opened.
std::shared_ptr<NLAProgressSheet>
versionImageSequenceProgressSheet(const VersionImagePairRequest& request,
                                  std::vector<std::shared_ptr<MOVersion>> versions, const QString& title,
                                  VersionImageStep step, VersionImageSequenceEnd end);
std::shared_ptr<NLAProgressSheet>
versionImageSequenceProgressSheet(LibraryWindow& controller, std::vector<std::shared_ptr<MOVersion>> versions,
                                  const QString& title, VersionImageStep step, VersionImageSequenceEnd end);

} // namespace nl::app
