#include "export/ExportViewController.h"

#include "app/NLAProgressSheet.h"
#include "app/Preferences.h"
#include "document/LibraryDocument.h"
#include "export/MovieExporter.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "image/MOImage.h"
#include "model/MOFile.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "platform/UserDefaults.h"
#include "widgets/SharedViews.h"
#include "widgets/WindowController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QStandardPaths>

namespace nl::exporting {

namespace {

// KXIF masters keep the program's own image format; their files are exported only in the
// alternate mode.
constexpr int kKXIFMasterType = 0;

template <typename T>
void fill(QComboBox* popUp, const QList<T>& objects, const char* key, const UserDefaults& store) {
    popUp->clear();
    for (const T& object : objects)
        popUp->addItem(object.name);
    if (objects.isEmpty())
        return;
    const qint64 stored = store.integerForKey(QLatin1String(key));
    popUp->setCurrentIndex(stored >= 0 && stored < objects.size() ? int(stored) : 0);
}

template <typename T>
const T* chosen(const QComboBox* popUp, const QList<T>& objects) {
    const int index = popUp->currentIndex();
    return index >= 0 && index < objects.size() ? &objects[index] : nullptr;
}

} // namespace

bool validateExportAction(const QByteArray& action, Persona persona,
                          const std::vector<std::shared_ptr<MOVersion>>& versions, bool alternateLaunch) {
    const bool masters = action == "exportMasterVersions";
    const bool managed = action == "exportManagedMaster";
    if (action != "exportVersions" && !masters && !managed)
        return true;
    if ((persona != Persona::Canvas && persona != Persona::Library) || versions.empty())
        return false;
    if (!masters && !managed)
        return true;
    for (const auto& version : versions) {
        const auto master = version->master();
        if (!master)
            return false;
        if (!managed)
            continue;
        const auto file = master->file();
        if (!file || !file->isManaged())
            return false;
        if (!alternateLaunch && master->masterType() == kKXIFMasterType)
            return false;
    }
    return true;
}

ExportViewController::ExportViewController(const app::PaneContext& context)
    : DocumentPane(context), m_store(app::preferenceStore(context.preferences)) {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("exportAccessory"));
    m_format = new QComboBox(view);
    m_format->setObjectName(QStringLiteral("formatPopUpButton"));
    m_folder = new QComboBox(view);
    m_folder->setObjectName(QStringLiteral("folderPopUpButton"));
    m_file = new QComboBox(view);
    m_file->setObjectName(QStringLiteral("filePopUpButton"));
    m_folderCustomName = new QLineEdit(view);
    m_folderCustomName->setObjectName(QStringLiteral("folderCustomNameTextField"));
    m_fileCustomName = new QLineEdit(view);
    m_fileCustomName->setObjectName(QStringLiteral("fileCustomNameTextField"));
    auto* form = new QFormLayout(view);
    form->addRow(tr("Format:"), m_format);
    form->addRow(tr("Folder name:"), m_folder);
    form->addRow(tr("Custom folder name:"), m_folderCustomName);
    form->addRow(tr("File name:"), m_file);
    form->addRow(tr("Custom file name:"), m_fileCustomName);
    view->installEventFilter(this);
    setView(view);
}

ExportViewController::~ExportViewController() {
    // The print panel and a run's pages work on the printer this controller owns.
    delete m_printPanel;
    abortPrinting();
    if (m_movieProgress)
        m_movieProgress->cancel();
    if (m_panel) {
        view()->setParent(nullptr);
        delete m_panel;
    }
    // The accessory belongs to the panel it was last placed in; an unplaced one is ours.
    if (QWidget* accessory = view(); accessory && !accessory->parentWidget())
        delete accessory;
}

bool ExportViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view()) {
        if (event->type() == QEvent::Show)
            viewWillAppear();
        else if (event->type() == QEvent::Hide)
            viewWillDisappear();
    }
    return DocumentPane::eventFilter(watched, event);
}

