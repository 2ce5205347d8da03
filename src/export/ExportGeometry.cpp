#include "export/ExportGeometry.h"

namespace nl::exporting {

std::shared_ptr<const WCS> exportedWCS(const SolvedGeometry& geometry, QSize rendered, QSize written) {
    if (geometry.wcs.isEmpty() || rendered.isEmpty() || written.isEmpty())
        return nullptr;
    const auto wcs = WCS::initWithString(geometry.wcs);
    if (!wcs)
        return nullptr;
    const auto transform = renderedPixelTransform(geometry.options, geometry.master, rendered);
    if (!transform)
        return nullptr;
    return transformedWCS(wcs, transform->followedBy(resizedPixelTransform(rendered, written)));
}

} // namespace nl::exporting
