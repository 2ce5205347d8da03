#pragma once

// What the library document and its handlers ask of the library's render engine, beyond what
// the model asks (model/RenderEngine.h): queued image requests, the image of a finished task,
// the master image, closing the tasks a selection no longer needs, overall progress, cancelling
// and terminating. The render subsystem's engine is wrapped into this; tests use a double.
//
// Threads: everything on the main thread except terminate(), which blocks until every task's
// queued work has finished and is therefore called off the main thread at close.

#include "image/MOImage.h"
#include "model/LibrarySchema.h"
#include "model/LibraryDocument.h"
#include "model/RenderEngine.h"
#include "platform/Error.h"

#include <functional>
#include <memory>
#include <optional>

namespace nl::document {

class DocumentRenderEngine : public nl::RenderEngine {
public:
    using ImageCompletion = std::function<void(std::shared_ptr<MOImage> image, std::optional<Error> error)>;

    // Queues a request for the version's rendered image; the completion runs on the main queue
    // once the version's task has rendered, failed or been cancelled. Does not start the work.
    virtual void image(const std::shared_ptr<MOVersion>& version, ImageCompletion completion) = 0;
    // The rendered image when the task is done, null while it is not; the task's error when it
    // failed. Makes the task run, never waits.
    virtual Expected<std::shared_ptr<MOImage>> imageIfDone(const std::shared_ptr<MOVersion>& version) = 0;
    // The decoded master image of a finished task, null while there is none; the error of a
    // master that failed to load.
    virtual Expected<std::shared_ptr<MOImage>> masterImage(const std::shared_ptr<MOVersion>& version) = 0;
    // Closes every task except those of the kept versions and what they depend on.
    virtual void closeExceptImageVersions(const VersionSet& keep) = 0;
    // 1 when nothing is outstanding, -1 when a counted task failed or was cancelled, else 0 to 1.
    virtual double fractionCompleted() = 0;
    virtual void cancel() = 0;
    // Blocks until every task's queued work has finished (off the main thread).
    virtual void terminate() = 0;
    // The engine the rest of the program is handed (LibraryDocument::renderEngine()): the
    // wrapped render engine, or null for this object itself.
    virtual std::shared_ptr<nl::RenderEngine> engineForModel() const { return nullptr; }
};

// The library's render engine (render/RenderEngine.h) behind this interface.
std::shared_ptr<DocumentRenderEngine> makeLibraryRenderEngine(const std::shared_ptr<nl::LibraryDocument>& document);

// An engine without rendering: every request ends, on the main queue, without an image and with
// the cancellation error; options are empty. Stands in until the render engine is wired.
std::shared_ptr<DocumentRenderEngine> makeIdleRenderEngine();

} // namespace nl::document
