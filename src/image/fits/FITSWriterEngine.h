#pragma once

// FITSWriterEngine: writes an image as a FITS file ("gov.nasa.gsfc.fits"): the composite of its
// visible layers, one plane for gray and three for RGB, as BITPIX 16 or -32 by the "depth" option
// (16 when absent), and a header card for every image property that has a FITS keyword.
//
// 16-bit files hold integer images within 0 … 65535 unchanged (BZERO 32768, BSCALE 1); other
// images are spread over the 65536 levels between their minimum and maximum, with BZERO and
// BSCALE recording the mapping, so that every FITS reader gets the values back within half a
// level. Invalid samples, and pixels of a composite that no visible layer gives a valid sample,
// are written as BLANK (16-bit) or NaN (float). The file is written beside the target under a
// temporary name and renamed over it only when everything succeeded, at exactly the path given.
//
// Ownership and threads as every writer (NLIWriterEngine.h).

#include "image/engine/NLIWriterEngine.h"

#include <QUrl>

namespace nl {

class FITSWriterEngine : public NLIWriterEngine {
public:
    // Remembers the target; nothing is created yet. Fails for a URL that is no local file.
    [[nodiscard]] Expected<void> openURL(const QUrl& url) override;
    // Nothing to release.
    [[nodiscard]] Expected<void> close() override { return {}; }
    // Writes (or replaces) the file. The metadata is not consulted. Fails with the Cocoa error
    // 512, leaving an existing file as it was.
    [[nodiscard]] Expected<void> writeImage(const std::shared_ptr<MOImage>& image,
                                            const std::shared_ptr<NLIImageMetadata>& metadata) override;

    QUrl url() const { return m_url; }

private:
    QUrl m_url;
};

} // namespace nl
