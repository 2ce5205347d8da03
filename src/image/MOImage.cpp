/*
 * Builds layered images in memory from pixel buffers, edits their layer stack and composites the
 * visible layers into a bitmap. The factories create an image, wrap buffers in channels and
 * layers, and hand each layer to appendLayer, which links it back to the image. Compositing runs
 * in two phases: compositeInto first prepares a row reader and a Placement for each visible layer,
 * then parallel bands fetch, place, blend and store the rows. The list and the other object-valued
 * fields are guarded by m_lock. Walks over the layers use the snapshot from layers(), so the lock
 * is free while they run, and a method that takes the lock must not be called by code that holds
 * it.
 */
#include "image/MOImage.h"

#include "image/BlendModes.h"
#include "image/LayerRows.h"
#include "image/RectOperations.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <QStringList>
#include <QUuid>

namespace nl {

namespace {

// Anything below 1 gives 0: 2.9 becomes 2, 0.7 and -3 become 0. The sign is tested before the
// cast, because a negative value cast to unsigned would turn into a huge size.
std::uint64_t truncatedSize(double v) {
    const std::int64_t t = pixelbuffer_detail::truncate(v);
    return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

// Upper case without braces. layerWithUUID compares strings exactly, so the letter case is part of
// the identity.
QString newUUIDString() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Logs the refusal and builds the error the caller returns. The layer operations call it while
// holding m_lock, which is why the count comes in as an argument and is not fetched through
// layers().
Error indexError(const QString& operation, std::int64_t index, std::size_t count) {
    devlog::error(QStringLiteral("Layer operation %1 refused because index %2 is out of range for %3 layers")
                      .arg(operation)
                      .arg(index)
                      .arg(count));
    return Error::nightloom(
        Error::internalError,
        QStringLiteral("There is no layer at position %1 (the image has %2 layers).").arg(index).arg(count));
}

// The layer has no link to an image yet and no channels; the factories add the channels and then
// pass it to appendLayer, which sets the link.
std::shared_ptr<MOLayer> makeLayer(std::int64_t type, const QString& name, bool active, Rect frame) {
    auto layer = std::make_shared<MOLayer>();
    layer->setLayerType(type);
    layer->setName(name);
    layer->setVisible(true);
    layer->setActive(active);
    layer->setFrame(frame);
    return layer;
}

Rect frameOf(const PixelBuffer& buffer) {
    return Rect::make(0, 0, static_cast<double>(buffer.width()), static_cast<double>(buffer.height()));
}

// Where a layer lands in the canvas: the destination columns and rows whose centres lie inside
// its frame, and for each the layer sample it shows (nearest sample; the identity for frames of
// whole numbers whose size equals the layer image).
struct Placement {
    // Both destination ranges are half open, and equal ends mean that the layer covers nothing.
    std::uint64_t columnBegin = 0;
    std::uint64_t columnEnd = 0;
    std::uint64_t rowBegin = 0;
    std::uint64_t rowEnd = 0;
    // The layer columns read for each row: [firstColumn, firstColumn + columnCount).
    std::uint64_t firstColumn = 0;
    // Stays 0 when no destination column is covered. compositeInto sizes its row buffers by the
    // largest value among the drawn layers.
    std::uint64_t columnCount = 0;
    bool direct = false; // destination column c shows layer column firstColumn + c - columnBegin
    std::vector<std::uint64_t> columns; // otherwise: per destination column, relative to firstColumn
    // Layer rows per canvas row: 1 when the frame height is a whole number, slightly less when
    // truncation made the layer image shorter than its frame.
    double rowScale = 1;
    double frameY = 0;
    std::uint64_t layerRows = 0;

    // Maps the centre of a canvas row to a layer row. With frameY 0.5, a frame height of 10.5 and
    // 10 layer rows, canvas row 10 gives floor(10 * 0.952) = 9, and rows 0 and 1 both show layer
    // row 0. The clamp absorbs rounding at the edges. layerRows must be at least 1, since
    // layerRows - 1 is unsigned and would wrap.
    std::uint64_t layerRow(std::uint64_t canvasRow) const {
        const double r = std::floor((static_cast<double>(canvasRow) + 0.5 - frameY) * rowScale);
        return static_cast<std::uint64_t>(std::clamp(r, 0.0, static_cast<double>(layerRows - 1)));
    }
};

// [begin, end) of the pixels of [0, limit) whose centre lies in [origin, origin + size).
std::pair<std::uint64_t, std::uint64_t> coveredRange(double origin, double size, std::uint64_t limit) {
    // Pixel i has its centre at i + 0.5, so it is inside from i >= origin - 0.5 on, hence the
    // ceil. Origin 2.5 and size 3 give 2 and 5: the centres 2.5, 3.5 and 4.5 are covered, while
    // 5.5 is the excluded end. Frames that touch therefore never claim the same pixel twice.
    const double first = std::ceil(origin - 0.5);
    const double end = std::ceil(origin + size - 0.5);
    const double lim = static_cast<double>(limit);
    // Clamped while still a double, because converting a negative double to an unsigned integer is
    // undefined. Origin -3 with size 5 gives -3 and 2, which becomes the range [0, 2).
    const auto b = static_cast<std::uint64_t>(std::clamp(first, 0.0, lim));
    const auto e = static_cast<std::uint64_t>(std::clamp(end, 0.0, lim));
    // Keeps the range from running backwards when the size is negative, so that end - begin cannot
    // wrap.
    return {b, std::max(b, e)};
}

// Works out columns and rows differently: the columns are resolved here once, since each row
// reuses them, while the rows are only given a scale and are mapped by layerRow when drawn.
Placement placementOf(const Rect& frame, std::uint64_t layerWidth, std::uint64_t layerHeight,
                      std::uint64_t width, std::uint64_t height) {
    Placement p;
    std::tie(p.columnBegin, p.columnEnd) = coveredRange(frame.origin.x, frame.size.width, width);
    std::tie(p.rowBegin, p.rowEnd) = coveredRange(frame.origin.y, frame.size.height, height);
    p.frameY = frame.origin.y;
    p.layerRows = layerHeight;
    p.rowScale = static_cast<double>(layerHeight) / frame.size.height;
    // Without a covered column the code below would ask for columnEnd - 1, which wraps at 0. The
    // early return leaves columnCount at 0, and compositeInto skips such a placement by the same
    // test.
    if (p.columnBegin >= p.columnEnd)
        return p;
    // Since the layer width is the frame width truncated, the scale is at most 1: the layer
    // columns shown never span more than the destination columns plus one.
    const double scale = static_cast<double>(layerWidth) / frame.size.width;
    // The same centre mapping as layerRow, with the column clamped to the layer image.
    auto layerColumn = [&](std::uint64_t c) {
        const double x = std::floor((static_cast<double>(c) + 0.5 - frame.origin.x) * scale);
        return static_cast<std::uint64_t>(std::clamp(x, 0.0, static_cast<double>(layerWidth - 1)));
    };
    // The mapping never decreases from left to right, so the first and last destination columns
    // bound the layer columns needed. A frame at x = -2 of width 5 covers canvas columns 0 to 2,
    // which show layer columns 2 to 4: firstColumn is 2 and columnCount is 3.
    p.firstColumn = layerColumn(p.columnBegin);
    p.columnCount = layerColumn(p.columnEnd - 1) - p.firstColumn + 1;
    // A whole origin and an equal width make the scale exactly 1, so the columns run in step and
    // need no table. A fractional origin or width goes through the table, where a layer column may
    // appear twice.
    p.direct =
        frame.origin.x == std::floor(frame.origin.x) && frame.size.width == static_cast<double>(layerWidth);
    if (!p.direct) {
        p.columns.resize(p.columnEnd - p.columnBegin);
        // Stored relative to firstColumn because the row readers deliver only the window that
        // starts there.
        for (std::uint64_t c = p.columnBegin; c < p.columnEnd; ++c)
            p.columns[c - p.columnBegin] = layerColumn(c) - p.firstColumn;
    }
    return p;
}

// What one visible layer needs for drawing, built once before the bands start. The bands share it,
// so the row calls on one LayerRows run from several threads at once and get their output and
// scratch memory from the band.
struct DrawnLayer {
    std::unique_ptr<LayerRows> rows;
    Placement placement;
    BlendMode mode = BlendMode::Normal;
    float opacity = 1;
};

} // namespace

MOImage::MOImage() : m_saturation(kAbsentSample), m_uuid(newUUIDString()) {}

std::shared_ptr<MOImage> MOImage::init() {
    return std::make_shared<MOImage>();
}

// A null buffer gives an image with no layers and a canvas of 0 by 0.
std::shared_ptr<MOImage> MOImage::initGrayImage(const std::shared_ptr<PixelBuffer>& buffer) {
    auto image = init();
    if (!buffer)
        return image;
    image->setCanvasWidth(buffer->width());
    image->setCanvasHeight(buffer->height());
    auto layer = makeLayer(1, QStringLiteral("New Layer"), true, frameOf(*buffer));
    layer->appendChannel(MOChannel::initWithPixelBuffer(buffer));
    image->appendLayer(layer);
    return image;
}

// Null buffers are skipped and use up no number: A, null, B become "New Layer 0" and "New Layer
// 1", with A active.
std::shared_ptr<MOImage> MOImage::initMultiGrayImage(const BufferList& buffers) {
    auto image = init();
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    int k = 0;
    for (const auto& buffer : buffers) {
        if (!buffer)
            continue;
        // Width and height grow independently: buffers of 100 x 50 and 60 x 80 give a canvas of
        // 100 x 80, which matches neither of them.
        width = std::max(width, buffer->width());
        height = std::max(height, buffer->height());
        auto layer = makeLayer(1, QStringLiteral("New Layer %1").arg(k), k == 0, frameOf(*buffer));
        layer->appendChannel(MOChannel::initWithPixelBuffer(buffer));
        image->appendLayer(layer);
        ++k;
    }
    image->setCanvasWidth(width);
    image->setCanvasHeight(height);
    return image;
}

// An empty list or a null first buffer gives an image without layers, since the first buffer sets
// the size. A null later in the list still takes up a channel, so the buffers after it keep their
// colour positions.
std::shared_ptr<MOImage> MOImage::initRGBImage(const BufferList& buffers) {
    auto image = init();
    if (buffers.empty() || !buffers.front())
        return image;
    image->setCanvasWidth(buffers.front()->width());
    image->setCanvasHeight(buffers.front()->height());
    auto layer = makeLayer(2, QStringLiteral("New Layer"), true,
                           Rect::make(0, 0, static_cast<double>(image->canvasWidth()),
                                      static_cast<double>(image->canvasHeight())));
    for (const auto& buffer : buffers)
        layer->appendChannel(MOChannel::initWithPixelBuffer(buffer));
    image->appendLayer(layer);
    return image;
}

// Each channel gets a PixelBuffer of its own, so no planes are shared between channels or layers.
// A count of zero or less leaves the canvas size set and the layer list empty.
std::shared_ptr<MOImage> MOImage::initWithLayerType(std::int64_t type, std::int64_t count,
                                                    std::uint64_t width, std::uint64_t height) {
    auto image = init();
    image->setCanvasWidth(width);
    image->setCanvasHeight(height);
    const Rect frame = Rect::make(0, 0, static_cast<double>(width), static_cast<double>(height));
    const std::int64_t channels = MOLayer::numberOfChannelsForLayerType(type);
    for (std::int64_t k = 0; k < count; ++k) {
        auto layer = makeLayer(type, QStringLiteral("New Layer"), k == 0, frame);
        for (std::int64_t c = 0; c < channels; ++c)
            layer->appendChannel(
                MOChannel::initWithPixelBuffer(std::make_shared<PixelBuffer>(width, height)));
        image->appendLayer(layer);
    }
    return image;
}

// Turns the weak link into a strong pointer for the caller; null when no document is set or the
// document is already gone.
std::shared_ptr<ImageDocument> MOImage::imageDocument() const {
    std::lock_guard guard(m_lock);
    return m_imageDocument.lock();
}

void MOImage::setImageDocument(const std::weak_ptr<ImageDocument>& document) {
    std::lock_guard guard(m_lock);
    m_imageDocument = document;
}

QString MOImage::uuid() const {
    std::lock_guard guard(m_lock);
    return m_uuid;
}

void MOImage::setUuid(const QString& uuid) {
    std::lock_guard guard(m_lock);
    m_uuid = uuid;
}

QString MOImage::imageType() const {
    std::lock_guard guard(m_lock);
    return m_imageType;
}

void MOImage::setImageType(const QString& type) {
    std::lock_guard guard(m_lock);
    m_imageType = type;
}

QVariantMap MOImage::adjustments() const {
    std::lock_guard guard(m_lock);
    return m_adjustments;
}

void MOImage::setAdjustments(const QVariantMap& adjustments) {
    std::lock_guard guard(m_lock);
    m_adjustments = adjustments;
}

Size MOImage::canvasSize() const {
    return Size{static_cast<double>(canvasWidth()), static_cast<double>(canvasHeight())};
}

void MOImage::setCanvasSize(Size size) {
    const std::uint64_t w = truncatedSize(size.width);
    const std::uint64_t h = truncatedSize(size.height);
    if (w != canvasWidth())
        setCanvasWidth(w);
    if (h != canvasHeight())
        setCanvasHeight(h);
}

// The default Rect is the starting value and is what an image without layers returns.
Rect MOImage::unionFrame() const {
    Rect result;
    for (const auto& layer : layers())
        result = RectUnion(result, layer->frame());
    return result;
}

// Asks the front layer while m_lock is held, so call it before taking the lock, as newLayer does.
std::int64_t MOImage::layerType() const {
    std::lock_guard guard(m_lock);
    return m_layers.empty() ? 0 : m_layers.front()->layerType();
}

// Starts at the largest float so that a layer's value can replace it. Hidden layers count too, and
// so influence the range newImage uses for black and white.
float MOImage::min() const {
    float result = std::numeric_limits<float>::max();
    for (const auto& layer : layers())
        result = std::min(result, layer->min());
    return result;
}

// Starts at minus the largest float; numeric_limits<float>::min() would be the smallest positive
// normal value and would hide negative maxima.
float MOImage::max() const {
    float result = -std::numeric_limits<float>::max();
    for (const auto& layer : layers())
        result = std::max(result, layer->max());
    return result;
}

std::optional<QVariantMap> MOImage::renderOptions() const {
    std::lock_guard guard(m_lock);
    return m_renderOptions;
}

// Given keys overwrite and the others stay: {a: 1, b: 2} merged with {b: 3} gives {a: 1, b: 3}.
// Merging an empty map still turns "none" into an empty set of options.
void MOImage::mergeRenderOptions(const QVariantMap& options) {
    std::lock_guard guard(m_lock);
    if (!m_renderOptions)
        m_renderOptions.emplace();
    for (auto it = options.cbegin(); it != options.cend(); ++it)
        m_renderOptions->insert(it.key(), it.value());
}

void MOImage::setMutableRenderOptions(std::optional<QVariantMap> options) {
    std::lock_guard guard(m_lock);
    m_renderOptions = std::move(options);
}

// Returns a copy of the list, so a caller can walk it without the lock while the pointers keep the
// layers alive. The layers themselves are the image's own, so changes made through the copy show
// in the image.
MOImage::LayerList MOImage::layers() const {
    std::lock_guard guard(m_lock);
    return m_layers;
}

// Links the layers before the list is swapped in, so whoever reads the new list finds the back
// links already set.
void MOImage::setLayers(LayerList layers) {
    for (const auto& layer : layers) {
        if (layer)
            layer->setImage(weak_from_this());
    }
    std::lock_guard guard(m_lock);
    // The old list moves into the parameter, which outlives the guard, so layers whose last
    // reference it holds are destroyed after the lock is released.
    m_layers.swap(layers);
}

void MOImage::appendLayer(const std::shared_ptr<MOLayer>& layer) {
    if (!layer)
        return;
    layer->setImage(weak_from_this());
    std::lock_guard guard(m_lock);
    m_layers.push_back(layer);
}

// A result of 0 has three meanings: the first layer is active, none is, or there are no layers.
// Check the list before using it as an index.
std::int64_t MOImage::activeLayerIndex() const {
    const auto list = layers();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i]->active())
            return static_cast<std::int64_t>(i);
    }
    return 0;
}

