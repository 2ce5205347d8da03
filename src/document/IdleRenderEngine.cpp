/*
 * Implements the render engine's interface without state or rendering: queries answer empty or
 * null values, changes do nothing, and an image request ends with the cancellation error.
 */
#include "document/DocumentRenderEngine.h"

#include "platform/Dispatch.h"

namespace nl::document {
namespace {

class IdleRenderEngine final : public DocumentRenderEngine {
public:
    QVariantMap renderOptions(const std::shared_ptr<MOVersion>&) override { return {}; }
    void sync(const std::shared_ptr<MOVersion>&, const QVariantMap&) override {}
    void remove(const std::shared_ptr<MOVersion>&) override {}
    void image(const std::shared_ptr<MOVersion>&, ImageCompletion completion) override {
        // Queued even though the answer is known, so the completion does not run inside this call.
        // It must not be empty, because calling an empty std::function throws.
        dispatch::Queue::main()->async(
            [completion = std::move(completion)] { completion(nullptr, Error::cancelled()); });
    }
    Expected<std::shared_ptr<MOImage>> imageIfDone(const std::shared_ptr<MOVersion>&) override { return nullptr; }
    Expected<std::shared_ptr<MOImage>> masterImage(const std::shared_ptr<MOVersion>&) override { return nullptr; }
    void closeExceptImageVersions(const VersionSet&) override {}
    // With nothing outstanding the interface asks for 1.
    double fractionCompleted() override { return 1.0; }
    void cancel() override {}
    void terminate() override {}
};

} // namespace

std::shared_ptr<DocumentRenderEngine> makeIdleRenderEngine() {
    return std::make_shared<IdleRenderEngine>();
}

} // namespace nl::document
