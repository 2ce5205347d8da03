#include "render/engine/RenderTask.h"

#include "foundation/console/NLFConsole.h"
#include "foundation/system/FileOperations.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/TypeIdentifiers.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/FileCoordinator.h"
#include "platform/Progress.h"
#include "platform/StringFormat.h"
#include "render/engine/RenderEngine.h"
#include "render/options/RenderOptionKeys.h"
#include "render/options/RenderOptions.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

namespace nl::render {

namespace {

namespace key = renderoptions::key;

// The steps whose computed results were measured against the pick.
const QStringList& pickDependentPrefixes() {
    using renderoptions::Step;
    static const QStringList prefixes{QString::fromLatin1(renderoptions::stepInfo(Step::Pick).prefix),
                                      QString::fromLatin1(renderoptions::stepInfo(Step::Align).prefix),
                                      QString::fromLatin1(renderoptions::stepInfo(Step::Normalize).prefix)};
    return prefixes;
}

constexpr const char* kCategory = "RenderTask";
// Units of a render pass's progress: loading, then the rest.
constexpr std::int64_t kPassUnits = 2;

Error versionUnavailable() {
    return Error::nightloom(Error::internalError, QStringLiteral("Internal error: version unavailable."));
}

// Makes the folder and those above it that are missing; the error names the folder and why not.
Expected<void> makeFolder(const QString& folder) {
    const QString clean = QDir::cleanPath(QDir(folder).absolutePath());
    QString made;
    for (const QString& part : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        made += QLatin1Char('/') + part;
        if (::mkdir(QFile::encodeName(made).constData(), 0755) == 0 || errno == EEXIST)
            continue;
        const int code = errno;
        return fail(Error::cocoa(code == EACCES || code == EPERM || code == EROFS
                                     ? Error::fileWriteNoPermission
                                     : Error::fileWriteUnknown,
                                 nl::format("The folder “%@” could not be created: %@", clean,
                                            QString::fromLocal8Bit(std::strerror(code)))));
    }
    if (!QFileInfo(clean).isDir())
        return fail(
            Error::cocoa(Error::fileWriteUnknown,
                         nl::format("The folder “%@” could not be created: a file has its name", clean)));
    return {};
}

// The stack cache folder, made when missing.
Expected<QString> scratchFolder(const QString& configured) {
    QString folder = configured;
    if (folder.isEmpty()) {
        const QString caches = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        if (caches.isEmpty()) {
            Error error =
                Error::cocoa(Error::fileNoSuchFile, QStringLiteral("The caches folder could not be found."));
            devlog::error(
                devlog::Subsystem::Nightloom, kCategory,
                QStringLiteral("Stack scratch folder error 2: %1").arg(error.localizedDescription()));
            return fail(error);
        }
        folder = QDir(caches).filePath(QStringLiteral("Stacks"));
    }
    if (auto made = makeFolder(folder); !made) {
        devlog::error(
            devlog::Subsystem::Nightloom, kCategory,
            QStringLiteral("Stack scratch folder error 1: %1").arg(made.error().localizedDescription()));
        return fail(made.error());
    }
    return folder;
}

QStringList uniqueUnion(const QStringList& first, const QStringList& second) {
    QStringList result;
    for (const QStringList* list : {&first, &second})
        for (const QString& uuid : *list)
            if (!result.contains(uuid))
                result << uuid;
    return result;
}

} // namespace

// ---- Construction -----------------------------------------------------------------------------

RenderTask::RenderTask(Token, std::shared_ptr<const RenderEnvironment> environment)
    : m_environment(std::move(environment)) {}

RenderTask::~RenderTask() {
    // Requests waiting for a change that will never be taken now end as cancelled.
    for (auto& handler : m_afterChanges)
        handler(
            fail(Error::cocoa(Error::userCancelled,
                              nl::format("Preprocessing image “%@” has been cancelled", m_attributes.name))));
}

Expected<std::shared_ptr<RenderTask>> RenderTask::initWithEngine(const std::shared_ptr<RenderEngine>& engine,
                                                                 const std::shared_ptr<MOVersion>& version,
                                                                 const std::optional<QVariantMap>& unwritten) {
    if (!engine || !version)
        return fail(versionUnavailable());
    auto context = version->managedObjectContext();
    if (!context)
        return fail(versionUnavailable());
    auto task = std::make_shared<RenderTask>(Token{}, engine->environment());
    task->m_engine = engine;

    bool valid = true;
    QStringList dependencies;
    context->performAndWait([&] {
        task->m_uuid = version->uuid();
        // A deleted version has nothing to render, and a task would write files for it.
        if (!MOMaster::isCanonicalUUID(task->m_uuid) || version->isDeleted()) {
            valid = false;
            return;
        }
        Attributes& a = task->m_attributes;
        a.name = version->name();
        a.weight = version->weight();
        a.canvasWidth = std::uint64_t(std::max(0, version->canvasWidth()));
        a.canvasHeight = std::uint64_t(std::max(0, version->canvasHeight()));
        a.pedestal = version->pedestal();
        a.exposureDuration = version->exposureDuration();
        a.masterMedian = version->masterMedian();
        a.masterHFD = version->masterHFD();
        const QString library = engine->libraryPath(context);
        task->m_libraryPath = library;
        task->m_basePath =
            library + QStringLiteral("/Versions/") + task->m_uuid.left(2) + QLatin1Char('/') + task->m_uuid;
        const auto master = version->master();
        if (master) {
            task->m_layerType = master->layerType();
            task->m_layerCount = master->layerCount() >= 2 ? std::uint64_t(master->layerCount()) : 1;
        }
        // The file where it is now; a file that does not resolve keeps the path its bookmark
        // records, so that reading it fails with that path and a later pass can find it again.
        if (const auto file = master ? master->file() : nullptr)
            task->m_masterDigest = file->dataHash() + QLatin1Char('/') + QString::number(file->fileSize()) +
                                   QLatin1Char('/') + file->fileModifiedDate().toString(Qt::ISODateWithMs);
        auto masterURL = [&] {
            const auto file = master ? master->file() : nullptr;
            if (!file)
                return QUrl();
            const QUrl resolved = file->resolveURL();
            if (!resolved.isEmpty())
                return resolved;
            const QString recorded = file->path();
            if (recorded.isEmpty())
                return QUrl();
            return QUrl::fromLocalFile(QDir::isAbsolutePath(recorded) ? recorded
                                                                      : QDir(library).filePath(recorded));
        };
        if (version->isStackMasterVersion()) {
            task->m_isStackMasterVersion = true;
            const auto stack = std::static_pointer_cast<MOStackVersion>(version)->versionStack();
            if (stack) {
                if (const auto pick = stack->pickVersion())
                    a.pick = pick->uuid();
                for (const auto& member : stack->versions())
                    a.children << member->uuid();
            }
            dependencies = a.children;
        } else if (version->isSubVersion()) {
            const auto stack = version->stack();
            if (const auto stackVersion = stack->stackVersion())
                a.parent = stackVersion->uuid();
            if (const auto pick = stack->pickVersion())
                a.pick = pick->uuid();
            if (!a.pick.isEmpty() && a.pick != task->m_uuid)
                dependencies << a.pick;
            task->m_masterURL = masterURL();
        } else {
            task->m_masterURL = masterURL();
        }
    });
    if (!valid)
        return fail(versionUnavailable());

    if (task->m_isStackMasterVersion) {
        // Without a stack cache the stack is made all the same, from its members held in memory,
        // and is made again whenever it is needed; the Console says why.
        if (auto folder = scratchFolder(task->m_environment->stackCacheFolder))
            task->m_scratchURL =
                QUrl::fromLocalFile(QDir(*folder).filePath(task->m_uuid + QStringLiteral(".kxif")));
        else if (const auto console = engine->preferences().console)
            console->error(QStringLiteral("stack"), QStringLiteral("The stack “%@” cannot be cached: %@"),
                           task->m_attributes.name, folder.error().localizedDescription());
    }

    QVariantMap options = unwritten ? *unwritten : task->m_environment->seams.options->readOptions(*task);
    task->m_options = options;
    if (unwritten)
        task->m_dirty.store(true);
    task->m_dependencies = uniqueUnion(dependencies, task->optionsDependencies());

    const Attributes& a = task->m_attributes;
    if (!a.parent.isEmpty() || task->m_isStackMasterVersion) {
        if (!key::pickUUID.isIn(options) || key::pickUUID.read(options) != a.pick) {
            for (const QString& prefix : pickDependentPrefixes())
                removeComputedOptionsWithKeyPrefix(options, prefix);
        }
        key::pickUUID.write(options, a.pick);
        options.remove(key::pickCentroids.name);
        if (task->m_isStackMasterVersion && !key::stackEnable.isIn(options)) {
            key::stackEnable.write(options, true);
            options.insert(key::stackType.name, qint64(engine->preferences().stackType));
            key::stackThreshold.write(options, 3.0);
        }
        task->m_options = options; // not dirty: the file is not rewritten for these alone
    }

    task->m_queue = dispatch::Queue::serial(QStringLiteral("RenderTask"));
    return task;
}

// ---- Fields -----------------------------------------------------------------------------------

RenderTask::Attributes RenderTask::attributes() const {
    std::lock_guard lock(m_mutex);
    return m_attributes;
}

QString RenderTask::name() const {
    std::lock_guard lock(m_mutex);
    return m_attributes.name;
}

std::uint64_t RenderTask::canvasWidth() const {
    std::lock_guard lock(m_mutex);
    return m_attributes.canvasWidth;
}

std::uint64_t RenderTask::canvasHeight() const {
    std::lock_guard lock(m_mutex);
    return m_attributes.canvasHeight;
}

QString RenderTask::basePath() const {
    // Where the library lies now: one renamed or moved while open is followed.
    if (const auto engine = m_engine.lock())
        if (const QString library = engine->libraryPath(); !library.isEmpty())
            return library + QStringLiteral("/Versions/") + m_uuid.left(2) + QLatin1Char('/') + m_uuid;
    return m_basePath;
}

QUrl RenderTask::masterURL() const {
    // A master inside the library (a managed one) is where the library lies now.
    const QString path = m_masterURL.toLocalFile();
    if (m_libraryPath.isEmpty() || !path.startsWith(m_libraryPath + QLatin1Char('/')))
        return m_masterURL;
    const auto engine = m_engine.lock();
    const QString library = engine ? engine->libraryPath() : QString();
    if (library.isEmpty() || library == m_libraryPath)
        return m_masterURL;
    return QUrl::fromLocalFile(library + path.mid(m_libraryPath.size()));
}

QUrl RenderTask::optionsURL() const {
    return QUrl::fromLocalFile(basePath() + QLatin1Char('/') + m_uuid + QStringLiteral(".plist"));
}

QUrl RenderTask::kxihURL() const {
    return QUrl::fromLocalFile(basePath() + QLatin1Char('/') + m_uuid + QStringLiteral(".kxih"));
}

void RenderTask::markDirty() {
    m_dirty.store(true);
    if (const auto engine = m_engine.lock())
        engine->optionsDidChange();
}

double RenderTask::fractionCompleted() const {
    const auto current = progress();
    return current ? current->fractionCompleted() : 0;
}

std::shared_ptr<Progress> RenderTask::progress() const {
    std::lock_guard lock(m_progressMutex);
    return m_progress;
}

QStringList RenderTask::dependencies() const {
    std::lock_guard lock(m_mutex);
    return m_dependencies;
}

QStringList RenderTask::children() const {
    std::lock_guard lock(m_mutex);
    return m_attributes.children;
}

QString RenderTask::parent() const {
    std::lock_guard lock(m_mutex);
    return m_attributes.parent;
}

QVariantMap RenderTask::options() const {
    std::lock_guard lock(m_mutex);
    return m_options;
}

QVariantMap RenderTask::pendingOptions() const {
    std::lock_guard lock(m_mutex);
    return m_pendingSyncs > 0 ? m_pendingOptions : m_options;
}

std::optional<Error> RenderTask::error() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

void RenderTask::setError(std::optional<Error> error) {
    std::lock_guard lock(m_mutex);
    m_error = std::move(error);
}

std::shared_ptr<ImageDocument> RenderTask::imageDocument() const {
    std::lock_guard lock(m_mutex);
    return m_imageDocument ? m_imageDocument : m_letGoDocument.lock();
}

std::shared_ptr<MOImage> RenderTask::image() const {
    std::lock_guard lock(m_mutex);
    return m_image ? m_image : m_letGoImage.lock();
}

void RenderTask::setImage(std::shared_ptr<MOImage> image) {
    std::lock_guard lock(m_mutex);
    m_image = std::move(image);
    m_letGoImage.reset();
    m_processed = m_image != nullptr;
}

std::shared_ptr<MOImage> RenderTask::masterImageLocked() const {
    if (m_imageDocument)
        return m_imageDocument->image();
    if (const auto document = m_letGoDocument.lock())
        return document->image();
    return m_letGoMaster.lock();
}

std::shared_ptr<MOImage> RenderTask::renderedImage() const {
    std::lock_guard lock(m_mutex);
    if (m_image)
        return m_image;
    // A preprocessed image that was let go is the answer while it lives; the master image never
    // stands in for it (also not while the task renders it again).
    if (m_processed)
        return m_letGoImage.lock();
    return masterImageLocked();
}

std::shared_ptr<MOImage> RenderTask::masterImage() const {
    std::lock_guard lock(m_mutex);
    return masterImageLocked();
}

void RenderTask::keepImages() {
    if (m_keepsImages.load())
        return;
    std::lock_guard lock(m_mutex);
    m_keepsImages.store(true);
    retakeImagesLocked();
}

void RenderTask::keepRenderedImage() {
    if (m_keepsRenderedImage.load())
        return;
    std::lock_guard lock(m_mutex);
    m_keepsRenderedImage.store(true);
    if (!m_image && m_processed)
        m_image = m_letGoImage.lock();
}

void RenderTask::releaseImages() {
    if (!m_keepsImages.exchange(false) && !m_keepsRenderedImage.exchange(false))
        return;
    m_keepsRenderedImage.store(false);
    // Between passes: a pass under way reads its document after it has loaded it.
    std::weak_ptr<RenderTask> weak = weak_from_this();
    m_queue->async([weak] {
        if (auto self = weak.lock())
            self->letImagesGo();
    });
}

void RenderTask::letImagesGo() {
    if (m_keepsImages.load())
        return;
    std::lock_guard lock(m_mutex);
    if (m_keepsImages.load() || (!m_imageDocument && !m_image))
        return;
    if (m_imageDocument) { // a second call (after the answer) keeps what the first let go
        m_letGoDocument = m_imageDocument;
        m_letGoMaster = m_imageDocument->image();
        m_imageDocument.reset();
    }
    if (m_keepsRenderedImage.load() && m_processed && m_image)
        return; // the image stays; the document it was made from goes
    m_letGoImage = m_image;
    m_image.reset();
}

bool RenderTask::holdsProcessedImage() const {
    std::lock_guard lock(m_mutex);
    return m_processed && m_image;
}

void RenderTask::retakeImages() {
    std::lock_guard lock(m_mutex);
    retakeImagesLocked();
}

void RenderTask::retakeImagesLocked() {
    if (!m_imageDocument) {
        m_imageDocument = m_letGoDocument.lock();
        if (!m_imageDocument)
            if (auto master = m_letGoMaster.lock()) {
                m_imageDocument = ImageDocument::initWithImage(std::move(master));
                m_imageDocument->setFileURL(!m_masterURL.isEmpty() ? masterURL() : m_scratchURL);
            }
    }
    if (!m_image && m_processed)
        m_image = m_letGoImage.lock();
    m_letGoImage.reset();
    forgetLetGoDocumentLocked();
}

void RenderTask::forgetLetGoImageLocked() {
    m_letGoImage.reset();
    m_processed = false;
}

void RenderTask::forgetLetGoDocumentLocked() {
    m_letGoDocument.reset();
    m_letGoMaster.reset();
}

double RenderTask::processingDuration() const {
    std::lock_guard lock(m_mutex);
    return m_processingDuration;
}

QStringList RenderTask::optionsDependencies() const {
    QVariantMap options;
    {
        std::lock_guard lock(m_mutex);
        options = m_options;
    }
    QStringList result;
    if (!key::calibrateEnable.read(options))
        return result;
    for (const renderoptions::Option<QString>* master :
         {&key::calibrateBiasUUID, &key::calibrateDarkUUID, &key::calibrateFlatUUID,
          &key::calibrateDarkflatUUID}) {
        const QVariant value = options.value(master->name);
        if (value.typeId() != QMetaType::QString)
            continue;
        const QString uuid = value.toString();
        if (!uuid.isEmpty() && !result.contains(uuid))
            result << uuid;
    }
    return result;
}

// ---- Operations -------------------------------------------------------------------------------

void RenderTask::image(ImageHandler handler) {
    const Error cancellation =
        Error::cocoa(Error::userCancelled, nl::format("Preprocessing image “%@” has been cancelled", name()));
    std::weak_ptr<RenderTask> weak = weak_from_this();
    dispatch::Block pass = [weak, handler = std::move(handler), cancellation] {
        if (auto self = weak.lock())
            self->renderPass(handler, cancellation);
        else
            handler(fail(cancellation));
    };
    std::lock_guard lock(m_mutex);
    if (m_isSuspended.load())
        m_held.push_back(std::move(pass));
    else
        dispatchCounted(std::move(pass));
}

bool RenderTask::imageAfterChanges(ImageHandler handler) {
    std::lock_guard lock(m_mutex);
    if (m_changesUnderWay == 0)
        return false;
    m_afterChanges.push_back(std::move(handler));
    return true;
}

void RenderTask::changeTaken() {
    std::vector<ImageHandler> waiting;
    {
        std::lock_guard lock(m_mutex);
        if (--m_changesUnderWay > 0)
            return;
        waiting = std::exchange(m_afterChanges, {});
    }
    // Queued behind what is queued now, as any request made at this point.
    for (auto& handler : waiting)
        image(std::move(handler));
}

void RenderTask::afterQueuedRequests(dispatch::Block block) {
    std::lock_guard lock(m_mutex);
    if (m_isSuspended.load())
        m_held.push_back(std::move(block));
    else
        dispatchCounted(std::move(block));
}

void RenderTask::dispatchCounted(dispatch::Block block) {
    // The engine is busy from now until the block has run (or was dropped unrun).
    m_queue->async([activity = m_environment->activity->begin(), block = std::move(block)]() mutable {
        block();
        activity.reset();
    });
}

void RenderTask::resume() {
    if (!m_isSuspended.load())
        return;
    std::lock_guard lock(m_mutex);
    if (!m_isSuspended.load())
        return;
    std::int64_t expected = StateNew;
    m_state.compare_exchange_strong(expected, StateActive);
    for (auto& pass : m_held)
        dispatchCounted(std::move(pass));
    m_held.clear();
    m_isSuspended.store(false);
}

void RenderTask::suspend() {
    std::lock_guard lock(m_mutex);
    m_isSuspended.store(true);
}

void RenderTask::expedite() {
    m_queue->expedite();
}

void RenderTask::interrupt() {
    m_generation.fetch_add(1);
    if (auto progress = this->progress())
        progress->cancel();
}

std::shared_ptr<Progress> RenderTask::freshProgress() {
    auto progress = Progress::makeDiscrete(kPassUnits);
    std::lock_guard lock(m_progressMutex);
    m_progress = progress;
    return progress;
}

std::uint64_t RenderTask::cancellations() const {
    std::lock_guard lock(m_mutex);
    return m_cancellations;
}

void RenderTask::reactivateUnlessCancelledSince(std::uint64_t cancellations) {
    std::lock_guard lock(m_mutex);
    if (m_cancellations == cancellations)
        m_state.store(StateActive);
}

void RenderTask::cancel() {
    {
        std::lock_guard lock(m_mutex);
        ++m_cancellations;
        m_state.store(StateCancelled);
    }
    interrupt();
    std::weak_ptr<RenderTask> weak = weak_from_this();
    m_queue->async([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        self->freshProgress();
        std::lock_guard lock(self->m_mutex);
        self->m_image.reset();
        self->forgetLetGoImageLocked();
        self->m_error.reset();
    });
}

void RenderTask::discard(std::function<void()> after) {
    m_discarded.store(true);
    cancel();
    resume(); // queued requests now finish with the cancellation error
    if (after)
        m_queue->async(std::move(after));
}

void RenderTask::dropStackedFile() {
    if (m_scratchURL.isEmpty())
        return;
    QFile::remove(m_scratchURL.toLocalFile());
    std::lock_guard lock(m_mutex);
    m_imageDocument.reset();
    forgetLetGoDocumentLocked();
}

void RenderTask::reset() {
    const std::uint64_t cancelled = cancellations();
    {
        std::lock_guard lock(m_mutex);
        ++m_changesUnderWay; // before the state: a pass that sees it sees the change coming
    }
    m_state.store(StateCancelled);
    interrupt();
    std::weak_ptr<RenderTask> weak = weak_from_this();
    m_queue->async([weak, cancelled] {
        auto self = weak.lock();
        if (!self)
            return;
        self->dropStackedFile();
        self->m_environment->seams.previews->removePreviewAndThumbnails(*self);
        self->freshProgress();
        self->markDirty();
        {
            std::lock_guard lock(self->m_mutex);
            self->m_image.reset();
            self->forgetLetGoImageLocked();
            self->m_error.reset();
        }
        // Reset to be rebuilt, not to stay cancelled: the next request stacks anew.
        self->reactivateUnlessCancelledSince(cancelled);
        self->changeTaken();
    });
}

void RenderTask::wait() {
    m_queue->sync([] {});
}

void RenderTask::sync(const QVariantMap& options) {
    std::uint64_t cancelled = 0;
    {
        // Compared with what the changes still queued will leave, so that a change switched back
        // before the queue took it over is queued too rather than lost.
        std::lock_guard lock(m_mutex);
        QVariantMap next = m_pendingSyncs > 0 ? m_pendingOptions : m_options;
        if (next == options)
            return;
        renderoptions::synchronize(next, options);
        m_pendingOptions = std::move(next);
        ++m_pendingSyncs;
        ++m_changesUnderWay;
        cancelled = m_cancellations;
    }
    m_state.store(StateCancelled);
    interrupt();
    std::weak_ptr<RenderTask> weak = weak_from_this();
    m_queue->async([weak, options, cancelled] {
        auto self = weak.lock();
        if (!self)
            return;
        // Take over the changed settings and drop the results they make stale; new masters
        // replace the old ones among the dependencies at once, so that progress, closing and
        // the cycle checks see them.
        const QStringList before = self->optionsDependencies();
        renderoptions::SyncOutcome outcome;
        {
            std::lock_guard lock(self->m_mutex);
            outcome = renderoptions::synchronize(self->m_options, options);
            if (--self->m_pendingSyncs == 0)
                self->m_pendingOptions.clear();
        }
        self->freshProgress();
        if (outcome.calibrationChanged) {
            const QStringList after = self->optionsDependencies();
            std::lock_guard lock(self->m_mutex);
            QStringList kept;
            for (const QString& uuid : self->m_dependencies)
                if (!before.contains(uuid) || after.contains(uuid))
                    kept << uuid;
            self->m_dependencies = uniqueUnion(kept, after);
        }
        if (outcome.changed) {
            self->dropStackedFile();
            self->m_environment->seams.previews->removePreviewAndThumbnails(*self);
            {
                std::lock_guard lock(self->m_mutex);
                self->m_image.reset();
                self->forgetLetGoImageLocked();
                self->m_error.reset();
            }
            self->markDirty();
        }
        self->reactivateUnlessCancelledSince(cancelled);
        self->changeTaken();
    });
}

void RenderTask::sync(const Attributes& attributes) {
    Attributes before;
    std::uint64_t cancelled = 0;
    {
        // Taken at once, the rest on the queue: whatever reads them from now on (a stacking
        // weighing this member after its stack was reset) sees the new ones.
        std::lock_guard lock(m_mutex);
        if (m_attributes == attributes)
            return;
        before = std::exchange(m_attributes, attributes);
        ++m_changesUnderWay;
        cancelled = m_cancellations;
    }
    m_state.store(StateCancelled);
    interrupt();
    std::weak_ptr<RenderTask> weak = weak_from_this();
    m_queue->async([weak, attributes, before, cancelled] {
        auto self = weak.lock();
        if (!self)
            return;
        self->dropStackedFile();
        // What the user changed on the rendered image itself (its options, its layers) comes
        // back into the options first.
        if (const auto rendered = self->renderedImage()) {
            const auto imageOptions = rendered->renderOptions();
            bool changed = false;
            {
                std::lock_guard lock(self->m_mutex);
                if (imageOptions && *imageOptions != self->m_options)
                    changed = renderoptions::synchronize(self->m_options, *imageOptions).changed;
                changed = renderoptions::copyLayerOptionsFromImage(self->m_options, *rendered) || changed;
            }
            if (changed)
                self->markDirty();
        }
        // A new size, or for a stack other members: another picture.
        if (before.canvasWidth != attributes.canvasWidth || before.canvasHeight != attributes.canvasHeight ||
            before.children != attributes.children)
            self->m_environment->seams.previews->removePreviewAndThumbnails(*self);
        self->freshProgress();
        {
            std::lock_guard lock(self->m_mutex);
            // Members of a stack or its pick, then the calibration masters the options name.
            QStringList base;
            if (!attributes.children.isEmpty())
                base = attributes.children;
            else if (!attributes.pick.isEmpty() && attributes.pick != self->m_uuid)
                base = QStringList{attributes.pick};
            if (!attributes.parent.isEmpty() || !attributes.children.isEmpty()) {
                if (key::pickUUID.read(self->m_options) != attributes.pick) {
                    for (const QString& prefix : pickDependentPrefixes())
                        renderoptions::removeComputedOptions(self->m_options, prefix);
                    if (attributes.pick.isEmpty())
                        self->m_options.remove(key::pickUUID.name);
                    else
                        key::pickUUID.write(self->m_options, attributes.pick);
                    self->m_options.remove(key::pickCentroids.name);
                }
            }
            self->m_image.reset();
            self->forgetLetGoImageLocked();
            self->m_error.reset();
            self->m_dependencies = base;
        }
        const QStringList masters = self->optionsDependencies();
        {
            std::lock_guard lock(self->m_mutex);
            self->m_dependencies = uniqueUnion(self->m_dependencies, masters);
        }
        self->reactivateUnlessCancelledSince(cancelled);
        self->changeTaken();
    });
}

void RenderTask::editImage(std::function<void(MOImage& image)> edit,
                           std::function<void(bool edited)> handler) {
    std::weak_ptr<RenderTask> weak = weak_from_this();
    m_queue->async([weak, edit = std::move(edit), handler = std::move(handler)] {
        auto self = weak.lock();
        const auto image = self && edit ? self->renderedImage() : nullptr;
        if (image) {
            edit(*image);
            bool changed = false;
            {
                std::lock_guard lock(self->m_mutex);
                changed = renderoptions::copyLayerOptionsFromImage(self->m_options, *image);
            }
            if (changed)
                self->markDirty();
        }
        if (handler)
            handler(image != nullptr);
    });
}

void RenderTask::writeOptions(ErrorHandler handler) {
    // The write holds the task: the engine asks for it as it drops the task when closing, and
    // the options changed since the last write would otherwise go with it.
    m_queue->async([self = shared_from_this(), handler = std::move(handler)] {
        if (!self->m_dirty.load() || self->m_discarded.load()) {
            if (handler)
                handler({});
            return;
        }
        auto written = self->m_environment->seams.options->writeOptions(*self);
        if (written && *written)
            self->m_dirty.store(false);
        if (handler)
            handler(written ? Expected<void>() : fail(written.error()));
    });
}

// ---- The render pass --------------------------------------------------------------------------
//
// A pass runs in phases: load the source (stacking a stack's own version in its turn), run the
// preprocessing and take over its result, log it, then write previews and answer. A phase that
// answers the handler itself (a failure, a cancellation) ends the pass.

// What the phases of one render pass share.
struct RenderTask::Pass {
    const ImageHandler& handler;
    const Error& cancellation;
    std::uint64_t generation = 0;
    std::shared_ptr<Progress> progress;
    // The options changed during the pass and are to be written.
    bool dirty = false;
    // The preprocessing changed the options: the previews are written again.
    bool changed = false;
    std::shared_ptr<MOImage> result;
};

void RenderTask::renderPass(const ImageHandler& handler, const Error& cancellation) {
    // A task that does not keep its images lets them go as this pass answers (with an image:
    // just before, see finishPass; otherwise once it has answered); what it let go after an
    // earlier pass and is still alive serves this one.
    struct LetGoAtEnd {
        RenderTask& task;
        ~LetGoAtEnd() { task.letImagesGo(); }
    } letGo{*this};
    Pass pass{handler, cancellation};
    if (state() == StateCancelled)
        return answerCancelled(pass);
    retakeImages();
    pass.generation = m_generation.load();
    pass.progress = this->progress();
    if (!pass.progress || pass.progress->isCancelled())
        pass.progress = freshPassProgress();

    if (loadSource(pass) == PassFlow::Answered)
        return;
    if (state() == StateCancelled)
        return answerCancelled(pass);
    if (preprocess(pass) == PassFlow::Answered)
        return;
    if (state() == StateCancelled)
        return answerCancelled(pass);
    finishPass(pass);
}

std::shared_ptr<Progress> RenderTask::freshPassProgress() {
    auto progress = freshProgress();
    // A cancellation since the pass began cancelled the progress before this one: the waits of
    // the pass end on this one's cancellation.
    if (state() == StateCancelled)
        progress->cancel();
    return progress;
}

void RenderTask::answerCancelled(const Pass& pass) {
    setError(pass.cancellation);
    pass.handler(fail(pass.cancellation));
}

RenderTask::PassFlow RenderTask::loadSource(Pass& pass) {
    // A kept preprocessed image answers without its document (see keepRenderedImage).
    if (imageDocument() || holdsProcessedImage())
        return PassFlow::Continue;
    const RenderSeams& seams = m_environment->seams;
    pass.progress = freshPassProgress();
    const bool stacked = m_masterURL.isEmpty() && m_isStackMasterVersion;
    if (!stacked && m_masterURL.isEmpty()) {
        Error error = Error::cocoa(Error::fileNoSuchFile, QString());
        endFailedPass(error);
        pass.handler(fail(error));
        return PassFlow::Answered;
    }
    auto self = shared_from_this();
    // A stack without a stack cache folder has no cached file to read.
    auto document =
        !stacked ? readImageDocument(masterURL())
        : m_scratchURL.isEmpty()
            ? Expected<std::shared_ptr<ImageDocument>>(
                  fail(Error::cocoa(Error::fileReadNoSuchFile, QStringLiteral("The stack is not cached."))))
            : seams.stacking->readStackedDocument(self, m_scratchURL);
    if (!document && stacked) {
        // A stack's own version whose stacked file is not in the stack cache.
        auto child = Progress::makeDiscrete(1);
        pass.progress->addChild(child, 1);
        const StackingTurn turn = takeStackingTurn(pass);
        if (turn == StackingTurn::Interrupted) {
            answerCancelled(pass);
            return PassFlow::Answered;
        }
        document = seams.stacking->stackImageDocument(self, m_scratchURL, child);
        if (turn == StackingTurn::Taken)
            m_environment->plainStackings->give();
    }
    if (!document) {
        endFailedPass(document.error());
        if (stacked && document.error().is(Error::urlDomain, Error::timedOut)) {
            std::int64_t idle = StateNew; // a wait of the stacking ran out of time
            m_state.compare_exchange_strong(idle, StateFailed);
        }
        pass.handler(fail(document.error()));
        return PassFlow::Answered;
    }
    {
        std::lock_guard lock(m_mutex);
        m_imageDocument = *document;
    }
    pass.progress->setCompletedUnitCount(1);
    return PassFlow::Continue;
}

RenderTask::StackingTurn RenderTask::takeStackingTurn(const Pass& pass) {
    // Stacks whose members wait for no other stacking (a night's bias, dark and flat stacks,
    // asked together by every light) stack one after the other, so that one stack's members are
    // held at a time instead of all of them. A stack whose members need another stacking (the
    // lights' stack, through their calibration masters) takes no turn: it would wait for a
    // stacking that waits for its turn.
    if (membersWaitForStacking())
        return StackingTurn::NotTaken;
    // A cancellation or a new generation cancels the pass's progress, which ends the wait; one
    // that came before the pass made that progress is seen here.
    if (state() == StateCancelled || m_generation.load() != pass.generation)
        return StackingTurn::Interrupted;
    if (!m_environment->plainStackings->take(pass.progress))
        return StackingTurn::Interrupted;
    return StackingTurn::Taken;
}

RenderTask::PassFlow RenderTask::preprocess(Pass& pass) {
    pass.dirty = isDirty();
    pass.result = image();
    if (pass.result)
        return PassFlow::Continue;
    const RenderSeams& seams = m_environment->seams;
    const auto master = masterImage();
    if (!seams.preprocess->shouldPreprocess(*this)) {
        pass.result = master;
        return PassFlow::Continue;
    }
    const auto start = std::chrono::steady_clock::now();
    const QVariantMap options = this->options();
    auto child = Progress::makeDiscrete(1);
    pass.progress->addChild(child, 1);
    const auto run = startPreprocessing(master, options, child);
    // The preprocessing's own waits for other tasks come first.
    const auto limit =
        m_environment->preprocessTimeout + seams.preprocess->dependencyWaitLimit(*this, options);
    const auto outcome = run->wait(run->deadlineAfter(limit), child,
                                   [](const PreprocessAnswer& answer) { return answer.has_value(); });
    run->close(); // from now on the run's answer is dropped
    // Taken out of the run, not copied: the job holds the run until it has returned.
    const PreprocessAnswer answer = run->take([](PreprocessAnswer& slot) { return std::exchange(slot, {}); });
    if (outcome == PreprocessRun::Outcome::Answered && m_generation.load() == pass.generation)
        adoptPreprocessed(pass, *answer, options);
    else if (outcome == PreprocessRun::Outcome::TimedOut) {
        setError(Error::url(Error::timedOut, nl::format("Preprocessing timeout for “%@”", name())));
        m_state.store(StateFailed);
    }
    pass.result = image();
    if (pass.changed)
        markDirty(); // options the chain returned: new work to save
    else if (pass.dirty)
        m_dirty.store(true); // dirty before the pass, and told so then
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
        std::lock_guard lock(m_mutex);
        m_processingDuration = seconds;
    }
    if (state() == StateCancelled) {
        answerCancelled(pass);
        return PassFlow::Answered;
    }
    logPreprocessing(pass, seconds);
    return PassFlow::Continue;
}