// An index that matches no layer, such as -1, leaves them all inactive; activeLayerIndex then
// reports 0 again.
void MOImage::setActiveLayerIndex(std::int64_t index) {
    const auto list = layers();
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i]->setActive(static_cast<std::int64_t>(i) == index);
}

// The index comes from a second snapshot taken inside activeLayerIndex, so the range check covers
// an empty list as well as one that changed between the two.
std::shared_ptr<MOLayer> MOImage::activeLayer() const {
    const auto list = layers();
    const std::int64_t index = activeLayerIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= list.size())
        return nullptr;
    return list[static_cast<std::size_t>(index)];
}

// Passing null or a layer outside this image deactivates every layer.
void MOImage::setActiveLayer(const std::shared_ptr<MOLayer>& layer) {
    for (const auto& each : layers())
        each->setActive(each == layer);
}

std::shared_ptr<MOLayer> MOImage::layerWithUUID(const QString& uuid) const {
    for (const auto& layer : layers()) {
        if (layer->uuid() == uuid)
            return layer;
    }
    return nullptr;
}

Expected<std::shared_ptr<MOLayer>> MOImage::newLayer(std::int64_t index, Size size, bool createPixelBuffer) {
    // Read before the insertion: layerType() asks the front layer, and a new layer at index 0
    // would answer for itself with a type not yet set. An image without layers gives 0, and the
    // new layer then gets no channels.
    const std::int64_t type = layerType();
    {
        std::lock_guard guard(m_lock);
        // An index equal to the count is allowed and appends.
        if (index < 0 || static_cast<std::size_t>(index) > m_layers.size())
            return fail(indexError(QStringLiteral("newLayer"), index, m_layers.size()));
    }
    auto layer = std::make_shared<MOLayer>();
    layer->setImage(weak_from_this());
    {
        std::lock_guard guard(m_lock);
        // Uses the index checked under an earlier hold of the lock, so it depends on the rule that
        // one thread changes an image at a time.
        m_layers.insert(m_layers.begin() + index, layer);
    }

    std::shared_ptr<PixelBuffer> buffer;
    if (createPixelBuffer) {
        buffer = std::make_shared<PixelBuffer>(truncatedSize(size.width), truncatedSize(size.height));
        buffer->filterUsingBlock([](float* p) { *p = noDataSample(); });
    }
    if (type == 1) {
        layer->appendChannel(MOChannel::initWithPixelBuffer(buffer));
    } else if (type == 2) {
        // Copied after the fill, so the three planes start with the same no-data samples but
        // separate storage, and writing one colour leaves the others alone. Without a requested
        // buffer all three channels hold null.
        const auto second = buffer ? buffer->copy() : nullptr;
        const auto third = second ? second->copy() : nullptr;
        layer->appendChannel(MOChannel::initWithPixelBuffer(buffer));
        layer->appendChannel(MOChannel::initWithPixelBuffer(second));
        layer->appendChannel(MOChannel::initWithPixelBuffer(third));
    }
    layer->setLayerType(type);
    // Gives "New Layer" for the first such layer, then "New Layer 2", and so on.
    layer->setName(uniqueLayerNameWithPrefix(QStringLiteral("New Layer")));
    // The frame keeps the fractional size while the buffers are truncated: a width of 10.5 has 10
    // samples per row. compositeInto truncates the frame the same way and scales the samples to
    // it.
    layer->setFrame(Rect::make(0, 0, size.width, size.height));
    return layer;
}

