#include "render/stacking/Stacker.h"

#include "compute/NLCContext.h"
#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCStackTextureFilter.h"
#include "foundation/console/NLFConsole.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/SampleValues.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "platform/StringFormat.h"
#include "platform/device/Device.h"
#include "platform/device/StoragePool.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderTask.h"
#include "render/engine/Rendezvous.h"
#include "render/options/RenderOptionKeys.h"
#include "render/stacking/SpillFile.h"
#include "render/stacking/StackCache.h"
#include "render/stacking/StackPlan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numeric>
#include <utility>

#include <QFile>
#include <QFileInfo>

namespace nl::render {

namespace {

using Clock = std::chrono::steady_clock;
using TaskPtr = std::shared_ptr<RenderTask>;

constexpr const char* kCategory = "Stacker";
constexpr std::int64_t kProgressUnits = 1000;

Error timeout(const QString& text) {
    return Error::url(Error::timedOut, text);
}

// One channel of a member's layer as the bands read it: its plane in memory, or in the
// stacking's spill file. The geometry is the plane's place on the canvas (its storage's).
struct SourcePlane {
    std::shared_ptr<PixelBuffer> buffer; // held in memory
    std::optional<SpillFile::Plane> spilled;
    std::int64_t x0 = 0, y0 = 0;
    std::uint64_t width = 0, height = 0;
    bool hasData() const { return buffer || spilled; }
};
struct SourceLayer {
    Rect frame;
    std::vector<SourcePlane> channels;
};
// A rendered member as the stacking keeps it until its bands are done.
struct MemberFrame {
    std::shared_ptr<MOImage> image; // while held in memory
    std::vector<SourceLayer> layers;
    Rect unionFrame;
    std::uint64_t canvasWidth = 0, canvasHeight = 0;
};

// Keeps the members' rendered images for a stacking: in memory while they add up to at most
// `heldBytes`, the others in a spill file in `folder` (made when the first needs it), so that a
// stack of many frames holds little more than one band and the frames being rendered. A member
// that cannot be spilled (no room on the disk, say) is held: the stack is still made.
class MemberFrames {
public:
    MemberFrames(std::uint64_t heldBytes, QString folder, std::shared_ptr<NLFConsole> console)
        : m_heldBytes(heldBytes), m_folder(std::move(folder)), m_console(std::move(console)) {}

    // Thread-safe: called by the members' answers as they come.
    MemberFrame keep(std::shared_ptr<MOImage> image) {
        MemberFrame frame;
        frame.unionFrame = image->unionFrame();
        frame.canvasWidth = image->canvasWidth();
        frame.canvasHeight = image->canvasHeight();
        std::uint64_t bytes = 0;
        for (const auto& layer : image->layers()) {
            SourceLayer source{layer->frame(), {}};
            for (const auto& channel : layer->channels()) {
                SourcePlane plane;
                plane.buffer = channel->pixelBuffer();
                if (plane.buffer) {
                    plane.x0 = plane.buffer->x0();
                    plane.y0 = plane.buffer->y0();
                    plane.width = plane.buffer->width();
                    plane.height = plane.buffer->height();
                    const PlaneDescriptor storage = plane.buffer->buffer();
                    bytes += storage.width * storage.height * sizeof(float);
                }
                source.channels.push_back(std::move(plane));
            }
            frame.layers.push_back(std::move(source));
        }
        if (reserve(bytes) || !spill(frame))
            frame.image = std::move(image);
        else
            ++m_spilled;
        return frame;
    }
    const std::shared_ptr<SpillFile>& file() const { return m_file; }
    // The members kept in the spill file.
    std::size_t spilled() const { return m_spilled.load(); }

private:
    bool reserve(std::uint64_t bytes) {
        std::uint64_t held = m_held.load();
        while (held + bytes <= m_heldBytes)
            if (m_held.compare_exchange_weak(held, held + bytes))
                return true;
        return false;
    }
    // Moves the frame's planes into the spill file; false (the frame as it was) when it cannot.
    bool spill(MemberFrame& frame) {
        const std::shared_ptr<SpillFile> file = spillFile();
        if (!file)
            return false;
        // Every plane with samples is written before any is let go. A plane that has no
        // storage yet holds no samples to keep: it stays as it is.
        std::vector<std::pair<SourcePlane*, SpillFile::Plane>> written;
        for (SourceLayer& layer : frame.layers)
            for (SourcePlane& plane : layer.channels) {
                if (!plane.buffer || !plane.buffer->hasStorage())
                    continue;
                auto appended = file->append(*plane.buffer);
                if (!appended) {
                    giveUp(appended.error());
                    return false;
                }
                written.emplace_back(&plane, *appended);
            }
        for (auto& [plane, spilled] : written) {
            plane->spilled = spilled;
            plane->buffer.reset();
        }
        return true;
    }
    std::shared_ptr<SpillFile> spillFile() {
        std::lock_guard lock(m_mutex);
        if (!m_file && !m_failed) {
            if (m_folder.isEmpty())
                m_failed = true;
            else if (auto file = SpillFile::take(m_folder))
                m_file = std::move(*file);
            else
                noteFailure(file.error());
        }
        return m_failed ? nullptr : m_file;
    }
    void giveUp(const Error& error) {
        std::lock_guard lock(m_mutex);
        if (!m_failed)
            noteFailure(error);
    }
    // Once a spill has failed, the members that follow are held.
    void noteFailure(const Error& error) {
        m_failed = true;
        devlog::error(
            devlog::Subsystem::Nightloom, kCategory,
            QStringLiteral("Stack members are kept in memory: %1").arg(error.localizedDescription()));
        if (m_console)
            m_console->log(QStringLiteral("stack"), QStringLiteral("Stack members are kept in memory: %@"),
                           error.localizedDescription());
    }

