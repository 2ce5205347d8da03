#pragma once

// The common end of every plate solve, local or remote: the solution is stored on the version and
// on the master's file, and the outcome is reported in the activity list, the console, the usage
// analytics and, for failures, a user notification.
//
// The stored solution describes the master's pixels (model/VersionSolution.h) and its text ends with
// the card that says so; a solve of the rendered image is carried back first (PlateSolveOutcome).
//
// StorePlateSolution stores the solution with undo registration off, so no undo takes it away:
// the version gets the header text, sky position, pixel scale, position angle, constellation and
// automatic tags (MOVersion::updateWCSAttributes; tags of earlier solutions stay), a short sound
// plays when the user default "soundEffects" is on, the document is marked edited and told that
// the version's plate-solution keys changed, and the header text is written as the extended
// attribute "com.quillfern.wcs" ("user.com.quillfern.wcs" here) of the master's file, from which
// a later import of the file takes the solution. A master whose file does not resolve keeps the
// solution only in the library. A failed attribute write is logged and nothing else: the library
// keeps the solution. File systems limit the size of attributes (ext4: about one block, 4 KiB, for
// all of a file's attributes), which a solution with distortion terms can exceed.
//
// It runs in a waiting block on the version's context (the main queue for the document's main
// context), so the sound and the attribute write happen there too; the catalog queries of the
// tags run inside that block. The report may be called from the solver's queue.

#include "foundation/math/Geometry.h"
#include "model/LibrarySchema.h"
#include "model/VersionSolution.h"
#include "platform/Error.h"

#include <functional>
#include <memory>
#include <optional>

#include <QString>

namespace nl {

class ActivityItem;
class LibraryOwner;
class NLFAnalytics;
class NLFConsole;
class ShellServices;
class WCS;

// What a solver sheet supplies to the report.
struct PlateSolveSheet {
    QString className;         // the category identifier of its notifications
    QString notificationTitle; // "Plate Solver", "Blind Plate Solver"
    QString successAction;     // analytics actions, category "Image"
    QString failureAction;
    bool failureCarriesSolveTime = false; // whether the failure event holds the solve time
    // The subtitle of a failure that comes without an error; empty: such a failure is not reported.
    QString failureWithoutErrorSubtitle;

    // The local solver's sheet and the remote (blind) solver's.
    static PlateSolveSheet local();
    static PlateSolveSheet remote();
};

// How one solve of one version ended.
struct PlateSolveOutcome {
    std::shared_ptr<const WCS> wcs; // the solution; null when the solve failed
    Rect bounds;                    // what the solution covers, in its pixels: the tags' field
    double solveTime = 0;           // seconds
    std::optional<Error> error;     // why it failed; none for a failure without error
    // Where the solved pixels lie. None: the solution describes the master's pixels already (an
    // upload of the master's own file). Else the solved plane is part of the version's rendered
    // image, its pixel (0, 0) at `planeOrigin` on the canvas, and `frame` how the version rendered
    // it (read when the image was handed to the solver): the solution and its bounds are carried
    // back to the master's pixels (masterWCS) before anything is stored.
    std::optional<VersionSolutionFrame> frame;
    Point planeOrigin;
    // For a stack version: the stacked picture the solution describes (the frame's stackPicture,
    // kept when the solution is carried back), stored with it as its stack card.
    QString stackPicture;
};

// Where storing and reporting go. Null members stand for the process-wide ones: the shared
// console, the analytics client, the installed shell services and the catalog list.
struct PlateSolveServices {
    std::shared_ptr<NLFConsole> console;
    std::shared_ptr<NLFAnalytics> analytics;
    std::shared_ptr<ShellServices> shell;
    const MOVersion::CatalogList* catalogs = nullptr;
    // Shows the user that a solution found for the named version was not stored, and why (an
    // alert over the library's window); null: the activity row and the console say so alone.
    std::function<void(const QString& name, const QString& why)> notStored;
};

// The property keys the update notification names.
QStringList plateSolutionPropertyKeys();

// Stores the solution (see above). `document` is the version's library (its own when null);
// `sender` the object of the update notification.
// `stackPicture`, when given, is stored as the solution's stack card (withStackPictureCard).
void StorePlateSolution(const std::shared_ptr<MOVersion>& version, const WCS& wcs, Rect bounds,
                        const std::shared_ptr<LibraryOwner>& document, const void* sender,
                        const PlateSolveServices& services = {}, const QString& stackPicture = {});

// The outcome's solution and bounds in the master's pixels (see PlateSolveOutcome::frame); a
// solution that cannot be carried there becomes a failure whose error says why.
PlateSolveOutcome solutionInMasterPixels(PlateSolveOutcome outcome);

// Reports the end of one solve after moving its activity item to the finished ones:
// - a solution: carried to the master's pixels (solutionInMasterPixels; one that cannot be is
//   reported as the failure below, with its reason as the subtitle, a console error and the
//   services' notStored, and nothing is stored), then StorePlateSolution, the console line "Plate solved
//   “name” [n ms]" (category "match"), the subtitle "Completed in n.n seconds" and the success event with the
//   solve time in milliseconds;
// - a cancellation (Cocoa 3072): nothing more;
// - any other failure: the error's description (or the sheet's text for a failure without error)
//   as the subtitle, the console error "Plate Solve: failed to find a solution for “name”", the
//   failure event and a notification "Did not find a solution for “name”".
void ReportPlateSolveOutcome(const PlateSolveSheet& sheet, const void* sender,
                             const std::shared_ptr<MOVersion>& version,
                             const std::shared_ptr<LibraryOwner>& document,
                             const std::shared_ptr<ActivityItem>& item, const PlateSolveOutcome& outcome,
                             const PlateSolveServices& services = {});

} // namespace nl
