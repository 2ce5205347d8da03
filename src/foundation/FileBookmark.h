#pragma once

// A bookmark of a local file or folder: the record by which the program later finds an item
// outside the library again and tells whether it is still the same one (its path, and the
// device and inode numbers of the item at the time the bookmark was made).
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
    FileBookmark() = default;
    FileBookmark(QString path, std::uint64_t device, std::uint64_t inode)
        : m_path(std::move(path)), m_device(device), m_inode(inode) {}

    // The bookmark of the item that the local file URL names now (links followed). Writes nothing
    // to the developer log: the caller reports the failure in its own words.
    [[nodiscard]] static Expected<FileBookmark> make(const QUrl& url);
    // Reads what data() wrote; fails on anything else.
    [[nodiscard]] static Expected<FileBookmark> fromData(const QByteArray& data);

    // The stored form: always the same bytes for the same record.
    QByteArray data() const;

    const QString& path() const { return m_path; }
    std::uint64_t device() const { return m_device; }
    std::uint64_t inode() const { return m_inode; }

    // True when an item exists at the path and it is the bookmarked one.
    bool isCurrent() const;

    bool operator==(const FileBookmark&) const = default;

private:
    QString m_path;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
};

} // namespace nl
