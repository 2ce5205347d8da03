#pragma once

// The solves of one Match of the local plate-solver sheet. Every (version, image) pair is solved
// once for every hint that serves its version, in the order of the hints, by the document's local
// solver, each request with an activity item "Matching “name”". The first hint that solves a
// version wins: the version's other requests see it at their next attempt and end quietly. Each
// success is carried back to the master's pixels, stored and reported (StorePlateSolution.h).
//
// When the last request of a version ends and the version is still unsolved, neither cancelled
// nor reported failed already, one failure is reported with the subtitle "Failed to find a
// solution": a version for which every hint tried every variation in vain is not left without a
// word.
//
// Threads: start on the main thread. The solver calls back on its own queue; each ending moves to
// the main thread, which added the request's activity item, before it is reported, so an item is
// never finished before it was added.

#include "app/VersionImagePairs.h"
#include "astrometry/NLWPlateSolverService.h"
#include "astrometry/WCSHintParser.h"
#include "model/StorePlateSolution.h"

#include <memory>
#include <vector>

namespace nl {

class LibraryOwner;

struct LocalSolveRequest {
    std::shared_ptr<LibraryOwner> document; // its local solver and activity list
    std::vector<WCSHint> hints;
    PlateSolverRequestOptions options; // one set for every solve
    PlateSolveServices services;       // where the reports go (null members: the process-wide ones)
    const void* sender = nullptr;      // the object of the update notifications
};

// The plane a solve reads: channel 0 of a gray active layer, channel 1 (green) of an RGB one,
// none otherwise; and the layer's frame (a zero rectangle without a layer).
struct SolvePlane {
    std::shared_ptr<PixelBuffer> plane;
    Rect bounds;
};
SolvePlane solvePlaneOfImage(const MOImage& image);

// How the version renders the image handed to a solver, for carrying its solution back to the
// master's pixels: the document's renderer's options (none without a renderer). Main thread.
VersionSolutionFrame solvedFrame(const std::shared_ptr<MOVersion>& version,
                                 const std::shared_ptr<LibraryOwner>& document);

// Starts the solves; answers how many requests started. Main thread.
std::size_t startLocalSolves(const LocalSolveRequest& request,
                             const std::vector<app::VersionImagePair>& pairs);

} // namespace nl
