#include "foundation/system/FileBookmark.h"
#include "foundation/system/NativeNames.h"
#include "support/ExpectedAssertions.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace nl;

namespace {

TEST(NativeNames, EveryByteStringSurvivesTheRoundTripAndUTF8IsLeftAsQtHasIt) {
    const QByteArray cases[] = {
        "plain.fits",
        "M31 \xC3\xA9t\xC3\xA9.fits",   // UTF-8
        "latin\xE9.fits",               // a Latin-1 byte
        "\xFF\xFE",                     // bytes that never start UTF-8
        "cut\xC3",                      // a sequence cut short
        "overlong\xC0\xAF",             // an overlong "/"
        "surrogate\xED\xA0\x80",        // an encoded surrogate
        "line\nbreak.fits",             // a newline is just a byte
        "astral \xF0\x9F\x94\xAD.fits", // outside the basic plane
        "mixed\xF0\x9F\x94\xAD\xE9\xE9",
    };
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(bytes.toHex().toStdString());
        const QString name = decodedName(bytes);
        EXPECT_EQ(nativeName(name), bytes);
        const bool utf8 = QString::fromUtf8(bytes).toUtf8() == bytes;
        EXPECT_EQ(hasForeignBytes(name), !utf8);
        if (utf8) {
            EXPECT_EQ(name, QFile::decodeName(bytes));
            EXPECT_EQ(displayName(name), name);
        } else {
            EXPECT_TRUE(displayName(name).contains(QChar(QChar::ReplacementCharacter)));
            EXPECT_FALSE(hasForeignBytes(displayName(name)));
        }
        // A URL keeps the name whole.
        EXPECT_EQ(QUrl::fromLocalFile(QStringLiteral("/data/") + name).toLocalFile(),
                  QStringLiteral("/data/") + name);
    }
    EXPECT_EQ(displayName(decodedName("latin\xE9.fits")), QStringLiteral("latin\uFFFD.fits"));
}

TEST(NativeNames, AFileWhoseNameIsNotUTF8IsBookmarkedResolvedAndReadByItsBytes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray native = QFile::encodeName(dir.path()) + "/latin\xE9.fits";
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "SIMPLE", 6), 6);
    ::close(fd);
    const QString path = decodedName(native);

    // The bookmark keeps the bytes: made, stored, read back and resolved to the same name.
    auto bookmark = FileBookmark::make(QUrl::fromLocalFile(path));
    ASSERT_OK(bookmark);
    auto stored = FileBookmark::fromData(bookmark->data());
    ASSERT_OK(stored);
    EXPECT_EQ(nativeName(stored->path()), native);
    auto resolved = stored->resolve();
    ASSERT_OK(resolved);
    EXPECT_FALSE(resolved->stale);
    EXPECT_EQ(nativeName(resolved->path), native);

    // Qt cannot open the name by itself; opened by its bytes it reads and maps like any file.
    EXPECT_FALSE(QFile(path).open(QIODevice::ReadOnly));
    QFile file;
    ASSERT_OK(openForReading(file, path));
    EXPECT_EQ(file.size(), 6);
    const uchar* mapped = file.map(0, 6);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(mapped), 6), QByteArray("SIMPLE"));
    EXPECT_EQ(file.readAll(), QByteArray("SIMPLE"));
}

TEST(NativeNames, OpeningSaysWhetherTheFileIsMissingOrRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString missing = decodedName(QFile::encodeName(dir.path()) + "/gone\xFF.fits");
    QFile file;
    const auto opened = openForReading(file, missing);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), Error::fileReadNoSuchFile);
    // Named as shown, with the replacement character.
    EXPECT_TRUE(opened.error().localizedDescription().contains(QStringLiteral("gone\uFFFD.fits")));
    EXPECT_FALSE(file.isOpen());
    // A folder is no file to read.
    const auto folder = openForReading(file, dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code(), Error::fileReadNoSuchFile);
}

} // namespace
