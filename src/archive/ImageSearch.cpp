#include "archive/ImageSearch.h"

#include "platform/Dispatch.h"

#include <mutex>

#include <QUrl>

namespace nl::archive {

bool isWebAddress(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"https" || scheme == u"http") && !url.host().isEmpty();
}

std::optional<QString> fetchableAddress(const QString& text) {
    QUrl url(text, QUrl::StrictMode);
    if (URLSession::checkTransportSecurity(url))
        return url.toString(QUrl::FullyEncoded);
    // A valid http address refused here names a server elsewhere: it is asked over https instead.
    if (url.scheme().toLower() != u"http" || !url.isValid() || url.host().isEmpty())
        return std::nullopt;
    url.setScheme(QStringLiteral("https"));
    if (url.port() == 80)
        url.setPort(-1);
    return url.toString(QUrl::FullyEncoded);
}

struct ImageSearch::State {
    struct Entry {
        std::optional<std::vector<ArchiveRow>> results;
        std::optional<Error> error;
    };
    std::mutex mutex;
    QPointF centre{qQNaN(), qQNaN()};
    double radius = qQNaN();
    QVariantMap params;
    std::uint64_t done = 0;
    std::uint64_t inFlight = 0;
    std::uint64_t generation = 0;
    std::array<Entry, imageSearchTypeOrder.size()> entries;
    dispatch::Group group;
};

ImageSearch::ImageSearch(std::vector<std::shared_ptr<ImageSearchDataSource>> sources)
    : m_sources(imageSearchTypeOrder.size()), m_state(std::make_shared<State>()) {
    for (auto& source : sources) {
        if (!source)
            continue;
        const std::uint64_t bit = source->imageSearchType();
        for (std::size_t i = 0; i < imageSearchTypeOrder.size(); ++i)
            if (imageSearchTypeOrder[i] == bit)
                m_sources[i] = source;
    }
}

ImageSearch::~ImageSearch() {
    reset();
}

std::uint64_t ImageSearch::availableImageSearchTypes() const {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < m_sources.size(); ++i)
        if (m_sources[i] && m_sources[i]->isConfigured())
            mask |= imageSearchTypeOrder[i];
    return mask;
}

std::uint64_t ImageSearch::imageSearchTypes() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->done;
}

std::uint64_t ImageSearch::imageSearchTypesInFlight() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->inFlight;
}

void ImageSearch::search(QPointF centre, double radius, const QVariantMap& params, std::uint64_t types,
                         ReceiveHandler receive, CompletionHandler completion) {
    types &= availableImageSearchTypes();
    struct Remembered {
        std::uint64_t bit;
        std::vector<ArchiveRow> rows;
    };
    std::vector<Remembered> remembered;
    std::vector<std::size_t> toStart;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_state->mutex);
        State& s = *m_state;
        if (centre.x() != s.centre.x() || centre.y() != s.centre.y() || radius != s.radius ||
            params != s.params) {
            s.centre = centre;
            s.radius = radius;
            s.params = params;
            s.done = 0;
            s.inFlight = 0;
            ++s.generation;
        }
        generation = s.generation;
        for (std::size_t i = 0; i < imageSearchTypeOrder.size(); ++i) {
            const std::uint64_t bit = imageSearchTypeOrder[i];
            if (!(types & bit) || (s.inFlight & bit))
                continue;
            if (!s.entries[i].error && (s.done & bit)) {
                remembered.push_back({bit, s.entries[i].results.value_or(std::vector<ArchiveRow>())});
                continue;
            }
            s.group.enter();
            s.inFlight |= bit;
            toStart.push_back(i);
        }
    }
    for (const Remembered& r : remembered)
        if (receive)
            receive(r.bit, r.rows, std::nullopt);
    for (const std::size_t i : toStart) {
        const std::uint64_t bit = imageSearchTypeOrder[i];
        std::shared_ptr<State> state = m_state;
        m_sources[i]->search(centre, radius, params,
                             [state, generation, i, bit, receive](Expected<std::vector<ArchiveRow>> rows) {
                                 {
                                     std::lock_guard lock(state->mutex);
                                     if (state->generation != generation) {
                                         // A search for another centre, radius or parameters
                                         // has replaced this one.
                                         state->group.leave();
                                         return;
                                     }
                                     State::Entry& entry = state->entries[i];
                                     if (rows) {
                                         entry.results = *rows;
                                         entry.error.reset();
                                     } else {
                                         entry.results.reset();
                                         entry.error = rows.error();
                                     }
                                     state->done |= bit;
                                     state->inFlight &= ~bit;
                                 }
                                 // The source's answer is handed on before the group is left, so
                                 // the merged completion always comes after every receive.
                                 if (receive)
                                     receive(bit, rows ? *rows : std::vector<ArchiveRow>(),
                                             rows ? std::nullopt : std::optional<Error>(rows.error()));
                                 state->group.leave();
                             });
    }
    std::shared_ptr<State> state = m_state;
    m_state->group.notify(dispatch::Queue::main(), [state, types, completion] {
        std::vector<ArchiveRow> merged;
        std::optional<Error> lastError;
        {
            std::lock_guard lock(state->mutex);
            for (std::size_t i = 0; i < imageSearchTypeOrder.size(); ++i) {
                if (!(types & imageSearchTypeOrder[i]) || !(state->done & imageSearchTypeOrder[i]))
                    continue;
                const State::Entry& entry = state->entries[i];
                // A source's failure outweighs another's cancellation, whatever their order.
                if (entry.error && (!lastError || !entry.error->isCancelled() || lastError->isCancelled()))
                    lastError = entry.error;
                else if (entry.results)
                    merged.insert(merged.end(), entry.results->begin(), entry.results->end());
            }
        }
        if (completion)
            completion(std::move(merged), std::move(lastError));
    });
}

void ImageSearch::cancelSearch() {
    for (const auto& source : m_sources)
        if (source)
            source->cancel();
}

void ImageSearch::imageDownloadRequest(const ArchiveRow& row,
                                       ImageSearchDataSource::RequestCompletion completion) {
    auto answer = [completion](Expected<URLSession::Request> request) {
        dispatch::Queue::main()->async([completion, request = std::move(request)] { completion(request); });
    };
    for (std::size_t i = 0; i < imageSearchTypeOrder.size(); ++i) {
        if (imageSearchTypeOrder[i] != row.imageSearchType || !m_sources[i])
            continue;
        m_sources[i]->imageDownloadRequest(row, answer);
        return;
    }
    answer(fail(Error::cocoa(-1000, QStringLiteral("No archive of this search offers the image."))));
}

void ImageSearch::enumerateImageSearchTypes(
    std::uint64_t types, const std::function<void(std::uint64_t, ImageSearchDataSource&)>& visit) const {
    for (std::size_t i = 0; i < imageSearchTypeOrder.size(); ++i)
        if ((types & imageSearchTypeOrder[i]) && m_sources[i])
            visit(imageSearchTypeOrder[i], *m_sources[i]);
}

void ImageSearch::reset() {
    for (const auto& source : m_sources)
        if (source)
            source->reset();
}

} // namespace nl::archive
