#pragma once

// A bookmark of a local file or folder: the record by which the program later finds an item
// again and tells whether it is still the same one (its path, and the device and inode numbers
// of the item at the time the bookmark was made).
//
// The path is absolute, or relative to a package folder (a file that lies inside the library
// package and moves with it). Flags record how the bookmark was made: read-only (the item is
// only read through it) and minimal (made when a full bookmark could not be). Both are kept for
// the callers; resolution does not depend on them.
//
// Stored data: version 1 (absolute path, no flags) is still read; a bookmark that needs neither
// a relative path nor flags is still written in version 1, so that digests of its data stay the
// same; every other bookmark is written in version 2.
//
// A small value, cheap to copy. Thread-safe as any value.

#include "platform/Error.h"

#include <cstdint>

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace nl {

class FileBookmark {
public:
    enum Flag : std::uint8_t { ReadOnly = 1, Minimal = 2, Relative = 4 };

    FileBookmark() = default;
    FileBookmark(QString path, std::uint64_t device, std::uint64_t inode, std::uint8_t flags = 0)
        : m_path(std::move(path)), m_device(device), m_inode(inode), m_flags(flags) {}

    // The bookmark of the item that the local file URL names now (links followed). Writes nothing
    // to the developer log: the caller reports the failure in its own words.
    [[nodiscard]] static Expected<FileBookmark> make(const QUrl& url);
    // The same with flags (ReadOnly, Minimal); with a non-empty `relativeTo` folder the path is
    // recorded relative to it (and Relative set), even when the item lies outside it.
    [[nodiscard]] static Expected<FileBookmark> make(const QUrl& url, std::uint8_t flags,
                                                     const QString& relativeTo = {});
    // Reads what data() wrote (either version); fails on anything else with one log line.
    [[nodiscard]] static Expected<FileBookmark> fromData(const QByteArray& data);

    // The stored form: always the same bytes for the same record.
    QByteArray data() const;

    // The recorded path: relative to the package when isRelative(), otherwise absolute.
    const QString& path() const { return m_path; }
    std::uint64_t device() const { return m_device; }
    std::uint64_t inode() const { return m_inode; }
    std::uint8_t flags() const { return m_flags; }
    bool isRelative() const { return m_flags & Relative; }
    bool isReadOnly() const { return m_flags & ReadOnly; }
    bool isMinimal() const { return m_flags & Minimal; }

    // The recorded path made absolute: a relative one below `packagePath`.
    QString absolutePath(const QString& packagePath = {}) const;

    // True when an item exists at the (absolute) path and it is the bookmarked one.
    bool isCurrent(const QString& packagePath = {}) const;

    struct Resolution {
        QString path;       // absolute, cleaned
        bool stale = false; // the item found is not the recorded one at the recorded path
    };
    // Finds the item: the same inode at the path is current; another item at the path is
    // resolved but stale; with nothing at the path, the recorded inode in the recorded parent
    // folder (a rename in place) is stale; otherwise a Cocoa "no such file" error.
    [[nodiscard]] Expected<Resolution> resolve(const QString& packagePath = {}) const;

    bool operator==(const FileBookmark&) const = default;

private:
    QString m_path;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    std::uint8_t m_flags = 0;
};

// Access to an item outside the program's own folders. The platform grants it to every process,
// so this does nothing; it stands where such access begins and ends so that the callers keep the
// shape they need where it does matter.
class SecurityScopedAccess {
public:
    explicit SecurityScopedAccess(const QUrl&) {}
    SecurityScopedAccess(const SecurityScopedAccess&) = delete;
    SecurityScopedAccess& operator=(const SecurityScopedAccess&) = delete;
    bool started() const { return false; }
};

} // namespace nl