// The planes are copied without holding m_lock, so other readers of the image are not held up; the
// strong pointer keeps the original alive meanwhile.
Expected<std::shared_ptr<MOLayer>> MOImage::duplicateLayer(std::int64_t index) {
    std::shared_ptr<MOLayer> original;
    {
        std::lock_guard guard(m_lock);
        if (index < 0 || static_cast<std::size_t>(index) >= m_layers.size())
            return fail(indexError(QStringLiteral("duplicateLayer"), index, m_layers.size()));
        original = m_layers[static_cast<std::size_t>(index)];
    }
    auto duplicate = original->copy();
    duplicate->setImage(weak_from_this());
    duplicate->setUuid(newUUIDString());
    duplicate->setName(QStringLiteral("Copy of %1").arg(original->name()));
    {
        std::lock_guard guard(m_lock);
        // The list may have changed meanwhile: insert after the original wherever it is now.
        const auto it = std::find(m_layers.begin(), m_layers.end(), original);
        // Falls back to the end of the list when the original has been removed in the meantime.
        m_layers.insert(it == m_layers.end() ? m_layers.end() : it + 1, duplicate);
    }
    // Called outside the locked block because it takes m_lock itself through layers().
    setActiveLayer(duplicate);
    return duplicate;
}

Expected<void> MOImage::removeLayer(std::int64_t index) {
    // Locals are destroyed in reverse order, so this pointer must stay declared before the guard;
    // otherwise the last release of a layer and its planes could run under m_lock.
    std::shared_ptr<MOLayer> removed; // released after the lock
    std::lock_guard guard(m_lock);
    if (index < 0 || static_cast<std::size_t>(index) >= m_layers.size())
        return fail(indexError(QStringLiteral("removeLayer"), index, m_layers.size()));
    removed = m_layers[static_cast<std::size_t>(index)];
    m_layers.erase(m_layers.begin() + index);
    return {};
}

