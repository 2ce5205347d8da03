// The preview pane: the cache's size setting and its access stamps, reuse of a version's copy by
// modification time, downloads (known and unknown length, a 404, a non-image, a uuid that tries
// to leave the folder), and the outline of the canvas's visible part.

#include "BrowserTestSupport.h"
#include "app/QuickLook.h"
#include "browser/PreviewViewController.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"
#include "render/previews/RenderPreviews.h"
#include "support/LoopbackHTTPServer.h"
#include "widgets/SharedViews.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFileInfo>
#include <QProgressBar>
#include <QToolButton>

namespace nl::browser::test {
namespace {

QByteArray jpeg(QColor colour) {
    QImage image(32, 16, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes;
}

QColor centreOf(const QImage& image) {
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

void setTimes(const QString& path, const QDateTime& time) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.setFileTime(time, QFileDevice::FileModificationTime);
    file.setFileTime(time, QFileDevice::FileAccessTime);
}

class PreviewTest : public BrowserFixture {
public:
    void SetUp() override {
        BrowserFixture::SetUp();
        defaults = userPreferences.store();
        UserDefaults::setStandard(defaults);
        ASSERT_TRUE(cache.isValid());
        pane = std::make_unique<PreviewViewController>(document, 0, &userPreferences);
        pane->setCacheFolder(cache.path());
        pane->view()->resize(200, 200);
    }
    void TearDown() override {
        pane.reset();
        BrowserFixture::TearDown();
        UserDefaults::setStandard(nullptr);
    }
    QString write(const QString& name, const QByteArray& data) {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
        return file.fileName();
    }
    QStringList cached() const { return QDir(cache.path()).entryList(QDir::Files | QDir::Hidden); }
    bool waitForDownload() {
        return document::test::runUntil([&] { return !pane->isDownloading(); });
    }

    std::shared_ptr<UserDefaults> defaults;
    QTemporaryDir cache;
    std::unique_ptr<PreviewViewController> pane;
};

TEST(PreviewCacheSize, TheSettingLimitsTheFilesKept) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {5, 50}, {9, 50}, {10, 10}, {500, 500}, {1000, 1000}, {2000, 50}, {0, 50}, {-1, -1},
    };
    for (const auto& [setting, limit] : cases)
        EXPECT_EQ(PreviewViewController::cacheFileLimit(setting), limit) << setting;
}

TEST_F(PreviewTest, TrimsToTheLimitByAccessAndStampsTheFileItShows) {
    defaults->setInteger(10, QStringLiteral("ImagePreviewCacheSize"));
    const QDateTime old = QDateTime::currentDateTime().addDays(-30);
    for (int i = 0; i < 12; ++i) {
        const QString file =
            QDir(cache.path()).filePath(QStringLiteral("old%1.jpg").arg(i, 2, 10, QChar(u'0')));
        QFile(file).open(QIODevice::WriteOnly);
        setTimes(file, old.addDays(i));
    }
    const QString source = write(QStringLiteral("preview.jpg"), jpeg(Qt::red));
    setTimes(source, old.addDays(-1));
    pane->setSource(QStringLiteral("A"), QUrl::fromLocalFile(source));

    EXPECT_EQ(cached().size(), 11) << "ten kept, and the new preview written after the trim";
    EXPECT_FALSE(cached().contains(QStringLiteral("old00.jpg"))) << "the least recently used go first";
    const QString shown = pane->previewItemURL().toLocalFile();
    ASSERT_FALSE(shown.isEmpty());
    // Reads on a relatime mount leave the access time as it was: shown again from the cache, the
    // file is stamped by the pane itself.
    defaults->setInteger(50, QStringLiteral("ImagePreviewCacheSize"));
    setTimes(shown, old.addDays(-100));
    setTimes(source, old.addDays(-101));
    pane->setSource(QStringLiteral("A"), QUrl::fromLocalFile(source));
    ASSERT_EQ(pane->previewItemURL().toLocalFile(), shown);
    EXPECT_GT(QFileInfo(shown).lastRead(), QDateTime::currentDateTime().addSecs(-60))
        << "each use stamps the access time the trim goes by";

    defaults->setInteger(-1, QStringLiteral("ImagePreviewCacheSize"));
    for (int i = 0; i < 5; ++i)
        QFile(QDir(cache.path()).filePath(QStringLiteral("more%1.jpg").arg(i))).open(QIODevice::WriteOnly);
    pane->reloadData();
    EXPECT_EQ(cached().size(), 16) << "a negative setting never trims";
    EXPECT_TRUE(QFileInfo::exists(shown));
}

TEST_F(PreviewTest, AVersionsCopyIsReusedUntilTheEnginesFileIsNewer) {
    const QString source = write(QStringLiteral("preview_A.jpg"), jpeg(Qt::red));
    setTimes(source, QDateTime::currentDateTime().addSecs(-3600));
    pane->setSource(QStringLiteral("A"), QUrl::fromLocalFile(source));
    ASSERT_FALSE(pane->imageView()->image().isNull());
    EXPECT_GT(centreOf(pane->imageView()->image()).red(), 200);
    EXPECT_TRUE(pane->quickLookButton()->isEnabled());

    // New contents, but older than the copy: the copy stays.
    write(QStringLiteral("preview_A.jpg"), jpeg(Qt::blue));
    setTimes(source, QDateTime::currentDateTime().addSecs(-3600));
    pane->reloadData();
    EXPECT_GT(centreOf(pane->imageView()->image()).red(), 200);

    setTimes(source, QDateTime::currentDateTime().addSecs(60));
    pane->reloadData();
    EXPECT_GT(centreOf(pane->imageView()->image()).blue(), 200) << "a newer file is copied again";

    pane->setSource({}, {});
    EXPECT_FALSE(pane->noSelection()->isHidden());
    EXPECT_TRUE(pane->previewItemURL().isEmpty());
}

TEST_F(PreviewTest, DownloadsKeepOnlyImagesThatArrivedWhole) {
    const QByteArray image = jpeg(Qt::green);
    nl::test::LoopbackHTTPServer server([&](const nl::test::LoopbackHTTPServer::Request& request) {
        nl::test::LoopbackHTTPServer::Reply reply;
        reply.contentType = "image/jpeg";
        if (request.path == "/known") {
            reply.body = image;
        } else if (request.path == "/unknown") {
            reply.body = image;
            reply.undeclaredLength = true;
        } else if (request.path == "/text") {
            reply.body = "<html>not a picture</html>";
            reply.contentType = "text/html";
        } else {
            reply.status = 404;
            reply.body = image; // an error page that happens to be a picture is not a preview
        }
        return reply;
    });
    ASSERT_TRUE(server.isListening());
    pane = std::make_unique<PreviewViewController>(document, 1, &userPreferences);
    pane->setCacheFolder(cache.path());
    const struct {
        const char* uuid;
        const char* path;
        bool kept;
    } cases[] = {
        {"known", "/known", true}, {"unknown", "/unknown", true}, {"missing", "/missing", false},
        {"text", "/text", false},  {"../x", "/known", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uuid);
        pane->setSource(QString::fromUtf8(c.uuid), server.url(QString::fromUtf8(c.path)));
        EXPECT_TRUE(pane->isDownloading());
        ASSERT_TRUE(waitForDownload());
        EXPECT_TRUE(pane->progressIndicator()->isHidden()) << "the indicator stops either way";
        const QString expected =
            QDir(cache.path()).filePath(PreviewViewController::cacheFileName(QString::fromUtf8(c.uuid)));
        EXPECT_EQ(QFileInfo::exists(expected), c.kept);
        EXPECT_EQ(pane->previewItemURL().isEmpty(), !c.kept);
        EXPECT_EQ(pane->imageView()->image().isNull(), !c.kept);
    }
    EXPECT_FALSE(QFileInfo::exists(QDir(cache.path()).filePath(QStringLiteral("../x.jpg"))));
    for (const QString& name : cached())
        EXPECT_FALSE(name.startsWith(u'.')) << "no half download is left: " << name.toStdString();

    // A preview already cached is shown without asking the server again.
    const auto asked = server.requests().size();
    pane->setSource(QStringLiteral("known"), server.url(QStringLiteral("/known")));
    EXPECT_FALSE(pane->isDownloading());
    EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(PreviewTest, ATransportFailureStopsTheIndicator) {
    pane = std::make_unique<PreviewViewController>(document, 1, &userPreferences);
    pane->setCacheFolder(cache.path());
    quint16 port = 0;
    {
        nl::test::LoopbackHTTPServer gone([](const auto&) { return nl::test::LoopbackHTTPServer::Reply{}; });
        port = gone.port();
    }
    pane->setSource(QStringLiteral("refused"), QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port)));
    ASSERT_TRUE(waitForDownload());
    EXPECT_TRUE(pane->progressIndicator()->isHidden());
    EXPECT_TRUE(pane->previewItemURL().isEmpty());
}

