// The commands that draw the pictures of every selected version, with the library's own render
// engine, on the road a user takes: six versions selected and one of them shown, so that the
// engine keeps the pixels of that one only. Each page and frame must be its own version's
// picture (support/BlockPictures.h), compared block by block with the version's own render.

#include "PdfPeer.h"
#include "app/LibraryWindowController.h"
#include "document/DocumentTestSupport.h"
#include "export/ExportViewController.h"
#include "export/Install.h"
#include "image/MOImage.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"
#include "render/engine/RenderEngine.h"
#include "render/previews/RenderPreviews.h"
#include "support/BlockPictures.h"

#include <map>
#include <mutex>

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

using namespace std::chrono_literals;
using document::test::drain;
using document::test::runUntil;

using test::blocks::blockDistance;
using test::blocks::brightBlock;
using test::blocks::Count;

// The picture on a page drawn at one pixel per point: the rows and then the columns that are
// largely ink (the picture's sky is dark; the text beside it and the light band are not).
QImage pictureOnPage(const QImage& page) {
    const auto ink = [&](int x, int y) { return QColor(page.pixel(x, y)).lightness() < 200; };
    int top = -1, bottom = -1;
    for (int y = 0; y < page.height(); ++y) {
        int n = 0;
        for (int x = 0; x < page.width(); ++x)
            n += ink(x, y);
        if (n > page.width() / 4) {
            if (top < 0)
                top = y;
            bottom = y;
        }
    }
    if (top < 0)
        return {};
    int left = -1, right = -1;
    for (int x = 0; x < page.width(); ++x) {
        int n = 0;
        for (int y = top; y <= bottom; ++y)
            n += ink(x, y);
        if (n > (bottom - top + 1) / 4) {
            if (left < 0)
                left = x;
            right = x;
        }
    }
    return page.copy(QRect(QPoint(left, top), QPoint(right, bottom)));
}

QStringList framesOf(const QString& movie, const QString& folder) {
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-nostdin", "-loglevel", "error", "-i", movie, "-vsync", "0",
                                            QDir(folder).filePath(QStringLiteral("frame%03d.png"))});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
        ADD_FAILURE() << "ffmpeg: " << ffmpeg.readAllStandardError().toStdString() << " "
                      << QFile::exists(movie);
        return {};
    }
    QStringList frames;
    for (const QString& name :
         QDir(folder).entryList({QStringLiteral("frame*.png")}, QDir::Files, QDir::Name))
        frames << QDir(folder).filePath(name);
    return frames;
}

class SelectionPicturesTest : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        UserDefaults::setStandard(m_defaults);
        app::PaneRegistry::shared().clear();
        installPanes();
        auto o = options();
        o.windowControllerFactory = app::LibraryWindowController::factory();
        o.renderEngineFactory = {}; // the library's own engine
        o.clock = document::DocumentClock::system();
        document = makeDocument(QStringLiteral("Test.nllibrary"), o);
        ASSERT_TRUE(document);
        window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
        ASSERT_TRUE(window);
        const auto context = document->managedObjectContext();
        VersionSet selection;
        for (int i = 0; i < Count; ++i) {
            const QString file = m_folder.filePath(QStringLiteral("block%1.fits").arg(i + 1));
            ASSERT_TRUE(test::blocks::writeFrame(i, file));
            auto imported = MOVersion::masterFromURL(QUrl::fromLocalFile(file), context);
            ASSERT_TRUE(imported) << imported.error().debugDescription().toStdString();
            const auto version = imported->firstObject();
            version->setName(QStringLiteral("Block %1").arg(i + 1));
            versions.push_back(version);
            selection.insert(version);
        }
        // The pages and frames in the order of the names.
        window->setVersionOrder([](std::vector<std::shared_ptr<MOVersion>>& ordered) {
            std::ranges::sort(ordered, [](const auto& a, const auto& b) { return a->name() < b->name(); });
        });
        // All selected, the fourth shown.
        document->setSelectedVersions(selection);
        document->post(document::events::WillFocusVersion{versions[3]->uuid()}, nullptr);
        drain();
        ownPictures();
    }
    void TearDown() override {
        DocumentFixture::TearDown();
        app::PaneRegistry::shared().clear();
        UserDefaults::setStandard(m_previous);
    }

    // Each version's own picture, from a render asked for it alone, made displayable as the
    // movie's frames are (its own automatic stretch).
    void ownPictures() {
        auto engine = std::dynamic_pointer_cast<render::RenderEngine>(document->renderEngine());
        ASSERT_TRUE(engine);
        std::mutex mutex;
        std::map<QString, QImage> made;
        for (const auto& version : versions)
            engine->renderForUse(
                version, [&mutex, &made, name = version->name()](Expected<std::shared_ptr<MOImage>> image) {
                    QImage picture;
                    if (image && *image)
                        if (auto shown = render::RenderPictures::newAutoSTFImage(**image))
                            picture = *shown;
                    std::lock_guard lock(mutex);
                    made[name] = picture;
                });
        ASSERT_TRUE(runUntil(
            [&] {
                std::lock_guard lock(mutex);
                return made.size() == versions.size();
            },
            120s));
        for (const auto& [name, picture] : made) {
            ASSERT_EQ(brightBlock(picture), name.section(u' ', 1).toInt() - 1) << name.toStdString();
            own[name] = picture;
        }
    }

    // Every page of the PDF is a version's, in the order of the names, with its own picture.
    void expectOwnPicturePerPage(const QString& pdf) {
        ASSERT_EQ(pdf_peer::pdfPageCount(pdf), Count);
        EXPECT_EQ(pdf_peer::pdfImageCount(pdf), Count) << "one picture a page";
        for (int page = 1; page <= Count; ++page) {
            const QString name = pdf_peer::pdfPageText(pdf, page).trimmed().section(u'\n', 0, 0).trimmed();
            SCOPED_TRACE(name.toStdString());
            ASSERT_EQ(name, QStringLiteral("Block %1").arg(page));
            const QImage picture = pictureOnPage(pdf_peer::pdfPageImage(pdf, page));
            ASSERT_FALSE(picture.isNull()) << "the page has a picture";
            EXPECT_GT(picture.width(), 300) << "fitted to the page's width";
            EXPECT_EQ(brightBlock(picture), page - 1);
            EXPECT_LT(blockDistance(picture, own.at(name)), 40);
        }
    }

    QWidget* findWindowChild(const char* name) const {
        return window->mainWindow()->findChild<QWidget*>(QString::fromLatin1(name));
    }

    std::shared_ptr<UserDefaults> m_previous = UserDefaults::standard();
    std::shared_ptr<UserDefaults> m_defaults = UserDefaults::makeInMemory();
    std::shared_ptr<document::LibraryDocument> document;
    app::LibraryWindowController* window = nullptr;
    std::vector<std::shared_ptr<MOVersion>> versions;
    std::map<QString, QImage> own;
};

