#pragma once

// A library window with the browser's panes over a real package (DocumentFixture), and a small
// library to browse: named versions in albums, stacks, tags, a smart album and a source folder.

#include "../document/DocumentTestSupport.h"
#include "app/LibraryWindowController.h"
#include "app/Preferences.h"
#include "browser/BrowserController.h"
#include "browser/GalleryViewController.h"
#include "browser/Install.h"
#include "model/MOAlbum.h"
#include "model/MOSmartAlbum.h"
#include "model/MOSourceFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "model/MOVersionTag.h"
#include "platform/UserDefaults.h"

#include <QDateTime>

namespace nl::browser::test {

using namespace std::chrono_literals;
using document::test::BusRecorder;
using document::test::drain;

inline QDateTime at(int minutes) {
    return QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC).addSecs(60 * minutes);
}

inline QStringList namesOf(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    QStringList names;
    for (const auto& version : versions)
        names << version->name();
    return names;
}

inline QStringList sortedNames(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    QStringList names = namesOf(versions);
    names.sort();
    return names;
}

class BrowserFixture : public document::test::DocumentFixture {
public:
    void SetUp() override {
        DocumentFixture::SetUp();
        app::PaneRegistry::shared().clear();
        installPanes();
        auto o = options();
        o.windowControllerFactory =
            app::LibraryWindowController::factory(app::PaneRegistry::shared(), &userPreferences);
        adjustOptions(o);
        document = makeDocument(QStringLiteral("Test.nllibrary"), o);
        ASSERT_TRUE(document);
        window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
        ASSERT_TRUE(window);
        browser = qobject_cast<BrowserController*>(window->browserViewController());
        ASSERT_TRUE(browser);
        context = document->managedObjectContext();
        drain();
    }
    void TearDown() override {
        DocumentFixture::TearDown();
        app::PaneRegistry::shared().clear();
    }
    // A fixture's changes to the document's options.
    virtual void adjustOptions(document::LibraryDocument::Options&) {}

    std::shared_ptr<MOVersion> named(const QString& name, const std::shared_ptr<MOStack>& stack,
                                     const QString& imageType = QStringLiteral("Light"), int minutes = 0) {
        auto version = build().version(stack);
        version->setName(name);
        version->setImageType(imageType);
        version->setExposureDate(at(minutes));
        return version;
    }
    nl::test::LibraryBuilder build() { return nl::test::LibraryBuilder(context); }
    std::shared_ptr<MOFolder> systemFolder(int subtype) {
        auto found = contextops::fetchObjectsForEntity<MOFolder>(
            context, QStringLiteral("%K == %@"), {QStringLiteral("folderSubtype"), qint64(subtype)});
        return found.empty() ? nullptr : found.front();
    }

    void selectFolder(const std::shared_ptr<MOFolder>& folder) {
        window->setNavigatorType(app::NavigatorType::Library);
        window->setSelectedFolder(folder);
        document->post(document::events::WillSelectFolder{document::uuidOf(folder)}, nullptr);
        document->post(document::events::DidSelectFolder{document::uuidOf(folder)}, nullptr);
        drain();
    }

    // The application's preferences as the window's panes get them.
    app::Preferences userPreferences{UserDefaults::makeInMemory()};
    std::shared_ptr<document::LibraryDocument> document;
    app::LibraryWindowController* window = nullptr;
    BrowserController* browser = nullptr;
    graph::ContextPtr context;
};

} // namespace nl::browser::test