TEST(PreviewDownloadBar, AnUnannouncedLengthCountsAgainstOneMebibyte) {
    constexpr std::int64_t MiB = 1 << 20;
    const struct {
        std::int64_t written;
        std::int64_t total;
        std::optional<double> fraction; // none: indeterminate
    } cases[] = {
        {0, 400, 0.0},
        {100, 400, 0.25},
        {500, 400, 1.0}, // more than announced stays full
        {0, -1, std::nullopt},
        {0, 0, std::nullopt},
        {1, -1, 1.0 / MiB},
        {MiB / 2, -1, 0.5},
        {MiB - 1, -1, double(MiB - 1) / MiB},
        {MiB, -1, std::nullopt},
        {5 * MiB, 0, std::nullopt},
        {5 * MiB, 10 * MiB, 0.5}, // an announced length is never measured against the MiB
    };
    for (const auto& c : cases)
        EXPECT_EQ(PreviewViewController::downloadFraction(c.written, c.total), c.fraction)
            << c.written << " of " << c.total;
}

TEST_F(PreviewTest, TheQuickLookButtonShowsWhileHoveringAShownImage) {
    auto enter = [&] {
        QEnterEvent event(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
        QCoreApplication::sendEvent(pane->view(), &event);
    };
    auto leave = [&] {
        QEvent event(QEvent::Leave);
        QCoreApplication::sendEvent(pane->view(), &event);
    };
    auto* button = pane->quickLookButton();

    // Nothing shown yet: hovering offers nothing.
    enter();
    EXPECT_FALSE(button->isVisibleTo(pane->view()));
    leave();

    // A download in progress hides the image: still nothing while the mouse stays.
    nl::test::LoopbackHTTPServer server([&](const auto&) {
        nl::test::LoopbackHTTPServer::Reply reply;
        reply.contentType = "image/jpeg";
        reply.body = jpeg(Qt::yellow);
        return reply;
    });
    ASSERT_TRUE(server.isListening());
    pane = std::make_unique<PreviewViewController>(document, 1, &userPreferences);
    pane->setCacheFolder(cache.path());
    pane->view()->resize(200, 200);
    button = pane->quickLookButton();
    enter();
    pane->setSource(QStringLiteral("result"), server.url(QStringLiteral("/p.jpg")));
    ASSERT_TRUE(pane->isDownloading());
    EXPECT_FALSE(button->isVisibleTo(pane->view()));
    ASSERT_TRUE(waitForDownload());
    EXPECT_TRUE(button->isVisibleTo(pane->view())) << "the image arrived under the mouse";
    EXPECT_TRUE(button->isEnabled());
    leave();
    EXPECT_FALSE(button->isVisibleTo(pane->view()));
    enter();
    ASSERT_TRUE(button->isVisibleTo(pane->view()));

    // The button asks Quick Look for this pane's file.
    button->click();
    EXPECT_EQ(app::QuickLookPanel::shared()->previewItemURL(), pane->previewItemURL());
    EXPECT_FALSE(pane->previewItemURL().isEmpty());
    app::QuickLookPanel::shared()->hide();
}

// The version pane with the library's own render engine: focusing a version shows the preview
// file the engine names for it, and the engine's update of that file is shown again.
class EnginePreviewTest : public PreviewTest {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override { o.renderEngineFactory = nullptr; }
};

TEST_F(EnginePreviewTest, FocusShowsTheEnginesPreviewOfTheVersion) {
    const auto engine = render::RenderPictures::engineOf(*document);
    ASSERT_TRUE(engine) << "the document runs the real engine";
    const auto album = build().album(QStringLiteral("Nebulae"));
    const auto version = named(QStringLiteral("M8"), album->implicitStack());
    const QString file = render::RenderPictures::imagePreviewURL(*engine, version).toLocalFile();
    ASSERT_FALSE(file.isEmpty());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
    auto writePreview = [&](QColor colour, int ageSeconds) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(jpeg(colour));
        out.close();
        setTimes(file, QDateTime::currentDateTime().addSecs(-ageSeconds));
    };
    // Focused before the engine has written the preview: nothing to show yet and nothing wrong
    // to report; the engine's update shows it.
    {
        devlog::ScopedCapture capture;
        document->post(document::events::DidFocusVersion{document::uuidOf(version)}, nullptr);
        drain();
        EXPECT_TRUE(pane->imageView()->image().isNull());
        EXPECT_TRUE(capture.messages().isEmpty()) << capture.messages().join(u'\n').toStdString();
        writePreview(Qt::red, 3600);
        document->post(document::events::DidUpdatePreview{document::uuidOf(version)}, nullptr);
        drain();
        ASSERT_FALSE(pane->imageView()->image().isNull());
    }

    document->post(document::events::DidFocusVersion{document::uuidOf(version)}, nullptr);
    drain();
    EXPECT_EQ(pane->uuid(), version->uuid());
    EXPECT_EQ(pane->previewItemTitle(), QStringLiteral("M8")) << "Quick Look names the version";
    EXPECT_EQ(pane->url(), QUrl::fromLocalFile(file));
    ASSERT_FALSE(pane->imageView()->image().isNull());
    EXPECT_GT(centreOf(pane->imageView()->image()).red(), 200);

    writePreview(Qt::blue, -60);
    document->post(document::events::DidUpdatePreview{document::uuidOf(version)}, nullptr);
    drain();
    EXPECT_GT(centreOf(pane->imageView()->image()).blue(), 200) << "the engine's new preview is shown";

    document->post(document::events::DidFocusVersion{QString()}, nullptr);
    drain();
    EXPECT_FALSE(pane->noSelection()->isHidden());
    EXPECT_TRUE(pane->box()->isHidden());
}

