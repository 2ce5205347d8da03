#pragma once

// MOLayer: one layer of an in-memory image — a gray plane (type 1, one channel) or an RGB triple
// (type 2, three channels red, green, blue) placed in the canvas by its frame, with a blend mode,
// an opacity and visibility, lock and active flags. It maps its samples into a bitmap between a
// black and a white level (newLayerImage), which compositing draws.
//
// Ownership: an image owns its layers, a layer its channels; the link to the image is weak.
// Make layers with std::make_shared so that appendChannel() can link channels back.
// Threads: every accessor may be called from any thread (object-valued fields are read and
// written whole under a short lock); the channel list is changed by one thread at a time.

#include "foundation/math/Geometry.h"
#include "image/Bitmap.h"
#include "platform/Error.h"
#include "platform/UnfairLock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace nl {

class MOChannel;
class MOImage;

class MOLayer : public std::enable_shared_from_this<MOLayer> {
public:
    using ChannelList = std::vector<std::shared_ptr<MOChannel>>;

    // A new UUID, blend mode 0, opacity 1.0, no channels, empty user info; not visible, not
    // locked, not active, type 0, zero frame, no name.
    MOLayer();
    MOLayer(const MOLayer&) = delete;
    MOLayer& operator=(const MOLayer&) = delete;

    // 1 for type 1 (gray), 3 for type 2 (RGB), 0 otherwise.
    static std::int64_t numberOfChannelsForLayerType(std::int64_t layerType);

    bool visible() const { return m_visible.load(std::memory_order_relaxed); }
    void setVisible(bool visible) { m_visible.store(visible, std::memory_order_relaxed); }
    bool locked() const { return m_locked.load(std::memory_order_relaxed); }
    void setLocked(bool locked) { m_locked.store(locked, std::memory_order_relaxed); }
    bool active() const { return m_active.load(std::memory_order_relaxed); }
    void setActive(bool active) { m_active.store(active, std::memory_order_relaxed); }
    // A stored blend-mode number (BlendModes.h).
    std::int16_t blendMode() const { return m_blendMode.load(std::memory_order_relaxed); }
    void setBlendMode(std::int16_t mode) { m_blendMode.store(mode, std::memory_order_relaxed); }
    std::int64_t layerType() const { return m_layerType.load(std::memory_order_relaxed); }
    void setLayerType(std::int64_t type) { m_layerType.store(type, std::memory_order_relaxed); }
    double opacity() const { return m_opacity.load(std::memory_order_relaxed); }
    void setOpacity(double opacity) { m_opacity.store(opacity, std::memory_order_relaxed); }

    std::shared_ptr<MOImage> image() const;
    void setImage(const std::weak_ptr<MOImage>& image);
    QString uuid() const;
    void setUuid(const QString& uuid);
    QString name() const;
    void setName(const QString& name);
    Rect frame() const;
    void setFrame(const Rect& frame);

    ChannelList channels() const;
    void setChannels(ChannelList channels);
    // Appends the channel and points its layer link at this layer.
    void appendChannel(const std::shared_ptr<MOChannel>& channel);
    // The channels whose isVisible() is true, in order.
    ChannelList visibleChannels() const;

    QVariantMap userInfo() const;
    void setUserInfo(const QVariantMap& userInfo);
    void setUserInfoObject(const QVariant& value, const QString& key);
    void resetUserInfo();

    // The smallest min and the largest max of all channels' statistics (visible or not; asking
    // computes them). 0 and 65535 when no channel has statistics.
    float min() const;
    float max() const;
    // The position in the image's layers; -1 without an image.
    std::int64_t sequence() const;

    // The layer's samples mapped into a bitmap of the given size (callers pass the frame size):
    // gray layers into a gray bitmap, RGB layers into an RGB one (invisible channels 0), with
    // (v − black) / (white − black) clamped to 0 … 1 (float) or 0 … 255 (8-bit). Buffer row 0
    // is bitmap row 0. Fails, with a log line, on a zero size, a wrong channel count, a missing
    // buffer or when memory runs out.
    [[nodiscard]] Expected<Bitmap> newLayerImage(Size size, float black, float white, bool isFloat) const;

    // A deep copy with the same uuid, fields, image link and user info; channels copied and
    // linked to the copy.
    std::shared_ptr<MOLayer> copy() const;
    // "{ uuid:'%@'; name:'%@'; frame:%@; channels:%@ }"
    QString description() const;

private:
    mutable UnfairLock m_lock;
    std::atomic<bool> m_visible{false};
    std::atomic<bool> m_locked{false};
    std::atomic<bool> m_active{false};
    std::atomic<std::int16_t> m_blendMode{0};
    std::atomic<std::int64_t> m_layerType{0};
    std::atomic<double> m_opacity{1.0};
    std::weak_ptr<MOImage> m_image;
    QString m_uuid;
    QString m_name;
    ChannelList m_channels;
    QVariantMap m_userInfo;
    Rect m_frame;
};

// The text form of rectangles and sizes in descriptions: "{{x, y}, {w, h}}" and "{w, h}".
QString stringFromRect(const Rect& rect);
QString stringFromSize(const Size& size);

} // namespace nl
