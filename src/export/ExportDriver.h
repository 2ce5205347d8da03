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

#include <QMap>
#include <QSet>
#include <QString>
#include <QWidget>

namespace nl {
class MOImage;
class MOVersion;
class Progress;
class VariantProperty;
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
    // FITS exports: the version's plate solution and how it was rendered; a cropped version's
    // geometry also where its crop lies on the canvas (its solution left out where none is written)
    SolvedGeometry geometry;
    bool keepsPixelGrid = true; // the version renders its master's pixels at their scale and turn
    qint64 stackType = 0;       // a stack version's way of combining its frames (0: its pick alone)
    // The pick whose picture the version's render lies on (pickOfPicture): an aligned member's,
    // or that of a stack made on it.
    std::optional<SolvedGeometry> pick;
};

// A version's metadata as the written image's properties: its attributes (object, exposure,
// date, filter, camera, site …) in the standard property names that the file writers turn into
// keywords, and its image type. The plate solution is not among them: it goes through
// ExportPicture::geometry, carried to the written pixels.
struct ExportMetadata {
    QMap<QString, std::shared_ptr<VariantProperty>> properties;
    QString imageType; // empty: the rendered image's own
    // False when the version's render changes the scale or the turn of its master's pixels
    // (binning, pixel aspect ratio, resize, alignment, mirror, flip, rotation): the properties
    // that describe a pixel (pixel size and scale, binning, position angle) would then be wrong
    // and are left out.
    bool keepsPixelGrid = true;
};

// What a written image carries besides its pixels.
struct ExportPicture {
    // FITS files get the version's plate solution carried to their pixels; a cropped or binned
    // version's file holds the part of the canvas its picture covers (exportedPicturePart).
    SolvedGeometry geometry;
    // Formats of 8 bits get the picture the canvas shows: the image through this screen transfer
    // function (the user's preset).
    NLCDisplaySettings display;
    // Written over the rendered image's own properties.
    ExportMetadata metadata;
    // For a version whose render lies on its stack's pick's picture (an aligned member, a stack
    // made on the pick's picture): the pick's geometry, so that the file holds the part the
    // pick's file holds (a binned pick's picture), not the canvas around it.
    std::optional<SolvedGeometry> pick;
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

// The picture every format writes of a rendered image: its layers at their own size (a cropped
// version renders a layer smaller than its canvas, at the canvas's origin: the picture is that
// layer, as the canvas and the 8-bit formats show it), with every sample that holds no value set
// to the image's minimum (black, as the composite shows it), so that no file gets a NaN or an
// undefined level. Planes that need no change are shared with the image; it is not changed.
std::shared_ptr<MOImage> exportedPicture(const MOImage& image);
// The same cut to the part `part` of the canvas (within the layers' extent; a null or empty part,
// or one that holds all of it, gives the whole picture): a cropped version's crop where its render
// placed it (exportedPicturePart), such as an aligned member's inside a layer of the whole canvas.
std::shared_ptr<MOImage> exportedPicture(const MOImage& image, const QRect& part);

// Writes the rendered image's exportedPicture in the format's file type, resized by its size
// rule, with the image's properties and the picture's metadata over them. 32-bit FITS files hold
// the values; 16-bit FITS files 65536 levels between the minimum and the maximum (BZERO and
// BSCALE give the values back); SBIG files 16-bit samples; 16-bit TIFF files 65536 levels between
// the minimum and the maximum (the values are not kept); formats of 8 bits the stretched picture.
// FITS files carry the plate solution, when there is one and it can be carried to the written
// pixels; where the version has one that the file is written without, *leftOut (when given) says
// why, for the user (else it is emptied).
[[nodiscard]] Expected<void> writeExportImage(const MOImage& image, const ExportFormat& format,
                                              const QString& path, const ExportPicture& picture = {},
                                              QString* leftOut = nullptr);

// The version's metadata for its exported image: its attributes and note as image properties
// (MOVersion::copyAttributesToImage), without the plate solution. A stack version that combines
// its frames (`stackType` 1 sum, 2 mean, 3 median, 4 sigma clipping) adds the count of the frames
// that weigh and their exposures summed ("totalExposureCount", "totalExposureDuration"); a sum,
// whose levels are those of all the frames' light, also has their summed exposure as its own
// and the frames' shared one as each frame's ("individualExposureDuration"). The other ways keep
// the exposure of one frame, the level their pixels stand for. Any thread (reads the version on
// its context's queue and the note's file).
ExportMetadata exportMetadata(const std::shared_ptr<MOVersion>& version, qint64 stackType = 0);

// Whether render options keep the master's pixel grid: no binning, pixel aspect ratio, resize,
// alignment, mirror, flip or rotation (a crop keeps it).
bool keepsPixelGrid(const QVariantMap& options);

// The solution and render geometry of a version that is solved, for ExportTarget::geometry.
// Main thread (reads the version and asks the renderer for its options).
SolvedGeometry solvedGeometry(const std::shared_ptr<MOVersion>& version, VersionRenderer& renderer);

// Copies a file byte for byte (through a temporary file beside the target).
[[nodiscard]] Expected<void> copyExportFile(const QString& source, const QString& path);

// Runs one export over a library window: a progress sheet with Stop, each image rendered for its
// use and written on the sheet's queue, one alert listing the failures and the FITS files written
// without the plate solution their version has at the end, and the
// destination folder opened in the desktop's file manager when asked for. The sheet, or
// null when there is nothing to export. Main thread.
std::shared_ptr<app::NLAProgressSheet> runExport(const std::shared_ptr<document::LibraryDocument>& document,
                                                 QWidget* window, const ExportSettings& settings,
                                                 const std::vector<std::shared_ptr<MOVersion>>& versions);

} // namespace nl::exporting
