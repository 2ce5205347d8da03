/*
 * Turns one gray plane into a short list of star peaks, brightest first. The member peaks()
 * settles the search rectangle and the statistics and calls findPeaks, which has the background
 * removed and hands the thresholded plane with its mask to the reduction. There, local maxima are
 * gathered in parallel row bands, sorted by value, matched to the labelled objects of the mask and
 * thinned to one per object. A peak travels as the 32-bit index row · width + column and becomes a
 * Point only when handed out. Outputs are filled along the way, so a search that fails late may
 * already have set some of them.
 */
#include "analysis/PeakFinder.h"

#include "analysis/PeakFinderDetail.h"
#include "image/SampleValues.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "platform/device/StoragePool.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

namespace nl {

namespace {

devlog::Signpost signpost(const char* name) {
    return devlog::Signpost(devlog::Subsystem::ImageCompute, "PeakFinder", name);
}

Error cancelledSearch() {
    return Error::cocoa(Error::userCancelled, QStringLiteral("The star search was cancelled."));
}

// A key whose unsigned order is the order of the float values.
inline std::uint32_t orderedBits(float v) {
    // Positive floats already order like their bits, so setting the top bit lifts them above the
    // negatives; negatives order backwards, so all their bits are flipped. For example 1.0
    // (0x3F800000) becomes 0xBF800000, −1.0 becomes 0x407FFFFF and −2.0 becomes 0x3FFFFFFF.
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

} // namespace

std::vector<std::uint32_t> PeakFinder::collectCandidates(const PixelBuffer& processed, const Rect& frame) {
    return peakfinder_detail::collectCandidates(processed, frame, nullptr);
}

// With `marks` (one byte per pixel, rows `width` apart, nonzero at valid samples) runs of
// background are skipped by reading the marks; with null the samples themselves are tested. Both
// ways give the same candidates as long as no valid sample is left unmarked.
std::vector<std::uint32_t> peakfinder_detail::collectCandidates(const PixelBuffer& processed,
                                                                const Rect& frame,
                                                                const std::uint8_t* marks) {
    const std::uint64_t width = processed.width();
    const std::uint64_t height = processed.height();
    std::vector<std::uint32_t> candidates;
    if (width < 3 || height < 3)
        return candidates;
    // Starting one sample inside the rectangle, and never before 1, keeps the whole ring of
    // neighbours within both rectangle and plane. A full frame 100 wide gives x0 = 1 and x1 = 99,
    // so columns 1 to 98 are tested.
    const auto first = [](double from) { return static_cast<std::int64_t>(std::max(1.0, std::ceil(from))); };
    const std::int64_t y0 = first(frame.minY() + 1);
    const std::int64_t x0 = first(frame.minX() + 1);
    const double yEnd = std::min(static_cast<double>(height - 1), frame.maxY() - 1);
    const double xEnd = std::min(static_cast<double>(width - 1), frame.maxX() - 1);
    // An empty rectangle, or one outside the plane, ends here, so y1 − y0 is at least 1 below and
    // cannot wrap when it becomes unsigned.
    if (!(static_cast<double>(y0) < yEnd) || !(static_cast<double>(x0) < xEnd))
        return candidates;
    const auto y1 = static_cast<std::int64_t>(std::ceil(yEnd));
    const auto x1 = static_cast<std::int64_t>(std::ceil(xEnd));

    // Taken before the sample pointer and held to the end of the function, which covers the reads
    // of all the bands.
    PixelBuffer::ReadLock lock(processed);
    const float* data = processed.data();
    if (!data)
        return candidates;
    const std::uint64_t stride = processed.rowStride();

    const std::uint64_t rows = static_cast<std::uint64_t>(y1 - y0);
    // Bands have at least 16 rows, unless there are fewer in all, and number at most four per
    // worker. 100 rows on enough workers make 6 bands with edges 0, 16, 33, 50, 66, 83 and 100:
    // the end of one is the start of the next, so no row is missed or read twice.
    const std::size_t bands =
        std::max<std::size_t>(1, std::min<std::uint64_t>(rows / 16, 4 * dispatch::defaultWidth()));
    std::vector<std::vector<std::uint32_t>> found(bands);
    dispatch::concurrentPerform(bands, [&](std::size_t band) {
        const std::int64_t from = y0 + static_cast<std::int64_t>(rows * band / bands);
        const std::int64_t to = y0 + static_cast<std::int64_t>(rows * (band + 1) / bands);
        // Each band appends to a vector of its own, so the workers need no lock.
        std::vector<std::uint32_t>& out = found[band];
        for (std::int64_t y = from; y < to; ++y) {
            const float* up = data + static_cast<std::uint64_t>(y - 1) * stride;
            const float* row = up + stride;
            const float* down = row + stride;
            for (std::int64_t x = x0; x < x1; ++x) {
                // Most of a processed plane is background: runs of invalid samples are passed over
                // eight at a time, by their eight marks when there are marks (a quarter of the
                // memory to read), else without a branch per sample, so that the test runs on
                // vectors.
                if (x + 8 <= x1) {
                    bool any = false;
                    if (marks) {
                        std::uint64_t word;
                        // Copied because the address need not be a multiple of 8. The order of the
                        // bytes does not matter, as the word is only compared with 0.
                        std::memcpy(
                            &word,
                            marks + static_cast<std::uint64_t>(y) * width + static_cast<std::uint64_t>(x), 8);
                        any = word != 0;
                    } else {
                        for (int k = 0; k < 8; ++k)
                            any |= isValidSample(row[x + k]);
                    }
                    if (!any) {
                        // The loop's own ++x adds the eighth. When one of the eight is valid, only
                        // column x is examined and the test is made again from x + 1.
                        x += 7;
                        continue;
                    }
                }
                const float v = row[x];
                if (!isValidSample(v))
                    continue;
                // Clockwise from the upper left, so the odd bits (1, 3, 5, 7) are the side
                // neighbours up, right, down and left, and the even bits the diagonals.
                // wellConnected is given these bits, so the order here must agree with its reading
                // of them.
                const float ring[8] = {up[x - 1],   up[x],   up[x + 1],   row[x + 1],
                                       down[x + 1], down[x], down[x - 1], row[x - 1]};
                unsigned bits = 0;
                bool maximum = true;
                for (int k = 0; k < 8; ++k) {
                    if (!isValidSample(ring[k]))
                        continue;
                    bits |= 1u << k;
                    // An equal neighbour does not disqualify: two equal samples side by side both
                    // become candidates, and the one-peak-per-object rule thins them later.
                    maximum = maximum && !(v < ring[k]);
                }
                if (maximum && peakfinder_detail::wellConnected(bits))
                    out.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * width +
                                                             static_cast<std::uint64_t>(x)));
            }
        }
    });
    std::size_t total = 0;
    for (const auto& f : found)
        total += f.size();
    candidates.reserve(total);
    // Joining the bands in their order gives row order, whichever worker finished first.
    for (const auto& f : found)
        candidates.insert(candidates.end(), f.begin(), f.end());
    return candidates;
}

