#pragma once

// A running watch of one file or folder: reports changes to the item that was opened (its inode),
// not to its path, so a renamed file goes on reporting under its new name and a new file created
// later at the old path is not seen. Events that arrive while the handler is pending or running
// are merged into one later call whose flags are the OR of their bits.
//
// Whoever starts the watch owns the source; cancelling it or dropping the last reference stops
// the watch. Handlers run on the global utility queue, one at a time per source; different sources
// may run in parallel. Every member may be called from any thread, also from the handler.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <QString>

namespace nl {

// The change bits that a watch reports.
enum FileWatchEvent : std::uint64_t {
    FileWatchDelete = 0x01, // the item was deleted
    FileWatchWrite = 0x02,  // a file's contents or a folder's entries changed
    FileWatchExtend = 0x04, // a file grew
    FileWatchAttrib = 0x08, // permissions, owner, times or extended attributes changed
    FileWatchLink = 0x10,   // the item's link count changed
    FileWatchRename = 0x20, // the item was renamed or moved
    FileWatchRevoke = 0x40, // the volume holding the item went away
};
inline constexpr std::uint64_t FileWatchAllEvents = 0x7F;

class FileWatchSource : public std::enable_shared_from_this<FileWatchSource> {
    struct Token {};

public:
    using Handler = std::function<void(const std::shared_ptr<FileWatchSource>& source, std::uint64_t flags,
                                       const QString& path)>;

    // Starts watching the item at the path (links followed). Null when it cannot be watched: it
    // does not exist, cannot be read, or the system's watch limit is reached.
    static std::shared_ptr<FileWatchSource> watch(const QString& path, Handler handler);

    FileWatchSource(Token, QString path);
    ~FileWatchSource();
    FileWatchSource(const FileWatchSource&) = delete;
    FileWatchSource& operator=(const FileWatchSource&) = delete;

    // Stops the watch: no handler call starts afterwards (one already running finishes).
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }

    const QString& path() const { return m_path; }

    struct Watch; // the state shared with the event reader

private:
    QString m_path;
    std::atomic<bool> m_cancelled{false};
    std::shared_ptr<Watch> m_watch;
};

} // namespace nl
