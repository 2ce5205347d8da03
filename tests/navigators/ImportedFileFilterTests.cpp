// The import panel's filter over a real folder tree: files already imported from their folder are
// disabled in the panel's model, everything else stays choosable.

#include "NavigatorTestSupport.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOSourceFolder.h"
#include "navigators/ImportedFileFilter.h"

#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::navigators::test {
namespace {

class ImportedFileFilterTest : public NavigatorFixture {
protected:
    QString disk(const QString& name) const { return QDir::cleanPath(m_disk.filePath(name)); }
    static void write(const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("pixels");
    }
    std::shared_ptr<MOSourceFolder> sourceFolder(const QString& path) {
        QDir().mkpath(path);
        auto folder = contextops::newObject<MOSourceFolder>(context);
        auto data = MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(path));
        EXPECT_TRUE(data);
        folder->setBookmarkData(data.value_or(QByteArray()));
        return folder;
    }
    // A master imported from the folder whose file is at `path`.
    void imported(const std::shared_ptr<MOSourceFolder>& folder, const QString& path) {
        write(path);
        auto master = contextops::newObject<MOMaster>(context);
        auto file = MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), context);
        ASSERT_TRUE(file);
        master->setFile(file);
        master->setSourceFolder(folder);
    }
    // Whether the panel's row for the path is enabled and selectable, through a file system
    // model like the dialog's.
    std::pair<bool, bool> rowFlags(ImportedFileFilterProxy& proxy, QFileSystemModel& files,
                                   const QString& path) {
        const QModelIndex index = proxy.mapFromSource(files.index(path));
        EXPECT_TRUE(index.isValid()) << path.toStdString();
        const Qt::ItemFlags flags = proxy.flags(index);
        return {flags.testFlag(Qt::ItemIsEnabled), flags.testFlag(Qt::ItemIsSelectable)};
    }

    QTemporaryDir m_disk;
};

TEST_F(ImportedFileFilterTest, DisablesExactlyTheFilesImportedFromTheirOwnFolder) {
    auto lights = sourceFolder(disk("Lights"));
    sourceFolder(disk("Lights/Night2"));
    imported(lights, disk("Lights/m31_1.fits"));
    imported(lights, disk("Elsewhere/m31_3.fits")); // imported from Lights, its file lies elsewhere
    write(disk("Lights/m31_2.fits"));
    write(disk("Lights/Night2/m31_1.fits"));
    write(disk("Other/m31_1.fits"));

    QFileSystemModel files;
    files.setRootPath(m_disk.path());
    ImportedFileFilterProxy proxy(context);
    proxy.setSourceModel(&files);

    struct Case {
        const char* path;
        bool enabled;
    };
    const Case cases[] = {
        {"Lights", true},                   // a source folder whose images were imported
        {"Lights/Night2", true},            //
        {"Lights/m31_1.fits", false},       // imported from its folder
        {"Lights/m31_2.fits", true},        // not imported
        {"Lights/Night2/m31_1.fits", true}, // same name, the subfolder's own source folder
        {"Other/m31_1.fits", true},         // same name in a folder that is no source folder
        {"Elsewhere/m31_3.fits", true}, // imported, but not from its own folder, even after Lights was read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto [enabled, selectable] = rowFlags(proxy, files, disk(QString::fromUtf8(c.path)));
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_EQ(selectable, c.enabled);
    }
    EXPECT_FALSE(proxy.shouldEnablePath(disk("Lights/absent.fits"))) << "a kind that cannot be determined";
}

TEST_F(ImportedFileFilterTest, MissingMastersAddNoPathAndEachOpeningRereadsTheLibrary) {
    auto lights = sourceFolder(disk("Lights"));
    imported(lights, disk("Lights/a.fits"));
    imported(lights, disk("Lights/gone.fits"));
    ASSERT_TRUE(QFile::remove(disk("Lights/gone.fits")));
    ImportedFileFilterProxy open(context);
    EXPECT_FALSE(open.shouldEnablePath(disk("Lights/a.fits")));

    // A folder added while a panel is open is seen by the next opening only.
    auto darks = sourceFolder(disk("Darks"));
    imported(darks, disk("Darks/d.fits"));
    EXPECT_TRUE(open.shouldEnablePath(disk("Darks/d.fits")));
    ImportedFileFilterProxy reopened(context);
    EXPECT_FALSE(reopened.shouldEnablePath(disk("Darks/d.fits")));
    EXPECT_FALSE(reopened.shouldEnablePath(disk("Lights/a.fits")));
}

} // namespace
} // namespace nl::navigators::test