// Moving 0 to 2 in A, B, C, D gives B, C, A, D. The target may be at most count - 1, because the
// list is one shorter when the layer goes back in.
Expected<void> MOImage::moveLayer(std::int64_t fromIndex, std::int64_t toIndex) {
    std::lock_guard guard(m_lock);
    const auto count = static_cast<std::int64_t>(m_layers.size());
    if (fromIndex < 0 || fromIndex >= count)
        return fail(indexError(QStringLiteral("moveLayer"), fromIndex, m_layers.size()));
    if (toIndex < 0 || toIndex > count - 1)
        return fail(indexError(QStringLiteral("moveLayer"), toIndex, m_layers.size()));
    auto layer = m_layers[static_cast<std::size_t>(fromIndex)];
    m_layers.erase(m_layers.begin() + fromIndex);
    m_layers.insert(m_layers.begin() + toIndex, std::move(layer));
    return {};
}

bool MOImage::hasLayerWithName(const QString& name) const {
    for (const auto& layer : layers()) {
        if (layer->name() == name)
            return true;
    }
    return false;
}

// Gaps are filled: with "New Layer" and "New Layer 3" taken, the result is "New Layer 2". The loop
// ends because the number of layers is finite.
QString MOImage::uniqueLayerNameWithPrefix(const QString& prefix) const {
    if (!hasLayerWithName(prefix))
        return prefix;
    for (std::uint64_t n = 2;; ++n) {
        const QString candidate = QStringLiteral("%1 %2").arg(prefix).arg(n);
        if (!hasLayerWithName(candidate))
            return candidate;
    }
}

