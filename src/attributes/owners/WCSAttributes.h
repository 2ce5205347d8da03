#pragma once

// The WCS inspector's dictionary of the selected versions' plate solutions: the common value of
// each key or a MultiValue, unset numbers (-999) left out. A solved version is described as it is
// rendered now: the sky of its canvas, its stored solution (of the master's pixels) carried
// through its geometry; where that cannot be done, none of its sky values and "solution" says why.
// A version without a solution gives its stored values (a header's target position).
// - "constellation": the abbreviation of the common constellation code (none for 0);
// - "pixelScaleSize": both scales (degrees per pixel) when both are above 0;
// - "fov": canvas size times the scales, in arc minutes, when both scales are above 0;
// - "solution": why a solved version's solution shows no sky position.
// A pair whose parts differ across the versions is a MultiValue as a whole.
//
// Main thread (the versions are read in the main context, the render options asked of the
// library's renderer).

#include "attributes/owners/CommonValue.h"

namespace nl::owners {

QVariantMap wcsDictionary(const Versions& versions);

} // namespace nl::owners
