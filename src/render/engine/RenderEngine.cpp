#include "render/engine/RenderEngine.h"

#include "foundation/system/SystemFunctions.h"
#include "model/ContextOperations.h"
#include "model/LibraryOwner.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/graph/Store.h"
#include "render/chain/CentroidCache.h"
#include "render/engine/RenderTask.h"
#include "render/previews/RenderPreviews.h"
#include "renderoptions/RenderSteps.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

namespace nl::render {

namespace {

// How long closing waits for preprocessing jobs that go on after their passes were cancelled.
constexpr auto kPreprocessGrace = std::chrono::seconds(2);
constexpr auto kWriteGrace = std::chrono::seconds(60);

Error versionUnavailable() {
    return Error::nightloom(Error::internalError, QStringLiteral("Internal error: version unavailable."));
}

Error imageUnavailable() {
    return Error::nightloom(Error::internalError, QStringLiteral("Internal error: image unavailable."));
}

void onMain(dispatch::Block block) {
    dispatch::Queue::main()->async(std::move(block));
}

// The write width: the smaller of the performance cores and "cores" (a negative value counts as
// 0), or MaxConcurrentTasks when that is 0.
std::int64_t writeWidthFor(const RenderEngineSettings& settings) {
    std::int64_t cores = settings.cores ? *settings.cores : settings.preferences.cores;
    cores = std::max<std::int64_t>(cores, 0);
    const std::int64_t physical =
        std::int64_t(settings.machine ? PhysicalCPUCount(*settings.machine) : PhysicalCPUCount());
    const std::int64_t width = std::min(physical, cores);
    if (width > 0)
        return width;
    return std::int64_t(settings.machine ? MaxConcurrentTasks(*settings.machine) : MaxConcurrentTasks());
}

} // namespace

std::shared_ptr<void> RenderActivity::begin() {
    if (m_count.fetch_add(1) == 0)
        changed();
    std::weak_ptr<RenderActivity> weak = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weak](void*) {
        if (auto self = weak.lock(); self && self->m_count.fetch_sub(1) == 1)
            self->changed();
    });
}

void RenderActivity::setHandler(std::function<void()> handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

void RenderActivity::changed() {
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_handler;
    }
    if (handler)
        handler();
}

std::shared_ptr<RenderEngine>
RenderEngine::initWithLibraryDocument(const std::shared_ptr<LibraryOwner>& document,
                                      RenderEngineSettings settings) {
    return std::make_shared<RenderEngine>(Token{}, document, std::move(settings));
}

RenderEngine::RenderEngine(Token, const std::shared_ptr<LibraryOwner>& document,
                           RenderEngineSettings settings)
    : m_document(document), m_preferences(settings.preferences) {
    auto environment = std::make_shared<RenderEnvironment>();
    environment->preprocessTimeout = settings.preprocessTimeout;
    environment->dependencyTimeout = settings.dependencyTimeout;
    environment->stackCacheFolder = settings.stackCacheFolder;
    environment->clock = settings.clock ? settings.clock : RenderClock::system();
    environment->seams = settings.seams.withDefaults();
    // Preprocessing and the task table run ahead of queued render passes: a light's preprocessing
    // asks for its masters as soon as the light is loaded, not after every other queued light.
    environment->preprocessQueue = dispatch::Queue::concurrent(QStringLiteral("RenderEngine (preprocess)"),
                                                               dispatch::QoS::UserInitiated);
    environment->preprocessJobs = std::make_shared<dispatch::Group>();
    environment->centroids = std::make_shared<CentroidCache>();
    environment->plainStackings = std::make_shared<Turns>(1);
    environment->activity = std::make_shared<RenderActivity>();
    m_environment = std::move(environment);
    m_lockQueue = dispatch::Queue::serial(QStringLiteral("RenderEngine"), dispatch::QoS::UserInitiated);
    m_writeQueue = dispatch::Queue::concurrent(QStringLiteral("RenderEngine (write)"));
    m_writeWidth = writeWidthFor(settings);
    m_writeSema = std::make_shared<dispatch::Semaphore>(m_writeWidth);
    m_writes = std::make_shared<dispatch::Group>();
    m_useWidth = settings.useWidth > 0 ? settings.useWidth : 2 * std::max<std::int64_t>(m_writeWidth, 1);
    m_changeSettle = std::max(settings.changeSettle, std::chrono::milliseconds(0));
}

RenderEngine::~RenderEngine() = default;

RenderPreferences RenderEngine::preferences() const {
    std::lock_guard lock(m_preferencesMutex);
    return m_preferences;
}

