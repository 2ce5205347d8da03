/*
 * Supplies the fallback collaborators of a render, so that a caller can replace single seams and
 * leave the others null. withDefaults fills the empty slots of a copy. The options seam takes its
 * paths and values from the task and leaves the file work to the renderoptions functions. The
 * stacking seam only reports an error.
 */
#include "render/RenderSeams.h"

#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "platform/DeveloperLog.h"
#include "render/Preprocessor.h"
#include "render/RenderEngine.h"
#include "render/RenderOptions.h"
#include "render/RenderPreviews.h"
#include "render/RenderTask.h"

namespace nl::render {

namespace {

// The options file of the version in the library package, its legacy file, the layer options.
class OptionsFile final : public RenderOptionsSeam {
public:
    QVariantMap readOptions(const RenderTask& task) override {
        const auto attributes = task.attributes();
        auto outcome =
            renderoptions::readOptionsFile(task.optionsURL().toLocalFile(), task.kxihURL().toLocalFile(),
                                           attributes.pedestal, attributes.exposureDuration);
        // A failed conversion is only logged, since the return type has no room for an error; the
        // caller gets whatever options the outcome holds.
        if (outcome.error)
            devlog::error(QStringLiteral("Render options of a version could not be converted: %1")
                              .arg(outcome.error->localizedDescription()));
        return outcome.options;
    }
    Expected<bool> writeOptions(const RenderTask& task) override {
        const auto engine = task.engine();
        // A task may have no engine; the writer then receives a null document. The local keeps its
        // hold on the document while the writer uses the raw pointer.
        const auto document = engine ? engine->libraryDocument() : nullptr;
        bool written = false;
        auto result =
            renderoptions::writeOptionsFile(document.get(), task.options(), task.optionsURL().toLocalFile(),
                                            task.kxihURL().toLocalFile(), &written);
        if (!result)
            return fail(result.error());
        // False is still a success: the writer returned no error but left the flag unset.
        return written;
    }
    void copyLayerOptionsToImage(const RenderTask& task, MOImage& image) override {
        renderoptions::copyLayerOptionsToImage(task.options(), image);
    }
};

// Fills the stacking slot so that a stack request ends in an internal error rather than a call
// through a null pointer.
class DefaultStacking final : public StackSeam {
public:
    Expected<std::shared_ptr<ImageDocument>> stackImageDocument(const std::shared_ptr<RenderTask>&,
                                                                const QUrl&,
                                                                const std::shared_ptr<Progress>&) override {
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("Internal error: stack unavailable.")));
    }
};

} // namespace

std::shared_ptr<RenderOptionsSeam> makeOptionsFileSeam() {
    return std::make_shared<OptionsFile>();
}

std::shared_ptr<PreprocessSeam> makePreprocessor() {
    return std::make_shared<Preprocessor>();
}

RenderSeams RenderSeams::withDefaults() const {
    // Works on a copy, so the seams it is called on keep their empty slots; seams already set are
    // shared with the result, not cloned.
    RenderSeams seams = *this;
    // Each slot is tested on its own: with only previews set, the other three are filled and
    // previews stays.
    if (!seams.options)
        seams.options = makeOptionsFileSeam();
    if (!seams.preprocess)
        seams.preprocess = makePreprocessor();
    if (!seams.previews)
        seams.previews = std::make_shared<RenderPreviews>();
    if (!seams.stacking)
        seams.stacking = std::make_shared<DefaultStacking>();
    return seams;
}

} // namespace nl::render
