#pragma once

// PixelBufferStatistics: the statistics of one PixelBuffer plane, computed lazily on the CPU —
// count, extremes, sum, mean, standard deviation, whether all samples are whole numbers, median
// with its spread, median absolute deviation, and a histogram median with its histogram MAD (a
// flat plane's histogram median is its one level, with no spread).
// Each set of values is computed the first time one of its values is read and kept; the object
// describes the buffer as it was then. Statistics can be limited to a rectangle, to samples not
// above a saturation level, or to a weighted mask. Only valid samples (magnitude at most 2^97)
// ever count.
//
// Ownership: holds its buffer weakly (when the buffer has gone every computation fails) and its
// mask strongly. The application installs statisticsClass() as the channels' statistics class.
// Threads: any thread; the object serialises its own computations.
//
// The order statistics (median, MAD) work on a sample list of the valid samples, made once, as do
// the standard deviation and the histogram median and MAD of a masked plane; those three of a
// plane without a mask read the plane in place in parallel bands (a histogram per band, sums of
// squares row by row) and make no list.
//
// The half-flux diameter set (hfd, nhfd) runs a star search (PeakFinder) on the plane, measures
// every peak inside the bounds (MeasureHalfFluxDiameter, in parallel) and keeps the median: once
// per statistics object.

#include "foundation/math/Geometry.h"
#include "image/PixelBuffer.h"
#include "image/PixelBufferStatisticsProtocol.h"
#include "image/SampleValues.h"
#include "platform/Error.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace nl {

class PixelBufferStatistics final : public PixelBufferStatisticsProtocol {
public:
    // The sets of values and their bits in bitmask().
    enum Set : std::uint32_t {
        BASIC = 2,    // npix, min, max, sum, mean, isint
        MEDIAN = 4,   // median, mediansigma
        MAD = 8,      // mad
        HMEDIAN = 16, // hmedian, hmediansigma
        HMAD = 32,    // hmad
        STDEV = 64,   // stdev
        HFD = 128,    // hfd, nhfd
    };

    // Empty statistics without a buffer.
    PixelBufferStatistics();
    // The whole buffer (bounds = its frame, (0, 0, width, height) for a plane at the canvas
    // origin), no saturation level.
    explicit PixelBufferStatistics(const std::shared_ptr<PixelBuffer>& buffer);
    // The samples inside `bounds` (canvas coordinates) that are not above `saturation`. A mask
    // is made when the level is below 2^97 and some sample exceeds it, or when the bounds are
    // not the buffer's frame.
    PixelBufferStatistics(const std::shared_ptr<PixelBuffer>& buffer, const Rect& bounds,
                          float saturation = kAbsentSample);
    // Options "bounds" (default: the buffer's frame) and "saturation" (default: none).
    PixelBufferStatistics(const std::shared_ptr<PixelBuffer>& buffer,
                          const PixelBufferStatisticsOptions& options);
    // The samples where the mask's weight is not 0, weighted by it; bounds = the mask's frame;
    // the level is only stored.
    PixelBufferStatistics(const std::shared_ptr<PixelBuffer>& buffer, std::shared_ptr<PixelBuffer> mask,
                          float saturation = kAbsentSample);

    // The factory to install with MOChannel::setStatisticsClass().
    static PixelBufferStatisticsClass statisticsClass();

    // Computes the requested sets not yet computed (BASIC always first). False when the buffer
    // has gone or no sample counts; the values then keep their start values.
    bool initStatistics(std::uint32_t sets);
    std::uint32_t bitmask() const;

    std::shared_ptr<PixelBuffer> pixelBuffer() const { return m_pixelBuffer.lock(); }
    Rect bounds() const { return m_bounds; }
    float saturation() const { return m_saturation; }
    std::shared_ptr<PixelBuffer> mask() const { return m_mask; }

    float npix() override;
    float min() override;
    float max() override;
    float sum() override;
    float mean() override;
    float stdev() override;
    // Valid once BASIC has run; false before. Computes nothing.
    bool isint() override;
    float median() override;
    float mediansigma() override;
    float mad() override;
    float hmedian() override;
    float hmediansigma() override;
    float hmad() override;
    float hfd() override;
    std::int32_t nhfd() override;

    // The median half-flux diameter of the stars of the plane inside the bounds; 0 without
    // peaks (the count is then left as it was). The error of a failed star search.
    [[nodiscard]] Expected<float> computeHFD(std::int32_t* count);

private:
    template <typename T>
    T read(std::uint32_t set, const T& value);
    bool initStatisticsLocked(std::uint32_t sets);
    void computeBasic();
    void computeBasicWithMask(const PixelBuffer& buffer);
    // The sample list, made on first use; false when memory ran out.
    bool makeSampleList(const PixelBuffer& buffer);

    // Recursive: the star search of the HFD set reads this object's own basic values.
    mutable std::recursive_mutex m_mutex;
    std::weak_ptr<PixelBuffer> m_pixelBuffer;
    Rect m_bounds;
    float m_saturation = kAbsentSample;
    std::shared_ptr<PixelBuffer> m_mask;
    std::vector<float> m_pixels;
    bool m_pixelsMade = false;
    std::uint32_t m_bitmask = 0;

    float m_npix = 0;
    float m_min = 0;
    float m_max = 0;
    float m_sum = 0;
    float m_mean = 0;
    float m_stdev = 0;
    bool m_isint = false;
    float m_median = 0;
    float m_mediansigma = 0;
    float m_mad = 0;
    float m_hmedian = 0;
    float m_hmediansigma = 0;
    bool m_hmediansigmaMade = false; // the spread is made when first asked for
    bool m_hmedianFromPlane = false; // the median came from the plane, not the sample list
    float m_hmad = 0;
    float m_hfd = 0;
    std::int32_t m_nhfd = 0;
};

} // namespace nl
