#pragma once

// The plate solution that follows a version's pixels into an exported file: the stored solution
// (which describes the master's pixels) carried through the render's geometry
// (astrometry/SolutionFrame.h) and the export's own resize. Plain functions, any thread.

#include "astrometry/SolutionFrame.h"

#include <memory>

#include <QSize>
#include <QString>
#include <QVariantMap>

namespace nl::exporting {

// What the export needs to place a version's solution on its written image, read on the main
// thread: the solution's header text, the render options and the master's size (for a stack
// version, its stacked picture's).
struct SolvedGeometry {
    QString wcs; // empty: the version is not solved
    QVariantMap options;
    QSize master;
};

// The version's solution for its image rendered at `rendered` and written at `written`; null
// without a solution or when it cannot be carried there.
std::shared_ptr<const WCS> exportedWCS(const SolvedGeometry& geometry, QSize rendered, QSize written);

} // namespace nl::exporting
