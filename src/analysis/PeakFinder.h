#pragma once

// PeakFinder: the stars of one gray plane. It models the sky background on the compute context
// (64-pixel cell levels, smoothed and interpolated into a local background that follows a
// nebula: see peakfinder_detail::SkyModel), subtracts it, keeps only samples at least `fbkgd`
// times the noise where they lie above it (the rest become invalid), collects local maxima, labels
// the connected objects of what is left and keeps at most one peak per object, brightest first,
// no two closer than `dlim`. Faint stars the threshold leaves too few samples of are kept by the
// samples around their peak and by their smoothed peak, and hot pixels are taken out of the
// stars they sit on (see liftedSigma, smoothedShare and spikeRatio). The centroid finder refines
// the peaks; the half-flux diameter statistics measure them.
//
// Peaks are plane indices (column, row) with integer coordinates, not canvas positions: add the
// plane's frame origin to place them in the canvas.
//
// The noise is 1.4826 × the median absolute deviation of the valid samples of the background-
// subtracted plane (a strided subsample of at least 2^20 samples), or 0.5·√background when that
// is 0. Where a nebula's photons make the noise larger (or the sky's smaller) by more than a tenth,
// what is left of the plane is weighed by the noise over the noise there, so that the threshold
// and the processed plane's samples are in units of that noise everywhere.
//
// A search observes the thread's current Progress: a cancelled search gives the cancellation
// error (3072), on which callers stay silent. A finder is used by one thread at a time.

#include "analysis/PixelBufferStatistics.h"
#include "analysis/Points.h"
#include "analysis/StructureDetector.h"
#include "foundation/math/Geometry.h"
#include "image/PixelBuffer.h"
#include "platform/Error.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace nl {

// What a search may hand out besides its peaks; each pointer is optional.
struct PeakFinderOutputs {
    // Background removed, thresholded; then the lifted core of every star found that fits within
    // 5 samples of its peak (the samples from liftedSigma × noise up that fall from the peak) is
    // written into it, below the threshold, for the centroid finder to weigh.
    std::shared_ptr<PixelBuffer>* processed = nullptr;
    // The objects of the mask, with those cores' samples given to their stars' objects when the
    // processed plane is asked for too.
    std::shared_ptr<StructureDetector>* structureDetector = nullptr;
    std::vector<Point>* allPeaks = nullptr;     // every candidate, brightest first
    std::vector<std::uint8_t>* bmask = nullptr; // 1 where the processed plane > 0
    double* noise = nullptr;                    // the pixel noise; the threshold is fbkgd times it
};

class PeakFinder {
public:
    using Outputs = PeakFinderOutputs;

    // A sharp faint star may leave only its peak (or its peak and one more sample) above the
    // threshold, as a hot pixel does; the search keeps it when at least three of the four samples
    // beside the peak stand this many noise units above the background, and then writes the
    // samples around the peak that do so into the processed plane too, below the threshold.
    static constexpr double liftedSigma = 3.0;

    // A wider faint star whose peak lies near the threshold often has no sample at it: noise
    // scatters the few samples about its peak to either side. The search also looks at the plane
    // smoothed with a 3 × 3 binomial kernel, whose noise is 3/8 of the pixel noise: a sample below
    // the threshold that no neighbour exceeds is a star's peak when its smoothed value reaches this
    // share of the threshold (18.7 noise units of the smoothed plane at the default threshold) and
    // three of its four side neighbours are lifted as above. A star of width 3.5 samples keeps
    // about 0.8 of its peak height in the smoothed plane, one of 4.5 samples 0.88, a sharp one of
    // 2.5 samples 0.67: of wide stars whose peaks stand 9 to 10 noise units high most are found
    // this way, and some of 8 to 9; a hot pixel, whose neighbours are sky, never is.
    static constexpr double smoothedShare = 0.70;

    // A sample more than this many times the geometric mean of the samples on either side of it,
    // across and along, is a hot pixel or a cosmic-ray hit, not a star: it is taken out of a star's
    // object (see peakfinder_detail::loneSpike).
    static constexpr double spikeRatio = 5.0;

    // Two stars whose samples above the threshold touch are told apart when the fainter peak stands
    // this many noise units above the lowest samples between them (and well above in proportion:
    // see the search's rule for touching stars); each is then centred on its own samples.
    static constexpr double touchingDipSigma = 5.0;

    PeakFinder() = default;
    explicit PeakFinder(std::shared_ptr<PixelBuffer> plane) : m_pixelBuffer(std::move(plane)) {}
    PeakFinder(std::shared_ptr<PixelBuffer> plane, std::shared_ptr<PixelBufferStatistics> stats)
        : m_pixelBuffer(std::move(plane)), m_stats(std::move(stats)) {}

    double fbkgd() const { return m_fbkgd; }
    void setFbkgd(double value) { m_fbkgd = value; }
    double dlim() const { return m_dlim; }
    void setDlim(double value) { m_dlim = value; }
    double fframe() const { return m_fframe; }
    void setFframe(double value) { m_fframe = value; }
    std::uint64_t limit() const { return m_limit; }
    void setLimit(std::uint64_t value) { m_limit = value; }
    const std::shared_ptr<PixelBuffer>& pixelBuffer() const { return m_pixelBuffer; }
    void setPixelBuffer(std::shared_ptr<PixelBuffer> plane) { m_pixelBuffer = std::move(plane); }
    const std::shared_ptr<PixelBufferStatistics>& stats() const { return m_stats; }
    void setStats(std::shared_ptr<PixelBufferStatistics> stats) { m_stats = std::move(stats); }

    // The kept peaks, brightest first. Degenerate planes (no valid sample, constant, no
    // background cell) give no peaks and no error. Fails with the cancellation error, or when the
    // objects could not be labelled.
    [[nodiscard]] Expected<Points> peaks(const Outputs& outputs = {});

    // The worker: the search rectangle `frame` is in plane indices.
    [[nodiscard]] static Expected<Points> findPeaks(const PixelBuffer& plane, PixelBufferStatistics& stats,
                                                    const Rect& frame, double fbkgd, float dlim,
                                                    std::uint64_t maxnpeaks, const Outputs& outputs = {});

    // The part of the search after the background: candidates, objects and reduction over a plane
    // whose background pixels are invalid and whose star pixels are positive. Also the test seam.
    [[nodiscard]] static Expected<Points> peaksInProcessedPlane(const PixelBuffer& processed,
                                                                const Rect& frame, float dlim,
                                                                std::uint64_t maxnpeaks,
                                                                const Outputs& outputs = {});

    // The candidates of a processed plane in row order (indices row·width + column): valid
    // samples not below any valid neighbour with at least two valid neighbours, one of them beside
    // (not diagonal to) the sample, within the rectangle and never on the outermost rows and
    // columns.
    static std::vector<std::uint32_t> collectCandidates(const PixelBuffer& processed, const Rect& frame);

private:
    double m_fbkgd = 10.0;
    double m_dlim = 2.0;
    double m_fframe = 1.0;
    std::uint64_t m_limit = 500;
    std::shared_ptr<PixelBuffer> m_pixelBuffer;
    std::shared_ptr<PixelBufferStatistics> m_stats;
};

} // namespace nl
