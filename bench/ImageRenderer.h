#pragma once

// A renderer that hands out one image for every version and renders nothing, and a new library
// document holding one version shown with it: the set-up of benchmarks of the canvas and its
// panes. Main thread only.

#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "image/MOImage.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"

#include <memory>

#include <QString>

namespace nl::bench {

class ImageRenderer final : public VersionRenderer {
public:
    std::shared_ptr<MOImage> shown;
    QVariantMap renderOptions(const std::shared_ptr<MOVersion>&) override { return {}; }
    void sync(const std::shared_ptr<MOVersion>&, const QVariantMap&) override {}
    void remove(const std::shared_ptr<MOVersion>&) override {}
    void image(const std::shared_ptr<MOVersion>&, ImageCompletion completion) override {
        dispatch::Queue::main()->async([completion = std::move(completion), i = shown] { completion(i); });
    }
    Expected<std::shared_ptr<MOImage>> imageIfDone(const std::shared_ptr<MOVersion>&) override {
        return shown;
    }
    Expected<std::shared_ptr<MOImage>> masterImage(const std::shared_ptr<MOVersion>&) override {
        return shown;
    }
    void closeExceptImageVersions(const VersionSet&) override {}
    double fractionCompleted() override { return 1.0; }
    void cancel() override {}
    void terminate() override {}
};

struct OneVersionDocument {
    std::shared_ptr<document::LibraryDocument> document;
    std::shared_ptr<MOVersion> version;
};

// A new library at `path` (analytics that ignore every call, no memory-pressure tracking) whose
// every render is `renderer`, holding one master and its version 1 named `name`, not yet selected.
inline Expected<OneVersionDocument>
newOneVersionDocument(const QString& path, std::shared_ptr<ImageRenderer> renderer, const QString& name) {
    document::LibraryDocument::Options options;
    options.analytics = NLFAnalytics::makeClient(QString());
    options.trackMemoryPressure = false;
    options.renderEngineFactory = [renderer = std::move(renderer)](const auto&) { return renderer; };
    auto made = document::LibraryDocument::newDocument(path, options);
    if (!made)
        return fail(made.error());
    const auto context = (*made)->managedObjectContext();
    auto master = contextops::newObject<MOMaster>(context);
    auto version = contextops::newObject<MOVersion>(context);
    version->setMaster(master);
    version->setVersionNumber(1);
    version->setName(name);
    return OneVersionDocument{*made, version};
}

} // namespace nl::bench
