#pragma once

// The 16-byte signature that opens the block-based image files: an 8-character magic (a
// four-letter format name and the version "0100"), the byte length of the XML header that
// follows (unsigned 32-bit little-endian) and a reserved word (unsigned 32-bit little-endian,
// written as 0, read and kept, never checked). KXIFFileSignature and XISFFileSignature are the
// two formats' forms of it.
//
// A small value; any thread may use its own copies.

#include <array>
#include <cstdint>

#include <QByteArray>
#include <QByteArrayView>

namespace nl {

class FileSignature {
public:
    static constexpr std::size_t size = 16;
    // Header lengths of 64 or less are not valid.
    static constexpr std::uint32_t minimumHeaderLength = 65;

    const std::array<char, 8>& magic() const { return m_magic; }
    std::uint32_t headerLength() const { return m_headerLength; }
    void setHeaderLength(std::uint32_t length) { m_headerLength = length; }
    std::uint32_t reserved() const { return m_reserved; }
    void setReserved(std::uint32_t reserved) { m_reserved = reserved; }

    // The 16 encoded bytes: the magic, then the header length and the reserved word, both
    // little-endian.
    QByteArray data() const;

protected:
    // The format name ("KXIF", "XISF") followed by "0100", header length 0, reserved 0.
    explicit FileSignature(const char* name);
    // Fills the fields from the first 16 bytes (as far as there are bytes). With
    // `stopAtZero` the magic ends at a zero byte and the rest of it is zero-filled.
    void assign(QByteArrayView bytes, bool stopAtZero);
    // Checks the name (bytes 0 to 3), the version (bytes 4 to 7) and the header length, in this
    // order, against `name`; the first failed check writes its line to the developer log.
    bool check(const char* name, const char* nameLine, const char* versionLine, const char* lengthLine) const;

private:
    std::array<char, 8> m_magic{};
    std::uint32_t m_headerLength = 0;
    std::uint32_t m_reserved = 0;
};

} // namespace nl