void RenderEngine::setPreferences(RenderPreferences preferences) {
    std::lock_guard lock(m_preferencesMutex);
    m_preferences = std::move(preferences);
}

void RenderEngine::write(dispatch::Block block) {
    auto sema = m_writeSema;
    m_writes->enter();
    m_writeQueue->async([sema, writes = m_writes, block = std::move(block)] {
        sema->wait();
        block();
        sema->signal();
        writes->leave();
    });
}

void RenderEngine::writeThrottled(dispatch::Block block) {
    auto sema = m_writeSema;
    m_writes->enter();
    m_writeQueue->async([sema, writes = m_writes, block = std::move(block)] {
        block();
        sema->signal();
        writes->leave();
    });
    sema->wait();
}

void RenderEngine::waitForWrites() {
    if (!m_writes->wait(kWriteGrace))
        devlog::error(QStringLiteral("Gave up waiting for the file writes of the render engine"));
}

QString RenderEngine::uuid(const VersionPtr& version) {
    if (!version)
        return {};
    auto context = version->managedObjectContext();
    if (!context)
        return {};
    QString result;
    context->performAndWait([&] { result = version->uuid(); });
    return result;
}

QString RenderEngine::libraryPath(const std::shared_ptr<graph::Context>& context) {
    if (!context)
        return {};
    // Asked again each time: the store follows its package when the library is renamed or moved
    // while open, and so do the render folders.
    const QString path = contextops::libraryURL(context).toLocalFile();
    std::lock_guard lock(m_libraryMutex);
    m_libraryStore = context->store();
    m_libraryPath = path;
    return path;
}

QString RenderEngine::libraryPath() {
    std::shared_ptr<graph::Store> store;
    {
        std::lock_guard lock(m_libraryMutex);
        store = m_libraryStore.lock();
        if (!store)
            return m_libraryPath;
    }
    const QString storePath = QDir::cleanPath(QFileInfo(store->path()).absoluteFilePath());
    const QString path = QFileInfo(QFileInfo(storePath).path()).path();
    std::lock_guard lock(m_libraryMutex);
    m_libraryPath = path;
    return path;
}

// ---- The task table ---------------------------------------------------------------------------

RenderEngine::TaskPtr RenderEngine::lookup(const QString& uuid) const {
    const auto it = m_tasks.find(uuid);
    return it == m_tasks.end() ? nullptr : it->second;
}

RenderEngine::TaskPtr RenderEngine::existingTask(const QString& uuid) {
    TaskPtr task;
    m_lockQueue->sync([&] { task = lookup(uuid); });
    return task;
}

std::size_t RenderEngine::taskCount() {
    std::size_t count = 0;
    m_lockQueue->sync([&] { count = m_tasks.size(); });
    return count;
}

RenderEngine::TaskPtr RenderEngine::recursiveVersionImageTask(const VersionPtr& version) {
    const QString key = uuid(version);
    if (!MOMaster::isCanonicalUUID(key))
        return nullptr;
    if (auto existing = existingTask(key))
        return existing;

    // Read the model first (outside the lock queue), then enter the table after a re-check. A
    // version whose closed task is still writing its options starts from those options.
    std::optional<QVariantMap> unwritten;
    m_lockQueue->sync([&] {
        if (const auto it = m_unwrittenOptions.find(key); it != m_unwrittenOptions.end())
            unwritten = it->second.options;
    });
    auto made = RenderTask::initWithEngine(shared_from_this(), version, unwritten);
    if (!made)
        return nullptr; // a failed creation stores nothing; the next request tries again
    TaskPtr task = *made;
    TaskPtr stored;
    m_lockQueue->sync([&] {
        if (m_terminated.load())
            return;
        stored = lookup(key);
        if (!stored) {
            m_tasks.emplace(key, task);
            stored = task;
        }
    });
    if (stored != task)
        return stored; // another thread was quicker, or the engine is terminated

    // The task is in the table before its dependencies are visited, so a cycle ends here.
    auto context = version->managedObjectContext();
    for (const QString& dependency : task->dependencies()) {
        if (dependency == key || !MOMaster::isCanonicalUUID(dependency) || existingTask(dependency))
            continue;
        VersionPtr dependencyVersion;
        context->performAndWait([&] { dependencyVersion = MOVersion::versionWithUUID(dependency, context); });
        if (dependencyVersion)
            recursiveVersionImageTask(dependencyVersion);
    }
    return task;
}

// ---- Images -----------------------------------------------------------------------------------