Expected<Points> PeakFinder::peaksInProcessedPlane(const PixelBuffer& processed, const Rect& frame,
                                                   float dlim, std::uint64_t maxnpeaks,
                                                   const Outputs& outputs) {
    return peakfinder_detail::peaksInProcessedPlane(processed, device::StorageBlock(), frame, dlim, maxnpeaks,
                                                    outputs);
}

Expected<Points> peakfinder_detail::peaksInProcessedPlane(const PixelBuffer& processed,
                                                          device::StorageBlock maskBlock, const Rect& frame,
                                                          float dlim, std::uint64_t maxnpeaks,
                                                          const PeakFinderOutputs& outputs,
                                                          bool maskHoldsValid,
                                                          const TouchingStars* touching) {
    const std::uint64_t width = processed.width();
    const std::uint64_t height = processed.height();
    // Candidates are 32-bit indices, so a larger plane gives no peaks and no error: 65535 × 65537
    // pixels still fit, 65536 × 65536 do not.
    if (width == 0 || height == 0 || width * height > 0xFFFFFFFFu)
        return Points();

    std::vector<std::uint32_t> candidates;
    {
        const auto interval = signpost("collecting peaks");
        // The mask marks samples above 0, which stand for the valid ones only if no valid sample
        // is 0 or less; maskHoldsValid is the caller's word for that. A block with less than a
        // byte per pixel is not used.
        const bool marked = maskHoldsValid && maskBlock && maskBlock.length() >= width * height;
        candidates = collectCandidates(
            processed, frame, marked ? reinterpret_cast<const std::uint8_t*>(maskBlock.data()) : nullptr);
    }

    PixelBuffer::ReadLock lock(processed);
    const float* data = processed.data();
    if (!data)
        return Points();
    const std::uint64_t stride = processed.rowStride();
    // Indices count `width` samples to a row while the rows in memory lie `stride` apart. With
    // width 100, index 250 is row 2, column 50, read at 2 · stride + 50.
    const auto valueAt = [&](std::uint32_t index) { return data[(index / width) * stride + index % width]; };

    {
        // Sorted once, largest value first, as (value, index) keys.
        const auto interval = signpost("sort peaks");
        // The value fills the upper 32 bits and the index the lower, so equal values are ordered
        // by larger index first and the result does not depend on how std::sort treats ties.
        // Taking the low half afterwards gives the index back.
        std::vector<std::uint64_t> keys(candidates.size());
        for (std::size_t k = 0; k < candidates.size(); ++k)
            keys[k] = static_cast<std::uint64_t>(orderedBits(valueAt(candidates[k]))) << 32 | candidates[k];
        std::sort(keys.begin(), keys.end(), std::greater<>());
        for (std::size_t k = 0; k < keys.size(); ++k)
            candidates[k] = static_cast<std::uint32_t>(keys[k]);
    }
    const auto pointOf = [width](std::uint32_t index) {
        return Point{static_cast<double>(index % width), static_cast<double>(index / width)};
    };
    // Filled before the test for no candidates, so that a search without any still clears the
    // caller's list.
    if (outputs.allPeaks) {
        outputs.allPeaks->clear();
        outputs.allPeaks->reserve(candidates.size());
        for (const std::uint32_t index : candidates)
            outputs.allPeaks->push_back(pointOf(index));
    }
    // Without candidates nothing is labelled: bmask and structureDetector keep what they held,
    // which is why findPeaks tests the detector for null.
    if (candidates.empty())
        return Points();

    // The object mask: 1 where the processed plane is above 0. Unless the threshold pass made it,
    // it is made here in parallel row bands into storage that the bands write whole (no fill
    // beforehand), taken from the compute storage pool so that one search takes up the pages of
    // the search before.
    const std::uint64_t pixels = width * height;
    const bool made = maskBlock && maskBlock.length() >= pixels;
    if (!made)
        maskBlock = device::StoragePool::shared().take(pixels);
    const auto mask = [&maskBlock] { return reinterpret_cast<std::uint8_t*>(maskBlock.data()); };
    if (!maskBlock) {
        devlog::error(devlog::Subsystem::ImageCompute, "PeakFinder",
                      QStringLiteral("Missing structure detector"));
        return std::unexpected(
            Error::nightloom(Error::internalError, QStringLiteral("The stars could not be told apart.")));
    }
    if (!made) {
        // No more bands than rows, and their edges meet, so every byte of the uncleared storage is
        // written. A NaN sample compares false and gets 0.
        const std::uint64_t maskBands = std::min<std::uint64_t>(height, 8 * dispatch::defaultWidth());
        dispatch::concurrentPerform(maskBands, [&](std::size_t band) {
            for (std::uint64_t y = height * band / maskBands; y < height * (band + 1) / maskBands; ++y) {
                const float* row = data + y * stride;
                std::uint8_t* m = mask() + y * width;
                for (std::uint64_t x = 0; x < width; ++x)
                    m[x] = row[x] > 0.0f ? 1 : 0;
            }
        });
    }
    std::shared_ptr<StructureDetector> detector;
    {
        const auto interval = signpost("connected component analysis");
        auto labelled = StructureDetector::initWithBMask({mask(), pixels}, width, height);
        // A cancellation is replaced by the search's own cancellation error and not logged; other
        // failures are logged and passed on.
        if (!labelled) {
            if (!labelled.error().isCancelled())
                devlog::error(devlog::Subsystem::ImageCompute, "PeakFinder",
                              QStringLiteral("Missing structure detector"));
            return std::unexpected(labelled.error().isCancelled() ? cancelledSearch() : labelled.error());
        }
        detector = std::move(*labelled);
    }
    // Must come before the labels are read or counted below, since `taken` is sized by the object
    // count and `object` is filled from the labels.
    if (touching) {
        const auto interval = signpost("split touching stars");
        peakfinder_detail::splitTouchingStars(processed, candidates, *detector, *touching);
    }
    if (outputs.bmask)
        outputs.bmask->assign(mask(), mask() + pixels);
    if (outputs.structureDetector)
        *outputs.structureDetector = detector;

    // Reduce: walk the candidates brightest first. A candidate outside every object, or in an
    // object that already has its peak, is dropped; an accepted one also drops the first later
    // candidate of another object closer than dlim.
    const auto interval = signpost("reduce peaks");
    // From here k is a rank: a smaller k is a brighter candidate, or one of equal value. `kept`
    // and `object` go by rank, `taken` by object number, and a negative object number means
    // outside every object.
    const std::size_t n = candidates.size();
    std::vector<std::uint8_t> kept(n, 1);
    std::vector<std::uint8_t> taken(detector->objectCount(), 0);
    std::vector<std::int32_t> object(n);
    for (std::size_t k = 0; k < n; ++k)
        object[k] = static_cast<std::int32_t>(detector->objectAtIndex(candidates[k]));

    // Candidates by grid cell of side ≥ dlim, each cell's ranks ascending, for the close search.
    // Cells of at least 16 pixels keep the grid small (a cell per 2 × 2 pixels would be a table
    // the size of the plane); the search visits the 3 × 3 cells around a peak either way.
    const double limit2 = static_cast<double>(dlim) * dlim;
    // A dlim of 0 or less switches spacing off; the grid tables then stay empty and only the
    // object rule thins the candidates.
    const bool spaced = dlim > 0;
    // A dlim of 2 gives cells of 16 and one of 20.5 gives 21. The upper bound can make a cell
    // smaller than dlim only when dlim exceeds the plane's longer side, and then there are at most
    // 2 × 2 cells, all of them visited.
    const std::uint64_t cell =
        spaced ? static_cast<std::uint64_t>(std::clamp(std::max(std::ceil(static_cast<double>(dlim)), 16.0),
                                                       1.0, static_cast<double>(std::max(width, height))))
               : 1;
    // The extra cell takes the remainder: with width 100 and cells of 16 there are 7 across, and
    // column 99 falls in cell 6.
    const std::uint64_t gx = width / cell + 1;
    const std::uint64_t gy = height / cell + 1;
    std::vector<std::uint32_t> cellStart;
    std::vector<std::uint32_t> cellRanks;
    if (spaced) {
        // A counting sort. Counts are stored one place further on, so that after the running sum
        // cell c's ranks lie from cellStart[c] up to cellStart[c + 1]: counts 2, 0, 3 become 0, 2,
        // 2, 5.
        cellStart.assign(gx * gy + 1, 0);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t index = candidates[k];
            ++cellStart[(index / width / cell) * gx + (index % width) / cell + 1];
        }
        for (std::size_t c = 1; c < cellStart.size(); ++c)
            cellStart[c] += cellStart[c - 1];
        cellRanks.resize(n);
        // A copy that moves on as ranks are placed, leaving cellStart intact. Placing k in rising
        // order makes the ranks ascend within each cell, on which the early break in the search
        // relies.
        std::vector<std::uint32_t> fill(cellStart.begin(), cellStart.end() - 1);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t index = candidates[k];
            cellRanks[fill[(index / width / cell) * gx + (index % width) / cell]++] =
                static_cast<std::uint32_t>(k);
        }
    }

    std::vector<Point> accepted;
    std::uint64_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!kept[k])
            continue;
        const std::int32_t o = object[k];
        // An object is marked only when a peak of it is accepted. If its brightest candidate was
        // dropped for lying too near another star, a fainter one of the same object can still be
        // accepted.
        if (o < 0 || taken[static_cast<std::size_t>(o)]) {
            kept[k] = 0;
            continue;
        }
        taken[static_cast<std::size_t>(o)] = 1;
        accepted.push_back(pointOf(candidates[k]));
        if (spaced) {
            const std::uint64_t cx = (candidates[k] % width) / cell;
            const std::uint64_t cy = (candidates[k] / width) / cell;
            const double px = static_cast<double>(candidates[k] % width);
            const double py = static_cast<double>(candidates[k] / width);
            // The lowest rank found so far, that is the brightest neighbour and not the nearest; n
            // means none. One accepted peak drops at most one candidate.
            std::size_t closest = n;
            // The indices are unsigned, so cells at the upper and left edges start at 0 instead of
            // wrapping below it.
            for (std::uint64_t j = cy > 0 ? cy - 1 : 0; j <= std::min(cy + 1, gy - 1); ++j) {
                for (std::uint64_t i = cx > 0 ? cx - 1 : 0; i <= std::min(cx + 1, gx - 1); ++i) {
                    const std::uint64_t c = j * gx + i;
                    for (std::uint32_t s = cellStart[c]; s < cellStart[c + 1]; ++s) {
                        const std::uint32_t r = cellRanks[s];
                        if (r <= k || r >= closest)
                            continue;
                        const std::int32_t other = object[r];
                        // Candidates that are already dropped or bound to be dropped by the object
                        // rule are passed over, so that they do not use up the single drop.
                        if (!kept[r] || other < 0 || other == o || taken[static_cast<std::size_t>(other)])
                            continue;
                        const double dx = static_cast<double>(candidates[r] % width) - px;
                        const double dy = static_cast<double>(candidates[r] / width) - py;
                        // Strictly closer: with dlim 2 a candidate at offset (1, 1) has 2 < 4 and
                        // is dropped, one at (2, 0) has 4 and stays.
                        if (dx * dx + dy * dy < limit2) {
                            closest = r;
                            break; // ranks ascend within a cell
                        }
                    }
                }
            }
            if (closest < n)
                kept[closest] = 0;
        }
        // Tested after accepting, so one peak too many may be in the list, which the resize below
        // removes. With maxnpeaks 2 the third accepted peak ends the loop; with 0 the first does.
        if (count >= maxnpeaks)
            break;
        ++count;
    }
    if (accepted.size() > maxnpeaks)
        accepted.resize(maxnpeaks);
    return Points(std::move(accepted));
}