bool MOImage::lockData() const {
    bool any = false;
    for (const auto& layer : layers()) {
        for (const auto& channel : layer->channels()) {
            if (const auto buffer = channel->pixelBuffer())
                any = buffer->lockData() || any;
        }
    }
    return any;
}

// Walks the layers afresh and unlocks each buffer, whether or not its own lock succeeded. The
// layers and channels must stay the same between lockData and unlockData, or the calls no longer
// pair up.
void MOImage::unlockData() const {
    for (const auto& layer : layers()) {
        for (const auto& channel : layer->channels()) {
            if (const auto buffer = channel->pixelBuffer())
                buffer->unlockData();
        }
    }
}

// The size is a window starting at the canvas origin, not a scale: asking for 100 x 100 from a
// canvas of 400 x 400 crops the layers.
Expected<Bitmap> MOImage::newBitmapContext(Size size, bool isFlipped, float black, float white,
                                           bool isFloat) const {
    const std::uint64_t width = truncatedSize(size.width);
    const std::uint64_t height = truncatedSize(size.height);
    if (width == 0 || height == 0) {
        devlog::error(QStringLiteral("Image not created because it has zero dimensions"));
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("The image has no pixels to draw.")));
    }
    // Any type other than 1 gives RGB, including the 0 of an image without layers, which comes out
    // as a black bitmap.
    const auto colorSpace = layerType() == 1 ? Bitmap::ColorSpace::Gray : Bitmap::ColorSpace::RGB;
    auto bitmap = Bitmap::make(width, height, colorSpace,
                               isFloat ? Bitmap::Component::Float32 : Bitmap::Component::UInt8);
    if (!bitmap) {
        devlog::error(QStringLiteral("Image not created because context creation failed"));
        return fail(bitmap.error());
    }
    compositeInto(*bitmap, isFlipped, black, white);
    return bitmap;
}