void RenderEngine::withTask(const VersionPtr& version, ImageHandler handler, TaskRequest request) {
    const QString key = uuid(version);
    if (key.isEmpty() || !MOMaster::isCanonicalUUID(key)) {
        onMain([handler] { handler(fail(versionUnavailable())); });
        return;
    }
    auto context = version->managedObjectContext();
    std::weak_ptr<RenderEngine> weak = weak_from_this();
    context->perform([weak, version, handler = std::move(handler), request = std::move(request)] {
        auto self = weak.lock();
        TaskPtr task = self ? self->recursiveVersionImageTask(version) : nullptr;
        if (!task) {
            const bool closing = self && self->m_terminated.load();
            onMain([handler, closing] { handler(fail(closing ? Error::cancelled() : imageUnavailable())); });
            return;
        }
        request(*self, task, handler);
    });
}

void RenderEngine::image(const VersionPtr& version, ImageHandler handler) {
    withTask(version, std::move(handler),
             [](RenderEngine& self, const TaskPtr& task, const ImageHandler& handler) {
                 // The document and the views ask here for what they show.
                 if (self.isShown(task->uuid()))
                     task->keepImages();
                 task->image([handler](Expected<std::shared_ptr<MOImage>> image) {
                     onMain([handler, image = std::move(image)] { handler(image); });
                 });
             });
}

void RenderEngine::requestMasterImage(const VersionPtr& version, ImageHandler handler) {
    withTask(version, std::move(handler),
             [](RenderEngine& self, const TaskPtr& task, const ImageHandler& handler) {
                 // A task that keeps nothing lets its master go as soon as the preprocessed image is made:
                 // kept until the answer has it.
                 task->keepImages();
                 std::weak_ptr<RenderEngine> weak = self.weak_from_this();
                 std::weak_ptr<RenderTask> weakTask = task;
                 task->image([weak, weakTask, handler](Expected<std::shared_ptr<MOImage>> image) {
                     const auto task = weakTask.lock();
                     Expected<std::shared_ptr<MOImage>> master =
                         !image ? image
                         : task ? Expected<std::shared_ptr<MOImage>>(task->masterImage())
                                : nullptr;
                     if (const auto self = weak.lock(); task && self && !self->isShown(task->uuid()))
                         task->releaseImages();
                     onMain([handler, master = std::move(master)] { handler(master); });
                 });
                 if (self.isShown(task->uuid()))
                     task->resume();
                 else
                     self.resumeInTurn(task);
             });
}

void RenderEngine::renderForUse(const VersionPtr& version, ImageHandler handler) {
    std::unique_lock lock(m_useMutex);
    m_useRequests.push_back({version, std::move(handler), m_environment->activity->begin(), m_stops.load()});
    startUseRequestsLocked(lock);
}

void RenderEngine::stopUseRequests() {
    std::deque<UseRequest> waiting;
    {
        // Counted under the requests' lock: a request is either taken out here or asked after
        // the stop, with the new count.
        std::lock_guard lock(m_useMutex);
        m_stops.fetch_add(1);
        waiting = std::exchange(m_useRequests, {});
    }
    // Answered off the caller's thread, as every answer for use is.
    if (!waiting.empty())
        dispatch::Queue::global()->async([waiting = std::move(waiting)]() mutable {
            for (UseRequest& request : waiting)
                request.handler(fail(Error::cancelled()));
        });
}

void RenderEngine::startUseRequestsLocked(std::unique_lock<std::mutex>& lock) {
    while (m_useRunning < m_useWidth && !m_useRequests.empty()) {
        UseRequest request = std::move(m_useRequests.front());
        m_useRequests.pop_front();
        ++m_useRunning;
        lock.unlock();
        startUseRequest(std::move(request));
        lock.lock();
    }
}

void RenderEngine::startUseRequest(UseRequest request) {
    std::weak_ptr<RenderEngine> weak = weak_from_this();
    // Ends the request: the next one may start.
    // Its copies hold the request's activity token: the request counts until the last goes.
    auto finished = [weak, activity = std::move(request.activity)] {
        if (auto self = weak.lock()) {
            std::unique_lock lock(self->m_useMutex);
            --self->m_useRunning;
            self->startUseRequestsLocked(lock);
        }
    };
    askForUse(request.version, std::move(request.handler), std::move(finished), request.stops);
}

void RenderEngine::askForUse(const VersionPtr& version, ImageHandler handler, std::function<void()> finished,
                             std::uint64_t stops) {
    // Nothing here waits: a request may start from inside another one's handler, on a task's queue.
    auto context = version ? version->managedObjectContext() : nullptr;
    if (!context) {
        handler(fail(versionUnavailable()));
        return finished();
    }
    std::weak_ptr<RenderEngine> weak = weak_from_this();
    context->perform([weak, version, handler = std::move(handler), finished = std::move(finished), stops] {
        auto self = weak.lock();
        TaskPtr task = self ? self->recursiveVersionImageTask(version) : nullptr;
        if (!task) {
            const bool closing = self && self->m_terminated.load();
            handler(fail(closing ? Error::cancelled() : imageUnavailable()));
            return finished();
        }
        task->image(self->useAnswer(task, version, handler, finished, stops));
        task->resume();
    });
}

