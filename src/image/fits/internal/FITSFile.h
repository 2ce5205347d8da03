#pragma once

// A FITS file handle of the FITS library that closes itself, and the few helpers every FITS
// class of the image library shares. Internal to the FITS code: it exposes the library's own
// types, so only FITS sources include it.
//
// A handle is owned by one function at a time and used by one thread; different handles may be
// used on different threads (the library is built thread-safe).

#include <cstddef>
#include <cstdint>
#include <fitsio.h>
#include <memory>

#include <QByteArray>
#include <QString>

namespace nl::fits {

class FITSFile {
public:
    FITSFile() = default;
    ~FITSFile() { discard(); }
    FITSFile(FITSFile&& other) noexcept : m_file(other.m_file), m_source(std::move(other.m_source)) {
        other.m_file = nullptr;
    }
    FITSFile& operator=(FITSFile&& other) noexcept;
    FITSFile(const FITSFile&) = delete;
    FITSFile& operator=(const FITSFile&) = delete;

    // Opens an existing file read-only. The path is taken literally: brackets, parentheses and
    // other characters of the library's extended file-name syntax are part of the name. The file
    // is mapped (a gzip-compressed file inflated), followed by zeros up to a whole 2880-byte
    // record (the library reads whole records) and checked (FITSInput.h) before the library
    // opens the bytes from memory. The file is opened by the bytes of its name (nativeName). A
    // file that cannot be opened (missing, refused) or is refused by the check fails with
    // `refusal` set to the reason and the status FILE_NOT_OPENED; a library failure leaves
    // `refusal` empty.
    static FITSFile openReadOnly(const QString& path, int& status, QString* refusal = nullptr);
    // Creates a new file at exactly this path; fails when a file of that name exists.
    static FITSFile create(const QString& path, int& status);

    fitsfile* get() const { return m_file; }

    // The FITS bytes the library reads (the inflated bytes of a compressed file); valid while the
    // file is open, empty for a file that was created.
    const std::uint8_t* bytes() const;
    std::size_t byteCount() const;

    // True when the FITS bytes are the file's own (not inflated from a gzip-compressed file), so
    // that readFileBytes() can give them.
    bool readsFromFile() const;
    // Copies `length` of the FITS bytes from `offset` on into `into`, read from the file itself
    // rather than through the memory the library reads: for bulk data, copying the system's
    // cached pages costs a fraction of first touches of a mapping of them. Any thread, several at
    // once. False when the bytes are not the file's own, lie beyond its length or the read fails
    // or comes short (the file was cut after it was opened); the memory given may then hold part
    // of the bytes.
    bool readFileBytes(std::uint64_t offset, std::size_t length, std::uint8_t* into) const;

    // The number of HDUs, and a move to HDU n (counted from 1). Each failure writes its line to
    // the developer log, naming the path.
    bool hduCount(const QString& path, int& count, int& status);
    bool moveToHDU(int hdu, const QString& path, int& status);
    explicit operator bool() const { return m_file != nullptr; }

    // Closes the file, adding the library's status of closing to the running status (a
    // nonzero running status is kept, but closing is still attempted).
    void close(int& status);
    // Closes the file and forgets any status of closing.
    void discard();

private:
    struct Source;
    explicit FITSFile(fitsfile* file) : m_file(file) {}
    fitsfile* m_file = nullptr;
    std::shared_ptr<Source> m_source; // outlives m_file
};

// The library's short text for a status ("could not open the named file").
QString statusText(int status);

// The path as the library receives it: absolute, as the bytes of its name (nativeName).
QByteArray nativePath(const QString& path);

} // namespace nl::fits
