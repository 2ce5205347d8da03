#pragma once

// The background step of the peak finder, kept apart from the search so that the search over an
// already processed plane can be used and tested on its own. Internal to the analysis library.

#include "analysis/PixelBufferStatistics.h"
#include "image/PixelBuffer.h"
#include "platform/Error.h"

#include <memory>
#include <vector>

namespace nl {
class SurfaceFit;
}

namespace nl::peakfinder_detail {

struct RemovedBackground {
    // The plane with the background model subtracted and every sample below fbkgd × noise, and
    // every solitary sample, made invalid. Null when the plane has no background cell.
    std::shared_ptr<PixelBuffer> processed;
    double noise = 0; // the pixel noise the threshold was set from
};

// Fails when a compute pass fails.
[[nodiscard]] Expected<RemovedBackground> removeBackground(const PixelBuffer& plane,
                                                           PixelBufferStatistics& stats, double fbkgd);

// The plane (locked by the caller) with `model` subtracted from every valid sample, every sample
// below `threshold` and then every valid sample without a valid neighbour made the no-data
// pattern (other invalid samples stay as they are), written into a new plane of the same frame
// in one pass of row bands. Null when the memory cannot be had.
std::shared_ptr<PixelBuffer> thresholdedPlane(const PixelBuffer& plane, const SurfaceFit& model, float threshold);

} // namespace nl::peakfinder_detail
