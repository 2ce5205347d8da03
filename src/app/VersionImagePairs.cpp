#include "app/VersionImagePairs.h"

#include "app/Panes.h"
#include "document/LibraryDocument.h"
#include "model/LibrarySchema.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "platform/graph/Context.h"
#include "platform/graph/Predicate.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace nl::app {

namespace {

// The pairs of one preparation and the versions whose render failed, shared by the handlers.
//
// The engine's "is it done" does not tell a failed render from one stopped for the moment: a
// task closed while it rendered (closing a task also closes the tasks it depends on, kept or
// not, and a new selection closes the others), a render cancelled by new options or attributes.
// Both answer with an error ("no task", the cancellation) and render again when asked. So such
// an error is checked with a request of our own, which makes the task again when it is gone:
// only that request's failure fails the version. A request that is cancelled in turn is made
// again, up to MaxRequests in all.
struct Preparation : std::enable_shared_from_this<Preparation> {
    static constexpr int MaxRequests = 3;

    std::shared_ptr<VersionRenderer> engine;
    bool masters = false; // the master images, each from a request of ours
    std::vector<VersionImagePair> pairs;
    std::vector<std::optional<Error>> failures;
    std::vector<int> requests;    // requests made for each pair
    std::vector<bool> requestOut; // one of them not answered yet
    std::function<void()> answered; // after each answer of a request of ours (main thread)

    explicit Preparation(std::shared_ptr<VersionRenderer> renderer,
                         std::vector<std::shared_ptr<MOVersion>> versions, bool masterImages = false)
        : engine(std::move(renderer)), masters(masterImages) {
        for (auto& version : versions)
            pairs.emplace_back(std::move(version), nullptr);
        failures.resize(pairs.size());
        requests.assign(pairs.size(), 0);
        requestOut.assign(pairs.size(), false);
    }

    bool isDone(std::size_t i) const { return pairs[i].second || failures[i]; }

    // Asks the engine for every pair still open; the number of pairs that are done.
    std::size_t poll() {
        std::size_t done = 0;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (!isDone(i) && masters) {
                // The wait-free read answers for what the window shows only: always a request.
                if (!requestOut[i])
                    request(i, unavailable());
            } else if (!isDone(i)) {
                // Also what starts the task a request of ours waits for.
                auto image = engine->imageIfDone(pairs[i].first);
                if (image && *image)
                    pairs[i].second = *image;
                else if (!requestOut[i])
                    request(i, image ? unavailable() : image.error());
            }
            done += isDone(i);
        }
        return done;
    }

    // A render that is not done yet, or done with an image that it let go (a version the window
    // does not show keeps no pixels once it has answered, and imageIfDone never sees them): the
    // pair holds the answer of a request of its own.
    static Error unavailable() {
        return Error::nightloom(Error::internalError, QObject::tr("The image is not available."));
    }

    // Asks for the pair's image with a request of our own, which makes the task when it is gone
    // and answers on the main queue; `error` fails the pair once the requests are used up.
    void request(std::size_t i, const Error& error) {
        if (requests[i] >= MaxRequests) {
            failures[i] = error;
            return;
        }
        ++requests[i];
        requestOut[i] = true;
        std::weak_ptr<Preparation> weak = weak_from_this();
        auto answer = [weak, i](const Expected<std::shared_ptr<MOImage>>& image) {
            const auto self = weak.lock();
            if (!self)
                return;
            self->requestOut[i] = false;
            if (image && *image)
                self->pairs[i].second = *image;
            else if (!image && !image.error().isCancelled())
                self->failures[i] = image.error();
            // Cancelled again, or no image: the next poll asks once more.
            if (self->answered)
                self->answered();
        };
        if (masters)
            engine->requestMasterImage(pairs[i].first, std::move(answer));
        else
            engine->image(pairs[i].first, std::move(answer));
    }

    // Names every version that failed and says why: the render's own error (a stack names the
    // member that failed it).
    std::optional<Error> failure() const {
        QStringList names, descriptions, reasons;
        for (std::size_t i = 0; i < pairs.size(); ++i)
            if (failures[i]) {
                names << QStringLiteral("“%1”").arg(pairs[i].first->name());
                descriptions << failures[i]->localizedDescription();
                reasons << QStringLiteral("%1: %2").arg(names.last(), descriptions.last());
            }
        if (names.isEmpty())
            return std::nullopt;
        if (names.size() == 1)
            return Error::nightloom(Error::internalError,
                                    QObject::tr("The image of %1 could not be rendered: %2")
                                        .arg(names.first(), descriptions.first()));
        return Error::nightloom(Error::internalError,
                                QObject::tr("The images of %1 could not be rendered.\n%2")
                                    .arg(names.join(QStringLiteral(", ")), reasons.join(QLatin1Char('\n'))));
    }
};

