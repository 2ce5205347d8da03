#include "render/RenderSeams.h"

#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "render/RenderTask.h"

namespace nl::render {

namespace {

class DefaultOptions final : public RenderOptionsSeam {
public:
    QVariantMap readOptions(const RenderTask&) override { return {}; }
    Expected<void> writeOptions(const RenderTask&) override { return {}; }
    void copyLayerOptionsToImage(const RenderTask&, MOImage&) override {}
};

class DefaultPreprocess final : public PreprocessSeam {
public:
    bool shouldPreprocess(const RenderTask&) override { return false; }
    Expected<std::shared_ptr<MOImage>> preprocessImage(const std::shared_ptr<RenderTask>&,
                                                       const std::shared_ptr<MOImage>& masterImage,
                                                       const QVariantMap&,
                                                       const std::shared_ptr<Progress>&) override {
        return masterImage;
    }
};

class DefaultPreviews final : public PreviewSeam {
public:
    void generatePreviewAndThumbnails(const RenderTask&, const std::shared_ptr<MOImage>&) override {}
    bool hasPreviewAndThumbnails(const RenderTask&) override { return true; }
    void removePreviewAndThumbnails(const RenderTask&) override {}
};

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

RenderSeams RenderSeams::withDefaults() const {
    RenderSeams seams = *this;
    if (!seams.options)
        seams.options = std::make_shared<DefaultOptions>();
    if (!seams.preprocess)
        seams.preprocess = std::make_shared<DefaultPreprocess>();
    if (!seams.previews)
        seams.previews = std::make_shared<DefaultPreviews>();
    if (!seams.stacking)
        seams.stacking = std::make_shared<DefaultStacking>();
    return seams;
}

} // namespace nl::render
