#pragma once

// MOChannel: one colour plane of a layer. It owns its PixelBuffer, makes its statistics on
// first request through the process-wide statistics class, and carries a visibility flag, a
// modified flag and free-form user info of other subsystems.
//
// Ownership: a layer owns its channels strongly; the channel's link to its layer is weak.
// Threads: every accessor may be called from any thread (object-valued fields are read and
// written whole under a short lock); a channel is normally built on one thread and then shared.

#include "image/PixelBufferStatisticsProtocol.h"
#include "platform/UnfairLock.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace nl {

class MOLayer;
class PixelBuffer;

class MOChannel {
public:
    // Visible, not modified, empty user info, no buffer.
    MOChannel();
    // The same with the buffer set, so the channel is marked modified.
    explicit MOChannel(std::shared_ptr<PixelBuffer> pixelBuffer);
    static std::shared_ptr<MOChannel> initWithPixelBuffer(std::shared_ptr<PixelBuffer> pixelBuffer) {
        return std::make_shared<MOChannel>(std::move(pixelBuffer));
    }
    MOChannel(const MOChannel&) = delete;
    MOChannel& operator=(const MOChannel&) = delete;

    // The process-wide statistics class; unset until the application installs it, and then
    // channels get no statistics.
    static PixelBufferStatisticsClass statisticsClass();
    static void setStatisticsClass(PixelBufferStatisticsClass statisticsClass);

    std::shared_ptr<PixelBuffer> pixelBuffer() const;
    // Stores the buffer and marks the channel modified (dropping its statistics).
    void setPixelBuffer(std::shared_ptr<PixelBuffer> pixelBuffer);

    bool modified() const { return m_modified.load(std::memory_order_relaxed); }
    // Setting it drops the kept statistics, so the next request recomputes them.
    void setModified(bool modified);

    // The statistics of the buffer, made on first request with the statistics class (options:
    // "saturation" when the channel belongs to an image that has a level; a channel outside an
    // image is measured without one); null without a statistics class.
    std::shared_ptr<PixelBufferStatisticsProtocol> stats();
    void setStats(std::shared_ptr<PixelBufferStatisticsProtocol> stats);

    std::shared_ptr<MOLayer> layer() const;
    void setLayer(const std::weak_ptr<MOLayer>& layer);

    bool isVisible() const { return m_visible.load(std::memory_order_relaxed); }
    void setVisible(bool visible) { m_visible.store(visible, std::memory_order_relaxed); }

    QVariantMap userInfo() const;
    void setUserInfo(const QVariantMap& userInfo);
    // Sets one key; an invalid (null) value removes it.
    void setUserInfoObject(const QVariant& value, const QString& key);
    void resetUserInfo();

    QString pixelDataHash() const;
    void setPixelDataHash(const QString& hash);

    // The owning layer's frame size, truncated (not the buffer's); 0 without a layer.
    std::uint64_t width() const;
    std::uint64_t height() const;
    // (width, height) as doubles.
    Size size() const;
    // The owning image's saturation level and pixel aspect ratio; 0 without a layer or image.
    float saturation() const;
    double pixelAspectRatio() const;

    // "Gray" in a gray layer; "Red", "Green" or "Blue" by position in an RGB layer; empty when
    // the channel has no such position.
    QString name() const;
    // The position in the layer's channels; -1 when the channel is not in a layer.
    std::int64_t sequence() const;

    // A deep copy: the buffer copied, the same layer link, visibility and user info; marked
    // modified, without statistics or digest.
    std::shared_ptr<MOChannel> copy() const;
    // "{ width:%lu; height:%lu; visible:%d; pixelbuffer:%@ }"
    QString description() const;

private:
    mutable UnfairLock m_lock;
    std::atomic<bool> m_modified{false};
    std::atomic<bool> m_visible{true};
    std::shared_ptr<PixelBuffer> m_pixelBuffer;
    std::shared_ptr<PixelBufferStatisticsProtocol> m_stats;
    std::weak_ptr<MOLayer> m_layer;
    QVariantMap m_userInfo;
    QString m_pixelDataHash;
};

} // namespace nl
