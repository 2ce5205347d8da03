/*
 * Turns the end of a plate solve into a stored solution or a reported failure.
 * ReportPlateSolveOutcome drives it: it finishes the activity item, passes the outcome through
 * solutionInMasterPixels and branches on whether a solution is left. A solution goes to
 * StorePlateSolution, which changes the version, tells the library and then writes the master's
 * file in one waiting block. A solution that cannot be carried over comes back with its WCS
 * cleared and an error set, and so takes the failure branch. StorePlateSolution converts nothing
 * itself, so whoever calls it directly must pass a solution already in the master's pixels.
 */
#include "model/StorePlateSolution.h"

#include "astrometry/SolutionFrame.h"
#include "astrometry/WCS.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "foundation/console/NLFConsole.h"
#include "foundation/system/FileCopy.h"
#include "foundation/system/FileOperations.h"
#include "model/ActivityService.h"
#include "model/ContextOperations.h"
#include "model/LibraryOwner.h"
#include "model/ModelDefaults.h"
#include "model/ShellServices.h"
#include "platform/DeveloperLog.h"
#include "platform/StringFormat.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>

namespace nl {

namespace {

const char* const storeCategory = "StorePlateSolution";
const QString wcsAttributeKey = QStringLiteral("com.quillfern.wcs");
const QString solvedSound = QStringLiteral("Tink");
const QString consoleCategory = QStringLiteral("match");
const QString analyticsCategory = QStringLiteral("Image");

std::shared_ptr<ShellServices> shellOf(const PlateSolveServices& services) {
    return services.shell ? services.shell : ShellServices::shared();
}

// The master's file gets the header text, so that importing the file again finds the solution.
// Only a file that resolves gets it; a failed write is logged and changes nothing else. On the
// version's context.
void writeSolutionToMasterFile(MOVersion& version, const QString& header) {
    const auto master = version.master();
    const auto file = master ? master->file() : nullptr;
    if (!file)
        return;
    const QUrl url = file->resolveURL();
    if (url.isEmpty())
        return;
    // A managed master may be hard-linked into copies of the library (save as, backups): it is
    // never changed in place but replaced by a changed copy, so the copies keep their bytes.
    const auto written =
        file->isManaged()
            ? foundation::replaceFileByCopy(url.toLocalFile(),
                                            [&](const QString& copy) {
                                                // The attribute is set on the copy, before the copy
                                                // takes the original's place.
                                                return foundation::setStringXAttr(header, wcsAttributeKey,
                                                                                  QUrl::fromLocalFile(copy));
                                            })
            : foundation::setStringXAttr(header, wcsAttributeKey, url);
    // The size is logged in UTF-8 bytes, not characters. The path and the error text go into one
    // arg call, which fills %2 and %3 together, so a "%3" within a path is left as it is.
    if (!written)
        devlog::error(devlog::Subsystem::Nightloom, storeCategory,
                      QStringLiteral("The plate solution (%1 bytes) was not written to '%2': %3")
                          .arg(header.toUtf8().size())
                          .arg(url.toLocalFile(), written.error().localizedDescription()));
}

// Reads the name on the version's context, because the report may run on the solver's queue. A
// version without a context gives an empty name.
QString versionName(const MOVersion& version) {
    QString name;
    if (const auto context = version.managedObjectContext())
        context->performAndWait([&] { name = version.name(); });
    return name;
}

} // namespace

// The values fill the struct by position, so they must follow the field order of PlateSolveSheet.
// The empty last string makes ReportPlateSolveOutcome return early for a failure that has no
// error.
PlateSolveSheet PlateSolveSheet::local() {
    return {QStringLiteral("PlateSolverWindowController"),
            QStringLiteral("Plate Solver"),
            QStringLiteral("Plate Solve Success"),
            QStringLiteral("Plate Solve Fail"),
            false,
            QString()};
}

PlateSolveSheet PlateSolveSheet::remote() {
    return {QStringLiteral("RemotePlateSolverWindowController"),
            QStringLiteral("Blind Plate Solver"),
            QStringLiteral("Remote Plate Solve Success"),
            QStringLiteral("Remote Plate Solve Fail"),
            true,
            QStringLiteral("Failed to find a solution")};
}

QStringList plateSolutionPropertyKeys() {
    return {MOVersion::Key::wcs.name(),           MOVersion::Key::rightAscension.name(),
            MOVersion::Key::declination.name(),   QStringLiteral("pixelScaleSize"),
            MOVersion::Key::positionAngle.name(), MOVersion::Key::tags.name()};
}

void StorePlateSolution(const std::shared_ptr<MOVersion>& version, const WCS& wcs, Rect bounds,
                        const std::shared_ptr<LibraryOwner>& document, const void* sender,
                        const PlateSolveServices& services, const QString& stackPicture) {
    // A null version and a version without a context end in the same logged error, with nothing
    // changed.
    const graph::ContextPtr context = version ? version->managedObjectContext() : nullptr;
    if (!context) {
        devlog::error(devlog::Subsystem::Nightloom, storeCategory,
                      QStringLiteral("A plate solution cannot be stored on a version without context"));
        return;
    }
    const auto library = document ? document : objectops::libraryDocument(*version);
    // Made from the solution alone, so the text for the master's file never holds the stack card,
    // which is added below to the version's text only.
    const QString header = masterFrameText(wcs);
    const QStringList keys = plateSolutionPropertyKeys();

    // The block captures locals by reference, which holds only because the call waits for it to
    // finish.
    contextops::disableUndoRegistrationUsingBlockAndWait(context, [&] {
        version->updateWCSAttributes(wcs, bounds, MOVersion::tagMagnitudeLimit(), services.catalogs);
        // Must come first: the stack card below is added to the text this call has just put on the
        // version.
        if (!stackPicture.isEmpty())
            version->setWcs(withStackPictureCard(version->wcs(), stackPicture));
        if (modeldefaults::soundEffects())
            shellOf(services)->playSystemSound(solvedSound);
        if (library) {
            library->updateChangeCount(LibraryOwner::ChangeType::Done);
            library->versionsWillUpdate(sender, {version}, &keys);
        }
        writeSolutionToMasterFile(*version, header);
    });
}

PlateSolveOutcome solutionInMasterPixels(PlateSolveOutcome outcome) {
    // Failures and solutions already in the master's pixels pass through unchanged.
    if (!outcome.wcs || !outcome.frame)
        return outcome;
    QString why;
    // A pure shift: with planeOrigin (100, 50), the plane's pixel (10, 20) is the canvas pixel
    // (110, 70).
    const PixelTransform toCanvas{1, 0, 0, 1, outcome.planeOrigin.x, outcome.planeOrigin.y};
    std::shared_ptr<const WCS> master;
    // Without a shift the solution is used as it is. A null result of transformedWCS skips
    // masterWCS, so the reason is set here instead of by that call.
    if (const auto onCanvas = toCanvas.isIdentity() ? outcome.wcs : transformedWCS(outcome.wcs, toCanvas))
        master = masterWCS(onCanvas, *outcome.frame, &why);
    else
        why = QCoreApplication::translate("StorePlateSolution",
                                          "The plate solution's distortion terms cannot be carried to the "
                                          "version's canvas.");
    // The bounds need the opposite direction, from canvas to master, hence the inverse. Without
    // one the whole solution is refused, even when the WCS itself could be carried.
    const auto transform = canvasPixelTransform(*outcome.frame);
    const auto back = transform ? transform->inverted() : std::nullopt;
    if (!master || !back) {
        outcome.wcs = nullptr;
        // The reason may still be empty here, for instance when only the inverse is missing; the
        // general text then stands in.
        outcome.error = Error::cocoa(
            Error::fileWriteUnknown,
            QCoreApplication::translate("StorePlateSolution", "The solution was not stored: %1")
                .arg(why.isEmpty() ? QCoreApplication::translate(
                                         "StorePlateSolution", "it cannot be carried to the master's pixels.")
                                   : why));
        return outcome;
    }
    // The bounds: the box around their corners in the master's pixels.
    const PixelTransform toMaster = toCanvas.followedBy(*back);
    const Rect& b = outcome.bounds;
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    // All four corners are needed because the transform may turn or mirror the field. A 200 by 100
    // field at (0, 0), turned a quarter, can have corners (0, 0), (0, 200), (-100, 0) and (-100,
    // 200): the box then starts at (-100, 0) and measures 100 by 200. At oblique angles the box is
    // larger than the field.
    for (const Point corner : {Point{b.origin.x, b.origin.y}, Point{b.origin.x + b.size.width, b.origin.y},
                               Point{b.origin.x, b.origin.y + b.size.height},
                               Point{b.origin.x + b.size.width, b.origin.y + b.size.height}}) {
        const Point p = toMaster.map(corner);
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    }
    outcome.bounds = Rect::make(minX, minY, maxX - minX, maxY - minY);
    outcome.wcs = master;
    // Copied before the frame that holds it is dropped.
    outcome.stackPicture = outcome.frame->stackPicture;
    // Having no frame marks the outcome as carried, so a second pass returns it unchanged instead
    // of transforming it twice.
    outcome.frame.reset();
    outcome.planeOrigin = {};
    return outcome;
}

void ReportPlateSolveOutcome(const PlateSolveSheet& sheet, const void* sender,
                             const std::shared_ptr<MOVersion>& version,
                             const std::shared_ptr<LibraryOwner>& document,
                             const std::shared_ptr<ActivityItem>& item, const PlateSolveOutcome& incoming,
                             const PlateSolveServices& services) {
    const auto library = document ? document : (version ? objectops::libraryDocument(*version) : nullptr);
    // Done before any early return, so cancelled solves and those whose version is null also leave
    // the running activities, provided a library is known.
    if (item) {
        if (const auto activities = library ? library->activityService() : nullptr)
            activities->deactivateItem(item);
    }
    if (!version)
        return;

    const auto console = services.console ? services.console : NLFConsole::sharedConsole();
    const auto analytics = services.analytics ? services.analytics : NLFAnalytics::analytics();
    // The incoming outcome stays untouched, as the failure branch compares it with the carried
    // one.
    const PlateSolveOutcome carried = solutionInMasterPixels(incoming);
    const PlateSolveOutcome& outcome = carried;
    const double milliseconds = outcome.solveTime * 1000;
    // Rounded to whole milliseconds: 2.3456 s is sent as 2346, while the subtitle shows 2.3
    // seconds.
    const auto eventValue = static_cast<std::int64_t>(std::llround(milliseconds));

    if (outcome.wcs) {
        StorePlateSolution(version, *outcome.wcs, outcome.bounds, library, sender, services,
                           outcome.stackPicture);
        console->log(consoleCategory, QStringLiteral("Plate solved “%@” [%.0f ms]"), versionName(*version),
                     milliseconds);
        if (item)
            item->setSubtitle(
                stringWithFormat(QStringLiteral("Completed in %.1f seconds"), {outcome.solveTime}));
        analytics->track(analyticsCategory, sheet.successAction, eventValue);
        return;
    }

    // From here on there is no solution: either the solver found none or it could not be carried.
    if (outcome.error && outcome.error->isCancelled())
        return;
    if (!outcome.error && sheet.failureWithoutErrorSubtitle.isEmpty())
        return;
    const QString name = versionName(*version);
    if (item)
        item->setSubtitle(outcome.error ? outcome.error->localizedDescription()
                                        : sheet.failureWithoutErrorSubtitle);
    // The solver had a solution but the carried outcome has none, so the carrying failed. The
    // console then gives that reason instead of saying that no solution was found.
    if (incoming.wcs && outcome.error) {
        console->error(consoleCategory, QStringLiteral("Plate Solve: “%@”: %@"), name,
                       outcome.error->localizedDescription());
        if (services.notStored)
            services.notStored(name, outcome.error->localizedDescription());
    } else
        console->error(consoleCategory, QStringLiteral("Plate Solve: failed to find a solution for “%@”"),
                       name);
    if (sheet.failureCarriesSolveTime)
        analytics->track(analyticsCategory, sheet.failureAction, eventValue);
    else
        analytics->track(analyticsCategory, sheet.failureAction);
    shellOf(services)->postUserNotification(
        sheet.className, sheet.notificationTitle,
        stringWithFormat(QStringLiteral("Did not find a solution for “%@”"), {name}));
}

} // namespace nl
