#pragma once

// The statistics of one pixel plane as the image model sees them: the protocol that channels
// use to make and read their statistics, the options they pass, and the "statistics class" (a
// factory) that the application installs. The image library declares only the protocol; the
// implementation lives in the analysis library (PixelBufferStatistics).
//
// Statistics objects compute groups of values on first read and keep them; each implementation
// states which threads may call it.

#include "foundation/math/Geometry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace nl {

class PixelBuffer;

// What a statistics object measures: "bounds" (default: the buffer's frame) and "saturation"
// (default: none, 2^97).
struct PixelBufferStatisticsOptions {
    std::optional<Rect> bounds;
    std::optional<double> saturation;
};

class PixelBufferStatisticsProtocol {
public:
    virtual ~PixelBufferStatisticsProtocol() = default;

    // Number of samples (or sum of mask weights), extremes, sum, mean, standard deviation.
    virtual float npix() = 0;
    virtual float min() = 0;
    virtual float max() = 0;
    virtual float sum() = 0;
    virtual float mean() = 0;
    virtual float stdev() = 0;
    // Whether every sample taken is an integer (valid once the basic values have been read).
    virtual bool isint() = 0;
    virtual float median() = 0;
    virtual float mediansigma() = 0;
    virtual float mad() = 0;
    virtual float hmedian() = 0;
    virtual float hmediansigma() = 0;
    virtual float hmad() = 0;
    // Median half-flux diameter of the stars found, and their number.
    virtual float hfd() = 0;
    virtual std::int32_t nhfd() = 0;
};

// The statistics class: makes new statistics of a buffer (which may be null) with options.
// Nothing is computed until a value is read.
using PixelBufferStatisticsClass = std::function<std::shared_ptr<PixelBufferStatisticsProtocol>(
    const std::shared_ptr<PixelBuffer>& buffer, const PixelBufferStatisticsOptions& options)>;

} // namespace nl
