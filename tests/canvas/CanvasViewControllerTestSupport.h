#pragma once

// A library window whose gallery holds the canvas (the browser's and the canvas's panes installed)
// over a real package with the document doubles: the render engine double hands out the images
// the tests give it, the clock is advanced by hand. Images are made from a function of the pixel
// and channel, or from a synthetic sky frame.

#include "../document/DocumentTestSupport.h"
#include "app/LibraryWindowController.h"
#include "browser/Install.h"
#include "canvas/CanvasView.h"
#include "canvas/CanvasViewController.h"
#include "canvas/Install.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"
#include "support/RecordingAnalytics.h"

#include <functional>
#include <span>
#include <vector>

namespace nl::canvas::test {

using document::test::BusRecorder;
using document::test::drain;
namespace n = document::notifications;

// One plane of samples from fn(x, y).
inline std::shared_ptr<PixelBuffer> plane(int width, int height, const std::function<float(int, int)>& fn) {
    std::vector<float> samples(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            samples[std::size_t(y) * std::size_t(width) + std::size_t(x)] = fn(x, y);
    auto buffer = PixelBuffer::initWithData(std::as_bytes(std::span(samples)), std::uint64_t(width),
                                            std::uint64_t(height));
    return buffer ? *buffer : nullptr;
}

// A gray image of fn(x, y), or an RGB one of fn(x, y) + 1000 × channel offsets given per channel.
inline std::shared_ptr<MOImage> grayImage(int width, int height, const std::function<float(int, int)>& fn) {
    return MOImage::initGrayImage(plane(width, height, fn));
}
inline std::shared_ptr<MOImage> rgbImage(int width, int height,
                                         const std::function<float(int, int, int)>& fn) {
    MOImage::BufferList buffers;
    for (int c = 0; c < 3; ++c)
        buffers.push_back(plane(width, height, [&](int x, int y) { return fn(x, y, c); }));
    return MOImage::initRGBImage(buffers);
}

class CanvasFixture : public document::test::DocumentFixture {
public:
    void SetUp() override {
        DocumentFixture::SetUp();
        app::PaneRegistry::shared().clear();
        browser::installPanes();
        canvas::installPanes();
        installMorePanes();
        auto o = options();
        o.windowControllerFactory = app::LibraryWindowController::factory();
        adjustOptions(o);
        document = makeDocument(QStringLiteral("Test.nllibrary"), o);
        ASSERT_TRUE(document);
        window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
        ASSERT_TRUE(window);
        window->analytics = analytics;
        window->keyboardModifiers = [this] { return modifiers; };
        window->setPersona(Persona::Canvas);
        controller = qobject_cast<CanvasViewController*>(window->canvasViewController());
        ASSERT_TRUE(controller);
        context = document->managedObjectContext();
        drain();
    }
    void TearDown() override {
        DocumentFixture::TearDown();
        app::PaneRegistry::shared().clear();
    }

    // Where a test installs further panes before the window is made.
    virtual void installMorePanes() {}
    // A fixture's changes to the document's options.
    virtual void adjustOptions(document::LibraryDocument::Options&) {}

    std::shared_ptr<MOVersion> version(const QString& name) {
        auto made = nl::test::LibraryBuilder(context).version();
        made->setName(name);
        return made;
    }
    // Selects the versions and focuses one, as the document does on the browser's requests.
    void select(const std::vector<std::shared_ptr<MOVersion>>& versions) {
        document->setSelectedVersions(VersionSet(versions.begin(), versions.end()));
    }
    void focus(const std::shared_ptr<MOVersion>& focused) {
        document->setFocusedVersion(focused);
        document->post(document::events::DidFocusVersion{document::uuidOf(focused)}, nullptr);
        drain();
    }
    void giveImage(const std::shared_ptr<MOVersion>& v, std::shared_ptr<MOImage> image) {
        engine->rendered[v->uuid()] = std::move(image);
    }
    int canvasPosts(const BusRecorder& bus) const {
        return int(bus.named(n::kDidUpdateCanvasViewNotification).size());
    }
    const QImage& shown() const { return controller->canvasView()->image(); }

    ScopedStandardUserDefaults defaults;
    std::shared_ptr<nl::test::RecordingAnalytics> analytics =
        std::make_shared<nl::test::RecordingAnalytics>();
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    std::shared_ptr<document::LibraryDocument> document;
    app::LibraryWindowController* window = nullptr;
    CanvasViewController* controller = nullptr;
    graph::ContextPtr context;
};

} // namespace nl::canvas::test
