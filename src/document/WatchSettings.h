#pragma once

// The watch (auto-import) settings of one source folder as the watch settings sheet reports them,
// and how the source-folder navigator stores them.
//
// Main thread: the folders belong to the document's context.

#include "model/LibrarySchema.h"

#include <memory>
#include <vector>

namespace nl::document {

class LibraryDocument;

// The sheet's results: watched or not, the option bits (1 stack, 2 albums for new subfolders) and
// the chosen album, stack and parent folder (null for none: the inbox, a new stack named after
// the folder, the top of the library).
struct WatchSettingsChoice {
    bool enabled = false;
    unsigned options = 0;
    std::shared_ptr<MOFolder> album;
    std::shared_ptr<MOStack> stack;
    std::shared_ptr<MOFolder> folder;
};

// The source folders that lie inside the folder, at any depth (by whole path components), the
// folder itself left out.
std::vector<std::shared_ptr<MOSourceFolder>> sourceFoldersBelow(const std::shared_ptr<MOSourceFolder>& folder);

// Stores the choice of a sheet that ended with any response but the abort response (`aborted`
// false): the option bits and the album, stack and folder UUIDs on the folder. When `enabled`
// differs from `wasEnabled` (the state shown when the sheet opened) it also sends the usage event,
// sets the watch date to now (on) or clears it (off) on the folder and every source folder below
// it, and restarts the watches. An aborted sheet changes nothing. Answers whether anything was
// stored.
bool storeWatchSettings(LibraryDocument& document, const std::shared_ptr<MOSourceFolder>& folder,
                        const WatchSettingsChoice& choice, bool wasEnabled, bool aborted);

} // namespace nl::document