RenderEngine::ImageHandler RenderEngine::useAnswer(const TaskPtr& task, const VersionPtr& version,
                                                   ImageHandler handler, std::function<void()> finished,
                                                   std::uint64_t stops) {
    std::weak_ptr<RenderEngine> weak = weak_from_this();
    std::weak_ptr<RenderTask> weakTask = task;
    return [weak, weakTask, version, handler = std::move(handler), finished = std::move(finished),
            stops](Expected<std::shared_ptr<MOImage>> image) {
        const auto self = weak.lock();
        // A task that went with the request still waiting answers it as cancelled.
        const auto task = weakTask.lock();
        // The user's Stop (or the close at the end) came after the request: its cancellation is
        // the answer, whatever change or close it met.
        if (!image && image.error().isCancelled() && self && task && !self->m_terminated.load() &&
            self->m_stops.load() == stops) {
            // Cancelled by a newer change of the settings (the version's own, its pick's, its
            // masters'): the render that change brings answers instead.
            if (task->imageAfterChanges(self->useAnswer(task, version, handler, finished, stops)))
                return;
            // Closed while it rendered (another selection needs other tasks): made again.
            if (self->existingTask(task->uuid()) != task)
                return self->askForUse(version, handler, finished, stops);
        }
        handler(std::move(image));
        finished();
    };
}

void RenderEngine::resumeInTurn(const TaskPtr& task) {
    if (!task->isSuspended())
        return;
    std::unique_lock lock(m_turnMutex);
    if (m_turnWaitingKeys.contains(task->uuid()))
        return;
    m_turnWaitingKeys.insert(task->uuid());
    m_turnWaiting.push_back(task);
    startTurnsLocked(lock);
}

void RenderEngine::startTurnsLocked(std::unique_lock<std::mutex>& lock) {
    while (m_turnsRunning < m_useWidth && !m_turnWaiting.empty()) {
        // The first in line whose settings have settled; the others keep their places.
        const SteadyTime now = std::chrono::steady_clock::now();
        std::optional<SteadyTime> nextSettled;
        auto ready = m_turnWaiting.begin();
        for (; ready != m_turnWaiting.end(); ++ready) {
            const auto settling = m_settling.find((*ready)->uuid());
            if (settling == m_settling.end() || settling->second <= now)
                break;
            nextSettled = std::min(nextSettled.value_or(settling->second), settling->second);
        }
        if (ready == m_turnWaiting.end()) {
            // A look once the first of them has settled (one scheduled at most, the earliest).
            if (nextSettled && (!m_settleCheck || *nextSettled < *m_settleCheck)) {
                m_settleCheck = *nextSettled;
                std::weak_ptr<RenderEngine> weak = weak_from_this();
                dispatch::Queue::global()->asyncAfter(*nextSettled - now, [weak] {
                    if (auto self = weak.lock()) {
                        std::unique_lock lock(self->m_turnMutex);
                        if (self->m_settleCheck && *self->m_settleCheck <= std::chrono::steady_clock::now())
                            self->m_settleCheck.reset();
                        self->startTurnsLocked(lock);
                    }
                });
            }
            return;
        }
        TaskPtr task = std::move(*ready);
        m_turnWaiting.erase(ready);
        m_turnWaitingKeys.remove(task->uuid());
        m_settling.erase(task->uuid());
        ++m_turnsRunning;
        lock.unlock();
        std::weak_ptr<RenderEngine> weak = weak_from_this();
        task->afterQueuedRequests([weak] {
            if (auto self = weak.lock()) {
                std::unique_lock lock(self->m_turnMutex);
                --self->m_turnsRunning;
                self->startTurnsLocked(lock);
            }
        });
        task->resume();
        lock.lock();
    }
}

Expected<std::shared_ptr<MOImage>> RenderEngine::imageIfDone(const VersionPtr& version) {
    const QString key = uuid(version);
    TaskPtr task = key.isEmpty() ? nullptr : existingTask(key);
    if (!task)
        return std::unexpected(imageUnavailable());
    if (isShown(key)) {
        task->keepImages(); // the views ask here for what they show
        task->resume();
    } else {
        resumeInTurn(task);
    }
    auto error = task->error();
    if (task->state() != RenderTask::StateDone)
        return error ? Expected<std::shared_ptr<MOImage>>(std::unexpected(std::move(*error))) : nullptr;
    auto rendered = task->renderedImage();
    if (!rendered) {
        task->image([](const Expected<std::shared_ptr<MOImage>>&) {}); // let go earlier: again
        if (error)
            return std::unexpected(std::move(*error));
    }
    return rendered;
}

