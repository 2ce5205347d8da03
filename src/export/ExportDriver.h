#pragma once

// What an export does with the accessory's choices: it names every version's file (folder and
// file templates, the counter from the file template's counterStart, +1 per version, a free name
// chosen before anything is written: " 2", " 3" … before the extension), renders and resizes the
// version's image by the chosen format and writes it, or, for managed masters, copies the
// master's file byte for byte. Every file is written under a temporary name beside its target
// and renamed onto it, so a failed or cancelled export leaves no partial file.
//
// planExport and the two writers are plain functions: planning reads the model (main thread),
// the writers run on any thread. ExportDriver runs one export from the library window.

#include "compute/NLCSTFTextureFilter.h"
#include "export/ExportFormat.h"
#include "export/ExportGeometry.h"
#include "export/ExportName.h"
#include "platform/Error.h"

#include <memory>
#include <vector>

#include <QSet>
#include <QString>
#include <QWidget>

namespace nl {
class MOImage;
class MOVersion;
class Progress;
class VersionRenderer;
namespace document {
class LibraryDocument;
}
namespace app {
class NLAProgressSheet;
}
} // namespace nl

namespace nl::exporting {

enum class ExportKind { Versions, MasterVersions, ManagedMasters };

struct ExportSettings {
    ExportKind kind = ExportKind::Versions;
    QString destination; // the chosen folder
    ExportFormat format;
    ExportName folderName;
    ExportName fileName;
    QString folderCustomName;
    QString fileCustomName;
    bool revealWhenDone = false; // open the destination folder once something was written
};

struct ExportTarget {
    std::shared_ptr<MOVersion> version; // the version whose image is written
    QString source;                     // managed masters: the master's file
    QString path;                       // where it goes
    SolvedGeometry geometry;            // FITS exports: the version's plate solution and how it was rendered
};

// What a written image carries besides its pixels.
struct ExportPicture {
    // FITS files get the version's plate solution carried to their pixels.
    SolvedGeometry geometry;
    // Formats of 8 bits get the picture the canvas shows: the image through this screen transfer
    // function (the user's preset).
    NLCDisplaySettings display;
};

// The first of `wanted`, "<base> 2.<ext>", "<base> 3.<ext>" … that is neither on disk nor in
// `taken`; it is added to `taken`.
QString freePath(const QString& wanted, QSet<QString>& taken);

// The targets of the versions, in order: the master versions for MasterVersions, the masters'
// files for ManagedMasters (with their own extensions). Names are made inside the destination.
std::vector<ExportTarget> planExport(const std::vector<std::shared_ptr<MOVersion>>& versions,
                                     const ExportSettings& settings);

// The size an image of `size` is written at by the format's size rule (at least 1 × 1).
QSize exportSize(const ExportFormat& format, QSize size);

// Whether the format writes what the canvas shows (8-bit TIFF, JPEG, PNG) rather than the data.
bool writesDisplayedPicture(const ExportFormat& format);

// Writes the rendered image in the format's file type, resized by its size rule, with the
// image's properties. FITS, SBIG and 16-bit TIFF files hold the data (FITS with the plate
// solution, when there is one and it can be carried to the written pixels); formats of 8 bits
// the stretched picture.
[[nodiscard]] Expected<void> writeExportImage(const MOImage& image, const ExportFormat& format,
                                              const QString& path, const ExportPicture& picture = {});

// The solution and render geometry of a version that is solved, for ExportTarget::geometry.
// Main thread (reads the version and asks the renderer for its options).
SolvedGeometry solvedGeometry(const std::shared_ptr<MOVersion>& version, VersionRenderer& renderer);

// Copies a file byte for byte (through a temporary file beside the target).
[[nodiscard]] Expected<void> copyExportFile(const QString& source, const QString& path);

// Runs one export over a library window: a progress sheet with Stop, each image rendered for its
// use and written on the sheet's queue, one alert listing the failures at the end, and the
// destination folder opened in the desktop's file manager when asked for. The sheet, or
// null when there is nothing to export. Main thread.
std::shared_ptr<app::NLAProgressSheet> runExport(const std::shared_ptr<document::LibraryDocument>& document,
                                                 QWidget* window, const ExportSettings& settings,
                                                 const std::vector<std::shared_ptr<MOVersion>>& versions);

} // namespace nl::exporting
