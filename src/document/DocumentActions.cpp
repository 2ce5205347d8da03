/*
 * Carries out a library's window commands, most of it compaction, which runs in three stages. On
 * the main thread startCompaction checks, saves and copies the referenced UUIDs into plain sets;
 * CompactionWork::run then deletes files on another thread, and finish returns to the main thread
 * to report. A main-thread set of compacting documents joins the stages: an entry goes in once the
 * save has succeeded and comes out in finish, or in the destructor of work that was dropped. The
 * remaining commands are short main-thread calls that ask a question or format text.
 */
#include "document/DocumentActions.h"

#include "document/LibraryDocument.h"
#include "document/LibraryPackage.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "foundation/system/FileOperations.h"
#include "model/ActivityService.h"
#include "model/ContextOperations.h"
#include "model/MOAttachmentFile.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"
#include "render/previews/RenderPreviews.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace nl::document::actions {
namespace {

const char* const logCategory = "LibraryDocument";
// Passed by removeItem, which deletes whole items; deleteVersionPictures passes 0 for its single
// files.
constexpr int writingForDeleting = 1;
// The user's choice is stored under this text, so changing it would bring the question back for
// everyone who turned it off.
const QString suppressionKey = QStringLiteral("stopTasksAlertSuppression");

void logError(const QString& message) {
    devlog::error(devlog::Subsystem::Nightloom, logCategory, message);
}

// The documents whose compaction runs (main thread).
QSet<const LibraryDocument*>& compacting() {
    // No lock guards the set, which is why run leaves it alone and the destructor goes through the
    // main queue. The keys are plain pointers; Prepared holds the document strongly, so an entry
    // is removed before its document can go away.
    static QSet<const LibraryDocument*> documents;
    return documents;
}

// A service that does not exist counts as idle. The list holds addresses of what the accessors
// return, so these must stay references to one and the same pointer type.
bool anyServiceBusy(const LibraryDocument& document) {
    for (const auto* service : {&document.importService(), &document.downloadService(),
                                &document.plateSolverBackgroundService(), &document.remotePlateSolverBackgroundService()})
        if (*service && (*service)->hasActiveTasks())
            return true;
    return false;
}

// The entries of one folder level: names and whether each is a folder (links are neither
// folders nor regular files here).
enum class Kind { Folder, File, Other };
struct Listed {
    QByteArray name;
    Kind kind;
};

// Appends the entries of one folder, without descending, and returns false when it cannot be
// opened. A missing folder is an ordinary case, such as a library without notes, and is not
// logged; other reasons are.
bool list(const QByteArray& path, std::vector<Listed>& entries) {
    DIR* dir = ::opendir(path.constData());
    if (!dir) {
        if (errno != ENOENT)
            logError(QStringLiteral("Error while traversing package URL '%1': %2")
                         .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    while (const dirent* e = ::readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        // Whatever is not recognised below stays Other, which no scan asks for, so such an entry
        // is never offered for deletion.
        Kind kind = Kind::Other;
        unsigned char type = e->d_type;
        // Some file systems do not report the type with the entry. lstat is used rather than stat
        // because it describes a link itself: a link to a folder must not pass for a folder here.
        // If lstat fails too, the entry stays Other.
        if (type == DT_UNKNOWN) {
            struct stat info {};
            const QByteArray full = path + '/' + e->d_name;
            if (::lstat(full.constData(), &info) == 0)
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR)
            kind = Kind::Folder;
        else if (type == DT_REG)
            kind = Kind::File;
        entries.push_back({QByteArray(e->d_name), kind});
    }
    ::closedir(dir);
    return true;
}

// "<folder>/<first two>/<entry>": each entry of the kind whose UUID (the name, or for files the
// name without its extension) is canonical and not referenced.
void scanManagedFolder(const QString& folder, Kind kind, const std::function<bool(const QString&)>& referenced,
                       QStringList& found) {
    // Paths are joined as raw file-system bytes, the form opendir and lstat take, and are decoded
    // only for the UUID test and the result.
    const QByteArray root = QFile::encodeName(folder);
    std::vector<Listed> prefixes;
    if (!list(root, prefixes))
        return;
    for (const Listed& prefix : prefixes) {
        // Only the two-level layout is searched. The prefix folder's name is not compared with the
        // UUIDs inside it, so an entry filed under another prefix is still judged by its own name.
        if (prefix.kind != Kind::Folder)
            continue;
        const QByteArray path = root + '/' + prefix.name;
        std::vector<Listed> entries;
        if (!list(path, entries))
            continue;
        for (const Listed& entry : entries) {
            // The kind must match the area: a loose file among the master folders is left alone,
            // and so is a folder among the notes.
            if (entry.kind != kind)
                continue;
            QString uuid = QFile::decodeName(entry.name);
            if (kind == Kind::File) {
                // The cut is at the first dot, so "<uuid>.rtf" gives "<uuid>". Folder names are
                // not cut, so a folder "<uuid>.old" fails the canonical test below and stays.
                const qsizetype dot = uuid.indexOf(u'.');
                if (dot >= 0)
                    uuid.truncate(dot);
            }
            // The order matters for safety: a name that is not a canonical UUID is skipped before
            // the lookup, since it would be missing from the referenced set and look like an
            // orphan.
            if (!package::isCanonicalUUID(uuid) || referenced(uuid))
                continue;
            // The full entry name is stored, extension included, because this path is what gets
            // deleted.
            found << QFile::decodeName(path + '/' + entry.name);
        }
    }
}

// Deletes one item of the package inside the coordinated writing; the reason when it failed.
QString removeItem(LibraryDocument& document, const QString& path) {
    // An empty text means success; run relies on this to sort the path into removed or failures.
    QString failure;
    auto coordinated =
        document.coordinateWritingItemAtURL(QUrl::fromLocalFile(path), writingForDeleting, [&](const QUrl& url) {
            // The block works on the URL the coordinator hands it, not on the path the caller
            // passed.
            const QString at = url.toLocalFile();
            const QFileInfo info(at);
            // isDir follows links, so the link test is needed: a link to a folder is removed as a
            // single file, and the folder it points to keeps its contents.
            const bool removed =
                info.isDir() && !info.isSymLink() ? QDir(at).removeRecursively() : QFile::remove(at);
            if (!removed)
                failure = QString::fromLocal8Bit(std::strerror(errno));
        });
    if (!coordinated)
        failure = coordinated.error().localizedDescription();
    return failure;
}

// Used where nothing was deleted or no result of run is at hand; refused stays false, so a
// completion can tell a stop from a refusal.
CompactionResult cancelledResult() {
    CompactionResult result;
    result.cancelled = true;
    result.error = Error::cancelled();
    return result;
}

// Builds a medium time from the locale's short one by putting seconds after the minutes: "h:mm AP"
// has "mm" at 2, so ":ss" goes in at 4 and gives "h:mm:ss AP". A format that already has "ss", or
// has no "mm", comes back unchanged.
QString mediumTimeFormat(const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::ShortFormat);
    if (format.contains(QLatin1String("ss")))
        return format;
    const qsizetype minutes = format.indexOf(QLatin1String("mm"));
    if (minutes >= 0)
        format.insert(minutes + 2, QStringLiteral(":ss"));
    return format;
}

} // namespace

// Reads the unguarded set of running compactions, so it belongs on the main thread. The answer
// holds only for the moment, which is why startCompaction asks again after the user has confirmed.
bool canCompact(const LibraryDocument& document) {
    return document.isOpen() && !document.isLocked() && !document.isClosing() && !anyServiceBusy(document) &&
           !compacting().contains(&document);
}

// Each area is tested against its own kind of object: a folder under Masters is an orphan when no
// master has its UUID, even if a version does. A missing area adds nothing to the result.
QStringList unreferencedItems(const QString& packagePath, const ReferencedUUIDs& referenced) {
    QStringList found;
    const QDir package(packagePath);
    scanManagedFolder(package.filePath(QStringLiteral("Masters")), Kind::Folder,
                      [&](const QString& uuid) { return referenced.masters.contains(uuid); }, found);
    scanManagedFolder(package.filePath(QStringLiteral("Versions")), Kind::Folder,
                      [&](const QString& uuid) { return referenced.versions.contains(uuid); }, found);
    scanManagedFolder(package.filePath(QStringLiteral("Notes")), Kind::File,
                      [&](const QString& uuid) {
                          // A note may belong to a version or to a folder, so both sets must lack
                          // the UUID before its file counts as an orphan.
                          return referenced.versions.contains(uuid) || referenced.folders.contains(uuid);
                      },
                      found);
    return found;
}

void compactLibrary(LibraryDocument& document, CompactionOptions options) {
    Alert alert;
    alert.messageText = QStringLiteral("Are you sure you want to compact the library?");
    alert.informativeText =
        QStringLiteral("This removes unreferenced internal data and all generated previews and thumbnails.");
    alert.buttons = {QStringLiteral("Compact"), QStringLiteral("Cancel")};
    // The strong reference keeps the document alive until the question is answered.
    auto self = std::static_pointer_cast<LibraryDocument>(document.shared_from_this());
    document.alertPresenter()->present(alert, document.mainWindowController().get(),
                                       [self, options = std::move(options)](AlertResponse response) mutable {
                                           // Button 0 is "Compact", the first in the list above;
                                           // reordering the buttons would turn Cancel into
                                           // consent.
                                           if (response.button == 0) {
                                               startCompaction(*self, std::move(options));
                                           } else if (options.completion) {
                                               options.completion(cancelledResult());
                                           }
                                       });
}

// What the file work needs, gathered on the main thread. The objects' UUIDs are copied as text so
// that run never has to read the managed objects from its own thread.
struct CompactionWork::Prepared {
    std::shared_ptr<LibraryDocument> document;
    ReferencedUUIDs referenced;
    QStringList versions; // the UUIDs of every version
    QString packagePath;
    CompactionOptions options;
    // The compaction's row in the library's Activity list: its own progress follows the work's,
    // and cancelling the row stops the work like the sheet's Stop.
    std::shared_ptr<ActivityService> activities;
    // Also the mark of an open row: endActivity resets it, so a second call does nothing.
    std::shared_ptr<ActivityItem> item;
    std::shared_ptr<Progress> activityProgress;
    // Started only when there is an Activity list, the same condition under which endActivity
    // reads it; 12340 ms shows as "12.3 seconds".
    QElapsedTimer started;

