#include "archive/ArchiveImport.h"
#include "archive/ImageSearch.h"
#include "archive/support/ArchiveServer.h"
#include "archive/support/Packing.h"
#include "document/DocumentTestSupport.h"
#include "model/MOAlbum.h"
#include "model/MOMaster.h"
#include "model/ShellServices.h"
#include "support/QtPrinters.h"
#include "support/RecordingAnalytics.h"

#include <QDirIterator>
#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace nl;
using namespace nl::archive;
using namespace nl::document;
using namespace nl::document::test;
using nl::test::ArchiveServer;
using nl::test::LibraryBuilder;

namespace {

// A source that downloads any row from its own "url" (the real sources' routing is tested with
// ImageSearch).
class RowAddressSource final : public ImageSearchDataSource {
public:
    explicit RowAddressSource(std::uint64_t bit) : m_bit(bit) {}
    std::uint64_t imageSearchType() const override { return m_bit; }
    bool isConfigured() const override { return true; }
    void search(QPointF, double, const QVariantMap&, Completion completion) override {
        completion(fail(Error()));
    }
    void cancel() override {}
    void imageDownloadRequest(const ArchiveRow& row, RequestCompletion completion) override {
        if (!row.url || !isWebAddress(*row.url))
            return completion(
                fail(Error::url(URLSession::unsupportedURLCode, QStringLiteral("No address."))));
        completion(URLSession::Request{QUrl(*row.url)});
    }
    void reset() override {}

private:
    std::uint64_t m_bit;
};

class RecordingShell final : public ShellServices {
public:
    void playSystemSound(const QString&) override {}
    void postUserNotification(const QString& category, const QString& title, const QString& body) override {
        std::lock_guard lock(mutex);
        posted << category + u'|' + title + u'|' + body;
    }
    QStringList notifications() {
        std::lock_guard lock(mutex);
        return posted;
    }
    std::mutex mutex;
    QStringList posted;
};

// A 16-bit FITS image of a soft gradient with one star, as the archives serve them.
QByteArray fitsImage(int width, int height) {
    QByteArray header;
    const auto card = [&](const QString& text) { header += text.leftJustified(80, u' ').toLatin1(); };
    card(QStringLiteral("SIMPLE  =                    T"));
    card(QStringLiteral("BITPIX  =                   16"));
    card(QStringLiteral("NAXIS   =                    2"));
    card(QStringLiteral("NAXIS1  = %1").arg(width, 20));
    card(QStringLiteral("NAXIS2  = %1").arg(height, 20));
    card(QStringLiteral("OBJECT  = 'M 31    '"));
    card(QStringLiteral("END"));
    header = header.leftJustified(2880, ' ');
    QByteArray data(qsizetype(width) * height * 2, '\0');
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double star = 3000.0 * std::exp(-((x - 20) * (x - 20) + (y - 12) * (y - 12)) / 4.0);
            qToBigEndian<qint16>(qint16(200 + 3 * x + 2 * y + star),
                                 data.data() + 2 * (qsizetype(y) * width + x));
        }
    data = data.leftJustified(((data.size() + 2879) / 2880) * 2880, '\0');
    return header + data;
}

