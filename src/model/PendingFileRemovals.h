#pragma once

// Files and folders inside the library package that belong to one model object and leave the
// disk only once the object's deletion is saved for good.
//
// Deleting an object only marks it in its context: the change can still be undone, rolled back
// or dropped with a child context that is never saved. Its files therefore stay until the root
// context (the one over the store) has saved the deletion. A list per root context keeps, per
// object ID, the items to remove; after every successful save of the root it removes the items
// of each registered object that no longer exists there, unless an undo or redo step could still
// bring the object back:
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
// - Register from a child context only objects deleted there: an object inserted in a child and
//   not yet saved into the root does not exist for the root.
//
// Only items inside the package, never the package itself, are removed (whole folders), through
// the document's coordinated writing when the context has a document.
//
// Threads: every function may be called from any thread; the list lives on the root context's
// queue.

#include "platform/Error.h"
#include "platform/graph/Context.h"

#include <cstddef>
#include <functional>
#include <vector>

#include <QUrl>

namespace nl {

class PendingFileRemovals {
public:
    // Called for an item that could not be removed (the list goes on with the others).
    using FailureHandler = std::function<void(const QUrl& url, const Error& error)>;
    // Removes one item, a file or a whole folder; nothing at the path is no error.
    using Remover = std::function<Expected<void>(const QString& path)>;

    // Registers the items of the object `id`. A second registration of the same object adds its
    // items and undo step to the first (the first failure handler stays).
    static void removeWhenDeletionIsSaved(const graph::ContextPtr& context, const graph::ObjectID& id,
                                          const std::vector<QUrl>& urls, FailureHandler failed = {});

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
