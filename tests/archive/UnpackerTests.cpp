#include "archive/Unpacker.h"
#include "archive/support/Packing.h"
#include "support/ExpectedAssertions.h"
#include "support/TestPaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nl;
using namespace nl::archive;
using nl::test::bzip2Bytes;
using nl::test::gzipBytes;

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A FITS-like body: a header of cards, then counts that compress well but not trivially.
QByteArray sampleImage(qsizetype size) {
    QByteArray body = QByteArray("SIMPLE  =                    T").leftJustified(2880, ' ');
    QRandomGenerator random(7);
    body.reserve(size);
    while (body.size() < size)
        body.append(char(0x30 + (random.bounded(4) * random.bounded(3))));
    body.resize(size);
    return body;
}

QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

QString tinyZ() {
    return NL_TEST_PATH(NL_TEST_DATA_DIR, "/archive/tiny.fits.Z");
}

} // namespace

TEST(Unpacker, UnpacksByContentWhateverTheDownloadIsNamed) {
    QTemporaryDir folder;
    const QByteArray image = sampleImage(300000);
    const QByteArray tiny = [] {
        // What the checked-in .Z holds, read by gzip (which also reads compress files).
        QProcess gzip;
        gzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), tinyZ()});
        return gzip.waitForFinished(30000) && gzip.exitCode() == 0 ? gzip.readAllStandardOutput()
                                                                   : QByteArray();
    }();
    ASSERT_EQ(tiny.size(), 8640) << "gzip could not read the compress fixture";
    ASSERT_TRUE(tiny.startsWith("SIMPLE  ="));

    struct Case {
        const char* name;
        QByteArray packed;
        QByteArray expected;
        bool unpacks;
    };
    const Case cases[] = {
        {"m31.fits.gz", gzipBytes(image), image, true},
        {"M31.FITS.GZ", gzipBytes(image), image, true},
        {"download", gzipBytes(image), image, true},
        {".download-1234.tmp", gzipBytes(image), image, true},
        {"m31.fits.bz2", bzip2Bytes(image), image, true},
        {"m31.fits.gz", bzip2Bytes(image), image, true}, // the name lies; the bytes tell
        {"tiny.fits.Z", readAll(tinyZ()), tiny, true},
        {"m31.fits", image, image, false},
        {"m31.fits.gz", image, image, false},
        {"two members", gzipBytes(image.left(1000)) + gzipBytes(image.mid(1000)), image, true},
        {"two streams", bzip2Bytes(image.left(1000)) + bzip2Bytes(image.mid(1000)), image, true},
        {"empty.gz", gzipBytes(QByteArray()), QByteArray(), true},
    };
    const Unpacker unpacker;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.packed.isEmpty() && c.unpacks && !c.expected.isEmpty());
        const QString input = folder.filePath(QString::fromUtf8(c.name));
        const QString output = folder.filePath(QStringLiteral("unpacked.fits"));
        ASSERT_TRUE(writeAll(input, c.packed));
        const auto result = unpacker.unpack(input, output);
        ASSERT_OK(result);
        EXPECT_EQ(*result, c.unpacks ? output : input);
        EXPECT_TRUE(readAll(*result) == c.expected) << readAll(*result).size() << " bytes";
        EXPECT_TRUE(readAll(input) == c.packed) << "the download was changed";
        QFile::remove(input);
        QFile::remove(output);
    }
}