QStringList filesBelow(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

class ArchiveImportTest : public DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        auto o = options();
        o.downloadOptions.directory = downloads();
        o.analytics = analytics;
        document = makeDocument(QStringLiteral("Test.nllibrary"), o);
        ASSERT_TRUE(document);
        context = document->managedObjectContext();
        server.route("GET", QStringLiteral("/dss.fits.gz"), {.body = gzipped});
        server.route("GET", QStringLiteral("/eso.fits.bz2"), {.body = nl::test::bzip2Bytes(image)});
        server.route("GET", QStringLiteral("/ztf.fits.Z"),
                     {.body = ArchiveServer::fixture(QStringLiteral("tiny.fits.Z"))});
        server.route("GET", QStringLiteral("/plain.fits"), {.body = image});
        server.redirect("GET", QStringLiteral("/moved"), server.url(QStringLiteral("/dss.fits.gz")));
    }

    std::shared_ptr<ArchiveImport> makeImport(ArchiveImport::Options options = {}) {
        return ArchiveImport::make(
            document,
            [this](const ArchiveRow& row, ImageSearchDataSource::RequestCompletion completion) {
                search.imageDownloadRequest(row, std::move(completion));
            },
            std::move(options));
    }

    // A row of the source downloading `path` of the server (none when empty); a null name: none.
    ArchiveRow row(std::uint64_t bit, const QString& path, const char* name, const QString& dataId) {
        ArchiveRow row = ArchiveRow::stamped(bit);
        if (!path.isEmpty())
            row.url = server.url(path).toString();
        if (name)
            row.name = QString::fromUtf8(name);
        row.dataId = dataId;
        return row;
    }

    // Runs the batch to its end and one turn past it (the notification comes on a later turn).
    void run(ArchiveImport& import, ArchiveImport::Batch batch) {
        bool finished = false;
        batch.finished = [&] { finished = true; };
        import.importImages(std::move(batch));
        ASSERT_TRUE(runUntil([&] { return finished; }, 60s));
        drain();
    }

    // The visible versions of the library: "name|sourceId|dataId", sorted.
    QStringList importedVersions() {
        QStringList found;
        for (const auto& version :
             contextops::fetchObjectsForEntity<MOVersion>(context, QStringLiteral("versionNumber > 0"))) {
            const auto master = version->master();
            found << QStringLiteral("%1|%2|%3")
                         .arg(version->name())
                         .arg(master ? master->sourceId() : -1)
                         .arg(master ? master->dataId() : QString());
        }
        found.sort();
        return found;
    }
    QStringList versionNamesIn(const std::shared_ptr<MOAlbum>& album) {
        QStringList names;
        for (const auto& version : album->versions())
            if (version->versionNumber() > 0)
                names << version->name();
        names.sort();
        return names;
    }
    QStringList consoleTexts() {
        QStringList texts;
        for (const auto& line : console->lines())
            if (line.ns == QStringLiteral("vo"))
                texts << QString::number(line.level) + u' ' + line.s;
        return texts;
    }
    QStringList alertTexts() {
        QStringList texts;
        for (const auto& alert : alerts->alerts)
            texts << alert.messageText;
        return texts;
    }
    QString downloads() const { return m_folder.filePath(QStringLiteral("Downloads")); }
    QString masters() const { return document->packagePath() + QStringLiteral("/Masters"); }

    const QByteArray image = fitsImage(48, 32);
    const QByteArray gzipped = nl::test::gzipBytes(image, "../../stored-name.fits");
    std::shared_ptr<nl::test::RecordingAnalytics> analytics =
        std::make_shared<nl::test::RecordingAnalytics>();
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    ScopedShellServices scopedShell{shell};
    ArchiveServer server;
    ImageSearch search{{std::make_shared<RowAddressSource>(DSSSearchType),
                        std::make_shared<RowAddressSource>(ESOSearchType),
                        std::make_shared<RowAddressSource>(ZTFSearchType)}};
    std::shared_ptr<LibraryDocument> document;
    graph::ContextPtr context;
};

} // namespace

