#pragma once

// A library window whose inspector column is the inspectors' own (with the browser's and the
// canvas's panes installed) over a real package with the document doubles. Selections are set as
// the browser sets them; the bottom area folds without animation unless a test turns it on.

#include "../document/DocumentTestSupport.h"
#include "app/LibraryWindowController.h"
#include "browser/Install.h"
#include "canvas/Install.h"
#include "inspectors/InspectorsViewController.h"
#include "inspectors/Install.h"
#include "inspectors/VersionInspectorViewController.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"
#include "support/RecordingAnalytics.h"

#include <vector>

namespace nl::inspectors::test {

using document::test::BusRecorder;
using document::test::drain;
namespace n = document::notifications;

class InspectorsFixture : public document::test::DocumentFixture {
public:
    void SetUp() override {
        DocumentFixture::SetUp();
        AttributesViewController::setAnimationsEnabled(false);
        InspectorsViewController::setAnimationsEnabled(false);
        app::PaneRegistry::shared().clear();
        browser::installPanes();
        canvas::installPanes();
        inspectors::installPanes();
        installMorePanes();
        auto o = options();
        o.windowControllerFactory = app::LibraryWindowController::factory();
        o.analytics = analytics;
        adjustOptions(o);
        document = makeDocument(QStringLiteral("Test.nllibrary"), o);
        ASSERT_TRUE(document);
        window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
        ASSERT_TRUE(window);
        window->setPersona(Persona::Library);
        pane = qobject_cast<InspectorsViewController*>(window->inspectorsViewController());
        ASSERT_TRUE(pane);
        versionInspector = qobject_cast<VersionInspectorViewController*>(
            pane->viewControllerWithTag(app::inspector_tags::Version));
        ASSERT_TRUE(versionInspector);
        context = document->managedObjectContext();
        drain();
        analytics->clear();
    }
    void TearDown() override {
        DocumentFixture::TearDown();
        app::PaneRegistry::shared().clear();
        InspectorsViewController::setAnimationsEnabled(true);
    }

    // A fixture's further panes, installed before the window is made.
    virtual void installMorePanes() {}
    // A fixture's changes to the document's options (the library's own render engine, …).
    virtual void adjustOptions(document::LibraryDocument::Options&) {}

    std::shared_ptr<MOVersion> version(const QString& name = QStringLiteral("Frame")) {
        auto made = nl::test::LibraryBuilder(context).version();
        made->setName(name);
        return made;
    }
    // Selects the versions as the browser does: the selection, then its notification.
    void select(const std::vector<std::shared_ptr<MOVersion>>& versions) {
        const VersionSet set(versions.begin(), versions.end());
        document->setSelectedVersions(set);
        document->post(document::events::DidSelectVersions{document::versionUUIDs(set)}, nullptr);
        drain();
    }
    void press(int tag) {
        pane->showInspector(QVariant::fromValue<QObject*>(pane->buttonWithTag(tag)));
        drain();
    }
    std::shared_ptr<UndoManager> undo() const { return context->undoManager(); }

    ScopedStandardUserDefaults defaults;
    std::shared_ptr<nl::test::RecordingAnalytics> analytics =
        std::make_shared<nl::test::RecordingAnalytics>();
    std::shared_ptr<document::LibraryDocument> document;
    app::LibraryWindowController* window = nullptr;
    InspectorsViewController* pane = nullptr;
    VersionInspectorViewController* versionInspector = nullptr;
    graph::ContextPtr context;
};

} // namespace nl::inspectors::test
