#pragma once

// NLIImageMetadata: what a file says about one of its images — the canvas size it declares, the
// frame type, its properties under the names its format uses, and its FITS header cards where
// the format has them — and the names of compression types and colour spaces. The base of every
// format's metadata record.
//
// Ownership: readers keep one per image (std::shared_ptr); writers read one during a write.
// Threads: one thread at a time; the class operations may run on any thread.

#include "image/fits/FITSKeyword.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <QList>
#include <QString>

namespace nl {

class VariantProperty;

enum NLIColorSpace : std::int64_t {
    NLIColorSpaceUnset = 0,
    NLIColorSpaceGray = 1,
    NLIColorSpaceRGB = 2,
};

class NLIImageMetadata {
public:
    using PropertyList = QList<std::shared_ptr<VariantProperty>>;

    NLIImageMetadata() = default;
    virtual ~NLIImageMetadata();
    NLIImageMetadata(const NLIImageMetadata&) = delete;
    NLIImageMetadata& operator=(const NLIImageMetadata&) = delete;

    // The image size as the file declares it; 0 when the file gives none.
    std::uint64_t canvasWidth() const { return m_canvasWidth; }
    void setCanvasWidth(std::uint64_t width) { m_canvasWidth = width; }
    std::uint64_t canvasHeight() const { return m_canvasHeight; }
    void setCanvasHeight(std::uint64_t height) { m_canvasHeight = height; }
    // The frame type ("Light" and so on); a null string when the file gives none.
    const QString& imageType() const { return m_imageType; }
    void setImageType(const QString& type) { m_imageType = type; }
    // Properties under the names the file's format uses.
    const PropertyList& properties() const { return m_properties; }
    PropertyList& properties() { return m_properties; }
    void setProperties(const PropertyList& properties) { m_properties = properties; }
    // The file's header cards, where the format has them.
    const QList<FITSKeyword>& fitsKeywords() const { return m_fitsKeywords; }
    QList<FITSKeyword>& fitsKeywords() { return m_fitsKeywords; }
    void setFitsKeywords(const QList<FITSKeyword>& keywords) { m_fitsKeywords = keywords; }

    // "" for 0, "lzfse", "lzfse+sh", "zlib", "zlib+sh", "lz4", "lz4+sh" for 1 to 6, nothing for
    // other codes.
    static std::optional<QString> stringFromCompressionType(std::int64_t type);
    // Exact names of the list above, and "LZFSE" (1), "lz4hc" (5), "lz4hc+sh" (6); 0 for an empty,
    // null or unknown name.
    static std::int64_t compressionTypeFromString(const QString& name);
    // "" for 0, "Gray" for 1, "RGB" for 2, nothing for other codes.
    static std::optional<QString> stringFromColorSpace(std::int64_t colorSpace);
    // 2 for "RGB", 1 for every other text, empty and null included.
    static std::int64_t colorSpaceFromString(const QString& name);

private:
    std::uint64_t m_canvasWidth = 0;
    std::uint64_t m_canvasHeight = 0;
    QString m_imageType;
    PropertyList m_properties;
    QList<FITSKeyword> m_fitsKeywords;
};

} // namespace nl
