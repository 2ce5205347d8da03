#pragma once

// The records that KXIFReaderEngine makes from a KXIF header: one KXIFReaderImageMetadata per
// image, holding one KXIFReaderLayerMetadata per layer, holding one KXIFReaderChannelMetadata per
// channel with the KXIFReaderCompressorBlock list of its attachment. The image record also holds
// the two-way table between standard property names and the names KXIF files use.
//
// Ownership: the reader engine owns the records (std::shared_ptr); callers may keep them after
// the engine is closed. Threads: one thread at a time; the name table may be read from any thread.

#include "foundation/math/Geometry.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/kxif/ReaderCompressorBlock.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QVariantMap>

namespace nl {

struct KXIFReaderChannelMetadata {
    bool visible = true;
    std::int64_t compressionType = 0;
    // From the "compression" value: all blocks together, and the shuffle's item size.
    std::uint64_t uncompressedLength = 0;
    std::uint64_t itemSize = 1;
    // From the "location" value: the attachment's length and absolute file offset.
    std::uint64_t compressedLength = 0;
    std::uint64_t position = 0;
    // The attachment's blocks in order; empty when the channel has no data.
    std::vector<std::shared_ptr<KXIFReaderCompressorBlock>> blocks;
    // The "blocks" value did not follow its grammar; such a channel cannot be read.
    bool malformedBlockList = false;
};

struct KXIFReaderLayerMetadata {
    bool visible = false;
    bool locked = false;
    bool active = false;
    std::int16_t blendMode = 0;
    QString uuid;
    QString name;
    double opacity = 0;
    // The layer's "adjustments" element (the image's adjustments repeated); none when absent.
    std::optional<QVariantMap> adjustments;
    std::vector<std::shared_ptr<KXIFReaderChannelMetadata>> channelsMetadata;
    Rect frame;
};

class KXIFReaderImageMetadata : public NLIImageMetadata {
public:
    // The "bounds" attribute (smallest and largest sample); 0 when absent.
    float black() const { return m_black; }
    void setBlack(float black) { m_black = black; }
    float white() const { return m_white; }
    void setWhite(float white) { m_white = white; }
    // Null when the file gives none.
    const QString& uuid() const { return m_uuid; }
    void setUuid(const QString& uuid) { m_uuid = uuid; }
    // The "offset" attribute; 0 when absent.
    double pedestal() const { return m_pedestal; }
    void setPedestal(double pedestal) { m_pedestal = pedestal; }
    // The colour space of every layer (1 gray, 2 RGB).
    std::int64_t colorSpace() const { return m_colorSpace; }
    void setColorSpace(std::int64_t colorSpace) { m_colorSpace = colorSpace; }
    // The image's "adjustments" element; none when absent.
    const std::optional<QVariantMap>& adjustments() const { return m_adjustments; }
    void setAdjustments(const std::optional<QVariantMap>& adjustments) { m_adjustments = adjustments; }
    const std::vector<std::shared_ptr<KXIFReaderLayerMetadata>>& layersMetadata() const { return m_layers; }
    std::vector<std::shared_ptr<KXIFReaderLayerMetadata>>& layersMetadata() { return m_layers; }

    // The name a standard property has in KXIF files ("objectName" → "observation:object:name")
    // and back; nothing for names outside the table of 28 pairs. Case matters.
    static std::optional<QString> toKXIFPropertyName(const QString& standardName);
    static std::optional<QString> fromKXIFPropertyName(const QString& fileName);

private:
    float m_black = 0;
    float m_white = 0;
    QString m_uuid;
    double m_pedestal = 0;
    std::int64_t m_colorSpace = 0;
    std::optional<QVariantMap> m_adjustments;
    std::vector<std::shared_ptr<KXIFReaderLayerMetadata>> m_layers;
};

} // namespace nl
