#include "document/PackageCopy.h"

#include "document/LibraryPackage.h"
#include "foundation/system/FileCopy.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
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

const char* const logCategory = "PackageCopy";

void logError(const QString& message) {
    devlog::error(devlog::Subsystem::Nightloom, logCategory, message);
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

// Copies a folder tree: folders made, regular files copied, symbolic links made again as links
// (never followed).
Expected<void> copyTree(const QByteArray& source, const QByteArray& target) {
    std::vector<Entry> entries;
    if (!listFolder(source, entries))
        return fail(copyError(QStringLiteral("Cannot read “%1”: %2")
                                  .arg(QFile::decodeName(source), QString::fromLocal8Bit(std::strerror(errno)))));
    if (::mkdir(target.constData(), 0755) != 0 && errno != EEXIST)
        return fail(copyError(QStringLiteral("Cannot create “%1”: %2")
                                  .arg(QFile::decodeName(target), QString::fromLocal8Bit(std::strerror(errno)))));
    for (const Entry& entry : entries) {
        const QByteArray from = source + '/' + entry.name;
        const QByteArray to = target + '/' + entry.name;
        switch (kindOf(from, entry.type)) {
        case DT_DIR:
            if (auto copied = copyTree(from, to); !copied)
                return copied;
            break;
        case DT_REG:
            if (auto copied = foundation::copyRegularFile(QFile::decodeName(from), QFile::decodeName(to)); !copied)
                return copied;
            break;
        case DT_LNK: {
            char buffer[4096];
            const ssize_t n = ::readlink(from.constData(), buffer, sizeof buffer - 1);
            if (n < 0 || ::symlink(QByteArray(buffer, n).constData(), to.constData()) != 0)
                return fail(copyError(QStringLiteral("Cannot copy the link “%1”.").arg(QFile::decodeName(from))));
            break;
        }
        default:
            break;
        }
    }
    return {};
}

// A managed folder copied whole; its first level (the "<first two>" folders) in parallel.
Expected<void> copyManagedFolder(const QString& source, const QString& target, int threads) {
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    std::vector<Entry> entries;
    if (!listFolder(from, entries) || (::mkdir(to.constData(), 0755) != 0 && errno != EEXIST))
        return fail(copyError(QStringLiteral("Cannot copy “%1”: %2")
                                  .arg(source, QString::fromLocal8Bit(std::strerror(errno)))));
    std::mutex mutex;
    std::optional<Error> failure;
    std::atomic<bool> stop{false};
    const std::size_t width = threads > 0 ? std::size_t(threads) : std::min<std::size_t>(dispatch::defaultWidth(), 8);
    dispatch::concurrentPerform(
        entries.size(),
        [&](std::size_t i) {
            if (stop.load())
                return;
            const Entry& entry = entries[i];
            const QByteArray a = from + '/' + entry.name;
            const QByteArray b = to + '/' + entry.name;
            Expected<void> done;
            switch (kindOf(a, entry.type)) {
            case DT_DIR:
                done = copyTree(a, b);
                break;
            case DT_REG:
                done = foundation::copyRegularFile(QFile::decodeName(a), QFile::decodeName(b));
                break;
            default:
                break;
            }
            if (!done) {
                std::lock_guard lock(mutex);
                if (!failure)
                    failure = done.error();
                stop = true;
            }
        },
        width);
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
        QDateTime date = QDateTime::fromString(name.chopped(package::extension.size() + 1), versionDateFormat);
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
        if (auto linked = linkMasters(QFile::encodeName(masters), QFile::encodeName(to.filePath(QStringLiteral("Masters"))),
                                      options);
            !linked)
            return linked;
    for (const QString& folder : {QStringLiteral("Versions"), QStringLiteral("Attachments"), QStringLiteral("Notes")}) {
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
    return options.copyStore(package::storePath(target));
}

Expected<void> copyFile(const QString& from, const QString& to) {
    return foundation::copyRegularFile(from, to);
}

Expected<void> replaceFileByCopy(const QString& path, const std::function<Expected<void>(const QString&)>& change) {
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

Expected<bool> preserveDocumentVersion(const QString& packagePath, const QDateTime& now, const CopyOptions& options,
                                       const VersionsPolicy& policy) {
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
            logError(QStringLiteral("Failed to remove the old document version '%1'").arg(versions[std::size_t(i)].second));
    return true;
}

} // namespace nl::document::packagecopy
