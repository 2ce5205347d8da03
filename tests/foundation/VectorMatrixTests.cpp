/*
 * Checks typed element access over raw byte buffers for vectors and matrices. Numbers are packed
 * with bytesOf, wrapped with a shape and a type tag, and read back as float or double. A refused
 * read gives nullopt and logs one message, which ScopedCapture counts. Buffer pointers tell
 * sharing from copying, and one test replaces the data while other threads read it.
 */
#include "foundation/math/NLFMatrix.h"
#include "foundation/math/NLFVector.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <QVariant>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Packs the values back to back in the machine's byte order. T sets the width: bytesOf<float>({1,
// 2}) gives 8 bytes, bytesOf<double>({1, 2}) gives 16. T must be trivially copyable, as the values
// go through memcpy.
template <typename T>
QByteArray bytesOf(std::initializer_list<T> values) {
    QByteArray bytes(qsizetype(values.size() * sizeof(T)), Qt::Uninitialized);
    std::memcpy(bytes.data(), values.begin(), values.size() * sizeof(T));
    return bytes;
}

TEST(NLFVectorTests, ReadsElementsByTheirTypeAndRefusesIndicesOutOfRange) {
    const NLFVector floats(bytesOf<float>({1.5f, -2.25f, 3e38f}), 3, VariantTypeFloat32Vector);
    EXPECT_EQ(floats.floatValue(0), 1.5f);
    EXPECT_EQ(floats.floatValue(2), 3e38f);
    EXPECT_EQ(floats.doubleValue(1), -2.25);

    const NLFVector doubles(bytesOf<double>({0.1, 1e300}), 2, VariantTypeFloat64Vector);
    EXPECT_EQ(doubles.doubleValue(0), 0.1);
    EXPECT_EQ(doubles.floatValue(0), 0.1f);
    EXPECT_EQ(doubles.floatValue(1), std::numeric_limits<float>::infinity());

    // The size is passed because the first byte is zero and would end a C string. Byte 0xff has to
    // read as 255, not as a signed -1.
    const NLFVector bytes(QByteArray("\x00\x7f\xff", 3), 3, VariantTypeUInt8Vector);
    EXPECT_EQ(bytes.floatValue(2), 255.0f);
    EXPECT_EQ(bytes.doubleValue(1), 127.0);

    // A type that is no vector type reads the buffer at the accessor's own width.
    const NLFVector untyped(bytesOf<double>({4.5}), 1, VariantTypeNone);
    EXPECT_EQ(untyped.doubleValue(0), 4.5);

    devlog::ScopedCapture capture;
    EXPECT_EQ(floats.floatValue(3), std::nullopt);
    // With 8-byte elements the end offset, index * 8 + 8, wraps to 0 in 64 bits, so a bounds test
    // on that sum alone would accept this index.
    EXPECT_EQ(doubles.doubleValue(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
    // The length promises more than the buffer holds.
    const NLFVector short_(bytesOf<float>({1, 2}), 4, VariantTypeFloat32Vector);
    EXPECT_EQ(short_.floatValue(1), 2.0f);
    EXPECT_EQ(short_.floatValue(2), std::nullopt);
    EXPECT_EQ(NLFVector(QByteArray(7, '\0'), 1, VariantTypeFloat64Vector).doubleValue(0), std::nullopt);
    EXPECT_EQ(NLFVector().floatValue(0), std::nullopt);
    EXPECT_EQ(capture.messages().size(), 5);
}

TEST(NLFVectorTests, SharesItsBufferAndCopiesIt) {
    const QByteArray buffer = bytesOf<float>({1, 2, 3});
    const NLFVector vector = NLFVector::vectorWithData(buffer, 3, VariantTypeFloat32Vector);
    EXPECT_EQ(vector.data().constData(), buffer.constData());

    const NLFVector copy = vector.copy();
    EXPECT_NE(copy.data().constData(), buffer.constData());
    EXPECT_EQ(copy.data(), buffer);
    EXPECT_EQ(copy.type(), VariantTypeFloat32Vector);
    EXPECT_EQ(copy.length(), 3u);
    EXPECT_EQ(copy, vector);

    // Length, type and data are changed one at a time from a fresh copy, so each inequality is due
    // to a single field.
    NLFVector other = vector;
    other.setLength(2);
    EXPECT_NE(other, vector);
    other = vector;
    other.setType(VariantTypeUInt8Vector);
    EXPECT_NE(other, vector);
    other = vector;
    other.setData(bytesOf<float>({1, 2, 4}));
    EXPECT_NE(other, vector);

    // Boxed in a QVariant, equality is the vector's own.
    EXPECT_EQ(QVariant::fromValue(vector), QVariant::fromValue(copy));
    EXPECT_NE(QVariant::fromValue(vector), QVariant::fromValue(other));
}

TEST(NLFVectorTests, DataMayBeReplacedWhileOtherThreadsRead) {
    NLFVector vector(bytesOf<double>({1}), 1, VariantTypeFloat64Vector);
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                // The thread's own QByteArray makes both size tests look at the same buffer even
                // if the writer swaps the data in between.
                const QByteArray data = vector.data();
                if (data.size() != 8 && data.size() != 16)
                    ++badReads;
            }
        });
    }
    for (int i = 0; i < 20000; ++i)
        vector.setData(i % 2 ? bytesOf<double>({1}) : bytesOf<double>({1, 2}));
    // Readers loop until this is set, so it must come before the joins, and the joins before
    // badReads is checked and vector goes away.
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(badReads, 0);
}

