#pragma once

// BinnedSampleCensus: what a reader that bins whole-number samples learns about the binned plane
// while it makes it. Each binned value is the mean of a block of b × b valid whole numbers, S / b²
// with S the block's sum; S is exact in float and so is the plane's value a function of S alone.
// The counts of every S therefore tell the plane's minimum, maximum, histogram and whatever else
// depends only on its values (the automatic display stretch), and a texel's display value can be
// looked up by its S instead of being computed per texel.
//
// The FITS reader makes one for a plane of whole-number 16-bit samples binned by 2 or 3 and hands
// it to the caller that asked for the binning in the user info of the plane's channel (kUserInfoKey),
// naming the buffer it describes; whoever changes the buffer must drop it. A plain value.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <QMetaType>

namespace nl {

class PixelBuffer;

struct BinnedSampleCensus {
    static constexpr const char* kUserInfoKey = "binnedSampleCensus";

    std::int64_t blockSamples = 1; // b²
    std::int64_t firstSum = 0;     // the block sum counted in counts[0]
    // counts[k]: the binned values whose block sum is firstSum + k; the first and the last are
    // not 0 (empty for an empty plane).
    std::vector<std::uint32_t> counts;
    std::weak_ptr<const PixelBuffer> buffer; // the plane described

    // The binned value of block sum firstSum + k, as the reader computed it.
    float value(std::size_t k) const { return float(firstSum + std::int64_t(k)) / float(blockSamples); }
    // The index k of a binned value of this plane (its block sum less firstSum): exact for the
    // values of sums below 2^23 in magnitude, which the reader keeps to.
    std::int64_t indexOf(float v) const {
        return std::int64_t(std::nearbyint(double(v) * double(blockSamples))) - firstSum;
    }
};

} // namespace nl

Q_DECLARE_METATYPE(std::shared_ptr<const nl::BinnedSampleCensus>)