void ExportViewController::viewWillAppear() {
    m_formats = ExportFormat::loadFormats(*m_store);
    m_folders = ExportName::loadFolders(*m_store);
    m_files = ExportName::loadFiles(*m_store);
    fill(m_format, m_formats, SelectedExportFormatKey, *m_store);
    fill(m_folder, m_folders, SelectedExportFolderTemplateKey, *m_store);
    fill(m_file, m_files, SelectedExportFileTemplateKey, *m_store);
    const auto& defaults = m_store;
    if (const QVariant name = defaults->objectForKey(QLatin1String(ExportFolderCustomNameKey));
        name.typeId() == QMetaType::QString)
        m_folderCustomName->setText(name.toString());
    if (const QVariant name = defaults->objectForKey(QLatin1String(ExportFileCustomNameKey));
        name.typeId() == QMetaType::QString)
        m_fileCustomName->setText(name.toString());
}

void ExportViewController::viewWillDisappear() {
    const auto& defaults = m_store;
    defaults->setInteger(m_format->currentIndex(), QLatin1String(SelectedExportFormatKey));
    defaults->setInteger(m_folder->currentIndex(), QLatin1String(SelectedExportFolderTemplateKey));
    defaults->setInteger(m_file->currentIndex(), QLatin1String(SelectedExportFileTemplateKey));
    defaults->setString(m_folderCustomName->text(), QLatin1String(ExportFolderCustomNameKey));
    defaults->setString(m_fileCustomName->text(), QLatin1String(ExportFileCustomNameKey));
}

const ExportFormat* ExportViewController::selectedFormat() const {
    return chosen(m_format, m_formats);
}

const ExportName* ExportViewController::selectedFolder() const {
    return chosen(m_folder, m_folders);
}

const ExportName* ExportViewController::selectedFile() const {
    return chosen(m_file, m_files);
}

std::vector<std::shared_ptr<MOVersion>> ExportViewController::selectedVersions() {
    const auto library = std::dynamic_pointer_cast<document::LibraryDocument>(document());
    if (!library)
        return {};
    const VersionSet selection = library->selectedVersions();
    return {selection.begin(), selection.end()};
}

bool ExportViewController::validateAction(const QByteArray& name, QObject* item) {
    if (name == "exportAsMovie") {
        const auto library = std::dynamic_pointer_cast<document::LibraryDocument>(document());
        return !m_panel && library &&
               library->validateUserInterfaceItem(document::LibraryDocument::Action::ExportAsMovie);
    }
    if (name == "printDocument" || name == "saveDocumentToPDF") {
        const auto library = std::dynamic_pointer_cast<document::LibraryDocument>(document());
        return !m_panel && !m_printPanel && !isPrinting() && library &&
               library->validateUserInterfaceItem(name == "printDocument"
                                                      ? document::LibraryDocument::Action::PrintDocument
                                                      : document::LibraryDocument::Action::SaveDocumentToPDF);
    }
    if (m_panel &&
        (name == "exportVersions" || name == "exportMasterVersions" || name == "exportManagedMaster"))
        return false;
    const auto owner = document();
    const auto window = owner ? owner->mainWindowController() : nullptr;
    if (!window)
        return DocumentPane::validateAction(name, item) &&
               validateExportAction(name, Persona::ImageSearch, {}, false);
    return DocumentPane::validateAction(name, item) &&
           validateExportAction(name, window->persona(), selectedVersions(),
                                app::LibraryWindow::isAlternateLaunch());
}

std::vector<std::shared_ptr<MOVersion>> ExportViewController::orderedSelection() {
    std::vector<std::shared_ptr<MOVersion>> versions = selectedVersions();
    const auto* window = libraryWindow();
    if (window && window->versionOrder()) {
        window->versionOrder()(versions);
        return versions;
    }
    std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
        if (a->exposureDate() != b->exposureDate())
            return a->exposureDate() < b->exposureDate();
        return a->name() < b->name();
    });
    return versions;
}

