#include "app/VersionImagePairs.h"

#include "app/Panes.h"
#include "document/LibraryDocument.h"
#include "model/LibrarySchema.h"
#include "platform/graph/Context.h"
#include "platform/graph/Predicate.h"

#include <algorithm>
#include <cmath>

namespace nl::app {

namespace {

// The pairs of one preparation and the versions whose render failed, shared by the handlers.
struct Preparation {
    std::shared_ptr<VersionRenderer> engine;
    std::vector<VersionImagePair> pairs;
    std::vector<bool> failed;

    // Asks the engine for every pair still open; the number of pairs that are done.
    std::size_t poll() {
        std::size_t done = 0;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (!pairs[i].second && !failed[i]) {
                auto image = engine->imageIfDone(pairs[i].first);
                if (!image)
                    failed[i] = true;
                else
                    pairs[i].second = *image;
            }
            done += pairs[i].second || failed[i];
        }
        return done;
    }

    std::optional<Error> failure() const {
        QStringList names;
        for (std::size_t i = 0; i < pairs.size(); ++i)
            if (failed[i])
                names << QStringLiteral("“%1”").arg(pairs[i].first->name());
        if (names.isEmpty())
            return std::nullopt;
        return Error::nightloom(Error::internalError,
                                names.size() == 1
                                    ? QObject::tr("The image of %1 could not be rendered.").arg(names.first())
                                    : QObject::tr("The images of %1 could not be rendered.")
                                          .arg(names.join(QStringLiteral(", "))));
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
    auto preparation = std::make_shared<Preparation>();
    preparation->engine = request.engine;
    for (const auto& version : versions)
        preparation->pairs.emplace_back(version, nullptr);
    preparation->failed.assign(versions.size(), false);
    const auto present = request.presentError ? request.presentError : NLAProgressSheet::ErrorPresenter{};

    const std::size_t total = versions.size();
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
