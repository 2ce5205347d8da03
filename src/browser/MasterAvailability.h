#pragma once

// Whether the master files of many versions can be read, as the browser's worker last found, so
// that the menus of a large selection open without asking thousands of files on the GUI thread.
//
// check(versions) reads what the worker needs of each version's master file here, on the model's
// thread (MasterFileFacts), and queues one job that resolves each file and tries to read it under
// coordinated access, as MOFile::isAvailable does; the answers come back on the main queue, are
// merged into the earlier ones and emit changed(). The worker also finds the desktop's type of
// each file, so that Open With need not ask for thousands of files on the GUI thread. A newer check makes a
// queued one that has not started skip its work. An answer is kept with the bookmark it was found for: once
// the file's bookmark changes (the master was located elsewhere) the file is unknown again. forgetAll() drops
// every answer (a watched master file changed).
//
// What check() read of each master is kept with the worker's answer for its file in one table
// keyed by the master's key (masterFacts), so that a question about thousands of masters costs
// one probe each; the types are kept once each and named by index.
//
// Main thread, but the job.

#include "browser/BadgeService.h"
#include "model/MOObject.h"
#include "platform/graph/ObjectID.h"

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QObject>
#include <QString>

namespace nl {
class MOMasterFile;
namespace dispatch {
class Queue;
}
namespace graph {
class Context;
}
} // namespace nl

namespace nl::browser {

class MasterAvailability : public QObject {
    Q_OBJECT
public:
    struct Answer {
        QByteArray bookmark; // the bookmark it was found for
        bool available = false;
        // The resolved file is there, readable or refused to the user (its permissions): it can
        // be shown in a file manager.
        bool present = false;
        QString path;                // the resolved file; empty when the bookmark does not resolve
        QString type;                // the desktop's type of the file (MIME name); empty when unknown
        std::uint32_t typeIndex = 0; // `type` as an index of typeName()
    };

    explicit MasterAvailability(QObject* parent = nullptr);
    ~MasterAvailability() override;

    // A master's file as check() read it: null `file` for a master without one.
    struct MasterFile {
        graph::ObjectID file;
        bool managed = false;
        QByteArray bookmark;
    };
    // What check() read of the master's file, while the context has not changed since (then it
    // is what the model says now); null otherwise.
    const MasterFile* masterFile(const graph::ObjectID& master, const graph::Context& context) const;
    // The same with the worker's answer for the file as it is now, in one look-up.
    struct MasterFacts {
        bool hasFile = false;
        bool managed = false;
        bool answered = false; // the worker answered for the file's bookmark as it is
        bool available = false;
        bool present = false;        // Answer::present
        bool hasPath = false;        // the bookmark resolved
        std::uint32_t typeIndex = 0; // the file's type (typeName)
    };
    const MasterFacts* masterFacts(const graph::ObjectID& master, const graph::Context& context) const;
    // The type an answer names by index; index 0 is the empty (unknown) type.
    const QString& typeName(std::uint32_t index) const;
    std::size_t typeCount() const { return m_typeNames.size(); }

    // The answer for the file when the worker found one for its bookmark as it is now; null
    // when the file is unknown.
    const Answer* answer(const MOMasterFile& file) const;
    // The same for the file of the ID whose bookmark is as given (read without its object).
    const Answer* answer(const graph::ObjectID& file, const QByteArray& bookmark) const;
    // Checks the master files of the versions (those with one) on the worker.
    void check(const VersionSet& versions);
    void forgetAll();
    // Grows whenever the answers change.
    std::uint64_t generation() const { return m_generation; }
    // A check is queued or running.
    bool isChecking() const { return m_pending > 0; }
    // Waits for the jobs queued so far; their answers arrive with the next main-queue turn.
    void waitForPendingChecks();

signals:
    void changed();

private:
    struct Found {
        graph::ObjectID file;
        Answer answer;
    };
    void deliver(std::vector<Found> found);
    // The table of masters: open addressing by the master's key, each slot holding what a
    // question needs and the index of its record.
    struct Slot {
        std::int64_t key = 0; // 0: an empty slot
        const void* table = nullptr;
        std::uint64_t readAt = 0;
        std::uint32_t record = 0;
        MasterFacts facts;
    };
    const Slot* slotOf(const graph::ObjectID& master, const graph::Context& context) const;
    void record(const graph::ObjectID& master, MasterFile read);
    void resolve(Slot& slot) const;
    std::uint32_t typeIndex(const QString& type);

    std::shared_ptr<dispatch::Queue> m_queue;
    std::shared_ptr<std::atomic<std::uint64_t>> m_latestCheck =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::unordered_map<graph::ObjectID, Answer> m_answers;
    const graph::Context* m_context = nullptr; // the context of every record
    std::uint64_t m_readAt = 0;                // its change count when check() last read
    std::vector<MasterFile> m_records;
    std::vector<Slot> m_slots; // a power of two of them, at most half used
    std::vector<QString> m_typeNames{QString()};
    std::unordered_map<QString, std::uint32_t> m_typeIndexes;
    std::uint64_t m_generation = 0;
    int m_pending = 0;
};

} // namespace nl::browser
