#include "export/ExportGeometry.h"

#include <QCoreApplication>

namespace nl::exporting {

std::shared_ptr<const WCS> exportedWCS(const SolvedGeometry& geometry, QSize canvas, QSize rendered,
                                       QSize written, QString* why) {
    if (geometry.wcs.isEmpty() || rendered.isEmpty() || written.isEmpty()) {
        if (why)
            *why = geometry.wcs.isEmpty()
                       ? QCoreApplication::translate("ExportGeometry", "The version has no plate solution.")
                       : QCoreApplication::translate("ExportGeometry", "The written picture is empty.");
        return nullptr;
    }
    SolvedGeometry onCanvas = geometry;
    if (!canvas.isEmpty())
        onCanvas.canvas = canvas;
    else if (onCanvas.canvas.isEmpty())
        onCanvas.canvas = rendered;
    const auto solution = canvasWCS(onCanvas, why);
    if (!solution)
        return nullptr;
    auto resized = transformedWCS(solution, resizedPixelTransform(rendered, written));
    if (!resized && why)
        *why = QCoreApplication::translate(
            "ExportGeometry",
            "The plate solution's distortion terms cannot be carried to the resized picture.");
    return resized;
}

} // namespace nl::exporting
