// The export and movie commands as the library window's menu sends them: the panels they open
// with their accessories, what choosing in them writes, and what the window is left with.

#include "PdfPeer.h"
#include "app/LibraryWindowController.h"
#include "app/LibraryWindowMenus.h"
#include "document/DocumentTestSupport.h"
#include "export/ExportViewController.h"
#include "export/Install.h"
#include "image/ImageTestSupport.h"
#include "image/MOImage.h"
#include "model/MOVersion.h"
#include "model/support/LibraryBuilder.h"
#include "platform/UserDefaults.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPrintDialog>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

using namespace std::chrono_literals;
using document::test::runUntil;

// Records the folders an export asks the desktop to show.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

class ExportPanelTest : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        UserDefaults::setStandard(m_defaults);
        app::PaneRegistry::shared().clear();
        installPanes();
        auto o = options();
        o.windowControllerFactory = app::LibraryWindowController::factory();
        document = makeDocument(QStringLiteral("Test.nllibrary"), o);
        ASSERT_TRUE(document);
        window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
        ASSERT_TRUE(window);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_opened, "open");
    }
    void TearDown() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        DocumentFixture::TearDown();
        app::PaneRegistry::shared().clear();
        UserDefaults::setStandard(m_previous);
    }

    // Versions named as given, selected in the library.
    std::vector<std::shared_ptr<MOVersion>> select(const QStringList& names) {
        test::LibraryBuilder build(document->managedObjectContext());
        std::vector<std::shared_ptr<MOVersion>> versions;
        VersionSet selection;
        for (const QString& name : names) {
            versions.push_back(build.version());
            versions.back()->setName(name);
            selection.insert(versions.back());
        }
        document->setSelectedVersions(selection);
        return versions;
    }
    QFileDialog* panel(const char* name) { return window->mainWindow()->findChild<QFileDialog*>(name); }
    static void choose(QFileDialog* dialog, const QString& path) {
        dialog->selectFile(path);
        static_cast<QDialog*>(dialog)->accept();
    }

    std::shared_ptr<UserDefaults> m_previous = UserDefaults::standard();
    std::shared_ptr<UserDefaults> m_defaults = UserDefaults::makeInMemory();
    std::shared_ptr<document::LibraryDocument> document;
    app::LibraryWindowController* window = nullptr;
    OpenedUrls m_opened;
};

