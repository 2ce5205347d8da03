#pragma once

// Copies of a library package: save as, the migration backup and the preserved document
// versions.
//
// A copy hard-links every regular file below "Masters" (copying it instead where the link fails,
// across file systems for instance), copies "Versions", "Attachments" and "Notes" whole and the
// store through SQLite's online backup, never as files: a store in WAL mode is only whole
// together with its log. Masters are immutable once imported: whatever changes a managed master
// replaces it (see replaceFileByCopy) so a link in a copy keeps the old bytes.
//
// Preserved document versions: with the user default "preserveDocumentVersions" on, a save in
// place first copies the package to "Document Versions/<package name>/<date>.nllibrary" in the
// application data folder, at most one copy an hour, the newest five kept.
//
// Any thread; the caller coordinates access to the package.

#include "platform/Error.h"

#include <chrono>
#include <functional>

#include <QDateTime>
#include <QString>

namespace nl::document::packagecopy {

struct CopyOptions {
    // Makes the hard link `to` of `from`; 0 or an errno value. Null: link(2).
    std::function<int(const QString& from, const QString& to)> link;
    // Writes the store of the copy at the given path (the store file inside "StoreContent").
    // Required.
    std::function<Expected<void>(const QString& targetStorePath)> copyStore;
    // How many threads copy the render folders (0: 16; making many small files waits on the
    // file system rather than on the processor).
    int threads = 0;
};

// Copies the package at `source` into `target` (made, with its parents, when missing). Fails on
// the first file that can be neither linked nor copied; the caller removes a partial target. When
// it succeeds the whole copy has been flushed to disk (one syncfs), so the caller may rename it
// into place.
[[nodiscard]] Expected<void> copyPackage(const QString& source, const QString& target, const CopyOptions& options);

// Copies one regular file: a reflink where the file system offers one, else the bytes; the
// permissions go along. `to` must not exist.
[[nodiscard]] Expected<void> copyFile(const QString& from, const QString& to);

// Replaces a file by a changed copy of itself, so that hard links to it elsewhere keep the old
// bytes: copies it beside itself, lets `change` alter the copy, and renames the copy over it.
[[nodiscard]] Expected<void> replaceFileByCopy(const QString& path,
                                               const std::function<Expected<void>(const QString& copy)>& change);

struct VersionsPolicy {
    QString folder; // empty: "Document Versions" in the application data folder
    std::chrono::seconds minimumInterval{3600};
    int keep = 5;
};

// The folder that holds the preserved versions of a package.
QString documentVersionsFolder(const QString& packagePath, const VersionsPolicy& policy = {});
// Whether a version is due (none yet, or the newest older than the interval).
bool isDocumentVersionDue(const QString& packagePath, const QDateTime& now, const VersionsPolicy& policy = {});
// Copies the package as a new version when one is due, then removes all but the newest `keep`.
// Answers whether a copy was made.
[[nodiscard]] Expected<bool> preserveDocumentVersion(const QString& packagePath, const QDateTime& now,
                                                     const CopyOptions& options, const VersionsPolicy& policy = {});

} // namespace nl::document::packagecopy
