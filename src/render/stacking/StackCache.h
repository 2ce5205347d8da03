#pragma once

// The stack cache: finished stacks kept from one run to the next, one KXIF file per stack
// version ("<uuid>.kxif") in the folder "Stacks" under the user's caches folder (or the folder
// the engine is given).
//
// A cached file is only as good as the inputs it was stacked from, so every file carries the
// stack's cache key: the stack's render key (its options, its canvas and, through its source,
// the render keys of its members), the library the stack belongs to, and each member's weight,
// median, half-flux diameter and whether it is normalized in Linear mode (whose scale is measured
// in the data's units, as files stacked before that was so do not say). A file is loaded only when its key equals the key of the stack
// as it is now; anything else (a file of another library whose stack has the same UUID, a write
// that landed after the stack was reset, a member re-weighted since) reads as missing, and the
// stack is made again and rewritten. The key travels in the file's adjustments as the setting
// "renderKey" of the adjustment "StackCache".
//
// Reading a file stamps its access time (the trimming removes the least recently accessed files
// first, and relatime mounts do not keep access times up to date by themselves).
//
// Plain functions; any thread.

#include "platform/Error.h"
#include "render/chain/PreprocessKeys.h"

#include <cstdint>
#include <memory>

#include <QString>
#include <QUrl>

namespace nl {
class ImageDocument;
class MOImage;
class NLFConsole;
} // namespace nl

namespace nl::render {

class RenderTask;

namespace stackcache {

// The cache key of the stack with its members as `lookup` finds them now.
QString cacheKey(const RenderTask& stack, const preprocesskeys::TaskLookup& lookup);
// The key an image carries; empty for none.
QString keyOfImage(const MOImage& image);
// Puts the key into the image's adjustments (written with it).
void setKeyOfImage(MOImage& image, const QString& key);

// The cached stack at `url` when it is there, readable and carries `key`; Cocoa 260 when there
// is no file, 101 "The cached stack is out of date." when it carries another key (the file is
// left alone), or the reader's error. A hit stamps the file's access time.
[[nodiscard]] Expected<std::shared_ptr<ImageDocument>> read(const QUrl& url, const QString& key);

// Writes the document (KXIF) to `url` and trims the folder to the limits. Failures are logged
// (also in the console's "stack" category when there is one), not returned: a later pass that
// finds no usable file stacks again.
void write(const std::shared_ptr<ImageDocument>& document, const QUrl& url, std::int64_t fileLimit,
           std::int64_t sizeLimit, NLFConsole* console = nullptr);

// Sets the file's access time to now, leaving its modification time; false when that fails.
bool stampAccessTime(const QString& path);

} // namespace stackcache
} // namespace nl::render
