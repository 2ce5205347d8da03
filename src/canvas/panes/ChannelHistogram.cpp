#include "canvas/panes/ChannelHistogram.h"

#include "analysis/PixelBufferStatistics.h"
#include "image/MOChannel.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nl::canvas {

bool HistogramRange::isEmpty() const {
    return !(std::isfinite(low) && std::isfinite(high) && high > low);
}

std::uint64_t HistogramRange::binsForWidth(double width) const {
    double bins = std::isfinite(width) && width > 0 ? width : 0;
    if (integral)
        bins = std::min(bins, double(high) - double(low));
    return bins > 0 ? std::uint64_t(bins) : 0;
}

bool channelExtremes(MOChannel& channel, float& min, float& max, bool& integral) {
    auto stats = channel.stats();
    if (!stats) {
        const auto buffer = channel.pixelBuffer();
        if (!buffer)
            return false;
        // No statistics class installed: measure here and keep nothing on the channel.
        stats = std::make_shared<PixelBufferStatistics>(buffer, PixelBufferStatisticsOptions{});
    }
    min = stats->min();
    max = stats->max();
    integral = stats->isint();
    return true;
}

HistogramRange HistogramRange::ofChannels(const std::vector<std::shared_ptr<MOChannel>>& channels,
                                          double width) {
    HistogramRange range;
    range.low = std::numeric_limits<float>::max();
    range.high = -std::numeric_limits<float>::max();
    bool integral = !channels.empty();
    for (const auto& channel : channels) {
        float min = 0;
        float max = 0;
        bool whole = false;
        if (!channel || !channelExtremes(*channel, min, max, whole)) {
            integral = false;
            continue;
        }
        range.low = std::min(range.low, std::floor(min));
        range.high = std::max(range.high, std::ceil(max));
        integral = integral && whole;
    }
    range.integral = integral;
    range.bins = range.isEmpty() ? 0 : range.binsForWidth(width);
    return range;
}

std::shared_ptr<ChannelHistogram> ChannelHistogram::initWithChannel(std::shared_ptr<MOChannel> channel,
                                                                    std::uint64_t bins, float low,
                                                                    float high) {
    if (!channel)
        return nullptr;
    const auto buffer = channel->pixelBuffer();
    if (!buffer)
        return nullptr;
    auto histogram = std::make_shared<ChannelHistogram>();
    if (!histogram->countPixelBuffer(*buffer, bins, low, high, true))
        return nullptr;
    histogram->m_channel = std::move(channel);
    return histogram;
}

QColor ChannelHistogram::color() const {
    const auto layer = m_channel ? m_channel->layer() : nullptr;
    if (!layer)
        return {};
    QColor colour;
    const std::int64_t type = layer->layerType();
    if (type == 2) {
        switch (m_channel->sequence()) {
        case 0:
            colour = QColor(255, 69, 58);
            break;
        case 1:
            colour = QColor(50, 215, 75);
            break;
        case 2:
            colour = QColor(10, 132, 255);
            break;
        default:
            return {};
        }
    } else if (type < 2) {
        colour = QColor(152, 152, 157);
    } else {
        return {};
    }
    colour.setAlphaF(0.75f);
    return colour;
}

} // namespace nl::canvas
