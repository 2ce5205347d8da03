#pragma once

// The background step of the peak finder, kept apart from the search so that the search over an
// already processed plane can be used and tested on its own. Internal to the analysis library.

#include "analysis/PeakFinder.h"
#include "analysis/PixelBufferStatistics.h"
#include "analysis/StructureDetector.h"
#include "image/PixelBuffer.h"
#include "image/SampleValues.h"
#include "platform/Error.h"
#include "platform/device/StoragePool.h"

#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <vector>

namespace nl {
class SurfaceFit;
}

namespace nl {
class NLCContext;
}

namespace nl::peakfinder_detail {

// Values given per 64-pixel cell (nx × ny, row after row, each standing for the cell's centre
// (64j + 32, 64i + 32)) at every sample centre (x + ½, y + ½): interpolated with Catmull-Rom cubics
// across the rows and then along them, and continued in straight lines beyond the outermost
// centres. row() and at() give the same values bit for bit.
class CellGrid {
public:
    static constexpr std::uint64_t kCell = 64;

    CellGrid() = default;
    CellGrid(std::vector<double> values, std::uint64_t nx, std::uint64_t ny);

    bool empty() const { return m_values.empty(); }
    const std::vector<double>& values() const { return m_values; }
    void row(std::uint64_t y, std::uint64_t width, double* out) const;
    double at(std::uint64_t x, std::uint64_t y) const;
    // The values of the w × h samples from (x0, y0), row after row (w at most 64).
    void box(std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h, double* out) const;
    // The values of row y at x0, x0 + step, … below width (step > 0).
    void samples(std::uint64_t y, std::uint64_t x0, std::uint64_t step, std::uint64_t width,
                 double* out) const;

private:
    double node(std::uint64_t column, std::uint64_t y) const;
    // What the grid holds of row y (nx + 4 values), which the samples of the row are made from.
    void rowLevels(std::uint64_t y, std::vector<double>& levels) const;

    std::vector<double> m_values;
    // The values with two columns and two rows more on each side, continuing them in straight lines.
    std::vector<double> m_extended;
    std::uint64_t m_nx = 0, m_ny = 0;
};

// The sky that the search subtracts, at sample centres (x + ½, y + ½) of the plane, and the weight
// of what is left there.
//
// The search's own model is the local background of the plane's 64-pixel cell levels: a cell
// without a level takes the mean of its neighbours that have one (growing inwards from them), a
// cell that stands out from the 3 × 3 cells around it (those within the grid) by more than three
// times their spread (1.4826 × their median absolute deviation about their median) takes their
// median, so that a bright star, a small galaxy or a defect does not lift its cell while the crest
// of a nebula's band stays, and the levels are interpolated as CellGrid does. It follows a nebula
// down to a scale of about two cells; on a flat sky it is the sky's level to a small part of the
// noise.
//
// The weight makes the noise of what is left the same everywhere: a nebula's photons make the
// noise over it larger than over the sky, and a threshold in units of the sky's noise would take
// their peaks for stars. With the noise of each cell's residuals (setCellNoise; clipped, so that
// a galaxy's body or a bright star's halo in the cell does not count as noise), the residual at a
// sample is weighed by the reference noise over the noise there (the median of the cells' noise over the
// 3 × 3 cells about each, less a tenth of the reference towards it so that a flat sky's cells,
// which scatter by a few per cent, weigh 1, and interpolated): the threshold then stands at about
// the same multiple of the noise wherever a star lies. Without it every weight is 1.
//
// A polynomial surface (SurfaceFit) makes a model too, of weight 1: its parameters held as 32-bit
// floats and evaluated in double, as the compute context's surface kernel evaluates it.
//
// row(), at() and weightAt() give the same values bit for bit. Immutable once made: any thread
// may read it.
class SkyModel {
public:
    static constexpr std::uint64_t kCell = CellGrid::kCell;
    // A cell's noise within this share of the reference is the reference's (weight 1).
    static constexpr double kNoiseTolerance = 0.1;

    SkyModel(const SurfaceFit& surface); // NOLINT(google-explicit-constructor): a surface is a sky

    // The local background of `cells` (nx × ny levels row after row, the no-data pattern where a
    // cell has none); nothing when no cell has a level.
    static std::optional<SkyModel> fromCells(const std::vector<float>& cells, std::uint64_t nx,
                                             std::uint64_t ny);

    // Weighs the residuals by `reference` over the noise of the cells (nx × ny of the model's
    // grid; 0 where a cell's is unknown, which then takes its neighbours'). Ignored for a surface,
    // or when no cell's noise is known.
    void setCellNoise(const std::vector<double>& noise, double reference);

    // Whether any weight is other than 1.
    bool weighted() const { return !m_weight.empty(); }
    // The model along row y, from column 0 to width − 1, and the weights there (with `weight`;
    // left alone when the model is not weighted).
    void row(std::uint64_t y, std::uint64_t width, double* sky, double* weight = nullptr) const;
    double at(std::uint64_t x, std::uint64_t y) const;
    double weightAt(std::uint64_t x, std::uint64_t y) const;
    // The model and the weights of the w × h samples from (x0, y0), row after row (w at most 64),
    // as at() and weightAt() give them, for less work.
    void box(std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h, double* sky,
             double* weight) const;
    // The model (not the weight) along row y at x0, x0 + step, … below width (step > 0).
    void samples(std::uint64_t y, std::uint64_t x0, std::uint64_t step, std::uint64_t width,
                 double* out) const;