Expected<Points> PeakFinder::findPeaks(const PixelBuffer& plane, PixelBufferStatistics& stats,
                                       const Rect& frame, double fbkgd, float dlim, std::uint64_t maxnpeaks,
                                       const Outputs& outputs) {
    // An empty or constant plane has no stars to tell from its background; it gives an empty
    // result, not an error.
    if (stats.npix() == 0 || stats.min() == stats.max() || plane.count() == 0)
        return Points();
    auto removed = peakfinder_detail::removeBackground(plane, stats, fbkgd);
    if (!removed)
        return std::unexpected(removed.error());
    // Background removal can succeed without a plane, as when no cell has a valid level; that too
    // means no peaks.
    if (!removed->processed)
        return Points();
    // The caller shares the plane with the search, so the lifted cores written at the end appear
    // in it as well.
    if (outputs.processed)
        *outputs.processed = removed->processed;
    if (outputs.noise)
        *outputs.noise = removed->noise;
    // A caller of the processed plane (the centroid finder) gets the lifted cores of the stars
    // found written into it, given to their objects: the labels are made for that too.
    std::shared_ptr<StructureDetector> detector;
    // A copy, so that a local detector can be put in without changing the caller's outputs; a
    // detector pointer the caller did give is used as it is.
    Outputs searched = outputs;
    if (outputs.processed && !searched.structureDetector)
        searched.structureDetector = &detector;
    peakfinder_detail::TouchingStars touching;
    // Both levels are in the samples' own units: with a noise of 4 and an fbkgd of 10, the
    // threshold is 40 and the least dip 5 × 4 = 20. A noise of 0 makes the dip 0 and turns
    // splitting off.
    touching.threshold = static_cast<float>(fbkgd * removed->noise);
    touching.leastDip = static_cast<float>(touchingDipSigma * removed->noise);
    auto peaks = peakfinder_detail::peaksInProcessedPlane(
        *removed->processed, std::move(removed->mask), frame, dlim, maxnpeaks, searched,
        removed->maskHoldsValid, touching.leastDip > 0 ? &touching : nullptr);
    // Done last, when peaks and labels are settled, because the lifted samples lie below the
    // threshold and must not become candidates. The bmask output was copied earlier and does not
    // include them.
    if (peaks && outputs.processed && *searched.structureDetector && removed->model) {
        const auto interval = signpost("lifted cores");
        peakfinder_detail::addLiftedCores(plane, *removed->model, removed->low, *peaks, *removed->processed,
                                          **searched.structureDetector);
    }
    return peaks;
}

