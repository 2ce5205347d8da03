// Quick Look over a stub chain: the source along the focus chain, else the library's preview pane
// of the sender's kind; a source without a file changes nothing unless its file is on its way; a
// visible panel reloads; images are read scaled to fit, other files show their icon and the open
// button.

#include "../document/DocumentTestSupport.h"
#include "app/LibraryWindowController.h"
#include "app/QuickLook.h"
#include "support/Screenshots.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace nl::app {
namespace {

using document::test::runUntil;

class AttachmentsStub final : public ViewController, public PreviewItemSource {
public:
    explicit AttachmentsStub(QWidget* view) : ViewController(view) {}
    QUrl previewItemURL() const override { return url; }
    QString previewItemTitle() const override { return title; }
    QUrl url;
    QString title;
};

class PreviewPaneStub final : public PreviewPane {
public:
    PreviewPaneStub(int type, QUrl url) : PreviewPane(new QWidget), m_type(type), url(std::move(url)) {
        view()->setParent(nullptr);
    }
    ~PreviewPaneStub() override { delete view(); }
    int previewType() const override { return m_type; }
    QUrl previewItemURL() const override { return url; }
    QString previewItemTitle() const override { return title; }
    bool isPreviewPending() const override { return pending; }

private:
    int m_type;

public:
    QUrl url;
    QString title;
    bool pending = false;
};

class ArchiveSearchStub final : public ViewController, public ArchiveSearchQuickLookSender {
public:
    using ViewController::ViewController;
};

class QuickLookTest : public document::test::DocumentFixture {
protected:
    QString writeImage(const QString& name, QSize size) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::darkBlue);
        const QString path = files.filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    }
    QTemporaryDir files;
};

TEST_F(QuickLookTest, SourceAlongTheFocusChainComesFirst) {
    QWidget window;
    auto* pane = new QWidget(&window);
    auto* table = new QWidget(pane);
    AttachmentsStub attachments(pane);
    attachments.url = QUrl::fromLocalFile(writeImage(QStringLiteral("a.png"), QSize(40, 30)));
    EXPECT_EQ(QuickLookPanel::findSource(table), &attachments) << "the pane of the table's parent answers";
    EXPECT_EQ(QuickLookPanel::findSource(&attachments), &attachments) << "a source is its own source";

    QuickLookPanel panel;
    EXPECT_TRUE(panel.quickLook(table));
    EXPECT_TRUE(panel.isVisible());
    ASSERT_TRUE(runUntil([&] { return !panel.isLoading(); }));
    EXPECT_EQ(panel.image().size(), QSize(40, 30));
    EXPECT_FALSE(panel.openButton()->isVisibleTo(&panel));

    // No file yet: the panel keeps what it shows.
    const QUrl shown = panel.previewItemURL();
    attachments.url = QUrl();
    EXPECT_FALSE(panel.quickLook(table));
    EXPECT_EQ(panel.previewItemURL(), shown);
    panel.hide();
    EXPECT_FALSE(panel.quickLook(table));
    EXPECT_FALSE(panel.isVisible()) << "a source without a file leaves the panel closed";
    QWidget lone;
    EXPECT_FALSE(QuickLookPanel::findSource(&lone)) << "no source and no library: nothing";
}

// A cached preview file is named by a digest: the panel says what the source calls it. The keys
// that open Quick Look close it again, and so do Escape and Close Window.
TEST_F(QuickLookTest, ThePanelIsCaptionedByTheSourceAndClosedByItsKeys) {
    QWidget window;
    AttachmentsStub source(new QWidget(&window));
    source.url = QUrl::fromLocalFile(writeImage(QStringLiteral("f3eb1c38.jpg"), QSize(40, 30)));
    source.title = QStringLiteral("M42 light 3");
    QuickLookPanel panel;
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::Key_Space),
                                     QKeySequence(QKeySequence::Close)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        ASSERT_TRUE(panel.quickLook(source.view()));
        ASSERT_TRUE(runUntil([&] { return !panel.isLoading(); }));
        EXPECT_EQ(panel.nameLabel()->text(), QStringLiteral("M42 light 3"));
        panel.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
        QTest::keySequence(&panel, keys);
        EXPECT_FALSE(panel.isVisible());
    }
    source.title.clear();
    ASSERT_TRUE(panel.quickLook(source.view()));
    EXPECT_EQ(panel.nameLabel()->text(), QStringLiteral("f3eb1c38.jpg")) << "no title: the file's name";
}

