#include "browser/MasterAvailability.h"

#include "foundation/system/FileOperations.h"
#include "model/MOFile.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "platform/FileCoordinator.h"
#include "platform/graph/Context.h"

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
        MasterFile read;
        if (file) {
            jobs.push_back({file->objectID(), MasterFileFacts::of(*version)});
            read.file = file->objectID();
            read.managed = jobs.back().facts.managed;
            read.bookmark = jobs.back().facts.bookmark;
        }
        if (context) {
            if (m_context != context.get()) { // the records of another context are no use
                m_records.clear();
                m_slots.clear();
                m_context = context.get();
            }
            m_readAt = context->changeCount();
            record(master->objectID(), std::move(read));
        }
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
                // A file behind a folder the user may not enter by its recorded path: there, and
                // refused.
                answer.path = presentPath(job.facts);
                if (!answer.path.isEmpty())
                    FileCoordinator::coordinate({{answer.path, FileCoordinator::Access::Read}}, [&] {
                        // The canvas's answer: the file opens for reading.
                        const auto error = foundation::fileReadError(answer.path);
                        answer.available = !error;
                        answer.present = !error || !MOFile::isMissingError(*error);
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
    for (Found& entry : found) {
        entry.answer.typeIndex = typeIndex(entry.answer.type);
        m_answers.insert_or_assign(entry.file, std::move(entry.answer));
    }
    for (Slot& slot : m_slots)
        if (slot.key != 0)
            resolve(slot);
    ++m_generation;
    emit changed();
}

namespace {

// The slot a key hashes to in a table of 2^bits slots.
std::size_t home(std::int64_t key, std::size_t mask) {
    return std::size_t((std::uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

const void* tableOf(const graph::ObjectID& id) {
    return id.entity() ? static_cast<const void*>(id.entity()->root()) : nullptr;
}

} // namespace

const MasterAvailability::Slot* MasterAvailability::slotOf(const graph::ObjectID& master,
                                                           const graph::Context& context) const {
    if (m_slots.empty() || &context != m_context || !master)
        return nullptr;
    const std::size_t mask = m_slots.size() - 1;
    const void* table = tableOf(master);
    for (std::size_t i = home(master.key(), mask);; i = (i + 1) & mask) {
        const Slot& slot = m_slots[i];
        if (slot.key == 0)
            return nullptr;
        if (slot.key == master.key() && slot.table == table)
            return slot.readAt == context.changeCount() ? &slot : nullptr;
    }
}

void MasterAvailability::record(const graph::ObjectID& master, MasterFile read) {
    if (!master)
        return;
    if ((m_records.size() + 1) * 2 > m_slots.size()) { // grown, every record placed again
        std::vector<Slot> grown(std::max<std::size_t>(64, m_slots.size() * 2));
        const std::size_t mask = grown.size() - 1;
        for (const Slot& slot : m_slots)
            if (slot.key != 0) {
                std::size_t i = home(slot.key, mask);
                while (grown[i].key != 0)
                    i = (i + 1) & mask;
                grown[i] = slot;
            }
        m_slots = std::move(grown);
    }
    const std::size_t mask = m_slots.size() - 1;
    const void* table = tableOf(master);
    std::size_t i = home(master.key(), mask);
    while (m_slots[i].key != 0 && !(m_slots[i].key == master.key() && m_slots[i].table == table))
        i = (i + 1) & mask;
    Slot& slot = m_slots[i];
    if (slot.key == 0) {
        slot.key = master.key();
        slot.table = table;
        slot.record = std::uint32_t(m_records.size());
        m_records.push_back(std::move(read));
    } else {
        m_records[slot.record] = std::move(read);
    }
    slot.readAt = m_readAt;
    resolve(slot);
}

void MasterAvailability::resolve(Slot& slot) const {
    const MasterFile& read = m_records[slot.record];
    MasterFacts& facts = slot.facts;
    facts = MasterFacts{.hasFile = bool(read.file), .managed = read.managed};
    if (!read.file)
        return;
    if (const Answer* found = answer(read.file, read.bookmark)) {
        facts.answered = true;
        facts.available = found->available;
        facts.present = found->present;
        facts.hasPath = !found->path.isEmpty();
        facts.typeIndex = found->typeIndex;
    }
}

std::uint32_t MasterAvailability::typeIndex(const QString& type) {
    if (type.isEmpty())
        return 0;
    const auto [found, added] = m_typeIndexes.try_emplace(type, std::uint32_t(m_typeNames.size()));
    if (added)
        m_typeNames.push_back(type);
    return found->second;
}

const QString& MasterAvailability::typeName(std::uint32_t index) const {
    static const QString none;
    return index < m_typeNames.size() ? m_typeNames[index] : none;
}

const MasterAvailability::MasterFile* MasterAvailability::masterFile(const graph::ObjectID& master,
                                                                     const graph::Context& context) const {
    const Slot* slot = slotOf(master, context);
    return slot ? &m_records[slot->record] : nullptr;
}

const MasterAvailability::MasterFacts* MasterAvailability::masterFacts(const graph::ObjectID& master,
                                                                       const graph::Context& context) const {
    const Slot* slot = slotOf(master, context);
    return slot ? &slot->facts : nullptr;
}

void MasterAvailability::forgetAll() {
    m_records.clear();
    m_slots.clear();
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
