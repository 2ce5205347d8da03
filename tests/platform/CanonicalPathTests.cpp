// Canonical paths: symbolic links resolved along the part that exists, the rest kept as written,
// checked against a walk that resolves one part at a time.

#include "platform/FileCoordinator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Part by part: each existing prefix resolved, "." dropped, ".." taken from the resolved parent.
QString walked(const QString& path) {
    // A relative path is joined to the current directory without being cleaned, so its "." and
    // ".." parts still reach the loop below.
    const QString absolute = QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path);
    QString current = QStringLiteral("/");
    // Skipping empty parts makes doubled and trailing slashes vanish: "//link//Versions/" yields
    // just "link" and "Versions".
    for (const QString& part : absolute.split(u'/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // The parent is taken after links are resolved, so ".." leaves the link's target, not
            // the link. For "link/./Versions/../Masters" the walk goes to Lib.nllibrary, its
            // Versions, back to Lib.nllibrary, then Masters. The root is its own parent.
            current = current == QLatin1String("/") ? current : QFileInfo(current).path();
            continue;
        }
        const QString next = current == QLatin1String("/") ? u'/' + part : current + u'/' + part;
        const QFileInfo info(next);
        // exists() follows links, so a dangling link counts as missing and keeps its own name
        // instead of its target's.
        const QString resolved = info.exists() ? info.canonicalFilePath() : QString();
        current = resolved.isEmpty() ? next : resolved;
    }
    return current;
}

TEST(CanonicalPath, ResolvesTheExistingPartAndKeepsTheRest) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The temporary directory may itself lie behind a link. Without resolving it first, the
    // expected strings would differ from every result.
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("Lib.nllibrary/Versions/AB/ABCD")));
    QFile file(root + QStringLiteral("/Lib.nllibrary/Versions/AB/ABCD/preview.jpg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/Lib.nllibrary"), root + QStringLiteral("/link")));
    // This target itself runs through "link", so resolving "chain" takes two hops.
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/link/Versions"), root + QStringLiteral("/chain")));
    // Nothing creates "gone", which leaves this link without a target.
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/gone"), root + QStringLiteral("/dangling")));

    struct Case {
        const char* what;
        QString path;
        QString expected;
    };
    const QString lib = root + QStringLiteral("/Lib.nllibrary");
    const Case cases[] = {
        {"an existing file", lib + QStringLiteral("/Versions/AB/ABCD/preview.jpg"),
         lib + QStringLiteral("/Versions/AB/ABCD/preview.jpg")},
        {"a missing tail", lib + QStringLiteral("/Versions/CD/EF01/x.jpg"),
         lib + QStringLiteral("/Versions/CD/EF01/x.jpg")},
        {"through a link", root + QStringLiteral("/link/Versions/AB"), lib + QStringLiteral("/Versions/AB")},
        {"through a chain of links, missing tail", root + QStringLiteral("/chain/ZZ/new"),
         lib + QStringLiteral("/Versions/ZZ/new")},
        {"a dangling link", root + QStringLiteral("/dangling/a"), root + QStringLiteral("/dangling/a")},
        {"dot and dot-dot after a link", root + QStringLiteral("/link/./Versions/../Masters"),
         lib + QStringLiteral("/Masters")},
        {"doubled slashes", root + QStringLiteral("//link//Versions/"), lib + QStringLiteral("/Versions")},
        {"the root", QStringLiteral("/"), QStringLiteral("/")},
        {"nothing there", QStringLiteral("/no-such-top/a/b"), QStringLiteral("/no-such-top/a/b")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(canonicalPath(c.path), c.expected);
        // The second opinion comes from the walk, which shares no code with the literal
        // expectations.
        EXPECT_EQ(canonicalPath(c.path), walked(c.path));
    }
    // The link must be resolved before comparing, as the two strings share only the root.
    EXPECT_TRUE(pathContains(root + QStringLiteral("/link"), lib + QStringLiteral("/Versions/AB/ABCD")));
    // A common string prefix is not enough: "Lib.nllibrary2" is a sibling, so the match has to end
    // at a whole path part.
    EXPECT_FALSE(pathContains(lib, root + QStringLiteral("/Lib.nllibrary2/a")));
}

} // namespace
} // namespace nl