TEST_F(QuickLookTest, OtherwiseThePreviewPaneOfTheSendersKind) {
    auto o = options();
    o.windowControllerFactory = LibraryWindowController::factory();
    auto doc = makeDocument(QStringLiteral("QL.nllibrary"), o);
    ASSERT_TRUE(doc);
    auto controller = std::dynamic_pointer_cast<LibraryWindowController>(doc->mainWindowController());
    ASSERT_TRUE(controller);
    const QUrl versions = QUrl::fromLocalFile(writeImage(QStringLiteral("version.png"), QSize(20, 10)));
    const QUrl results = QUrl::fromLocalFile(writeImage(QStringLiteral("result.png"), QSize(10, 20)));
    ViewController root(new QWidget);
    auto* archivePreview = new PreviewPaneStub(1, results);
    auto* libraryPreview = new PreviewPaneStub(0, versions);
    root.addChildViewController(archivePreview);
    root.addChildViewController(libraryPreview);
    controller->addViewController(&root);

    ViewController browser(new QWidget);
    browser.setRepresentedObject(doc);
    ArchiveSearchStub search(new QWidget);
    search.setRepresentedObject(doc);
    auto* searchTable = new QWidget(search.view());
    EXPECT_EQ(QuickLookPanel::findSource(browser.view()), libraryPreview);
    EXPECT_EQ(QuickLookPanel::findSource(searchTable), archivePreview);

    QuickLookPanel panel;
    EXPECT_TRUE(panel.quickLook(&browser));
    EXPECT_EQ(panel.previewItemURL(), versions);
    ASSERT_TRUE(runUntil([&] { return !panel.isLoading(); }));
    EXPECT_EQ(panel.image().size(), QSize(20, 10));
    // While visible, another selection reloads the same panel.
    EXPECT_TRUE(panel.quickLook(searchTable));
    EXPECT_TRUE(panel.isVisible());
    ASSERT_TRUE(runUntil([&] { return !panel.isLoading(); }));
    EXPECT_EQ(panel.previewItemURL(), results);
    EXPECT_EQ(panel.image().size(), QSize(10, 20));
    controller->removeViewController(&root);
    delete browser.view();
    delete search.view();
    delete root.view();
    delete archivePreview;
    delete libraryPreview;
}

// A stack not rendered yet: the pane has no file, but one is on its way. The panel opens on the
// version's name and shows the preview once the pane has it; so again after a settings change
// dropped the preview while the panel is open. A pane with nothing on its way changes nothing.
TEST_F(QuickLookTest, APreviewOnItsWayOpensThePanelAndIsShownWhenItComes) {
    PreviewPaneStub pane(0, QUrl());
    pane.title = QStringLiteral("Stack of 6 images");
    QuickLookPanel panel;
    EXPECT_FALSE(panel.quickLook(pane.view()));
    EXPECT_FALSE(panel.isVisible());

    const QSize sizes[] = {QSize(24, 16), QSize(12, 16)};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first render" : "after a settings change");
        pane.url = QUrl();
        pane.pending = true;
        ASSERT_TRUE(panel.quickLook(pane.view()));
        EXPECT_TRUE(panel.isVisible());
        EXPECT_TRUE(panel.isAwaitingPreview());
        EXPECT_EQ(panel.nameLabel()->text(), pane.title);
        EXPECT_TRUE(panel.image().isNull()) << "nothing of the earlier preview";
        emit pane.previewChanged(); // something else changed: still waiting
        EXPECT_TRUE(panel.isAwaitingPreview());

        pane.url = QUrl::fromLocalFile(writeImage(QStringLiteral("preview_%1.png").arg(i), sizes[i]));
        pane.pending = false;
        emit pane.previewChanged();
        EXPECT_FALSE(panel.isAwaitingPreview());
        EXPECT_EQ(panel.previewItemURL(), pane.url);
        ASSERT_TRUE(runUntil([&] { return !panel.isLoading(); }));
        EXPECT_EQ(panel.image().size(), sizes[i]);
        EXPECT_EQ(panel.nameLabel()->text(), pane.title);
    }

    // Closed while waiting: the preview that comes later does not open it again.
    pane.url = QUrl();
    pane.pending = true;
    ASSERT_TRUE(panel.quickLook(pane.view()));
    panel.close();
    pane.url = QUrl::fromLocalFile(writeImage(QStringLiteral("late.png"), QSize(8, 8)));
    emit pane.previewChanged();
    EXPECT_FALSE(panel.isVisible());
}

