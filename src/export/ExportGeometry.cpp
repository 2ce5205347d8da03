#include "export/ExportGeometry.h"

namespace nl::exporting {

std::shared_ptr<const WCS> exportedWCS(const SolvedGeometry& geometry, QSize canvas, QSize rendered,
                                       QSize written) {
    if (geometry.wcs.isEmpty() || rendered.isEmpty() || written.isEmpty())
        return nullptr;
    SolvedGeometry onCanvas = geometry;
    if (!canvas.isEmpty())
        onCanvas.canvas = canvas;
    else if (onCanvas.canvas.isEmpty())
        onCanvas.canvas = rendered;
    const auto solution = canvasWCS(onCanvas);
    if (!solution)
        return nullptr;
    return transformedWCS(solution, resizedPixelTransform(rendered, written));
}

} // namespace nl::exporting
