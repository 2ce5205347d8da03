#pragma once

// The histogram of one channel as the histogram pane draws it: equal bins over [low, high], the
// upper bound included (the last bin also counts samples equal to `high`, so the brightest value
// of 8-bit data, a saturated sample or a float maximum of 1.0 is not dropped), with the channel it
// was built from and the colour of its curve. The range and bin rule the pane uses for a set of
// channels is here too.
//
// Main thread (the channel's statistics are read and kept on first use).

#include "image/Histogram.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <QColor>

namespace nl {
class MOChannel;
} // namespace nl

namespace nl::canvas {

// The range and bin count of the histograms of some channels for a view `width` points wide:
// low = the smallest floor of their minimum, high = the largest ceiling of their maximum, bins =
// the width truncated, capped at high − low when every channel holds whole numbers only (integer
// data never gets bins narrower than one unit). `integral` records that last condition.
struct HistogramRange {
    float low = 0;
    float high = 0;
    std::uint64_t bins = 0;
    bool integral = false;

    // high > low, both finite: there is something to count.
    bool isEmpty() const;
    // The bin count for a new width under the same rule.
    std::uint64_t binsForWidth(double width) const;

    // Without channels (or with channels that hold no numbers) the range is empty.
    static HistogramRange ofChannels(const std::vector<std::shared_ptr<MOChannel>>& channels, double width);
};

// The minimum, maximum and whole-number flag of a channel from its statistics (made over the
// channel's buffer when no statistics class is installed). False without a buffer.
bool channelExtremes(MOChannel& channel, float& min, float& max, bool& integral);

class ChannelHistogram : public Histogram {
public:
    // The histogram of the channel's buffer in `bins` equal bins over [low, high]; null without a
    // buffer, for 0 bins, or when the buffer has no storage.
    static std::shared_ptr<ChannelHistogram> initWithChannel(std::shared_ptr<MOChannel> channel,
                                                             std::uint64_t bins, float low, float high);

    const std::shared_ptr<MOChannel>& channel() const { return m_channel; }

    // By the layer type of the channel's layer: RGB (2) gives red, green or blue for the channel's
    // place 0, 1 or 2; gray (1) and below give gray; anything else (another type, another place,
    // or a channel no longer in a layer) gives no colour (an invalid QColor). Alpha 0.75.
    QColor color() const;

private:
    std::shared_ptr<MOChannel> m_channel;
};

} // namespace nl::canvas
