#pragma once

// A renderer that renders nothing: every request ends, on the main queue, without an image and
// with the cancellation error; options are empty unless handed in. Benchmarks of library work use it to
// measure their own cost without rendering.

#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/VersionRenderer.h"
#include "platform/Dispatch.h"

#include <memory>

namespace nl::bench {

class IdleRenderer final : public VersionRenderer {
public:
    // `options`: what every version's options are (none unless given).
    explicit IdleRenderer(QVariantMap options = {}) : m_options(std::move(options)) {}

    QVariantMap renderOptions(const std::shared_ptr<MOVersion>&) override { return m_options; }
    void sync(const std::shared_ptr<MOVersion>&, const QVariantMap&) override {}
    void remove(const std::shared_ptr<MOVersion>&) override {}
    void image(const std::shared_ptr<MOVersion>&, ImageCompletion completion) override {
        dispatch::Queue::main()->async(
            [completion = std::move(completion)] { completion(fail(Error::cancelled())); });
    }
    Expected<std::shared_ptr<MOImage>> imageIfDone(const std::shared_ptr<MOVersion>&) override {
        return nullptr;
    }
    Expected<std::shared_ptr<MOImage>> masterImage(const std::shared_ptr<MOVersion>&) override {
        return nullptr;
    }
    void closeExceptImageVersions(const VersionSet&) override {}
    double fractionCompleted() override { return 1.0; }
    void cancel() override {}
    void terminate() override {}

private:
    QVariantMap m_options;
};

// Options of a benchmark's library document: analytics that ignore every call and, for every
// document, an IdleRenderer.
inline document::LibraryDocument::Options idleDocumentOptions() {
    document::LibraryDocument::Options options;
    options.analytics = NLFAnalytics::makeClient(QString());
    options.renderEngineFactory = [](const auto&) { return std::make_shared<IdleRenderer>(); };
    return options;
}

} // namespace nl::bench
