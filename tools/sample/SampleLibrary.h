#pragma once

// A small library for a first look at the program: a new package holding a few synthetic star
// fields (gray FITS frames of a drifting field with seeded stars and noise), each turned into a
// master with its versions. scripts/run.sh makes one when it has none.

#include "platform/Error.h"

#include <QString>

namespace nl::samplelibrary {

// Writes `count` frames of width × height into `folder` as "Light_001.fits", … and answers
// their paths. Deterministic: the same arguments give the same bytes.
[[nodiscard]] Expected<QStringList> writeFrames(const QString& folder, int count, int width, int height);

// A new library at `path` (which must not exist) with `count` frames imported; on failure
// nothing is left at `path`.
[[nodiscard]] Expected<void> createSampleLibrary(const QString& path, int count = 6);

} // namespace nl::samplelibrary
