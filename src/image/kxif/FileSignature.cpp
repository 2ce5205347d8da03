/*
 * Converts between the signature's fields and its 16 bytes: assign() decodes, data() encodes at
 * the same offsets, and check() judges the decoded fields. Decoding never fails, even on short
 * input, so validity is known only after check().
 */
#include "image/kxif/FileSignature.h"

#include "platform/DeveloperLog.h"

#include <cstring>

#include <QtEndian>

namespace nl {

FileSignature::FileSignature(const char* name) {
    std::memcpy(m_magic.data(), name, 4);
    std::memcpy(m_magic.data() + 4, "0100", 4);
}

void FileSignature::assign(QByteArrayView bytes, bool stopAtZero) {
    // Empty input keeps the current fields instead of clearing them.
    if (bytes.isEmpty())
        return;
    m_magic.fill(0);
    for (qsizetype i = 0; i < 8 && i < bytes.size(); ++i) {
        if (stopAtZero && bytes[i] == 0)
            break;
        m_magic[std::size_t(i)] = bytes[i];
    }
    unsigned char word[4] = {};
    // Bytes beyond the input count as zero. Ten bytes ending in 2C 01 give a header length of 300
    // and a reserved word of 0. Clearing the shared buffer each time keeps the first word's bytes
    // out of the second.
    auto readWord = [&](qsizetype offset) {
        std::memset(word, 0, sizeof word);
        for (qsizetype i = 0; i < 4 && offset + i < bytes.size(); ++i)
            word[i] = static_cast<unsigned char>(bytes[offset + i]);
        return qFromLittleEndian<std::uint32_t>(word);
    };
    m_headerLength = readWord(8);
    m_reserved = readWord(12);
}

bool FileSignature::check(const char* name, const char* nameLine, const char* versionLine,
                          const char* lengthLine) const {
    if (std::memcmp(m_magic.data(), name, 4) != 0) {
        devlog::error(QString::fromLatin1(nameLine));
        return false;
    }
    if (std::memcmp(m_magic.data() + 4, "0100", 4) != 0) {
        devlog::error(QString::fromLatin1(versionLine));
        return false;
    }
    // A length of 64 fails here and 65 passes.
    if (m_headerLength < minimumHeaderLength) {
        devlog::error(QString::fromLatin1(lengthLine));
        return false;
    }
    return true;
}

QByteArray FileSignature::data() const {
    QByteArray bytes(qsizetype(size), '\0');
    std::memcpy(bytes.data(), m_magic.data(), 8);
    qToLittleEndian<std::uint32_t>(m_headerLength, bytes.data() + 8);
    qToLittleEndian<std::uint32_t>(m_reserved, bytes.data() + 12);
    return bytes;
}

} // namespace nl
