/*
 * Holds the options of a file writer. Both accessors copy the map under the lock, so a caller
 * never sees one half replaced.
 */
#include "image/engine/NLIWriterEngine.h"

#include "image/MOImage.h"
#include "image/engine/NLIImageMetadata.h"

#include <mutex>

namespace nl {

NLIWriterEngine::~NLIWriterEngine() = default;

NLIOptions NLIWriterEngine::options() const {
    std::lock_guard guard(m_lock);
    return m_options;
}

void NLIWriterEngine::setOptions(const NLIOptions& options) {
    std::lock_guard guard(m_lock);
    m_options = options;
}

} // namespace nl
