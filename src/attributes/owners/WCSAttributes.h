#pragma once

// The WCS inspector's dictionary of the selected versions' plate solutions: the common value of
// each key or a MultiValue, unset numbers (-999) left out.
// - "constellation": the abbreviation of the common constellation code (none for 0);
// - "pixelScaleSize": both scales (degrees per pixel) when both are above 0;
// - "fov": canvas size times the scales, in arc minutes, when both scales are above 0.
// A pair whose parts differ across the versions is a MultiValue as a whole.
//
// Main thread (the versions are read in the main context).

#include "attributes/owners/CommonValue.h"

namespace nl::owners {

QVariantMap wcsDictionary(const Versions& versions);

} // namespace nl::owners