    // Ends the row (main thread, once): "Completed in …" or "Cancelled".
    void endActivity(bool cancelled) {
        if (!activities || !item)
            return;
        if (cancelled) {
            item->setSubtitle(QStringLiteral("Cancelled"));
        } else {
            item->setTitle(QStringLiteral("Compacted Library"));
            item->setSubtitle(
                QStringLiteral("Completed in %1 seconds").arg(double(started.elapsed()) / 1000.0, 0, 'f', 1));
        }
        activities->deactivateItem(item);
        item.reset();
    }
};

CompactionWork::CompactionWork(std::unique_ptr<Prepared> prepared) : m_prepared(std::move(prepared)) {}

CompactionWork::~CompactionWork() {
    if (m_finished || !m_prepared)
        return;
    // Never run or never finished (its sheet was stopped before it started): the compaction
    // still ends, on the main thread.
    dispatch::Queue::main()->async([prepared = std::shared_ptr<Prepared>(std::move(m_prepared))] {
        // The entry must go even though no file work finished, or canCompact would refuse this
        // document from then on.
        compacting().remove(prepared->document.get());
        prepared->endActivity(true);
        if (prepared->options.completion)
            prepared->options.completion(cancelledResult());
    });
}

CompactionResult CompactionWork::run(Progress* progress) {
    Prepared& p = *m_prepared;
    // Null when the library has no Activity list; the code below therefore tests both progresses
    // before each use.
    Progress* row = p.activityProgress.get();
    auto cancelled = [progress, row] {
        return (progress && progress->isCancelled()) || (row && row->isCancelled());
    };
    CompactionResult result;
    // A stop that came before the start skips even the scan.
    if (cancelled())
        return cancelledResult();
    const QStringList items = unreferencedItems(p.packagePath, p.referenced);
    // Both progresses get the same units: 3 orphans and 10 versions make a total of 13. The total
    // can be set only now, because the scan has just found the orphans.
    for (Progress* each : {progress, row})
        if (each) {
            each->setTotalUnitCount(items.size() + p.versions.size());
            each->setCompletedUnitCount(0);
        }
    std::int64_t done = 0;
    auto stepDone = [&] {
        ++done;
        for (Progress* each : {progress, row})
            if (each)
                each->setCompletedUnitCount(done);
    };
    // Between two files the work may stop: each file is deleted whole or not at all, and only
    // what no object names, or pictures that are rendered again, is deleted.
    for (const QString& path : items) {
        if (cancelled()) {
            result.cancelled = true;
            break;
        }
        // A failed deletion is recorded and the loop goes on. It still counts as a finished unit,
        // so the progress reaches its total.
        if (const QString failure = removeItem(*p.document, path); failure.isEmpty()) {
            result.removed << path;
        } else {
            logError(QStringLiteral("Failed to remove '%1': %2").arg(path, failure));
            result.failures << path;
        }
        stepDone();
    }
    for (const QString& uuid : std::as_const(p.versions)) {
        // A stop in the first loop carries over to here. With 4 orphans and a stop noticed before
        // the third, two have been handled, no version's pictures are touched and the empty
        // folders stay.
        if (result.cancelled || cancelled()) {
            result.cancelled = true;
            break;
        }
        if (p.options.compactVersion)
            p.options.compactVersion(uuid);
        else
            deleteVersionPictures(*p.document, p.packagePath, uuid);
        ++result.compactedVersions;
        stepDone();
    }
    // The result still lists what was deleted before the stop. A stop that arrives after the last
    // check is not noticed, and the compaction ends as completed.
    if (result.cancelled) {
        result.error = Error::cancelled();
        return result;
    }
    // Comes last because the deletions above are what can leave prefix folders empty. A failure
    // here is only logged and does not appear in the result's failures.
    if (auto removed = foundation::removeEmptyDirectoriesAtURL(QUrl::fromLocalFile(p.packagePath)); !removed)
        logError(QStringLiteral("Error while removing empty directories at URL '%1': %2")
                     .arg(p.packagePath, removed.error().localizedDescription()));
    return result;
}

void CompactionWork::finish(const CompactionResult& result) {
    // A repeated call is ignored, so the completion cannot run twice; the flag also tells the
    // destructor that nothing is left to end.
    if (m_finished)
        return;
    m_finished = true;
    // The document leaves the set before the completion runs, so a completion that starts another
    // compaction is not refused because of this one.
    compacting().remove(m_prepared->document.get());
    m_prepared->endActivity(result.cancelled);
    if (m_prepared->options.completion)
        m_prepared->options.completion(result);
}

void deleteVersionPictures(LibraryDocument& document, const QString& packagePath, const QString& uuid) {
    const QString folder = render::RenderPreviews::renderFolder(packagePath, uuid);
    using F = render::RenderPreviews::File;
    for (const F file : {F::Preview, F::Thumbnail, F::ChannelThumbnails, F::LayerThumbnails}) {
        const QString path = render::RenderPreviews::filePath(folder, uuid, file);
        // A picture that was never rendered is no failure and needs no coordinated writing.
        if (path.isEmpty() || !QFileInfo::exists(path))
            continue;
        auto coordinated = document.coordinateWritingItemAtURL(QUrl::fromLocalFile(path), 0, [](const QUrl& url) {
            QFile target(url.toLocalFile());
            // Existence is tested again inside the block, since the file may have gone between the
            // first test and the coordinated access.
            if (target.exists() && !target.remove())
                logError(QStringLiteral("Failed to remove preview or thumbnail '%1': %2")
                             .arg(url.toLocalFile(), target.errorString()));
        });
        if (!coordinated)
            logError(QStringLiteral("Failed to remove preview or thumbnail '%1': %2")
                         .arg(path, coordinated.error().localizedDescription()));
    }
}

// The order of steps is the point here: check, release attachments, save, mark as running, then
// list the UUIDs. Listing before the save could let the scan work from something the store does
// not hold. The early returns all come before the mark, so they have nothing to undo.
void startCompaction(LibraryDocument& document, CompactionOptions options) {
    auto self = std::static_pointer_cast<LibraryDocument>(document.shared_from_this());
    // Shared by both refusals, which differ only in their error.
    CompactionResult refused;
    refused.refused = true;
    if (!canCompact(document)) {
        refused.error = Error::cocoa(Error::fileWriteUnknown,
                                     QStringLiteral("The library “%1” cannot be compacted while it is locked or "
                                                    "background tasks are running.")
                                         .arg(document.displayName()));
        if (options.completion)
            options.completion(refused);
        return;
    }
    document.analytics()->track(QStringLiteral("File"), QStringLiteral("Compact Library"));
    // Attachments that nothing holds any more go, with their copies in the package (when the
    // save below is done). Nothing can bring them back, so neither can the undo history, which
    // might still hold a step that links one of them again.
    const auto context = document.managedObjectContext();
    // Filled by reference inside the block and read right after it, which works because the call
    // waits for the block to end.
    int released = 0;
    contextops::disableUndoRegistrationUsingBlockAndWait(
        context, [&] { released = MOAttachmentFile::removeUnheldAttachments(context); });
    if (released > 0) {
        if (const auto undo = context->undoManager())
            undo->removeAllActions();
    }
    // What is about to be compared with the package must be what the store holds.
    if (auto saved = document.save(); !saved) {
        refused.error = saved.error();
        logError(QStringLiteral("Compaction of '%1' refused: the library could not be saved: %2")
                     .arg(document.displayName(), saved.error().localizedDescription()));
        if (options.completion)
            options.completion(refused);
        return;
    }
    // From here on the entry is removed by finish or by the work's destructor, so no return may be
    // added between this line and the creation of the work.
    compacting().insert(&document);
    auto prepared = std::make_unique<CompactionWork::Prepared>();
    prepared->document = self;
    prepared->referenced.masters = MOMaster::uuidsFromMasters(contextops::fetchObjectsForEntity<MOMaster>(context));
    const auto versions = contextops::fetchObjectsForEntity<MOVersion>(context);
    prepared->referenced.versions = MOVersion::uuidsFromVersions(VersionSet(versions.begin(), versions.end()));
    prepared->referenced.folders = MOFolder::uuidsFromFolders(contextops::fetchObjectsForEntity<MOFolder>(context));
    // Every version is listed, because its pictures are cleared whether or not the scan finds
    // orphans.
    for (const auto& version : versions)
        prepared->versions << version->uuid();
    prepared->packagePath = document.packagePath();
    // The compaction shows in Activity like any other job of the library.
    prepared->activities = document.activityService();
    if (prepared->activities) {
        // The number of units is not known before the scan; run puts the real total in place of
        // -1.
        prepared->activityProgress = Progress::makeDiscrete(-1);
        prepared->item = prepared->activities->addActivity(QStringLiteral("Compacting Library"),
                                                           prepared->activityProgress, {});
        prepared->started.start();
    }
    // Taken out before the options are moved into Prepared, since the local options must not be
    // relied on after that.
    auto runWork = std::move(options.runWork);
    auto progress = options.progress;
    prepared->options = std::move(options);
    auto work = std::make_shared<CompactionWork>(std::move(prepared));
    // The caller's runner now decides when run and finish are called. If it lets go of the work
    // without finishing it, the destructor reports a cancelled compaction.
    if (runWork) {
        runWork(work);
        return;
    }
    // Both blocks hold the work, so it lives until finish has run, and its destructor then finds
    // nothing left to end.
    dispatch::Queue::global(dispatch::QoS::UserInitiated)->async([work, progress] {
        CompactionResult result = work->run(progress.get());
        dispatch::Queue::main()->async([work, result] { work->finish(result); });
    });
}

void stopTasks(LibraryDocument& document, std::shared_ptr<UserDefaults> defaults) {
    if (!defaults)
        defaults = UserDefaults::standard();
    if (defaults->boolForKey(suppressionKey)) {
        document.stopTasks();
        return;
    }
    Alert alert;
    alert.messageText = QStringLiteral("Are you sure you want to stop the ongoing tasks?");
    alert.informativeText = QStringLiteral("This will cancel importing, downloading, plate solving, processing and "
                                           "stacking of images. It will also reset the current selection.");
    alert.buttons = {QStringLiteral("Stop Tasks"), QStringLiteral("Cancel")};
    alert.showsSuppressionButton = true;
    // Held weakly, unlike in compactLibrary: an open question does not keep the document alive,
    // and an answer that comes after it has gone stops nothing. The defaults are held strongly, so
    // the suppression choice is still stored then.
    std::weak_ptr<LibraryOwner> weak = document.weak_from_this();
    document.alertPresenter()->present(alert, document.mainWindowController().get(),
                                       [weak, defaults](AlertResponse response) {
                                           if (response.suppressed)
                                               defaults->setBool(true, suppressionKey);
                                           auto alive = std::static_pointer_cast<LibraryDocument>(weak.lock());
                                           if (alive && response.button == 0)
                                               alive->stopTasks();
                                       });
}

QString timeStampText(int tag, const QDateTime& when, const QLocale& locale) {
    switch (tag) {
    case 0:
        return locale.toString(when.date(), QLocale::ShortFormat);
    case 1:
        return locale.toString(when.date(), QLocale::ShortFormat) + u' ' +
               locale.toString(when.time(), QLocale::ShortFormat);
    case 2:
        // Tag 2 is the only one without a date, and the only one that needs the built format.
        return locale.toString(when.time(), mediumTimeFormat(locale));
    case 3:
        return locale.toString(when.date(), QLocale::LongFormat);
    case 4:
        // The time is formatted from the whole date and time, not from when.time(), because a long
        // time format can contain the time zone, which a bare time does not carry.
        return locale.toString(when.date(), QLocale::LongFormat) + u' ' +
               locale.toString(when, locale.timeFormat(QLocale::LongFormat));
    default:
        return {};
    }
}

void insertTimeStamp(LibraryDocument& document, int tag, const QDateTime& now, const QLocale& locale) {
    // The event is sent before the checks, so it also counts attempts that insert nothing.
    document.analytics()->track(QStringLiteral("Edit"), QStringLiteral("Insert TimeStamp"));
    const QString text = timeStampText(tag, now, locale);
    auto controller = document.mainWindowController();
    // An unknown tag gives empty text and ends here, as does a missing window or a focus outside
    // editable text.
    if (text.isEmpty() || !controller || !controller->firstResponderIsEditableText())
        return;
    controller->insertTextInFirstResponder(text);
}

void searchFieldChanged(LibraryDocument&) {}

} // namespace nl::document::actions
