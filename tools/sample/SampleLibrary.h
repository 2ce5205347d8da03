#pragma once

// A small library for a first look at the program, made of the real sky: frames of real fields
// (the Pleiades, the Orion Nebula, the Andromeda Galaxy) whose stars come from the star catalogs of
// the bundle, placed through a gnomonic (TAN) projection by the synthetic sky of the tests
// (tests/support/sky: point-spread function, sky level and gradient, noise, hot pixels,
// vignetting), with the keywords a camera and a capture program write and file names as a capture
// program gives them. It holds
//   - a dithered series of lights of the Pleiades (no plate solution: to solve, align and stack),
//     grouped in a stack whose frames are aligned to and normalized against its pick as an
//     automatic stack of lights is, one of them tagged and one with a note;
//   - one light of the Andromeda Galaxy with a plate solution in its header (solved at import);
//   - one colour (Bayer, RGGB) light of the Orion Nebula from a colour camera;
//   - a master bias, dark and flat, typed so that they show in the Calibration area;
//   - an album per field.
// scripts/run.sh makes one when it has none; the start–use–quit check solves one of its lights.

#include "catalogs/CatalogContainer.h"
#include "platform/Error.h"

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

namespace nl::samplelibrary {

// One written frame.
struct SampleFrame {
    QString file;      // name inside the folder
    QString object;    // "M 45"; empty for calibration masters
    QString imageType; // "Light", "MasterBias", "MasterDark", "MasterFlat"
    QString album;     // the album it goes into
    // The plate solution it was made with (80-column header cards, FITS pixel convention), for
    // lights; written into the file only when `solvedInHeader`.
    QString wcsHeader;
    bool solvedInHeader = false;
    bool inSeries = false; // one of the dithered lights (stacked together)
};

// The bundle's catalogs (the resource folder's "Catalogs"), opened once.
const CatalogContainer::ContainerList& bundleCatalogs();

// Writes the first `count` lights of the dithered series into `folder` (made when missing).
// Deterministic: the same catalogs and arguments give the same bytes.
[[nodiscard]] Expected<std::vector<SampleFrame>>
writeLights(const QString& folder, const CatalogContainer::ContainerList& catalogs, int count);

// Writes every frame of the sample (the series of `seriesCount` lights, the other lights and the
// calibration masters) into `folder`. Fails when the catalogs hold no stars.
[[nodiscard]] Expected<std::vector<SampleFrame>>
writeSampleFrames(const QString& folder, const CatalogContainer::ContainerList& catalogs,
                  int seriesCount = 8);

// A new library at `path` (which must not exist) holding the frames of writeSampleFrames as
// managed masters, organised as described above; on failure nothing is left at `path`.
[[nodiscard]] Expected<void> createSampleLibrary(const QString& path,
                                                 const CatalogContainer::ContainerList& catalogs,
                                                 int seriesCount = 8);

// For tests that need files to import or a library without the catalogs: `count` gray frames of
// width × height of one field of random stars drifting a little from frame to frame, named
// "Light_001.fits", …, and a library of such frames (640 × 480 unless told) imported as masters.
// Deterministic.
[[nodiscard]] Expected<QStringList> writeFrames(const QString& folder, int count, int width, int height);
[[nodiscard]] Expected<void> createLibraryOfFrames(const QString& path, int count, int width = 640,
                                                   int height = 480);

// The command line of nl-sample-library (without the program's name), read: what to make, or
// the usage asked for (--help, -h), or why it is refused (an unknown option -- anything else that
// starts with "-" --, a missing or extra argument, a count out of range). An argument after "--"
// is a path even when it starts with "-".
struct ToolArguments {
    bool framesOnly = false;
    QString path;
    int count = 8;
};
struct ParsedToolArguments {
    std::optional<ToolArguments> arguments; // set when there is something to make
    bool help = false;
    QString error; // set when refused
};
ParsedToolArguments parseToolArguments(const QStringList& arguments);
QString toolUsage();

} // namespace nl::samplelibrary
