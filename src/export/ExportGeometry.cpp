#include "export/ExportGeometry.h"

namespace nl::exporting {

std::shared_ptr<const WCS> exportedWCS(const SolvedGeometry& geometry, QSize rendered, QSize written) {
    if (geometry.wcs.isEmpty() || rendered.isEmpty() || written.isEmpty())
        return nullptr;
    // The picture's pixels are the canvas's from its origin: a picture smaller than the version's
    // canvas is a crop, which stays at the origin.
    SolvedGeometry onPicture = geometry;
    onPicture.canvas = rendered;
    const auto onCanvas = canvasWCS(onPicture);
    if (!onCanvas)
        return nullptr;
    return transformedWCS(onCanvas, resizedPixelTransform(rendered, written));
}

} // namespace nl::exporting
