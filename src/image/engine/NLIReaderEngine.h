#pragma once

// NLIReaderEngine: the base of every file reader. Use: create; optionally setOptions(); openURL()
// parses enough of the file to fill one metadata record per image (and the file-level
// properties) and keeps what reading needs; numberOfImages() and imageMetadataAtIndex(); then
// readImageAtIndex() any number of times; close(). The metadata records stay readable after
// close().
//
// Ownership: the caller owns the reader; the reader owns its records; each image read is new and
// belongs to the caller. Threads: one thread at a time; the accessors are atomic.

#include "image/engine/NLIEngine.h"
#include "image/engine/NLIImageMetadata.h"
#include "platform/UnfairLock.h"

#include <cstdint>
#include <memory>

#include <QList>

namespace nl {

class MOImage;
class VariantProperty;

class NLIReaderEngine : public NLIEngine {
public:
    using MetadataList = QList<std::shared_ptr<NLIImageMetadata>>;
    using PropertyList = QList<std::shared_ptr<VariantProperty>>;

    NLIReaderEngine() = default;
    ~NLIReaderEngine() override;
    NLIReaderEngine(const NLIReaderEngine&) = delete;
    NLIReaderEngine& operator=(const NLIReaderEngine&) = delete;

    NLIOptions options() const override;
    void setOptions(const NLIOptions& options) override;

    // One record per image of the opened file, in file order; empty before openURL().
    MetadataList imagesMetadata() const;
    void setImagesMetadata(const MetadataList& records);
    void appendImageMetadata(const std::shared_ptr<NLIImageMetadata>& record);
    // Properties of the whole file; empty for formats without them.
    PropertyList metadata() const;
    void setMetadata(const PropertyList& properties);
    void appendMetadata(const std::shared_ptr<VariantProperty>& property);

    // The number of records in imagesMetadata(), unless a reader knows better.
    virtual std::uint64_t numberOfImages() const;
    // The record of image `index`; null when the index is not below numberOfImages().
    virtual std::shared_ptr<NLIImageMetadata> imageMetadataAtIndex(std::uint64_t index) const;
    // A new image that the caller owns.
    [[nodiscard]] virtual Expected<std::shared_ptr<MOImage>> readImageAtIndex(std::uint64_t index) = 0;

private:
    mutable UnfairLock m_lock;
    NLIOptions m_options;
    MetadataList m_imagesMetadata;
    PropertyList m_metadata;
};

} // namespace nl