// Prepares the layers on the calling thread, then draws the rows in bands. Every band writes its
// own bitmap rows and otherwise only reads the shared layer list.
void MOImage::compositeInto(Bitmap& out, bool isFlipped, float black, float white) const {
    const std::uint64_t width = out.width();
    const std::uint64_t height = out.height();
    const bool gray = out.colorSpace() == Bitmap::ColorSpace::Gray;
    const std::uint64_t components = out.componentsPerPixel();

    // The layers to draw, bottom first (layer 0 is drawn last, on top).
    const Normalization normalization(black, white);
    std::vector<DrawnLayer> drawn;
    std::uint64_t window = 0; // the most layer columns one row needs
    const auto list = layers();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const MOLayer& layer = **it;
        if (!layer.visible())
            continue;
        const Rect frame = layer.frame();
        const std::uint64_t layerWidth = truncatedSize(frame.size.width);
        const std::uint64_t layerHeight = truncatedSize(frame.size.height);
        auto rows = LayerRows::make(layer, layerWidth, layerHeight, normalization);
        if (!rows)
            continue; // logged by LayerRows; the rest is still drawn
        DrawnLayer d;
        d.rows = std::move(*rows);
        d.placement = placementOf(frame, layerWidth, layerHeight, width, height);
        d.mode = blendModeFromNumber(layer.blendMode());
        d.opacity = static_cast<float>(layer.opacity());
        // One maximum over all layers lets a band allocate its row buffers once and reuse them for
        // each layer.
        window = std::max(window, d.placement.columnCount);
        drawn.push_back(std::move(d));
    }

    // Row by row, in parallel bands: each destination row starts black, takes every layer that
    // covers it, and is then stored (8-bit bitmaps through a float row of the band).
    const std::size_t bands = pixelbuffer_detail::bandCount(width * height, height);
    pixelbuffer_detail::runBands(height, bands, [&](std::uint64_t first, std::uint64_t end) {
        // Allocated inside the band, so no two threads share scratch memory.
        std::vector<float> layerRow(window * components);
        std::vector<float> gathered(width * components);
        std::vector<float> planes(gray ? 3 * window : 0);
        std::vector<float> floatRow(out.isFloat() ? 0 : width * components);
        for (std::uint64_t m = first; m < end; ++m) {
            // m is the bitmap row and y the canvas row it shows: flipped at height 100, bitmap row
            // 0 takes canvas row 99. Placements are tested against y, storage uses m.
            const std::uint64_t y = isFlipped ? height - 1 - m : m;
            // Float bitmaps are blended in place; for 8-bit ones the band's float row keeps full
            // precision until all layers are blended, so rounding happens once.
            float* destination = out.isFloat() ? out.floatRow(m) : floatRow.data();
            std::fill(destination, destination + width * components, 0.0f);
            for (const DrawnLayer& d : drawn) {
                const Placement& p = d.placement;
                // Must come before layerRow, whose clamp would otherwise stretch the layer's edge
                // rows over canvas rows outside its frame.
                if (y < p.rowBegin || y >= p.rowEnd || p.columnBegin >= p.columnEnd)
                    continue;
                const std::uint64_t r = p.layerRow(y);
                if (gray)
                    d.rows->grayRow(r, p.firstColumn, p.columnCount, layerRow.data(), planes.data());
                else
                    d.rows->rgbRow(r, p.firstColumn, p.columnCount, layerRow.data());
                const std::uint64_t n = p.columnEnd - p.columnBegin;
                const float* source = layerRow.data();
                // layerRow holds columnCount layer pixels, but the blend needs one pixel per
                // destination column, so the table spreads them out, repeating a column where
                // needed. A direct placement already lines up and is used as it is.
                if (!p.direct) {
                    for (std::uint64_t i = 0; i < n; ++i) {
                        for (std::uint64_t c = 0; c < components; ++c)
                            gathered[i * components + c] = layerRow[p.columns[i] * components + c];
                    }
                    source = gathered.data();
                }
                float* target = destination + p.columnBegin * components;
                if (gray)
                    blendGrayRow(d.mode, source, target, n, d.opacity);
                else
                    blendRGBRow(d.mode, source, target, n, d.opacity);
            }
            if (!out.isFloat()) {
                std::uint8_t* bytes = out.byteRow(m);
                for (std::uint64_t i = 0; i < width * components; ++i) {
                    const float v = destination[i];
                    // Limits the value to 0 to 1: 1.2 becomes 1 and -0.1 becomes 0. The comparison
                    // v > 0 is false for NaN, so NaN is stored as black too.
                    bytes[i] = normalizedToByte(v > 0 ? (v < 1 ? v : 1.0f) : 0.0f);
                }
                if (!gray) {
                    for (std::uint64_t i = 0; i < width; ++i)
                        bytes[4 * i + 3] = 0; // the skipped component
                }
            }
        }
    });
}

