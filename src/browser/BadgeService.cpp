/*
 * Works out the badges of a version in two stages: a quick list from the model, then a longer one
 * that needs the note store and the disk. For the second stage the service copies the model values
 * into a request on the calling thread, gathers the requests of one main-queue turn, checks them
 * in one job on a serial queue and posts the finished lists back to the main queue. The file
 * checks take only a MasterFileFacts, so the worker reads no model object for them.
 */
#include "browser/BadgeService.h"

#include "foundation/system/FileBookmark.h"
#include "foundation/system/FileOperations.h"
#include "model/ContextOperations.h"
#include "model/FileAttributes.h"
#include "model/LibraryOwner.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"
#include "platform/Dispatch.h"
#include "platform/FileCoordinator.h"
#include "widgets/Badges.h"

#include <utility>

#include <QFile>
#include <QPointer>

namespace nl::browser {

BadgeList modelBadges(const MOVersion& version) {
    BadgeList badges;
    const auto master = version.master();
    const auto file = master ? master->file() : nullptr;
    if (file && file->isManaged())
        badges.push_back(&badges::managedMasterBadgeImage());
    const QString type = version.imageType();
    if (type == u"MasterBias" || type == u"MasterDark" || type == u"MasterFlat")
        badges.push_back(&badges::calibrationBadgeImage());
    if (version.isMatch())
        badges.push_back(&badges::matchBadgeImage());
    if (version.hasAdjustments())
        badges.push_back(&badges::adjustmentBadgeImage());
    // The two tests exclude each other: 0.5 gives the weight badge, 0 the reject badge, and 1 or
    // anything outside 0 to 1 gives neither.
    const double weight = version.weight();
    if (weight > 0 && weight < 1)
        badges.push_back(&badges::weightBadgeImage());
    if (weight == 0)
        badges.push_back(&badges::rejectBadgeImage());
    if (version.hasAttachments())
        badges.push_back(&badges::attachmentBadgeImage());
    if (version.isLockedOrHasLockedAncestor())
        badges.push_back(&badges::lockBadgeImage());
    if (version.pickStack())
        badges.push_back(&badges::pickBadgeImage());
    // Tests one bit of the state, whatever the others hold: 5 (4 + 1) gives the badge, 3 (2 + 1)
    // does not.
    if (version.versionState() & 4)
        badges.push_back(&badges::favoriteBadgeImage());
    return badges;
}

MasterFileFacts MasterFileFacts::of(const MOVersion& version) {
    MasterFileFacts facts;
    const auto master = version.master();
    const auto file = master ? master->file() : nullptr;
    const auto context = version.managedObjectContext();
    // Without a file or a context hasFile stays false, which the functions below take as nothing
    // to resolve.
    if (!file || !context)
        return facts;
    facts.hasFile = true;
    facts.managed = file->isManaged();
    facts.bookmark = file->bookmarkData();
    facts.packagePath = contextops::libraryURL(context).toLocalFile();
    facts.size = file->fileSize();
    facts.modified = file->fileModifiedDate();
    facts.created = file->fileCreatedDate();
    return facts;
}

QString resolvedPath(const MasterFileFacts& facts) {
    if (!facts.hasFile || facts.bookmark.isEmpty())
        return {};
    const auto bookmark = FileBookmark::fromData(facts.bookmark);
    if (!bookmark)
        return {};
    const auto resolved = bookmark->resolve(facts.packagePath);
    return resolved ? resolved->path : QString();
}

namespace {

// Not resolved: the recorded path when a folder on it refuses the user, so that the file may well
// be there and is refused rather than missing (as MOFile::readError says); empty otherwise.
QString refusedRecordedPath(const MasterFileFacts& facts) {
    if (!facts.hasFile || facts.bookmark.isEmpty())
        return {};
    const auto bookmark = FileBookmark::fromData(facts.bookmark);
    const QString recorded = bookmark ? bookmark->absolutePath(facts.packagePath) : QString();
    if (recorded.isEmpty())
        return {};
    // Only an error other than "missing" proves that something is there but refused. A missing
    // file and a path that reads without error both give an empty answer.
    const auto there = foundation::fileReadError(recorded);
    return there && !MOFile::isMissingError(*there) ? recorded : QString();
}

} // namespace

QString presentPath(const MasterFileFacts& facts) {
    const QString path = resolvedPath(facts);
    return path.isEmpty() ? refusedRecordedPath(facts) : path;
}

// Goes from cheap failure to full comparison: resolve the path, try to read it, then compare size
// and dates. Each early return sets modified, so a file that could not be compared never passes as
// unchanged. An unresolved path ends as present and modified when a folder refuses the user, and
// as absent and modified otherwise.
MasterFileState masterFileState(const MasterFileFacts& facts) {
    MasterFileState state;
    const QString path = resolvedPath(facts);
    if (path.isEmpty()) {
        state.modified = true;
        state.present = !refusedRecordedPath(facts).isEmpty();
        return state;
    }
    std::optional<Error> error;
    // The block writes `error` by reference and the next statement reads it, so this relies on
    // coordinate running the block before it returns.
    FileCoordinator::coordinate({{path, FileCoordinator::Access::Read}},
                                [&] { error = foundation::fileReadError(path); });
    state.available = !error;
    // A file that is there but refused (permissions) is no missing master, as the canvas and the
    // menus tell; its size and dates still say whether it changed.
    state.present = !error || !MOFile::isMissingError(*error);
    if (!state.present) {
        state.modified = true;
        return state;
    }
    const auto attributes = modelFileAttributes(path);
    if (!attributes) {
        state.modified = true;
        return state;
    }
    // A stored modification date that is not valid counts as a difference, since there is nothing
    // to compare with. With equal sizes, equal modification dates and no creation time on disk the
    // file counts as unchanged.
    state.modified =
        facts.size != attributes->size || !facts.modified.isValid() ||
        facts.modified != attributes->modified ||
        // Many file systems keep no creation time: its absence is no difference.
        (facts.created.isValid() && attributes->created.isValid() && facts.created != attributes->created);
    return state;
}

BadgeList extendedBadges(BadgeList quick, bool hasNote, bool stackVersion, bool managed,
                         const MasterFileState& file) {
    if (hasNote)
        quick.push_back(&badges::noteBadgeImage());
    // Missing wins over modified, so at most one of the two is added. A managed file that is
    // readable but changed gets neither; one that is present but unreadable gets the warning sign.
    if (!stackVersion) {
        if (!file.present)
            quick.push_back(&badges::missingMasterBadgeImage());
        else if (!file.available || (file.modified && !managed))
            // The warning sign: changed outside the program, or there but refused to the user.
            quick.push_back(&badges::modifiedMasterBadgeImage());
    }
    return quick;
}

BadgeService::BadgeService(std::weak_ptr<LibraryOwner> document, QObject* parent)
    : QObject(parent), m_document(std::move(document)),
      m_queue(dispatch::Queue::serial(QStringLiteral("BrowserController (badges)"), dispatch::QoS::Utility)) {
}

BadgeService::~BadgeService() = default;

void BadgeService::extendBadges(BadgeList quick, const std::shared_ptr<MOVersion>& version,
                                std::function<void(BadgeList)> done) {
    if (!version || !done)
        return;
    // An empty list means that no submission is scheduled yet, so this test must come before the
    // push below. If 30 cells ask in one turn, the first schedules submitWaiting and the other 29
    // only join the list.
    if (m_waiting.empty()) {
        QPointer<BadgeService> self(this);
        dispatch::Queue::main()->async([self] {
            if (self)
                self->submitWaiting();
        });
    }
    // Everything the job needs of the model, read here on the model's thread.
    m_waiting.push_back({std::move(quick), MasterFileFacts::of(*version), version->uuid(),
                         version->isStackMasterVersion(), std::move(done)});
}

void BadgeService::submitWaiting() {
    if (m_waiting.empty())
        return;
    // Emptying the member here lets the next extendBadges call schedule a new submission.
    std::vector<Request> requests = std::exchange(m_waiting, {});
    const auto document = m_document.lock();
    // The job holds its own reference to the note manager, so that stays alive until the job is
    // done even if the document goes. Without a document no version gets a note badge.
    std::shared_ptr<NoteManager> notes = document ? document->noteManager() : nullptr;
    QPointer<BadgeService> self(this);
    // The worker only passes `self` along; it is tested on the main queue, where the service
    // lives. The lambda is mutable because each quick list is moved out of its request.
    m_queue->async([self, notes, requests = std::move(requests)]() mutable {
        std::vector<BadgeList> answers;
        answers.reserve(requests.size());
        for (Request& request : requests) {
            const bool hasNote = notes && notes->hasNote(request.uuid);
            // A version without a file keeps the default state, whose present is false, so it gets
            // the missing badge unless it is a stack version.
            const MasterFileState file =
                request.facts.hasFile ? masterFileState(request.facts) : MasterFileState{};
            answers.push_back(extendedBadges(std::move(request.quick), hasNote, request.stackVersion,
                                             request.facts.managed, file));
        }
        dispatch::Queue::main()->async([self, requests = std::move(requests), answers = std::move(answers)] {
            // Answers match requests by index. `self` is tested before each call because a `done`
            // may destroy the service; the remaining answers are then dropped.
            for (std::size_t i = 0; i < requests.size() && self; ++i)
                requests[i].done(answers[i]);
        });
    });
}

} // namespace nl::browser
