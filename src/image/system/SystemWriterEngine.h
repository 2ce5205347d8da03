#pragma once

// SystemWriterEngine: writes an image in a format of the system image library through Qt's image
// plugins: the composite of its visible layers between its minimum and maximum (or the image of
// the "previewImage" option), gray for gray images and RGB otherwise, with the options "type"
// (the type identifier; JPEG by default), "quality" (0 … 1, default 0.75) and "depth" (8 or 16
// bits, default 8; 16 where the format holds it). The image's properties and the metadata are
// not written. The file is written beside the target and renamed over it when complete.
//
// Ownership and threads as every writer (NLIWriterEngine.h).

#include "image/engine/NLIWriterEngine.h"

#include <QUrl>

namespace nl {

class SystemWriterEngine : public NLIWriterEngine {
public:
    // Stores the target.
    [[nodiscard]] Expected<void> openURL(const QUrl& url) override {
        m_url = url;
        return {};
    }
    [[nodiscard]] Expected<void> close() override { return {}; }
    // Fails with the Cocoa error 512 when the type has no system writer or the file cannot be
    // written.
    [[nodiscard]] Expected<void> writeImage(const std::shared_ptr<MOImage>& image,
                                            const std::shared_ptr<NLIImageMetadata>& metadata) override;

    QUrl url() const { return m_url; }

private:
    QUrl m_url;
};

} // namespace nl
