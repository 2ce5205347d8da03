#pragma once

// Doubles and helpers of the document tests: a clock advanced by hand, a render engine that
// answers when told, a scripted alert presenter, a busy background service, a recorder of the
// bus, an event loop that runs until a condition holds, and a fixture with a real package.

#include "ManualClock.h"
#include "RunUntil.h"
#include "document/LibraryDocument.h"
#include "foundation/console/NLFConsole.h"
#include "model/ContextOperations.h"
#include "model/support/LibraryBuilder.h"
#include "platform/Dispatch.h"

#include <map>
#include <mutex>
#include <optional>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::document::test {

using namespace std::chrono_literals;

class RenderEngineDouble final : public VersionRenderer {
public:
    // The options synced last for the version, else the shared `options`.
    QVariantMap renderOptions(const std::shared_ptr<MOVersion>& version) override {
        std::lock_guard lock(syncMutex);
        const auto it = synced.find(version->uuid());
        return it != synced.end() ? it->second : options;
    }
    void sync(const std::shared_ptr<MOVersion>& version, const QVariantMap& given) override {
        std::lock_guard lock(syncMutex);
        synced[version->uuid()] = given;
    }
    void syncAttributes(const std::shared_ptr<MOVersion>& version) override {
        std::lock_guard lock(syncMutex);
        attributeSyncs.push_back({version->uuid(), version->weight(), version->pickStack() != nullptr});
    }
    void remove(const std::shared_ptr<MOVersion>& version) override {
        removeRenderFolder(version, version->uuid());
    }
    void removeRenderFolder(const std::shared_ptr<MOVersion>&, const QString& uuid) override {
        std::lock_guard lock(syncMutex);
        removed << uuid;
    }
    // Runs the edit at once on the image imageIfDone answers and records the version; as the
    // engine does, the version's attributes follow (recorded as an attribute sync).
    void editLiveImage(const std::shared_ptr<MOVersion>& version, ImageEdit edit,
                       std::function<void(bool)> done) override {
        std::shared_ptr<MOImage> image;
        {
            std::lock_guard lock(syncMutex);
            liveEdits << version->uuid();
            const auto found = rendered.find(version->uuid());
            image = found == rendered.end() ? nullptr : found->second;
        }
        if (image && edit)
            edit(*image);
        syncAttributes(version);
        if (done)
            done(image != nullptr);
    }
    void image(const std::shared_ptr<MOVersion>& version, ImageCompletion completion) override {
        requests.emplace_back(version->uuid(), std::move(completion));
    }
    Expected<std::shared_ptr<MOImage>> imageIfDone(const std::shared_ptr<MOVersion>& version) override {
        std::lock_guard lock(syncMutex);
        resumed << version->uuid();
        if (const auto error = failed.find(version->uuid()); error != failed.end())
            return fail(error->second);
        const auto found = rendered.find(version->uuid());
        return found == rendered.end() ? nullptr : found->second;
    }
    Expected<std::shared_ptr<MOImage>> masterImage(const std::shared_ptr<MOVersion>&) override {
        return masterImageValue;
    }
    void closeExceptImageVersions(const VersionSet& keep) override {
        kept.push_back(MOVersion::uuidsFromVersions(keep));
    }
    void showVersions(const VersionSet& versions) override {
        shown.push_back(MOVersion::uuidsFromVersions(versions));
    }
    double fractionCompleted() override { return fraction; }
    bool isRendering() override { return rendering.load(); }
    void setActivityHandler(std::function<void()> handler) override { activityHandler = std::move(handler); }
    // Starts or ends the engine's work and tells the handler, as the engine does (any thread).
    void setRendering(bool busy) {
        rendering = busy;
        if (activityHandler)
            activityHandler();
    }
    double fractionCompletedForImageVersion(const std::shared_ptr<MOVersion>& version) override {
        const auto it = fractions.find(version->uuid());
        return it != fractions.end() ? it->second : -1;
    }
    // As the engine does, cancelling ends every waiting request with the cancellation error. The
    // completions hold the document, which holds this engine: one left waiting would keep both
    // alive for good.
    void cancel() override {
        ++cancels;
        auto waiting = std::move(requests);
        requests.clear();
        for (auto& [uuid, completion] : waiting)
            dispatch::Queue::main()->async(
                [completion = std::move(completion)] { completion(fail(Error::cancelled())); });
    }
    void terminate() override {
        ++terminations;
        if (onTerminate)
            onTerminate();
    }

    // Answers the oldest waiting request of the version (on the main queue, as the engine does).
    bool finish(const QString& uuid, Expected<std::shared_ptr<MOImage>> image) {
        for (auto it = requests.begin(); it != requests.end(); ++it)
            if (it->first == uuid) {
                auto completion = std::move(it->second);
                requests.erase(it);
                dispatch::Queue::main()->async([completion, image] { completion(image); });
                return true;
            }
        return false;
    }

