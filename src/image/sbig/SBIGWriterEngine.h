#pragma once

// SBIGWriterEngine: writes a gray image as an SBIG camera file: the composite of its visible
// layers between its minimum (0) and maximum (65535) as 16-bit samples in compressed rows,
// behind a header made from its properties ("Background" and "Range" record the mapping). The
// metadata argument is not used.
//
// Ownership and threads as every writer (NLIWriterEngine.h).

#include "foundation/math/Geometry.h"
#include "image/engine/NLIWriterEngine.h"

#include <optional>

#include <QByteArray>
#include <QUrl>

namespace nl {

class SBIGWriterEngine : public NLIWriterEngine {
public:
    // Stores the target.
    [[nodiscard]] Expected<void> openURL(const QUrl& url) override {
        m_url = url;
        return {};
    }
    [[nodiscard]] Expected<void> close() override { return {}; }
    // Fails with the Cocoa error 3328 ("Failed to export “%@”." / "The SBIG file format only
    // supports gray scale images.") for an image that is not gray, 512 when it cannot be written.
    [[nodiscard]] Expected<void> writeImage(const std::shared_ptr<MOImage>& image,
                                            const std::shared_ptr<NLIImageMetadata>& metadata) override;

    // The header text of the image (up to and with the byte 0x1A); none for an image that is not
    // gray or whose header would not fit 2048 bytes.
    static std::optional<QByteArray> createSBIGHeader(const MOImage& image, Size canvasSize,
                                                      bool compression);

    QUrl url() const { return m_url; }

private:
    QUrl m_url;
};

} // namespace nl
