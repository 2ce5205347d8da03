#include "analysis/CentroidFinder.h"

#include "analysis/PixelBufferStatistics.h"
#include "analysis/PixelMasks.h"
#include "image/SampleValues.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace nl {

std::int64_t CentroidFinder::objectAt(Point canvas) const {
    if (!m_structureDetector || !m_pixelBuffer)
        return -1;
    // The pixel that holds the point: sample centres lie on integers.
    const auto x = static_cast<std::int64_t>(std::floor(canvas.x + 0.5)) - m_pixelBuffer->x0();
    const auto y = static_cast<std::int64_t>(std::floor(canvas.y + 0.5)) - m_pixelBuffer->y0();
    return m_structureDetector->objectAtXY(x, y);
}

std::shared_ptr<PixelBuffer> CentroidFinder::pixelBufferMask(Point center, double r1) const {
    return pixelBufferMask(center, r1, -1);
}

std::shared_ptr<PixelBuffer> CentroidFinder::pixelBufferMask(Point center, double r1,
                                                             std::int64_t fallback) const {
    auto mask = pixel_masks::initMaskWithPixelBuffer(*m_pixelBuffer, center, 0, r1);
    if (!m_structureDetector)
        return mask;
    const std::int64_t atCenter = objectAt(center);
    const std::int64_t own = atCenter >= 0 ? atCenter : fallback;
    const std::int64_t dx = m_pixelBuffer->x0();
    const std::int64_t dy = m_pixelBuffer->y0();
    mask->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* m) {
        if (own < 0) {
            *m = 0;
            return;
        }
        const std::int64_t label = m_structureDetector->objectAtXY(x - dx, y - dy);
        if (label >= 0 && label != own)
            *m = 0;
    });
    return mask;
}

std::optional<std::pair<Point, Point>>
CentroidFinder::findCentroid(const PixelBuffer& plane, const PixelBuffer& mask, float bkg, float threshold) {
    const PixelBuffer::Region region = PixelBuffer::sharedRegion(&plane, &mask);
    if (region.isEmpty())
        return std::nullopt;
    PixelBuffer::ReadLock planeLock(plane);
    PixelBuffer::ReadLock maskLock(mask);
    const float* p = plane.data(region.x, region.y);
    const float* m = mask.data(region.x, region.y);
    if (!p || !m)
        return std::nullopt;
    double sw = 0, swx = 0, swy = 0, swx2 = 0, swy2 = 0, sm = 0;
    std::vector<std::uint8_t> columnUsed(region.width, 0);
    std::uint64_t rowsUsed = 0;
    for (std::uint64_t j = 0; j < region.height; ++j) {
        const float* pr = p + j * plane.rowStride();
        const float* mr = m + j * mask.rowStride();
        const double y = static_cast<double>(region.y + static_cast<std::int64_t>(j));
        bool rowUsed = false;
        // Without branches: the samples at the threshold and the mask's edge would keep them
        // mispredicted. A sample left out adds 0.
        for (std::uint64_t i = 0; i < region.width; ++i) {
            const float weight = mr[i];
            const float v = pr[i];
            const bool used = weight > 0 && isValidSample(v) && v >= threshold;
            const double x = static_cast<double>(region.x + static_cast<std::int64_t>(i));
            const double w = used ? (static_cast<double>(v) - bkg) * weight : 0.0;
            sw += w;
            swx += w * x;
            swy += w * y;
            swx2 += w * x * x;
            swy2 += w * y * y;
            sm += used ? weight : 0.0f;
            rowUsed = rowUsed || used;
            columnUsed[i] |= used ? 1 : 0;
        }
        rowsUsed += rowUsed ? 1 : 0;
    }
    if (sm == 0 || sw == 0)
        return std::nullopt;
    const auto columnsUsed = static_cast<double>(std::count(columnUsed.begin(), columnUsed.end(), 1));
    const double cx = swx / sw;
    const double cy = swy / sw;
    // Rounding can leave a tiny negative variance for a one-pixel star: it is 0.
    const double vx = std::max(0.0, swx2 / sw - cx * cx);
    const double vy = std::max(0.0, swy2 / sw - cy * cy);
    const Point error{std::sqrt(vx) / std::sqrt(static_cast<double>(rowsUsed)),
                      std::sqrt(vy) / std::sqrt(columnsUsed)};
    return std::pair{Point{cx, cy}, error};
}

