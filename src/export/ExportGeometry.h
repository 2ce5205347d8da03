#pragma once

// Where a master's pixels land in a version's rendered image, and the plate solution that follows
// them into an exported file.
//
// A version's plate solution describes its master's pixels (the header of the master's file
// states it so). The render chain moves them: binning, crop, pixel aspect ratio, resize, mirror,
// flip and rotation, then the placement on the version's canvas. renderedPixelTransform retraces
// those steps from the render options alone, in the chain's order and with its sizes (as
// render/chain/steps/GeometricSteps.cpp computes them); exportedWCS carries the solution through
// that and the export's own resize. Alignment moves pixels by a fitted solution and is not
// retraced: such a version gets no solution rather than a wrong one. Plain functions, any thread.

#include "astrometry/WCS.h"

#include <memory>
#include <optional>

#include <QSize>
#include <QString>
#include <QVariantMap>

namespace nl::exporting {

// An affine map of pixel positions (0-based, centres on integers): x' = a·x + b·y + tx,
// y' = c·x + d·y + ty.
struct PixelTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
    Point map(Point p) const { return {a * p.x + b * p.y + tx, c * p.x + d * p.y + ty}; }
    // `then` applied after this one.
    PixelTransform followedBy(const PixelTransform& then) const;
};

// The solution for the image whose pixel transform(p) shows what the solution's pixel p shows:
// the reference pixel carried through the transform, the linear transformation composed with its
// inverse, so that both put a sky position on the same picture point. Null when the transform is
// singular, when the solution has distortions (SIP, TPV and the like: their polynomials live in
// the old pixels) and the transform is not the identity, or when the result is no valid solution.
std::shared_ptr<const WCS> transformedWCS(const std::shared_ptr<const WCS>& wcs,
                                          const PixelTransform& transform);

// The map from a master's pixel positions (0-based, centres on integers) to those of the image
// the options render from it on a canvas of `canvas` (a layer of another size centred on it, or,
// with the crop switched on, at its origin); none when a step cannot be retraced (alignment,
// settings the chain refuses).
std::optional<PixelTransform> renderedPixelTransform(const QVariantMap& options, QSize master, QSize canvas);

// What the export needs to place a version's solution on its written image, read on the main
// thread: the solution's header text, the render options and the master's size.
struct SolvedGeometry {
    QString wcs; // empty: the version is not solved
    QVariantMap options;
    QSize master;
};

// The version's solution for its image rendered at `rendered` and written at `written`; null
// without a solution or when it cannot be carried there.
std::shared_ptr<const WCS> exportedWCS(const SolvedGeometry& geometry, QSize rendered, QSize written);

} // namespace nl::exporting