Expected<std::shared_ptr<MOImage>> RenderEngine::masterImage(const VersionPtr& version) {
    const QString key = uuid(version);
    TaskPtr task = key.isEmpty() ? nullptr : existingTask(key);
    if (!task)
        return std::unexpected(Error::nightloom(Error::internalError,
                                                QStringLiteral("Internal error: master image unavailable.")));
    if (isShown(key))
        task->keepImages();
    auto error = task->error();
    if (task->state() != RenderTask::StateDone)
        return error ? Expected<std::shared_ptr<MOImage>>(std::unexpected(std::move(*error))) : nullptr;
    auto master = task->masterImage();
    if (!master) {
        task->image([](const Expected<std::shared_ptr<MOImage>>&) {}); // let go earlier: again
        if (error)
            return std::unexpected(std::move(*error));
    }
    return master;
}

// ---- Options and attributes -------------------------------------------------------------------

QVariantMap RenderEngine::renderOptions(const VersionPtr& version) {
    TaskPtr task = recursiveVersionImageTask(version);
    return task ? task->pendingOptions() : QVariantMap();
}

void RenderEngine::resetAlignedToPick(const RenderTask& pick) {
    const QString parent = pick.parent();
    const TaskPtr stackTask = parent.isEmpty() ? nullptr : existingTask(parent);
    if (!stackTask)
        return;
    for (const QString& member : stackTask->children()) {
        if (member == pick.uuid())
            continue;
        const TaskPtr task = existingTask(member);
        if (!task || task->attributes().pick != pick.uuid())
            continue;
        const QVariantMap options = task->pendingOptions();
        if (renderoptions::key::alignEnable.read(options) ||
            renderoptions::key::normalizeEnable.read(options))
            task->reset();
    }
}

void RenderEngine::sync(const VersionPtr& version, const QVariantMap& options) {
    TaskPtr task = recursiveVersionImageTask(version);
    if (!task)
        return;
    const QVariantMap before = task->pendingOptions();
    task->sync(options);
    if (task->pendingOptions() != before) {
        // The members aligned to a pick whose picture changed are aligned again, before the stack
        // asks them for their pictures.
        resetAlignedToPick(*task);
        // A change to many versions (the Calibrate section on a selection) renders those not
        // shown in turn, as if they were new, so that their loaded frames are not all held
        // while they wait for the processors; and only once their settings have settled, so that
        // a run of changes (a night's bias, dark and flat chosen one after the other) renders
        // them once rather than once for each, each time loading every frame again.
        if (!isShown(task->uuid())) {
            task->suspend();
            std::lock_guard lock(m_turnMutex);
            m_settling[task->uuid()] = std::chrono::steady_clock::now() + m_changeSettle;
        }
    }
    // A stack is rebuilt after one of its members changed.
    const QString parent = task->parent();
    if (!parent.isEmpty())
        if (TaskPtr stackTask = existingTask(parent))
            stackTask->reset();
}

