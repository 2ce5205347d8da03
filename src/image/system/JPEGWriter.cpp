/*
 * Encodes pictures with Qt's JPEG writer and replaces the target file by renaming a finished
 * temporary file over it. Control runs from write() through encode(), which hands 8-bit gray
 * pictures on to withICCProfile() together with a profile assembled byte by byte on first use. The
 * small helpers lay down big-endian numbers, the order in which both ICC profiles and JPEG
 * segments store them. That constant profile is the one thing calls share.
 */
#include "image/system/JPEGWriter.h"

#include "foundation/system/PosixError.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>

namespace nl::jpeg_writer {

namespace {

void appendU32(QByteArray& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((v >> shift) & 0xFF));
}
void appendU16(QByteArray& out, std::uint16_t v) {
    out.append(char(v >> 8));
    out.append(char(v & 0xFF));
}
// Overwrites four bytes that must already exist. It fills in sizes and offsets that are known only
// after later data has been appended.
void setU32(QByteArray& out, qsizetype at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
}
void pad4(QByteArray& out) {
    while (out.size() % 4)
        out.append('\0');
}

// The D50 illuminant in s15.16 fixed point.
constexpr std::uint32_t kD50[3] = {0x0000F6D6, 0x00010000, 0x0000D32D};

// Lays out the 128-byte header, the tag table and then the tag data. With four table entries of 12
// bytes the data starts at 128 + 4 + 48 = 180.
QByteArray makeGrayGamma22Profile() {
    struct Tag {
        const char* signature;
        QByteArray data;
    };
    // The length is given because the literal holds zero bytes, at which a plain C string would
    // end.
    QByteArray desc("desc\0\0\0\0", 8); // textDescriptionType
    const QByteArray name("Gray Gamma 2.2");
    // The count includes the terminating zero: 14 characters give 15.
    appendU32(desc, std::uint32_t(name.size() + 1));
    desc.append(name).append('\0');
    appendU32(desc, 0); // no Unicode description
    appendU32(desc, 0);
    appendU16(desc, 0); // no ScriptCode description
    desc.append(QByteArray(68, '\0'));
    QByteArray white("XYZ \0\0\0\0", 8);
    for (std::uint32_t v : kD50)
        appendU32(white, v);
    QByteArray curve("curv\0\0\0\0", 8);
    // A curve of one entry is read as a gamma exponent, not as a table of samples.
    appendU32(curve, 1);
    appendU16(curve, 0x0233); // 2.2 as u8Fixed8 (2 + 51/256)
    QByteArray copyright("text\0\0\0\0", 8);
    copyright.append("No copyright, use freely").append('\0');
    const Tag tags[] = {{"desc", desc}, {"wtpt", white}, {"kTRC", curve}, {"cprt", copyright}};

    QByteArray profile(128, '\0');
    setU32(profile, 8, 0x02100000);
    profile.replace(12, 4, "mntr");
    profile.replace(16, 4, "GRAY");
    profile.replace(20, 4, "XYZ ");
    const std::uint16_t date[6] = {2024, 1, 1, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        profile[24 + 2 * i] = char(date[i] >> 8);
        profile[25 + 2 * i] = char(date[i] & 0xFF);
    }
    profile.replace(36, 4, "acsp");
    for (int i = 0; i < 3; ++i)
        setU32(profile, 68 + 4 * i, kD50[i]);
    const qsizetype tableAt = profile.size();
    appendU32(profile, std::size(tags));
    profile.append(QByteArray(qsizetype(12 * std::size(tags)), '\0'));
    for (std::size_t i = 0; i < std::size(tags); ++i) {
        // Padding comes before the offset is taken, so tag data starts on a multiple of four while
        // the table keeps the unpadded size. "desc" takes 105 bytes from 180 to 285, so "wtpt"
        // starts at 288.
        pad4(profile);
        const qsizetype entry = tableAt + 4 + qsizetype(12 * i);
        profile.replace(entry, 4, tags[i].signature);
        setU32(profile, entry + 4, std::uint32_t(profile.size()));
        setU32(profile, entry + 8, std::uint32_t(tags[i].data.size()));
        profile.append(tags[i].data);
    }
    pad4(profile);
    // The total, 360 bytes with these tags, is known only after the last padding.
    setU32(profile, 0, std::uint32_t(profile.size()));
    return profile;
}

} // namespace

Expected<QByteArray> encode(const QImage& image, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image))
        return fail(Error::nightloom(Error::previewError, writer.errorString()));
    buffer.close();
    if (image.format() == QImage::Format_Grayscale8)
        bytes = withICCProfile(bytes, grayGamma22Profile());
    return bytes;
}

