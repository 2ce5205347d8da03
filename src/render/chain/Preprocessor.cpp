#include "render/chain/Preprocessor.h"

#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "platform/DeveloperLog.h"
#include "platform/Progress.h"
#include "platform/StringFormat.h"
#include "render/chain/LayerPreprocessor.h"
#include "render/chain/PreprocessKeys.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderTask.h"
#include "render/engine/Rendezvous.h"
#include "render/options/RenderOptionKeys.h"
#include "render/options/RenderOptions.h"
#include "render/stacking/StackPlan.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include <QSet>

namespace nl::render {

namespace {

constexpr const char* kCategory = "RenderTask";
using TaskPtr = std::shared_ptr<RenderTask>;

namespace key = renderoptions::key;

bool needsPick(const QVariantMap& options) {
    return key::alignEnable.read(options) || key::normalizeEnable.read(options);
}

Error notFound(const char* description) {
    return Error::nightloom(Error::internalError, QString::fromLatin1(description));
}

Error timedOut(const char* description) {
    return Error::url(Error::timedOut, QString::fromLatin1(description));
}

Error cancelled(const RenderTask& task) {
    return Error::cocoa(Error::userCancelled,
                        nl::format("Preprocessing image “%@” has been cancelled", task.name()));
}

// The calibration masters' UUID keys, in the order their errors count.
const std::array<QString, 4>& masterKeys() {
    static const std::array<QString, 4> keys{key::calibrateBiasUUID.name, key::calibrateDarkUUID.name,
                                             key::calibrateFlatUUID.name, key::calibrateDarkflatUUID.name};
    return keys;
}

QStringList requestedMasters(const QVariantMap& options) {
    QStringList masters;
    if (!key::calibrateEnable.read(options))
        return masters;
    for (const QString& key : masterKeys()) {
        const QVariant value = options.value(key);
        masters << (value.typeId() == QMetaType::QString ? value.toString() : QString());
    }
    return masters;
}

// One wait: the answers of its dependencies gather in one rendezvous. The wait's end closes it:
// answers that come afterwards are dropped.
class DependencyWait {
public:
    struct Answer {
        std::weak_ptr<RenderTask> task;
        std::shared_ptr<MOImage> image;
        std::optional<Error> error;
        bool arrived = false;
    };
    using Outcome = RendezvousCore::Outcome;

    DependencyWait(std::shared_ptr<RenderClock> clock, std::size_t count)
        : m_rendezvous(std::move(clock), Answers{std::vector<Answer>(count), 0}) {}