TEST_F(ArchiveImportTest, ImportsEachRowNamedAndNumberedIntoTheChosenAlbum) {
    LibraryBuilder build(context);
    const auto album = build.album(QStringLiteral("Deep Sky"));
    ASSERT_TRUE(context->save());
    EXPECT_EQ(ArchiveImport::addToAlbumChoice(album).title, QStringLiteral("Add to album “Deep Sky”"));
    EXPECT_TRUE(ArchiveImport::addToAlbumChoice(album).enabled);

    BusRecorder bus;
    auto import = makeImport();
    run(*import, {.rows = {row(DSSSearchType, QStringLiteral("/moved"), "Andromeda", "dss-1"),
                           row(ESOSearchType, QStringLiteral("/eso.fits.bz2"), "NGC 224", "ADP.2"),
                           row(ZTFSearchType, QStringLiteral("/ztf.fits.Z"), nullptr, "ztf_3"),
                           row(DSSSearchType, QStringLiteral("/plain.fits"), "", "dss-4")},
                  .searchText = QStringLiteral("M 31"),
                  .albumUUID = album->uuid(),
                  .folderUUID = album->uuid()});

    EXPECT_EQ(alertTexts(), QStringList());
    // Two rows without a name give the search text alone.
    EXPECT_EQ(importedVersions(), (QStringList{"M 31 (Andromeda)|2|dss-1", "M 31 (NGC 224)|5|ADP.2",
                                               "M 31|15|ztf_3", "M 31|2|dss-4"}))
        << consoleTexts().join(u'\n').toStdString();
    EXPECT_EQ(versionNamesIn(album), (QStringList{"M 31", "M 31", "M 31 (Andromeda)", "M 31 (NGC 224)"}));

    // The unpacked files are the images: gzip, bzip2 and the 48 × 48 compress fixture.
    std::map<QString, QSize> sizes;
    for (const auto& version : album->versions())
        if (version->versionNumber() > 0)
            sizes[version->master()->dataId()] = QSize(version->canvasWidth(), version->canvasHeight());
    EXPECT_EQ(sizes,
              (std::map<QString, QSize>{
                  {"dss-1", {48, 32}}, {"ADP.2", {48, 32}}, {"ztf_3", {48, 48}}, {"dss-4", {48, 32}}}));

    // The address that answered, not the one asked.
    QStringList urls;
    for (const auto& n : bus.named(QStringLiteral("DidDownloadURLNotification")))
        urls << n.userInfo.value(keys::url).toUrl().path();
    urls.sort();
    EXPECT_EQ(urls, (QStringList{"/dss.fits.gz", "/eso.fits.bz2", "/plain.fits", "/ztf.fits.Z"}));
    const auto updates = bus.named(QStringLiteral("DidUpdateFolderNotification"));
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().userInfo.value(keys::folderUUID).toString(), album->uuid());

    const QStringList lines = consoleTexts();
    EXPECT_EQ(lines.size(), 4);
    EXPECT_TRUE(
        lines
            .filter(QRegularExpression(QStringLiteral("^0 Downloaded “M 31 \\(Andromeda\\)” \\[\\d+ ms\\]$")))
            .size() == 1)
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(
        shell->notifications(),
        QStringList{"VOSearchViewController|Virtual Observatory|4 images have been downloaded and imported"});
    EXPECT_EQ(analytics->events().back().text(), QStringLiteral("Virtual Observatory/Download Success/4"));
    EXPECT_EQ(import->completedDownloads(), 0u);
    // No stored name was used, and the batch's temporary files are gone.
    EXPECT_FALSE(QFile::exists(m_folder.filePath(QStringLiteral("stored-name.fits"))));
    EXPECT_TRUE(runUntil([&] { return filesBelow(downloads()).isEmpty(); }));
}

TEST_F(ArchiveImportTest, MovesOnlyIntoAnAlbumThatIsStillThereAndEditable) {
    LibraryBuilder build(context);
    const auto locked = build.album(QStringLiteral("Locked"));
    locked->setLocked(true);
    const auto deleted = build.album(QStringLiteral("Gone"));
    const QString deletedUUID = deleted->uuid();
    context->deleteObject(deleted);
    ASSERT_TRUE(context->save());
    EXPECT_EQ(ArchiveImport::addToAlbumChoice(locked).title, QStringLiteral("Add to album"));
    EXPECT_FALSE(ArchiveImport::addToAlbumChoice(locked).enabled);
    EXPECT_FALSE(ArchiveImport::addToAlbumChoice(nullptr).enabled);

    auto import = makeImport();
    for (const QString& uuid : {locked->uuid(), deletedUUID}) {
        run(*import, {.rows = {row(DSSSearchType, QStringLiteral("/dss.fits.gz"), "A", "a")},
                      .searchText = QStringLiteral("M 31"),
                      .albumUUID = uuid});
    }
    EXPECT_EQ(importedVersions(), (QStringList{"M 31 (A)|2|a", "M 31 (A)|2|a"}));
    EXPECT_EQ(versionNamesIn(locked), QStringList());
    EXPECT_EQ(alertTexts(), QStringList());
}