TEST_F(QuickLookTest, ImagesAreReadToFitOtherFilesShowTheirIcon) {
    const QString big = writeImage(QStringLiteral("big.png"), QSize(4000, 1000));
    EXPECT_EQ(QuickLookPanel::readScaledImage(big, QSize(2048, 2048)).size(), QSize(2048, 512));
    const QString small = writeImage(QStringLiteral("small.png"), QSize(30, 20));
    EXPECT_EQ(QuickLookPanel::readScaledImage(small, QSize(2048, 2048)).size(), QSize(30, 20))
        << "never enlarged";

    QFile text(files.filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("M42 notes\n");
    text.close();
    QFile broken(files.filePath(QStringLiteral("broken.png")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("\x89PNG\r\n\x1a\n truncated");
    broken.close();

    QuickLookPanel panel;
    panel.resize(400, 300);
    for (const QString& name : {QStringLiteral("notes.txt"), QStringLiteral("broken.png")}) {
        SCOPED_TRACE(name.toStdString());
        panel.showURL(QUrl::fromLocalFile(files.filePath(name)));
        ASSERT_TRUE(runUntil([&] { return !panel.isLoading(); }));
        EXPECT_TRUE(panel.image().isNull());
        EXPECT_TRUE(panel.openButton()->isVisibleTo(&panel));
        EXPECT_EQ(panel.openButton()->text(), QStringLiteral("Open With Default Application"));
        EXPECT_EQ(panel.nameLabel()->text(), name);
    }
    panel.showURL(QUrl::fromLocalFile(big));
    ASSERT_TRUE(runUntil([&] { return !panel.isLoading(); }));
    EXPECT_FALSE(panel.openButton()->isVisibleTo(&panel));
    const QSize shown = panel.imageLabel()->pixmap().size();
    EXPECT_LE(shown.width(), panel.imageLabel()->width());
    EXPECT_LE(shown.height(), panel.imageLabel()->height());
    EXPECT_GT(shown.width(), 0);
}

TEST(ScreenshotQuickLook, ImageFillsThePanel) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the app_screenshots test)";
    }
    QTemporaryDir files;
    QImage image(QSize(1600, 1200), QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    const QString path = files.filePath(QStringLiteral("m42.png"));
    ASSERT_TRUE(image.save(path));
    QuickLookPanel panel;
    panel.resize(640, 480);
    panel.showURL(QUrl::fromLocalFile(path));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    ASSERT_TRUE(runUntil([&] { return !panel.isLoading(); }));
    ASSERT_TRUE(nl::test::waitUntilSettled(panel));

    QScreen* screen = panel.screen();
    const QImage shot = nl::test::screenshot(panel);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("quick-look.png")));
    const qreal ratio = screen->devicePixelRatio();
    ASSERT_EQ(shot.size(), panel.size() * ratio);
    // The image, scaled to fit, covers the middle of the panel and most of its smaller side.
    QLabel* label = panel.imageLabel();
    const QPoint middle = label->mapTo(&panel, label->rect().center()) * ratio;
    EXPECT_EQ(shot.pixelColor(middle), QColor(200, 40, 40));
    int red = 0;
    for (int y = 0; y < shot.height(); ++y)
        red += shot.pixelColor(middle.x(), y) == QColor(200, 40, 40);
    EXPECT_GT(red, label->height() * ratio * 0.9);
    panel.hide();
}

} // namespace
} // namespace nl::app
