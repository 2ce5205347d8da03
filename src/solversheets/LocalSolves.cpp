#include "solversheets/LocalSolves.h"

#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "model/ActivityService.h"
#include "model/LibraryOwner.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"
#include "platform/Dispatch.h"
#include "platform/StringFormat.h"
#include "platform/graph/Context.h"
#include "solversheets/SolverHints.h"

#include <atomic>

namespace nl {

namespace {

// What the requests of one version share. `solved` is written on the solver's queue the moment a
// request finds a solution, so the version's next request stops at its first attempt; the rest
// belongs to the main thread.
struct VersionSolves {
    std::shared_ptr<MOVersion> version;
    std::atomic<bool> solved{false};
    std::size_t outstanding = 0;
    bool failureReported = false;
};

QString nameOf(const MOVersion& version) {
    QString name;
    if (const auto context = version.managedObjectContext())
        context->performAndWait([&] { name = version.name(); });
    else
        name = version.name();
    return name;
}

// What every ending reports to.
struct ReportTarget {
    std::shared_ptr<LibraryOwner> document;
    PlateSolveServices services;
    const void* sender = nullptr;
};

PlateSolveSheet unsolvedSheet() {
    PlateSolveSheet sheet = PlateSolveSheet::local();
    sheet.failureWithoutErrorSubtitle = QStringLiteral("Failed to find a solution");
    return sheet;
}

} // namespace

VersionSolutionFrame solvedFrame(const std::shared_ptr<MOVersion>& version,
                                 const std::shared_ptr<LibraryOwner>& document) {
    const auto renderer = document ? document->renderEngine() : nullptr;
    return renderer ? versionSolutionFrame(version, *renderer) : versionSolutionFrame(version, QVariantMap());
}

SolvePlane solvePlaneOfImage(const MOImage& image) {
    SolvePlane result;
    const auto layer = image.activeLayer();
    if (!layer)
        return result;
    result.bounds = layer->frame();
    const auto channels = layer->channels();
    std::size_t index = channels.size();
    if (layer->layerType() == 1)
        index = 0;
    else if (layer->layerType() == 2)
        index = 1;
    if (index < channels.size() && channels[index])
        result.plane = channels[index]->pixelBuffer();
    return result;
}

std::size_t startLocalSolves(const LocalSolveRequest& request,
                             const std::vector<app::VersionImagePair>& pairs) {
    const auto& document = request.document;
    const auto solver = document ? document->plateSolverService() : nullptr;
    const auto activities = document ? document->activityService() : nullptr;
    if (!solver)
        return 0;
    const auto target =
        std::make_shared<ReportTarget>(ReportTarget{document, request.services, request.sender});
    std::size_t started = 0;
    for (const auto& [version, image] : pairs) {
        if (!version || !image)
            continue;
        const auto snapshot = VersionHintSnapshot::make(version);
        const SolveTarget solveTarget{snapshot->uuid(), snapshot->masterVersionUUID()};
        std::vector<const WCSHint*> serving;
        for (const WCSHint& hint : request.hints)
            if (hintServes(hint, solveTarget))
                serving.push_back(&hint);
        if (serving.empty())
            continue;
        const SolvePlane plane = solvePlaneOfImage(*image);
        // The solver sees the plane's pixels: its solution is carried back to the master's.
        const VersionSolutionFrame frame = solvedFrame(version, document);
        const QString name = nameOf(*version);
        auto shared = std::make_shared<VersionSolves>();
        shared->version = version;
        shared->outstanding = serving.size();
        for (const WCSHint* hint : serving) {
            // Filled on the main thread right after the request starts; the ending reads it there.
            auto item = std::make_shared<std::shared_ptr<ActivityItem>>();
            const auto progressHandler = [shared](const std::shared_ptr<Progress>& progress) {
                if (shared->solved.load() && progress)
                    progress->setCompletedUnitCount(progress->totalUnitCount());
            };
            const auto completion = [shared, item, target, bounds = plane.bounds,
                                     frame](PlateSolverOutcome outcome) {
                if (outcome.solution && outcome.solution->wcs)
                    shared->solved.store(true);
                dispatch::Queue::main()->async(
                    [shared, item, target, bounds, frame, outcome = std::move(outcome)] {
                        --shared->outstanding;
                        PlateSolveOutcome report;
                        report.bounds = Rect::make(0, 0, bounds.size.width, bounds.size.height);
                        report.frame = frame;
                        report.planeOrigin = bounds.origin;
                        if (outcome.solution && outcome.solution->wcs) {
                            report.wcs = outcome.solution->wcs;
                            report.solveTime = outcome.solution->duration;
                        } else {
                            report.error = outcome.error;
                        }
                        PlateSolveSheet sheet = PlateSolveSheet::local();
                        if (!report.wcs) {
                            if (report.error && !report.error->isCancelled())
                                shared->failureReported = true;
                            else if (!report.error && shared->outstanding == 0 && !shared->solved.load() &&
                                     !shared->failureReported) {
                                const auto progress = *item ? (*item)->progress() : nullptr;
                                if (!progress || !progress->isCancelled()) {
                                    sheet = unsolvedSheet();
                                    shared->failureReported = true;
                                }
                            }
                        }
                        ReportPlateSolveOutcome(sheet, target->sender, shared->version, target->document,
                                                *item, report, target->services);
                    });
            };
            const auto task = solver->solve(plane.plane, {hint->rightAscension, hint->declination},
                                            request.options, progressHandler, completion);
            if (activities && task)
                *item = activities->addActivity(stringWithFormat(QStringLiteral("Matching “%@”"), {name}),
                                                task->progress(), {});
            ++started;
        }
    }
    return started;
}

} // namespace nl
