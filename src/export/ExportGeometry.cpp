#include "export/ExportGeometry.h"

#include "renderoptions/OptionKeys.h"

#include <QCoreApplication>

namespace nl::exporting {

std::shared_ptr<const WCS> exportedWCS(const SolvedGeometry& geometry, QSize canvas, QSize rendered,
                                       QSize written, QString* why) {
    return exportedWCS(geometry, canvas, QRect(QPoint(0, 0), rendered), written, why);
}

std::shared_ptr<const WCS> exportedWCS(const SolvedGeometry& geometry, QSize canvas, QRect rendered,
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
        onCanvas.canvas = rendered.size();
    const auto solution = canvasWCS(onCanvas, why);
    if (!solution)
        return nullptr;
    // The file's pixels start at the part's corner, then are resized.
    PixelTransform cut;
    cut.tx = -rendered.x();
    cut.ty = -rendered.y();
    auto carried = transformedWCS(solution, cut.followedBy(resizedPixelTransform(rendered.size(), written)));
    if (!carried && why)
        *why = QCoreApplication::translate(
            "ExportGeometry", "The plate solution's distortion terms cannot be carried to the resized picture.");
    return carried;
}

QRect exportedCropPart(const SolvedGeometry& geometry, QSize canvas) {
    if (!renderoptions::key::cropEnable.read(geometry.options) || geometry.master.isEmpty())
        return {};
    SolvedGeometry onCanvas = geometry;
    if (!canvas.isEmpty())
        onCanvas.canvas = canvas;
    if (onCanvas.canvas.isEmpty())
        return {};
    const std::optional<RenderedFrame> shown = canvasFrame(onCanvas);
    return shown ? shown->picture : QRect();
}

} // namespace nl::exporting
