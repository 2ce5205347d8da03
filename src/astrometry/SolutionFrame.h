#pragma once

// Where a master's pixels land in a version's rendered image, and the plate solution that follows
// them there and back.
//
// Every stored plate solution describes its master's pixels (for a stack version: its stacked
// picture before any step of its own), and from now on says so with the card
// "NLFRAME = 'MASTER'" (masterFrameText). The render chain moves those pixels: binning, crop,
// pixel aspect ratio, resize, mirror, flip and rotation, then the placement on the version's
// canvas. renderedFrame retraces those steps from the render options alone, in the
// chain's order and with its sizes (as render/chain/steps/GeometricSteps.cpp computes them);
// transformedWCS carries a solution through such a map (or its inverse: PixelTransform::inverted).
// Alignment moves a stack member's pixels onto its pick's frame by the linear fit the render
// stores with its computed results; until that fit is known the member's map is not known either,
// and it gets no solution rather than a wrong one. Plain functions, any thread.

#include "astrometry/WCS.h"

#include <memory>
#include <optional>
#include <vector>

#include <QRect>
#include <QSize>
#include <QString>
#include <QStringView>
#include <QVariantMap>

namespace nl {

// An affine map of pixel positions (0-based, centres on integers): x' = a·x + b·y + tx,
// y' = c·x + d·y + ty.
struct PixelTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
    Point map(Point p) const { return {a * p.x + b * p.y + tx, c * p.x + d * p.y + ty}; }
    // `then` applied after this one.
    PixelTransform followedBy(const PixelTransform& then) const;
    // The map back; none when this one is singular or not finite.
    std::optional<PixelTransform> inverted() const;
};

// The map from the pixels of an image of `from` to those of the same picture resampled to `to`
// (pixel corners scale, as the resize filters sample them).
PixelTransform resizedPixelTransform(QSize from, QSize to);

// The solution for the image whose pixel transform(p) shows what the solution's pixel p shows:
// the reference pixel carried through the transform, the linear transformation composed with its
// inverse, so that both put a sky position on the same picture point. Null when the transform is
// singular, when the solution has distortions (SIP, TPV and the like) and the transform is more
// than a shift (a crop or a placement on the canvas moves their polynomials' origin along; a turn
// or a scale would change the polynomials), or when the result is no valid solution.
std::shared_ptr<const WCS> transformedWCS(const std::shared_ptr<const WCS>& wcs,
                                          const PixelTransform& transform);

// What the render's Align step does where it is switched on. The chain aligns a member of a stack
// to its stack's pick, another version (`ToPick`); it skips the step for the pick itself, whose
// alignment is the identity, and for a version outside a stack (`Skipped`).
enum class Alignment { Skipped, ToPick };

// The map of a member's picture as it reaches Align onto its pick's frame: the inverse of the fit
// the render stored with its computed results ("Align.solutionX." and "Align.solutionY." of layer
// 0, which map a position of the pick's frame to the member's). None while no fit is stored, or
// when the stored one cannot be what a fit wrote (not three finite numbers per axis, singular).
std::optional<PixelTransform> alignmentPixelTransform(const QVariantMap& options);

// A version's picture as its render shows it on its canvas.
struct RenderedFrame {
    // The map from a master's pixel positions (0-based, centres on integers) to the canvas's.
    PixelTransform transform;
    // The part of the canvas that the master's picture covers (in whole pixels, the bounds of a
    // turned picture): a cropped picture at the canvas's origin, a picture of another size (binned,
    // resized, turned) centred on it, an aligned member where its fit puts it on the pick's frame;
    // clipped to what shows, the canvas or a cropped layer from its origin as far as the layer
    // reaches (which may be beyond the canvas: the canvas view and the export show all of it).
    // Empty when none of it shows.
    QRect picture;
    // The same part exactly: the outline of the master's picture on the canvas (a convex polygon
    // in image coordinates, pixel corners, y down: a turned picture's own turned edges), clipped
    // to what shows. Empty when none of it shows.
    std::vector<Point> outline;
};

// The frame of the image the options render from a master of `master` on a canvas of `canvas`:
// every step of the chain retraced in its order and with its sizes, then the placement on the
// canvas (a layer of another size centred on it, or, with the crop switched on, at its origin).
// None when a step cannot be retraced (settings the chain refuses, an alignment whose fit is not
// known). Every reader of a version's pixels on its canvas or in an exported file takes it from
// here.
std::optional<RenderedFrame> renderedFrame(const QVariantMap& options, QSize master, QSize canvas,
                                           Alignment alignment);
// Its transform alone.
std::optional<PixelTransform> renderedPixelTransform(const QVariantMap& options, QSize master, QSize canvas,
                                                     Alignment alignment);

// ---- The stored frame ----

// The card that says a stored solution describes its master's pixels.
inline constexpr QStringView kMasterFrameCard = u"NLFRAME = 'MASTER'";
// The solution's header text with the master-frame card: the form every solution is stored in
// (in the library and in the master file's attribute). Empty when the solution cannot be written.
QString masterFrameText(const WCS& wcs);
// Whether stored header text carries the master-frame card (solutions stored before the card
// existed do not, whatever they describe).
bool hasMasterFrameCard(QStringView header);

} // namespace nl
