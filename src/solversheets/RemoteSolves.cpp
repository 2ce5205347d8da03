/*
 * Carries a set of rendered images through login, preparation, upload and solving.
 * startRemoteSolves() makes one shared RemoteRun, whose loggedIn() passes the session to
 * prepareAndSolve() on the run's serial queue; that loop calls prepareUpload() for a pair, starts
 * its solve and moves on without waiting for the answer. The callbacks hold the run, which keeps
 * it alive until the last of them is gone. The progress of the login task serves on after the
 * login, both as the preparation's counter and as its cancel flag.
 */
#include "solversheets/RemoteSolves.h"

#include "analysis/CentroidFinder.h"
#include "analysis/PeakFinder.h"
#include "astrometry/remote/NLWRemoteAstrometryService.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "foundation/console/NLFConsole.h"
#include "foundation/system/NativeNames.h"
#include "image/MOImage.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/fits/FITSWriterEngine.h"
#include "model/ActivityService.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOVersion.h"
#include "model/ShellServices.h"
#include "platform/ApplicationInfo.h"
#include "platform/Dispatch.h"
#include "platform/StringFormat.h"
#include "platform/graph/Context.h"
#include "solversheets/LocalSolves.h"

#include <chrono>
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

namespace nl {

namespace {

using Clock = std::chrono::steady_clock;

const QString consoleCategory = QStringLiteral("match");
constexpr std::size_t minimumStars = 10;

// Runs the block on the context of the object and waits for it, so the block may capture locals by
// reference and its results can be read on return. An object without a context has the block run
// directly on the calling thread.
template <typename Block>
void inContext(const MOObject& object, Block&& block) {
    if (const auto context = object.managedObjectContext())
        context->performAndWait(std::forward<Block>(block));
    else
        block();
}

// The bytes of a file, opened by the bytes of its name and read at once into a buffer of its size.
Expected<QByteArray> readWholeFile(const QString& path) {
    QFile file;
    // Called after a failed read, so that errorString() describes that read.
    const auto failed = [&] {
        return fail(Error::cocoa(Error::fileReadUnknown, QStringLiteral("The file '%1' could not be read: %2")
                                                             .arg(displayName(path), file.errorString())));
    };
    if (auto opened = openForReading(file, path); !opened)
        return fail(opened.error());
    const qint64 size = file.size();
    QByteArray data(size, Qt::Uninitialized);
    qint64 done = 0;
    // One read may deliver less than asked: for 1000 bytes it may give 600 and then 400. The
    // buffer starts uninitialized, so a file that ends early (read gives 0) must fail here, or the
    // rest of the buffer would go out as data. An empty file skips the loop and yields empty data.
    while (done < size) {
        const qint64 read = file.read(data.data() + done, size - done);
        if (read <= 0)
            return failed();
        done += read;
    }
    return data;
}

Error fewStarsError(const QString& name) {
    return Error::cocoa(
        100, stringWithFormat(QStringLiteral("The star detector found few good candidates in “%@”."), {name}),
        QStringLiteral("You may need to calibrate and/or use the Cosmetic Correction adjustment to "
                       "minimize the impact of hot pixels, or opt to upload the whole image."));
}

// One Match of the sheet: what every step after the login shares.
struct RemoteRun : std::enable_shared_from_this<RemoteRun> {
    RemoteSolveRequest request;
    std::vector<app::VersionImagePair> pairs;
    std::vector<VersionSolutionFrame> frames; // how each pair's image was rendered
    // Serial on purpose: the whole preparation loop is one block here, so the ending of a solve,
    // queued behind it, runs after the loop has finished and sees what the loop stored.
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::serial(QStringLiteral("RemotePlateSolver"));
    std::shared_ptr<NLWRemoteAstrometryTask> loginTask;
    std::shared_ptr<ActivityItem> loginItem;

    // Looks in order at the request, the document and the process, so there is a console even when
    // the document is gone or has none.
    std::shared_ptr<NLFConsole> console() const {
        if (request.services.console)
            return request.services.console;
        return request.document && request.document->console() ? request.document->console()
                                                               : NLFConsole::sharedConsole();
    }
    // Works on a copy and fills in only what the request left null. Analytics stay null without a
    // document, and shell is not filled in here, so users of it need their own fallback.
    PlateSolveServices services() const {
        PlateSolveServices services = request.services;
        if (!services.console)
            services.console = console();
        if (!services.analytics && request.document)
            services.analytics = request.document->analytics();
        return services;
    }
    // Without a login task or its progress this is false, and the run simply goes on.
    bool loginCancelled() const {
        const auto& progress = loginTask ? loginTask->progress() : nullptr;
        return progress && progress->isCancelled();
    }
    void removeLoginItem() const {
        if (loginItem)
            loginItem->remove();
    }

