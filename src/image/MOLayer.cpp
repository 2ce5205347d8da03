/*
 * Keeps the state of one image layer, renders its samples into a bitmap and writes rectangles and
 * sizes as text. Object-valued fields are read and written whole under m_lock. Methods that walk
 * the channels first take a copy of the list through channels(), so no channel method runs while
 * the lock is held. Rendering goes from LayerRows, which delivers normalised rows, through an
 * optional float scratch row into the Bitmap.
 */
#include "image/MOLayer.h"

#include "image/LayerRows.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "image/SizeText.h"
#include "platform/DeveloperLog.h"

#include <cmath>
#include <limits>
#include <mutex>

#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <QUuid>

namespace nl {

namespace {

// Gives the shortest text that reads back as the same double, so 0.1 prints as 0.1 and not as a
// long run of digits.
QString number(double v) {
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

// Drops the fraction and turns negatives and NaN into 0: 99.9 gives 99 and -5 gives 0.
std::uint64_t truncatedSize(double v) {
    const std::int64_t t = pixelbuffer_detail::truncate(v);
    return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

} // namespace

QString stringFromRect(const Rect& rect) {
    return QStringLiteral("{{%1, %2}, {%3, %4}}")
        .arg(number(rect.origin.x), number(rect.origin.y), number(rect.size.width), number(rect.size.height));
}

QString stringFromSize(const Size& size) {
    return QStringLiteral("{%1, %2}").arg(number(size.width), number(size.height));
}

// Reads the form that stringFromSize() writes, with free white space: {640, 480} gives 640 by 480.
// A missing brace, a third number or text that is no number gives nullopt; negative numbers are
// accepted.
std::optional<Size> sizeFromString(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*\{\s*([^,{}\s]+)\s*,\s*([^,{}\s]+)\s*\}\s*$)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    bool okWidth = false, okHeight = false;
    const double width = match.captured(1).toDouble(&okWidth);
    const double height = match.captured(2).toDouble(&okHeight);
    if (!okWidth || !okHeight || !std::isfinite(width) || !std::isfinite(height))
        return std::nullopt;
    return Size{width, height};
}

MOLayer::MOLayer() : m_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()) {}

std::int64_t MOLayer::numberOfChannelsForLayerType(std::int64_t layerType) {
    switch (layerType) {
    case 1:
        return 1;
    case 2:
        return 3;
    default:
        return 0;
    }
}

// The weak link is turned into an owning pointer, so the image stays alive while the caller holds
// the result; it is null once the image is gone.
std::shared_ptr<MOImage> MOLayer::image() const {
    std::lock_guard guard(m_lock);
    return m_image.lock();
}

void MOLayer::setImage(const std::weak_ptr<MOImage>& image) {
    std::lock_guard guard(m_lock);
    m_image = image;
}

QString MOLayer::uuid() const {
    std::lock_guard guard(m_lock);
    return m_uuid;
}

void MOLayer::setUuid(const QString& uuid) {
    std::lock_guard guard(m_lock);
    m_uuid = uuid;
}

QString MOLayer::name() const {
    std::lock_guard guard(m_lock);
    return m_name;
}

void MOLayer::setName(const QString& name) {
    std::lock_guard guard(m_lock);
    m_name = name;
}

Rect MOLayer::frame() const {
    std::lock_guard guard(m_lock);
    return m_frame;
}

void MOLayer::setFrame(const Rect& frame) {
    std::lock_guard guard(m_lock);
    m_frame = frame;
}

MOLayer::ChannelList MOLayer::channels() const {
    std::lock_guard guard(m_lock);
    return m_channels;
}

// Unlike appendChannel(), this leaves the layer links of the channels as they are.
void MOLayer::setChannels(ChannelList channels) {
    std::lock_guard guard(m_lock);
    m_channels.swap(channels); // the old list is released after the lock
}

void MOLayer::appendChannel(const std::shared_ptr<MOChannel>& channel) {
    if (!channel)
        return;
    // weak_from_this() gives an empty link unless a shared_ptr already owns this layer, so this
    // must not be called from the constructor. The link is set before m_lock is taken, which keeps
    // channel code out of the locked section.
    channel->setLayer(weak_from_this());
    std::lock_guard guard(m_lock);
    m_channels.push_back(channel);
}

MOLayer::ChannelList MOLayer::visibleChannels() const {
    ChannelList result;
    for (const auto& channel : channels()) {
        if (channel->isVisible())
            result.push_back(channel);
    }
    return result;
}

QVariantMap MOLayer::userInfo() const {
    std::lock_guard guard(m_lock);
    return m_userInfo;
}

void MOLayer::setUserInfo(const QVariantMap& userInfo) {
    std::lock_guard guard(m_lock);
    m_userInfo = userInfo;
}

// An invalid QVariant removes the key; a valid one adds or replaces it. The whole change happens
// under one lock, so two callers setting different keys don't lose each other's entry.
void MOLayer::setUserInfoObject(const QVariant& value, const QString& key) {
    std::lock_guard guard(m_lock);
    QVariantMap info = m_userInfo;
    if (value.isValid())
        info.insert(key, value);
    else
        info.remove(key);
    m_userInfo = info;
}

void MOLayer::resetUserInfo() {
    setUserInfo({});
}

float MOLayer::min() const {
    // The start value doubles as the mark for no statistics found; it is turned into 0 at the end.
    constexpr float start = std::numeric_limits<float>::max();
    float result = start;
    for (const auto& channel : channels()) {
        if (const auto stats = channel->stats())
            result = std::min(result, stats->min());
    }
    return result == start ? 0.0f : result;
}

float MOLayer::max() const {
    // The lowest float is the negated max(); numeric_limits::min() is the smallest positive normal
    // value and would hide negative maxima.
    constexpr float start = -std::numeric_limits<float>::max();
    float result = start;
    for (const auto& channel : channels()) {
        if (const auto stats = channel->stats())
            result = std::max(result, stats->max());
    }
    return result == start ? 65535.0f : result;
}

// Compares addresses, not uuids, so a copy() that still links to the image but is not in its list
// gives -1.
std::int64_t MOLayer::sequence() const {
    const auto owner = image();
    if (!owner)
        return -1;
    const auto layers = owner->layers();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].get() == this)
            return static_cast<std::int64_t>(i);
    }
    return -1;
}