    // The smoothed cell levels (nx × ny, row after row); empty for a surface.
    const std::vector<double>& levels() const { return m_sky.values(); }

private:
    SkyModel() = default;

    std::array<float, 10> m_parameters{}; // the surface's, when there is no grid
    std::uint64_t m_nx = 0, m_ny = 0;
    CellGrid m_sky;
    CellGrid m_weight; // empty: every weight is 1
};

struct RemovedBackground {
    // The plane with the background model subtracted and every sample below fbkgd × noise, and
    // every solitary sample, made invalid; then isolated faint stars kept and lone spikes taken
    // out (keepIsolatedStars). The
    // search may then add the lifted cores of the stars it found (addLiftedCores).
    // Null when the plane has no background cell.
    std::shared_ptr<PixelBuffer> processed;
    double noise = 0; // the pixel noise the threshold was set from
    // The object mask of `processed` (width × height bytes, row after row): 1 where a sample is
    // above 0. Empty when it could not be had; the search then makes it.
    device::StorageBlock mask;
    // Whether the mask is 1 at every valid sample of `processed` (it is when the threshold and
    // the lifted level are above 0: every sample kept is then above 0).
    bool maskHoldsValid = false;
    std::shared_ptr<SkyModel> model; // the background model subtracted
    float low = 0;                   // liftedSigma × noise
};

// Runs on the compute context given, the shared one when none. Fails when a compute pass fails.
[[nodiscard]] Expected<RemovedBackground>
removeBackground(const PixelBuffer& plane, PixelBufferStatistics& stats, double fbkgd,
                 const std::shared_ptr<NLCContext>& context = nullptr);

// Two stars close enough for their samples above the threshold to touch make one object, and the
// search would keep one peak for both and centre it on both. A second peak in an object stands for
// a star of its own when, where its samples first meet those of a brighter peak (the saddle,
// found by growing the object's components from their peaks down, sample by sample), it stands
// `leastDip` or more above the saddle, the saddle is at most `deepestSaddle` times its height, and
// `leastArea` or more of its samples stand above the saddle. A noise bump on a bright star's wing
// fails the dip or the area, and a saturated star's flat top is one component, however wide.
struct TouchingStars {
    float threshold = 0; // the detection threshold: no sample of an object is below it
    float leastDip = 0;
    float deepestSaddle = 0.75f;
    std::uint32_t leastArea = 3;
};

// PeakFinder::peaksInProcessedPlane with the processed plane's object mask made already (a block
// of the plane's width × height bytes, 1 where a sample is above 0, as the threshold pass makes
// it); an empty block is made here. `maskHoldsValid`: the mask is 1 at every valid sample, and
// the candidates are looked for only where it is. With `touching`, objects holding two stars or
// more are split first (splitTouchingStars), so each keeps its own peak and samples.
[[nodiscard]] Expected<Points> peaksInProcessedPlane(const PixelBuffer& processed, device::StorageBlock mask,
                                                     const Rect& frame, float dlim, std::uint64_t maxnpeaks,
                                                     const PeakFinderOutputs& outputs,
                                                     bool maskHoldsValid = false,
                                                     const TouchingStars* touching = nullptr);

// Splits every object of `detector` that holds stars beside the one of its brightest candidate
// (`candidates`: plane indices, brightest first) by the rule of TouchingStars: each such star's
// samples (those whose steepest way up leads to its peak) become an object of their own, numbered
// after the others. `processed` is locked by the caller. Returns the number of objects added.
std::uint64_t splitTouchingStars(const PixelBuffer& processed, const std::vector<std::uint32_t>& candidates,
                                 StructureDetector& detector, const TouchingStars& rule);

// PeakFinder::collectCandidates; with `marks` (width × height bytes, row after row, not 0 at
// every valid sample) the samples whose eight marks in a row are all 0 are passed over unread.
std::vector<std::uint32_t> collectCandidates(const PixelBuffer& processed, const Rect& frame,
                                             const std::uint8_t* marks);

// The plane (locked by the caller) with `model` subtracted from every valid sample and what is left
// weighed by it, every sample below `threshold` and then every valid sample without a valid
// neighbour made the no-data pattern (other invalid samples stay as they are), written into a new
// plane of the same frame in one pass of row bands. Null when the memory cannot be had.
std::shared_ptr<PixelBuffer> thresholdedPlane(const PixelBuffer& plane, const SkyModel& model,
                                              float threshold);

// The levels of the rules for faint stars, on the plane less the model: the detection threshold,
// the level the samples beside a star's peak reach (PeakFinder::liftedSigma × noise) and the level
// its smoothed peak reaches (PeakFinder::smoothedShare × the threshold; at or above the threshold
// no star is found by its smoothed peak).
struct FaintStarLevels {
    float threshold = 0;
    float low = 0;
    float smoothed = 0;
};

// thresholdedPlane at `levels.threshold` and then keepIsolatedStars with `levels`, in one pass over
// the plane: the same samples. `keptStars`, when given, receives the number of isolated stars
// kept; `mask`, when given (width × height bytes, row after row), the object mask of the result: 1
// where a sample is above 0, 0 elsewhere.
std::shared_ptr<PixelBuffer> thresholdedPlaneKeepingIsolatedStars(const PixelBuffer& plane,
                                                                  const SkyModel& model,
                                                                  const FaintStarLevels& levels,
                                                                  std::uint64_t* keptStars = nullptr,
                                                                  std::uint8_t* mask = nullptr);

// The median FloatMedian gives of the same values (both middle values averaged for an even
// count), found by counting the values' order keys in two passes instead of partitioning, which
// is several times faster for the million residuals of the noise estimate. The values are not
// reordered.
float selectMedian(const std::vector<float>& values);

// A faint star has only a few samples above the threshold, and a centre weighed from those few
// scatters widely (two to three times as much as an isophotal centre from 5σ for stars of FWHM
// 3.5–4.5 px at 10σ–15σ). For every peak of `peaks` (plane indices) this takes the star's lifted
// core: the samples that stand at or above `low` on the plane less the model and reach the peak
// through such samples, each falling from the one it is reached through and none in another
// object (so a neighbour's rise, a hot pixel or another star is not taken in), within 5 samples
// of the peak in either axis. A core that reaches that limit is left off whole (a wide or bright
// star, whose cut core would pull its centre to the peak; its samples above the threshold weigh
// as before). The core's samples not in the processed plane are written into it and given to the
// peak's object in `detector`. Which stars are found does not change. `plane` is locked by the
// caller. Returns the number of stars given their core.
std::uint64_t addLiftedCores(const PixelBuffer& plane, const SkyModel& model, float low, const Points& peaks,
                             PixelBuffer& processed, StructureDetector& detector);

// Whether the valid neighbours of a candidate make it part of a body rather than a hot pixel or a
// noise spike: at least two of its eight neighbours are valid, one of them beside it (above, below,
// left or right). That keeps the small T, L and line shapes a sharp faint star leaves above the
// threshold, and drops a sample with one valid neighbour (a pair of hot pixels) or only diagonal
// ones. (Ring bits clockwise from the upper left: 1, 2, 4 above, 8 right, 16, 32, 64 below from
// the right, 128 left.)
inline bool wellConnected(unsigned ring) {
    return std::popcount(ring) >= 2 && (ring & 0xAAu) != 0;
}

// Whether a sample `v` stands alone above the samples beside it, as a hot pixel or a cosmic-ray
// hit does and no star does: more than PeakFinder::spikeRatio times the geometric mean of the two
// samples on either side of it, across and along (each taken as at least `floor`; one that is not
// a number counts as `floor`). The light of a star falls off so that each sample is at most
// e^(1/2s²) times that mean (s the star's standard deviation in samples, wherever the sample lies
// on it): 1.56 at a width of 2.5 samples; the ratio is reached at a width of about 1.1 samples.
inline bool loneSpike(float v, float up, float down, float left, float right, float floor) {
    const auto at = [floor](float s) { return isValidSample(s) && s > floor ? s : floor; };
    const auto limit = static_cast<float>(PeakFinder::spikeRatio * PeakFinder::spikeRatio);
    const float squared = v * v;
    return squared > limit * at(up) * at(down) && squared > limit * at(left) * at(right);
}

// A faint sharp star can leave a single sample above the threshold, two, or a short line with its
// peak at one end, which the solitary-sample filter or the rule of well-connected peaks drops as
// it drops hot pixels and noise spikes. Such a star still lifts the samples beside its peak, which
// a hot pixel or a spike does not. For every sample at or above the threshold (on the plane less
// the model) that is a peak among the samples at or above the threshold around it but not well
// connected to them, is no lone spike (loneSpike with `low` as its floor), and of whose four
// samples beside it (above, below, left, right) at least three stand at or above `low`, this
// writes the peak and the samples of its 5 × 5 neighbourhood that its light lifts (see
// IsolatedStarRule) into `processed` (a plane made by thresholdedPlane from the same plane, model
// and threshold), so that the search finds a well-connected peak there and the centroid has the
// star's core to weigh (from `low`: see CentroidFinder).
// A wider faint star may have no sample at the threshold at all: a sample below it that no
// neighbour exceeds, whose 3 × 3 binomial smoothing reaches `levels.smoothed`, and three of whose
// side neighbours stand at or above `low`, is kept the same way.
// A lone spike at or above the threshold that no neighbour exceeds and that has a neighbour there
// too (a hot pixel on a star's wing or beside its peak) is made the no-data pattern in
// `processed`, so that it is neither a peak nor weighed in a centroid. Samples on the plane's
// outermost rows and columns are not looked at. Returns the number of peaks kept.
std::uint64_t keepIsolatedStars(const PixelBuffer& plane, const SkyModel& model,
                                const FaintStarLevels& levels, PixelBuffer& processed);

} // namespace nl::peakfinder_detail