Expected<QImage> MOImage::newImage(Size size) const {
    // Draws flipped, so row 0 of the result shows the highest canvas row.
    auto bitmap = newBitmapContext(size, true, min(), max(), false);
    if (!bitmap)
        return fail(bitmap.error());
    QImage image = bitmap->toQImage();
    if (image.isNull()) {
        devlog::error(QStringLiteral("Image not created because context creation failed"));
        return fail(Error::cocoa(Error::fileReadTooLarge,
                                 QStringLiteral("There is not enough memory for the image.")));
    }
    return image;
}

// Only this image's lock is taken, as nobody else can see the result yet. The layers are copied
// after the lock is released, and appendLayer links each copy to the new image.
std::shared_ptr<MOImage> MOImage::copy() const {
    auto result = init();
    {
        std::lock_guard guard(m_lock);
        result->m_imageDocument = m_imageDocument;
        result->m_uuid = m_uuid;
        result->m_imageType = m_imageType;
        result->m_adjustments = m_adjustments;
        result->m_properties = m_properties; // the property objects are shared
    }
    result->setCanvasWidth(canvasWidth());
    result->setCanvasHeight(canvasHeight());
    result->setSaturation(saturation());
    result->setPixelAspectRatio(pixelAspectRatio());
    for (const auto& layer : layers())
        result->appendLayer(layer->copy());
    return result;
}

QString MOImage::description() const {
    QStringList parts;
    for (const auto& layer : layers())
        parts.append(layer->description());
    // All values go in through a single arg call, so a "%1" inside a layer's text is not mistaken
    // for a placeholder, as it could be with chained calls.
    return QStringLiteral("{ uuid:'%1'; canvasSize:%2; min:%3; max:%4; layers:%5 }")
        .arg(uuid(), stringFromSize(canvasSize()), QString::asprintf("%f", min()),
             QString::asprintf("%f", max()),
             QStringLiteral("{ ") + parts.join(QStringLiteral(", ")) + QStringLiteral(" }"));
}

// The comparison is exact and case-sensitive: "MasterDark" matches, "masterdark" and an empty type
// do not.
bool IsCalibrationImageType(const QString& type) {
    static const QStringList types = {QStringLiteral("MasterBias"), QStringLiteral("MasterDark"),
                                      QStringLiteral("MasterFlat"), QStringLiteral("Bias"),
                                      QStringLiteral("Dark"),       QStringLiteral("Flat")};
    return types.contains(type);
}

} // namespace nl
