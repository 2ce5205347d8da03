/*
 * Holds one plane of pixels together with its lazily made statistics, user info and a weak link to
 * its layer. Size, saturation, aspect ratio, position and name are not stored: they are looked up
 * through the layer, and partly its image, at each call, with fallback values when the link is
 * gone. Changing the buffer marks the channel modified, which drops the cached statistics so that
 * the next request makes new ones. One lock guards the stored members apart from the atomic
 * modified flag, and methods that take it must not be called while it is held.
 */
#include "image/MOChannel.h"

#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/SampleValues.h"

#include <cmath>
#include <mutex>

namespace nl {

namespace {

// A function-local static is built on first use, so the lock exists even when another file's
// static initialiser calls in early.
UnfairLock& statisticsClassLock() {
    static UnfairLock lock;
    return lock;
}

// Callers hold statisticsClassLock() while they use the returned reference.
PixelBufferStatisticsClass& statisticsClassStorage() {
    static PixelBufferStatisticsClass statisticsClass;
    return statisticsClass;
}

} // namespace

MOChannel::MOChannel() = default;

// Going through the setter means a new channel starts out modified, even with a null buffer.
MOChannel::MOChannel(std::shared_ptr<PixelBuffer> pixelBuffer) {
    setPixelBuffer(std::move(pixelBuffer));
}

// Returns a copy, so the caller can run the factory without holding the class lock.
PixelBufferStatisticsClass MOChannel::statisticsClass() {
    std::lock_guard guard(statisticsClassLock());
    return statisticsClassStorage();
}

void MOChannel::setStatisticsClass(PixelBufferStatisticsClass statisticsClass) {
    std::lock_guard guard(statisticsClassLock());
    statisticsClassStorage() = std::move(statisticsClass);
}

std::shared_ptr<PixelBuffer> MOChannel::pixelBuffer() const {
    std::lock_guard guard(m_lock);
    return m_pixelBuffer;
}

void MOChannel::setPixelBuffer(std::shared_ptr<PixelBuffer> pixelBuffer) {
    {
        // The inner scope ends the lock before setModified(), which takes the same lock and would
        // otherwise block on it.
        std::lock_guard guard(m_lock);
        m_pixelBuffer = std::move(pixelBuffer);
    }
    setModified(true);
}

// Clearing the flag keeps the cached statistics; only setting it discards them. Relaxed order is
// enough because the flag publishes no other data.
void MOChannel::setModified(bool modified) {
    m_modified.store(modified, std::memory_order_relaxed);
    if (modified) {
        std::shared_ptr<PixelBufferStatisticsProtocol> dropped;
        std::lock_guard guard(m_lock);
        dropped.swap(m_stats); // released after the lock
    }
}

std::shared_ptr<PixelBufferStatisticsProtocol> MOChannel::stats() {
    std::shared_ptr<PixelBuffer> buffer;
    {
        // The lock covers just the cache check and the buffer fetch, since layer() below takes it
        // again.
        std::lock_guard guard(m_lock);
        if (m_stats)
            return m_stats;
        buffer = m_pixelBuffer;
    }
    const PixelBufferStatisticsClass statisticsClass = MOChannel::statisticsClass();
    // Nothing is cached here, so statistics become available as soon as a class is set.
    if (!statisticsClass)
        return nullptr;
    PixelBufferStatisticsOptions options;
    // Only an image has a saturation level. A channel outside one reads 0 from saturation(), and
    // passing that on would drop every positive sample from its statistics, which are kept until
    // the channel changes: such a channel is measured without a level.
    const auto owner = layer();
    const auto image = owner ? owner->image() : nullptr;
    const float level = image ? image->saturation() : kAbsentSample;
    if (level != kAbsentSample) // NaN differs too
        options.saturation = level;
    // Made outside the lock; when two threads race, the last one stored wins.
    auto made = statisticsClass(buffer, options);
    std::lock_guard guard(m_lock);
    m_stats = made;
    return made;
}

// Replaces the cache without touching the modified flag. Passing null makes the next stats() call
// compute them again.
void MOChannel::setStats(std::shared_ptr<PixelBufferStatisticsProtocol> stats) {
    std::lock_guard guard(m_lock);
    m_stats = std::move(stats);
}

// Null once the layer has been destroyed, because the weak link does not keep it alive.
std::shared_ptr<MOLayer> MOChannel::layer() const {
    std::lock_guard guard(m_lock);
    return m_layer.lock();
}

void MOChannel::setLayer(const std::weak_ptr<MOLayer>& layer) {
    std::lock_guard guard(m_lock);
    m_layer = layer;
}

QVariantMap MOChannel::userInfo() const {
    std::lock_guard guard(m_lock);
    return m_userInfo;
}

void MOChannel::setUserInfo(const QVariantMap& userInfo) {
    std::lock_guard guard(m_lock);
    m_userInfo = userInfo;
}

void MOChannel::setUserInfoObject(const QVariant& value, const QString& key) {
    std::lock_guard guard(m_lock);
    QVariantMap info = m_userInfo;
    // An invalid QVariant removes the key, while a valid variant holding a null value is stored.
    if (value.isValid())
        info.insert(key, value);
    else
        info.remove(key);
    m_userInfo = info;
}

void MOChannel::resetUserInfo() {
    setUserInfo({});
}

QString MOChannel::pixelDataHash() const {
    std::lock_guard guard(m_lock);
    return m_pixelDataHash;
}

void MOChannel::setPixelDataHash(const QString& hash) {
    std::lock_guard guard(m_lock);
    m_pixelDataHash = hash;
}

// Taken from the layer's frame, not from the buffer, so the two can differ. The clamp comes before
// the unsigned cast: a width of -3 gives 0 instead of wrapping to a huge number.
std::uint64_t MOChannel::width() const {
    const auto owner = layer();
    return owner ? static_cast<std::uint64_t>(
                       std::max<std::int64_t>(0, pixelbuffer_detail::truncate(owner->frame().size.width)))
                 : 0;
}

std::uint64_t MOChannel::height() const {
    const auto owner = layer();
    return owner ? static_cast<std::uint64_t>(
                       std::max<std::int64_t>(0, pixelbuffer_detail::truncate(owner->frame().size.height)))
                 : 0;
}

Size MOChannel::size() const {
    return Size{static_cast<double>(width()), static_cast<double>(height())};
}

float MOChannel::saturation() const {
    const auto owner = layer();
    const auto image = owner ? owner->image() : nullptr;
    return image ? image->saturation() : 0.0f;
}

double MOChannel::pixelAspectRatio() const {
    const auto owner = layer();
    const auto image = owner ? owner->image() : nullptr;
    return image ? image->pixelAspectRatio() : 0.0;
}

// Finds the channel by identity in its layer's list. The result is -1 without a layer, and also
// for a copy that has the layer link but was never added to the list.
std::int64_t MOChannel::sequence() const {
    const auto owner = layer();
    if (!owner)
        return -1;
    const auto channels = owner->channels();
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (channels[i].get() == this)
            return static_cast<std::int64_t>(i);
    }
    return -1;
}

