#pragma once

// File-system and digest operations: names not yet taken, removal of empty folders, trimming of
// cache folders, string extended attributes, the digest that identifies a file through its
// bookmark (namespace foundation), and SHA-1 and SHA-256 digests of data and of files
// (namespace hash).
//
// Stateless; every function may be called from any thread. Failures write one line to the
// developer log, never to the console.

#include "platform/Error.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace nl {
class Progress;
}

namespace nl::foundation {

// The given URL when no item exists at its path; else the first "name N.ext" (N = 1, 2, …) in
// the same folder at whose path nothing exists. Only tests existence; nothing is created.
QUrl uniqueURL(const QUrl& url);

// Like uniqueURL, counting from 2.
QUrl uniqueFileURL(const QUrl& url);

// Removes, depth first, every folder below `url` that is or becomes empty, and `url` itself
// when it ends up empty. Hidden files count as content; a link to a folder is not a folder.
// A folder that cannot be removed is logged and skipped; listing or inspecting an entry that
// fails stops the walk with an error.
[[nodiscard]] Expected<void> removeEmptyDirectoriesAtURL(const QUrl& url);

// Removes the least recently accessed visible entries of the folder (whole, folders with their
// contents) until at most `fileLimit` remain and the newest entries that are kept sum to at most
// `sizeLimit` bytes. A negative limit is no limit. Failures are logged.
void manageFolder(const QUrl& folder, std::int64_t fileLimit, std::int64_t sizeLimit);

// String extended attributes. A key without a namespace ("com.quillfern.wcs") is stored in the
// user namespace ("user.com.quillfern.wcs"); a key that names its namespace is used as given.
// Symbolic links are followed. An attribute that is not there fails the read (and the removal)
// with ENODATA underlying the error, logged at debug level only: most files have none.
[[nodiscard]] Expected<QString> stringXAttrForKey(const QString& key, const QUrl& url);
[[nodiscard]] Expected<void> setStringXAttr(const QString& value, const QString& key, const QUrl& url);
[[nodiscard]] Expected<void> removeXAttrForKey(const QString& key, const QUrl& url);
// The name that the three operations above use on this system for a key.
QString xattrName(const QString& key);

// Why the regular file at `path` cannot be read now, in words a person can act on: none when it
// opens for reading; "The file “path” doesn’t exist." when nothing (or no file) is there; "The
// file “path” cannot be read: Permission denied." and the like when it is there but refused.
// Opens the file (and closes it again): the answer is the system's, whoever the process runs as.
[[nodiscard]] std::optional<Error> fileReadError(const QString& path);
// The error fileReadError words for a system error number met reading `path`: ENOENT, ENOTDIR and
// EISDIR (nothing, or no file, is there) as missing (Cocoa 260), any other as refused. The file is
// named as shown (displayName).
Error fileReadFailure(const QString& path, int err);

// The SHA-1 hex text of the file's bookmark (see FileBookmark): identifies the file by volume,
// identity and path, not by its contents. Fails when the URL names no existing local item.
[[nodiscard]] Expected<QString> sha1String(const QUrl& url);

} // namespace nl::foundation

namespace nl::hash {

// The 20-byte SHA-1 digest of the data.
QByteArray sha1Hash(const QByteArray& data);
// The 32-byte SHA-256 digest of the data.
QByteArray sha256Hash(const QByteArray& data);
// The digests as hexString: 40 and 64 characters.
QString sha1String(const QByteArray& data);
QString sha256String(const QByteArray& data);
// Two lower-case hex digits per byte, in byte order; empty for empty data.
QString hexString(const QByteArray& data);

// The same digests of a file's contents, read in pieces rather than whole into memory. A progress
// counts the bytes read of the file's size; cancelling it stops the reading between two pieces
// (4 MiB) and fails with Error::cancelled(), without a log line.
[[nodiscard]] Expected<QString> fileSHA1String(const QString& path,
                                               const std::shared_ptr<Progress>& progress = nullptr);
[[nodiscard]] Expected<QString> fileSHA256String(const QString& path,
                                                 const std::shared_ptr<Progress>& progress = nullptr);

} // namespace nl::hash
