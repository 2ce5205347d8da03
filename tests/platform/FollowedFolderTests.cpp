// A folder held open is found where it lies after a rename or a move, files named through the
// held name land in it there, and a deleted folder keeps the last place it was seen.

#include "platform/FollowedFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

TEST(FollowedFolder, FollowsRenamesAndMovesAndNamesFilesWhereTheFolderLies) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString first = root.filePath(QStringLiteral("A.nllibrary"));
    const QString second = root.filePath(QStringLiteral("Elsewhere/B.nllibrary"));
    ASSERT_TRUE(QDir().mkpath(first));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(second).absolutePath()));
    FollowedFolder folder(first);
    ASSERT_TRUE(folder.isHeld());
    EXPECT_EQ(folder.path(), first);

    ASSERT_TRUE(QDir().rename(first, second));
    EXPECT_EQ(folder.path(), second);
    QFile file(folder.heldPath() + QStringLiteral("/lock"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_TRUE(QFileInfo::exists(second + QStringLiteral("/lock")));
    EXPECT_FALSE(QFileInfo::exists(first)) << "nothing is made at the old place";
    EXPECT_TRUE(QFile::remove(folder.heldPath() + QStringLiteral("/lock")));
    EXPECT_FALSE(QFileInfo::exists(second + QStringLiteral("/lock")));

    // Back where it was opened: the path as it was given.
    ASSERT_TRUE(QDir().rename(second, first));
    EXPECT_EQ(folder.path(), first);

    // Gone: the last place it was seen, never "… (deleted)".
    ASSERT_TRUE(QDir(first).removeRecursively());
    EXPECT_EQ(folder.path(), first);
}

TEST(FollowedFolder, AFolderThatCannotBeHeldKeepsThePathGiven) {
    QTemporaryDir root;
    const QString missing = root.filePath(QStringLiteral("missing"));
    FollowedFolder folder(missing);
    EXPECT_FALSE(folder.isHeld());
    EXPECT_EQ(folder.path(), missing);
    EXPECT_EQ(folder.heldPath(), missing);
}

} // namespace
} // namespace nl::test