Expected<void> write(const QImage& image, const QString& path, int quality) {
    // A failed file operation keeps the system's error number beneath, so that a caller can tell
    // a full disk from a picture that cannot be encoded.
    const auto fileFailure = [](const QString& what, int err) {
        Error error =
            Error::nightloom(Error::previewError, what + QStringLiteral(": ") + posixErrorText(err));
        error.setUnderlyingError(posixError(err));
        return error;
    };
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    // mkpath() reports just true or false. Clearing errno first keeps a stale number from an
    // earlier call out of the error; EIO stands in when none was set.
    errno = 0;
    if (!QDir().mkpath(folder)) {
        const int err = errno ? errno : EIO;
        return fail(fileFailure(QStringLiteral("Could not create the folder “%1”").arg(folder), err));
    }
    // Encoding comes before the temporary file is made, so a picture that cannot be encoded leaves
    // the old file untouched and no stray one behind.
    auto bytes = encode(image, quality);
    if (!bytes)
        return fail(bytes.error());
    // A temporary file in the same folder, renamed over the old file once complete. A file lost
    // to a crash reads as missing or invalid.
    QByteArray temporary =
        QFile::encodeName(QDir(folder).filePath(QStringLiteral(".%1.XXXXXX").arg(info.fileName())));
    // mkostemp() replaces the X's in this buffer with the name it chose, which the later unlink
    // and rename rely on.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(fileFailure(QStringLiteral("Could not create a file in “%1”").arg(folder), errno));
    // Takes the error number by value, as close() and unlink() may change errno. Use it only while
    // the descriptor is still open.
    const auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temporary.constData());
        return fail(fileFailure(QStringLiteral("Could not write “%1”").arg(path), err));
    };
    for (qsizetype written = 0; written < bytes->size();) {
        const ssize_t n = ::write(fd, bytes->constData() + written, std::size_t(bytes->size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes no bytes is treated as a full disk; otherwise the loop would never
        // advance.
        if (n <= 0)
            return abandon(n < 0 ? errno : ENOSPC);
        written += n;
    }
    // mkostemp() creates the file for its owner alone. The mode is widened before the rename, so
    // the target never appears with the narrow one.
    if (::fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) != 0)
        return abandon(errno);
    // A late write error can surface here. abandon() is not used, since it would close the
    // descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temporary.constData());
        return fail(fileFailure(QStringLiteral("Could not write “%1”").arg(path), err));
    }
    if (::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const int err = errno;
        ::unlink(temporary.constData());
        return fail(fileFailure(QStringLiteral("Could not write “%1”").arg(path), err));
    }
    return {};
}

// The static is built once, even when several threads make the first call, and the reference stays
// valid afterwards.
const QByteArray& grayGamma22Profile() {
    static const QByteArray profile = makeGrayGamma22Profile();
    return profile;
}

QByteArray withICCProfile(const QByteArray& jpeg, const QByteArray& profile) {
    const QByteArray marker("ICC_PROFILE\0", 12);
    // The segment length counts its own two bytes, the 12-byte identifier with its zero, the two
    // numbering bytes and the profile, but not the FF E2 marker. A 360-byte profile gives 376.
    const qsizetype length = 2 + marker.size() + 2 + profile.size();
    const auto byte = [&](qsizetype i) { return std::uint8_t(jpeg[i]); };
    if (profile.isEmpty() || length > 0xFFFF || jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8)
        return jpeg;
    qsizetype at = 2;
    // After the JFIF segment, where readers look for it.
    if (jpeg.size() >= 6 && byte(2) == 0xFF && byte(3) == 0xE0) {
        // The length counts its own two bytes but not the marker before them, so the segment ends
        // at 4 + length: with the usual 16 the profile goes in at byte 20. A length reaching past
        // the data leaves the JPEG unchanged.
        const qsizetype jfif = (qsizetype(byte(4)) << 8) | byte(5);
        if (4 + jfif > jpeg.size())
            return jpeg;
        at = 4 + jfif;
    }
    QByteArray segment;
    segment.append(char(0xFF)).append(char(0xE2));
    appendU16(segment, std::uint16_t(length));
    segment.append(marker);
    segment.append(char(1)).append(char(1)); // segment 1 of 1
    segment.append(profile);
    QByteArray out = jpeg;
    out.insert(at, segment);
    return out;
}

} // namespace nl::jpeg_writer
