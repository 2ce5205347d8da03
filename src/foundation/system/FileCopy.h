#pragma once

// Copying single files the way a library package needs it: a reflink (a copy-on-write clone)
// where the file system offers one, else the bytes through the kernel; the permissions and the
// user's extended attributes go along. And replacing a file by a changed copy of itself, so that
// hard links to the old file (in copies of a library) keep the old bytes and attributes.
//
// Any thread. Failures are errors with the system's message; nothing is left at the target.

#include "platform/Error.h"

#include <functional>

#include <QString>

namespace nl::foundation {

// Copies the regular file `from` to `to`, which must not exist.
[[nodiscard]] Expected<void> copyRegularFile(const QString& from, const QString& to);

// Copies `path` to a hidden file beside it, lets `change` alter the copy, flushes it and renames
// it over `path`. When anything fails the copy is removed and `path` is left as it was.
[[nodiscard]] Expected<void> replaceFileByCopy(const QString& path,
                                               const std::function<Expected<void>(const QString& copy)>& change);

} // namespace nl::foundation
