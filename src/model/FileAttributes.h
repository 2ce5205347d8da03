#pragma once

// File attributes as the library stores them: size, modification time and creation time in whole
// milliseconds (the store keeps dates in milliseconds, so a file's nanosecond times are truncated
// the same way before they are compared). The creation time is null where the file system does
// not record one. Tests may replace the reader.

#include "platform/Error.h"

#include <cstdint>
#include <functional>

#include <QDateTime>
#include <QString>

namespace nl {

struct FileAttributes {
    enum class Type { Regular, Directory, Other };
    std::int64_t size = 0;
    QDateTime modified;
    QDateTime created; // null when the file system has no creation time
    Type type = Type::Other;
    std::uint64_t device = 0; // identity of the item, to check a bookmark without another stat
    std::uint64_t inode = 0;
};

// statx of the path (links followed); errors in the Cocoa domain with the system error beneath.
[[nodiscard]] Expected<FileAttributes> readFileAttributes(const QString& path);

using FileAttributeReader = std::function<Expected<FileAttributes>(const QString& path)>;
// Replaces the reader the model uses (null restores statx); for tests. Not thread-safe.
void setFileAttributeReader(FileAttributeReader reader);
Expected<FileAttributes> modelFileAttributes(const QString& path);

} // namespace nl