    const std::uint64_t m_heldBytes;
    const QString m_folder;
    const std::shared_ptr<NLFConsole> m_console;
    std::atomic<std::uint64_t> m_held{0};
    std::atomic<std::size_t> m_spilled{0};
    std::mutex m_mutex;
    std::shared_ptr<SpillFile> m_file;
    bool m_failed = false;
};

// What the asynchronous answers of other tasks deliver; shared with them, so that an answer that
// comes after the stacking gave up finds it still there (and is ignored).
struct Answered {
    std::vector<TaskPtr> tasks;
    std::vector<std::shared_ptr<MOImage>> images;
    std::vector<std::optional<MemberFrame>> frames;
    std::size_t answered = 0;
    std::size_t inFlight = 0;
    std::optional<Error> error;
    std::size_t errorRank = 0; // of the member whose failure `error` is, in the order asked
    QString name;
};
using Answers = Rendezvous<Answered>;
using AnswersPtr = std::shared_ptr<Answers>;

// A member's failure as the stack's, naming the member (a cancellation as it is). Domain and code
// stay the member's: a wait that ran out of time still reads as one.
Error memberError(const QString& stack, const QString& member, const Error& error) {
    if (error.isCancelled())
        return error;
    Error named(error.domain(), error.code(),
                nl::format("Stacking “%@” failed because of its member “%@”: %@", stack, member,
                           error.localizedDescription()));
    named.setUnderlyingError(error);
    return named;
}

// One member of the stack as its task describes it.
struct Member {
    TaskPtr task;
    float weight = 0;
    std::uint64_t layerCount = 1;
    // For a member aligned to the pick that is shown moved after its alignment (turned,
    // mirrored, resized): the options it is stacked with (StackPlan.h). Its own render is not
    // what the stack takes then.
    std::optional<QVariantMap> stackedOptions;
    // For a member aligned to the pick: what its failure to align says of the geometry its fit
    // must take (StackPlan.h), empty for nothing to say.
    QString alignmentNote;
    bool alignedToPick = false;
};

// A member's failure as the stack's; a failure to align says what its fit must take
// (`alignmentNote`, empty for nothing).
Error memberError(const QString& stack, const QString& member, const QString& alignmentNote,
                  const Error& error) {
    if (alignmentNote.isEmpty() || error.isCancelled() || error.code() != Error::adjustmentError ||
        !error.localizedDescription().startsWith(QLatin1String("Align ")))
        return memberError(stack, member, error);
    Error noted(error.domain(), error.code(),
                error.localizedDescription() + QLatin1Char(' ') + alignmentNote);
    noted.setUnderlyingError(error);
    return memberError(stack, member, noted);
}

class Stacking {
public:
    Stacking(std::shared_ptr<NLCContext> context, TaskPtr task, QUrl url, std::shared_ptr<Progress> progress,
             std::uint64_t maxBandSamples, std::uint64_t heldMemberBytes)
        : m_context(std::move(context)), m_task(std::move(task)), m_url(std::move(url)),
          m_maxBandSamples(maxBandSamples), m_heldMemberBytes(heldMemberBytes),
          m_progress(std::move(progress)), m_engine(m_task->engine()), m_name(m_task->name()),
          m_cancellation(
              Error::cocoa(Error::userCancelled, nl::format("Stacking “%@” has been cancelled", m_name))) {
        if (m_engine) {
            m_limit = m_engine->environment()->dependencyTimeout;
            m_clock = m_engine->environment()->clock;
        }
    }

