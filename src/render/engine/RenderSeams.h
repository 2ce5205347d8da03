#pragma once

// The four places where a render task hands work to other parts of the render pipeline: its
// render-options file, the adjustment chain (preprocessing), previews and thumbnails, and
// stacking. Each is a small abstract class with a default that does the least a library needs
// until the real part exists; tests install doubles. The engine holds one of each
// (RenderEngineSettings::seams) and every task of the engine uses them.
//
// Rules every implementation keeps:
// - Calls come from a task's serial queue (options, previews, stacking) or from a thread of the
//   engine's preprocess queue (preprocessing); a task's own calls never overlap.
// - No seam waits on a managed object context: closing and terminating a library wait for task
//   queues while the main thread is blocked, so work that needed the main context then would
//   hang. Everything a seam needs of the model was read when the task was made.
// - Long work observes the progress it is given (Progress::isCancelled, or a cancellation
//   handler) and ends with the cancellation error (Cocoa 3072) when it is cancelled.

#include "platform/Error.h"

#include <chrono>
#include <memory>

#include <QUrl>
#include <QVariantMap>

namespace nl {
class ImageDocument;
class MOImage;
class Progress;
} // namespace nl

namespace nl::render {

class RenderTask;

// The version's render options: read once when the task is made, written back when the task
// is closed or saved and its options differ from the file (`dirty`), and their per-layer values
// put onto a rendered image.
class RenderOptionsSeam {
public:
    virtual ~RenderOptionsSeam() = default;
    // The options the task starts with. The task is not yet shared: only its identity, URLs
    // and attributes may be read.
    virtual QVariantMap readOptions(const RenderTask& task) = 0;
    // Writes the task's options; called only while the task is dirty. Answers whether they were
    // written: the task clears `dirty` only then (a locked library writes nothing, without error).
    [[nodiscard]] virtual Expected<bool> writeOptions(const RenderTask& task) = 0;
    // Puts the per-layer options onto a freshly rendered image.
    virtual void copyLayerOptionsToImage(const RenderTask& task, MOImage& image) = 0;
};

// The decision whether a version needs the adjustment chain, and the chain itself.
class PreprocessSeam {
public:
    virtual ~PreprocessSeam() = default;
    // Whether the master image must go through the chain with the task's options.
    virtual bool shouldPreprocess(const RenderTask& task) = 0;
    // Runs the chain on a thread of the preprocess queue and returns the rendered image, whose
    // render options are those the chain ends with (the task adopts them when they differ).
    // The render pass waits at most the engine's preprocessing limit, and not beyond a
    // cancellation; a result that comes later is dropped. `progress` is this run's own part of
    // the task's progress.
    [[nodiscard]] virtual Expected<std::shared_ptr<MOImage>>
    preprocessImage(const std::shared_ptr<RenderTask>& task, const std::shared_ptr<MOImage>& masterImage,
                    const QVariantMap& options, const std::shared_ptr<Progress>& progress) = 0;
    // The longest the preprocessing with these options may wait for other tasks (the sum of
    // its dependency waits); the render pass waits that long plus the engine's limit.
    virtual std::chrono::milliseconds dependencyWaitLimit(const RenderTask&, const QVariantMap&) {
        return {};
    }
};

// The preview and thumbnail files of a version, and its render folder.
class PreviewSeam {
public:
    virtual ~PreviewSeam() = default;
    // Writes preview and thumbnails of the rendered image (on the task's queue).
    virtual void generatePreviewAndThumbnails(const RenderTask& task,
                                              const std::shared_ptr<MOImage>& image) = 0;
    virtual bool hasPreviewAndThumbnails(const RenderTask& task) = 0;
    // Deletes them (the render changed); the windows are told of each picture that went, as of
    // one written, so that a view showing the version asks again.
    virtual void removePreviewAndThumbnails(const RenderTask& task) = 0;
};

// The stacked image of a stack's own version: read from the stack cache, or stacked.
class StackSeam {
public:
    virtual ~StackSeam() = default;
    // Renders the stack from its members (the task's `children`, weighted by their tasks) and
    // writes it to `scratchURL`; runs on the task's queue.
    [[nodiscard]] virtual Expected<std::shared_ptr<ImageDocument>>
    stackImageDocument(const std::shared_ptr<RenderTask>& task, const QUrl& scratchURL,
                       const std::shared_ptr<Progress>& progress) = 0;
    // The stacked file at `scratchURL` when it may stand for the stack; an error makes the task
    // stack. The default reads whatever file is there.
    [[nodiscard]] virtual Expected<std::shared_ptr<ImageDocument>>
    readStackedDocument(const std::shared_ptr<RenderTask>& task, const QUrl& scratchURL);
};

// The real options seam: the version's options file (render/options/RenderOptions.h).
std::shared_ptr<RenderOptionsSeam> makeOptionsFileSeam();
// The real stacking with its stack cache (render/stacking/Stacker.h).
std::shared_ptr<StackSeam> makeStacker();
// The real preprocessing: the decision, the dependency waits and the adjustment chain
// (render/chain/Preprocessor.h) with the standard chain.
std::shared_ptr<PreprocessSeam> makePreprocessor();

struct RenderSeams {
    std::shared_ptr<RenderOptionsSeam> options;
    std::shared_ptr<PreprocessSeam> preprocess;
    std::shared_ptr<PreviewSeam> previews;
    std::shared_ptr<StackSeam> stacking;

    // The defaults, for every member left null:
    // - options: none are read (an empty dictionary), writing keeps them in memory only, no
    //   layer options are applied;
    // - preprocessing: makePreprocessor();
    // - previews: the files of the version's folder (RenderPreviews);
    // - stacking: makeStacker().
    RenderSeams withDefaults() const;
};

} // namespace nl::render
