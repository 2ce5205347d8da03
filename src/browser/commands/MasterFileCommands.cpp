#include "browser/commands/MasterFileCommands.h"

#include "app/NLAProgressSheet.h"
#include "app/Panes.h"
#include "app/Preferences.h"
#include "browser/BrowserController.h"
#include "browser/SelectionAnswers.h"
#include "browser/Workspace.h"
#include "browser/commands/CommandHost.h"
#include "document/LibraryDocument.h"
#include "foundation/system/FileOperations.h"
#include "model/MOFile.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOSourceFolder.h"
#include "model/MOVersion.h"
#include "model/VersionSolution.h"
#include "platform/DeveloperLog.h"
#include "platform/UndoManager.h"
#include "widgets/ViewController.h"

#include <cmath>
#include <unordered_map>

#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>

namespace nl::browser {

namespace {

std::int64_t skyChartApp(const app::Preferences* preferences) {
    return app::preferenceValue(preferences, app::Preference::SkyChartApp).toLongLong();
}

// What the re-link learns of the chosen file off the main thread.
struct LocatedFile {
    QString digest;
    std::int64_t size = 0;
    QDateTime modified;
    QDateTime created;
};

} // namespace

MasterFileCommands::MasterFileCommands(CommandHost& host) : m_host(host) {}

MasterFileCommands::~MasterFileCommands() = default;

void MasterFileCommands::setWorkspace(std::shared_ptr<Workspace> workspace) {
    m_workspace = std::move(workspace);
    m_host.forgetSelectionAnswers(); // canOpenMaster asked the former one
}

std::vector<QUrl> MasterFileCommands::outsideMasterURLs(bool refusedToo) const {
    if (!m_workspace)
        m_workspace = Workspace::make();
    const bool alternate = app::LibraryWindow::isAlternateLaunch();
    std::vector<QUrl> urls;
    for (const auto& version : MOVersion::sortVersions(m_host.clickedOrSelection())) {
        const auto master = version->master();
        const auto file = master ? master->file() : nullptr;
        if (!file || (!alternate && file->isManaged()))
            continue;
        if (const QUrl url = file->resolveURL(); !url.isEmpty()) {
            urls.push_back(url);
        } else if (refusedToo) {
            if (const auto error = file->readError(); error && !MOFile::isMissingError(*error))
                if (const QString recorded = file->path(); !recorded.isEmpty())
                    urls.push_back(QUrl::fromLocalFile(recorded));
        }
    }
    return urls;
}

// ---- Open, Open With, Show in Folder ----

bool MasterFileCommands::canOpenMaster() const {
    const auto answers = m_host.selectionAnswers();
    if (answers->facts().count == 0)
        return false;
    auto& known = answers->memo(SelectionAnswers::OpenMasterSlot);
    if (!known) {
        if (!m_workspace)
            m_workspace = Workspace::make();
        const bool alternate = app::LibraryWindow::isAlternateLaunch();
        // A large selection's types come from the worker, each once, the files not put in order.
        if (const auto* names = answers->outsideMasterTypeNames(alternate)) {
            known = !names->empty() && std::ranges::all_of(*names, [&](const QString& type) {
                return !type.isEmpty() && m_workspace->hasDefaultApplicationForType(type);
            });
            return *known;
        }
        const auto& urls = answers->outsideMasterURLs(alternate);
        // The desktop is asked once per type.
        const auto& types = answers->outsideMasterTypes(alternate);
        std::unordered_map<QString, bool> byType;
        std::size_t i = 0;
        known = !urls.empty() && std::ranges::all_of(urls, [&](const QUrl& url) {
            const QString type = i < types.size() ? types[i] : m_workspace->fileType(url);
            ++i;
            const auto [found, added] = byType.try_emplace(type);
            if (added)
                found->second = !type.isEmpty() && m_workspace->hasDefaultApplicationForType(type);
            return found->second;
        });
    }
    return *known;
}

void MasterFileCommands::openMaster(const QVariant&) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Open Master"),
                 std::int64_t(m_host.clickedOrSelection().size()));
    for (const QUrl& url : outsideMasterURLs())
        m_workspace->openURL(url);
}

bool MasterFileCommands::prepareOpenWithMenu(QMenu& menu) {
    const auto urls = m_host.selectionAnswers()->outsideMasterURLs(app::LibraryWindow::isAlternateLaunch());
    return openwith::prepareOpenWithMenu(
        menu, QList<QUrl>(urls.begin(), urls.end()),
        [this, self = QPointer<QObject>(m_host.browserObject())](
            const openwith::DesktopApplication& application, const QList<QUrl>&) {
            if (self)
                openMasterWith(application);
        });
}

