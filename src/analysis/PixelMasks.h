#pragma once

// Masks: PixelBuffers of weights between 0 and 1 in the canvas of another buffer, telling the
// statistics, the photometry and the centroid finder which samples to use and how much each
// counts (0 ignore, 1 full weight, between: the fraction of the pixel inside the shape).
// Positions of a mask outside its source's frame are never written and keep the no-data
// pattern.
//
// Stateless functions for any thread; they take only the buffers' own locks.

#include "foundation/math/Geometry.h"
#include "image/PixelBuffer.h"

#include <memory>

namespace nl::pixel_masks {

// A mask whose frame is `bounds`: weight 1 where the source sample v has low ≤ v ≤ high, else 0
// (NaN gives 0).
std::shared_ptr<PixelBuffer> initMaskWithPixelBuffer(const PixelBuffer& source, const Rect& bounds, float low,
                                                     float high);

// A disc (r0 = 0) or annulus around `center` (canvas coordinates): the square of side
// 2 (r1 + 1) around the centre widened to whole pixels and cut to the source's frame. A pixel
// (x, y) whose source sample is invalid weighs 0; else, with `subpixels` and near an edge (its
// centre's distance g within √2 of r0 or r1), the fraction of a 100 × 100 grid of points spread
// evenly over the pixel's square [x − ½, x + ½] × [y − ½, y + ½] with r0 ≤ r < r1; otherwise 1 when r0 ≤ g <
// r1, else 0.
std::shared_ptr<PixelBuffer> initMaskWithPixelBuffer(const PixelBuffer& source, Point center, double r0,
                                                     double r1, bool subpixels);
// The same with sub-pixel weights (the default of PhotometrySettings).
std::shared_ptr<PixelBuffer> initMaskWithPixelBuffer(const PixelBuffer& source, Point center, double r0,
                                                     double r1);

// The number of points of a pixel's 100 × 100 sub-pixel grid (spread over [x − ½, x + ½] ×
// [y − ½, y + ½]) that lie at r0 ≤ r < r1 from the centre; (dx, dy) is the pixel's centre minus
// the circle's centre. Counted from each grid row's chord end points; a point within rounding
// of a circle may count one way or the other.
int edgeGridCount(double dx, double dy, double r0, double r1);

// At every position shared with `other` the mask keeps the smaller weight. True when any weight
// was lowered.
bool mergeWithPixelBuffer(PixelBuffer& mask, const PixelBuffer& other);

} // namespace nl::pixel_masks