// Export… opens a folder panel holding the accessory (filled from the lists) and the check box;
// the files are named by the file template, a second export beside the first takes free names,
// the choices are remembered and the folder is shown when asked for.
TEST_F(ExportPanelTest, ExportPanelWritesNamedFilesAndRemembersItsChoices) {
    ExportFormat::saveFormats(
        {ExportFormat{.name = "FITS"}, ExportFormat{.name = "PNG", .format = ExportFormat::Png}},
        *m_defaults);
    ExportName::saveFolders({ExportName{.name = "None", .elements = {}}}, *m_defaults);
    ExportName::saveFiles({ExportName{.name = "Name", .elements = {"name:"}, .makeLowerCase = false},
                           ExportName{.name = "Custom", .elements = {"custom-name:", "-", "counter:"}}},
                          *m_defaults);
    const auto versions = select({"M 31", "M 33"});
    ASSERT_TRUE(window->validate("exportVersions", nullptr));
    const QString out = m_folder.filePath("out");
    ASSERT_TRUE(QDir().mkpath(out));

    const auto exportOnce = [&](bool reveal) {
        ASSERT_TRUE(window->sendAction("exportVersions", {}));
        QFileDialog* dialog = panel("exportPanel");
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_FALSE(window->validate("exportVersions", nullptr)) << "one export panel at a time";
        auto* accessory = dialog->findChild<QWidget*>("exportAccessory");
        ASSERT_TRUE(accessory);
        EXPECT_TRUE(accessory->isVisible());
        auto* format = accessory->findChild<QComboBox*>("formatPopUpButton");
        auto* file = accessory->findChild<QComboBox*>("filePopUpButton");
        ASSERT_EQ(format->count(), 2);
        EXPECT_EQ(file->itemText(0), "Name");
        format->setCurrentIndex(1);
        auto* box = dialog->findChild<QCheckBox*>("revealWhenDone");
        ASSERT_TRUE(box);
        EXPECT_TRUE(box->isVisible());
        box->setChecked(reveal);
        choose(dialog, out);
        EXPECT_EQ(accessory->parentWidget(), nullptr) << "the accessory goes back to its controller";
    };
    const auto answerRenders = [&](const QStringList& files) {
        const auto image = MOImage::initGrayImage(test::bufferWith(3, 2, {0, 0.2f, 0.4f, 0.6f, 0.8f, 1}));
        return runUntil(
            [&] {
                for (const auto& version : versions)
                    engine->finish(version->uuid(), image);
                return QDir(out).entryList(QDir::Files | QDir::Hidden, QDir::Name) == files;
            },
            20s);
    };

    exportOnce(false);
    EXPECT_TRUE(answerRenders({"M 31.png", "M 33.png"})) << QDir(out).entryList().join(", ").toStdString();
    EXPECT_EQ(QImageReader(QDir(out).filePath("M 31.png")).size(), QSize(3, 2));
    EXPECT_EQ(m_defaults->integerForKey(SelectedExportFormatKey), 1);
    EXPECT_FALSE(m_defaults->boolForKey(ExportRevealWhenDoneKey));
    runUntil([] { return false; }, 200ms);
    EXPECT_TRUE(m_opened.urls.isEmpty());

    exportOnce(true);
    EXPECT_TRUE(answerRenders({"M 31 2.png", "M 31.png", "M 33 2.png", "M 33.png"}))
        << QDir(out).entryList().join(", ").toStdString();
    EXPECT_TRUE(runUntil([&] { return !m_opened.urls.isEmpty(); }, 20s));
    EXPECT_EQ(m_opened.urls, QList<QUrl>{QUrl::fromLocalFile(out)});
    EXPECT_TRUE(m_defaults->boolForKey(ExportRevealWhenDoneKey));

    // The box comes back checked and the panel opens at the last export's folder; cancelling
    // writes nothing.
    EXPECT_EQ(m_defaults->stringForKey(ExportLastFolderKey), out);
    ASSERT_TRUE(window->sendAction("exportVersions", {}));
    QFileDialog* dialog = panel("exportPanel");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->findChild<QCheckBox*>("revealWhenDone")->isChecked());
    EXPECT_EQ(dialog->directory().absolutePath(), QDir(out).absolutePath());
    dialog->reject();
    runUntil([] { return false; }, 200ms);
    EXPECT_EQ(QDir(out).entryList(QDir::Files).size(), 4);
    EXPECT_TRUE(engine->requests.empty());
    EXPECT_TRUE(window->validate("exportVersions", nullptr));
}

