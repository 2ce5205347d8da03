#pragma once

// The library window's export controller: it owns the export accessory (the format, folder
// template and file template pop-ups and the two custom names one export is made with), keeps
// the choices between exports in the store of the preferences it is handed, and is the target of
// the export commands, which it enables for the selection. One per library window, installed as
// Pane::Export and registered beside the split view so that routed menu and toolbar actions reach
// it.
//
// The accessory is filled from fresh loads of the three lists each time it is about to be shown
// and remembers its choices each time it is hidden, so edits in the preferences pane reach the
// next export. Main thread only.

#include "app/Panes.h"
#include "app/VersionImagePairs.h"
#include "export/ExportDriver.h"
#include "export/ExportFormat.h"
#include "export/ExportName.h"

#include <memory>
#include <vector>

#include <QFileDialog>
#include <QPrintDialog>

class QComboBox;
class QFileDialog;
class QLineEdit;
class QPagedPaintDevice;
class QPrinter;

namespace nl {
class MOVersion;
class Progress;
class UserDefaults;
enum class Persona;
namespace dispatch {
class Queue;
}
} // namespace nl

namespace nl::exporting {

inline constexpr char SelectedExportFormatKey[] = "SelectedExportFormat";
inline constexpr char SelectedExportFolderTemplateKey[] = "SelectedExportFolderTemplate";
inline constexpr char SelectedExportFileTemplateKey[] = "SelectedExportFileTemplate";
inline constexpr char ExportFolderCustomNameKey[] = "ExportFolderCustomName";
inline constexpr char ExportFileCustomNameKey[] = "ExportFileCustomName";
// Whether the export panel's "Show the exported files when done" box was last checked.
inline constexpr char ExportRevealWhenDoneKey[] = "ExportRevealWhenDone";
// The folder the last export went to: the export panel opens there.
inline constexpr char ExportLastFolderKey[] = "ExportLastFolder";

// Whether an export command is enabled: "exportVersions" for a selection in the canvas or library
// persona; "exportMasterVersions" when every selected version also has a master;
// "exportManagedMaster" when every master's file is kept in the package and, unless the
// program runs in its alternate mode, none is a KXIF master (type 0). Other actions: enabled.
bool validateExportAction(const QByteArray& action, Persona persona,
                          const std::vector<std::shared_ptr<MOVersion>>& versions, bool alternateLaunch);

class ExportViewController : public app::DocumentPane {
    Q_OBJECT
public:
    explicit ExportViewController(const app::PaneContext& context = {});
    ~ExportViewController() override;

    // Fills the accessory (also run when its view is about to be shown).
    void viewWillAppear();
    // Stores the choices (also run when its view is hidden).
    void viewWillDisappear();

    bool validateAction(const QByteArray& name, QObject* item) override;
    Q_INVOKABLE void exportVersions(QVariant sender);
    Q_INVOKABLE void exportMasterVersions(QVariant sender);
    Q_INVOKABLE void exportManagedMaster(QVariant sender);
    // The selected versions' rendered images as the frames of a movie, in the window's order, at
    // the rate chosen in the save panel; written on a serial queue, errors shown on the main
    // thread.
    Q_INVOKABLE void exportAsMovie(QVariant sender);
    // The selected versions, one page each in the window's order: to the printer chosen in the
    // print panel, or to a PDF file chosen in a save panel (ExportPrinting.cpp). Both use the
    // window's page settings, kept for the session. The pages are drawn one at a time, each
    // with its version's image asked for it (behind a progress sheet with Stop while one is
    // rendered) and let go once drawn; Stop or a failure prints nothing and leaves no file.
    Q_INVOKABLE void printDocument(QVariant sender);
    Q_INVOKABLE void saveDocumentToPDF(QVariant sender);
    // A print or PDF run is drawing its pages.
    bool isPrinting() const;
    // The print panel while it is open.
    QPrintDialog* printPanel() const { return m_printPanel; }
    // The page settings of print and PDF output (made on first use).
    QPrinter& printer();

    // The open export or movie panel; null when none is open.
    QFileDialog* panel() const { return m_panel; }
    // The folder the next export, movie or PDF panel opens at (see openAtLastExportFolder).
    QString exportStartFolder() const;

    QComboBox* formatPopUpButton() const { return m_format; }
    QComboBox* folderPopUpButton() const { return m_folder; }
    QComboBox* filePopUpButton() const { return m_file; }
    QLineEdit* folderCustomNameTextField() const { return m_folderCustomName; }
    QLineEdit* fileCustomNameTextField() const { return m_fileCustomName; }

    const QList<ExportFormat>& exportFormats() const { return m_formats; }
    const QList<ExportName>& exportFolders() const { return m_folders; }
    const QList<ExportName>& exportFiles() const { return m_files; }
    // The chosen objects; null when the list is empty.
    const ExportFormat* selectedFormat() const;
    const ExportName* selectedFolder() const;
    const ExportName* selectedFile() const;

    // The document's selection, in no particular order.
    std::vector<std::shared_ptr<MOVersion>> selectedVersions();
    // The selection in the window's order (else by exposure date and name).
    std::vector<std::shared_ptr<MOVersion>> orderedSelection();
    // The progress of the movie being written, if any (cancelling it stops the write).
    std::shared_ptr<Progress> movieProgress() const { return m_movieProgress; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void beginExport(ExportKind kind);
    void saveMovie(const std::vector<app::VersionImagePair>& pairs);
    // Export, movie and PDF panels open at the folder of the last export ("ExportLastFolder")
    // while it is there, else in the user's pictures folder (home without one).
    void openAtLastExportFolder(QFileDialog* panel) const;
    // The export, movie or PDF panel closed: the window's items that wait for it follow at once.
    void panelClosed();
    void openPrintPanel(const QStringList& uuids);
    void openPDFPanel(const QStringList& uuids);
    struct PrintRun;
    // Draws the versions (by UUID, fetched again as their turn comes; those gone are left out)
    // into the run's device with the on-screen canvas's overlays; errors are shown through the
    // document.
    void printVersions(const std::shared_ptr<PrintRun>& run, const QStringList& uuids, const QString& title);
    // Drops the run drawing its pages, if any.
    void abortPrinting();
    QWidget* windowWidget();

    QComboBox* m_format;
    QComboBox* m_folder;
    QComboBox* m_file;
    QLineEdit* m_folderCustomName;
    QLineEdit* m_fileCustomName;
    QList<ExportFormat> m_formats;
    QList<ExportName> m_folders;
    QList<ExportName> m_files;
    QPointer<QFileDialog> m_panel;
    QPointer<QPrintDialog> m_printPanel;
    std::unique_ptr<QPrinter> m_printer;
    std::weak_ptr<PrintRun> m_printRun; // held by its sequence while it draws
    std::shared_ptr<Progress> m_movieProgress;
    std::shared_ptr<UserDefaults> m_store; // the preferences' store: the lists and the choices
};

} // namespace nl::exporting