TEST(NLFMatrixTests, ReadsRowByRowAndRefusesPositionsOutOfRange) {
    // 2 x 3: element (r, c) is 10 r + c.
    const NLFMatrix matrix(bytesOf<double>({0, 1, 2, 10, 11, 12}), 2, 3, VariantTypeFloat64Matrix);
    for (std::uint64_t r = 0; r < 2; ++r) {
        for (std::uint64_t c = 0; c < 3; ++c) {
            EXPECT_EQ(matrix.doubleValue(r, c), double(10 * r + c));
            EXPECT_EQ(matrix.floatValue(r, c), float(10 * r + c));
        }
    }
    const NLFMatrix floats(bytesOf<float>({1, 2, 3, 4}), 2, 2, VariantTypeFloat32Matrix);
    EXPECT_EQ(floats.floatValue(1, 0), 3.0f);
    EXPECT_EQ(floats.doubleValue(1, 1), 4.0);

    devlog::ScopedCapture capture;
    EXPECT_EQ(matrix.doubleValue(2, 0), std::nullopt);
    // Element index 0 * 3 + 3 lies inside the buffer and holds 10, so the column needs its own
    // check against the shape.
    EXPECT_EQ(matrix.doubleValue(0, 3), std::nullopt);
    // A shape larger than the buffer, also one whose element index overflows 64 bits.
    const std::uint64_t huge = std::uint64_t(1) << 40;
    const NLFMatrix lying(bytesOf<double>({1}), huge, huge, VariantTypeFloat64Matrix);
    EXPECT_EQ(lying.doubleValue(0, 0), 1.0);
    EXPECT_EQ(lying.doubleValue(0, 1), std::nullopt);
    // Inside the claimed shape, but the element index is 2^80 - 1, which wraps to 2^64 - 1.
    EXPECT_EQ(lying.doubleValue(huge - 1, huge - 1), std::nullopt);
    EXPECT_EQ(capture.messages().size(), 4);
}

TEST(NLFMatrixTests, SharesItsBufferAndCopiesIt) {
    const QByteArray buffer = bytesOf<float>({1, 2, 3, 4, 5, 6});
    const NLFMatrix matrix = NLFMatrix::matrixWithData(buffer, 3, 2, VariantTypeFloat32Matrix);
    EXPECT_EQ(matrix.data().constData(), buffer.constData());

    const NLFMatrix copy = matrix.copy();
    EXPECT_NE(copy.data().constData(), buffer.constData());
    EXPECT_EQ(copy.data(), buffer);
    EXPECT_EQ(copy.rows(), 3u);
    EXPECT_EQ(copy.columns(), 2u);
    EXPECT_EQ(copy.type(), VariantTypeFloat32Matrix);
    EXPECT_EQ(copy, matrix);

    // The same bytes in another shape are another matrix.
    NLFMatrix transposed = matrix;
    transposed.setRows(2);
    transposed.setColumns(3);
    EXPECT_NE(transposed, matrix);
    // Reshaping moves no element: in 2 x 3, (1, 0) is element 3, value 4; in the original 3 x 2 it
    // is element 2, value 3.
    EXPECT_EQ(transposed.floatValue(1, 0), 4.0f);
}

} // namespace
} // namespace nl