Expected<Points> PeakFinder::peaks(const Outputs& outputs) {
    const auto interval = signpost("find peaks");
    if (!m_pixelBuffer)
        return Points();
    const auto progress = Progress::make(1);
    Expected<Points> result;
    {
        ScopedCurrentProgress current(progress, 1);
        PixelBuffer::ReadLock lock(*m_pixelBuffer);
        const double width = static_cast<double>(m_pixelBuffer->width());
        const double height = static_cast<double>(m_pixelBuffer->height());
        Rect frame = Rect::make(0, 0, width, height);
        // A centred part of the plane: 0.5 of 100 × 80 is 50 × 40 at (25, 20). A share of 0 or
        // less searches the whole plane, and one above 1 is cut back to the plane when candidates
        // are collected.
        if (m_fframe > 0) {
            const double w = m_fframe * width;
            const double h = m_fframe * height;
            frame = Rect::make((width - w) * 0.5, (height - h) * 0.5, w, h);
        }
        // Statistics made here serve this call only and are not stored, so the next call without
        // given ones makes them again.
        auto stats = m_stats ? m_stats : std::make_shared<PixelBufferStatistics>(m_pixelBuffer);
        result =
            findPeaks(*m_pixelBuffer, *stats, frame, m_fbkgd, static_cast<float>(m_dlim), m_limit, outputs);
    }
    // Checked once the search has ended and its progress scope is closed; a cancellation overrides
    // whatever came back, peaks included.
    if (progress->isCancelled())
        return std::unexpected(cancelledSearch());
    return result;
}

} // namespace nl
