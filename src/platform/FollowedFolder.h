#pragma once

// A folder followed through renames and moves while it is open: the folder is held by a path-only
// descriptor from the moment it is opened, and its path is read again from the descriptor when
// asked, so files inside it that are written, sealed or removed by name reach the folder where it
// lies now, not the place it left. Where the descriptor cannot be made (no such folder, no /proc),
// the path given at opening stands.
//
// Threads: any; the last path found is kept under a mutex.

#include <mutex>

#include <QString>

namespace nl {

class FollowedFolder {
public:
    explicit FollowedFolder(const QString& path);
    ~FollowedFolder();
    FollowedFolder(const FollowedFolder&) = delete;
    FollowedFolder& operator=(const FollowedFolder&) = delete;

    // Whether the folder is held (else path() is only the path given).
    bool isHeld() const { return m_fd >= 0; }
    // The folder's absolute path now; the last one found when the folder was deleted.
    QString path() const;
    // A name of the folder that stays valid through moves for as long as this object lives
    // ("/proc/self/fd/N"), for files that must be found again by name wherever the folder goes
    // (a lock file); the path given when the folder is not held.
    QString heldPath() const;

private:
    // The folder's path as the descriptor names it now; empty when it cannot be read.
    QString resolved() const;

    int m_fd = -1;
    QString m_given;
    QString m_resolvedAtOpen;
    mutable std::mutex m_mutex;
    mutable QString m_path;
};

} // namespace nl