    Expected<std::shared_ptr<ImageDocument>> run();

private:
    bool cancelled() const {
        return m_task->state() == RenderTask::StateCancelled || (m_progress && m_progress->isCancelled());
    }
    // Waits on `answers` until `done` holds, the deadline passes (false) or the stacking is
    // cancelled (false, `m_wasCancelled` set).
    template <typename Predicate>
    bool waitFor(Answers& answers, RenderClock::TimePoint deadline, Predicate done) {
        switch (answers.wait(deadline, m_progress, done)) {
        case Answers::Outcome::Answered:
            return true;
        case Answers::Outcome::Cancelled:
            m_wasCancelled = true;
            return false;
        case Answers::Outcome::TimedOut:
            return false;
        }
        return false;
    }
    AnswersPtr makeAnswers() const { return std::make_shared<Answers>(m_clock); }
    RenderClock::TimePoint deadlineFor(std::size_t waits) const {
        return m_clock->now() + m_limit * std::int64_t(std::max<std::size_t>(waits, 1));
    }

    Expected<std::shared_ptr<ImageDocument>> pickStack();
    // The pick's rendered image, asked of its task and waited for.
    Expected<std::shared_ptr<MOImage>> renderedPick();
    Expected<std::vector<Member>> gatherMembers();
    // The rendered images of the members, at most `width` requested at once, kept by `frames`.
    Expected<std::vector<std::optional<MemberFrame>>>
    renderMembers(const std::vector<Member>& members, std::size_t width,
                  const std::shared_ptr<MemberFrames>& frames);
    // Renders the member with the options its stack takes it with, beside its own render (which
    // stays as it is shown), on the engine's preprocess queue; the handler gets the image.
    void renderStacked(const Member& member, std::function<void(Expected<std::shared_ptr<MOImage>>)> handler);
    // Layer `layer` of the members that weigh something (`members`, their rendered `images`,
    // those spilled in `spill`).
    Expected<std::shared_ptr<MOLayer>> stackLayer(std::uint64_t layer, std::uint64_t layers,
                                                  const std::vector<Member>& members,
                                                  const std::vector<std::optional<MemberFrame>>& images,
                                                  const SpillFile* spill);

    std::shared_ptr<NLCContext> m_context;
    TaskPtr m_task;
    QUrl m_url;
    std::uint64_t m_maxBandSamples;
    std::uint64_t m_heldMemberBytes;
    std::shared_ptr<Progress> m_progress;
    std::shared_ptr<RenderEngine> m_engine;
    QString m_name;
    Error m_cancellation;
    std::chrono::milliseconds m_limit{30000};
    std::shared_ptr<RenderClock> m_clock = RenderClock::system();
    bool m_wasCancelled = false;
    std::int64_t m_type = 0;
    float m_threshold = 0;
    // The stacked picture's extent from the canvas's origin, and the canvas it lies on.
    std::uint64_t m_width = 0;
    std::uint64_t m_height = 0;
    std::uint64_t m_canvasWidth = 0;
    std::uint64_t m_canvasHeight = 0;
    std::size_t m_concurrency = 1;
    // Stays true while every member image delivered was gray; shared with the answers.
    std::shared_ptr<std::atomic<bool>> m_gray = std::make_shared<std::atomic<bool>>(true);
};

Expected<std::shared_ptr<ImageDocument>> Stacking::run() {
    const auto start = Clock::now();
    if (!m_engine)
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("Internal error: stack unavailable.")));
    const QVariantMap options = m_task->options();
    m_type = renderoptions::key::stackType.read(options);
    m_threshold = float(renderoptions::key::stackThreshold.read(options));
    const QStringList children = m_task->children();
    const std::uint64_t n = std::uint64_t(children.size());
    if (auto error = stackplan::limitError(m_type, n))
        return fail(*error);
    if (m_type == stackplan::Pick)
        return pickStack();
    if (m_type < stackplan::Sum || m_type > stackplan::SigmaClip)
        return fail(stackplan::unknownTypeError());

    auto members = gatherMembers();
    if (!members)
        return fail(members.error());

    // The stack is made where its members are rendered: on the largest of their canvases. Its
    // own canvas is where the result of its own steps is placed (a binned stack is stacked at
    // full size and binned after), so a stack whose canvas differs from its members' neither
    // cuts their pictures nor stacks a frame they do not fill.
    for (const Member& member : *members)
        if (member.weight > 0) {
            const RenderTask::Attributes a = member.task->attributes();
            m_width = std::max(m_width, a.canvasWidth);
            m_height = std::max(m_height, a.canvasHeight);
        }
    if (m_width == 0 || m_height == 0) {
        m_width = m_task->canvasWidth();
        m_height = m_task->canvasHeight();
    }
    m_concurrency = std::size_t(std::clamp<std::int64_t>(m_engine->writeWidth(), 1, std::int64_t(n)));
    // Only members that weigh something count, also for the number of layers.
    std::uint64_t layers = 0;
    for (const Member& member : *members)
        if (member.weight > 0)
            layers = std::max(layers, member.layerCount);
    if (layers == 0 || m_width == 0 || m_height == 0)
        return fail(stackplan::insufficientImagesError());
    if (m_progress)
        m_progress->setTotalUnitCount(kProgressUnits);

