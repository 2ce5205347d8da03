#pragma once

// CentroidFinder: turns integer star peaks into sub-pixel star positions, the intensity-weighted
// centre of the pixels within a radius of the peak that belong to the peak's own object (when
// the finder has the plane's object labels), refined up to three times about the new centre, with
// an error estimate and the star's summed signal.
//
// Coordinates: peaks from the peak finder are plane indices; findCentroidsFromPeaks() adds the
// plane's frame origin, and every other position here (centres, masks, results) is a canvas
// position, the coordinates of the plane's frame (sample centres on integers).
//
// A finder is used by one thread at a time; it locks its plane while it measures.

#include "analysis/PeakFinder.h"
#include "analysis/Points.h"
#include "analysis/StructureDetector.h"
#include "foundation/math/Geometry.h"
#include "image/PixelBuffer.h"
#include "platform/Error.h"

#include <memory>
#include <optional>

namespace nl {

class CentroidFinder {
public:
    struct Centroid {
        Point centroid;
        Point error;
        float npix = 0; // weight of the last mask
        float sum = 0;  // signal under the last mask
    };

    explicit CentroidFinder(std::shared_ptr<PixelBuffer> plane,
                            std::shared_ptr<StructureDetector> detector = {})
        : m_pixelBuffer(std::move(plane)), m_structureDetector(std::move(detector)) {}

    const std::shared_ptr<PixelBuffer>& pixelBuffer() const { return m_pixelBuffer; }
    void setPixelBuffer(std::shared_ptr<PixelBuffer> plane) { m_pixelBuffer = std::move(plane); }
    const std::shared_ptr<StructureDetector>& structureDetector() const { return m_structureDetector; }
    void setStructureDetector(std::shared_ptr<StructureDetector> detector) {
        m_structureDetector = std::move(detector);
    }

    // Asks the peak finder for its peaks and measures them on its processed plane, each sample
    // weighing by how far it stands above the detection threshold, or, for a star whose lifted
    // core the search wrote into that plane (its samples from the peak finder's liftedSigma times
    // the noise up, falling from the peak, when they lie within 5 samples of it), above that
    // level. Nothing (and no error) when there are no peaks; the peak finder's error
    // (cancellation, say) otherwise.
    [[nodiscard]] static Expected<std::optional<Points>> findCentroidsWithPeakFinder(PeakFinder& finder,
                                                                                     double r1);

    // The centroids of peak-finder peaks (plane indices), ordered by summed signal, largest
    // first; peaks that cannot be measured are left out. `bkg` is taken from every sample's
    // weight; a star with samples below `bkg` under its first mask weighs from `faintBkg` instead
    // when that is lower (on the peak finder's plane: a faint star kept by the samples around its
    // peak, which stand below the threshold and would otherwise weigh less than nothing).
    Points findCentroidsFromPeaks(const Points& peaks, double r1, float bkg = 0) const {
        return findCentroidsFromPeaks(peaks, r1, bkg, bkg);
    }
    Points findCentroidsFromPeaks(const Points& peaks, double r1, float bkg, float faintBkg) const;

    // The centroid of the star at `peak` (a canvas position), background and threshold applied to
    // the samples; nothing when the peak lies in no object or no weight remains. The masks of the
    // refining passes keep to the peak's object when a centre falls on a pixel of none. With
    // `faintBkg` as above.
    std::optional<Centroid> findCentroid(Point peak, double r1, float bkg, float threshold) const {
        return findCentroid(peak, r1, bkg, threshold, bkg);
    }
    std::optional<Centroid> findCentroid(Point peak, double r1, float bkg, float threshold, float faintBkg) const;

    // The disc of radius r1 around `center` (canvas position) as a weight mask, restricted to the
    // object of the pixel holding the centre when the finder has labels; when that pixel belongs
    // to no object, to the object `fallback` (no weight at all when that is −1 too).
    std::shared_ptr<PixelBuffer> pixelBufferMask(Point center, double r1) const;
    std::shared_ptr<PixelBuffer> pixelBufferMask(Point center, double r1, std::int64_t fallback) const;

    // The weighted centre of the samples v ≥ threshold under the mask, weights (v − bkg)·m, and
    // its error (the weighted spread over the square root of the rows and columns used).
    // Nothing when plane and mask do not overlap or no weight remains.
    static std::optional<std::pair<Point, Point>>
    findCentroid(const PixelBuffer& plane, const PixelBuffer& mask, float bkg, float threshold);

private:
    std::int64_t objectAt(Point canvas) const;
    // Whether a valid sample of the plane under the mask's weight stands below `level`.
    bool holdsSampleBelow(const PixelBuffer& mask, float level) const;

    std::shared_ptr<PixelBuffer> m_pixelBuffer;
    std::shared_ptr<StructureDetector> m_structureDetector;
};

} // namespace nl