TEST(Unpacker, NeverWritesWhereTheStreamSaysAndLeavesNothingAfterAFailure) {
    QTemporaryDir folder;
    QDir(folder.path()).mkdir(QStringLiteral("rows"));
    const QString rows = folder.filePath(QStringLiteral("rows"));
    const QByteArray image = sampleImage(200000);

    // A name stored in the gzip header plays no part.
    ASSERT_TRUE(writeAll(rows + QStringLiteral("/row.download"), gzipBytes(image, "../escaped.fits")));
    ASSERT_OK(Unpacker().unpack(rows + QStringLiteral("/row.download"), rows + QStringLiteral("/row.fits")));
    EXPECT_EQ(filesIn(rows), (QStringList{QStringLiteral("row.download"), QStringLiteral("row.fits")}));
    EXPECT_EQ(filesIn(folder.path()), QStringList());
    QFile::remove(rows + QStringLiteral("/row.download"));
    QFile::remove(rows + QStringLiteral("/row.fits"));

    QByteArray corruptGzip = gzipBytes(image);
    for (qsizetype i = 100; i < 140; ++i)
        corruptGzip[i] = char(~corruptGzip[i]);
    QByteArray corruptBzip2 = bzip2Bytes(image);
    for (qsizetype i = 100; i < 140; ++i)
        corruptBzip2[i] = char(~corruptBzip2[i]);
    QByteArray badCompress = readAll(tinyZ());
    badCompress[3] = char(0xff); // the first code is not a byte
    badCompress[4] = char(0xff);
    QByteArray wideCompress = readAll(tinyZ());
    wideCompress[2] = char(0x80 | 17);
    const QByteArray bomb = gzipBytes(QByteArray(4 << 20, '\0'));
    struct Case {
        const char* name;
        QByteArray packed;
        std::uint64_t cap;
        long code;
    };
    const Case cases[] = {
        {"corrupt gzip", corruptGzip, Unpacker::defaultOutputCap, Error::fileReadCorruptFile},
        {"cut gzip", gzipBytes(image).left(5000), Unpacker::defaultOutputCap, Error::fileReadCorruptFile},
        {"corrupt bzip2", corruptBzip2, Unpacker::defaultOutputCap, Error::fileReadCorruptFile},
        {"cut bzip2", bzip2Bytes(image).left(5000), Unpacker::defaultOutputCap, Error::fileReadCorruptFile},
        {"bad compress code", badCompress, Unpacker::defaultOutputCap, Error::fileReadCorruptFile},
        {"17-bit compress", wideCompress, Unpacker::defaultOutputCap, Error::fileReadCorruptFile},
        {"gzip over the cap", bomb, 1 << 20, Error::fileReadTooLarge},
        {"bzip2 over the cap", bzip2Bytes(QByteArray(4 << 20, '\0')), 1 << 20, Error::fileReadTooLarge},
        {"compress over the cap", readAll(tinyZ()), 8639, Error::fileReadTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = rows + QStringLiteral("/row.download");
        ASSERT_TRUE(writeAll(input, c.packed));
        const auto result = Unpacker(c.cap).unpack(input, rows + QStringLiteral("/row.fits"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.code) << result.error().localizedDescription().toStdString();
        EXPECT_EQ(filesIn(rows), QStringList{QStringLiteral("row.download")});
    }
    // Exactly at the cap is fine.
    ASSERT_TRUE(writeAll(rows + QStringLiteral("/row.download"), readAll(tinyZ())));
    EXPECT_OK(
        Unpacker(8640).unpack(rows + QStringLiteral("/row.download"), rows + QStringLiteral("/row.fits")));
}

// Our LZW against the compress program itself: largest widths from 10 to 16 bits, the code-width
// steps and the clear codes of block mode once the table is full. (ncompress 4.2.4 cannot read back
// its own output of -b 9 or -C, and neither can gzip, so those are not cases.)
TEST(Unpacker, ReadsWhatTheCompressProgramWrites) {
    const QString compress = QStandardPaths::findExecutable(QStringLiteral("compress"));
    if (compress.isEmpty())
        GTEST_SKIP() << "the compress program (ncompress) is not installed";
    QTemporaryDir folder;
    QRandomGenerator random(11);
    // Text-like runs then noise: the table fills, the ratio falls and block mode clears.
    QByteArray data;
    for (int block = 0; block < 40; ++block) {
        const int alphabet = block % 3 == 2 ? 256 : 6 + block;
        for (int i = 0; i < 20000; ++i)
            data.append(char(random.bounded(alphabet)));
    }
    struct Case {
        QStringList options;
        qsizetype size;
    };
    const Case cases[] = {{{"-b", "10"}, data.size()},
                          {{"-b", "13"}, data.size()},
                          {{"-b", "16"}, data.size()},
                          {{"-b", "16"}, 1},
                          {{"-b", "12"}, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.join(u' ').toStdString() + " " + std::to_string(c.size));
        const QByteArray original = data.left(c.size);
        QProcess process;
        process.start(compress, c.options + QStringList{QStringLiteral("-c"), QStringLiteral("-f")});
        process.write(original);
        process.closeWriteChannel();
        ASSERT_TRUE(process.waitForFinished(60000));
        const QByteArray packed = process.readAllStandardOutput();
        ASSERT_TRUE(packed.startsWith("\x1f\x9d"));
        const QString input = folder.filePath(QStringLiteral("in"));
        ASSERT_TRUE(writeAll(input, packed));
        const auto result = Unpacker().unpack(input, folder.filePath(QStringLiteral("out")));
        ASSERT_OK(result);
        const QByteArray unpacked = readAll(*result);
        EXPECT_EQ(unpacked.size(), original.size());
        EXPECT_TRUE(unpacked == original);
    }
}