QStringList probeFrames(const QString& movie) {
    QProcess process;
    process.start("ffprobe",
                  {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                   "stream=codec_name,width,height,r_frame_rate,nb_read_frames", "-of", "csv=p=0", movie});
    if (!process.waitForFinished(60'000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed().split(u',');
}

// Export as Movie gathers the rendered images, opens a save panel with the frame-rate pop-up at 2,
// and writes a movie of the images at the rate chosen, sized by the first image, behind a progress
// sheet; the end says where the movie is.
TEST_F(ExportPanelTest, MoviePanelWritesTheSelectionAtTheChosenRate) {
    if (QStandardPaths::findExecutable("ffprobe").isEmpty())
        GTEST_SKIP() << "ffprobe reads the movie";
    const auto versions = select({"A", "B", "C"});
    for (const auto& version : versions)
        engine->rendered[version->uuid()] =
            MOImage::initGrayImage(test::bufferWith(5, 3, std::vector<float>(15, 0.5f)));
    ASSERT_TRUE(window->validate("exportAsMovie", nullptr));
    ASSERT_TRUE(window->sendAction("exportAsMovie", {}));
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(runUntil([&] { return (dialog = panel("moviePanel")) != nullptr; }, 20s));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_FALSE(window->validate("exportAsMovie", nullptr)) << "one panel at a time";
    auto* rate = dialog->findChild<QComboBox*>("fpsPopUpButton");
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->currentData().toInt(), 2);
    rate->setCurrentIndex(rate->findData(30));
    const QString movie = m_folder.filePath("three.mov");
    choose(dialog, movie);
    QDialog* sheet = nullptr;
    ASSERT_TRUE(
        runUntil([&] { return (sheet = window->mainWindow()->findChild<QDialog*>("progressSheet")); }, 20s));
    EXPECT_EQ(sheet->windowTitle(), "Export as Movie");
    QMessageBox* done = nullptr;
    ASSERT_TRUE(runUntil(
        [&] { return (done = window->mainWindow()->findChild<QMessageBox*>("movieWritten")); }, 60s));
    EXPECT_TRUE(done->text().contains("three.mov")) << done->text().toStdString();
    done->accept();
    ASSERT_TRUE(QFile::exists(movie));
    EXPECT_EQ(probeFrames(movie), (QStringList{"h264", "4", "2", "30/1", "3"}));
    EXPECT_TRUE(alerts->alerts.empty());
    EXPECT_TRUE(window->validate("exportAsMovie", nullptr));
}

// The toolbar's Export item waits while an export or movie panel is open and is back as soon as
// the panel closes, without another selection.
TEST_F(ExportPanelTest, TheToolbarsExportItemIsBackWhenAPanelCloses) {
    const auto versions = select({"A", "B"});
    for (const auto& version : versions)
        engine->rendered[version->uuid()] =
            MOImage::initGrayImage(test::bufferWith(4, 2, std::vector<float>(8, 1)));
    QAction* item = window->menus()->toolbar()->findChild<QAction*>(QStringLiteral("exportItem"));
    ASSERT_TRUE(item);
    for (const char* action : {"exportVersions", "exportAsMovie"}) {
        SCOPED_TRACE(action);
        window->validateToolbar();
        ASSERT_TRUE(item->isEnabled());
        ASSERT_TRUE(window->sendAction(action, {}));
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(runUntil(
            [&] {
                return (dialog = panel(action == QByteArray("exportAsMovie") ? "moviePanel" : "exportPanel"));
            },
            20s));
        window->validateToolbar();
        EXPECT_FALSE(item->isEnabled());
        dialog->reject();
        EXPECT_TRUE(item->isEnabled());
    }
}

// The movie panel opens at the folder of the last export, as the export panel does, and a movie
// written elsewhere makes its folder the last export's.
TEST_F(ExportPanelTest, MoviePanelOpensAtTheLastExportFolder) {
    const auto versions = select({"A", "B"});
    for (const auto& version : versions)
        engine->rendered[version->uuid()] =
            MOImage::initGrayImage(test::bufferWith(4, 2, std::vector<float>(8, 1)));
    const QString last = m_folder.filePath("exports");
    const QString movies = m_folder.filePath("movies");
    ASSERT_TRUE(QDir().mkpath(last) && QDir().mkpath(movies));
    m_defaults->setString(last, QLatin1String(ExportLastFolderKey));
    ASSERT_TRUE(window->sendAction("exportAsMovie", {}));
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(runUntil([&] { return (dialog = panel("moviePanel")) != nullptr; }, 20s));
    EXPECT_EQ(dialog->directory().absolutePath(), QDir(last).absolutePath());
    choose(dialog, QDir(movies).filePath("two.mov"));
    EXPECT_TRUE(runUntil(
        [&] {
            return window->mainWindow()->findChild<QMessageBox*>("movieWritten") || !alerts->alerts.empty();
        },
        60s));
    EXPECT_EQ(m_defaults->stringForKey(ExportLastFolderKey), movies);
    if (auto* done = window->mainWindow()->findChild<QMessageBox*>("movieWritten"))
        done->accept();

    // The export panel opens there next.
    ASSERT_TRUE(runUntil([&] { return window->validate("exportVersions", nullptr); }, 20s));
    ASSERT_TRUE(window->sendAction("exportVersions", {}));
    QFileDialog* exportPanel = panel("exportPanel");
    ASSERT_TRUE(exportPanel);
    EXPECT_EQ(exportPanel->directory().absolutePath(), QDir(movies).absolutePath());
    exportPanel->reject();
}

// The first export panel never opens where another command's panel went last (the raw frames of
// the last import): it opens in the user's pictures folder, or at home without one; from then on
// at the folder of the last export while it is there. The movie and PDF panels open at the same
// place.
TEST_F(ExportPanelTest, TheFirstExportPanelOpensInThePicturesFolderNotAtTheLastImport) {
    const QByteArray home = qgetenv("HOME");
    const QString user = m_folder.filePath("home");
    const QString pictures = QDir(user).filePath("Pictures");
    const QString raws = m_folder.filePath("raws");
    const QString exports = m_folder.filePath("exports");
    ASSERT_TRUE(QDir().mkpath(user) && QDir().mkpath(raws) && QDir().mkpath(exports));
    qputenv("HOME", QFile::encodeName(user));
    const auto restore = qScopeGuard([&] { qputenv("HOME", home); });
    // An import panel went to the raw frames.
    {
        QFileDialog import;
        import.setOption(QFileDialog::DontUseNativeDialog);
        import.setDirectory(raws);
    }
    const auto versions = select({"A"});
    engine->rendered[versions.front()->uuid()] = MOImage::initGrayImage(test::bufferWith(2, 1, {0, 1}));
    // The folder each panel opens at.
    const auto opensAt = [&](const char* action, const char* name) {
        if (!window->sendAction(action, {}))
            return QStringLiteral("<not sent>");
        QFileDialog* dialog = nullptr;
        if (!runUntil([&] { return (dialog = panel(name)) != nullptr; }, 20s))
            return QStringLiteral("<no panel>");
        const QString folder = dialog->directory().absolutePath();
        dialog->reject();
        runUntil([&] { return !panel(name); }, 5s);
        return folder;
    };
    const struct {
        const char* what;
        std::function<void()> before;
        QString folder;
    } cases[] = {
        {"no pictures folder: home", [] {}, user},
        {"the pictures folder", [&] { QDir().mkpath(pictures); }, pictures},
        {"the last export's folder",
         [&] { m_defaults->setString(exports, QLatin1String(ExportLastFolderKey)); }, exports},
        {"the last export's folder gone: the pictures folder", [&] { QDir(exports).removeRecursively(); },
         pictures},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        for (const auto& [action, name] :
             {std::pair{"exportVersions", "exportPanel"}, std::pair{"exportAsMovie", "moviePanel"},
              std::pair{"saveDocumentToPDF", "pdfPanel"}})
            EXPECT_EQ(opensAt(action, name).toStdString(), QDir(c.folder).absolutePath().toStdString())
                << name;
    }
}

// A movie that cannot be written is reported through the document's alerts, on the main thread.
TEST_F(ExportPanelTest, AMovieThatCannotBeWrittenIsReported) {
    const auto versions = select({"A", "B"});
    for (const auto& version : versions)
        engine->rendered[version->uuid()] =
            MOImage::initGrayImage(test::bufferWith(4, 2, std::vector<float>(8, 1)));
    ASSERT_TRUE(window->sendAction("exportAsMovie", {}));
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(runUntil([&] { return (dialog = panel("moviePanel")) != nullptr; }, 20s));
    choose(dialog, m_folder.filePath("missing/folder/movie.mov"));
    EXPECT_TRUE(runUntil([&] { return !alerts->alerts.empty(); }, 60s));
    EXPECT_FALSE(QFile::exists(m_folder.filePath("missing/folder/movie.mov")));
}

// Save as PDF gathers the rendered images, asks for a file and writes a page per version in the
// window's order (not the selection's).
TEST_F(ExportPanelTest, SaveAsPdfWritesAPagePerVersionInTheWindowsOrder) {
    if (!pdf_peer::hasPdfTools())
        GTEST_SKIP() << "poppler's pdfinfo and pdftotext read the file";
    EXPECT_FALSE(window->validate("saveDocumentToPDF", nullptr)) << "nothing selected";
    const auto versions = select({"Alpha", "Gamma", "Beta"});
    for (const auto& version : versions)
        engine->rendered[version->uuid()] =
            MOImage::initGrayImage(test::bufferWith(4, 2, {0, 0.2f, 0.4f, 0.6f, 0.8f, 1, 0.5f, 0.1f}));
    window->setVersionOrder([](std::vector<std::shared_ptr<MOVersion>>& ordered) {
        std::ranges::sort(ordered, [](const auto& a, const auto& b) { return a->name() > b->name(); });
    });
    ASSERT_TRUE(window->validate("saveDocumentToPDF", nullptr));
    ASSERT_TRUE(window->sendAction("saveDocumentToPDF", {}));
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(runUntil([&] { return (dialog = panel("pdfPanel")) != nullptr; }, 20s));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_FALSE(window->validate("printDocument", nullptr)) << "one panel at a time";
    const QString pdf = m_folder.filePath("pages.pdf");
    choose(dialog, pdf);
    ASSERT_TRUE(runUntil([&] { return QFile::exists(pdf); }, 60s));
    ASSERT_EQ(pdf_peer::pdfPageCount(pdf), 3);
    QStringList names;
    for (int page = 1; page <= 3; ++page)
        names << pdf_peer::pdfPageText(pdf, page).trimmed().section(u'\n', 0, 0).trimmed();
    EXPECT_EQ(names, (QStringList{"Gamma", "Beta", "Alpha"}));
    EXPECT_TRUE(alerts->alerts.empty());
    EXPECT_EQ(QDir(m_folder.path()).entryList({"*.pdf*"}, QDir::Files), QStringList{"pages.pdf"});
}

// A folder typed into the export panel that is not there turns the Export button off: a line below
// says so, and its button makes the folder and chooses it, which turns Export on.
TEST_F(ExportPanelTest, AFolderTypedThatIsNotThereIsSaidAndCanBeCreated) {
    select({"M 31"});
    ASSERT_TRUE(window->sendAction("exportVersions", {}));
    QFileDialog* dialog = panel("exportPanel");
    ASSERT_TRUE(dialog);
    dialog->setDirectory(m_folder.path());
    auto* field = dialog->findChild<QLineEdit*>("fileNameEdit");
    auto* hint = dialog->findChild<QWidget*>("missingFolderHint");
    auto* box = dialog->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_TRUE(field && hint && box);
    QPushButton* exportButton = box->button(QDialogButtonBox::Open);
    ASSERT_TRUE(exportButton);
    EXPECT_FALSE(hint->isVisible());
    field->clear();
    QTest::keyClicks(field, "Night/Lights");
    const QString made = QDir(m_folder.path()).filePath("Night/Lights");
    EXPECT_FALSE(exportButton->isEnabled());
    EXPECT_TRUE(hint->isVisible());
    EXPECT_TRUE(dialog->findChild<QLabel*>("missingFolderText")->text().contains(made));
    QTest::mouseClick(dialog->findChild<QPushButton*>("createFolder"), Qt::LeftButton);
    ASSERT_TRUE(runUntil(
        [&] { return QFileInfo(made).isDir() && dialog->selectedFiles() == QStringList{made}; }, 20s));
    runUntil([] { return false; }, 300ms);
    EXPECT_FALSE(hint->isVisible()) << field->text().toStdString();
    EXPECT_TRUE(exportButton->isEnabled());
    EXPECT_EQ(dialog->selectedFiles(), QStringList{made});
    dialog->reject();
}

// The file a save panel writes is the one its name field shows: the PDF panel suggests the first
// version's name whole (its "/" and quotation marks, which the field would read as around
// several names, as "_"); a name typed into the movie panel keeps no quotation marks.
TEST_F(ExportPanelTest, SavePanelsWriteTheNameTheirFieldShows) {
    const auto versions = select({QStringLiteral("Copy 2 of Renamed 'v' \"q\" é/x"), "B"});
    for (const auto& version : versions)
        engine->rendered[version->uuid()] =
            MOImage::initGrayImage(test::bufferWith(4, 2, {0, 0.2f, 0.4f, 0.6f, 0.8f, 1, 0.5f, 0.1f}));
    window->setVersionOrder([](std::vector<std::shared_ptr<MOVersion>>& ordered) {
        std::ranges::sort(ordered, [](const auto& a, const auto& b) { return a->name() > b->name(); });
    });
    const struct Case {
        const char* action;
        const char* panel;
        QString typed; // empty: the suggestion stands
        QString shown;
    } cases[] = {
        {"saveDocumentToPDF", "pdfPanel", {}, QStringLiteral("Copy 2 of Renamed 'v' _q_ é_x.pdf")},
        {"exportAsMovie", "moviePanel", QStringLiteral("Said \"q\" é.mov"), QStringLiteral("Said q é.mov")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.panel);
        const QString folder = m_folder.filePath(QString::fromLatin1(c.panel));
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(window->sendAction(c.action, {}));
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(runUntil([&] { return (dialog = panel(c.panel)) != nullptr; }, 20s));
        dialog->setDirectory(folder);
        auto* field = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(field);
        if (!c.typed.isEmpty()) {
            field->selectAll();
            // Typed key by key, as the keyboard gives each character.
            for (const QChar ch : c.typed) {
                QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
                QApplication::sendEvent(field, &press);
            }
        }
        EXPECT_EQ(field->text(), c.shown);
        static_cast<QDialog*>(dialog)->accept();
        ASSERT_TRUE(runUntil([&] { return !QDir(folder).entryList(QDir::Files).isEmpty(); }, 60s));
        runUntil([] { return false; }, 300ms);
        EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{c.shown});
        if (auto* done = window->mainWindow()->findChild<QMessageBox*>("movieWritten"))
            done->accept();
        ASSERT_TRUE(runUntil([&] { return window->validate(c.action, nullptr); }, 60s));
    }
    EXPECT_TRUE(alerts->alerts.empty());
}

// Print opens the print panel (one at a time); cancelling it prints nothing and frees the command.
TEST_F(ExportPanelTest, PrintOpensThePrintPanel) {
    const auto versions = select({"A", "B"});
    for (const auto& version : versions)
        engine->rendered[version->uuid()] = MOImage::initGrayImage(test::bufferWith(2, 2, {0, 1, 1, 0}));
    ASSERT_TRUE(window->validate("printDocument", nullptr));
    ASSERT_TRUE(window->sendAction("printDocument", {}));
    QPrintDialog* dialog = nullptr;
    ASSERT_TRUE(runUntil(
        [&] { return (dialog = window->mainWindow()->findChild<QPrintDialog*>("printPanel")); }, 20s));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(window->validate("printDocument", nullptr));
    EXPECT_FALSE(window->validate("saveDocumentToPDF", nullptr));
    dialog->reject();
    ASSERT_TRUE(runUntil([&] { return !window->mainWindow()->findChild<QPrintDialog*>("printPanel"); }));
    EXPECT_TRUE(window->validate("printDocument", nullptr));
    EXPECT_TRUE(alerts->alerts.empty());
}

} // namespace
} // namespace nl::exporting

#include "ExportPanelTests.moc"
