#pragma once

// Puts the canvas into the window's pane registry: Pane::Canvas, a CanvasViewController whose
// settings (the display, photometry and canvas choices) are read from the user defaults once, when
// the pane is made; the contents of the window's transfer-function and overlay popovers
// (Pane::TransferFunction, Pane::Overlay); the browser's resize-canvas sheet (the registry's
// browser::ResizeSheetFactory service); the channel and layer panes (Pane::Channels,
// Pane::Layers; the layer pane records its events on the document's analytics client, else the
// shared one); and the histogram and magnifier panes (Pane::Histogram, Pane::Magnifier; the
// magnifier's photometry settings are read when it is made). The program calls it once before its
// first window opens; tests that open windows call it in their fixtures. A later install replaces
// an earlier factory. Main thread.

#include "app/Panes.h"

namespace nl::canvas {

void installPanes(app::PaneRegistry& registry = app::PaneRegistry::shared());

} // namespace nl::canvas
