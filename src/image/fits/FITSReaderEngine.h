#pragma once

// FITSReaderEngine: reads FITS files ("gov.nasa.gsfc.fits"). A file yields one image: the first
// image HDU of two or three axes, primary or extension, with the file's scaling applied; a third
// axis gives one plane per index (three planes an RGB image, other counts a layer per plane).
// The options "maxWidth" and "maxHeight" (with "maxMonoFactor" for single-plane files) shrink the
// image by a whole step on the way in, keeping the Bayer phase of colour-filter data (files with
// BAYERPAT or DEBAYER). Undefined samples (BLANK, NaN) become the no-data pattern. The keywords
// of every HDU become standard properties.
//
// File names are taken literally: brackets and parentheses in a path never select HDUs.
// Ownership and threads as every reader (NLIReaderEngine.h); every operation opens and closes
// the file itself, so engines on different threads, also on one file, are independent.

#include "image/engine/NLIReaderEngine.h"
#include "image/fits/FITSKeyword.h"

#include <memory>
#include <optional>

#include <QList>
#include <QUrl>

namespace nl {

class FITSReaderEngine : public NLIReaderEngine {
public:
    // Examines the file and records its one FITSReaderImageMetadata (0 × 0 when it has no image
    // of two or three axes). Fails with the Cocoa error 259 when the file cannot be opened or its
    // HDUs or keywords cannot be read.
    [[nodiscard]] Expected<void> openURL(const QUrl& url) override;
    // Nothing to release.
    [[nodiscard]] Expected<void> close() override { return {}; }
    // Reads the image anew from the file. Fails with the Cocoa error 259 for an index not below
    // numberOfImages(), a file without an image of two or three axes (no description), a file
    // shorter than its header declares, and every failure of the FITS library (its text).
    [[nodiscard]] Expected<std::shared_ptr<MOImage>> readImageAtIndex(std::uint64_t index) override;

    QUrl url() const { return m_url; }

    // Sets the image's frame type from the file's path ("Light" when it names none), then
    // applies the keywords. False, and nothing changes, without keywords.
    static bool updateImage(MOImage& image, const std::optional<QList<FITSKeyword>>& keywords,
                            const QUrl& url);

private:
    QUrl m_url;
};

} // namespace nl