TEST_F(ArchiveImportTest, EndsEachBatchWithOneAlertOrOneNotification) {
    server.route("GET", QStringLiteral("/stalled"), {.body = QByteArray(100000, 'x'), .stallAfter = 10});
    auto import = makeImport();
    struct Case {
        const char* name;
        std::vector<ArchiveRow> rows;
        bool cancel;
        QStringList alerts;
        QStringList notifications;
        int errorLines;
    };
    const Case cases[] = {
        {"two",
         {row(DSSSearchType, "/dss.fits.gz", "A", "a"), row(ZTFSearchType, "/ztf.fits.Z", "B", "b")},
         false,
         {},
         {"VOSearchViewController|Virtual Observatory|2 images have been downloaded and imported"},
         0},
        {"one",
         {row(DSSSearchType, "/dss.fits.gz", "A", "a")},
         false,
         {},
         {"VOSearchViewController|Virtual Observatory|1 image has been downloaded and imported"},
         0},
        // The last failure is the one shown: the row without an address fails at once, the
        // error page's row later.
        {"all failed",
         {row(DSSSearchType, "/missing", "A", "a"), row(DSSSearchType, "", "B", "b")},
         false,
         {"DSS: the server answered 404"},
         {},
         2},
        {"cancelled", {row(DSSSearchType, "/stalled", "A", "a")}, true, {}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts->alerts.clear();
        shell->posted.clear();
        const auto linesBefore = consoleTexts().size();
        bool finished = false;
        import->importImages({.rows = c.rows, .searchText = QStringLiteral("M 31"), .finished = [&] { finished = true;
    }
});
if (c.cancel) {
    const auto service = document->libraryDownloadService();
    ASSERT_TRUE(runUntil([&] { return service->hasActiveTasks(); }));
    service->cancelTasks();
}
ASSERT_TRUE(runUntil([&] { return finished; }, 60s));
drain();
EXPECT_EQ(alertTexts(), c.alerts);
EXPECT_EQ(shell->notifications(), c.notifications);
const QStringList lines = consoleTexts().mid(qsizetype(linesBefore));
EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^2 Download “"))).size(), c.errorLines)
    << lines.join(u'\n').toStdString();
if (!c.alerts.isEmpty()) {
    // Each line names the image as the table does (its name, not its data identifier) and the
    // archive that failed.
    EXPECT_TRUE(lines.contains(QStringLiteral("2 Download “A”: DSS: the server answered 404")))
        << lines.join(u'\n').toStdString();
}
}
}

TEST_F(ArchiveImportTest, AFailedRowLeavesNothingInTheLibrary) {
    QByteArray corrupt = gzipped;
    for (qsizetype i = 40; i < 80; ++i)
        corrupt[i] = char(~corrupt[i]);
    server.route("GET", QStringLiteral("/corrupt.fits.gz"), {.body = corrupt});
    server.route("GET", QStringLiteral("/bomb.fits.gz"),
                 {.body = nl::test::gzipBytes(QByteArray(8 << 20, '\0'))});
    server.route("GET", QStringLiteral("/notfound.fits"), {.status = 404, .body = image});
    server.route("GET", QStringLiteral("/text.fits"), {.body = "not an image"});
    struct Case {
        const char* name;
        const char* path;
        bool failSave;
        QString alert;
    };
    const Case cases[] = {
        {"an error page", "/notfound.fits", false, "DSS: the server answered 404"},
        {"a corrupt stream", "/corrupt.fits.gz", false, "The packed file could not be unpacked: "},
        {"over the cap", "/bomb.fits.gz", false,
         "The unpacked file would be larger than 1048576 bytes; unpacking stopped."},
        {"no image", "/text.fits", false, ""},
        {"a failed save", "/dss.fits.gz", true, "The store is full."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts->alerts.clear();
        ArchiveImport::Options options;
        options.outputCap = 1 << 20;
        if (c.failSave)
            options.save = [](const graph::ContextPtr&) -> Expected<void> {
                return fail(Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The store is full.")));
            };
        auto import = makeImport(options);
        run(*import, {.rows = {row(DSSSearchType, QString::fromLatin1(c.path), "A", "a")},
                      .searchText = QStringLiteral("M 31")});
        ASSERT_EQ(alerts->alerts.size(), 1u);
        EXPECT_TRUE(alerts->alerts[0].messageText.startsWith(c.alert))
            << alerts->alerts[0].messageText.toStdString();
        EXPECT_TRUE(importedVersions().empty());
        EXPECT_EQ(filesBelow(masters()), QStringList());
        EXPECT_TRUE(runUntil([&] { return filesBelow(downloads()).isEmpty(); }))
            << filesBelow(downloads()).join(u' ').toStdString();
        EXPECT_TRUE(shell->notifications().isEmpty());
    }
}