std::shared_ptr<RenderTask::PreprocessRun>
RenderTask::startPreprocessing(const std::shared_ptr<MOImage>& master, const QVariantMap& options,
                               const std::shared_ptr<Progress>& progress) {
    // Shared with the job: an answer that comes back after the pass stopped waiting finds the
    // run closed and is dropped.
    auto run = std::make_shared<PreprocessRun>(m_environment->clock);
    m_environment->preprocessQueue->async(*m_environment->preprocessJobs, [self = shared_from_this(), run,
                                                                           master = master, options,
                                                                           progress]() mutable {
        if (run->isClosed())
            return; // the pass gave up before the job started: nothing to do
        auto answer = self->m_environment->seams.preprocess->preprocessImage(self, master, options, progress);
        // The master goes before the answer wakes the pass: a task that lets its images go must
        // not find them held by a job that has not returned yet.
        master.reset();
        // One that a cancellation or a newer change stopped waiting for is dropped as planned: the
        // render that change brings (or none, after Stop) follows.
        if (!run->answer([&](PreprocessAnswer& slot) { slot = std::move(answer); }) &&
            !progress->isCancelled())
            devlog::error(devlog::Subsystem::Nightloom, kCategory,
                          QStringLiteral("Dropped a preprocessing result that came after its render pass"));
    });
    return run;
}

