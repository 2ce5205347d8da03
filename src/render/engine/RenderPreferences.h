#pragma once

// RenderPreferences: the user's choices the render engine works with, as one plain value: the
// stacking method a new stack gets, the stack cache's limits, the display and photometry
// settings, the write workers, and the console the engine logs to (the document's). The
// application reads them (fromDefaults) and hands them in through the library document, and hands
// them again when a preference changes (RenderEngine::setPreferences); nothing in render reads
// user defaults or writes to the shared console. A value; any thread.

#include "analysis/PhotometrySettings.h"
#include "compute/NLCSTFTextureFilter.h"

#include <cstdint>
#include <memory>

namespace nl {
class NLFConsole;
class UserDefaults;
} // namespace nl

namespace nl::render {

struct RenderPreferences {
    // The stacking method a stack's own version gets when its options have none ("StackType").
    std::int64_t stackType = 0;
    // The stack cache's trim limits ("StackCacheFileLimit", "StackCacheSizeLimit"; below 1: 50
    // files, 1 GiB), read when a stacked file is written.
    std::int64_t stackCacheFileLimit = 50;
    std::int64_t stackCacheSizeLimit = std::int64_t(1) << 30;
    // The display chain of previews and thumbnails.
    NLCDisplaySettings display;
    // Star measurements.
    PhotometrySettings photometry;
    // The write workers' cap ("cores"; a negative value counts as 0), read when the engine is
    // made (RenderEngine::writeWidth).
    std::int64_t cores = 0;
    // Where the engine logs; null: nowhere.
    std::shared_ptr<NLFConsole> console;

    static RenderPreferences fromDefaults(const UserDefaults& defaults, std::shared_ptr<NLFConsole> console);
};

} // namespace nl::render
