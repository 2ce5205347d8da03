#include "image/fits/FITSFile.h"

#include "platform/DeveloperLog.h"

#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nl::fits {

FITSFile& FITSFile::operator=(FITSFile&& other) noexcept {
    if (this != &other) {
        discard();
        m_file = std::exchange(other.m_file, nullptr);
    }
    return *this;
}

FITSFile FITSFile::openReadOnly(const QString& path, int& status) {
    fitsfile* file = nullptr;
    const QByteArray native = nativePath(path);
    // The disk-file open takes the whole name literally (no extended file-name syntax).
    if (ffdkopn(&file, native.constData(), READONLY, &status) != 0)
        return {};
    return FITSFile(file);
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
    if (!m_file)
        return;
    int closeStatus = 0;
    ffclos(std::exchange(m_file, nullptr), &closeStatus);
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