void RenderTask::adoptPreprocessed(Pass& pass, const Expected<std::shared_ptr<MOImage>>& answer,
                                   const QVariantMap& options) {
    const std::shared_ptr<MOImage> rendered = answer ? *answer : nullptr;
    std::optional<QVariantMap> renderedOptions;
    if (rendered)
        renderedOptions = rendered->renderOptions();
    pass.changed = rendered && renderedOptions.value_or(QVariantMap()) != options;
    if (!pass.dirty)
        pass.dirty = pass.changed;
    std::lock_guard lock(m_mutex);
    m_image = rendered;
    m_letGoImage.reset();
    m_processed = rendered != nullptr;
    if (pass.changed)
        m_options = renderedOptions.value_or(QVariantMap());
    m_error = answer ? std::nullopt : std::optional<Error>(answer.error());
    if (!answer && answer.error().is(Error::urlDomain, Error::timedOut))
        m_state.store(StateFailed); // a dependency wait ran out of time
}

void RenderTask::logPreprocessing(const Pass& pass, double seconds) {
    const auto engine = this->engine();
    const auto console = engine ? engine->preferences().console : nullptr;
    if (pass.result && console) {
        console->log(QStringLiteral("process"), QStringLiteral("Preprocessing “%@” completed [%.0f ms]"),
                     name(), seconds * 1000);
    } else if (!pass.result) {
        // A cancellation is no failure: the program cancels renders it redoes (a dependency that
        // changed, a stack rendered again), and the user knows of their own.
        const auto failure = error();
        if (failure && failure->isCancelled())
            return;
        if (console)
            console->error(QStringLiteral("process"),
                           QStringLiteral("An error occurred while preprocessing “%@”: %@"), name(),
                           failure ? failure->localizedDescription() : QString());
        if (failure)
            endFailedPass(*failure);
    }
}

