#include "image/fits/internal/FITSFile.h"

#include "foundation/system/NativeNames.h"
#include "image/fits/FITSInput.h"
#include "platform/DeveloperLog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nl::fits {

namespace {

constexpr std::size_t recordBytes = 2880;

std::size_t wholeRecords(std::size_t size) {
    return (size + recordBytes - 1) / recordBytes * recordBytes;
}

// CFITSIO sets itself up (driver table, its locks) on the first open, and every open checks
// whether that has happened with a plain read of a flag that the setting-up thread writes under a
// lock: two threads opening their first files at once race on that flag and the driver table.
// Setting it up once behind a local static orders that work before every open of ours. Returns
// the library's status (0 when it is ready).
int setUpLibrary() {
    static const int status = fits_init_cfitsio();
    return status;
}

// False, with the library's status in `status`, when it could not be set up.
bool libraryReady(int& status) {
    if (const int setUp = setUpLibrary(); setUp != 0) {
        status = setUp;
        return false;
    }
    return true;
}

// A file mapped read-only into a region of whole records: past the file's last page the region
// holds zeros.
struct PaddedMapping {
    void* address = nullptr;
    std::size_t length = 0;
    PaddedMapping() = default;
    PaddedMapping(const PaddedMapping&) = delete;
    PaddedMapping& operator=(const PaddedMapping&) = delete;
    ~PaddedMapping() {
        if (address)
            munmap(address, length);
    }
    bool map(int descriptor, std::size_t size) {
        length = wholeRecords(size);
        void* region = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED)
            return false;
        if (mmap(region, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, descriptor, 0) != region) {
            munmap(region, length);
            return false;
        }
        address = region;
        return true;
    }
};

} // namespace

// The bytes the library reads: the mapped file, its contents read into memory where it cannot be
// mapped, or its inflated contents. The library keeps the addresses of `address` and `size`.
//
// The library reads a file in whole records of 2880 bytes, the last one too, whatever the size it
// was given: the bytes of a file whose length is not a multiple of that (a file cut short, or
// written without its last block's padding) are therefore always followed by zeros up to the end
// of the record, so that the library never reads past them.
struct FITSFile::Source {
    QFile file;
    QByteArray copy;
    PaddedMapping padded;
    InflatedBytes inflated;
    void* address = nullptr;
    std::size_t size = 0;
    // The open file, for readFileBytes(); -1 when the bytes are inflated ones.
    int descriptor = -1;
};

FITSFile& FITSFile::operator=(FITSFile&& other) noexcept {
    if (this != &other) {
        discard();
        m_file = std::exchange(other.m_file, nullptr);
        m_source = std::move(other.m_source);
    }
    return *this;
}

FITSFile FITSFile::openReadOnly(const QString& path, int& status, QString* refusal) {
    const auto refuse = [&](const QString& reason) {
        if (refusal)
            *refusal = reason;
        if (status == 0)
            status = FILE_NOT_OPENED;
        return FITSFile();
    };
    if (status != 0)
        return {};
    auto source = std::make_shared<Source>();
    if (auto opened = openForReading(source->file, path); !opened)
        return refuse(opened.error().localizedDescription());
    const qint64 length = source->file.size();
    if (length <= 0)
        return refuse(QStringLiteral("The file is empty."));
    std::size_t size = std::size_t(length);
    const std::uint8_t* bytes = nullptr;
    if (size % recordBytes == 0)
        bytes = source->file.map(0, length);
    else if (source->padded.map(source->file.handle(), size))
        bytes = static_cast<const std::uint8_t*>(source->padded.address);
    if (!bytes) {
        source->copy = source->file.read(length);
        if (source->copy.size() != length)
            return refuse(QStringLiteral("The file could not be read whole."));
        source->copy.append(QByteArray(qsizetype(wholeRecords(size) - size), '\0'));
        bytes = reinterpret_cast<const std::uint8_t*>(source->copy.constData());
    }
    if (isGzip(bytes, size)) {
        auto inflated = inflateGzip(bytes, size);
        if (!inflated)
            return refuse(inflated.error().localizedDescription());
        source->inflated = std::move(*inflated);
        size = source->inflated.size;
        if (size % recordBytes != 0) {
            void* grown = std::realloc(source->inflated.data.get(), wholeRecords(size));
            if (!grown)
                return refuse(QStringLiteral("There is not enough memory to read the FITS file."));
            (void)source->inflated.data.release();
            source->inflated.data.reset(static_cast<std::uint8_t*>(grown));
            std::memset(source->inflated.data.get() + size, 0, wholeRecords(size) - size);
        }
        bytes = source->inflated.data.get();
    } else {
        source->descriptor = source->file.handle();
    }
    // The caller logs the failure to open.
    if (const auto problem = checkStructure(bytes, size))
        return refuse(*problem);
    source->address = const_cast<std::uint8_t*>(bytes);
    source->size = size;
    fitsfile* file = nullptr;
    // Read-only: the library neither writes nor resizes the memory.
    if (!libraryReady(status) ||
        ffomem(&file, "memory", READONLY, &source->address, &source->size, 0, nullptr, &status) != 0)
        return {};
    FITSFile opened(file);
    opened.m_source = std::move(source);
    return opened;
}

const std::uint8_t* FITSFile::bytes() const {
    return m_source ? static_cast<const std::uint8_t*>(m_source->address) : nullptr;
}

std::size_t FITSFile::byteCount() const {
    return m_source ? m_source->size : 0;
}

bool FITSFile::readsFromFile() const {
    return m_source && m_source->descriptor >= 0;
}

bool FITSFile::readFileBytes(std::uint64_t offset, std::size_t length, std::uint8_t* into) const {
    if (!readsFromFile() || offset > m_source->size || length > m_source->size - offset)
        return false;
    while (length > 0) {
        const ssize_t got = ::pread(m_source->descriptor, into, length, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into += got;
        offset += std::uint64_t(got);
        length -= std::size_t(got);
    }
    return true;
}

FITSFile FITSFile::create(const QString& path, int& status) {
    fitsfile* file = nullptr;
    const QByteArray native = nativePath(path);
    if (!libraryReady(status) || ffdkinit(&file, native.constData(), &status) != 0)
        return {};
    return FITSFile(file);
}

bool FITSFile::hduCount(const QString& path, int& count, int& status) {
    count = 0;
    if (ffthdu(m_file, &count, &status) != 0) {
        devlog::error(
            QStringLiteral("Error while obtaining HDU count of FITS file '%1' (%2)").arg(path).arg(status));
        return false;
    }
    return true;
}

bool FITSFile::moveToHDU(int hdu, const QString& path, int& status) {
    if (ffmahd(m_file, hdu, nullptr, &status) != 0) {
        devlog::error(QStringLiteral("Error while moving to HDU %1 of FITS file '%2' (%3)")
                          .arg(hdu)
                          .arg(path)
                          .arg(status));
        return false;
    }
    return true;
}

void FITSFile::close(int& status) {
    if (!m_file) {
        m_source.reset();
        return;
    }
    int closeStatus = 0;
    ffclos(std::exchange(m_file, nullptr), &closeStatus);
    m_source.reset();
    if (status == 0)
        status = closeStatus;
}

void FITSFile::discard() {
    int ignored = 0;
    close(ignored);
}

QString statusText(int status) {
    char text[FLEN_STATUS] = {};
    ffgerr(status, text);
    return QString::fromLatin1(text).trimmed();
}

QByteArray nativePath(const QString& path) {
    // An absolute path starts with '/', so the library never takes a leading character of the
    // name ('!', '-', a URL scheme) for something else.
    return nativeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

} // namespace nl::fits
