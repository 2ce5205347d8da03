#include "foundation/system/NativeNames.h"

#include "foundation/system/PosixError.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include <QDir>
#include <QFile>

namespace nl {

namespace {

constexpr char16_t carriedBase = 0xDC00;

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
    for (qsizetype i = 0; i < result.size(); ++i)
        if (isCarriedByte(result[i].unicode()) && !(i > 0 && result[i - 1].isHighSurrogate()))
            result[i] = QChar(QChar::ReplacementCharacter);
    return result;
}

Expected<std::unique_ptr<ReadableAlias>> ReadableAlias::make(const QString& path) {
    std::unique_ptr<ReadableAlias> alias(new ReadableAlias);
    if (!hasForeignBytes(path)) {
        alias->m_path = path;
        return alias;
    }
    QByteArray folder = QFile::encodeName(QDir::tempPath()) + "/nightloom-alias-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        const int err = errno;
        return fail(fileError(
            Error::fileWriteUnknown,
            QStringLiteral("A folder for reading “%1” cannot be made.").arg(displayName(path)), err));
    }
    alias->m_folder = QFile::decodeName(folder);
    const int slash = int(path.lastIndexOf(QLatin1Char('/')));
    alias->m_path = alias->m_folder + QLatin1Char('/') + displayName(path.mid(slash + 1));
    if (::symlink(nativeName(path).constData(), QFile::encodeName(alias->m_path).constData()) != 0) {
        const int err = errno;
        return fail(fileError(Error::fileWriteUnknown,
                              QStringLiteral("“%1” cannot be reached for reading.").arg(displayName(path)),
                              err));
    }
    return alias;
}

ReadableAlias::~ReadableAlias() {
    if (m_folder.isEmpty())
        return;
    ::unlink(QFile::encodeName(m_path).constData());
    ::rmdir(QFile::encodeName(m_folder).constData());
}

} // namespace nl