QWidget* ExportViewController::windowWidget() {
    const auto* window = libraryWindow();
    return window ? window->mainWindow() : nullptr;
}

QString ExportViewController::exportStartFolder() const {
    // The folder of the last export, while it is there.
    if (const QString last = m_store->stringForKey(QLatin1String(ExportLastFolderKey));
        !last.isEmpty() && QFileInfo(last).isDir())
        return last;
    // Never where the panels of other commands (an import's raw frames) went last: the user's
    // pictures, else home.
    if (const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        !pictures.isEmpty() && QFileInfo(pictures).isDir())
        return pictures;
    return QDir::homePath();
}

void ExportViewController::openAtLastExportFolder(QFileDialog* panel) const {
    panel->setDirectory(exportStartFolder());
}

void ExportViewController::panelClosed() {
    m_panel = nullptr;
    if (auto* window = libraryWindow())
        window->validateToolbar();
}

void ExportViewController::beginExport(ExportKind kind) {
    const auto library = std::dynamic_pointer_cast<document::LibraryDocument>(document());
    if (!library || m_panel)
        return;
    const auto versions = orderedSelection();
    if (versions.empty())
        return;
    auto* panel = new QFileDialog(windowWidget(), tr("Export"));
    panel->setObjectName(QStringLiteral("exportPanel"));
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setLabelText(QFileDialog::Accept, tr("Export"));
    panel->setWindowModality(Qt::WindowModal);
    openAtLastExportFolder(panel);
    addMissingFolderHint(panel);
    // Files copied as they are take no format.
    m_format->setEnabled(kind != ExportKind::ManagedMasters);
    addFileDialogAccessory(panel, view());
    // Hidden when the last panel closed: shown again with this panel, which fills it afresh.
    view()->show();
    QCheckBox* reveal = checkBoxAccessoryView(tr("Show the exported files when done"), panel);
    reveal->setObjectName(QStringLiteral("revealWhenDone"));
    reveal->setChecked(m_store->boolForKey(QLatin1String(ExportRevealWhenDoneKey)));
    addFileDialogAccessory(panel, reveal);
    m_panel = panel;
    std::weak_ptr<document::LibraryDocument> weak = library;
    connect(panel, &QFileDialog::finished, this, [this, panel, reveal, kind, versions, weak](int result) {
        // The accessory goes back to this controller before the panel goes.
        view()->hide();
        view()->setParent(nullptr);
        panel->deleteLater();
        panelClosed();
        m_store->setBool(reveal->isChecked(), QLatin1String(ExportRevealWhenDoneKey));
        const auto library = weak.lock();
        const QStringList chosen = panel->selectedFiles();
        if (result != QDialog::Accepted || !library || chosen.isEmpty())
            return;
        m_store->setString(chosen.first(), QLatin1String(ExportLastFolderKey));
        ExportSettings settings;
        settings.kind = kind;
        settings.destination = chosen.first();
        if (const ExportFormat* format = selectedFormat())
            settings.format = *format;
        if (const ExportName* folder = selectedFolder())
            settings.folderName = *folder;
        else
            settings.folderName.elements.clear();
        if (const ExportName* file = selectedFile())
            settings.fileName = *file;
        else
            settings.fileName.elements = QStringList{QStringLiteral("name:")};
        settings.folderCustomName = m_folderCustomName->text();
        settings.fileCustomName = m_fileCustomName->text();
        settings.revealWhenDone = reveal->isChecked();
        NLFAnalytics::analytics()->track(QStringLiteral("File"), QStringLiteral("Export"));
        runExport(library, windowWidget(), settings, versions);
    });
    panel->open();
}

void ExportViewController::exportVersions(QVariant) {
    beginExport(ExportKind::Versions);
}

void ExportViewController::exportMasterVersions(QVariant) {
    beginExport(ExportKind::MasterVersions);
}

void ExportViewController::exportManagedMaster(QVariant) {
    beginExport(ExportKind::ManagedMasters);
}

