#include "export/ExportViewController.h"

#include "app/LibraryWindowController.h"
#include "document/LibraryDocument.h"
#include "model/MOFile.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QLineEdit>

namespace nl::exporting {

namespace {

// KXIF masters keep the program's own image format; their files are exported only in the
// alternate mode.
constexpr int kKXIFMasterType = 0;

template <typename T>
void fill(QComboBox* popUp, const QList<T>& objects, const char* key) {
    popUp->clear();
    for (const T& object : objects)
        popUp->addItem(object.name);
    if (objects.isEmpty())
        return;
    const qint64 stored = UserDefaults::standard()->integerForKey(QLatin1String(key));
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

ExportViewController::ExportViewController() {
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
    return ViewController::eventFilter(watched, event);
}

void ExportViewController::viewWillAppear() {
    m_formats = ExportFormat::loadFormats();
    m_folders = ExportName::loadFolders();
    m_files = ExportName::loadFiles();
    fill(m_format, m_formats, SelectedExportFormatKey);
    fill(m_folder, m_folders, SelectedExportFolderTemplateKey);
    fill(m_file, m_files, SelectedExportFileTemplateKey);
    const auto defaults = UserDefaults::standard();
    if (const QVariant name = defaults->objectForKey(QLatin1String(ExportFolderCustomNameKey));
        name.typeId() == QMetaType::QString)
        m_folderCustomName->setText(name.toString());
    if (const QVariant name = defaults->objectForKey(QLatin1String(ExportFileCustomNameKey));
        name.typeId() == QMetaType::QString)
        m_fileCustomName->setText(name.toString());
}

void ExportViewController::viewWillDisappear() {
    const auto defaults = UserDefaults::standard();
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
    const auto owner = document();
    const auto window = owner ? owner->mainWindowController() : nullptr;
    if (!window)
        return ViewController::validateAction(name, item) &&
               validateExportAction(name, Persona::ImageSearch, {}, false);
    return ViewController::validateAction(name, item) &&
           validateExportAction(name, window->persona(), selectedVersions(),
                                app::LibraryWindowController::isAlternateLaunch());
}

void ExportViewController::exportVersions(QVariant) {}

void ExportViewController::exportMasterVersions(QVariant) {}

void ExportViewController::exportManagedMaster(QVariant) {}

} // namespace nl::exporting
