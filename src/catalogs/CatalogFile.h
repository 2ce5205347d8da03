#pragma once

// CatalogFile: the one open read descriptor of a catalog container file, kept for the life of the
// container and of every catalog read from it. Reads are positioned (pread), share no file offset
// and need no lock, so any number of threads may read one file at once.
//
// Owned jointly (shared_ptr) by the container and its catalogs; thread-safe after opening.

#include "platform/Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <QString>

namespace nl {

class CatalogFile {
public:
    // Opens the file for reading and learns its size.
    [[nodiscard]] static Expected<std::shared_ptr<CatalogFile>> open(const QString& path);
    ~CatalogFile();
    CatalogFile(const CatalogFile&) = delete;
    CatalogFile& operator=(const CatalogFile&) = delete;

    const QString& path() const { return m_path; }
    // The size when the file was opened.
    std::uint64_t size() const { return m_size; }

    // Reads up to buffer.size() bytes at `offset`; fewer near the end of the file. Fails only
    // when the system read fails.
    [[nodiscard]] Expected<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
    // Reads exactly buffer.size() bytes at `offset`; a short read is a corrupt-file error (259)
    // naming the offset.
    [[nodiscard]] Expected<void> readExactly(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

    // The corrupt-file error (259) of this file with a reason, written to the developer log.
    Error corruptError(const QString& reason) const;

private:
    CatalogFile(QString path, int descriptor, std::uint64_t size)
        : m_path(std::move(path)), m_descriptor(descriptor), m_size(size) {}

    QString m_path;
    int m_descriptor = -1;
    std::uint64_t m_size = 0;
};

} // namespace nl