// Save as PDF: six pages, each with its version's own picture.
TEST_F(SelectionPicturesTest, SaveAsPdfDrawsEveryPageWithItsOwnPicture) {
    if (!pdf_peer::hasPdfTools())
        GTEST_SKIP() << "poppler's tools read the file";
    ASSERT_TRUE(window->sendAction("saveDocumentToPDF", {}));
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(
        runUntil([&] { return (dialog = window->mainWindow()->findChild<QFileDialog*>("pdfPanel")); }, 60s));
    const QString pdf = m_folder.filePath("pages.pdf");
    dialog->selectFile(pdf);
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(
        runUntil([&] { return QFile::exists(pdf) && window->validate("saveDocumentToPDF", nullptr); }, 120s));
    expectOwnPicturePerPage(pdf);
    EXPECT_TRUE(alerts->alerts.empty());
}

// Print… to a file: the same pages.
TEST_F(SelectionPicturesTest, PrintToAFileDrawsEveryPageWithItsOwnPicture) {
    if (!pdf_peer::hasPdfTools())
        GTEST_SKIP() << "poppler's tools read the file";
    ASSERT_TRUE(window->sendAction("printDocument", {}));
    QPrintDialog* dialog = nullptr;
    ASSERT_TRUE(runUntil(
        [&] { return (dialog = window->mainWindow()->findChild<QPrintDialog*>("printPanel")); }, 60s));
    const QString pdf = m_folder.filePath("printed.pdf");
    // The panel's own destination: a PDF file.
    auto* printers = dialog->findChild<QComboBox*>("printers");
    auto* file = dialog->findChild<QLineEdit*>("filename");
    ASSERT_TRUE(printers && file);
    const int toFile = printers->count() - 1;
    printers->setCurrentIndex(toFile);
    file->setText(pdf);
    dialog->accept();
    ASSERT_TRUE(
        runUntil([&] { return QFile::exists(pdf) && window->validate("printDocument", nullptr); }, 120s));
    expectOwnPicturePerPage(pdf);
    EXPECT_TRUE(alerts->alerts.empty());
}

// Export as Movie: six frames in the order of the names, each its version's own picture.
TEST_F(SelectionPicturesTest, ExportAsMovieGivesEveryFrameItsOwnPicture) {
    if (QStandardPaths::findExecutable("ffmpeg").isEmpty())
        GTEST_SKIP() << "ffmpeg reads the movie";
    ASSERT_TRUE(window->sendAction("exportAsMovie", {}));
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(runUntil(
        [&] { return (dialog = window->mainWindow()->findChild<QFileDialog*>("moviePanel")); }, 120s));
    const QString movie = m_folder.filePath("blocks.mov");
    dialog->setDirectory(m_folder.path());
    // The name typed over the suggested one in the focused field (the panel leaves a focused field's
    // text alone when a file is selected).
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(name);
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("blocks.mov"));
    static_cast<QDialog*>(dialog)->accept();
    QMessageBox* done = nullptr;
    ASSERT_TRUE(runUntil(
        [&] { return (done = window->mainWindow()->findChild<QMessageBox*>("movieWritten")); }, 120s));
    done->accept();
    QTemporaryDir folder;
    const QStringList frames = framesOf(movie, folder.path());
    ASSERT_EQ(frames.size(), Count);
    for (int i = 0; i < Count; ++i) {
        SCOPED_TRACE(i);
        const QImage frame(frames[i]);
        EXPECT_EQ(brightBlock(frame), i);
        EXPECT_LT(blockDistance(frame, own.at(QStringLiteral("Block %1").arg(i + 1))), 40);
    }
    EXPECT_TRUE(alerts->alerts.empty());
}

} // namespace
} // namespace nl::exporting