    void loggedIn(Expected<QString> session);
    void prepareAndSolve(const QString& session);
};

// Runs on the main thread, where the alert has to be shown. Cancellation is tested before the
// error, so that a login which ends in an error because the user cancelled it shows no alert.
void RemoteRun::loggedIn(Expected<QString> session) {
    if (loginCancelled()) {
        removeLoginItem();
        return;
    }
    if (!session) {
        removeLoginItem();
        const auto& document = request.document;
        if (!document)
            return;
        document::Alert alert;
        alert.messageText = QStringLiteral("An error occurred while accessing %1.").arg(request.serviceName);
        alert.informativeText = session.error().localizedDescription();
        alert.buttons = {QStringLiteral("OK")};
        document->alertPresenter()->present(alert, document->mainWindowController().get(), [](auto) {});
        return;
    }
    // Restarts the login's progress as a count of versions: with three pairs it goes from 0 of 3
    // up by one per preparation. The login item stays in the list for this and is removed by
    // prepareAndSolve().
    if (const auto& progress = loginTask->progress()) {
        progress->setTotalUnitCount(std::int64_t(pairs.size()));
        progress->setCompletedUnitCount(0);
    }
    queue->async([self = shared_from_this(), key = *session] { self->prepareAndSolve(key); });
}

void RemoteRun::prepareAndSolve(const QString& session) {
    const auto& document = request.document;
    const auto remote = document ? document->remotePlateSolverService() : nullptr;
    const auto activities = document ? document->activityService() : nullptr;
    const auto services = this->services();
    const auto sheet = PlateSolveSheet::remote();
    for (std::size_t index = 0; index < pairs.size(); ++index) {
        const auto& [version, image] = pairs[index];
        const auto start = Clock::now();
        // Leaves the loop and not the method, so that the login item is still removed at the end.
        if (loginCancelled())
            break;
        if (request.willPrepare)
            request.willPrepare(index);
        // A pair whose image could not be had is passed over without a message and without being
        // counted in the progress.
        if (!version || !image || !remote)
            continue;
        QString name;
        inContext(*version, [&] { name = version->name(); });
        if (loginItem)
            loginItem->setTitle(stringWithFormat(QStringLiteral("Preparing “%@”"), {name}));
        auto prepared = prepareUpload(version, image, request.useExtractor, request.useMasterVersion);
        // Counted before the result is looked at, so a failed preparation moves the progress on
        // too.
        if (const auto& progress = loginTask ? loginTask->progress() : nullptr)
            progress->incrementCompletedUnitCount(1);
        // A failure concerns this version alone: it is logged and notified, and the loop goes on
        // with the next one.
        if (!prepared) {
            services.console->error(
                consoleCategory,
                QStringLiteral("Plate Solve: failed to extract star positions from “%@”: %@"), name,
                prepared.error().localizedDescription());
            const auto shell = services.shell ? services.shell : ShellServices::shared();
            shell->postUserNotification(
                sheet.className, sheet.notificationTitle,
                stringWithFormat(QStringLiteral("Did not find a solution for “%@”"), {name}));
            continue;
        }
        // Preparation can take long, so a cancel made meanwhile is caught here, before anything of
        // this version is uploaded.
        if (loginCancelled())
            break;
        // The size has to be that of the uploaded pixels, which for star positions is the plane's
        // size and not the version's canvas, because the service's solution refers to it.
        const QVariantMap options{{QStringLiteral("imageWidth"), prepared->canvasSize.width()},
                                  {QStringLiteral("imageHeight"), prepared->canvasSize.height()},
                                  {QStringLiteral("filename"), name},
                                  {QStringLiteral("maxPollCount"), qulonglong(request.maxPollCount)}};
        const Rect bounds = Rect::make(0, 0, prepared->canvasSize.width(), prepared->canvasSize.height());
        std::optional<VersionSolutionFrame> frame;
        // The frame tells how the rendered image came from the master. The master's own file was
        // not rendered, so its solution goes without one. frames has one entry per pair in the
        // same order, hence the shared index.
        if (!prepared->masterPixels && index < frames.size())
            frame = frames[index];
        // Set on this queue right after the solve starts; the ending is handed here to read it.
        auto item = std::make_shared<std::shared_ptr<ActivityItem>>();
        // The callback must exist before the task, and the activity item needs the task's
        // progress; the shared slot in item lets the callback hold a place that is filled
        // afterwards.
        const auto task = remote->solve(
            session, prepared->data, options,
            [self = shared_from_this(), version, item, bounds, frame, origin = prepared->origin, start,
             services](Expected<std::shared_ptr<const WCS>> wcs) {
                // Moves the ending off the thread the client answers on and behind the preparation
                // loop, so *item has been set by the time it is read.
                self->queue->async(
                    [self, version, item, bounds, frame, origin, start, services, wcs = std::move(wcs)] {
                        PlateSolveOutcome outcome;
                        outcome.bounds = bounds;
                        outcome.frame = frame;
                        outcome.planeOrigin = origin;
                        // Measured from before the preparation to this block, so it covers
                        // preparing, uploading and waiting as well as the solving itself.
                        outcome.solveTime = std::chrono::duration<double>(Clock::now() - start).count();
                        // There are three endings: a solution, an error, or success with a null
                        // pointer, which leaves both fields unset and so reports neither a
                        // solution nor an error.
                        if (wcs && *wcs)
                            outcome.wcs = *wcs;
                        else if (!wcs)
                            outcome.error = wcs.error();
                        ReportPlateSolveOutcome(PlateSolveSheet::remote(), self->request.sender, version,
                                                self->request.document, *item, outcome, services);
                    });
            });
        // Without an activity service or a task the slot stays null, and the outcome is reported
        // with a null item.
        if (activities && task)
            *item = activities->addActivity(stringWithFormat(QStringLiteral("Matching “%@”"), {name}),
                                            task->progress(), {});
    }
    // Reached after the last pair and after a cancel alike; solves already started keep their own
    // items.
    removeLoginItem();
}

} // namespace

QString remoteServiceName() {
    const QString configured =
        ApplicationInfo::objectForInfoDictionaryKey(QStringLiteral("NLWRemoteAstrometryName")).toString();
    if (!configured.isEmpty())
        return configured;
    const QUrl api = NLWRemoteAstrometryService::configuredAPIURL();
    if (!api.host().isEmpty())
        return api.host();
    return QStringLiteral("the plate-solving service");
}

Expected<QByteArray> starPositionData(const std::shared_ptr<PixelBuffer>& plane, const QString& name) {
    if (!plane)
        return fail(fewStarsError(name));
    PeakFinder finder(plane);
    auto found = CentroidFinder::findCentroidsWithPeakFinder(finder, 6);
    // Covers a failed search, a null result and too few stars with the same error: 9 centroids
    // fail, 10 pass.
    if (!found || !*found || (*found)->count() < minimumStars)
        return fail(fewStarsError(name));
    const Points& points = **found;
    QByteArray data;
    // Room for about 20 bytes a line: "1234.567", a tab, "1234.567" and a newline make 18. It is
    // an estimate, and append() grows the buffer if lines are longer.
    data.reserve(qsizetype(points.count() * 20));
    char line[64];
    for (std::uint64_t i = 0; i < points.count(); ++i) {
        const Point& point = points.points()[i];
        const int length = std::snprintf(line, sizeof line, "%.3f\t%.3f\n", point.x, point.y);
        data.append(line, length);
    }
    return data;
}

Expected<QByteArray> fitsImageData(const std::shared_ptr<MOImage>& image) {
    // The object owns the file on disk and removes it when it goes out of scope, on the error
    // returns too. It must therefore outlive the reading in the last line.
    QTemporaryFile file(QDir(QDir::tempPath()).filePath(QStringLiteral("XXXXXX_data.fits")));
    if (!file.open())
        return fail(
            Error::cocoa(Error::fileWriteUnknown,
                         QStringLiteral("A temporary file could not be made: %1").arg(file.errorString())));
    const QString path = file.fileName();
    // Closing keeps the file and its unique name, and lets the writer open it by path.
    file.close();
    FITSWriterEngine writer;
    if (auto opened = writer.openURL(QUrl::fromLocalFile(path)); !opened)
        return fail(opened.error());
    auto written = writer.writeImage(image, std::make_shared<NLIImageMetadata>());
    // Closes before either result is tested, so the writer is closed after a failed write as well,
    // and the file is complete before it is read back. If both fail, the write error is the one
    // returned.
    auto closed = writer.close();
    if (!written)
        return fail(written.error());
    if (!closed)
        return fail(closed.error());
    return readWholeFile(path);
}

// Chooses among three uploads, in this order: star positions, the master's own file, the rendered
// image as FITS. useExtractor wins, so useMasterVersion has no effect when both are set.
Expected<PreparedUpload> prepareUpload(const std::shared_ptr<MOVersion>& version,
                                       const std::shared_ptr<MOImage>& image, bool useExtractor,
                                       bool useMasterVersion) {
    if (!version || !image)
        return fail(Error::cocoa(Error::fileReadUnknown, QStringLiteral("There is no image to upload.")));
    QString name;
    QSize canvasSize;
    QSize masterCanvasSize;
    std::shared_ptr<MOMasterFile> file;
    // Reads all the model values in one waiting block, so that the rest can work on copies outside
    // the context. The master's size falls back to the version's canvas when there is no master or
    // master version.
    inContext(*version, [&] {
        name = version->name();
        canvasSize = version->canvasSize();
        masterCanvasSize = canvasSize;
        if (const auto master = version->master()) {
            if (const auto masterVersion = master->masterVersion())
                masterCanvasSize = masterVersion->canvasSize();
            file = master->file();
        }
    });

    if (useExtractor) {
        // The positions are those of the rendered image's plane, whatever version was asked for.
        const SolvePlane plane = solvePlaneOfImage(*image);
        auto data = starPositionData(plane.plane, name);
        if (!data)
            return fail(data.error());
        // A null plane has already failed in starPositionData(), so the plane can be read here.
        // The origin is kept because positions count from the plane's corner: with an origin of
        // (100, 50), a star at (10, 20) lies at (110, 70) on the canvas.
        const QSize planeSize(int(plane.plane->width()), int(plane.plane->height()));
        return PreparedUpload{std::move(*data), planeSize, false, plane.bounds.origin};
    }
    if (useMasterVersion) {
        if (!file)
            return fail(Error::cocoa(
                Error::fileNoSuchFile,
                stringWithFormat(QStringLiteral("The master file of “%@” is missing."), {name})));
        // Tells apart a block that never ran (no value) from one that ran and failed (an error
        // inside). The block writes to this local by reference, so its result is tested once the
        // coordinated call has returned.
        std::optional<Expected<QByteArray>> read;
        auto coordinated = file->coordinateReadingWithOptions(0, [&](const QUrl& url) {
            const QString path = url.toLocalFile();
            // The type is judged by the file's extension alone, and 0 is refused before any byte
            // is read.
            if (MOMasterFile::fileTypeFromExtension(QFileInfo(path).suffix()) == 0) {
                read = fail(Error::cocoa(Error::fileReadUnknown,
                                         QStringLiteral("The service cannot handle this file type.")));
                return;
            }
            read = readWholeFile(path);
        });
        if (!coordinated)
            return fail(coordinated.error());
        if (!read)
            return fail(
                Error::cocoa(Error::fileReadUnknown, QStringLiteral("The master file could not be read.")));
        if (!*read)
            return fail(read->error());
        return PreparedUpload{std::move(**read), masterCanvasSize, true, {}};
    }
    auto data = fitsImageData(image);
    if (!data)
        return fail(data.error());
    // The rendered image is uploaded whole, so the defaults fit: not the master's pixels, and an
    // origin of (0, 0).
    return PreparedUpload{std::move(*data), canvasSize};
}

void startRemoteSolves(RemoteSolveRequest request, std::vector<app::VersionImagePair> pairs) {
    // A copy of the pointer, still needed below after request has been moved into the run.
    const auto document = request.document;
    const auto remote = document ? document->remotePlateSolverService() : nullptr;
    if (!remote)
        return;
    // Settled before the login starts, because the login item and the alert of a failed login both
    // show it.
    if (request.serviceName.isEmpty())
        request.serviceName = remoteServiceName();
    auto run = std::make_shared<RemoteRun>();
    run->request = std::move(request);
    run->pairs = std::move(pairs);
    // Taken before the login and in the order of the pairs, so that index i in prepareAndSolve()
    // finds the frame of pair i.
    for (const auto& pair : run->pairs)
        run->frames.push_back(solvedFrame(pair.first, document));
    // The answer is queued to the main thread, where this function is still running, so loggedIn()
    // cannot start before loginTask and loginItem are set.
    run->loginTask = remote->login(run->request.apiKey, [run](Expected<QString> session) {
        dispatch::Queue::main()->async(
            [run, session = std::move(session)]() mutable { run->loggedIn(std::move(session)); });
    });
    if (const auto activities = document->activityService(); activities && run->loginTask)
        run->loginItem = activities->addActivity(
            QStringLiteral("Connecting to %1").arg(run->request.serviceName), run->loginTask->progress(), {});
}

} // namespace nl
