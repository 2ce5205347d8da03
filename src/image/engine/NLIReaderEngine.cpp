/*
 * Holds the state that file readers share: the options, one record per image and the properties of
 * the whole file. One lock guards all three, and the getters return copies made under it, so a
 * caller can walk a list while another is being set. The lists hold shared pointers: the lock
 * covers the lists, not the contents of the records in them.
 */
#include "image/engine/NLIReaderEngine.h"

#include "foundation/values/VariantProperty.h"
#include "image/MOImage.h"

#include <mutex>

namespace nl {

NLIReaderEngine::~NLIReaderEngine() = default;

NLIOptions NLIReaderEngine::options() const {
    std::lock_guard guard(m_lock);
    return m_options;
}

void NLIReaderEngine::setOptions(const NLIOptions& options) {
    std::lock_guard guard(m_lock);
    m_options = options;
}

NLIReaderEngine::MetadataList NLIReaderEngine::imagesMetadata() const {
    std::lock_guard guard(m_lock);
    return m_imagesMetadata;
}

void NLIReaderEngine::setImagesMetadata(const MetadataList& records) {
    std::lock_guard guard(m_lock);
    m_imagesMetadata = records;
}

void NLIReaderEngine::appendImageMetadata(const std::shared_ptr<NLIImageMetadata>& record) {
    std::lock_guard guard(m_lock);
    m_imagesMetadata.append(record);
}

NLIReaderEngine::PropertyList NLIReaderEngine::metadata() const {
    std::lock_guard guard(m_lock);
    return m_metadata;
}

void NLIReaderEngine::setMetadata(const PropertyList& properties) {
    std::lock_guard guard(m_lock);
    m_metadata = properties;
}

void NLIReaderEngine::appendMetadata(const std::shared_ptr<VariantProperty>& property) {
    std::lock_guard guard(m_lock);
    m_metadata.append(property);
}

std::uint64_t NLIReaderEngine::numberOfImages() const {
    std::lock_guard guard(m_lock);
    return static_cast<std::uint64_t>(m_imagesMetadata.size());
}

std::shared_ptr<NLIImageMetadata> NLIReaderEngine::imageMetadataAtIndex(std::uint64_t index) const {
    // numberOfImages() takes m_lock itself, so it is asked before the guard below is made. It is
    // virtual, and a subclass may count differently from the list.
    if (index >= numberOfImages())
        return nullptr;
    std::lock_guard guard(m_lock);
    // The size is tested again under the lock: the list may have changed since the count, or an
    // overriding count may exceed the records. With a count of 3 and two records, index 2 gives
    // null instead of reading past the end.
    return index < static_cast<std::uint64_t>(m_imagesMetadata.size())
               ? m_imagesMetadata[static_cast<qsizetype>(index)]
               : nullptr;
}

} // namespace nl
