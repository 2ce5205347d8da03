#pragma once

// The badges of a version: the small white symbols the grid and strip draw over a thumbnail.
//
// - modelBadges: what the model alone tells (managed master, calibration master, plate solved,
//   adjusted, weighted, rejected, attachments, locked, stack pick, favourite), at once.
// - BadgeService::extendBadges: the same list with the note and master-file badges appended
//   (note, missing master, modified master). Those read files, so they run on one serial worker,
//   in the order asked; the model values the worker needs are read on the calling (main) thread
//   first (MasterFileFacts), and the list comes back on the main queue.
//
// A stack version gets no missing or modified badge; a version without master gets no managed
// badge. A master file that is there but refused to the user (its permissions, or a folder on its
// way the user may not enter) is no missing master: it gets the modified badge, the warning sign,
// managed or not, and the canvas, the header sheet and the log say why it cannot be read. Otherwise
// a managed master never gets the modified badge.

#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QUrl>

namespace nl {
class BadgeImage;
class LibraryOwner;
class MOVersion;
namespace dispatch {
class Queue;
}
} // namespace nl

namespace nl::browser {

using BadgeList = std::vector<const BadgeImage*>;

BadgeList modelBadges(const MOVersion& version);

// What the master-file checks need of a version's master file, read on the model's thread.
struct MasterFileFacts {
    bool hasFile = false;
    bool managed = false;
    QByteArray bookmark;
    QString packagePath;
    qint64 size = 0;
    QDateTime modified;
    QDateTime created;

    static MasterFileFacts of(const MOVersion& version);
};

// Off the main thread: the file's path now (empty when it does not resolve); whether it can be
// read; whether it is there at all (a file that is there but refused is no missing master, also
// when a folder on its recorded path refuses the user, so that it does not resolve); whether its
// size or dates differ from the stored ones (a file that is missing, or that cannot be looked at,
// counts as modified, as the model's own check does).
QString resolvedPath(const MasterFileFacts& facts);
// The path of a file that is there: the resolved one, or the recorded one where a folder on it
// refuses the user (so that it does not resolve); empty for a missing file.
QString presentPath(const MasterFileFacts& facts);
struct MasterFileState {
    bool available = false;
    bool present = false;
    bool modified = false;
};
MasterFileState masterFileState(const MasterFileFacts& facts);

// `quick` with the note and master-file badges appended, in that order.
BadgeList extendedBadges(BadgeList quick, bool hasNote, bool stackVersion, bool managed,
                         const MasterFileState& file);

class BadgeService : public QObject {
    Q_OBJECT
public:
    explicit BadgeService(std::weak_ptr<LibraryOwner> document, QObject* parent = nullptr);
    ~BadgeService() override;

    // Returns at once; later, on the main queue, `done` gets `quick` with the file and note
    // badges appended. Jobs run one at a time in the order asked; a job runs to its end even when
    // the service is gone, but then delivers nothing. The requests of one turn of the main queue
    // (the cells of one paint) go to the worker as one job on the next turn and are answered
    // together, so that they wake the worker and the main queue once, not once each.
    void extendBadges(BadgeList quick, const std::shared_ptr<MOVersion>& version,
                      std::function<void(BadgeList)> done);

private:
    // A request with what the worker needs of the model, read when it is made.
    struct Request {
        BadgeList quick;
        MasterFileFacts facts;
        QString uuid;
        bool stackVersion = false;
        std::function<void(BadgeList)> done;
    };
    void submitWaiting();

    std::weak_ptr<LibraryOwner> m_document;
    std::shared_ptr<dispatch::Queue> m_queue;
    std::vector<Request> m_waiting;
};

} // namespace nl::browser