    void expect() {
        m_rendezvous.answer([](Answers& answers) { ++answers.pending; });
    }
    void answer(std::size_t slot, Answer answer) {
        m_rendezvous.answer([&](Answers& answers) {
            answer.arrived = true;
            answers.received[slot] = std::move(answer);
            --answers.pending;
        });
    }
    Outcome wait(std::chrono::milliseconds limit, const std::shared_ptr<Progress>& progress) {
        const Outcome outcome =
            m_rendezvous.wait(m_rendezvous.deadlineAfter(limit), progress,
                              [](const Answers& answers) { return answers.pending <= 0; });
        m_rendezvous.close();
        m_answers = m_rendezvous.read([](const Answers& answers) { return answers.received; });
        return outcome;
    }
    // Read after wait() only: no answer is written any more.
    const Answer& operator[](std::size_t slot) const { return m_answers[slot]; }

private:
    struct Answers {
        std::vector<Answer> received;
        int pending = 0;
    };
    Rendezvous<Answers> m_rendezvous;
    std::vector<Answer> m_answers;
};
using WaitPtr = std::shared_ptr<DependencyWait>;

// Looks the task up without rendering it.
void lookUp(RenderEngine& engine, const QString& uuid, const WaitPtr& wait, std::size_t slot,
            const Error& missing) {
    wait->expect();
    engine.task(uuid, [wait, slot, missing](TaskPtr task) {
        if (!task)
            return wait->answer(slot, {{}, nullptr, missing});
        wait->answer(slot, {task, nullptr, std::nullopt});
    });
}

// The answer of a dependency's render to a wait. A render that a newer change of the
// dependency's settings cancelled (a pick changed while its members wait) is not the answer: the
// render that change brings is.
RenderTask::ImageHandler dependencyAnswer(const WaitPtr& wait, std::size_t slot,
                                          const std::weak_ptr<RenderTask>& weak, const Error& missing) {
    return [wait, slot, weak, missing](Expected<std::shared_ptr<MOImage>> image) {
        if (!image && image.error().isCancelled())
            if (const auto task = weak.lock();
                task && task->imageAfterChanges(dependencyAnswer(wait, slot, weak, missing)))
                return;
        if (!image)
            return wait->answer(slot, {weak, nullptr, std::move(image.error())});
        if (!*image)
            return wait->answer(slot, {weak, nullptr, missing});
        wait->answer(slot, {weak, std::move(*image), std::nullopt});
    };
}

// Looks the task up, requests its image and resumes it. Calibration masters and picks serve every
// frame of a night or a stack: their tasks keep their images, so that each is read (or stacked)
// once instead of once per frame. A pick keeps only its rendered image (`renderedOnly`): its
// loaded master, as large as the image, serves nobody once the pick is rendered.
void requestImage(RenderEngine& engine, const QString& uuid, const WaitPtr& wait, std::size_t slot,
                  const Error& missing, bool renderedOnly = false) {
    wait->expect();
    auto request = [wait, slot, missing, renderedOnly](TaskPtr task) {
        if (!task)
            return wait->answer(slot, {{}, nullptr, missing});
        if (renderedOnly)
            task->keepRenderedImage();
        else
            task->keepImages();
        task->image(dependencyAnswer(wait, slot, task, missing));
        task->resume();
        // Every light of a night waits for this one: it goes ahead of their queued loads.
        task->expedite();
    };
    // A task in the table is asked at once; a missing one is made first.
    if (TaskPtr task = engine.existingTask(uuid))
        return request(std::move(task));
    engine.task(uuid, std::move(request));
}

// What rendering a task waits for: its calibration masters, its pick, a stack's members.
QStringList waitsFor(const RenderTask& task, const QVariantMap& options,
                     const preprocesskeys::TaskLookup& lookup) {
    QStringList result;
    if (key::calibrateEnable.read(options))
        result << renderoptions::calibrationDependencies(options);
    if (needsPick(options)) {
        QString pick = task.attributes().pick;
        if (const auto stack = task.parent().isEmpty() ? nullptr : lookup(task.parent()))
            pick = key::pickUUID.read(stack->options());
        if (!pick.isEmpty() && pick != task.uuid())
            result << pick;
    }
    if (task.isStackMasterVersion())
        result << task.children();
    return result;
}

// Whether waiting for the task's dependencies would, through theirs, come back to the task.
bool formsCycle(const RenderTask& task, const QVariantMap& options,
                const preprocesskeys::TaskLookup& lookup) {
    QStringList pending = waitsFor(task, options, lookup);
    QSet<QString> seen;
    while (!pending.isEmpty()) {
        const QString uuid = pending.takeLast();
        if (uuid == task.uuid())
            return true;
        if (seen.contains(uuid))
            continue;
        seen.insert(uuid);
        if (const auto next = lookup(uuid))
            pending << waitsFor(*next, next->options(), lookup);
    }
    return false;
}

} // namespace

Preprocessor::Preprocessor(std::shared_ptr<const AdjustmentChain> chain, std::shared_ptr<NLCContext> context)
    : m_chain(chain ? std::move(chain) : AdjustmentChain::standard()), m_context(std::move(context)) {}

Preprocessor::~Preprocessor() = default;

Turns& Preprocessor::chainTurns(std::int64_t width) {
    std::call_once(m_slotsOnce, [&] { m_slots = std::make_unique<Turns>(std::max<std::int64_t>(1, width)); });
    return *m_slots;
}

namespace {

// The canvas a version is rendered on: its own, except for a stack whose members are aligned to
// its pick, made on the pick's picture and canvas, while its own canvas is still its members'
// (not one the stack was given): it is rendered on its pick's canvas, so that a pick whose canvas
// holds its turned picture gives the stack the whole of it (placed on the members' canvas it would
// be cut and moved off the pick's frame).
std::pair<std::uint64_t, std::uint64_t> renderCanvas(const RenderTask& task, const MOImage* master) {
    const std::pair own{task.canvasWidth(), task.canvasHeight()};
    if (!master || !task.isStackMasterVersion())
        return own;
    const std::pair made{master->canvasWidth(), master->canvasHeight()};
    const auto engine = task.engine();
    const QString pick = key::pickUUID.read(task.options());
    if (made == own || !engine || pick.isEmpty())
        return own;
    const auto pickTask = engine->existingTask(pick);
    if (!pickTask || std::pair{pickTask->canvasWidth(), pickTask->canvasHeight()} != made)
        return own;
    const QStringList members = task.children();
    const bool membersCanvas = std::ranges::any_of(members, [&](const QString& member) {
        const auto memberTask = engine->existingTask(member);
        return memberTask && stackplan::alignedToPick(member, memberTask->options(), pick) &&
               std::pair{memberTask->canvasWidth(), memberTask->canvasHeight()} == own;
    });
    return membersCanvas ? made : own;
}

} // namespace

bool Preprocessor::shouldPreprocess(const RenderTask& task) {
    const QVariantMap options = task.options();
    for (const QString& enable : RenderTask::enableKeys())
        if (options.value(enable).toBool())
            return true;
    const auto master = task.masterImage();
    if (!master)
        return false;
    const auto [width, height] = renderCanvas(task, master.get());
    return width != master->canvasWidth() || height != master->canvasHeight();
}

std::chrono::milliseconds Preprocessor::dependencyWaitLimit(const RenderTask& task,
                                                            const QVariantMap& options) {
    const auto engine = task.engine();
    if (!engine)
        return {};
    std::int64_t waits = 0;
    if (!task.parent().isEmpty()) {
        ++waits; // the stack
        if (needsPick(options))
            ++waits; // the pick
    }
    for (const QString& master : requestedMasters(options))
        if (!master.isEmpty())
            ++waits;
    return engine->environment()->dependencyTimeout * waits;
}

Expected<std::shared_ptr<MOImage>> Preprocessor::preprocessImage(const std::shared_ptr<RenderTask>& task,
                                                                 const std::shared_ptr<MOImage>& masterImage,
                                                                 const QVariantMap& options,
                                                                 const std::shared_ptr<Progress>& progress) {
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, kCategory, "preprocessImage");
    const auto engine = task ? task->engine() : nullptr;
    if (!engine)
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("Internal error: version unavailable.")));
    const auto limit = engine->environment()->dependencyTimeout;
    const preprocesskeys::TaskLookup lookup = [engine](const QString& uuid) {
        return engine->existingTask(uuid);
    };
    QVariantMap working = options;

    if (formsCycle(*task, options, lookup))
        return fail(notFound("Calibration dependencies form a cycle."));

    // The stack the version belongs to: looked up, not rendered.
    TaskPtr stackTask;
    if (const QString parent = task->parent(); !parent.isEmpty()) {
        auto wait = std::make_shared<DependencyWait>(engine->environment()->clock, 1);
        lookUp(*engine, parent, wait, 0, notFound("Stack not found."));
        const auto outcome = wait->wait(limit, progress);
        if (outcome == DependencyWait::Outcome::Cancelled)
            return fail(cancelled(*task));
        if (outcome == DependencyWait::Outcome::TimedOut)
            return fail(timedOut("Stack dependency timeout."));
        if ((*wait)[0].error)
            return fail(*(*wait)[0].error);
        stackTask = (*wait)[0].task.lock();
        if (!stackTask)
            return fail(notFound("Stack not found."));
    }

    // The calibration masters, requested together.
    std::array<std::shared_ptr<MOImage>, 4> masters;
    std::array<TaskPtr, 4> masterTasks;
    if (key::calibrateEnable.read(working)) {
        const auto attributes = task->attributes();
        working.insert(key::calibratePedestal.name, attributes.pedestal);
        working.insert(key::calibrateExposureDuration.name, attributes.exposureDuration);
        const QStringList uuids = requestedMasters(working);
        auto wait = std::make_shared<DependencyWait>(engine->environment()->clock, 4);
        std::int64_t count = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            if (uuids[qsizetype(k)].isEmpty())
                continue;
            ++count;
            requestImage(*engine, uuids[qsizetype(k)], wait, k, notFound("Calibration image not found."));
        }
        if (count > 0) {
            const auto outcome = wait->wait(limit * count, progress);
            if (outcome == DependencyWait::Outcome::Cancelled)
                return fail(cancelled(*task));
            if (outcome == DependencyWait::Outcome::TimedOut)
                return fail(timedOut("Calibration dependencies timeout."));
        }
        static const std::array<QString, 4> exposureKeys{QString(), key::calibrateExposureDurationDark.name,
                                                         key::calibrateExposureDurationFlat.name,
                                                         key::calibrateExposureDurationDarkflat.name};
        for (std::size_t k = 0; k < 4; ++k) {
            if (uuids[qsizetype(k)].isEmpty())
                continue;
            const auto& answer = (*wait)[k];
            if (answer.error)
                return fail(*answer.error);
            masters[k] = answer.image;
            masterTasks[k] = answer.task.lock();
            if (k > 0 && masterTasks[k])
                working.insert(exposureKeys[k], masterTasks[k]->attributes().exposureDuration);
        }
    }

    // Colour-filter data: binning and cosmetic correction must keep the mosaic's phases.
    if (key::debayerEnable.read(working) && key::debayerPattern.isIn(working)) {
        if (key::binningEnable.read(working))
            key::binningIsCFA.write(working, true);
        if (key::cosmeticEnable.read(working))
            key::cosmeticIsCFA.write(working, true);
    }

    // The pick image of the stack, the reference of Align and Normalize.
    std::shared_ptr<MOImage> pickImage;
    TaskPtr pickTask;
    if (needsPick(working) && stackTask) {
        const QString pick = key::pickUUID.read(stackTask->options());
        if (!pick.isEmpty() && pick != task->uuid()) {
            auto wait = std::make_shared<DependencyWait>(engine->environment()->clock, 1);
            requestImage(*engine, pick, wait, 0, notFound("Pick image not found."), /*renderedOnly=*/true);
            const auto outcome = wait->wait(limit, progress);
            if (outcome == DependencyWait::Outcome::Cancelled)
                return fail(cancelled(*task));
            if (outcome == DependencyWait::Outcome::TimedOut)
                return fail(timedOut("Pick dependency timeout."));
            if ((*wait)[0].error)
                return fail(*(*wait)[0].error);
            pickImage = (*wait)[0].image;
            pickTask = (*wait)[0].task.lock();
        }
    }

    // A chain slot, taken only now that everything arrived.
    Turns& chainSlots = chainTurns(engine->writeWidth());
    if (!chainSlots.take(progress))
        return fail(cancelled(*task));
    struct Slot {
        Preprocessor& owner;
        Turns& turns;
        ~Slot() {
            owner.m_running.fetch_sub(1);
            turns.give();
        }
    } slot{*this, chainSlots};
    const int running = m_running.fetch_add(1) + 1;
    for (int peak = m_peak.load(); running > peak && !m_peak.compare_exchange_weak(peak, running);) {
    }

    LayerPreprocessRequest request;
    request.context = m_context;
    request.image = masterImage;
    request.bias = masters[0];
    request.dark = masters[1];
    request.flat = masters[2];
    request.darkflat = masters[3];
    request.pick = pickImage;
    if (stackTask)
        request.stackOptions = stackTask->options();
    request.options = working;
    std::tie(request.canvasWidth, request.canvasHeight) = renderCanvas(*task, masterImage.get());
    request.sources.image = preprocesskeys::sourceDigest(*task, lookup);
    QString* keys[4] = {&request.sources.bias, &request.sources.dark, &request.sources.flat,
                        &request.sources.darkflat};
    for (std::size_t k = 0; k < 4; ++k)
        if (masterTasks[k])
            *keys[k] = preprocesskeys::renderKey(*masterTasks[k], lookup);
    if (pickTask) {
        request.sources.pick = preprocesskeys::renderKey(*pickTask, lookup);
        request.pickResampled = picturesAreResampled(pickTask->options());
    }
    request.progress = progress;
    request.centroidCache = engine->environment()->centroids;
    request.name = task->name();
    auto result = preprocessLayers(*m_chain, request);
    // A cancelled chain (its render superseded) is no failure.
    if (!result && !result.error().isCancelled())
        devlog::error(devlog::Subsystem::Nightloom, kCategory,
                      QStringLiteral("Preprocessing failed: %1").arg(result.error().localizedDescription()));
    return result;
}

} // namespace nl::render
