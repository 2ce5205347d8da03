#include "document/DocumentRenderEngine.h"

#include "render/RenderEngine.h"

namespace nl::document {
namespace {

class LibraryRenderEngine final : public DocumentRenderEngine {
public:
    explicit LibraryRenderEngine(std::shared_ptr<render::RenderEngine> engine) : m_engine(std::move(engine)) {}

    QVariantMap renderOptions(const std::shared_ptr<MOVersion>& version) override {
        return m_engine->renderOptions(version);
    }
    void sync(const std::shared_ptr<MOVersion>& version, const QVariantMap& options) override {
        m_engine->sync(version, options);
    }
    void remove(const std::shared_ptr<MOVersion>& version) override { m_engine->remove(version); }
    void image(const std::shared_ptr<MOVersion>& version, ImageCompletion completion) override {
        m_engine->image(version, std::move(completion));
    }
    Expected<std::shared_ptr<MOImage>> imageIfDone(const std::shared_ptr<MOVersion>& version) override {
        std::optional<Error> error;
        auto image = m_engine->image(version, error);
        if (!image && error)
            return std::unexpected(std::move(*error));
        return image;
    }
    Expected<std::shared_ptr<MOImage>> masterImage(const std::shared_ptr<MOVersion>& version) override {
        std::optional<Error> error;
        auto image = m_engine->masterImage(version, error);
        if (!image && error)
            return std::unexpected(std::move(*error));
        return image;
    }
    void closeExceptImageVersions(const VersionSet& keep) override {
        m_engine->closeExceptImageVersions(std::vector<std::shared_ptr<MOVersion>>(keep.begin(), keep.end()));
    }
    double fractionCompleted() override { return m_engine->fractionCompleted(); }
    void cancel() override { m_engine->cancel(); }
    void terminate() override { m_engine->terminate(); }
    std::shared_ptr<nl::RenderEngine> engineForModel() const override { return m_engine; }

private:
    std::shared_ptr<render::RenderEngine> m_engine;
};

} // namespace

std::shared_ptr<DocumentRenderEngine> makeLibraryRenderEngine(const std::shared_ptr<nl::LibraryDocument>& document) {
    return std::make_shared<LibraryRenderEngine>(render::RenderEngine::initWithLibraryDocument(document));
}

} // namespace nl::document
