#include "browser/MasterAvailability.h"

#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "platform/FileCoordinator.h"

#include <unistd.h>

#include <QFile>
#include <QMimeDatabase>
#include <QPointer>

namespace nl::browser {

MasterAvailability::MasterAvailability(QObject* parent)
    : QObject(parent), m_queue(dispatch::Queue::serial(QStringLiteral("BrowserController (availability)"),
                                                       dispatch::QoS::Utility)) {}

MasterAvailability::~MasterAvailability() {
    ++*m_latestCheck; // queued jobs find themselves outdated
}

const MasterAvailability::Answer* MasterAvailability::answer(const MOMasterFile& file) const {
    if (m_answers.empty())
        return nullptr;
    const auto found = m_answers.find(file.objectID());
    if (found == m_answers.end() || found->second.bookmark != file.bookmarkData())
        return nullptr;
    return &found->second;
}

void MasterAvailability::check(const VersionSet& versions) {
    struct Job {
        graph::ObjectID file;
        MasterFileFacts facts;
    };
    std::vector<Job> jobs;
    jobs.reserve(versions.size());
    for (const auto& version : versions) {
        const auto master = version ? version->master() : nullptr;
        const auto file = master ? master->file() : nullptr;
        if (file)
            jobs.push_back({file->objectID(), MasterFileFacts::of(*version)});
    }
    if (jobs.empty())
        return;
    const std::uint64_t check = ++*m_latestCheck;
    ++m_pending;
    QPointer<MasterAvailability> self(this);
    m_queue->async([self, check, latest = m_latestCheck, jobs = std::move(jobs)] {
        std::vector<Found> found;
        if (latest->load() == check) { // else a newer check came before this one started
            found.reserve(jobs.size());
            const QMimeDatabase types;
            for (const Job& job : jobs) {
                Answer answer{.bookmark = job.facts.bookmark};
                answer.path = resolvedPath(job.facts);
                if (!answer.path.isEmpty())
                    FileCoordinator::coordinate({{answer.path, FileCoordinator::Access::Read}}, [&] {
                        answer.available = ::access(QFile::encodeName(answer.path).constData(), R_OK) == 0;
                        answer.type = types.mimeTypeForFile(answer.path).name();
                    });
                found.push_back({job.file, std::move(answer)});
            }
        }
        dispatch::Queue::main()->async([self, found = std::move(found)]() mutable {
            if (self)
                self->deliver(std::move(found));
        });
    });
}

void MasterAvailability::deliver(std::vector<Found> found) {
    --m_pending;
    if (found.empty())
        return;
    for (Found& entry : found)
        m_answers.insert_or_assign(entry.file, std::move(entry.answer));
    ++m_generation;
    emit changed();
}

void MasterAvailability::forgetAll() {
    if (m_answers.empty())
        return;
    m_answers.clear();
    ++m_generation;
    emit changed();
}

void MasterAvailability::waitForPendingChecks() {
    m_queue->sync([] {});
}

} // namespace nl::browser
