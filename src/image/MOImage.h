#pragma once

// MOImage: the decoded in-memory image that every file reader produces and every writer, the
// render pipeline, the canvas and the statistics consume — a canvas size, an ordered stack of
// layers (index 0 on top), typed metadata properties, an image type, a saturation level, a pixel
// aspect ratio, adjustments and render options. It builds images from pixel buffers, manages
// layers, locks all its planes at once and composites its visible layers into one bitmap.
//
// Ownership: made with the static init… functions (always held by std::shared_ptr); an image
// document owns its image, the image its layers; back links are weak. Property objects are
// shared with copies.
// Threads: one thread changes an image at a time; field reads are safe from any thread (each
// object-valued field is read and written whole under a short lock), and reading from several
// threads at once is safe while nobody changes the image. Planes follow PixelBuffer's locking.

#include "foundation/math/Geometry.h"
#include "image/Bitmap.h"
#include "image/MOChannel.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "platform/Error.h"
#include "platform/UnfairLock.h"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QImage>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace nl {

class ImageDocument;
class Variant;
class VariantProperty;

class MOImage : public std::enable_shared_from_this<MOImage> {
public:
    using LayerList = std::vector<std::shared_ptr<MOLayer>>;
    using BufferList = std::vector<std::shared_ptr<PixelBuffer>>;
    using PropertyMap = QMap<QString, std::shared_ptr<VariantProperty>>;

    // Saturation 2^97 (none), pixel aspect ratio 1, a new UUID, no layers, no properties, no
    // render options. Prefer init(): layers link back only to images held by shared_ptr.
    MOImage();
    MOImage(const MOImage&) = delete;
    MOImage& operator=(const MOImage&) = delete;

    // --- Construction.
    static std::shared_ptr<MOImage> init();
    // One gray layer "New Layer", visible and active, around the buffer; canvas = its size.
    static std::shared_ptr<MOImage> initGrayImage(const std::shared_ptr<PixelBuffer>& buffer);
    // One gray layer per buffer, "New Layer 0", "New Layer 1", …, all visible, only the first
    // active; canvas = the largest width and height.
    static std::shared_ptr<MOImage> initMultiGrayImage(const BufferList& buffers);
    // One RGB layer "New Layer", visible and active, one channel per buffer in order; canvas = the
    // first buffer's size.
    static std::shared_ptr<MOImage> initRGBImage(const BufferList& buffers);
    // `count` layers of the type named "New Layer", visible, only the first active, each with its
    // channels around new buffers without storage.
    static std::shared_ptr<MOImage> initWithLayerType(std::int64_t type, std::int64_t count,
                                                      std::uint64_t width, std::uint64_t height);
    // One layer of the type; block(x, y, float* sample) is called serially for every sample of
    // every channel in turn (it first sees the no-data pattern and is not told the channel).
    template <typename Fn>
    requires std::invocable<Fn&, std::int64_t, std::int64_t, float*>
    static std::shared_ptr<MOImage> initWithLayerType(std::int64_t type, std::uint64_t width,
                                                      std::uint64_t height, Fn&& block);

    // --- Fields.
    std::shared_ptr<ImageDocument> imageDocument() const;
    void setImageDocument(const std::weak_ptr<ImageDocument>& document);
    QString uuid() const;
    void setUuid(const QString& uuid);
    QString imageType() const;
    void setImageType(const QString& type);
    // The level at which the sensor saturates; 2^97 means none.
    float saturation() const { return m_saturation.load(std::memory_order_relaxed); }
    void setSaturation(float saturation) { m_saturation.store(saturation, std::memory_order_relaxed); }
    double pixelAspectRatio() const { return m_pixelAspectRatio.load(std::memory_order_relaxed); }
    void setPixelAspectRatio(double ratio) { m_pixelAspectRatio.store(ratio, std::memory_order_relaxed); }
    QVariantMap adjustments() const;
    void setAdjustments(const QVariantMap& adjustments);

    // --- Canvas and type.
    std::uint64_t canvasWidth() const { return m_canvasWidth.load(std::memory_order_relaxed); }
    void setCanvasWidth(std::uint64_t width) { m_canvasWidth.store(width, std::memory_order_relaxed); }
    std::uint64_t canvasHeight() const { return m_canvasHeight.load(std::memory_order_relaxed); }
    void setCanvasHeight(std::uint64_t height) { m_canvasHeight.store(height, std::memory_order_relaxed); }
    Size canvasSize() const;
    // Each dimension truncated to a whole number, set only where it differs.
    void setCanvasSize(Size size);
    // The union of all layer frames (layers with an empty frame do not count).
    Rect unionFrame() const;
    // The first layer's type; 0 without layers.
    std::int64_t layerType() const;
    // The smallest layer min and the largest layer max; 3.4028235e38 and -3.4028235e38 without
    // layers.
    float min() const;
    float max() const;

    // --- Properties (metadata).
    // Stored under its name, replacing any earlier one. A null property is ignored.
    void setProperty(const std::shared_ptr<VariantProperty>& property);
    std::shared_ptr<Variant> propertyVariant(const QString& name) const;
    bool hasProperty(const QString& name) const;
    void removeProperty(const QString& name);
    void removeAllProperties();
    PropertyMap properties() const;
    void setProperties(const PropertyMap& properties);
    // block(name, variant, stop) for every property in name order; setting stop ends the walk.
    void enumerateProperties(
        const std::function<void(const QString& name, const std::shared_ptr<Variant>& variant, bool& stop)>&
            block) const;
    // Merges a value given for a standard path ("exposureDuration", "pixelSize.width") into the
    // property stored under the path's first component, converting from `unit` (empty: none).
    void mergePropertyWithStandardPath(const QString& path, const QVariant& value, const QString& unit = {});

