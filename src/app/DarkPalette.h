#pragma once

// The colours of the dark appearance, set over a given palette (the application's, or the
// Fusion style's standard palette of a library window).

#include <QPalette>

namespace nl::app {

QPalette darkPalette(QPalette palette = QPalette());

} // namespace nl::app