void RenderEngine::sync(const VersionPtr& version) {
    if (!version)
        return;
    auto context = version->managedObjectContext();
    if (!context)
        return;
    QString key;
    RenderTask::Attributes attributes;
    context->performAndWait([&] {
        key = version->uuid();
        attributes.name = version->name();
        attributes.canvasWidth = std::uint64_t(std::max(0, version->canvasWidth()));
        attributes.canvasHeight = std::uint64_t(std::max(0, version->canvasHeight()));
        attributes.weight = version->weight();
        attributes.pedestal = version->pedestal();
        attributes.exposureDuration = version->exposureDuration();
        attributes.masterMedian = version->masterMedian();
        attributes.masterHFD = version->masterHFD();
        if (version->isStackMasterVersion()) {
            if (const auto stack = std::static_pointer_cast<MOStackVersion>(version)->versionStack()) {
                if (const auto pick = stack->pickVersion())
                    attributes.pick = pick->uuid();
                for (const auto& member : stack->versions())
                    attributes.children << member->uuid();
            }
        } else if (version->isSubVersion()) {
            const auto stack = version->stack();
            if (const auto pick = stack->pickVersion())
                attributes.pick = pick->uuid();
            if (const auto stackVersion = stack->stackVersion())
                attributes.parent = stackVersion->uuid();
        }
    });
    TaskPtr task = existingTask(key);
    if (!task)
        return;
    const RenderTask::Attributes before = task->attributes();
    task->sync(attributes);
    // A stack is made of its members' pictures and weights: a member whose weight, size,
    // measurements or stack changed makes the stack it left and the one it is in again.
    RenderTask::Attributes renamed = before;
    renamed.name = attributes.name;
    if (renamed == attributes)
        return;
    if (before.canvasWidth != attributes.canvasWidth || before.canvasHeight != attributes.canvasHeight)
        resetAlignedToPick(*task);
    // The member's task has its new attributes already: a stacking after the reset weighs it so.
    QStringList parents{attributes.parent};
    if (before.parent != attributes.parent && !before.parent.isEmpty()) {
        // A stack the member left that no longer exists (its stack version deleted, which an undo
        // may still take back) is closed rather than made again: its pictures stay on disk until
        // the deletion is saved for good (remove).
        bool gone = false;
        context->performAndWait([&] {
            const auto former = MOVersion::versionWithUUID(before.parent, context);
            gone = !former || former->isDeleted();
        });
        if (gone)
            m_lockQueue->sync([&] { closeImage(before.parent, false); });
        else
            parents << before.parent;
    }
    for (const QString& parent : parents)
        if (TaskPtr stackTask = parent.isEmpty() ? nullptr : existingTask(parent))
            stackTask->reset();
}

void RenderEngine::editLiveImage(const VersionPtr& version, ImageEdit edit,
                                 std::function<void(bool edited)> done) {
    auto answer = [done = std::move(done)](bool edited) {
        if (done)
            onMain([done, edited] { done(edited); });
    };
    const QString key = uuid(version);
    TaskPtr task = key.isEmpty() || !edit ? nullptr : existingTask(key);
    if (!task) {
        answer(false);
        return;
    }
    // The attributes' synchronisation queues behind the edit, so it finds the edited image.
    task->editImage(std::move(edit), std::move(answer));
    sync(version);
}

bool RenderEngine::hasAdjustments(const QVariantMap& options) {
    return renderoptions::hasAdjustments(options);
}

void RenderEngine::save(const VersionPtr& version, ErrorHandler handler) {
    const QString key = uuid(version);
    if (key.isEmpty()) {
        handler(fail(versionUnavailable()));
        return;
    }
    std::weak_ptr<RenderEngine> weak = weak_from_this();
    m_lockQueue->async([weak, key, handler = std::move(handler)] {
        auto self = weak.lock();
        TaskPtr task = self ? self->lookup(key) : nullptr;
        if (!task) {
            onMain([handler] { handler(fail(imageUnavailable())); });
            return;
        }
        task->writeOptions(
            [handler](Expected<void> done) { onMain([handler, done = std::move(done)] { handler(done); }); });
    });
}

void RenderEngine::saveOptions(std::function<void()> done) {
    std::weak_ptr<RenderEngine> weak = weak_from_this();
    m_lockQueue->async([weak, done = std::move(done)] {
        auto self = weak.lock();
        // Counts the writes still to end; the last one (or none at all) calls `done`.
        auto pending = std::make_shared<std::atomic<std::int64_t>>(1);
        auto finished = [pending, done] {
            if (pending->fetch_sub(1) == 1 && done)
                onMain(done);
        };
        if (self)
            for (const auto& [key, task] : self->m_tasks) {
                if (!task->isDirty())
                    continue;
                pending->fetch_add(1);
                // Queued on the task's own queue (behind a pass under way): nothing here waits.
                task->writeOptions([finished, key](Expected<void> written) {
                    if (!written)
                        devlog::error(QStringLiteral("Error while saving image version %1: %2")
                                          .arg(key, written.error().localizedDescription()));
                    finished();
                });
            }
        finished();
    });
}

void RenderEngine::optionsDidChange() {
    if (m_terminated.load())
        return; // closing writes every task's options itself
    if (const auto document = libraryDocument())
        document->renderOptionsDidChange();
}

void RenderEngine::remove(const VersionPtr& version) {
    removeRenderFolder(version, uuid(version));
}