bool CentroidFinder::holdsSampleBelow(const PixelBuffer& mask, float level) const {
    const PixelBuffer::Region region = PixelBuffer::sharedRegion(m_pixelBuffer.get(), &mask);
    if (region.isEmpty())
        return false;
    PixelBuffer::ReadLock maskLock(mask);
    const float* p = m_pixelBuffer->data(region.x, region.y);
    const float* m = mask.data(region.x, region.y);
    if (!p || !m)
        return false;
    bool below = false;
    for (std::uint64_t j = 0; j < region.height; ++j) {
        const float* pr = p + j * m_pixelBuffer->rowStride();
        const float* mr = m + j * mask.rowStride();
        for (std::uint64_t i = 0; i < region.width; ++i)
            below = below || (mr[i] > 0 && isValidSample(pr[i]) && pr[i] < level);
    }
    return below;
}

std::optional<CentroidFinder::Centroid> CentroidFinder::findCentroid(Point peak, double r1, float bkg,
                                                                     float threshold, float faintBkg) const {
    if (!m_pixelBuffer)
        return std::nullopt;
    // A refined centre can fall on a pixel of no object (the hole of a defocused ring, an
    // invalid core): the mask then keeps to the object of the peak.
    const std::int64_t own = objectAt(peak);
    if (m_structureDetector && own < 0)
        return std::nullopt;
    Centroid result;
    result.centroid = peak;
    std::shared_ptr<PixelBuffer> mask;
    for (int pass = 0; pass < 3; ++pass) {
        mask = pixelBufferMask(result.centroid, r1, own);
        // The level the star's samples weigh from is settled on the first mask.
        if (pass == 0 && faintBkg < bkg && holdsSampleBelow(*mask, bkg))
            bkg = faintBkg;
        const auto found = findCentroid(*m_pixelBuffer, *mask, bkg, threshold);
        if (!found)
            return std::nullopt;
        const Point previous = result.centroid;
        result.centroid = found->first;
        result.error = found->second;
        if (std::hypot(result.centroid.x - previous.x, result.centroid.y - previous.y) < 0.05)
            break;
    }
    PixelBufferStatistics stats(m_pixelBuffer, mask);
    result.npix = stats.npix();
    result.sum = stats.sum();
    return result;
}

Points CentroidFinder::findCentroidsFromPeaks(const Points& peaks, double r1, float bkg, float faintBkg) const {
    if (!m_pixelBuffer)
        return Points();
    PixelBuffer::ReadLock lock(*m_pixelBuffer);
    const auto x0 = static_cast<double>(m_pixelBuffer->x0());
    const auto y0 = static_cast<double>(m_pixelBuffer->y0());
    // The peaks are measured in parallel, each into its own slot, and gathered in peak order.
    const std::size_t n = peaks.count();
    std::vector<std::optional<Centroid>> measured(n);
    dispatch::concurrentPerform(n, [&](std::size_t i) {
        const Point peak = peaks.points()[i];
        measured[i] = findCentroid(Point{peak.x + x0, peak.y + y0}, r1, bkg, 0, faintBkg);
    });
    std::vector<Centroid> found;
    found.reserve(n);
    for (const auto& c : measured)
        if (c)
            found.push_back(*c);
    std::stable_sort(found.begin(), found.end(),
                     [](const Centroid& a, const Centroid& b) { return a.sum > b.sum; });
    std::vector<Point> points;
    points.reserve(found.size());
    for (const Centroid& c : found)
        points.push_back(c.centroid);
    return Points(std::move(points));
}

Expected<std::optional<Points>> CentroidFinder::findCentroidsWithPeakFinder(PeakFinder& finder, double r1) {
    std::shared_ptr<PixelBuffer> processed;
    std::shared_ptr<StructureDetector> detector;
    double noise = 0;
    PeakFinder::Outputs outputs;
    outputs.processed = &processed;
    outputs.structureDetector = &detector;
    outputs.noise = &noise;
    auto peaks = finder.peaks(outputs);
    if (!peaks)
        return std::unexpected(peaks.error());
    if (peaks->count() == 0 || !processed)
        return std::optional<Points>();
    // Samples weigh by how far they stand above the detection threshold: a sample that noise
    // lifts over it or drops under it then moves the centre by a little, not by the whole
    // threshold's weight (which scattered faint stars' centres twice as much). A star whose
    // lifted core the search wrote has samples below the threshold: its samples weigh from the
    // level those had to reach, for the same reason (from the threshold they weighed less than
    // nothing and threw the centre pixels off, or out of the star). Weighing a faint star's whole
    // core rather than its few samples above the threshold scatters its centre less than half as
    // much.
    const auto threshold = static_cast<float>(finder.fbkgd() * noise);
    const auto lifted = static_cast<float>(PeakFinder::liftedSigma * noise);
    CentroidFinder centroids(processed, detector);
    return std::optional<Points>(centroids.findCentroidsFromPeaks(*peaks, r1, threshold, lifted));
}

} // namespace nl
