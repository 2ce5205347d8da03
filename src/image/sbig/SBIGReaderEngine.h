#pragma once

// SBIGReaderEngine: reads SBIG camera files ("com.sbig.sbig"): one gray image of 16-bit samples,
// uncompressed or row-compressed, behind a 2048-byte text header whose keys become standard
// properties. Samples are read as floats of the same value (0 … 65535); the header's black and
// white levels are metadata only.
//
// Ownership and threads as every reader (NLIReaderEngine.h).

#include "image/engine/NLIReaderEngine.h"

#include <memory>

#include <QUrl>

namespace nl {

class SBIGHeader;

class SBIGReaderEngine : public NLIReaderEngine {
public:
    // Parses the header into one SBIGReaderImageMetadata. Fails with the Cocoa error 259 when the
    // header does not parse or declares no size.
    [[nodiscard]] Expected<void> openURL(const QUrl& url) override;
    // Nothing to release.
    [[nodiscard]] Expected<void> close() override { return {}; }
    // Reads the whole file and decodes image 0. Fails for an index not below numberOfImages()
    // (Cocoa 259) and for damaged data (Cocoa 259, or the file system's error).
    [[nodiscard]] Expected<std::shared_ptr<MOImage>> readImageAtIndex(std::uint64_t index) override;

    QUrl url() const { return m_url; }
    // A header a caller may keep here; the engine's own operations do not fill it.
    std::shared_ptr<SBIGHeader> header() const { return m_header; }
    void setHeader(std::shared_ptr<SBIGHeader> header) { m_header = std::move(header); }

private:
    QUrl m_url;
    std::shared_ptr<SBIGHeader> m_header;
};

} // namespace nl