    // --- Render options.
    // A copy of the render options, or none when there are none.
    std::optional<QVariantMap> renderOptions() const;
    // Makes the render options (empty) when there are none, then adds every entry.
    void mergeRenderOptions(const QVariantMap& options);
    std::optional<QVariantMap> mutableRenderOptions() const { return renderOptions(); }
    void setMutableRenderOptions(std::optional<QVariantMap> options);

    // --- Layers.
    LayerList layers() const;
    // Replaces the list and links every layer to this image.
    void setLayers(LayerList layers);
    // Appends the layer and links it to this image.
    void appendLayer(const std::shared_ptr<MOLayer>& layer);
    // The index of the first active layer; 0 when none is active.
    std::int64_t activeLayerIndex() const;
    // Every layer becomes active exactly when its index is `index`.
    void setActiveLayerIndex(std::int64_t index);
    // The layer at activeLayerIndex(); null for an image without layers.
    std::shared_ptr<MOLayer> activeLayer() const;
    // Every layer becomes active exactly when it is `layer`.
    void setActiveLayer(const std::shared_ptr<MOLayer>& layer);
    std::shared_ptr<MOLayer> layerWithUUID(const QString& uuid) const;
    // A new layer inserted at `index` (0 … count) of the image's layer type, named uniquely after
    // "New Layer", invisible and inactive, frame (0, 0, size); with `create` its channels get
    // buffers of the size filled with the no-data pattern (each channel its own storage).
    [[nodiscard]] Expected<std::shared_ptr<MOLayer>> newLayer(std::int64_t index, Size size,
                                                              bool createPixelBuffer);
    // A deep copy of the layer at `index` inserted after it with a new UUID, named "Copy of …",
    // and made the only active layer.
    [[nodiscard]] Expected<std::shared_ptr<MOLayer>> duplicateLayer(std::int64_t index);
    // Removes the layer at `index`; if it was active, none is active afterwards.
    [[nodiscard]] Expected<void> removeLayer(std::int64_t index);
    // Takes the layer out at `from` and inserts it at `to`, counted after the removal.
    [[nodiscard]] Expected<void> moveLayer(std::int64_t fromIndex, std::int64_t toIndex);
    // The prefix when no layer has that name, else the first of "prefix 2", "prefix 3", … that
    // no layer has.
    QString uniqueLayerNameWithPrefix(const QString& prefix) const;
    bool hasLayerWithName(const QString& name) const;

    // --- Planes: the lock of every channel buffer of every layer. True when at least one lock
    // succeeded (false for an image without channels); always unlock afterwards.
    bool lockData() const;
    bool lockMutableData() { return lockData(); }
    void unlockData() const;
    void unlockMutableData() { unlockData(); }

    // --- Images.
    // Composites the visible layers, the last first (layer 0 on top), each normalised between
    // `black` and `white` and drawn into its frame with its blend mode and constant opacity
    // (BlendModes.h). Gray when the image's layer type is 1, else RGB; float or 8-bit. Without
    // flip, layer sample row r lands in bitmap row frame y + r; with flip in row
    // H − 1 − frame y − r. Fractional frames and layer images of another size are scaled to the
    // frame by nearest sample. Layers that cannot be drawn are left out (with their log line).
    [[nodiscard]] Expected<Bitmap> newBitmapContext(Size size, bool isFlipped, float black, float white,
                                                    bool isFloat) const;
    // The same composite drawn into an existing bitmap of any size and kind (its colour space
    // and component decide the conversions); every pixel is rewritten, so a bitmap can be reused
    // from one composite to the next.
    void compositeInto(Bitmap& bitmap, bool isFlipped, float black, float white) const;
    // The flipped 8-bit composite between min() and max() as a Qt image (Grayscale8 or
    // RGBX8888).
    [[nodiscard]] Expected<QImage> newImage(Size size) const;

    // --- Other.
    // A deep copy with the same uuid and fields, shared property objects, copied layers and no
    // render options.
    std::shared_ptr<MOImage> copy() const;
    // "{ uuid:'%@'; canvasSize:%@; min:%f; max:%f; layers:%@ }"
    QString description() const;

private:
    mutable UnfairLock m_lock;
    std::atomic<float> m_saturation;
    std::atomic<double> m_pixelAspectRatio{1.0};
    std::atomic<std::uint64_t> m_canvasWidth{0};
    std::atomic<std::uint64_t> m_canvasHeight{0};
    std::weak_ptr<ImageDocument> m_imageDocument;
    QString m_uuid;
    QString m_imageType;
    QVariantMap m_adjustments;
    LayerList m_layers;
    PropertyMap m_properties;
    std::optional<QVariantMap> m_renderOptions;
};

// True for "MasterBias", "MasterDark", "MasterFlat", "Bias", "Dark" and "Flat" exactly.
bool IsCalibrationImageType(const QString& type);

// --- Template implementations.

template <typename Fn>
requires std::invocable<Fn&, std::int64_t, std::int64_t, float*> std::shared_ptr<MOImage>
MOImage::initWithLayerType(std::int64_t type, std::uint64_t width, std::uint64_t height, Fn&& block) {
    auto image = initWithLayerType(type, 1, width, height);
    const auto layers = image->layers();
    if (layers.empty())
        return image;
    for (const auto& channel : layers.front()->channels()) {
        if (const auto buffer = channel->pixelBuffer())
            buffer->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) { block(x, y, p); });
    }
    return image;
}

} // namespace nl