QString MOChannel::name() const {
    const auto owner = layer();
    // Gray is decided first, since the single channel of a gray layer has sequence 0 and would
    // otherwise be named Red.
    if (owner && owner->layerType() == 1)
        return QStringLiteral("Gray");
    switch (sequence()) {
    case 0:
        return QStringLiteral("Red");
    case 1:
        return QStringLiteral("Green");
    case 2:
        return QStringLiteral("Blue");
    default:
        return {};
    }
}

// The buffer is copied before the lock is taken, because pixelBuffer() locks too. The copy starts
// out modified, without statistics or pixel data hash.
std::shared_ptr<MOChannel> MOChannel::copy() const {
    const auto buffer = pixelBuffer();
    auto result = std::make_shared<MOChannel>(buffer ? buffer->copy() : nullptr);
    std::lock_guard guard(m_lock);
    // The new channel's members are written without its own lock, as no other thread can know it
    // yet.
    result->m_layer = m_layer;
    result->setVisible(isVisible());
    result->m_userInfo = m_userInfo;
    return result;
}

QString MOChannel::description() const {
    const auto buffer = pixelBuffer();
    return QStringLiteral("{ width:%1; height:%2; visible:%3; pixelbuffer:%4 }")
        .arg(width())
        .arg(height())
        .arg(isVisible() ? 1 : 0)
        .arg(buffer ? buffer->description() : QStringLiteral("(null)"));
}

} // namespace nl
