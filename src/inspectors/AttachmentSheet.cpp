/*
 * Lets the user pick files and attaches them to a folder or to versions, either embedded in the
 * library or as links. The panel's choices go to attachFiles(), which returns a progress object at
 * once and leaves the reading of the files to a worker queue. Links are then inserted in the main
 * context, while embedded files are inserted in a child context on the worker and saved from the
 * main queue. Between queues the target travels as UUIDs and the document as a weak pointer, so
 * both are looked up again where they are needed. Both ways close their activity row through the
 * same closure.
 */
#include "inspectors/AttachmentSheet.h"

#include "document/LibraryDocument.h"
#include "model/ActivityService.h"
#include "model/ContextOperations.h"
#include "model/FileRecording.h"
#include "model/MOAttachmentFile.h"
#include "model/MOFolder.h"
#include "model/MOVersion.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "platform/graph/Context.h"
#include "widgets/FilesPanel.h"
#include "widgets/SharedViews.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QRadioButton>
#include <QSet>
#include <QVBoxLayout>

namespace nl::inspectors {

namespace {

// What the attaching needs of the target, kept across the queues as UUIDs.
struct AttachTarget {
    QString folder; // empty: the versions
    QSet<QString> versions;
};

// Adds the attachment to the target's objects as the context has them.
void addToTarget(const std::shared_ptr<MOAttachmentFile>& file, const AttachTarget& target,
                 const graph::ContextPtr& context) {
    // A folder takes precedence: once its UUID is set, the versions are not considered, even if
    // the folder can no longer be found.
    if (!target.folder.isEmpty()) {
        if (auto folder = MOFolder::folderWithUUID(target.folder, context))
            file->addToFolders(folder);
        return;
    }
    for (const auto& version : MOVersion::versionsWithUUIDs(target.versions, context))
        file->addToVersions(version);
}

// How an attaching run ends, for its activity row.
enum class Outcome { Completed, Cancelled, Failed };

QString noFileAttachedText() {
    return QObject::tr("No file could be attached");
}

// The digest of one file, with its share (one unit) of the run's progress; none when it cannot be
// read (logged) or the run was cancelled.
std::optional<QString> attachmentDigest(const QUrl& url, const std::shared_ptr<Progress>& progress) {
    // The total starts out as -1, unknown, until the hashing sets one.
    auto share = Progress::make(-1);
    progress->addChild(share, 1);
    auto digest = attachmentDataHash(url, share);
    // Fills the share whatever the outcome, so an unreadable file still uses up its unit of the
    // run. A total left at -1 becomes 1 of 1; a total of 4096 ends as 4096 of 4096.
    share->setTotalUnitCount(std::max<std::int64_t>(share->totalUnitCount(), 1));
    share->setCompletedUnitCount(share->totalUnitCount());
    return digest ? std::optional<QString>(*digest) : std::nullopt;
}

} // namespace

// The object names and button ids are what runAttachmentSheet() later reads the choices by, so
// they must change together. Without a folder there is no check box, and the files go to the
// versions.
QWidget* attachFileAccessoryView(bool toFolder, const std::shared_ptr<MOFolder>& folder,
                                 const std::vector<std::shared_ptr<MOVersion>>& versions, QWidget* parent) {
    auto* view = new QWidget(parent);
    view->setObjectName(QStringLiteral("attachAccessory"));
    auto* layout = new QVBoxLayout(view);
    auto* group = new QButtonGroup(view);
    group->setObjectName(QStringLiteral("attachMode"));
    auto* embed = new QRadioButton(QObject::tr("Embed the file in the library"), view);
    auto* link = new QRadioButton(QObject::tr("Create a link to the file"), view);
    embed->setObjectName(QStringLiteral("attachEmbed"));
    link->setObjectName(QStringLiteral("attachLink"));
    group->addButton(embed, 0);
    group->addButton(link, 1);
    link->setChecked(true);
    layout->addWidget(embed);
    layout->addWidget(link);
    if (folder) {
        const VersionSet set(versions.begin(), versions.end());
        const bool versionsEditable = MOVersion::triEditableVersions(set) == 1;
        const bool folderEditable = folder->isEditableFolder();
        // With no versions there is nothing to prefer over the folder, so toFolder is ignored.
        const bool prefer = versions.empty() ? true : toFolder;
        auto* box = new QCheckBox(
            QObject::tr("Attach to %1 “%2”").arg(folder->folderTypeName().toLower(), folder->name()), view);
        box->setObjectName(QStringLiteral("attachToFolder"));
        // The preference counts only if the folder can be edited; otherwise the box is ticked
        // exactly when the versions cannot be. With toFolder false and locked versions it starts
        // ticked; with toFolder true, a locked folder and editable versions it starts clear.
        box->setChecked(prefer && folderEditable ? true : !versionsEditable);
        // The user can change the box only when both targets are editable; otherwise the preset
        // state stands.
        box->setEnabled(folderEditable && versionsEditable);
        layout->addSpacing(box->sizeHint().height() / 2);
        layout->addWidget(box);
    }
    return view;
}

// Returns while the panel is still open; the attaching starts from its filesSelected signal. The
// callback is not called when the user cancels or when nothing could be attached.
void runAttachmentSheet(const browser::AttachmentRequest& request,
                        std::function<void(bool embedded)> attached) {
    if (!request.document)
        return;
    auto* panel = new FilesPanel(request.parent);
    panel->setObjectName(QStringLiteral("attachmentPanel"));
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowTitle(QObject::tr("Choose files to attach."));
    panel->setLabelText(QFileDialog::Accept, QObject::tr("Select"));
    QWidget* accessory =
        attachFileAccessoryView(request.preferFolder, request.folder, request.versions, panel);
    addFileDialogAccessory(panel, accessory);

    // The panel can stay open for long, so the closure keeps the document weakly and the target as
    // UUIDs. It neither keeps a closed document alive nor uses objects that were deleted
    // meanwhile.
    const std::weak_ptr<document::LibraryDocument> weakDocument = request.document;
    const QString folderUUID = request.folder ? request.folder->uuid() : QString();
    QSet<QString> versionUUIDs;
    for (const auto& version : request.versions)
        versionUUIDs.insert(version->uuid());
    QObject::connect(panel, &QFileDialog::filesSelected, panel,
                     [panel, weakDocument, folderUUID, versionUUIDs,
                      attached = std::move(attached)](const QStringList& files) {
                         const auto document = weakDocument.lock();
                         if (!document || files.isEmpty())
                             return;
                         const auto* group = panel->findChild<QButtonGroup*>(QStringLiteral("attachMode"));
                         const auto* box = panel->findChild<QCheckBox*>(QStringLiteral("attachToFolder"));
                         // Id 0 is the embed button; without a button group the files are linked.
                         const bool embed = group && group->checkedId() == 0;
                         const auto context = document->managedObjectContext();
                         std::shared_ptr<MOFolder> folder;
                         std::vector<std::shared_ptr<MOVersion>> versions;
                         // Fills either the folder or the versions, not both. If neither is found
                         // any more, attachFiles() returns without doing anything.
                         if (box && box->isChecked())
                             folder = MOFolder::folderWithUUID(folderUUID, context);
                         else
                             for (const auto& version : MOVersion::versionsWithUUIDs(versionUUIDs, context))
                                 versions.push_back(version);
                         QList<QUrl> urls;
                         for (const QString& file : files)
                             urls << QUrl::fromLocalFile(file);
                         attachFiles(document, urls, embed, folder, versions, attached);
                     });
    panel->open();
}

// Starts the run and returns its progress, through which a caller can cancel it. The callback runs
// on the main queue, after the activity row has ended, and only when at least one file was
// attached.
std::shared_ptr<Progress> attachFiles(const std::shared_ptr<document::LibraryDocument>& document,
                                      const QList<QUrl>& urls, bool embed,
                                      const std::shared_ptr<MOFolder>& folder,
                                      const std::vector<std::shared_ptr<MOVersion>>& versions,
                                      std::function<void(bool embedded)> attached) {
    // One unit per file, which attachmentDigest() uses up. An empty list still gets a total of 1
    // rather than 0.
    auto progress = Progress::makeDiscrete(std::max<std::int64_t>(urls.size(), 1));
    if (!document || urls.isEmpty() || (!folder && versions.empty()))
        return progress;
    AttachTarget target;
    if (folder)
        target.folder = folder->uuid();
    for (const auto& version : versions)
        target.versions.insert(version->uuid());
    const auto main = document->managedObjectContext();
    const auto activities = document->activityService();
    const auto item = activities ? activities->addActivity(embed ? QObject::tr("Embedding Attachments")
                                                                 : QObject::tr("Linking Attachments"),
                                                           progress, {})
                                 : nullptr;
    const std::weak_ptr<document::LibraryDocument> weakDocument = document;
    // Started before the work is queued, so the time shown includes any wait for the worker.
    QElapsedTimer started;
    started.start();
    // The row ends as other jobs' rows do: "Completed in …" when files were attached, else why
    // not ("Cancelled" comes with a cancelled progress).
    const auto finish = [activities, item, started](Outcome outcome, const QString& failure) {
        if (!activities || !item)
            return;
        if (outcome == Outcome::Completed)
            item->setSubtitle(
                QObject::tr("Completed in %1 seconds").arg(double(started.elapsed()) / 1000.0, 0, 'f', 1));
        else if (outcome == Outcome::Failed)
            item->setSubtitle(failure);
        activities->deactivateItem(item);
    };

    if (!embed) {
        // Read on a worker; bookmark and insert in the main context, inside its undo.
        dispatch::Queue::global(dispatch::QoS::Utility)
            ->async([urls, progress, weakDocument, target, finish, attached = std::move(attached)] {
                // Runs parallel to urls, so an unreadable file leaves an empty entry instead of
                // being skipped. With the second of three files unreadable, entry 2 still belongs
                // to urls[2]. After a cancel the list may be shorter, but then the main queue
                // block returns before using it.
                std::vector<std::optional<QString>> digests;
                {
                    dispatch::BlockingScope blocking; // the disk
                    for (const QUrl& url : urls)
                        if (!progress->isCancelled())
                            digests.push_back(attachmentDigest(url, progress));
                }
                dispatch::Queue::main()->async([urls, digests = std::move(digests), progress, weakDocument,
                                                target, finish, attached = std::move(attached)] {
                    // The lock holds the document for the whole block, so its context stays valid
                    // through the inserts.
                    const auto document = weakDocument.lock();
                    // A cancelled link run links nothing: no file was recorded yet.
                    if (!document || progress->isCancelled()) {
                        finish(Outcome::Cancelled, {});
                        return;
                    }
                    const auto context = document->managedObjectContext();
                    bool any = false;
                    for (std::size_t i = 0; i < digests.size(); ++i) {
                        if (!digests[i])
                            continue;
                        const auto file =
                            MOAttachmentFile::fileWithURL(urls[qsizetype(i)], false, *digests[i], context);
                        // A file that cannot be recorded is passed over and the rest go on.
                        if (!file)
                            continue;
                        addToTarget(file, target, context);
                        any = true;
                    }
                    // One attached file makes the run a completed one; it counts as failed when
                    // not a single file got through.
                    if (!any) {
                        finish(Outcome::Failed, noFileAttachedText());
                        return;
                    }
                    finish(Outcome::Completed, {});
                    if (attached)
                        attached(false);
                });
            });
        return progress;
    }

    // Hashed, copied and inserted on a worker in a child context, then saved without undo.
    const auto child = contextops::privateManagedObjectContext(main);
    dispatch::Queue::global(dispatch::QoS::Utility)
        ->async([urls, progress, child, weakDocument, target, finish, attached = std::move(attached)] {
            bool any = false;
            {
                dispatch::BlockingScope blocking; // the disk
                for (const QUrl& url : urls) {
                    // Stops the loop but keeps the files already inserted; the block on the main
                    // queue still saves them.
                    if (progress->isCancelled())
                        break;
                    const auto digest = attachmentDigest(url, progress);
                    if (!digest)
                        continue;
                    const auto file = MOAttachmentFile::fileWithURL(url, true, *digest, child);
                    if (!file)
                        continue;
                    // The change is made through the child context, which looks the target up for
                    // itself. The call waits, so the lambda may capture locals by reference.
                    child->performAndWait([&] { addToTarget(file, target, child); });
                    any = true;
                }
            }
            dispatch::Queue::main()->async(
                [child, weakDocument, progress, finish, any, attached = std::move(attached)] {
                    const auto document = weakDocument.lock();
                    // Nothing is saved in either case. A missing document is reported as
                    // cancelled, like a cancelled run; what remains is a run in which no file
                    // could be attached.
                    if (!document || !any) {
                        if (progress->isCancelled() || !document)
                            finish(Outcome::Cancelled, {});
                        else
                            finish(Outcome::Failed, noFileAttachedText());
                        return;
                    }
                    // Set inside the block below, which has finished when the call returns, so the
                    // result can be tested right after it.
                    Expected<void> saved;
                    contextops::disableUndoRegistrationUsingBlockAndWait(document->managedObjectContext(),
                                                                         [&] { saved = child->save(); });
                    if (!saved) {
                        devlog::error(QStringLiteral("Error while saving embedded attachments: %1")
                                          .arg(saved.error().localizedDescription()));
                        // A failed save ends the row with the reason and also shows the error in
                        // the document; the callback is left out.
                        finish(Outcome::Failed, saved.error().localizedDescription());
                        document->presentError(saved.error());
                        return;
                    }
                    // Stopped part way: what was copied by then stays attached.
                    finish(progress->isCancelled() ? Outcome::Cancelled : Outcome::Completed, {});
                    // Also reached after a cancel if some files had been embedded by then, unlike
                    // a cancelled link run, which returns before its callback.
                    if (attached)
                        attached(true);
                });
        });
    return progress;
}

} // namespace nl::inspectors