    // Every member that weighs something is rendered once and held for all layers (a member
    // that lets its images go would otherwise be rendered again for each layer).
    std::vector<Member> contributing;
    for (const Member& member : *members)
        if (member.weight > 0)
            contributing.push_back(member);
    const auto console = m_engine->preferences().console;
    auto frames = std::make_shared<MemberFrames>(
        m_heldMemberBytes, m_url.isLocalFile() ? QFileInfo(m_url.toLocalFile()).absolutePath() : QString(),
        console);
    auto images = renderMembers(contributing, m_concurrency, frames);
    if (!images)
        return fail(images.error());

    // Members aligned to the pick are stacked on the pick's picture as the pick renders it, on
    // the pick's canvas: a cropped pick's picture lies at the canvas's origin with its own size,
    // and what the members hold beyond it (their pictures have the canvas's size) is not the
    // stack's; a pick whose canvas holds its turned picture gives its canvas to the stack.
    m_canvasWidth = m_width;
    m_canvasHeight = m_height;
    if (std::ranges::any_of(contributing, [](const Member& member) { return member.alignedToPick; })) {
        const QString pick = renderoptions::key::pickUUID.read(m_task->options());
        std::optional<Rect> pickFrame;
        std::uint64_t pickCanvasWidth = 0, pickCanvasHeight = 0;
        for (std::size_t i = 0; i < contributing.size(); ++i)
            if (contributing[i].task->uuid() == pick && (*images)[i]) {
                pickFrame = (*images)[i]->unionFrame;
                pickCanvasWidth = (*images)[i]->canvasWidth;
                pickCanvasHeight = (*images)[i]->canvasHeight;
            }
        if (!pickFrame) {
            auto rendered = renderedPick();
            if (!rendered)
                return fail(rendered.error());
            pickFrame = (*rendered)->unionFrame();
            pickCanvasWidth = (*rendered)->canvasWidth();
            pickCanvasHeight = (*rendered)->canvasHeight();
        }
        if (pickCanvasWidth >= 1 && pickCanvasHeight >= 1 && pickCanvasWidth <= stackplan::kMaxBandSamples &&
            pickCanvasHeight <= stackplan::kMaxBandSamples) {
            m_canvasWidth = pickCanvasWidth;
            m_canvasHeight = pickCanvasHeight;
        }
        const Rect frame = *pickFrame;
        const double width = std::trunc(frame.origin.x + frame.size.width);
        const double height = std::trunc(frame.origin.y + frame.size.height);
        if (width >= 1 && height >= 1 && width <= double(stackplan::kMaxBandSamples) &&
            height <= double(stackplan::kMaxBandSamples)) {
            m_width = std::uint64_t(width);
            m_height = std::uint64_t(height);
        }
    }

    auto result = MOImage::init();
    result->setCanvasWidth(m_canvasWidth);
    result->setCanvasHeight(m_canvasHeight);
    MOImage::LayerList stacked;
    for (std::uint64_t l = 0; l < layers; ++l) {
        auto layer = stackLayer(l, layers, contributing, *images, frames->file().get());
        if (!layer)
            return fail(layer.error());
        stacked.push_back(*layer);
    }
    images->clear();
    const std::size_t spilled = frames->spilled();
    frames.reset();
    result->setLayers(stacked);
    if (m_progress)
        m_progress->setCompletedUnitCount(kProgressUnits);

    auto document = ImageDocument::initWithImage(result);
    stackcache::setKeyOfImage(*result,
                              stackcache::cacheKey(*m_task, [engine = m_engine](const QString& uuid) {
                                  return engine->existingTask(uuid);
                              }));
    if (cancelled())
        return fail(m_cancellation);
    // The limits are read when the trim runs: a change of the settings counts from the next write.
    // No URL: there is no stack cache folder (the task said so), and the stack stays in memory.
    if (!m_url.isEmpty())
        m_engine->writeThrottled([document, url = m_url, engine = std::weak_ptr<RenderEngine>(m_engine)] {
            const auto owner = engine.lock();
            const RenderPreferences preferences = owner ? owner->preferences() : RenderPreferences();
            stackcache::write(document, url, preferences.stackCacheFileLimit, preferences.stackCacheSizeLimit,
                              preferences.console.get());
        });

    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (console && spilled > 0)
        console->log(QStringLiteral("stack"),
                     QStringLiteral("Stacked %lu images, %lu of them read back from disk [%.0f ms]"),
                     (unsigned long)n, (unsigned long)spilled, ms);
    else if (console)
        console->log(QStringLiteral("stack"), QStringLiteral("Stacked %lu images [%.0f ms]"),
                     (unsigned long)n, ms);
    return document;
}

