#pragma once

// The channel and layer panes made through the window's pane registry over a real package with
// the render engine double, which hands out the images the tests give it; the analytics client
// records the events.

#include "../document/DocumentTestSupport.h"
#include "canvas/Install.h"
#include "canvas/panes/ChannelViewController.h"
#include "canvas/panes/LayerViewController.h"
#include "canvas/panes/PaneTable.h"
#include "image/MOImage.h"
#include "model/MOVersion.h"
#include "support/RecordingAnalytics.h"
#include "widgets/SharedViews.h"

#include <gtest/gtest.h>

namespace nl::canvas::test {

using document::test::BusRecorder;
using document::test::drain;
namespace n = document::notifications;

// An image of layers of the given types (1 gray, 2 RGB), all channels visible.
inline std::shared_ptr<MOImage> layeredImage(std::initializer_list<int> types) {
    auto image = MOImage::init();
    int index = 0;
    for (int type : types) {
        auto layer = MOImage::initWithLayerType(type, 1, 8, 6)->layers().front();
        layer->setName(QStringLiteral("Layer %1").arg(index++));
        image->appendLayer(layer);
    }
    image->setActiveLayerIndex(0);
    return image;
}

class PaneFixture : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        app::PaneRegistry::shared().clear();
        canvas::installPanes();
        auto o = options();
        o.analytics = analytics;
        document = makeDocument(QStringLiteral("Panes.nllibrary"), o);
        ASSERT_TRUE(document);
        context = document->managedObjectContext();
    }
    void TearDown() override {
        for (auto* pane : panes) {
            pane->removeObservers();
            delete pane->view();
            delete pane;
        }
        DocumentFixture::TearDown();
        app::PaneRegistry::shared().clear();
    }

    template <typename Controller>
    Controller* make(app::Pane which, bool shown = true) {
        auto* pane = qobject_cast<Controller*>(app::PaneRegistry::shared().make(which, document));
        EXPECT_TRUE(pane);
        if (!pane)
            return nullptr;
        panes.push_back(pane);
        pane->view()->resize(320, 300);
        if (shown)
            pane->view()->show();
        return pane;
    }
    std::shared_ptr<MOVersion> version(const QString& name) {
        auto made = nl::test::LibraryBuilder(context).version();
        made->setName(name);
        return made;
    }
    std::shared_ptr<MOVersion> stackVersion() {
        nl::test::LibraryBuilder builder(context);
        auto stack = builder.explicitStack(builder.album(QStringLiteral("Night")), 2);
        return stack->stackVersion();
    }
    void focus(const std::shared_ptr<MOVersion>& focused, std::shared_ptr<MOImage> image) {
        if (image)
            engine->rendered[focused->uuid()] = std::move(image);
        document->setFocusedVersion(focused);
        document->post(document::events::DidFocusVersion{document::uuidOf(focused)}, nullptr);
        drain();
    }
    void lockLibrary() {
        document->lockDocument([](Expected<void> done) { ASSERT_TRUE(done.has_value()); });
        drain();
    }
    // The WillUpdateImagesNotification posts of the pane with their property keys.
    static std::vector<QStringList> updateKeys(const BusRecorder& bus) {
        std::vector<QStringList> keys;
        for (const auto& post : bus.named(n::WillUpdateImagesNotification))
            keys.push_back(document::PropertyKeysFromNotification(post).toStringList());
        return keys;
    }
    static bool cellEnabled(PaneTableModel* model, int row, int column) {
        return model->flags(model->index(row, column)) & Qt::ItemIsEnabled;
    }

    std::shared_ptr<nl::test::RecordingAnalytics> analytics =
        std::make_shared<nl::test::RecordingAnalytics>();
    std::shared_ptr<document::LibraryDocument> document;
    graph::ContextPtr context;
    std::vector<ViewController*> panes;
};

} // namespace nl::canvas::test
