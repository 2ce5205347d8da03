#pragma once

// Unpacking of a downloaded catalog archive: a zip archive that holds exactly one file.
//
// The entry is streamed, never held whole in memory, into a temporary file beside the target
// while its SHA-1 digest is computed; the caller compares the digest and only then commits the
// staged file, which renames it over the target. A staged file that is not committed leaves
// nothing behind. Archives with more than one entry, or an entry larger than 4 GiB - 1 (the
// limit of the format's 32-bit sizes), are refused before anything is written.
//
// Stateless; any thread may call it.

#include "platform/Error.h"

#include <cstdint>
#include <functional>
#include <memory>

#include <QString>

class QSaveFile;

namespace nl {

class CatalogArchive {
public:
    static constexpr std::uint64_t maximumEntrySize = 0xFFFFFFFFull;

    // The unpacked entry, not yet in place.
    class StagedFile {
    public:
        StagedFile(std::unique_ptr<QSaveFile> file, QString sha1, std::uint64_t size);
        StagedFile(StagedFile&&) noexcept;
        StagedFile& operator=(StagedFile&&) noexcept;
        ~StagedFile(); // discards an uncommitted file

        // The lower-case hexadecimal SHA-1 digest of the unpacked bytes.
        const QString& sha1() const { return m_sha1; }
        std::uint64_t size() const { return m_size; }
        // Renames the staged file over the target.
        [[nodiscard]] Expected<void> commit();

    private:
        std::unique_ptr<QSaveFile> m_file;
        QString m_sha1;
        std::uint64_t m_size = 0;
    };

    // Unpacks the single entry of the archive towards `targetPath`. `cancelled`, when given, is
    // asked between pieces; a true answer ends with the cancellation error. A damaged or refused
    // archive is the Cocoa error 259; a file that cannot be written, 512.
    [[nodiscard]] static Expected<StagedFile> unpack(const QString& archivePath, const QString& targetPath,
                                                     const std::function<bool()>& cancelled = {});
};

} // namespace nl