Expected<std::shared_ptr<ImageDocument>> Stacking::pickStack() {
    auto image = renderedPick();
    if (!image)
        return fail(image.error());
    if (!m_url.isEmpty())
        QFile::remove(m_url.toLocalFile());
    return ImageDocument::initWithImage(*image);
}

Expected<std::shared_ptr<MOImage>> Stacking::renderedPick() {
    auto answers = makeAnswers();
    const QString pick = renderoptions::key::pickUUID.read(m_task->options());
    m_engine->task(pick, [answers](TaskPtr task) {
        if (!task)
            return;
        answers->answer([&](Answered& answered) { answered.name = task->name(); });
        task->image([answers](Expected<std::shared_ptr<MOImage>> image) {
            answers->answer([&](Answered& answered) {
                answered.images.push_back(image.value_or(nullptr));
                answered.error = image ? std::nullopt : std::optional<Error>(std::move(image.error()));
                ++answered.answered;
            });
        });
        task->resume();
    });
    const bool done =
        waitFor(*answers, deadlineFor(1), [](const Answered& answered) { return answered.answered > 0; });
    answers->close();
    if (m_wasCancelled || cancelled())
        return fail(m_cancellation);
    const Answered answered = answers->take([](Answered& a) { return std::exchange(a, {}); });
    if (!done)
        return fail(timeout(nl::format("Stacking “%@” timeout due to pick image “%@” processing timeout",
                                       m_name, answered.name)));
    auto image = answered.images.front();
    if (!image)
        return fail(answered.error.value_or(
            Error::nightloom(Error::internalError, QStringLiteral("Internal error: image unavailable."))));
    return image;
}

Expected<std::vector<Member>> Stacking::gatherMembers() {
    const QStringList children = m_task->children();
    const std::size_t n = std::size_t(children.size());
    auto answers = makeAnswers();
    answers->answer([n](Answered& answered) { answered.tasks.resize(n); });
    for (std::size_t i = 0; i < n; ++i)
        m_engine->task(children[int(i)], [answers, i](TaskPtr task) {
            answers->answer([&](Answered& answered) {
                answered.tasks[i] = std::move(task);
                ++answered.answered;
            });
        });
    const bool done =
        waitFor(*answers, deadlineFor(n), [n](const Answered& answered) { return answered.answered == n; });
    answers->close();
    if (m_wasCancelled || cancelled())
        return fail(m_cancellation);
    if (!done)
        return fail(
            timeout(nl::format("Stacking “%@” timeout due to inability to retrieve child tasks", m_name)));
    const std::vector<TaskPtr> tasks = answers->read([](const Answered& answered) { return answered.tasks; });
    if (std::any_of(tasks.begin(), tasks.end(), [](const TaskPtr& task) { return !task; }))
        return fail(Error::cocoa(
            Error::timedOut,
            nl::format("Stacking “%@” failed due to inability to retrieve child tasks", m_name)));

    std::vector<stackplan::MemberFacts> facts;
    for (const TaskPtr& task : tasks) {
        const auto a = task->attributes();
        facts.push_back({a.weight, a.masterMedian, a.masterHFD});
    }
    const QVariantMap options = m_task->options();
    auto weights = stackplan::memberWeights(facts, renderoptions::key::weightEnable.read(options),
                                            renderoptions::key::weightType.read(options));
    if (!weights)
        return fail(weights.error());
    const QString pick = renderoptions::key::pickUUID.read(options);
    QString pickName;
    QVariantMap pickOptions;
    for (const TaskPtr& task : tasks)
        if (task->uuid() == pick) {
            pickName = task->name();
            pickOptions = task->pendingOptions();
        }
    std::vector<Member> members;
    for (std::size_t i = 0; i < n; ++i) {
        Member member{tasks[i], (*weights)[i], std::max<std::uint64_t>(tasks[i]->layerCount(), 1), {}, {}};
        const QVariantMap own = tasks[i]->pendingOptions();
        if (stackplan::alignedToPick(tasks[i]->uuid(), own, pick)) {
            if (stackplan::movesAfterAlign(own))
                member.stackedOptions = stackplan::stackedMemberOptions(own);
            member.alignmentNote = stackplan::alignmentNote(pickName, pickOptions, own);
            member.alignedToPick = true;
        }
        members.push_back(std::move(member));
    }
    return members;
}

