#pragma once

// Empty Trash and Delete Rejected Masters: the two navigator commands that destroy data for good.
//
// LibraryPurge does the model work on one context (call it on that context's queue): it deletes
// the objects and registers their files with PendingFileRemovals, so nothing leaves the disk
// before the deletion is saved. Deleted versions and folders let go of their attachments; one
// that nothing else holds goes too (its record, and its copy in the package when it is
// embedded; a linked file stays where the user keeps it). So do the note and attachments of a
// stack version that compacting deletes with its emptied stack. A master goes only when this run
// deleted its last version numbered 1 or more (counted with the deletions still pending); a
// master with no version left of that kind that this run did not touch stays.
//
// EmptyTrashCommand is the road around it: the question, the document saved, the purge in a
// private root context of its own over the store, on that context's queue (an activity with
// progress; cancelling before the save drops the whole run), its save (the store drops the rows;
// the save's own pass then removes the registered files, so a failed save removes nothing and is
// shown), then the emptied UUID folders' two-letter parents pruned, never the package's
// structural folders. The main thread first takes in what was saved, then clears the undo
// history, posts and ends the activity.

#include "platform/Progress.h"
#include "platform/graph/Context.h"

#include <memory>
#include <unordered_set>
#include <vector>

#include <QSet>
#include <QString>

namespace nl {
class MOAlbum;
class MOAttachmentFile;
class MOFolder;
class MOMaster;
class MOVersion;
} // namespace nl

namespace nl::navigators {

class LibraryNavigatorViewController;

class LibraryPurge {
public:
    struct Counts {
        int versions = 0;
        int masters = 0;
        int folders = 0;
        int attachments = 0; // deleted because nothing held them any more
        bool operator==(const Counts&) const = default;
    };

    // A null progress cannot be cancelled.
    explicit LibraryPurge(graph::ContextPtr context, std::shared_ptr<Progress> progress = nullptr);

    // Deletes the trashed albums with every version inside them, the trashed versions (their
    // albums' counters lowered and stacks compacted, so that a stack trashed whole goes with its
    // stack version), the masters left without a version numbered
    // 1 or more, and the remaining trashed folders. False when cancelled part way. The progress
    // ends one unit short: the save and the removals are the caller's.
    bool emptyTrash();
    // Deletes every master whose versions numbered 1 or more all weigh 0, with all its versions.
    bool deleteRejectedMasters();

    const Counts& counts() const { return m_counts; }
    // The folders inside the package that held the removed items: where pruning looks.
    const QSet<QString>& touchedPaths() const { return m_touched; }

private:
    bool cancelled() const { return m_progress && m_progress->isCancelled(); }
    bool isGone(const graph::ManagedObject& object) const;
    void deleteVersion(const std::shared_ptr<MOVersion>& version);
    void deleteFolder(const std::shared_ptr<MOFolder>& folder);
    void deleteMaster(const std::shared_ptr<MOMaster>& master);
    void deleteMastersWithoutVisibleVersions();
    void compactTouchedAlbums();
    void leaveAlbum(const std::shared_ptr<MOVersion>& version);
    // Lets go of the version's attachments: one that nothing else holds is deleted, an embedded
    // copy registered to leave the disk once the deletion is saved.
    void detachAttachments(const std::shared_ptr<MOVersion>& version);
    void noteDetached(const MOAttachmentFile& attachment);
    // The note and attachments of the stack version that compacting deletes with its emptied
    // stack.
    void releaseStackVersion(const std::shared_ptr<MOVersion>& stackVersion);
    // Registers the items that exist of the object's; the path of each is remembered for pruning.
    void listItems(const graph::ManagedObject& object, const QStringList& paths);
    QString noteFile(const QString& uuid) const;

    graph::ContextPtr m_context;
    std::shared_ptr<Progress> m_progress;
    QString m_package;
    std::unordered_set<graph::ObjectID> m_deleted;
    std::vector<std::shared_ptr<MOMaster>> m_masters;
    std::unordered_set<graph::ObjectID> m_masterIDs;
    std::vector<std::shared_ptr<MOAlbum>> m_albums;
    std::unordered_set<graph::ObjectID> m_albumIDs;
    bool m_stacksOutsideAlbums = false; // a deleted version lay in a stack of no album
    QSet<QString> m_touched;
    Counts m_counts;
};

class EmptyTrashCommand {
public:
    enum class Kind { EmptyTrash, DeleteRejectedMasters };

    // Asks through the document's alert presenter, then purges; nothing while the library is
    // locked.
    static void run(LibraryNavigatorViewController& navigator, Kind kind);

    // Removes each of the paths that is an empty folder, then its parent when that is an empty
    // two-letter folder directly inside "Masters", "Versions", "Notes" or "Attachments"; those
    // four and the package itself are never removed. Through the document's coordinated writing.
    static void pruneEmptyFolders(const graph::ContextPtr& context, const QSet<QString>& paths);
};

} // namespace nl::navigators
