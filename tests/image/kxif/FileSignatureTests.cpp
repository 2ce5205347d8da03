/*
 * Checks decoding, validation and encoding of the 16-byte signatures of KXIF and XISF files: eight
 * bytes of magic, then the header length and a reserved word as little-endian 32-bit numbers. A
 * helper builds signatures with chosen fields, both classes decode them, and the tests compare
 * validity, fields and the lines logged. A capture has to exist before isValid() is called, or the
 * logged line would not be collected.
 */
#include "image/kxif/KXIFFileSignature.h"
#include "image/xisf/XISFFileSignature.h"
#include "platform/DeveloperLog.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <QtEndian>

#include <gtest/gtest.h>

namespace nl {
namespace {

// The zero fill pads a short magic, and the copy stops at eight bytes so that a long one cannot
// run into the length at offset 8.
QByteArray signatureBytes(const char* magic, std::uint32_t length, std::uint32_t reserved = 0) {
    QByteArray bytes(16, '\0');
    memcpy(bytes.data(), magic, qMin<size_t>(8, strlen(magic)));
    qToLittleEndian(length, bytes.data() + 8);
    qToLittleEndian(reserved, bytes.data() + 12);
    return bytes;
}

// Each format accepts a signature exactly when its check writes no line.
struct SignatureCase {
    const char* magic;
    std::uint32_t length;
    const char* kxifLine;
    const char* xisfLine;
};

// An empty string stands for no message at all, so it becomes an empty list and not a list with
// one empty line.
QStringList lines(const char* line) {
    return *line ? QStringList{QString::fromLatin1(line)} : QStringList{};
}

TEST(FileSignature, ChecksNameVersionAndLengthInThatOrder) {
    // The accepted length starts at 65, and 64 is refused. The first four characters decide
    // whether the name or the version is reported, and their case matters.
    const SignatureCase cases[] = {
        {"KXIF0100", 65, "", "Not a monolithic XISF file."},
        {"KXIF0100", 64, "Invalid or corrupted KXIF file.", "Not a monolithic XISF file."},
        {"KXIF0100", 0, "Invalid or corrupted KXIF file.", "Not a monolithic XISF file."},
        {"KXIF0101", 1000, "Not an KXIF version 1.0 file.", "Not a monolithic XISF file."},
        {"XISF0100", 65, "Not a monolithic KXIF file.", ""},
        {"XISF0100", 64, "Not a monolithic KXIF file.", "Invalid or corrupted XISF file."},
        {"XISF0200", 4096, "Not a monolithic KXIF file.", "Not an XISF version 1.0 file."},
        {"kxif0100", 4096, "Not a monolithic KXIF file.", "Not a monolithic XISF file."},
        {"", 4096, "Not a monolithic KXIF file.", "Not a monolithic XISF file."},
    };
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(std::string(c.magic) + " " + std::to_string(c.length));
        const QByteArray bytes = signatureBytes(c.magic, c.length, 7);
        {
            devlog::ScopedCapture capture;
            const auto signature = KXIFFileSignature::initWithData(bytes);
            EXPECT_EQ(signature.isValid(), !*c.kxifLine);
            // The fields are decoded even when the signature is refused.
            EXPECT_EQ(signature.headerLength(), c.length);
            EXPECT_EQ(signature.reserved(), 7u);
            EXPECT_EQ(capture.messages(), lines(c.kxifLine));
        }
        {
            devlog::ScopedCapture capture;
            const auto signature = XISFFileSignature::initWithData(bytes);
            // Decoding XISF can itself fail; 16 bytes are enough for it to succeed, and validity
            // is a separate question.
            ASSERT_OK(signature);
            EXPECT_EQ(signature->isValid(), !*c.xisfLine);
            EXPECT_EQ(capture.messages(), lines(c.xisfLine));
        }
    }
}

TEST(FileSignature, EncodesMagicLengthAndReservedWordLittleEndian) {
    // 1000 is 0x3E8, so the length is stored as E8 03 00 00. The explicit size keeps the zero
    // bytes of the literal.
    EXPECT_EQ(KXIFFileSignature(1000).data(), QByteArray("KXIF0100\xE8\x03\x00\x00\x00\x00\x00\x00", 16));
    XISFFileSignature xisf(0x01020304);
    xisf.setReserved(5);
    EXPECT_EQ(xisf.data(), QByteArray("XISF0100\x04\x03\x02\x01\x05\x00\x00\x00", 16));

    // A decoded signature encodes back to the same bytes.
    const QByteArray bytes = signatureBytes("KXIF0100", 123456, 99);
    EXPECT_EQ(KXIFFileSignature::initWithData(bytes).data(), bytes);
}

TEST(FileSignature, ShortInputIsRefusedOrInvalid) {
    // KXIF never fails to decode; what is there is taken, the rest stays zero.
    EXPECT_EQ(KXIFFileSignature::initWithData(QByteArray()).headerLength(), 0u);
    // Only the lowest length byte is there: 0x41 gives 65.
    EXPECT_EQ(KXIFFileSignature::initWithData(QByteArray("KXIF0100\x41", 9)).headerLength(), 65u);
    devlog::ScopedCapture capture;
    EXPECT_FALSE(KXIFFileSignature::initWithData(QByteArray("KX\0F0100", 8)).isValid());

    // The magic and the length are complete, but one byte of the reserved word is missing, which
    // is enough for XISF to refuse.
    const auto xisf = XISFFileSignature::initWithData(QByteArray("XISF0100\x00\x10\x00\x00\x00\x00\x00", 15));
    ASSERT_FALSE(xisf.has_value());
    EXPECT_EQ(xisf.error().code(), Error::fileReadCorruptFile);
    EXPECT_EQ(xisf.error().localizedDescription(), QStringLiteral("Invalid XISF header"));
}

} // namespace
} // namespace nl