void RenderEngine::removeRenderFolder(const VersionPtr& version, const QString& knownUUID) {
    const QString key = knownUUID.isEmpty() ? uuid(version) : knownUUID;
    TaskPtr task;
    if (!key.isEmpty())
        m_lockQueue->sync([&] {
            // The task stays in the table (it is not closed) but writes nothing more.
            if (const auto it = m_tasks.find(key); it != m_tasks.end())
                task = it->second;
            if (const auto it = m_unwrittenOptions.find(key); it != m_unwrittenOptions.end()) {
                if (!task)
                    task = it->second.task.lock();
                m_unwrittenOptions.erase(it);
            }
        });
    RenderPictures::remove(*this, version, key);
    if (!task)
        return;
    // A write the task had queued before runs ahead of this look; nothing is written after it.
    std::weak_ptr<RenderEngine> weak = weak_from_this();
    const auto context = version->managedObjectContext();
    const QString folder = context ? RenderPreviews::renderFolder(libraryPath(context), key) : QString();
    task->discard([weak, folder] {
        const auto self = weak.lock();
        const auto document = self ? self->libraryDocument() : nullptr;
        if (!document || folder.isEmpty() || !QFileInfo::exists(folder))
            return;
        RenderPictures::removeFolder(*document, folder, true);
    });
}

// ---- Closing ----------------------------------------------------------------------------------

void RenderEngine::closeImage(const QString& uuid, bool withDependencies, const QSet<QString>& kept) {
    const auto it = m_tasks.find(uuid);
    if (it == m_tasks.end())
        return;
    TaskPtr task = it->second;
    // Out of the table first, so that a dependency cycle ends at a UUID already closed.
    m_tasks.erase(it);
    task->cancel();
    task->resume(); // queued requests now finish with the cancellation error
    // The options as they will be written: those the task holds with the changes still queued.
    const std::uint64_t close = ++m_closes;
    m_unwrittenOptions[uuid] = {close, task->pendingOptions(), task};
    std::weak_ptr<RenderEngine> weak = weak_from_this();
    task->writeOptions([weak, uuid, close](Expected<void> done) {
        if (!done) {
            devlog::error(QStringLiteral("Error while saving image version: %1")
                              .arg(done.error().localizedDescription()));
            return; // a task made again keeps starting from them
        }
        if (auto self = weak.lock())
            self->m_lockQueue->async([weak, uuid, close] {
                auto self = weak.lock();
                if (!self)
                    return;
                if (const auto it = self->m_unwrittenOptions.find(uuid);
                    it != self->m_unwrittenOptions.end() && it->second.close == close)
                    self->m_unwrittenOptions.erase(it);
            });
    });
    if (!withDependencies)
        return;
    for (const QString& dependency : task->dependencies())
        if (dependency != uuid && !kept.contains(dependency))
            closeImage(dependency, true, kept);
}

void RenderEngine::closeImageVersion(const VersionPtr& version) {
    const QString key = uuid(version);
    if (key.isEmpty())
        return;
    std::weak_ptr<RenderEngine> weak = weak_from_this();
    m_lockQueue->async([weak, key] {
        if (auto self = weak.lock())
            self->closeImage(key);
    });
}

void RenderEngine::closeExceptImageVersions(const VersionSet& keep) {
    QSet<QString> kept;
    for (const auto& version : keep) {
        const QString key = uuid(version);
        if (!key.isEmpty())
            kept.insert(key);
    }
    if (keep.empty())
        stopUseRequests();
    std::weak_ptr<RenderEngine> weak = weak_from_this();
    m_lockQueue->async([weak, kept] {
        auto self = weak.lock();
        if (!self)
            return;
        // What the kept versions need stays too: the members' calibration masters and pick,
        // whose render keys name the stack's cached file (a stack shown from the cache would
        // otherwise find them missing and stack again).
        QSet<QString> needed;
        QStringList visit(kept.cbegin(), kept.cend());
        while (!visit.isEmpty()) {
            const QString key = visit.takeLast();
            if (needed.contains(key))
                continue;
            needed.insert(key);
            if (const TaskPtr task = self->lookup(key))
                visit << task->dependencies();
        }
        QStringList closing;
        for (const auto& [key, task] : self->m_tasks)
            if (!needed.contains(key))
                closing << key;
        for (const QString& key : closing)
            self->closeImage(key, true, needed); // skips what an earlier cascade removed
    });
}

void RenderEngine::showVersions(const VersionSet& shown) {
    QSet<QString> keys;
    for (const auto& version : shown)
        if (const QString key = uuid(version); !key.isEmpty())
            keys.insert(key);
    {
        std::lock_guard lock(m_shownMutex);
        m_shown = keys;
    }
    std::weak_ptr<RenderEngine> weak = weak_from_this();
    m_lockQueue->async([weak, keys] {
        auto self = weak.lock();
        if (!self)
            return;
        for (const auto& [key, task] : self->m_tasks)
            if (keys.contains(key))
                task->keepImages();
            else
                task->releaseImages();
    });
}

