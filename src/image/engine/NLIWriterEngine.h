#pragma once

// NLIWriterEngine: the base of every file writer. Use: create; setOptions(); openURL() with the
// target; writeImage() with the image and its metadata (or none); close(). The writer owns
// neither image nor metadata and reads them only during writeImage().
//
// Ownership: the caller owns the writer. Threads: one thread at a time; the accessors are atomic.

#include "image/engine/NLIEngine.h"
#include "platform/UnfairLock.h"

#include <memory>

namespace nl {

class MOImage;
class NLIImageMetadata;

class NLIWriterEngine : public NLIEngine {
public:
    NLIWriterEngine() = default;
    ~NLIWriterEngine() override;
    NLIWriterEngine(const NLIWriterEngine&) = delete;
    NLIWriterEngine& operator=(const NLIWriterEngine&) = delete;

    NLIOptions options() const override;
    void setOptions(const NLIOptions& options) override;

    // `metadata` may be null.
    [[nodiscard]] virtual Expected<void> writeImage(const std::shared_ptr<MOImage>& image,
                                                    const std::shared_ptr<NLIImageMetadata>& metadata) = 0;

private:
    mutable UnfairLock m_lock;
    NLIOptions m_options;
};

} // namespace nl
