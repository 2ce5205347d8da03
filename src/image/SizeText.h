#pragma once

// Reading the size text "{width, height}" that stringFromSize (image/MOLayer.h) writes: the form
// the crop size takes in render options, written by the crop settings and read by the render
// chain. Plain functions; any thread.

#include "foundation/math/Geometry.h"

#include <optional>

#include <QString>

namespace nl {

// The size of a text "{width, height}" (blanks allowed around the parts) with two finite numbers;
// none for anything else.
std::optional<Size> sizeFromString(const QString& text);

} // namespace nl
