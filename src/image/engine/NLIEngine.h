#pragma once

// NLIEngine: what every image file engine offers, reader or writer: open a file, close it, and
// the options dictionary (set by the caller before opening). See NLIReaderEngine and
// NLIWriterEngine for the order of use.
//
// Ownership: the caller (ImageDocument, a texture provider, the library model) owns the engine.
// Threads: an engine is used by one thread at a time.

#include "image/engine/NLIOptions.h"
#include "platform/Error.h"

#include <QUrl>

namespace nl {

class NLIEngine {
public:
    virtual ~NLIEngine() = default;

    [[nodiscard]] virtual Expected<void> openURL(const QUrl& url) = 0;
    [[nodiscard]] virtual Expected<void> close() = 0;
    virtual NLIOptions options() const = 0;
    virtual void setOptions(const NLIOptions& options) = 0;
};

} // namespace nl
