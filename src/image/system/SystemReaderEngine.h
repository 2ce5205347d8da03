#pragma once

// SystemReaderEngine: reads every format of the system image library — what Qt's image plugins
// decode (JPEG, PNG, TIFF, WebP, GIF, BMP and the like) and camera raw files through libraw.
// Image 0 is turned upright by its EXIF orientation (mirrors included) and its 8-bit or 16-bit
// samples become float planes of the same values (one gray plane, or red, green and blue);
// transparency is dropped (colours over black). Thirteen EXIF and TIFF properties become standard
// properties (SystemImageProperties.h).
//
// Ownership and threads as every reader (NLIReaderEngine.h).

#include "image/engine/NLIReaderEngine.h"
#include "image/system/SystemImageProperties.h"

#include <memory>

#include <QUrl>

namespace nl {

class SystemReaderEngine : public NLIReaderEngine {
public:
    SystemReaderEngine();

    // Gathers the file's properties into one SystemReaderImageMetadata (appended also when the
    // open fails). Fails with the Cocoa error 259 when no decoder reads the file or it declares
    // no size.
    [[nodiscard]] Expected<void> openURL(const QUrl& url) override;
    [[nodiscard]] Expected<void> close() override { return {}; }
    // Decodes image 0 (whatever the index below numberOfImages()). Fails with the Cocoa error 259
    // for an index out of range, an undecodable file, a colour model other than gray and RGB, or
    // a depth other than 8 and 16 bits.
    [[nodiscard]] Expected<std::shared_ptr<MOImage>> readImageAtIndex(std::uint64_t index) override;

    QUrl url() const;

    // The most memory, in MiB, that Qt may give one decoded image: enough for 16384 × 16384
    // pixels of four 32-bit components. Set once for the process when the first reader is made.
    static constexpr int kAllocationLimitMiB = 4096;

private:
    mutable UnfairLock m_lock;
    QUrl m_url;
    systemimage::Decoder m_decoder = systemimage::Decoder::None;
    std::int64_t m_orientation = 1;
    bool m_gray = false; // the colour model the file declares
};

} // namespace nl
