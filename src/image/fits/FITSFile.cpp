#include "image/fits/internal/FITSFile.h"

#include "image/fits/FITSInput.h"
#include "platform/DeveloperLog.h"

#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nl::fits {

// The bytes the library reads: the mapped file, its contents read into memory where it cannot be
// mapped, or its inflated contents. The library keeps the addresses of `address` and `size`.
struct FITSFile::Source {
    QFile file;
    QByteArray copy;
    InflatedBytes inflated;
    void* address = nullptr;
    std::size_t size = 0;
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
    source->file.setFileName(QFile::decodeName(nativePath(path)));
    if (!source->file.open(QIODevice::ReadOnly)) {
        status = FILE_NOT_OPENED;
        return {};
    }
    const qint64 length = source->file.size();
    if (length <= 0)
        return refuse(QStringLiteral("The file is empty."));
    const std::uint8_t* bytes = source->file.map(0, length);
    if (!bytes) {
        source->copy = source->file.readAll();
        if (source->copy.size() != length)
            return refuse(QStringLiteral("The file could not be read whole."));
        bytes = reinterpret_cast<const std::uint8_t*>(source->copy.constData());
    }
    std::size_t size = std::size_t(length);
    if (isGzip(bytes, size)) {
        auto inflated = inflateGzip(bytes, size);
        if (!inflated)
            return refuse(inflated.error().localizedDescription());
        source->inflated = std::move(*inflated);
        bytes = source->inflated.data.get();
        size = source->inflated.size;
    }
    // The caller logs the failure to open.
    if (const auto problem = checkStructure(bytes, size))
        return refuse(*problem);
    source->address = const_cast<std::uint8_t*>(bytes);
    source->size = size;
    fitsfile* file = nullptr;
    // Read-only: the library neither writes nor resizes the memory.
    if (ffomem(&file, "memory", READONLY, &source->address, &source->size, 0, nullptr, &status) != 0)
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

FITSFile FITSFile::create(const QString& path, int& status) {
    fitsfile* file = nullptr;
    const QByteArray native = nativePath(path);
    if (ffdkinit(&file, native.constData(), &status) != 0)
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
    return QFile::encodeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

} // namespace nl::fits