Expected<std::vector<std::optional<MemberFrame>>>
Stacking::renderMembers(const std::vector<Member>& members, std::size_t width,
                        const std::shared_ptr<MemberFrames>& frames) {
    const std::size_t n = members.size();
    auto answers = makeAnswers();
    answers->answer([n](Answered& answered) { answered.frames.resize(n); });
    const auto deadline = deadlineFor(n);
    auto failed = [&] {
        return answers->read([](const Answered& answered) { return answered.error.has_value(); });
    };
    // Asked in the order of their names, so that of several members that fail, the stack names the
    // first by name, whichever answers first: every member before it has been asked when it fails,
    // no later one is asked once a failure is in, and those asked are all waited for.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::vector<std::pair<QString, QString>> names;
    for (const Member& member : members)
        names.emplace_back(member.task->name(), member.task->uuid());
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    bool inTime = true;
    for (std::size_t rank = 0; rank < n && inTime && !failed(); ++rank) {
        const std::size_t i = order[rank];
        inTime = waitFor(*answers, deadline,
                         [width](const Answered& answered) { return answered.inFlight < width; });
        if (!inTime || failed())
            break;
        answers->answer([](Answered& answered) { ++answered.inFlight; });
        auto handler = [answers, frames, i, rank, gray = m_gray, stack = m_name,
                        member = members[i].task->name(),
                        note = members[i].alignmentNote](Expected<std::shared_ptr<MOImage>> answer) {
            // The image moves into the record (or into the spill file, its planes then let go):
            // once the answer has woken the stacking, this handler holds no frame however long
            // its thread takes to return.
            std::shared_ptr<MOImage> image = answer ? std::move(*answer) : nullptr;
            if (image && image->layerType() != 1)
                gray->store(false);
            std::optional<MemberFrame> frame;
            if (image)
                frame = frames->keep(std::move(image));
            answers->answer([&](Answered& answered) {
                if (!frame && (!answered.error || rank < answered.errorRank)) {
                    answered.errorRank = rank;
                    answered.error = memberError(
                        stack, member, note,
                        answer ? Error::nightloom(Error::internalError,
                                                  QStringLiteral("Internal error: image unavailable."))
                               : answer.error());
                }
                answered.frames[i] = std::move(frame);
                --answered.inFlight;
                ++answered.answered;
            });
        };
        if (members[i].stackedOptions) {
            renderStacked(members[i], std::move(handler));
        } else {
            members[i].task->image(std::move(handler));
            members[i].task->resume();
        }
    }
    if (inTime)
        inTime = waitFor(*answers, deadline, [](const Answered& answered) { return answered.inFlight == 0; });
    answers->close();
    if (m_wasCancelled || cancelled())
        return fail(m_cancellation);
    if (!inTime)
        return fail(timeout(nl::format("Stacking “%@” timeout", m_name)));
    // Taken out of the record: a member's handler may hold it a moment longer, and the frames
    // must go when the stacking lets them go, before the next stack takes its turn.
    Answered answered = answers->take([](Answered& a) { return std::exchange(a, {}); });
    if (answered.error)
        return fail(*answered.error);
    return std::move(answered.frames);
}

void Stacking::renderStacked(const Member& member,
                             std::function<void(Expected<std::shared_ptr<MOImage>>)> handler) {
    // A part of the stacking's progress: cancelling the stacking cancels the render.
    auto progress = Progress::makeDiscrete(1);
    if (m_progress)
        m_progress->addChild(progress, 0);
    const auto environment = m_engine->environment();
    environment->preprocessQueue->async(
        *environment->preprocessJobs, [environment, task = member.task, options = *member.stackedOptions,
                                       progress, handler = std::move(handler)] {
            // The member's master as its own render loaded it, while that is alive.
            std::shared_ptr<MOImage> master = task->masterImage();
            if (!master) {
                auto document = RenderTask::readImageDocument(task->masterURL());
                if (!document)
                    return handler(fail(document.error()));
                master = (*document)->image();
            }
            handler(environment->seams.preprocess->preprocessImage(task, master, options, progress));
        });
}

