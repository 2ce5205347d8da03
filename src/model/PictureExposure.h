#pragma once

// The exposure a version's picture stands for, as every reader says it: the exported file's
// EXPOSURE/EXPTIME, NCOMBINE and TEXPTIME, the printed page and the shared texts. A stack version
// whose render combines its frames (stack type 1 sum, 2 mean, 3 median, 4 sigma clipping) names
// the frames that weigh (MOStackVersion::integration) and their exposures summed; a sum, whose
// levels are those of all the frames' light, also takes that total as its own exposure, while a
// mean, median or clipped stack keeps one frame's, the level its pixels stand for. A pick stack
// and any other version keep their own exposure and combine nothing.

#include <memory>

#include <QtGlobal>

namespace nl {

class MOVersion;

struct PictureExposure {
    double duration = 0; // seconds the picture's levels stand for; 0 or less: none known
    int count = 0;       // frames combined; 0 unless the picture combines frames
    double total = 0;    // their exposures summed (seconds)
    double each = -1;    // the exposure they share; -1 when they differ
};

// With the stack type of the version's render options. Reads the version on its context's queue
// (any thread that may wait on it).
PictureExposure pictureExposure(const std::shared_ptr<MOVersion>& version, qint64 stackType);
// With the stack type the library's renderer holds for the version now (a stack version of a
// version without a library: the default stacking method). Main thread.
PictureExposure pictureExposure(const std::shared_ptr<MOVersion>& version);

} // namespace nl
