#include "app/VersionImagePairs.h"

#include "app/Panes.h"
#include "document/LibraryDocument.h"
#include "model/LibrarySchema.h"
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
    std::vector<VersionImagePair> pairs;
    std::vector<std::optional<Error>> failures;
    std::vector<int> requests;    // requests made for each pair
    std::vector<bool> requestOut; // one of them not answered yet

    explicit Preparation(std::shared_ptr<VersionRenderer> renderer,
                         std::vector<std::shared_ptr<MOVersion>> versions)
        : engine(std::move(renderer)) {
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
            if (!isDone(i)) {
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
        engine->image(pairs[i].first, [weak, i](const Expected<std::shared_ptr<MOImage>>& image) {
            const auto self = weak.lock();
            if (!self)
                return;
            self->requestOut[i] = false;
            if (image && *image)
                self->pairs[i].second = *image;
            else if (!image && !image.error().isCancelled())
                self->failures[i] = image.error();
            // Cancelled again, or no image: the next poll asks once more.
        });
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
    auto preparation = std::make_shared<Preparation>(request.engine, std::move(versions));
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
versionImagePairProgressSheet(LibraryWindow& controller, std::vector<std::shared_ptr<MOVersion>> versions,
                              const QString& title, VersionImagePairBlock block) {
    VersionImagePairRequest request;
    request.window = controller.mainWindow();
    request.sortDescriptors = controller.sortDescriptors();
    request.order = controller.versionOrder();
    if (auto document = controller.libraryDocument()) {
        request.engine = document->renderEngine();
        request.clock = document->options().clock;
    }
    return versionImagePairProgressSheet(request, std::move(versions), title, std::move(block));
}

} // namespace nl::app
