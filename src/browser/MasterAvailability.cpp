#include "browser/MasterAvailability.h"

#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "platform/FileCoordinator.h"
#include "platform/graph/Context.h"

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
    return m_answers.empty() ? nullptr : answer(file.objectID(), file.bookmarkData());
}

const MasterAvailability::Answer* MasterAvailability::answer(const graph::ObjectID& file,
                                                             const QByteArray& bookmark) const {
    const auto found = m_answers.find(file);
    if (found == m_answers.end() || found->second.bookmark != bookmark)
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
        if (!master)
            continue;
        const auto file = master->file();
        const auto context = version->managedObjectContext();
        MasterFile read{.context = context.get(), .readAt = context ? context->changeCount() : 0};
        if (file) {
            jobs.push_back({file->objectID(), MasterFileFacts::of(*version)});
            read.file = file->objectID();
            read.managed = jobs.back().facts.managed;
            read.bookmark = jobs.back().facts.bookmark;
        }
        if (context)
            m_masterFiles.insert_or_assign(master->objectID(), std::move(read));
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

const MasterAvailability::MasterFile* MasterAvailability::masterFile(const graph::ObjectID& master,
                                                                     const graph::Context& context) const {
    if (m_masterFiles.empty())
        return nullptr;
    const auto found = m_masterFiles.find(master);
    if (found == m_masterFiles.end() || found->second.context != &context ||
        found->second.readAt != context.changeCount())
        return nullptr;
    return &found->second;
}

void MasterAvailability::forgetAll() {
    m_masterFiles.clear();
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