// Copies rows y0 … y0 + rows − 1 of one channel of a member layer into strip `strip` of the
// band texture; rows or columns the layer does not cover get the no-data pattern. A spilled
// plane's rows are read from `spill` into `staging` first.
Expected<void> copyStrip(device::Texture& band, std::uint64_t strip, std::uint64_t y0, std::uint64_t rows,
                         const SourceLayer& layer, std::size_t channel, std::uint64_t width,
                         const SpillFile* spill, std::vector<float>& staging) {
    const SourcePlane* plane =
        layer.channels.empty() ? nullptr : &layer.channels[std::min(channel, layer.channels.size() - 1)];
    const bool hasData = plane && plane->hasData() && (plane->buffer || spill);
    // The samples the layer has inside the band: its frame, its plane and the canvas.
    const Rect frame = layer.frame;
    std::int64_t x0 = std::max<std::int64_t>(0, std::int64_t(std::ceil(frame.origin.x)));
    std::int64_t x1 =
        std::min<std::int64_t>(std::int64_t(width), std::int64_t(frame.origin.x + frame.size.width));
    std::int64_t top = std::max<std::int64_t>(std::int64_t(y0), std::int64_t(std::ceil(frame.origin.y)));
    std::int64_t bottom =
        std::min<std::int64_t>(std::int64_t(y0 + rows), std::int64_t(frame.origin.y + frame.size.height));
    if (hasData) {
        x0 = std::max(x0, plane->x0);
        x1 = std::min(x1, plane->x0 + std::int64_t(plane->width));
        top = std::max(top, plane->y0);
        bottom = std::min(bottom, plane->y0 + std::int64_t(plane->height));
    }
    const bool covered = hasData && x1 > x0 && bottom > top;
    const std::uint64_t stripTop = strip * rows;
    if (!covered || x0 > 0 || x1 < std::int64_t(width) || top > std::int64_t(y0) ||
        bottom < std::int64_t(y0 + rows)) {
        const std::vector<float> empty(width, noDataSample());
        for (std::uint64_t r = 0; r < rows; ++r)
            if (auto filled = band.replaceRegion({0, stripTop + r, width, 1}, empty.data(), width * 4);
                !filled)
                return filled;
    }
    if (!covered)
        return {};
    const device::TextureRegion region{std::uint64_t(x0), stripTop + std::uint64_t(top) - y0,
                                       std::uint64_t(x1 - x0), std::uint64_t(bottom - top)};
    if (plane->spilled) {
        const SpillFile::Plane& spilled = *plane->spilled;
        staging.resize(std::size_t(spilled.width * region.height));
        if (auto read =
                spill->readRows(spilled, std::uint64_t(top - plane->y0), region.height, staging.data());
            !read)
            return read;
        return band.replaceRegion(region, staging.data() + (x0 - plane->x0), spilled.width * sizeof(float));
    }
    const PixelBuffer& buffer = *plane->buffer;
    PixelBuffer::ReadLock lock(buffer);
    if (!lock.ok() || !buffer.data())
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("Internal error: image unavailable.")));
    return band.replaceRegion(region, buffer.data(x0, top), buffer.bytesPerRow());
}