Expected<Bitmap> MOLayer::newLayerImage(Size size, float black, float white, bool isFloat) const {
    const std::uint64_t w = truncatedSize(size.width);
    const std::uint64_t h = truncatedSize(size.height);
    auto rows = LayerRows::make(*this, w, h, Normalization(black, white));
    if (!rows)
        return fail(rows.error());
    const LayerRows& source = **rows;
    const auto colorSpace = source.isRGB() ? Bitmap::ColorSpace::RGB : Bitmap::ColorSpace::Gray;
    auto bitmap =
        Bitmap::make(w, h, colorSpace, isFloat ? Bitmap::Component::Float32 : Bitmap::Component::UInt8);
    if (!bitmap) {
        devlog::error(QStringLiteral("Layer image not created because context creation failed"));
        return fail(bitmap.error());
    }
    // Float bitmaps are written in place. 8-bit ones need this scratch row of floats, reused for
    // each row, because LayerRows delivers floats.
    std::vector<float> row(isFloat ? 0 : w * bitmap->componentsPerPixel());
    for (std::uint64_t y = 0; y < h; ++y) {
        float* out = isFloat ? bitmap->floatRow(y) : row.data();
        if (source.isRGB())
            source.rgbRow(y, 0, w, out);
        else
            source.planeRow(0, y, 0, w, out);
        if (!isFloat) {
            std::uint8_t* bytes = bitmap->byteRow(y);
            const std::uint64_t components = w * bitmap->componentsPerPixel();
            // Samples arrive already normalised, so 0.5 becomes 128 (127.5 + 0.5, truncated).
            for (std::uint64_t i = 0; i < components; ++i)
                bytes[i] = normalizedToByte(out[i]);
            // Has to follow the conversion loop, which writes the fourth byte of each pixel as
            // well.
            if (source.isRGB()) {
                for (std::uint64_t i = 0; i < w; ++i)
                    bytes[4 * i + 3] = 0; // the skipped component
            }
        } else if (source.isRGB()) {
            for (std::uint64_t i = 0; i < w; ++i)
                out[4 * i + 3] = 0.0f;
        }
    }
    return bitmap;
}

std::shared_ptr<MOLayer> MOLayer::copy() const {
    auto result = std::make_shared<MOLayer>();
    {
        // Only the source is locked: no other thread can know the new layer yet. The atomic fields
        // follow outside the lock through their accessors.
        std::lock_guard guard(m_lock);
        result->m_uuid = m_uuid;
        result->m_name = m_name;
        result->m_frame = m_frame;
        result->m_userInfo = m_userInfo;
        result->m_image = m_image;
    }
    result->setLayerType(layerType());
    result->setVisible(visible());
    result->setLocked(locked());
    result->setActive(active());
    result->setBlendMode(blendMode());
    result->setOpacity(opacity());
    for (const auto& channel : channels())
        result->appendChannel(channel->copy());
    return result;
}

QString MOLayer::description() const {
    QStringList parts;
    for (const auto& channel : channels())
        parts.append(channel->description());
    // The four-argument arg() replaces all markers in one pass, so a layer name that contains %3
    // is printed as it is.
    return QStringLiteral("{ uuid:'%1'; name:'%2'; frame:%3; channels:%4 }")
        .arg(uuid(), name(), stringFromRect(frame()),
             QStringLiteral("{ ") + parts.join(QStringLiteral(", ")) + QStringLiteral(" }"));
}

} // namespace nl
