#include "document/PackageCopy.h"

#include "document/LibraryPackage.h"
#include "foundation/system/FileCopy.h"
#include "foundation/system/FileDescriptor.h"
#include "platform/DeveloperLog.h"
#include "platform/Threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimeZone>

namespace nl::document::packagecopy {
namespace {

const char* const packageCopyLogCategory = "PackageCopy";

void logError(const QString& message) {
    devlog::error(devlog::Subsystem::Nightloom, packageCopyLogCategory, message);
}

Error copyError(const QString& message) {
    return Error::cocoa(Error::fileWriteUnknown, message);
}

bool makeFolder(const QString& path) {
    return QDir().mkpath(path);
}

// The entries of a folder (without "." and ".."), with their kinds as the folder lists them.
struct Entry {
    QByteArray name;
    unsigned char type = DT_UNKNOWN;
};

bool listFolder(const QByteArray& path, std::vector<Entry>& entries) {
    DIR* dir = ::opendir(path.constData());
    if (!dir)
        return false;
    while (const dirent* e = ::readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        entries.push_back({QByteArray(e->d_name), e->d_type});
    }
    ::closedir(dir);
    return true;
}

unsigned char kindOf(const QByteArray& path, unsigned char listed) {
    if (listed != DT_UNKNOWN)
        return listed;
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        return DT_UNKNOWN;
    if (S_ISDIR(info.st_mode))
        return DT_DIR;
    if (S_ISREG(info.st_mode))
        return DT_REG;
    if (S_ISLNK(info.st_mode))
        return DT_LNK;
    return DT_UNKNOWN;
}

// Links every regular file below `source` to the same place below `target`, copying where the
// link fails. Other entries (links, devices) are left out.
Expected<void> linkMasters(const QByteArray& source, const QByteArray& target, const CopyOptions& options) {
    std::vector<Entry> entries;
    if (!listFolder(source, entries)) {
        logError(QStringLiteral("Error while traversing package URL '%1': %2")
                     .arg(QFile::decodeName(source), QString::fromLocal8Bit(std::strerror(errno))));
        return fail(copyError(QStringLiteral("Cannot read “%1”.").arg(QFile::decodeName(source))));
    }
    if (::mkdir(target.constData(), 0755) != 0 && errno != EEXIST) {
        logError(QStringLiteral("Error while creating directory '%1'").arg(QFile::decodeName(target)));
        return fail(copyError(QStringLiteral("Cannot create “%1”.").arg(QFile::decodeName(target))));
    }
    for (const Entry& entry : entries) {
        const QByteArray from = source + '/' + entry.name;
        const QByteArray to = target + '/' + entry.name;
        const unsigned char kind = kindOf(from, entry.type);
        if (kind == DT_DIR) {
            if (auto linked = linkMasters(from, to, options); !linked)
                return linked;
            continue;
        }
        if (kind != DT_REG)
            continue;
        const QString fromPath = QFile::decodeName(from);
        const QString toPath = QFile::decodeName(to);
        const int code = options.link ? options.link(fromPath, toPath)
                                      : (::link(from.constData(), to.constData()) == 0 ? 0 : errno);
        if (code == 0)
            continue;
        logError(QStringLiteral("Failed to create hard link from '%1' to '%2' hence copying instead")
                     .arg(fromPath, toPath));
        if (auto copied = foundation::copyRegularFile(fromPath, toPath); !copied) {
            logError(QStringLiteral("Failed to copy '%1' to '%2'").arg(fromPath, toPath));
            return copied;
        }
    }
    return {};
}

// Copies folder trees through folder descriptors: every file is opened and made by its name in
// its folder (no path walks) and copied by foundation's copyFileContents. Regular files keep their
// permissions and user.* attributes; symbolic links are made again (never followed); other
// entries are left out. What was learnt about the target's file system is shared by all threads.
class TreeCopy {
public:
    // Copies the folder `name` of `fromParent` into `toParent` (made when missing).
    Expected<void> copyFolder(int fromParent, const QByteArray& name, int toParent,
                              const QByteArray& fromPath) {
        foundation::FileDescriptor from(
            ::openat(fromParent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (from.get() < 0)
            return failure(QStringLiteral("Cannot read “%1”: %2"), fromPath, errno);
        if (::mkdirat(toParent, name.constData(), 0755) != 0 && errno != EEXIST)
            return failure(QStringLiteral("Cannot create the copy of “%1”: %2"), fromPath, errno);
        foundation::FileDescriptor to(
            ::openat(toParent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (to.get() < 0)
            return failure(QStringLiteral("Cannot create the copy of “%1”: %2"), fromPath, errno);
        return copyContents(from.get(), to.get(), fromPath);
    }

    // Copies everything inside the folder `from` into the folder `to`.
    Expected<void> copyContents(int from, int to, const QByteArray& fromPath) {
        std::vector<Entry> entries;
        if (!listFolderAt(from, entries))
            return failure(QStringLiteral("Cannot read “%1”: %2"), fromPath, errno);
        for (const Entry& entry : entries)
            if (auto done = copyEntry(from, entry, to, fromPath); !done)
                return done;
        return {};
    }

    // Copies one entry of the folder `from` (at fromPath) into the folder `to`.
    Expected<void> copyEntry(int from, const Entry& entry, int to, const QByteArray& fromPath) {
        unsigned char kind = entry.type;
        if (kind == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(from, entry.name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return failure(QStringLiteral("Cannot read “%1”: %2"), fromPath + '/' + entry.name, errno);
            kind = S_ISDIR(info.st_mode)   ? DT_DIR
                   : S_ISREG(info.st_mode) ? DT_REG
                   : S_ISLNK(info.st_mode) ? DT_LNK
                                           : DT_UNKNOWN;
        }
        switch (kind) {
        case DT_DIR:
            return copyFolder(from, entry.name, to, fromPath + '/' + entry.name);
        case DT_REG:
            return copyFile(from, entry.name, to, fromPath);
        case DT_LNK: {
            char buffer[4096];
            const ssize_t n = ::readlinkat(from, entry.name.constData(), buffer, sizeof buffer - 1);
            if (n < 0 || ::symlinkat(QByteArray(buffer, n).constData(), to, entry.name.constData()) != 0)
                return fail(copyError(QStringLiteral("Cannot copy the link “%1”.")
                                          .arg(QFile::decodeName(fromPath + '/' + entry.name))));
            return {};
        }
        default:
            return {};
        }
    }

private:
    // The entries of an open folder, read straight from the kernel (the folder's offset moves).
    static bool listFolderAt(int folder, std::vector<Entry>& entries) {
        alignas(8) char buffer[16384];
        for (;;) {
            const ssize_t n = ::getdents64(folder, buffer, sizeof buffer);
            if (n == 0)
                return true;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
                at += e->d_reclen;
                if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
                    continue;
                entries.push_back({QByteArray(e->d_name), e->d_type});
            }
        }
    }

    static Expected<void> failure(const QString& format, const QByteArray& path, int code) {
        return fail(
            copyError(format.arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(code)))));
    }

    Expected<void> copyFile(int from, const QByteArray& name, int to, const QByteArray& folderPath) {
        foundation::FileDescriptor in(::openat(from, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (in.get() < 0 || ::fstat(in.get(), &info) != 0)
            return failure(QStringLiteral("Cannot read “%1”: %2"), folderPath + '/' + name, errno);
        foundation::FileDescriptor out(
            ::openat(to, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
        if (out.get() < 0)
            return failure(QStringLiteral("Cannot create the copy of “%1”: %2"), folderPath + '/' + name,
                           errno);
        int code = foundation::copyFileContents(in.get(), out.get(), info.st_size, &m_hints);
        if (!code && ::close(out.release()) != 0)
            code = errno;
        if (code) {
            ::unlinkat(to, name.constData(), 0);
            return failure(QStringLiteral("Cannot copy “%1”: %2"), folderPath + '/' + name, code);
        }
        return {};
    }

    foundation::CopyHints m_hints;
};

// A managed folder copied whole; its first level (the "<first two>" folders) in parallel. Making
// files waits on the file system more than on the processor, so more threads than cores help.
Expected<void> copyManagedFolder(const QString& source, const QString& target, int threads) {
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    if (::mkdir(to.constData(), 0755) != 0 && errno != EEXIST)
        return fail(copyError(QStringLiteral("Cannot copy “%1”: %2")
                                  .arg(source, QString::fromLocal8Bit(std::strerror(errno)))));
    foundation::FileDescriptor fromFd(::open(from.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    foundation::FileDescriptor toFd(::open(to.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<Entry> entries;
    if (fromFd.get() < 0 || toFd.get() < 0 || !listFolder(from, entries))
        return fail(copyError(QStringLiteral("Cannot copy “%1”: %2")
                                  .arg(source, QString::fromLocal8Bit(std::strerror(errno)))));
    TreeCopy copier;
    std::mutex mutex;
    std::optional<Error> failure;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < entries.size(); i = next++) {
            if (auto done = copier.copyEntry(fromFd.get(), entries[i], toFd.get(), from); !done) {
                std::lock_guard lock(mutex);
                if (!failure)
                    failure = done.error();
                next = entries.size(); // the others stop at their next entry
            }
        }
    };
    const std::size_t width = std::min(entries.size(), threads > 0 ? std::size_t(threads) : std::size_t(16));
    {
        std::vector<threads::Thread> helpers;
        for (std::size_t i = 1; i < width; ++i)
            helpers.emplace_back(QStringLiteral("PackageCopy"), work);
        work();
    }
    if (failure)
        return fail(*failure);
    return {};
}

QString versionsRoot(const VersionsPolicy& policy) {
    if (!policy.folder.isEmpty())
        return policy.folder;
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("Document Versions"));
}

const QString versionDateFormat = QStringLiteral("yyyy-MM-dd HH.mm.ss");

// The preserved versions, oldest first, with the dates their names give.
std::vector<std::pair<QDateTime, QString>> preservedVersions(const QString& folder) {
    std::vector<std::pair<QDateTime, QString>> versions;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!name.endsWith(u'.' + package::extension))
            continue;
        QDateTime date =
            QDateTime::fromString(name.chopped(package::extension.size() + 1), versionDateFormat);
        if (!date.isValid())
            continue;
        date.setTimeZone(QTimeZone::utc());
        versions.emplace_back(date, dir.filePath(name));
    }
    std::sort(versions.begin(), versions.end());
    return versions;
}

} // namespace

Expected<void> copyPackage(const QString& source, const QString& target, const CopyOptions& options) {
    if (!makeFolder(target)) {
        logError(QStringLiteral("Error while creating directory '%1'").arg(target));
        return fail(copyError(QStringLiteral("Cannot create “%1”.").arg(target)));
    }
    const QDir from(source);
    const QDir to(target);
    const QString masters = from.filePath(QStringLiteral("Masters"));
    if (QFileInfo(masters).isDir())
        if (auto linked = linkMasters(QFile::encodeName(masters),
                                      QFile::encodeName(to.filePath(QStringLiteral("Masters"))), options);
            !linked)
            return linked;
    for (const QString& folder :
         {QStringLiteral("Versions"), QStringLiteral("Attachments"), QStringLiteral("Notes")}) {
        const QString path = from.filePath(folder);
        if (!QFileInfo(path).isDir())
            continue;
        if (auto copied = copyManagedFolder(path, to.filePath(folder), options.threads); !copied) {
            logError(QStringLiteral("Failed to copy '%1' to '%2': %3")
                         .arg(path, to.filePath(folder), copied.error().localizedDescription()));
            return copied;
        }
    }
    const QString storeFolder = to.filePath(package::storeFolder);
    if (!makeFolder(storeFolder))
        return fail(copyError(QStringLiteral("Cannot create “%1”.").arg(storeFolder)));
    if (!options.copyStore)
        return fail(copyError(QStringLiteral("No way to copy the library's store was given.")));
    if (auto stored = options.copyStore(package::storePath(target)); !stored)
        return stored;
    // Callers rename the finished copy into place; before that, all of it must be on disk, or a
    // crash could leave a package that looks complete with empty files. One flush of the file
    // system instead of one per file.
    foundation::FileDescriptor folder(
        ::open(QFile::encodeName(target).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::syncfs(folder.get()) != 0)
        return fail(copyError(QStringLiteral("Cannot write the copy “%1” to disk: %2")
                                  .arg(target, QString::fromLocal8Bit(std::strerror(errno)))));
    return {};
}

Expected<void> copyFile(const QString& from, const QString& to) {
    return foundation::copyRegularFile(from, to);
}

Expected<void> replaceFileByCopy(const QString& path,
                                 const std::function<Expected<void>(const QString&)>& change) {
    return foundation::replaceFileByCopy(path, change);
}

QString documentVersionsFolder(const QString& packagePath, const VersionsPolicy& policy) {
    return QDir(versionsRoot(policy)).filePath(QFileInfo(packagePath).fileName());
}

bool isDocumentVersionDue(const QString& packagePath, const QDateTime& now, const VersionsPolicy& policy) {
    const auto versions = preservedVersions(documentVersionsFolder(packagePath, policy));
    if (versions.empty())
        return true;
    const QDateTime newest = versions.back().first;
    return newest > now || newest.secsTo(now) >= policy.minimumInterval.count();
}

Expected<bool> preserveDocumentVersion(const QString& packagePath, const QDateTime& now,
                                       const CopyOptions& options, const VersionsPolicy& policy) {
    if (!isDocumentVersionDue(packagePath, now, policy))
        return false;
    const QString folder = documentVersionsFolder(packagePath, policy);
    if (!makeFolder(folder))
        return fail(copyError(QStringLiteral("Cannot create “%1”.").arg(folder)));
    const QString name = now.toUTC().toString(versionDateFormat) + u'.' + package::extension;
    const QString target = QDir(folder).filePath(name);
    const QString partial = QDir(folder).filePath(u'.' + name + QStringLiteral(".partial"));
    QDir(partial).removeRecursively();
    auto copied = copyPackage(packagePath, partial, options);
    if (copied && QFileInfo::exists(target))
        copied = fail(copyError(QStringLiteral("An item named “%1” already exists.").arg(name)));
    if (copied)
        copied = package::renameNoReplace(partial, target);
    if (!copied) {
        QDir(partial).removeRecursively();
        return fail(copied.error());
    }
    auto versions = preservedVersions(folder);
    const int surplus = int(versions.size()) - std::max(policy.keep, 1);
    for (int i = 0; i < surplus; ++i)
        if (!QDir(versions[std::size_t(i)].second).removeRecursively())
            logError(QStringLiteral("Failed to remove the old document version '%1'")
                         .arg(versions[std::size_t(i)].second));
    return true;
}

} // namespace nl::document::packagecopy
