/*
 * Connects render tasks to the code that does their options, preprocessing, preview and stacking
 * work. The options adapter keeps no state of its own: on each call it takes the paths, attributes
 * and options from the task and hands them to the renderoptions functions. It reaches the engine
 * through the task and allows for it being gone, passing a null console or document instead.
 * withDefaults completes a partly filled set of seams.
 */
#include "render/engine/RenderSeams.h"

#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "platform/DeveloperLog.h"
#include "render/chain/Preprocessor.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderTask.h"
#include "render/options/RenderOptions.h"
#include "render/previews/RenderPreviews.h"
#include "render/stacking/Stacker.h"

namespace nl::render {

namespace {

// The options file of the version in the library package, its legacy file, the layer options.
class OptionsFile final : public RenderOptionsSeam {
public:
    QVariantMap readOptions(const RenderTask& task) override {
        const auto attributes = task.attributes();
        const auto engine = task.engine();
        auto outcome = renderoptions::readOptionsFile(
            task.optionsURL().toLocalFile(), task.kxihURL().toLocalFile(), attributes.pedestal,
            attributes.exposureDuration, engine ? engine->preferences().console : nullptr);
        // A conversion error is only logged; the task still starts with whatever options the
        // outcome holds.
        if (outcome.error)
            devlog::error(QStringLiteral("Render options of a version could not be converted: %1")
                              .arg(outcome.error->localizedDescription()));
        return outcome.options;
    }
    Expected<bool> writeOptions(const RenderTask& task) override {
        const auto engine = task.engine();
        const auto document = engine ? engine->libraryDocument() : nullptr;
        // Kept apart from the result: a call that ends without error but leaves this false answers
        // false, and RenderTask::writeOptions then leaves the task dirty.
        bool written = false;
        auto result =
            renderoptions::writeOptionsFile(document.get(), task.options(), task.optionsURL().toLocalFile(),
                                            task.kxihURL().toLocalFile(), &written);
        if (!result)
            return fail(result.error());
        return written;
    }
    void copyLayerOptionsToImage(const RenderTask& task, MOImage& image) override {
        renderoptions::copyLayerOptionsToImage(task.options(), image);
    }
};

} // namespace

std::shared_ptr<RenderOptionsSeam> makeOptionsFileSeam() {
    return std::make_shared<OptionsFile>();
}

Expected<std::shared_ptr<ImageDocument>> StackSeam::readStackedDocument(const std::shared_ptr<RenderTask>&,
                                                                        const QUrl& scratchURL) {
    // An error here, as for a missing file, is what sends RenderTask::loadSource on to
    // stackImageDocument.
    return RenderTask::readImageDocument(scratchURL);
}

std::shared_ptr<StackSeam> makeStacker() {
    return std::make_shared<Stacker>();
}

std::shared_ptr<PreprocessSeam> makePreprocessor() {
    return std::make_shared<Preprocessor>();
}

RenderSeams RenderSeams::withDefaults() const {
    // Fills a copy, so the caller's set keeps its null members; seams already installed are
    // shared, not duplicated.
    RenderSeams seams = *this;
    if (!seams.options)
        seams.options = makeOptionsFileSeam();
    if (!seams.preprocess)
        seams.preprocess = makePreprocessor();
    if (!seams.previews)
        seams.previews = std::make_shared<RenderPreviews>();
    if (!seams.stacking)
        seams.stacking = makeStacker();
    return seams;
}

} // namespace nl::render
