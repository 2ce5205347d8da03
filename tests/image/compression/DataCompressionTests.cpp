// One-shot compression of whole buffers: zlib and gzip streams and the buffer codecs.

#include "image/compression/DataCompression.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <random>

#include <gtest/gtest.h>

namespace nl::hash {
namespace {

QByteArray sample(qsizetype size) {
    QByteArray data(size, Qt::Uninitialized);
    std::mt19937 random(4);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>(i % 97 < 60 ? i % 13 : static_cast<int>(random() % 256));
    return data;
}

TEST(DataCompression, InflatersReadTheFramingTheyPromise) {
    const QByteArray data = sample(100000);
    const QByteArray zlib = zlibDeflate(data).value();
    const QByteArray gzip = gzipDeflate(data).value();
    EXPECT_LT(zlib.size(), data.size());
    EXPECT_NE(zlib, gzip);

    EXPECT_EQ(zlibInflate(zlib), data);
    EXPECT_EQ(gzipInflate(zlib), data);
    EXPECT_EQ(gzipInflate(gzip), data);
    devlog::ScopedCapture capture;
    EXPECT_FALSE(zlibInflate(gzip));
    // A stream cut short by one byte is not a stream.
    EXPECT_FALSE(zlibInflate(zlib.first(zlib.size() - 1)));
    EXPECT_FALSE(gzipInflate(zlib.first(zlib.size() - 1)));
    EXPECT_FALSE(gzipInflate(gzip.first(gzip.size() - 1)));
    EXPECT_FALSE(capture.messages().isEmpty());
}

TEST(DataCompression, EmptyBuffersStayEmptyAndLargeExpansionsWork) {
    EXPECT_EQ(zlibDeflate(QByteArray()), QByteArray());
    EXPECT_EQ(gzipDeflate(QByteArray()), QByteArray());
    EXPECT_EQ(zlibInflate(QByteArray()), QByteArray());
    EXPECT_EQ(gzipInflate(QByteArray()), QByteArray());

    // A thousandfold expansion: the output grows far beyond its first guess.
    const QByteArray zeros(16 << 20, '\0');
    const QByteArray packed = zlibDeflate(zeros).value();
    EXPECT_LT(packed.size() * 500, zeros.size());
    EXPECT_EQ(gzipInflate(packed), zeros);
}

TEST(DataCompression, BufferCodecsDecodeOnlyToTheExpectedLength) {
    const QByteArray data = sample(60000);
    for (std::int32_t algorithm :
         {CompressionAlgorithmLZFSE, CompressionAlgorithmZLIB, CompressionAlgorithmLZ4Raw}) {
        SCOPED_TRACE(algorithm);
        const auto packed = compress(data, algorithm);
        ASSERT_TRUE(packed);
        EXPECT_LT(packed->size(), data.size());
        EXPECT_EQ(decompress(*packed, algorithm, static_cast<std::uint64_t>(data.size())), data);
        devlog::ScopedCapture capture;
        EXPECT_FALSE(decompress(*packed, algorithm, static_cast<std::uint64_t>(data.size() - 1)));
        EXPECT_FALSE(decompress(*packed, algorithm, static_cast<std::uint64_t>(data.size() + 1)));
    }

    devlog::ScopedCapture capture;
    // Empty data is the empty result only when nothing is expected, never a short success.
    for (std::int32_t algorithm :
         {CompressionAlgorithmLZFSE, CompressionAlgorithmZLIB, CompressionAlgorithmLZ4Raw}) {
        EXPECT_EQ(decompress(QByteArray(), algorithm, 0), QByteArray());
        EXPECT_FALSE(decompress(QByteArray(), algorithm, 100));
    }
    EXPECT_FALSE(compress(data, 0x306)); // an algorithm this program does not carry
    EXPECT_FALSE(decompress(data, 0x306, 10));
    // Data that does not shrink is not compressed.
    QByteArray noise(4096, Qt::Uninitialized);
    std::mt19937 random(8);
    for (auto& c : noise)
        c = static_cast<char>(random());
    EXPECT_FALSE(compress(noise, CompressionAlgorithmLZ4Raw));
    EXPECT_FALSE(compress(noise, CompressionAlgorithmLZFSE));
    EXPECT_FALSE(capture.messages().isEmpty());
}

} // namespace
} // namespace nl::hash