void RenderTask::finishPass(Pass& pass) {
    const RenderSeams& seams = m_environment->seams;
    if (pass.result) {
        if (!m_discarded.load() && (pass.changed || !seams.previews->hasPreviewAndThumbnails(*this)))
            seams.previews->generatePreviewAndThumbnails(*this, pass.result);
        pass.progress->setCompletedUnitCount(kPassUnits);
        m_state.store(StateDone);
        setError(std::nullopt);
        seams.options->copyLayerOptionsToImage(*this, *pass.result);
        // A task that keeps nothing lets its images go before the answer is handed over, and the
        // answer takes the pass's reference: once the handler has woken its consumer (a stacking
        // that goes on to the next stack), this thread holds none of them, however long it takes
        // to return. The answer holds them meanwhile, so they stay the task's while they live.
        letImagesGo();
        return pass.handler(std::move(pass.result));
    }
    if (auto failure = error())
        return pass.handler(fail(std::move(*failure)));
    pass.handler(pass.result);
}

bool RenderTask::membersWaitForStacking() const {
    const auto engine = this->engine();
    if (!engine)
        return true;
    QStringList pending = children();
    QSet<QString> seen;
    while (!pending.isEmpty()) {
        const QString uuid = pending.takeLast();
        if (seen.contains(uuid))
            continue;
        seen.insert(uuid);
        const auto task = engine->existingTask(uuid);
        if (!task || task->isStackMasterVersion())
            return true; // unknown yet: as if it did
        pending << task->dependencies() << task->optionsDependencies();
    }
    return false;
}