bool RenderEngine::isShown(const QString& uuid) const {
    std::lock_guard lock(m_shownMutex);
    return !m_shown || m_shown->contains(uuid);
}

void RenderEngine::cancel() {
    stopUseRequests();
    m_lockQueue->sync([&] {
        for (const auto& [key, task] : m_tasks)
            task->cancel();
    });
}

void RenderEngine::terminate() {
    m_terminated.store(true);
    std::vector<TaskPtr> snapshot;
    m_lockQueue->sync([&] {
        for (const auto& [key, task] : m_tasks)
            snapshot.push_back(task);
    });
    closeExceptImageVersions({});
    m_lockQueue->sync([] {});
    for (const auto& task : snapshot)
        task->wait();
    // A cancelled pass stops waiting for its preprocessing, which still runs and calls the seams
    // the engine's owner gave; its progress is cancelled, so it ends soon. One that ignores the
    // cancellation does not keep the closing waiting longer than the grace.
    if (!m_environment->preprocessJobs->wait(kPreprocessGrace))
        devlog::error(QStringLiteral("Closed while a preprocessing job still runs"));
    // Files being written (a stack's cache, previews) are finished, not cut off by the close:
    // their folders may go with the library once this returns.
    if (!m_writes->wait(kWriteGrace))
        devlog::error(QStringLiteral("Closed while a file write still runs"));
}

// ---- Progress ---------------------------------------------------------------------------------

double RenderEngine::fractionCompleted(const QString& uuid, QSet<QString>& visiting) const {
    const TaskPtr task = lookup(uuid);
    if (!task)
        return -1;
    const std::int64_t state = task->state();
    if (state == RenderTask::StateCancelled || state == RenderTask::StateFailed)
        return -1;
    const double own = task->fractionCompleted();
    if (own < 0)
        return -1;
    QStringList dependencies = task->dependencies();
    dependencies.removeAll(uuid);
    if (own == 1 || dependencies.isEmpty())
        return own;
    if (visiting.contains(uuid))
        return -1; // a dependency cycle
    visiting.insert(uuid);
    double sum = 0;
    for (const QString& dependency : dependencies) {
        const double fraction = fractionCompleted(dependency, visiting);
        if (fraction < 0) {
            visiting.remove(uuid);
            return -1;
        }
        sum += fraction;
    }
    visiting.remove(uuid);
    return (own + sum / double(dependencies.size())) / 2;
}

double RenderEngine::fractionCompletedForImageVersion(const VersionPtr& version) {
    const QString key = uuid(version);
    double result = -1;
    m_lockQueue->sync([&] {
        QSet<QString> visiting;
        result = fractionCompleted(key, visiting);
    });
    return result;
}

double RenderEngine::fractionCompleted() {
    double result = 1;
    m_lockQueue->sync([&] {
        std::unordered_map<QString, TaskPtr> counted;
        for (const auto& [key, task] : m_tasks)
            if (task->state() != RenderTask::StateNew)
                counted.emplace(key, task);
        for (const auto& [key, task] : m_tasks)
            if (task->state() != RenderTask::StateNew)
                for (const QString& child : task->children())
                    counted.erase(child);
        if (counted.empty())
            return;
        double sum = 0;
        for (const auto& [key, task] : counted) {
            QSet<QString> visiting;
            const double fraction = fractionCompleted(key, visiting);
            if (fraction < 0) {
                result = -1;
                return;
            }
            sum += fraction;
        }
        result = sum / double(counted.size());
    });
    return result;
}

bool RenderEngine::isRendering() {
    return m_environment->activity->isBusy();
}

void RenderEngine::setActivityHandler(std::function<void()> handler) {
    m_environment->activity->setHandler(std::move(handler));
}

// ---- Tasks for tasks --------------------------------------------------------------------------

void RenderEngine::task(const QString& uuid, std::function<void(TaskPtr)> handler) {
    std::weak_ptr<RenderEngine> weak = weak_from_this();
    m_lockQueue->async([weak, uuid, handler = std::move(handler)] {
        auto self = weak.lock();
        if (!self)
            return handler(nullptr);
        if (TaskPtr task = self->lookup(uuid))
            return handler(task);
        auto document = self->libraryDocument();
        auto context = document ? document->managedObjectContext() : nullptr;
        if (!context || !MOMaster::isCanonicalUUID(uuid))
            return handler(nullptr);
        context->perform([weak, uuid, context, handler] {
            auto engine = weak.lock();
            const auto version = engine ? MOVersion::versionWithUUID(uuid, context) : nullptr;
            handler(version ? engine->recursiveVersionImageTask(version) : nullptr);
        });
    });
}

} // namespace nl::render