void MasterFileCommands::openMasterWith(const openwith::DesktopApplication& application) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Open Master"),
                 std::int64_t(m_host.clickedOrSelection().size()), application.id);
    for (const QUrl& url : outsideMasterURLs())
        if (auto opened = m_workspace->openFiles(application, {url}); !opened)
            devlog::error(QStringLiteral("Failed to open '%1' with '%2': %3")
                              .arg(url.toString(), application.id, opened.error().localizedDescription()));
}

bool MasterFileCommands::canShowMasterInFinder() const {
    const auto answers = m_host.selectionAnswers();
    if (answers->facts().count == 0 || answers->facts().triStack() != 0)
        return false;
    // Showing a file does not read it: one that is there but refused to the user is shown too, also
    // behind a folder the user may not enter (that folder is shown), so that the user can find it
    // and give the permission its messages ask for.
    return answers->anyMasterPresent(app::LibraryWindow::isAlternateLaunch());
}

void MasterFileCommands::showMasterInFinder(const QVariant&) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Show Master In Finder"),
                 std::int64_t(m_host.clickedOrSelection().size()));
    const auto urls = outsideMasterURLs(true);
    if (urls.empty() || m_workspace->showItemsInFolder(QList<QUrl>(urls.begin(), urls.end())))
        return;
    // No file manager took them: say so, with the place to go to by hand.
    const auto document = m_host.libraryDocument();
    if (!document)
        return;
    document::Alert alert;
    alert.messageText = tr("The master file cannot be shown in a file manager.");
    alert.informativeText =
        tr("No file manager could be started. The file is at:\n%1").arg(urls.front().toLocalFile());
    alert.buttons = {tr("OK")};
    document->alertPresenter()->present(alert, document->mainWindowController().get(),
                                        [](document::AlertResponse) {});
}

// ---- FITS header ----

bool MasterFileCommands::canShowMasterFITSHeader() const {
    if (!m_host.paneRegistry() || !m_host.paneRegistry()->headerSheetFactory())
        return false; // no library installed the sheet
    const auto answers = m_host.selectionAnswers();
    const VersionSet& versions = answers->versions();
    if (versions.size() != 1)
        return false;
    const auto& version = *versions.begin();
    const auto master = version->master();
    // A file that is there but refused still opens the sheet, which says why it cannot be read,
    // as the canvas does; a missing one is for Locate Missing Master.
    return master && master->file() && (master->masterType() == 1 || master->masterType() == 3) &&
           !version->isMasterMissing();
}

void MasterFileCommands::showMasterFITSHeader(const QVariant&) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Show Master FITS Header"));
    const VersionSet versions = m_host.clickedOrSelection();
    const auto factory =
        m_host.paneRegistry() ? m_host.paneRegistry()->headerSheetFactory() : app::HeaderSheetFactory();
    const auto document = m_host.libraryDocument();
    if (versions.empty() || !factory || !document)
        return;
    factory(document, MOVersion::sortVersions(versions).front());
}

// ---- Locate Missing Master ----

bool MasterFileCommands::canLocateMissingMaster() const {
    const auto document = m_host.libraryDocument();
    if (!document || document->isLocked())
        return false;
    const auto answers = m_host.selectionAnswers();
    const VersionSet& versions = answers->versions();
    if (versions.size() != 1 || answers->facts().triEditable() != 1)
        return false;
    const auto& version = *versions.begin();
    const auto master = version->master();
    const auto file = master ? master->file() : nullptr;
    // Only a file that is missing: one that is there but cannot be read is mended where it is.
    return !version->isStackMasterVersion() && file && !file->isManaged() && file->isMissing();
}