Expected<std::shared_ptr<MOLayer>> Stacking::stackLayer(std::uint64_t l, std::uint64_t layers,
                                                        const std::vector<Member>& members,
                                                        const std::vector<std::optional<MemberFrame>>& images,
                                                        const SpillFile* spill) {
    if (cancelled())
        return fail(m_cancellation);
    // The members that have the layer; the others are left out of it entirely.
    std::vector<const SourceLayer*> sources;
    std::vector<float> sourceWeights;
    for (std::size_t i = 0; i < members.size() && i < images.size(); ++i) {
        if (members[i].layerCount <= l || !images[i])
            continue;
        const auto& imageLayers = images[i]->layers;
        if (l < imageLayers.size() && !imageLayers[l].channels.empty()) {
            sources.push_back(&imageLayers[l]);
            sourceWeights.push_back(members[i].weight);
        }
    }
    if (sources.empty())
        return fail(stackplan::insufficientImagesError());

    const std::uint64_t m = sources.size();
    if (std::any_of(sources.begin(), sources.end(),
                    [](const SourceLayer* source) { return source->channels.size() > 1; }))
        m_gray->store(false);
    const std::size_t channelCount = m_gray->load() ? 1 : 3;
    const stackplan::BandPlan plan = stackplan::planBands(m_width, m_height, m, m_maxBandSamples);
    auto filter = NLCStackTextureFilter::initWithContext(m_context, m_type, m, sourceWeights.data(),
                                                         plan.rowsPerBand, m_threshold);
    if (!filter)
        return fail(stackplan::unknownTypeError());

    std::vector<std::shared_ptr<PixelBuffer>> planes;
    for (std::size_t c = 0; c < channelCount; ++c) {
        auto storage = PixelBuffer::makeStorage(m_width, m_height);
        if (!storage)
            return fail(storage.error());
        planes.push_back(PixelBuffer::initWithStorage(std::move(*storage)));
    }
    std::vector<std::unique_ptr<PixelBuffer::WriteLock>> planeLocks;
    for (const auto& plane : planes)
        planeLocks.push_back(std::make_unique<PixelBuffer::WriteLock>(*plane));

    // One band texture of the full band serves every band: a shorter last band uses its top rows
    // (strips of `rows` rows each; the kernel reads n strips of its output height). A texture of
    // another size would be made beside the first, which the storage pool keeps for reuse, so
    // two bands would be held at once.
    device::TexturePtr band = m_context->device()->newTexture(
        device::TextureDescriptor::texture2D(device::PixelFormat::R32Float, m_width, m * plan.rowsPerBand));
    if (!band)
        return fail(Error::nightloom(
            Error::internalError, QStringLiteral("There is not enough memory to stack “%1”.").arg(m_name)));
    // From here on the stack holds its members, the result and the band, and asks for nothing of
    // their sizes: the blocks the storage pool kept from the members' renders (their chains'
    // intermediates, a finished stack's members) would only stay resident beside them. The
    // result and the band took theirs from the pool first.
    device::StoragePool::shared().purge();

    const std::size_t workers = std::min<std::size_t>(m_concurrency, std::size_t(m));
    std::vector<std::vector<float>> staging(workers);
    std::uint64_t bandRows = plan.rowsPerBand;
    for (std::uint64_t b = 0; b < plan.bands; ++b) {
        if (cancelled())
            return fail(m_cancellation);
        if (m_progress)
            m_progress->setCompletedUnitCount(std::int64_t(
                double(kProgressUnits) * (double(l) + double(b) / double(plan.bands)) / double(layers)));
        const std::uint64_t y0 = plan.firstRow(b);
        const std::uint64_t rows = plan.rows(b);
        if (rows == 0)
            continue;
        if (rows != bandRows) {
            filter->setHeight(rows);
            bandRows = rows;
        }
        for (std::size_t c = 0; c < channelCount; ++c) {
            std::mutex failureMutex;
            std::optional<Error> failure;
            // Each worker copies every `workers`-th strip, with its own rows read from the spill.
            dispatch::concurrentPerform(
                workers,
                [&](std::size_t w) {
                    for (std::size_t i = w; i < m; i += workers) {
                        auto copied =
                            copyStrip(*band, i, y0, rows, *sources[i], c, m_width, spill, staging[w]);
                        if (!copied) {
                            std::lock_guard lock(failureMutex);
                            failure = copied.error();
                        }
                    }
                },
                workers);
            if (failure)
                return fail(Error::cocoa(Error::timedOut, nl::format("Stacking “%@” error %@", m_name,
                                                                     failure->localizedDescription())));
            filter->setProvider(std::make_shared<NLCSimpleTextureProvider>(band));
            const auto output = filter->texture();
            if (!output || filter->error())
                return fail(filter->error().value_or(Error::nightloom(
                    Error::internalError, QStringLiteral("Internal error: stack unavailable."))));
            if (auto read = output->getBytes(planes[c]->mutableData(0, std::int64_t(y0)),
                                             planes[c]->bytesPerRow(), {0, 0, m_width, rows});
                !read)
                return fail(read.error());
        }
    }
    planeLocks.clear();
    // A band texture's size (members × rows × width) is asked for by nothing else: its memory
    // leaves the process now instead of staying in the storage pool beside the result while the
    // stack is written to the cache.
    device::StoragePool::shared().discard(band->takeStorage());

    auto layer = std::make_shared<MOLayer>();
    layer->setLayerType(channelCount == 1 ? 1 : 2);
    layer->setName(QStringLiteral("New Stack Layer"));
    layer->setVisible(true);
    layer->setActive(true);
    layer->setFrame(Rect::make(0, 0, double(m_width), double(m_height)));
    for (const auto& plane : planes)
        layer->appendChannel(MOChannel::initWithPixelBuffer(plane));
    return layer;
}

} // namespace

Stacker::Stacker(std::shared_ptr<NLCContext> context, std::uint64_t maxBandSamples,
                 std::uint64_t heldMemberBytes)
    : m_context(std::move(context)), m_maxBandSamples(maxBandSamples), m_heldMemberBytes(heldMemberBytes) {}

Expected<std::shared_ptr<ImageDocument>>
Stacker::stackImageDocument(const std::shared_ptr<RenderTask>& task, const QUrl& scratchURL,
                            const std::shared_ptr<Progress>& progress) {
    if (!task)
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("Internal error: stack unavailable.")));
    auto context = m_context ? m_context : NLCContext::sharedContext();
    Stacking stacking(std::move(context), task, scratchURL, progress, m_maxBandSamples, m_heldMemberBytes);
    auto result = stacking.run();
    // The stack has let its members' frames and its band go (made, failed or cancelled): the
    // blocks the pool kept of their sizes, and the pages the C heap kept of the stacking's smaller
    // buffers, go back to the system now rather than staying resident beside what the night
    // holds afterwards.
    device::StoragePool::shared().purge();
    if (!result && !result.error().isCancelled())
        devlog::error(devlog::Subsystem::Nightloom, kCategory,
                      QStringLiteral("Stacking failed: %1").arg(result.error().localizedDescription()));
    return result;
}

Expected<std::shared_ptr<ImageDocument>> Stacker::readStackedDocument(const std::shared_ptr<RenderTask>& task,
                                                                      const QUrl& scratchURL) {
    const auto engine = task ? task->engine() : nullptr;
    if (!engine)
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("Internal error: stack unavailable.")));
    const QString key =
        stackcache::cacheKey(*task, [engine](const QString& uuid) { return engine->existingTask(uuid); });
    return stackcache::read(scratchURL, key);
}

} // namespace nl::render