    // What renderOptions answers for every version, and the options synced last per version
    // (any thread).
    std::mutex syncMutex;
    QVariantMap options;
    std::map<QString, QVariantMap> synced;
    // Each attribute sync with the weight and pick role the version had at that moment.
    struct AttributeSync {
        QString uuid;
        double weight = 0;
        bool picked = false;
    };
    std::vector<AttributeSync> attributeSyncs;
    // The versions of each live-image edit, in order.
    QStringList liveEdits;
    // The versions whose render files were removed, in order.
    QStringList removed;
    // The images imageIfDone answers, by version UUID (none: not rendered yet).
    std::map<QString, std::shared_ptr<MOImage>> rendered;

    std::vector<std::pair<QString, ImageCompletion>> requests;
    QStringList resumed;
    std::vector<QSet<QString>> kept;
    std::vector<QSet<QString>> shown; // each showVersions call
    std::shared_ptr<MOImage> masterImageValue;
    // The errors of failed renders imageIfDone answers, by version UUID (before `rendered`), and
    // the progress fractionCompletedForImageVersion reports (-1 without an entry).
    std::map<QString, Error> failed;
    std::map<QString, double> fractions;
    double fraction = 1.0;
    // Whether isRendering answers that work runs, and the handler told when it changes.
    std::atomic<bool> rendering{false};
    std::function<void()> activityHandler;
    int cancels = 0;
    int terminations = 0;
    std::function<void()> onTerminate;
};

class ScriptedAlertPresenter final : public AlertPresenter {
public:
    void present(const Alert& alert, LibraryDocumentWindowController*, Completion completion) override {
        alerts.push_back(alert);
        // An unscripted suppression box is answered as it was shown.
        const AlertResponse response{answer, alert.showsSuppressionButton &&
                                                 suppressed.value_or(alert.suppressionButtonOn)};
        dispatch::Queue::main()->async(
            [completion = std::move(completion), response] { completion(response); });
    }
    std::vector<Alert> alerts;
    int answer = 0;
    std::optional<bool> suppressed; // the box's answer; none: as it was shown
};

class BusyService final : public BackgroundService {
public:
    bool hasActiveTasks() const override { return active; }
    void cancelTasks() override {
        ++cancels;
        active = false;
    }
    double fractionCompleted() const override { return active ? 0.5 : 1.0; }
    std::atomic<bool> active{false};
    std::atomic<int> cancels{0};
};

// Records every notification delivered through the default centre while it lives.
class BusRecorder {
public:
    BusRecorder() {
        NotificationCenter::defaultCenter().addTap(this,
                                                   [this](const Notification& n) { received.push_back(n); });
    }
    ~BusRecorder() { NotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<Notification> named(const QString& name) const {
        std::vector<Notification> result;
        for (const auto& n : received)
            if (n.name == name)
                result.push_back(n);
        return result;
    }
    QStringList names() const {
        QStringList result;
        for (const auto& n : received)
            result << n.name;
        return result;
    }
    std::vector<Notification> received;
};

inline QStringList uuidsIn(const Notification& n) {
    return n.userInfo.value(keys::versionsUUID).toStringList();
}

inline QStringList sortedUuids(const VersionSet& versions) {
    return uuidList(MOVersion::uuidsFromVersions(versions));
}

// A real package in a temporary folder, opened with doubles.
class DocumentFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
    void TearDown() override {
        for (auto& document : m_documents) {
            // A test's store hooks read the locals of its body, which has ended: the closing save
            // here runs without them.
            if (const auto& store = document->store()) {
                store->setCommitFaultForTesting({});
                store->setStatementHookForTesting({});
            }
            document->closeAndWait();
        }
        drain();
    }

    LibraryDocument::Options options() {
        LibraryDocument::Options o;
        o.clock = clock;
        o.trackMemoryPressure = false;
        o.alertPresenter = alerts;
        o.importService = importService;
        auto engineDouble = engine;
        o.renderEngineFactory = [engineDouble](const auto&) { return engineDouble; };
        o.console = console;
        return o;
    }
    QString path(const QString& name = QStringLiteral("Test.nllibrary")) const {
        return m_folder.filePath(name);
    }

    std::shared_ptr<LibraryDocument>
    makeDocument(const QString& name = QStringLiteral("Test.nllibrary"),
                 std::optional<LibraryDocument::Options> given = std::nullopt) {
        auto made = LibraryDocument::newDocument(path(name), given ? *given : options());
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().localizedDescription().toStdString());
        if (!made)
            return nullptr;
        (*made)->makeWindowControllers();
        m_documents.push_back(*made);
        return *made;
    }
    void forget(const std::shared_ptr<LibraryDocument>& document) { std::erase(m_documents, document); }

    QTemporaryDir m_folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RenderEngineDouble> engine = std::make_shared<RenderEngineDouble>();
    std::shared_ptr<ScriptedAlertPresenter> alerts = std::make_shared<ScriptedAlertPresenter>();
    std::shared_ptr<BusyService> importService = std::make_shared<BusyService>();
    std::shared_ptr<NLFConsole> console = NLFConsole::create();
    std::vector<std::shared_ptr<LibraryDocument>> m_documents;
};

} // namespace nl::document::test
