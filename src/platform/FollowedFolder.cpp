#include "platform/FollowedFolder.h"

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nl {

namespace {

QString descriptorLink(int fd) {
    return QStringLiteral("/proc/self/fd/%1").arg(fd);
}

} // namespace

FollowedFolder::FollowedFolder(const QString& path)
    : m_given(QDir::isAbsolutePath(path) ? path : QFileInfo(path).absoluteFilePath()), m_path(m_given) {
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Only where the descriptor can be named (a mounted /proc) is the folder followed.
    m_fd = fd;
    m_resolvedAtOpen = resolved();
    if (m_resolvedAtOpen.isEmpty()) {
        ::close(fd);
        m_fd = -1;
    }
}

QString FollowedFolder::resolved() const {
    char target[PATH_MAX];
    const ssize_t length =
        ::readlink(QFile::encodeName(descriptorLink(m_fd)).constData(), target, sizeof target);
    if (length <= 0 || length >= ssize_t(sizeof target) || target[0] != '/')
        return {};
    return QFile::decodeName(QByteArray(target, length));
}

FollowedFolder::~FollowedFolder() {
    if (m_fd >= 0)
        ::close(m_fd);
}

QString FollowedFolder::path() const {
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return m_path;
    const QString found = resolved();
    if (found.isEmpty() || found == m_path)
        return m_path;
    // Where it was opened: the path as given (which may name it through links).
    if (found == m_resolvedAtOpen)
        return m_path = m_given;
    // A deleted folder reads as "<path> (deleted)": only a folder that is still the one held
    // (same device and inode) is taken.
    struct stat held {
    }, named{};
    if (::fstat(m_fd, &held) != 0 || ::stat(QFile::encodeName(found).constData(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return m_path;
    m_path = found;
    return m_path;
}

QString FollowedFolder::heldPath() const {
    if (m_fd < 0)
        return path();
    return descriptorLink(m_fd);
}

} // namespace nl