// In the window's order: one fetch of the given versions with its sort descriptors.
void sortVersions(std::vector<std::shared_ptr<MOVersion>>& versions,
                  const std::vector<graph::SortDescriptor>& sorts) {
    if (sorts.empty() || versions.size() < 2)
        return;
    auto context = versions.front()->managedObjectContext();
    if (!context)
        return;
    QVariantList uuids;
    for (const auto& version : versions)
        uuids << version->uuid();
    auto predicate =
        graph::Predicate::parse(QStringLiteral("%K IN %@"), {QStringLiteral("uuid"), QVariant(uuids)});
    if (!predicate)
        return;
    graph::FetchRequest request;
    request.entityName = MOVersion::entityName();
    request.predicate = *predicate;
    request.sortDescriptors = sorts;
    auto fetched = context->fetch(request);
    if (!fetched || fetched->size() != versions.size())
        return; // keep the given order rather than lose a version
    for (std::size_t i = 0; i < versions.size(); ++i)
        versions[i] = std::static_pointer_cast<MOVersion>((*fetched)[i]);
}

// The versions of a sequence one at a time: the image of the version whose turn it is is asked
// for (a preparation of that version alone), handed to the step and let go before the next is
// asked for. Held by the sheet's handlers (or, without a sheet, by the call): once the sheet has
// gone, the sequence goes and an end not told yet is told the Stop.
struct Sequence : std::enable_shared_from_this<Sequence> {
    std::shared_ptr<VersionRenderer> engine;
    bool masters = false;
    std::shared_ptr<graph::Context> context;
    QStringList uuids; // versions are fetched again as their turn comes
    VersionImageStep step;
    VersionImageSequenceEnd end;
    std::size_t next = 0; // the version whose turn it is
    std::shared_ptr<Preparation> current;
    std::optional<Error> failure;
    std::weak_ptr<NLAProgressSheet> sheet;
    bool advancing = false;
    bool ended = false;

    ~Sequence() {
        if (!ended && end)
            end(fail(Error::cancelled()));
    }

    bool isFinished() const { return failure || next >= std::size_t(uuids.size()); }

    // Runs the steps of every image ready in turn; asks for the next one that is not.
    void advance() {
        if (advancing)
            return; // an answer that came while a step ran: the loop below goes on with it
        advancing = true;
        while (!isFinished()) {
            if (const auto open = sheet.lock(); open && open->isStopRequested())
                break;
            if (!current) {
                auto version = MOVersion::versionWithUUID(uuids[qsizetype(next)], context);
                if (!version) { // deleted meanwhile: left out
                    ++next;
                    continue;
                }
                current = std::make_shared<Preparation>(engine, std::vector{std::move(version)}, masters);
                std::weak_ptr<Sequence> weak = weak_from_this();
                current->answered = [weak] {
                    if (const auto self = weak.lock())
                        dispatch::Queue::main()->async([weak] {
                            if (const auto self = weak.lock())
                                self->advance();
                        });
                };
            }
            if (current->poll() == 0)
                break; // an answer or the sheet's next tick comes back here
            if (auto error = current->failure()) {
                failure = std::move(error);
                break;
            }
            // The image lives while its step runs and goes with the preparation.
            const auto preparation = std::move(current);
            const auto& [version, image] = preparation->pairs.front();
            if (Expected<void> stepped = step(version, image); !stepped) {
                failure = stepped.error();
                break;
            }
            ++next;
            if (const auto open = sheet.lock())
                open->progress()->setCompletedUnitCount(std::int64_t(next));
        }
        advancing = false;
    }

    void finish(Expected<void> outcome) {
        if (ended)
            return;
        ended = true;
        current.reset();
        if (end)
            end(std::move(outcome));
    }
};

} // namespace

std::shared_ptr<NLAProgressSheet>
versionImagePairProgressSheet(const VersionImagePairRequest& request,
                              std::vector<std::shared_ptr<MOVersion>> versions, const QString& title,
                              VersionImagePairBlock block) {
    std::erase(versions, nullptr);
    if (request.order)
        request.order(versions);
    else
        sortVersions(versions, request.sortDescriptors);
    const std::size_t total = versions.size();
    auto preparation =
        std::make_shared<Preparation>(request.engine, std::move(versions), request.masterImages);
    const auto present = request.presentError ? request.presentError : NLAProgressSheet::ErrorPresenter{};

    const std::size_t done = request.engine ? preparation->poll() : 0;
    if (total == 0 || (request.engine && done == total)) {
        if (auto error = preparation->failure()) {
            if (present)
                present(request.window, *error);
            else
                presentError(request.window, *error);
            return nullptr;
        }
        if (block)
            block(preparation->pairs);
        return nullptr;
    }
    if (!request.engine) {
        const Error error =
            Error::nightloom(Error::internalError, QObject::tr("The library has no render engine."));
        present ? present(request.window, error) : presentError(request.window, error);
        return nullptr;
    }

    auto sheet = NLAProgressSheet::make(request.window, nullptr, request.clock);
    if (present)
        sheet->setErrorPresenter(present);
    std::weak_ptr<NLAProgressSheet> weakSheet = sheet;
    auto wait = [preparation, weakSheet, total] {
        const std::size_t done = preparation->poll();
        if (auto sheet = weakSheet.lock()) {
            double fraction = preparation->engine->fractionCompleted();
            // The engine's fraction covers all its tasks; never show less than what is done here.
            auto completed = std::int64_t(std::floor(double(total) * std::clamp(fraction, 0.0, 1.0)));
            completed = std::clamp<std::int64_t>(completed, std::int64_t(done), std::int64_t(total));
            sheet->progress()->setCompletedUnitCount(completed);
        }
        return done == total;
    };
    auto work = [preparation]() -> Expected<bool> {
        if (auto error = preparation->failure())
            return std::unexpected(*error);
        return true;
    };
    auto completion = [preparation, block](Expected<void> outcome) {
        if (outcome && block)
            block(preparation->pairs);
    };
    sheet->begin(title, QObject::tr("Preparing images…"), std::int64_t(total), std::move(wait),
                 std::move(work), std::move(completion));
    return sheet;
}

