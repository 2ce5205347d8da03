#pragma once

// Copying single files the way a library package needs it: a reflink (a copy-on-write clone)
// where the file system offers one, else the bytes through the kernel; the permissions and the
// user's extended attributes go along. And replacing a file by a changed copy of itself, so that
// hard links to the old file (in copies of a library) keep the old bytes and attributes.
//
// Any thread. Failures are errors with the system's message; nothing is left at the target.

#include "platform/Error.h"

#include <atomic>
#include <functional>

#include <sys/types.h>

#include <QString>

namespace nl::foundation {

// What a run of copies has learnt about the target's file system: once it refuses reflinks or
// copy_file_range, the later copies of the run go straight to the next way. Any thread.
struct CopyHints {
    std::atomic<bool> noClone{false};
    std::atomic<bool> noRange{false};
};

// Copies the `size` bytes of the open file `in` to the open, empty file `out`, then the user's
// extended attributes. Files up to 256 KiB go through one read and one write; larger ones through
// a reflink, copy_file_range or read and write, whichever the file system takes (`hints`, when
// given, remembers refusals across calls). Returns 0, or the errno of the failure; `out` is then
// left partly written for the caller to remove.
[[nodiscard]] int copyFileContents(int in, int out, off_t size, CopyHints* hints = nullptr);

// Copies the regular file `from` to `to`, which must not exist.
[[nodiscard]] Expected<void> copyRegularFile(const QString& from, const QString& to);

// Copies `path` to a hidden file beside it, lets `change` alter the copy, flushes it and renames
// it over `path`. When anything fails the copy is removed and `path` is left as it was.
[[nodiscard]] Expected<void> replaceFileByCopy(const QString& path,
                                               const std::function<Expected<void>(const QString& copy)>& change);

} // namespace nl::foundation
