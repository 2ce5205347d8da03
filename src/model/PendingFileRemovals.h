#pragma once

// Files and folders that belong to one model object and leave the disk only once the object's
// deletion is saved for good: an embedded attachment's copy inside the package, and the render
// files (cached renders, options file, previews, thumbnails) of a version the model deletes, such
// as the stack version of a compacted stack.
//
// Deleting an object only marks it in its context: the change can still be undone, rolled back
// or dropped with a child context that is never saved. Its files therefore stay until the root
// context (the one over the store) has saved the deletion. A list per root context keeps, per
// object ID, the items to remove and the removals to run; after every successful save of the
// root it removes the items of each registered object that no longer exists there, unless an
// undo or redo step could still bring the object back:
//
// - When the root processes the deletion of a registered object while its undo manager records
//   changes, a step of the list's own joins the undo group (or, while undoing or redoing, the
//   inverse group). The step does nothing; it lives as long as the undo history holds that group,
//   and while it lives the object's items stay on disk. Once the history drops it
//   (removeAllActions, a new change clearing the redo stack, the manager going away) the next
//   save removes them. A deletion that undo would bring back thereby finds its files.
// - A root without undo (a private one) removes the items at its first save after the deletion.
// - An object that exists again (undone, rolled back, never deleted, or only deleted in a child
//   context that is not saved) keeps its items; its entry stays, so that a redone deletion still
//   removes them after its save.
// - A deletion made in a child reaches the root when the child saves; the root's list then
//   treats it like its own. An object inserted in a child and deleted there before that child
//   saved never exists for the root: its items go after the root's next save.
//
// Only items inside the package, never the package itself, are removed (whole folders), through
// the document's coordinated writing when the context has a document. Render files are removed
// by the render engine of the context's document (RenderEngine::remove), which knows them.
//
// Threads: every function may be called from any thread; the list lives on the root context's
// queue, where the removals run.

#include "platform/Error.h"
#include "platform/graph/Context.h"

#include <cstddef>
#include <functional>
#include <vector>

#include <QUrl>

namespace nl {

class MOVersion;

class PendingFileRemovals {
public:
    // Called for an item that could not be removed (the list goes on with the others).
    using FailureHandler = std::function<void(const QUrl& url, const Error& error)>;
    // Removes one item, a file or a whole folder; nothing at the path is no error.
    using Remover = std::function<Expected<void>(const QString& path)>;

    // Registers the items of the object `id`. A second registration of the same object adds its
    // items to the first (the first failure handler stays).
    static void removeWhenDeletionIsSaved(const graph::ContextPtr& context, const graph::ObjectID& id,
                                          const std::vector<QUrl>& urls, FailureHandler failed = {});

    // The render files of the version, removed through the render engine of the document of the
    // version's context. Register on the version's context's queue, before its pending changes
    // are processed (an undo hold is taken when the root processes the deletion).
    static void removeRenderFilesWhenDeletionIsSaved(const std::shared_ptr<MOVersion>& version);

    // Runs the list now, as after a save: for callers that cleared the undo history without
    // saving. The root's saves run it by themselves.
    static void removeSavedDeletions(const graph::ContextPtr& context);

    // For closing the library: removes the items of every registered object that no longer exists
    // in the root context, whatever the undo history still holds, and forgets every registration.
    static void flush(const graph::ContextPtr& context);

    // The number of objects registered with the root of the context.
    static std::size_t count(const graph::ContextPtr& context);

    // Replaces how an item is removed (null restores the file system's); for tests. Not
    // thread-safe.
    static void setRemover(Remover remover);
};

} // namespace nl