void MasterFileCommands::locateMissingMaster(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Locate Missing Master"));
    const auto document = m_host.libraryDocument();
    if (!document)
        return;
    if (const auto step = sender.value<LocateMasterStepPtr>()) {
        // Undo or redo: the model change itself is undone by the context; this refreshes the version.
        const VersionSet versions = MOVersion::versionsWithUUIDs(step->versions, m_host.context());
        m_host.undoableAction(
            "locateMissingMaster", sender, tr("Locate Master"), 0,
            [self = QPointer<QObject>(m_host.browserObject()), weakDocument = std::weak_ptr(document),
             versions] {
                if (const auto document = self ? weakDocument.lock() : nullptr)
                    document->post(document::events::WillUpdateVersions{document::versionUUIDs(versions)},
                                   self.data());
            },
            nullptr);
        return;
    }
    const auto versions = MOVersion::sortVersions(m_host.clickedOrSelection());
    if (versions.empty())
        return;
    const auto version = versions.front();
    QWidget* window = m_host.libraryWindow() ? m_host.libraryWindow()->mainWindow() : nullptr;
    auto* panel = new QFileDialog(window, tr("Locate missing master file."));
    panel->setObjectName(QStringLiteral("locateMasterPanel"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setOption(QFileDialog::ReadOnly);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setLabelText(QFileDialog::Accept, tr("Locate"));
    if (const auto master = version->master(); master && master->sourceFolder())
        if (const QUrl folder = master->sourceFolder()->resolveURL(); !folder.isEmpty())
            panel->setDirectoryUrl(folder);
    m_locatePanel = panel;
    QObject::connect(panel, &QFileDialog::finished, m_host.browserObject(),
                     [this, panel, version](int result) {
                         const QList<QUrl> chosen = panel->selectedUrls();
                         m_locatePanel = nullptr;
                         if (result == QDialog::Accepted && !chosen.isEmpty())
                             locateMaster(version, chosen.front());
                     });
    panel->open();
}

void MasterFileCommands::locateMaster(const std::shared_ptr<MOVersion>& version, const QUrl& file) {
    const auto document = m_host.libraryDocument();
    const auto master = version ? version->master() : nullptr;
    const auto masterFile = master ? master->file() : nullptr;
    if (!document || !masterFile || m_locateSheet)
        return;
    auto bookmark = MOFile::bookmarkDataForURL(file, document->managedObjectContext());
    if (!bookmark) {
        devlog::error(QStringLiteral("Error while creating master URL '%1': %2")
                          .arg(file.toString(), bookmark.error().localizedDescription()));
        document->presentError(bookmark.error());
        return;
    }
    const QString expected = masterFile->dataHash();
    const QString path = file.toLocalFile();
    QWidget* window = m_host.libraryWindow() ? m_host.libraryWindow()->mainWindow() : nullptr;
    auto sheet = app::NLAProgressSheet::make(window, nullptr, m_host.clock());
    m_locateSheet = sheet;
    auto located = std::make_shared<LocatedFile>();
    std::weak_ptr<app::NLAProgressSheet> weakSheet = sheet;
    // The file is read in pieces on the sheet's queue: neither the whole file in memory nor the
    // GUI thread waiting for the disk. Stop cancels between two pieces.
    auto hashFile = [weakSheet, path, file, located]() -> Expected<bool> {
        const auto sheet = weakSheet.lock();
        auto digest = hash::fileSHA1String(path, sheet ? sheet->progress() : nullptr);
        if (!digest) {
            if (digest.error().isCancelled())
                return fail(digest.error());
            devlog::error(QStringLiteral("Error while trying to compute the checksum for '%1': %2")
                              .arg(file.toString(), digest.error().localizedDescription()));
            return false;
        }
        const QFileInfo info(path);
        located->digest = *digest;
        located->size = info.size();
        located->modified = info.lastModified();
        located->created = info.birthTime();
        return true;
    };
    // The browser owns this unit: while it is there, so is the unit.
    auto finished = [this, self = QPointer<QObject>(m_host.browserObject()), version, masterFile,
                     bookmark = *bookmark, expected, located, file](Expected<void> outcome) {
        if (!self)
            return;
        m_locateSheet.reset();
        const auto document = m_host.libraryDocument();
        if (!outcome || located->digest.isEmpty() || !document)
            return;
        if (located->digest != expected) {
            devlog::error(QStringLiteral("Selected file is different from the original file"));
            document::Alert alert;
            alert.messageText = tr("The selected file is not the same as the original master file.");
            alert.informativeText = tr("Please select the original file.");
            alert.buttons = {tr("OK")};
            document->alertPresenter()->present(alert, document->mainWindowController().get(),
                                                [](document::AlertResponse) {});
            return;
        }
        const VersionSet versions{version};
        auto step = std::make_shared<const LocateMasterStep>(LocateMasterStep{{version->uuid()}});
        m_host.undoableAction(
            "locateMissingMaster", QVariant::fromValue(step), tr("Locate Master"), 0,
            [self, weakDocument = std::weak_ptr(document), versions] {
                if (const auto document = self ? weakDocument.lock() : nullptr)
                    document->post(document::events::WillUpdateVersions{document::versionUUIDs(versions)},
                                   self.data());
            },
            [masterFile, bookmark, located] {
                masterFile->setBookmarkData(bookmark);
                // The record describes the file it now points at, as hashed.
                masterFile->setFileSize(located->size);
                masterFile->setFileModifiedDate(located->modified);
                if (located->created.isValid())
                    masterFile->setFileCreatedDate(located->created);
                return true;
            });
    };
    sheet->begin(tr("Locate Master"), QFileInfo(path).fileName(), QFileInfo(path).size(), nullptr,
                 std::move(hashFile), std::move(finished));
}

// ---- Sky chart ----

QUrl MasterFileCommands::skyChartURL(const MOVersion& version, int app) {
    return skyChartURL({version.rightAscension(), version.declination()},
                       {version.pixelScaleWidth(), version.pixelScaleHeight()}, version.canvasSize(), app);
}

QUrl MasterFileCommands::skyChartURL(Point centre, Size pixelScale, QSize canvas, int app) {
    if (app != 1)
        return {};
    const double width = canvas.width();
    const double height = canvas.height();
    const double diagonal = std::sqrt(width * width + height * height);
    double scale = std::max(pixelScale.width, pixelScale.height);
    if (!(scale > 0))
        scale = 1.0 / 3600.0;
    const double field = std::max(scale * diagonal, 1.0 / 60.0);
    const auto number = [](double value) { return QString::asprintf("%.4f", value); };
    return QUrl(QStringLiteral("skysafari://ra_dec_fov/%1/%2/%3")
                    .arg(number(centre.x / 15.0), number(centre.y), number(field)));
}

bool MasterFileCommands::canOpenSkyChart() const {
    const auto answers = m_host.selectionAnswers();
    const VersionSet& versions = answers->versions();
    return versions.size() == 1 && (*versions.begin())->isMatch() && skyChartApp(m_host.preferences()) != 0;
}

void MasterFileCommands::openSkyChart(const QVariant&) {
    const VersionSet versions = m_host.clickedOrSelection();
    if (versions.empty())
        return;
    const auto version = MOVersion::sortVersions(versions).front();
    const std::int64_t app = skyChartApp(m_host.preferences());
    m_host.track(QStringLiteral("Image"), QStringLiteral("Open Sky Chart"), app);
    if (app == 0)
        return;
    if (!m_workspace)
        m_workspace = Workspace::make();
    // The sky of the canvas as it is rendered now; the stored centre where the solution cannot be
    // carried there.
    const std::optional<SkyView> sky = versionSkyView(version);
    const QUrl url = sky ? skyChartURL(sky->centre, sky->pixelScale, sky->size, int(app))
                         : skyChartURL(*version, int(app));
    if (url.isEmpty() || !m_workspace->openURL(url))
        devlog::error(QStringLiteral("Unable to display Sky Chart."));
}

// ---- Validation ----

namespace {

using B = BrowserController;
using In = ValidationInput;
using P = BrowserActionValidator::PersonaRule;

const BrowserActionValidator::Row masterFileRows[]{
    {"openSkyChart", P::NotSearch, [](B& b, const In&) { return b.masterFileCommands().canOpenSkyChart(); }},
    {"openMaster", P::NotSearch, [](B& b, const In&) { return b.masterFileCommands().canOpenMaster(); }},
    // Enabled when the rebuilt Open With menu found an application (BrowserController::validateAction).
    {"openMasterWith", P::NotSearch, [](B&, const In&) { return true; }},
    {"showMasterInFinder", P::NotSearch,
     [](B& b, const In&) { return b.masterFileCommands().canShowMasterInFinder(); }},
    {"showMasterFITSHeader", P::NotSearch,
     [](B& b, const In&) { return b.masterFileCommands().canShowMasterFITSHeader(); }},
    {"locateMissingMaster", P::NotSearch,
     [](B& b, const In&) { return b.masterFileCommands().canLocateMissingMaster(); }},
};

} // namespace

std::span<const BrowserActionValidator::Row> MasterFileCommands::validationRows() {
    return masterFileRows;
}

namespace {

constexpr UnitAction<MasterFileCommands> kMasterFileActions[] = {
    {"openMaster", &MasterFileCommands::openMaster},
    {"showMasterInFinder", &MasterFileCommands::showMasterInFinder},
    {"locateMissingMaster", &MasterFileCommands::locateMissingMaster},
    {"showMasterFITSHeader", &MasterFileCommands::showMasterFITSHeader},
    {"openSkyChart", &MasterFileCommands::openSkyChart},
};

} // namespace

std::span<const UnitAction<MasterFileCommands>> MasterFileCommands::actions() {
    return kMasterFileActions;
}

} // namespace nl::browser
