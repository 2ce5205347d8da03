/*
 * Converts file names between kernel bytes and QString without loss, and opens files by those
 * bytes. decodedName copies valid UTF-8 runs as text and turns each other byte into a lone low
 * surrogate; nativeName reverses this. Both directions depend on the same rule: a unit in the
 * carried range counts as a byte only when no high surrogate precedes it.
 */
#include "foundation/system/NativeNames.h"

#include "foundation/system/FileOperations.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace nl {

namespace {

constexpr char16_t carriedBase = 0xDC00;

// Bytes below 0x80 are valid UTF-8 by themselves, so only 0x80 to 0xFF ever need carrying: 0xE9
// becomes U+DCE9.
bool isCarriedByte(char16_t unit) {
    return unit >= carriedBase + 0x80 && unit <= carriedBase + 0xFF;
}

// The length of the valid UTF-8 sequence at `at`, 0 when none starts there.
qsizetype sequenceLength(const QByteArray& bytes, qsizetype at) {
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    qsizetype length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0x80 to 0xBF only continue a sequence, so
    // none of them may lead.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end is not valid, so its bytes are carried one by one: a final E2
    // 82 becomes U+DCE2 U+DC82.
    if (at + length > bytes.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (qsizetype i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

} // namespace

QString decodedName(const QByteArray& bytes) {
    QString result;
    result.reserve(bytes.size());
    qsizetype at = 0;
    qsizetype runStart = 0;
    const auto flush = [&](qsizetype end) {
        if (end > runStart)
            result += QString::fromUtf8(bytes.constData() + runStart, end - runStart);
    };
    while (at < bytes.size()) {
        const qsizetype length = sequenceLength(bytes, at);
        if (length > 0) {
            at += length;
            continue;
        }
        // Only this one byte is carried and the scan resumes right after it. In "latin\xE9.fits"
        // the E9 asks for two continuation bytes but meets ".", so "latin", U+DCE9 and ".fits" are
        // appended in turn.
        flush(at);
        result += QChar(char16_t(carriedBase + static_cast<unsigned char>(bytes[at])));
        runStart = ++at;
    }
    flush(at);
    return result;
}

QByteArray nativeName(const QString& name) {
    if (!hasForeignBytes(name))
        return QFile::encodeName(name);
    QByteArray result;
    result.reserve(name.size());
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i].unicode();
        // A low surrogate after a high one is half of an ordinary character: U+10080 is D800 DC80,
        // and its second unit must not turn into the byte 0x80.
        const bool afterHigh = i > 0 && name[i - 1].isHighSurrogate();
        if (!isCarriedByte(unit) || afterHigh)
            continue;
        result += name.mid(runStart, i - runStart).toUtf8();
        result += char(unit - carriedBase);
        runStart = i + 1;
    }
    result += name.mid(runStart).toUtf8();
    return result;
}

std::filesystem::path nativePath(const QString& name) {
    return std::filesystem::path(nativeName(name).toStdString());
}

QString decodedPath(const std::filesystem::path& path) {
    return decodedName(QByteArray::fromStdString(path.native()));
}

bool hasForeignBytes(const QString& name) {
    for (qsizetype i = 0; i < name.size(); ++i)
        if (isCarriedByte(name[i].unicode()) && !(i > 0 && name[i - 1].isHighSurrogate()))
            return true;
    return false;
}

QString displayName(const QString& name) {
    if (!hasForeignBytes(name))
        return name;
    QString result = name;
    // Units are replaced one for one, so the length stays the same. The result no longer tells
    // which bytes were there and cannot be used to open the file.
    for (qsizetype i = 0; i < result.size(); ++i)
        if (isCarriedByte(result[i].unicode()) && !(i > 0 && result[i - 1].isHighSurrogate()))
            result[i] = QChar(QChar::ReplacementCharacter);
    return result;
}

Expected<void> openForReading(QFile& file, const QString& path) {
    if (path.isEmpty())
        return fail(foundation::fileReadFailure(path, ENOENT));
    // Not blocking on the open, so that a named pipe put where a file was cannot hang the reader.
    const int fd = ::open(nativeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(foundation::fileReadFailure(path, errno));
    // Checks the descriptor, not the path, so the answer is about the very item that was opened.
    // Whatever is not a regular file is refused with EISDIR; for a regular one the non-blocking
    // flag is cleared again.
    struct stat st {};
    // Keeps the error number apart from errno, which the close below may change.
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EISDIR;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    // On success the QFile owns the descriptor and closes it; on each failure it is closed here.
    if (err == 0 && !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        err = EBADF;
    if (err != 0) {
        ::close(fd);
        return fail(foundation::fileReadFailure(path, err));
    }
    return {};
}

} // namespace nl
