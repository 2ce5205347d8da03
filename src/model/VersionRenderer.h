#pragma once

// What the rest of the program asks of the renderer of a library's versions: the model their
// render options and the deletion of their renders; the document, its handlers and the views the
// rendered and master images, closing the renders a selection no longer needs, overall progress,
// cancelling and terminating. The render subsystem's engine (render/engine/RenderEngine.h) implements it;
// the library's owner hands it out (LibraryOwner::renderEngine()); tests use doubles.
//
// Threads: the image requests, closing, progress and cancelling on the main thread; the options
// on any thread with versions of a context the caller may wait on; terminate() blocks until every
// queued piece of work has finished and is therefore called off the main thread.

#include "image/MOImage.h"
#include "model/MOObject.h"
#include "platform/Error.h"

#include <functional>
#include <memory>

#include <QVariantMap>

namespace nl {

class MOVersion;

class VersionRenderer {
public:
    // The rendered image, or the error of a render that failed or was cancelled.
    using ImageCompletion = std::function<void(Expected<std::shared_ptr<MOImage>> image)>;

    virtual ~VersionRenderer() = default;

    // ---- Options ----
    // The version's current render options (its render is made when missing).
    virtual QVariantMap renderOptions(const std::shared_ptr<MOVersion>& version) = 0;
    // Stores new render options; the render resets what the changed adjustments invalidate.
    virtual void sync(const std::shared_ptr<MOVersion>& version, const QVariantMap& options) = 0;
    // Hands the version's attributes (weight, pick, stack links) to its live render, if it has
    // one; makes none. Commands that change those attributes call it for each changed version.
    virtual void syncAttributes(const std::shared_ptr<MOVersion>& version) { (void)version; }
    // Writes the render options changed since they were last written, of every version whose
    // render is open (a save of the library calls it beside the store's own save); never waits.
    // `done` runs on the main queue once the writes have ended. A renderer that keeps no options
    // of its own answers at once.
    virtual void saveOptions(std::function<void()> done = {}) {
        if (done)
            done();
    }
    // Deletes the version's render folder under file coordination.
    virtual void remove(const std::shared_ptr<MOVersion>& version) = 0;
    // The same for a version whose object may no longer answer its UUID (an insertion that an
    // undo took back): the UUID it had.
    virtual void removeRenderFolder(const std::shared_ptr<MOVersion>& version, const QString& uuid) {
        (void)uuid;
        remove(version);
    }

    // ---- Images ----
    // Queues a request for the version's rendered image; the completion runs on the main queue
    // once the version's render is done, has failed or was cancelled. Does not start the work.
    virtual void image(const std::shared_ptr<MOVersion>& version, ImageCompletion completion) = 0;
    // The rendered image when the render is done, null while it is not; the render's error when
    // it failed. Makes the render run, never waits.
    [[nodiscard]] virtual Expected<std::shared_ptr<MOImage>>
    imageIfDone(const std::shared_ptr<MOVersion>& version) = 0;
    // The decoded master image of a finished render, null while there is none; the error of a
    // master that failed to load.
    [[nodiscard]] virtual Expected<std::shared_ptr<MOImage>>
    masterImage(const std::shared_ptr<MOVersion>& version) = 0;
    // Queues a request for the version's decoded master image, for a command that reads a
    // version the window may not show (whose render keeps no pixels of its own): the render runs
    // as for `image`, its master is held until the completion has it, and the completion runs on
    // the main queue with it, or with the error of a render that failed or was cancelled. Starts
    // the work. This default asks `image` and then `masterImage`; the caller keeps the renderer
    // alive until the completion has run.
    virtual void requestMasterImage(const std::shared_ptr<MOVersion>& version, ImageCompletion completion) {
        image(version,
              [this, version, completion = std::move(completion)](Expected<std::shared_ptr<MOImage>> image) {
                  completion(image ? masterImage(version) : image);
              });
    }

    // ---- Live-image edits ----
    // A change to the layers or channels of a version's rendered image.
    using ImageEdit = std::function<void(MOImage& image)>;
    // The one way to change the image that imageIfDone hands out (its render passes read it on
    // the render's own queue). The edit runs there, one after the other with the passes, never
    // during one; the image's layer settings then go into the version's render options (saved
    // with them), and the version's attributes into its render (syncAttributes). Returns at once;
    // `done` runs on the main queue once the edit has run, with false when the version had no
    // rendered image to change (nothing was changed). A renderer without live images changes
    // nothing and answers false at once.
    virtual void editLiveImage(const std::shared_ptr<MOVersion>& version, ImageEdit edit,
                               std::function<void(bool edited)> done = {}) {
        (void)version;
        (void)edit;
        if (done)
            done(false);
    }

    // The versions the window shows now (the focused one): their renders keep their images in
    // memory while they stay open; every other open render keeps only what is held elsewhere
    // (a view still drawing it, a render under way) and renders again when asked once that is
    // gone. Until the first call every render asked for its image keeps it.
    virtual void showVersions(const VersionSet& shown) { (void)shown; }

    // ---- Closing and progress ----
    // Closes every render except those of the kept versions and what they depend on.
    virtual void closeExceptImageVersions(const VersionSet& keep) = 0;
    // 1 when nothing is outstanding, -1 when a counted render failed or was cancelled, else 0 to 1.
    virtual double fractionCompleted() = 0;
    // The progress of one version's render with what it waits for: 0 to 1, or negative when there
    // is nothing to report (no render, or it failed or was cancelled). Never waits for a render.
    virtual double fractionCompletedForImageVersion(const std::shared_ptr<MOVersion>&) { return -1; }
    // Whether render work runs or waits on a render's queue now: requests made to run and not
    // answered yet, not those still waiting for something to start them. Any thread.
    virtual bool isRendering() { return false; }
    // Called on any thread each time the renderer goes from idle to busy and when its work has
    // ended (isRendering changes); replaces the handler given before. Never polled.
    virtual void setActivityHandler(std::function<void()> handler) { (void)handler; }
    virtual void cancel() = 0;
    // Blocks until every render's queued work has finished (off the main thread).
    virtual void terminate() = 0;
};

} // namespace nl
