#pragma once

// A FITS file handle of the FITS library that closes itself, and the few helpers every FITS
// class of the image library shares. Internal to the FITS code: it exposes the library's own
// types, so only FITS sources include it.
//
// A handle is owned by one function at a time and used by one thread; different handles may be
// used on different threads (the library is built thread-safe).

#include <fitsio.h>

#include <QByteArray>
#include <QString>

namespace nl::fits {

class FITSFile {
public:
    FITSFile() = default;
    ~FITSFile() { discard(); }
    FITSFile(FITSFile&& other) noexcept : m_file(other.m_file) { other.m_file = nullptr; }
    FITSFile& operator=(FITSFile&& other) noexcept;
    FITSFile(const FITSFile&) = delete;
    FITSFile& operator=(const FITSFile&) = delete;

    // Opens an existing file read-only. The path is taken literally: brackets, parentheses and
    // other characters of the library's extended file-name syntax are part of the name.
    static FITSFile openReadOnly(const QString& path, int& status);
    // Creates a new file at exactly this path; fails when a file of that name exists.
    static FITSFile create(const QString& path, int& status);

    fitsfile* get() const { return m_file; }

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
    explicit FITSFile(fitsfile* file) : m_file(file) {}
    fitsfile* m_file = nullptr;
};

// The library's short text for a status ("could not open the named file").
QString statusText(int status);

// The path as the library receives it: absolute, in the file system's encoding.
QByteArray nativePath(const QString& path);

} // namespace nl::fits
