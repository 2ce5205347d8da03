#pragma once

// The plate solution that follows a version's pixels into an exported file: the stored solution
// (which describes the master's pixels, or a stack version's stacked picture) carried through the
// render's geometry (model/VersionSolution.h) and the export's own resize. Plain functions, any
// thread.

#include "model/VersionSolution.h"

#include <memory>
#include <optional>

#include <QRect>
#include <QSize>
#include <QString>

namespace nl::exporting {

// What the export needs to place a version's solution on its written image, read on the main
// thread (versionSolutionFrame): the solution's header text, the render options and the master's
// size (for a stack version, its stacked picture's). The rendered image's own canvas, where it
// has one, counts over the frame's (exportedWCS).
using SolvedGeometry = VersionSolutionFrame;

// The version's solution for its picture rendered on a canvas of `canvas` (the rendered image's:
// where the render placed its layers and aligned a member; when empty, the geometry's canvas, or
// without one the picture's own size), whose layers from the canvas's origin make a picture of
// `rendered` (the canvas, or a crop at its origin that may reach beyond it), written at
// `written`. The picture's pixels are the canvas's: the solution is the one the canvas shows
// (canvasWCS), resized to the written pixels. Null without a solution or when it cannot be
// carried there (then *why, if given, says why in words).
std::shared_ptr<const WCS> exportedWCS(const SolvedGeometry& geometry, QSize canvas, QSize rendered,
                                       QSize written, QString* why = nullptr);
// The same for a file that holds the part `rendered` of the canvas (its pixel (0, 0) is the
// canvas's rendered.topLeft()), written at `written`.
std::shared_ptr<const WCS> exportedWCS(const SolvedGeometry& geometry, QSize canvas, QRect rendered,
                                       QSize written, QString* why = nullptr);

// Whether the render options may leave a version's picture on a part of its canvas: a crop, or a
// step that scales the picture (binning, pixel aspect ratio, resize). Only then has
// exportedPicturePart anything to cut; a turned picture is written on its canvas.
bool mayPlacePictureOnPart(const QVariantMap& options);

// The part of a canvas of `canvas` that the file of a version holds where its picture covers only
// a part of it: a crop (at the canvas's origin, or an aligned member's crop where its fit puts it
// on the pick's frame), or the picture of a version that is not aligned to a pick and whose canvas
// is its master's size, made smaller by its own steps (a binned picture centred on the canvas).
// The part has the picture's own size, rounded to whole pixels, wherever a fit puts its corner.
// Null when there is nothing to cut, or the place cannot be retraced (the file then holds the
// layers from the canvas's origin).
QRect exportedPicturePart(const SolvedGeometry& geometry, QSize canvas);
// The same for a version whose render lies on its stack's pick's picture (`pick`, that pick's
// geometry, see pickOfPicture): where its own geometry leaves nothing to cut, its file holds the
// part the pick's file holds (a binned pick's picture, centred on the canvas both share).
QRect exportedPicturePart(const SolvedGeometry& geometry, QSize canvas,
                          const std::optional<SolvedGeometry>& pick);

// The geometry of the pick whose picture the version's render lies on: for a member aligned to
// its stack's pick (Align on), that pick; for a stack version whose members that weigh something
// are aligned to the pick, or that shows its pick alone (Type Pick), the stack's pick; none
// otherwise. Main thread (reads the versions and asks the renderer for options).
std::optional<SolvedGeometry> pickOfPicture(const std::shared_ptr<MOVersion>& version,
                                            VersionRenderer& renderer);

} // namespace nl::exporting
