#pragma once

// A library document double over a real package folder: "<dir>/Test.nllibrary" with the store
// "StoreContent/persistentStore", a main context linked to the document, coordination through the
// process's FileCoordinator, and a record of change counts and posted version updates.

#include "model/ContextOperations.h"
#include "model/FileCoordinatedLibraryOwner.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"

#include <mutex>

#include <QDir>
#include <QTemporaryDir>

namespace nl::test {

class TestLibraryDocument : public FileCoordinatedLibraryOwner {
public:
    static std::shared_ptr<TestLibraryDocument> make(const QString& folder) {
        auto document = std::make_shared<TestLibraryDocument>();
        document->m_packagePath = QDir(folder).filePath(QStringLiteral("Test.nllibrary"));
        QDir().mkpath(QDir(document->m_packagePath).filePath(QStringLiteral("StoreContent")));
        auto store = graph::Store::open(document->storePath(), schema::libraryModel());
        if (!store)
            return nullptr;
        document->m_context = graph::Context::makeMain(*store);
        contextops::setDocument(document->m_context, document);
        return document;
    }

    QString packagePath() const { return m_packagePath; }
    QString storePath() const {
        return QDir(m_packagePath).filePath(QStringLiteral("StoreContent/persistentStore"));
    }
    const graph::ContextPtr& context() const { return m_context; }
    graph::ContextPtr managedObjectContext() const override { return m_context; }

    std::shared_ptr<VersionRenderer> renderEngine() const override { return m_renderEngine; }
    std::shared_ptr<NoteManager> noteManager() const override { return m_noteManager; }
    std::shared_ptr<NLWPlateSolverService> plateSolverService() const override { return nullptr; }
    std::shared_ptr<NLWRemoteAstrometryService> remotePlateSolverService() const override { return nullptr; }
    std::shared_ptr<ActivityService> activityService() const override { return m_activityService; }
    std::shared_ptr<LibraryDocumentWindowController> mainWindowController() const override { return nullptr; }

    void updateChangeCount(ChangeType change) override { changes.push_back(change); }
    bool isLocked() const override { return locked; }
    bool isInViewingMode() const override { return viewing; }

    void versionsWillUpdate(const void*, const std::vector<std::shared_ptr<MOVersion>>& versions,
                            const QStringList* keys) override {
        QStringList uuids;
        for (const auto& v : versions)
            uuids << v->uuid();
        postedUpdates.push_back({uuids, keys ? *keys : QStringList()});
    }

    void previewDidUpdate(const void*, const QString& uuid) override {
        recordPicturePost(QStringLiteral("DidUpdatePreviewNotification"), uuid);
    }
    void thumbnailDidUpdate(const void*, const QString& uuid) override {
        recordPicturePost(QStringLiteral("DidUpdateThumbnailNotification"), uuid);
    }
    void channelThumbnailsDidUpdate(const void*, const QString& uuid) override {
        recordPicturePost(QStringLiteral("DidUpdateChannelThumbnailsNotification"), uuid);
    }
    // The picture posts so far: (name, version UUID, posted on the main thread).
    struct PicturePost {
        QString name;
        QString uuid;
        bool onMain = false;
    };
    std::vector<PicturePost> picturePosts() const {
        std::lock_guard lock(m_postMutex);
        return m_picturePosts;
    }

    std::vector<ChangeType> changes;
    std::vector<std::pair<QStringList, QStringList>> postedUpdates;
    bool locked = false;
    bool viewing = false;
    std::shared_ptr<VersionRenderer> m_renderEngine;
    std::shared_ptr<NoteManager> m_noteManager;
    std::shared_ptr<ActivityService> m_activityService;

private:
    void recordPicturePost(const QString& name, const QString& uuid) {
        std::lock_guard lock(m_postMutex);
        m_picturePosts.push_back({name, uuid, dispatch::Queue::isMainThread()});
    }

    mutable std::mutex m_postMutex;
    std::vector<PicturePost> m_picturePosts;
    QString m_packagePath;
    graph::ContextPtr m_context;
};

} // namespace nl::test