void ExportViewController::exportAsMovie(QVariant) {
    const auto library = std::dynamic_pointer_cast<document::LibraryDocument>(document());
    auto* window = libraryWindow();
    if (!library || !window || m_panel)
        return;
    std::weak_ptr<document::LibraryDocument> weak = library;
    QPointer<ExportViewController> self(this);
    app::versionImagePairProgressSheet(*window, selectedVersions(), tr("Export as Movie"),
                                       [self, weak](const std::vector<app::VersionImagePair>& pairs) {
                                           if (!self || pairs.empty())
                                               return;
                                           self->saveMovie(pairs);
                                       });
}

void ExportViewController::saveMovie(const std::vector<app::VersionImagePair>& pairs) {
    auto* panel = new QFileDialog(windowWidget(), tr("Export as Movie"));
    panel->setObjectName(QStringLiteral("moviePanel"));
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setNameFilter(tr("QuickTime Movie (*.mov)"));
    panel->setDefaultSuffix(QStringLiteral("mov"));
    panel->setWindowModality(Qt::WindowModal);
    openAtLastExportFolder(panel);
    suggestSaveName(panel, tr("Movie.mov"));
    QWidget* accessory = MovieExporter::accessoryView();
    addFileDialogAccessory(panel, accessory);
    m_panel = panel;
    std::vector<std::shared_ptr<MOImage>> images;
    for (const auto& [version, image] : pairs)
        images.push_back(image);
    const auto library = std::dynamic_pointer_cast<document::LibraryDocument>(document());
    std::weak_ptr<document::LibraryDocument> weak = library;
    connect(panel, &QFileDialog::finished, this, [this, panel, accessory, images, weak](int result) {
        panel->deleteLater();
        panelClosed();
        const auto library = weak.lock();
        const QStringList chosen = panel->selectedFiles();
        if (result != QDialog::Accepted || !library || chosen.isEmpty() || images.empty())
            return;
        const int fps = MovieExporter::selectedFrameRate(accessory);
        const QString path = chosen.first();
        // A movie is an export too: the next panel of either kind opens where it went.
        m_store->setString(QFileInfo(path).absolutePath(), QLatin1String(ExportLastFolderKey));
        const QSize size(int(images.front()->canvasWidth()), int(images.front()->canvasHeight()));
        NLFAnalytics::analytics()->track(QStringLiteral("File"), QStringLiteral("Export as Movie"));
        // Written behind a progress sheet with Stop; the end says where the movie is.
        auto sheet = app::NLAProgressSheet::make(windowWidget());
        sheet->setErrorPresenter([weak](QWidget*, const Error& error) {
            if (const auto library = weak.lock())
                library->presentError(error);
        });
        std::weak_ptr<app::NLAProgressSheet> weakSheet = sheet;
        sheet->begin(
            tr("Export as Movie"),
            tr("Writing %n frame(s) into “%1”…", nullptr, int(images.size())).arg(QFileInfo(path).fileName()),
            qint64(images.size()), [] { return true; },
            [images, path, size, fps, weakSheet]() -> Expected<bool> {
                const auto sheet = weakSheet.lock();
                if (auto written = MovieExporter::writeImages(images, path, size, fps,
                                                              sheet ? sheet->progress().get() : nullptr);
                    !written)
                    return std::unexpected(written.error());
                return true;
            },
            [window = QPointer<QWidget>(windowWidget()), path](Expected<void> outcome) {
                if (!outcome || !window)
                    return;
                auto* box = new QMessageBox(QMessageBox::Information, tr("Export as Movie"),
                                            tr("The movie “%1” is written.").arg(QFileInfo(path).fileName()),
                                            QMessageBox::Ok, window);
                box->setObjectName(QStringLiteral("movieWritten"));
                box->setInformativeText(QDir::toNativeSeparators(path));
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setWindowModality(Qt::WindowModal);
                box->open();
            });
        m_movieProgress = sheet->progress();
    });
    panel->open();
}

} // namespace nl::exporting
