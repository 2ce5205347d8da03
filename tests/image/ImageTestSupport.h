#pragma once

// Helpers of the image-model tests: buffers filled from lists, and a plain statistics class that
// channels can use while the analysis library is not linked.

#include "image/MOChannel.h"
#include "image/PixelBuffer.h"
#include "image/PixelBufferStatisticsProtocol.h"
#include "image/SampleValues.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

namespace nl::test {

// A width × height buffer at `frame` origin holding the values row by row.
inline std::shared_ptr<PixelBuffer> bufferWith(std::uint64_t width, std::uint64_t height,
                                               const std::vector<float>& values, double x = 0, double y = 0) {
    auto buffer = std::make_shared<PixelBuffer>(
        Rect::make(x, y, static_cast<double>(width), static_cast<double>(height)));
    std::size_t i = 0;
    buffer->mutableDataUsingBlock(
        [&](std::int64_t, std::int64_t, float* p) { *p = i < values.size() ? values[i++] : 0; });
    return buffer;
}

// A buffer whose every sample is `value`.
inline std::shared_ptr<PixelBuffer> constantBuffer(std::uint64_t width, std::uint64_t height, float value,
                                                   double x = 0, double y = 0) {
    auto buffer = std::make_shared<PixelBuffer>(
        Rect::make(x, y, static_cast<double>(width), static_cast<double>(height)));
    buffer->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* p) { *p = value; });
    return buffer;
}

// Minimum and maximum of the valid samples, computed the obvious way; records the options it
// was made with. Everything else reads 0.
class ReferenceStatistics : public PixelBufferStatisticsProtocol {
public:
    ReferenceStatistics(const std::shared_ptr<PixelBuffer>& buffer,
                        const PixelBufferStatisticsOptions& options)
        : options(options) {
        if (!buffer)
            return;
        buffer->dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) {
            if (!isValidSample(*p))
                return;
            lowest = std::min(lowest, *p);
            highest = std::max(highest, *p);
        });
    }
    static PixelBufferStatisticsClass factory(std::vector<PixelBufferStatisticsOptions>* made = nullptr) {
        return
            [made](const std::shared_ptr<PixelBuffer>& buffer, const PixelBufferStatisticsOptions& options) {
                if (made)
                    made->push_back(options);
                return std::make_shared<ReferenceStatistics>(buffer, options);
            };
    }

    float npix() override { return 0; }
    float min() override { return lowest; }
    float max() override { return highest; }
    float sum() override { return 0; }
    float mean() override { return 0; }
    float stdev() override { return 0; }
    bool isint() override { return false; }
    float median() override { return 0; }
    float mediansigma() override { return 0; }
    float mad() override { return 0; }
    float hmedian() override { return 0; }
    float hmediansigma() override { return 0; }
    float hmad() override { return 0; }
    float hfd() override { return 0; }
    std::int32_t nhfd() override { return 0; }

    PixelBufferStatisticsOptions options;
    float lowest = std::numeric_limits<float>::max();
    float highest = -std::numeric_limits<float>::max();
};

// Installs a statistics class for one test and removes it afterwards.
class ScopedStatisticsClass {
public:
    explicit ScopedStatisticsClass(PixelBufferStatisticsClass statisticsClass) {
        MOChannel::setStatisticsClass(std::move(statisticsClass));
    }
    ~ScopedStatisticsClass() { MOChannel::setStatisticsClass({}); }
};

} // namespace nl::test