TEST(PreviewOutline, MapsTheVisiblePartIntoTheFittedImage) {
    const QSize view(200, 200);
    const struct {
        QRectF visible;
        QSize image;
        std::optional<QRect> frame;
    } cases[] = {
        {{100, 100, 500, 250}, {1000, 500}, QRect(20, 70, 100, 50)},
        {{-50, -50, 600, 300}, {1000, 500}, QRect(0, 50, 110, 50)}, // clipped to the image
        {{0, 0, 1000, 500}, {1000, 500}, std::nullopt},             // the whole image
        {{0, 0, 2000, 2000}, {1000, 500}, std::nullopt},
        {{10, 10, 10, 100}, {1000, 500}, std::nullopt}, // under 4 points wide
        {{10, 10, 100, 100}, {0, 500}, std::nullopt},   // no width
        {{10, 10, 100, 100}, {1000, 0}, std::nullopt},
        {{0.5, 0.5, 100, 100}, {400, 800}, QRect(50, 0, 26, 26)}, // widened to whole points
    };
    for (const auto& c : cases)
        EXPECT_EQ(PreviewViewController::outlineFrame(c.visible, c.image, view), c.frame)
            << c.visible.x() << "," << c.visible.y() << " " << c.image.width() << "x" << c.image.height();
}

} // namespace
} // namespace nl::browser::test