std::shared_ptr<NLAProgressSheet>
versionImageSequenceProgressSheet(const VersionImagePairRequest& request,
                                  std::vector<std::shared_ptr<MOVersion>> versions, const QString& title,
                                  VersionImageStep step, VersionImageSequenceEnd end) {
    std::erase(versions, nullptr);
    if (request.order)
        request.order(versions);
    else
        sortVersions(versions, request.sortDescriptors);
    const auto present = [&request](const Error& error) {
        request.presentError ? request.presentError(request.window, error)
                             : presentError(request.window, error);
    };
    if (!request.engine && !versions.empty()) {
        const Error error =
            Error::nightloom(Error::internalError, QObject::tr("The library has no render engine."));
        present(error);
        if (end)
            end(fail(error));
        return nullptr;
    }
    auto sequence = std::make_shared<Sequence>();
    sequence->engine = request.engine;
    sequence->masters = request.masterImages;
    sequence->context = versions.empty() ? nullptr : versions.front()->managedObjectContext();
    for (const auto& version : versions)
        sequence->uuids << version->uuid();
    sequence->step = std::move(step);
    sequence->end = std::move(end);
    versions.clear();

    // What is ready runs at once; a sheet opens only when an image has to be waited for.
    sequence->advance();
    if (sequence->isFinished()) {
        if (sequence->failure && !sequence->failure->isCancelled())
            present(*sequence->failure);
        sequence->finish(sequence->failure ? Expected<void>(fail(*sequence->failure)) : Expected<void>());
        return nullptr;
    }

    const auto total = std::int64_t(sequence->uuids.size());
    auto sheet = NLAProgressSheet::make(request.window, nullptr, request.clock);
    if (request.presentError)
        sheet->setErrorPresenter(request.presentError);
    sequence->sheet = sheet;
    auto wait = [sequence] {
        sequence->advance(); // also what asks again after a cancelled request
        return sequence->isFinished();
    };
    auto work = [sequence]() -> Expected<bool> {
        if (sequence->failure && sequence->failure->isCancelled())
            return false; // dropped by its step: nothing to say
        if (sequence->failure)
            return std::unexpected(*sequence->failure);
        return true;
    };
    // Stop while waiting ends the sheet without this: the sequence then goes with the sheet.
    auto completion = [sequence](Expected<void> outcome) {
        if (outcome && sequence->failure)
            outcome = fail(*sequence->failure);
        sequence->finish(std::move(outcome));
    };
    sheet->begin(title, QObject::tr("Preparing images…"), total, std::move(wait), std::move(work),
                 std::move(completion));
    sheet->progress()->setCompletedUnitCount(std::int64_t(sequence->next));
    return sheet;
}

std::shared_ptr<NLAProgressSheet>
versionImageSequenceProgressSheet(LibraryWindow& controller, std::vector<std::shared_ptr<MOVersion>> versions,
                                  const QString& title, VersionImageStep step, VersionImageSequenceEnd end) {
    return versionImageSequenceProgressSheet(versionImagePairRequest(controller), std::move(versions), title,
                                             std::move(step), std::move(end));
}

VersionImagePairRequest versionImagePairRequest(LibraryWindow& controller) {
    VersionImagePairRequest request;
    request.window = controller.mainWindow();
    request.sortDescriptors = controller.sortDescriptors();
    request.order = controller.versionOrder();
    if (auto document = controller.libraryDocument()) {
        request.engine = document->renderEngine();
        request.clock = document->options().clock;
    }
    return request;
}

std::shared_ptr<NLAProgressSheet>
versionImagePairProgressSheet(LibraryWindow& controller, std::vector<std::shared_ptr<MOVersion>> versions,
                              const QString& title, VersionImagePairBlock block) {
    return versionImagePairProgressSheet(versionImagePairRequest(controller), std::move(versions), title,
                                         std::move(block));
}

} // namespace nl::app
