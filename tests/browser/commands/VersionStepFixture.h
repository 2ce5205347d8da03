#pragma once

// The fixture of the tests of the folder and stack commands: undo and redo on the document's
// context, the album counters checked, where every version stands, the browser's notifications
// and a drag of versions.

#include "../BrowserTestSupport.h"
#include "browser/AlbumMenuBuilder.h"
#include "browser/VersionDragModel.h"
#include "browser/VersionDragPayload.h"
#include "browser/VersionListModel.h"
#include "model/AlbumCounters.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"
#include "platform/graph/Context.h"
#include "render/options/RenderOptionKeys.h"
#include "widgets/ViewController.h"

#include <cmath>

#include <QAction>
#include <QListView>
#include <QMenu>
#include <QMimeData>

namespace nl::browser::test {

namespace n = document::notifications;
namespace key = renderoptions::key;

class VersionStepFixture : public BrowserFixture {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override { o.preferences = preferences; }

    void select(const VersionSet& versions) {
        document->post(document::events::WillSelectVersions{document::versionUUIDs(versions)}, nullptr);
        drain();
    }
    UndoManager& undoManager() { return *context->undoManager(); }
    void undo() {
        undoManager().undo();
        drain();
    }
    void redo() {
        undoManager().redo();
        drain();
    }
    // Every album's stored counters agree with its members' states.
    void expectCountersKept(const std::string& when) {
        for (const auto& album : contextops::fetchObjectsForEntity<MOAlbum>(context))
            EXPECT_EQ(album_counters::stored(*album), album_counters::recount(*album))
                << when << " in " << album->name().toStdString();
    }
    // Where every version stands: state, album, explicit stack.
    std::map<QString, std::tuple<int, QString, bool>> where() {
        std::map<QString, std::tuple<int, QString, bool>> result;
        for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(context)) {
            const auto album = version->album();
            result[version->uuid()] = {version->versionState(), album ? album->uuid() : QString(),
                                       version->isSubVersion()};
        }
        return result;
    }
    std::vector<document::Notification> fromBrowser(const BusRecorder& bus, const QString& name) {
        auto all = bus.named(name);
        std::erase_if(all, [this](const auto& x) { return x.object != browser; });
        return all;
    }
    std::unique_ptr<QMimeData> dragOf(const VersionSet& versions) {
        auto data = std::make_unique<QMimeData>();
        EXPECT_TRUE(browser->writeVersions(versions, *data));
        return data;
    }

    // The document's and the panes' preferences are the same store, as in the application.
    std::shared_ptr<UserDefaults> preferences = userPreferences.store();
};

} // namespace nl::browser::test
