// How the source-folder navigator stores the choices of the watch settings sheet.

#include "DocumentTestSupport.h"
#include "document/WatchSettings.h"
#include "model/ContextOperations.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"
#include "support/RecordingAnalytics.h"

#include <QDir>

#include <gtest/gtest.h>

namespace nl::document::test {
namespace {

using nl::test::RecordingAnalytics;

// Checks what storeWatchSettings leaves behind in a source folder, its subfolders, the file
// monitor and the analytics. SetUp builds a fresh library with four source folders on disk, two
// albums and a stack, none of them watched yet. Each test passes a choice for one folder and reads
// the result straight after the call returns, so the changes must be in place by then. A folder
// counts as watched when its auto import date is set.
class WatchSettingsStore : public DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        ASSERT_TRUE(m_files.isValid());
        // Canonical, so that a symbolic link in the temporary path can't make root differ in
        // length from the paths whose prefix is cut off by root.size() later.
        root = QDir(m_files.path()).canonicalPath();
        auto o = options();
        // Has to be set before makeDocument, which takes these options.
        o.analytics = analytics;
        document = makeDocument(QStringLiteral("Store.nllibrary"), o);
        ASSERT_TRUE(document);
        context = document->managedObjectContext();
        analytics->clear(); // the library's counts at opening
        // "AB" shares a prefix with "A" but is not inside it.
        for (const QString relative : {"A", "A/B", "A/B/C", "AB"})
            folders[relative] = sourceFolder(root + u'/' + relative);
        album = MOAlbum::albumWithPath(QStringLiteral("Lights"), context);
        parent = MOAlbum::albumWithPath(QStringLiteral("Nights"), context);
        stack = contextops::newObject<MOStack>(context);
        stack->setAlbum(std::dynamic_pointer_cast<MOAlbum>(album));
    }

    // Makes the directory before its bookmark is taken. If the bookmark fails, the test is marked
    // as failed but goes on with empty bookmark data.
    std::shared_ptr<MOSourceFolder> sourceFolder(const QString& path) {
        QDir().mkpath(path);
        auto bookmark = MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(path));
        EXPECT_OK(bookmark);
        auto folder = contextops::newObject<MOSourceFolder>(context);
        folder->setBookmarkData(bookmark ? *bookmark : QByteArray());
        return folder;
    }

    // The map iterates in key order, so the result is already sorted and can be compared with a
    // literal list.
    QStringList watchedFolders() const {
        QStringList result;
        for (const auto& [relative, folder] : folders)
            if (!folder->autoImportDate().isNull())
                result << relative;
        return result;
    }

    QTemporaryDir m_files;
    QString root;
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<LibraryDocument> document;
    graph::ContextPtr context;
    std::map<QString, std::shared_ptr<MOSourceFolder>> folders;
    std::shared_ptr<MOFolder> album, parent;
    std::shared_ptr<MOStack> stack;
};

TEST_F(WatchSettingsStore, SwitchingOnStoresTheChoiceAndWatchesTheFolderAndThoseBelowIt) {
    const auto a = folders["A"];
    // The two are A/B and A/B/C; neither A itself nor AB counts.
    EXPECT_EQ(sourceFoldersBelow(a).size(), 2u);
    const WatchSettingsChoice choice{true, 3, album, stack, parent};
    // The first flag tells whether the folder was watched before, the second whether the sheet was
    // aborted.
    ASSERT_TRUE(storeWatchSettings(*document, a, choice, false, false));
    EXPECT_EQ(a->options(), 3);
    EXPECT_EQ(a->autoImportAlbumUUID(), album->uuid());
    EXPECT_EQ(a->autoImportStackUUID(), stack->uuid());
    EXPECT_EQ(a->autoImportFolderUUID(), parent->uuid());
    EXPECT_EQ(watchedFolders(), (QStringList{"A", "A/B", "A/B/C"}));
    EXPECT_EQ(analytics->texts(), (QStringList{"File/Watch Source Folder/1"}));
    QStringList watched;
    // Cuts root and the slash after it, so root/A/B becomes A/B.
    for (const QUrl& url : document->fileMonitor()->watchedURLs())
        watched << url.toLocalFile().mid(root.size() + 1);
    watched.sort();
    EXPECT_EQ(watched, (QStringList{"A", "A/B", "A/B/C"}));

    // Kept on: the choice changes, the dates stay, no event.
    const QDateTime date = a->autoImportDate();
    // Null album, stack and parent clear the stored UUIDs rather than keeping the earlier ones.
    ASSERT_TRUE(storeWatchSettings(*document, a, {true, 0, nullptr, nullptr, nullptr}, true, false));
    EXPECT_EQ(a->options(), 0);
    EXPECT_TRUE(a->autoImportAlbumUUID().isEmpty());
    EXPECT_TRUE(a->autoImportStackUUID().isEmpty());
    EXPECT_TRUE(a->autoImportFolderUUID().isEmpty());
    EXPECT_EQ(a->autoImportDate(), date);
    EXPECT_EQ(analytics->texts().size(), 1);

    // Switched off below: only that subtree stops.
    ASSERT_TRUE(storeWatchSettings(*document, folders["A/B"], {false, 0, nullptr, nullptr, nullptr}, true, false));
    EXPECT_EQ(watchedFolders(), (QStringList{"A"}));
    EXPECT_EQ(analytics->texts().last(), "File/Watch Source Folder/0");
    // Only A is left, so the monitor dropped A/B and A/B/C within the same call.
    EXPECT_EQ(document->fileMonitor()->watchedURLs().size(), 1);
}

TEST_F(WatchSettingsStore, AnAbortedSheetChangesNothing) {
    const auto a = folders["A"];
    // A value unlike both the default 0 and the choice's 1, so either a reset or a store would
    // show.
    a->setOptions(2);
    EXPECT_FALSE(storeWatchSettings(*document, a, {true, 1, album, stack, parent}, false, true));
    EXPECT_EQ(a->options(), 2);
    EXPECT_TRUE(a->autoImportAlbumUUID().isEmpty());
    EXPECT_TRUE(watchedFolders().isEmpty());
    EXPECT_TRUE(analytics->texts().isEmpty());
}

} // namespace
} // namespace nl::document::test