void RenderTask::endFailedPass(const Error& error) {
    setError(error);
    std::int64_t expected = StateActive;
    m_state.compare_exchange_strong(expected, StateNew);
}

// ---- Helpers ----------------------------------------------------------------------------------

Expected<std::shared_ptr<ImageDocument>> RenderTask::readImageDocument(const QUrl& url) {
    const QString path = url.toLocalFile();
    std::optional<Expected<std::shared_ptr<ImageDocument>>> result;
    FileCoordinator::coordinate({{path, FileCoordinator::Access::Read}}, [&] {
        // Missing, or there but refused (permissions): the user is told which, and why.
        if (auto unreadable = foundation::fileReadError(path)) {
            result = fail(std::move(*unreadable));
            return;
        }
        const QString type = type_identifiers::typeIdentifierForFile(path);
        if (type.isEmpty()) {
            result =
                fail(Error::cocoa(Error::fileReadCorruptFile,
                                  nl::format("The file “%@” is not an image this program reads.", path)));
            return;
        }
        result = ImageDocument::initWithContentsOfURL(url, type);
    });
    return std::move(*result);
}

void RenderTask::removeComputedOptionsWithKeyPrefix(QVariantMap& options, const QString& prefix) {
    static const QRegularExpression layerSuffix(QStringLiteral("\\.L\\d+$"));
    for (auto it = options.begin(); it != options.end();) {
        const QString& key = it.key();
        if (key.startsWith(prefix) && (key.endsWith(QLatin1Char('.')) || layerSuffix.match(key).hasMatch()))
            it = options.erase(it);
        else
            ++it;
    }
}

const QStringList& RenderTask::enableKeys() {
    static const QStringList keys = renderoptions::enableKeyList();
    return keys;
}

const QStringList& RenderTask::stepPrefixes() {
    static const QStringList prefixes = renderoptions::stepPrefixList();
    return prefixes;
}

} // namespace nl::render
