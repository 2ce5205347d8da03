// The export controller's print and PDF commands.

#include "document/LibraryDocument.h"
#include "export/ExportViewController.h"
#include "export/PrintView.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "image/MOImage.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"
#include "widgets/SharedViews.h"

#include <QFileInfo>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QSaveFile>

namespace nl::exporting {

namespace {

QStringList uuidsOf(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    QStringList uuids;
    for (const auto& version : versions)
        uuids << version->uuid();
    return uuids;
}

} // namespace

// One print or PDF run: the pages go into the device one at a time as their images come.
struct ExportViewController::PrintRun {
    std::unique_ptr<PrintView> view;
    QPagedPaintDevice* device = nullptr;
    QPrinter* printer = nullptr;     // a print's
    std::unique_ptr<QSaveFile> file; // a PDF's, with its writer
    std::unique_ptr<QPdfWriter> writer;
    bool begun = false;
    bool over = false;

    ~PrintRun() { abort(); }
    // Drops what was drawn: a printer's job is abandoned, a PDF's file is never written.
    void abort() {
        if (over)
            return;
        over = true;
        if (printer)
            printer->abort();
        if (begun)
            (void)view->end();
        writer.reset();
        if (file)
            file->cancelWriting();
    }
};

QPrinter& ExportViewController::printer() {
    if (!m_printer)
        m_printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    return *m_printer;
}

void ExportViewController::printDocument(QVariant) {
    if (!libraryWindow() || m_panel || m_printPanel || isPrinting())
        return;
    NLFAnalytics::analytics()->track(QStringLiteral("File"), QStringLiteral("Print"));
    // The pages follow the window's order; each page's picture is asked for as it is drawn.
    if (const auto versions = orderedSelection(); !versions.empty())
        openPrintPanel(uuidsOf(versions));
}

void ExportViewController::saveDocumentToPDF(QVariant) {
    if (!libraryWindow() || m_panel || m_printPanel || isPrinting())
        return;
    NLFAnalytics::analytics()->track(QStringLiteral("File"), QStringLiteral("Export PDF"));
    if (const auto versions = orderedSelection(); !versions.empty())
        openPDFPanel(uuidsOf(versions));
}

void ExportViewController::openPrintPanel(const QStringList& uuids) {
    auto* panel = new QPrintDialog(&printer(), windowWidget());
    panel->setObjectName(QStringLiteral("printPanel"));
    panel->setWindowModality(Qt::WindowModal);
    m_printPanel = panel;
    connect(panel, &QDialog::finished, this, [this, panel, uuids](int result) {
        panel->deleteLater();
        m_printPanel = nullptr;
        if (result != QDialog::Accepted)
            return;
        auto run = std::make_shared<PrintRun>();
        run->printer = &printer();
        run->device = run->printer;
        printVersions(run, uuids, tr("Print"));
    });
    panel->open();
}

void ExportViewController::openPDFPanel(const QStringList& uuids) {
    auto* panel = new QFileDialog(windowWidget(), tr("Export as PDF"));
    panel->setObjectName(QStringLiteral("pdfPanel"));
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setNameFilter(tr("PDF Document (*.pdf)"));
    panel->setDefaultSuffix(QStringLiteral("pdf"));
    panel->setWindowModality(Qt::WindowModal);
    openAtLastExportFolder(panel);
    const auto library = std::dynamic_pointer_cast<document::LibraryDocument>(document());
    const auto first =
        library ? MOVersion::versionWithUUID(uuids.first(), library->managedObjectContext()) : nullptr;
    const QString name =
        first && !first->name().trimmed().isEmpty() ? first->name().trimmed() : tr("Untitled");
    suggestSaveName(panel, name + QStringLiteral(".pdf"));
    m_panel = panel;
    connect(panel, &QFileDialog::finished, this, [this, panel, uuids](int result) {
        panel->deleteLater();
        panelClosed();
        const QStringList chosen = panel->selectedFiles();
        if (result != QDialog::Accepted || chosen.isEmpty())
            return;
        // A PDF is an export too: the next panel of any kind opens where it went.
        m_store->setString(QFileInfo(chosen.first()).absolutePath(), QLatin1String(ExportLastFolderKey));
        const auto library = std::dynamic_pointer_cast<document::LibraryDocument>(document());
        // Written beside the target and put in its place once complete.
        auto run = std::make_shared<PrintRun>();
        run->file = std::make_unique<QSaveFile>(chosen.first());
        if (!run->file->open(QIODevice::WriteOnly)) {
            if (library)
                library->presentError(
                    Error::cocoa(Error::fileWriteNoPermission,
                                 tr("The PDF file “%1” could not be written.").arg(chosen.first()),
                                 run->file->errorString()));
            return;
        }
        run->writer = std::make_unique<QPdfWriter>(run->file.get());
        run->writer->setPageLayout(printer().pageLayout());
        run->writer->setResolution(300);
        run->writer->setCreator(QStringLiteral("Nightloom"));
        run->device = run->writer.get();
        printVersions(run, uuids, tr("Export as PDF"));
    });
    panel->open();
}

void ExportViewController::abortPrinting() {
    if (const auto run = m_printRun.lock())
        run->abort();
}

bool ExportViewController::isPrinting() const {
    return !m_printRun.expired();
}

void ExportViewController::printVersions(const std::shared_ptr<PrintRun>& run, const QStringList& uuids,
                                         const QString& title) {
    const auto library = std::dynamic_pointer_cast<document::LibraryDocument>(document());
    auto* window = libraryWindow();
    if (!library || !window)
        return;
    run->view = std::make_unique<PrintView>(library, window->canvasViewController(),
                                            std::vector<std::shared_ptr<MOVersion>>{});
    m_printRun = run;
    std::weak_ptr<document::LibraryDocument> weak = library;
    app::VersionImagePairRequest request = app::versionImagePairRequest(*window);
    request.presentError = [weak](QWidget*, const Error& error) {
        if (const auto library = weak.lock())
            library->presentError(error);
    };
    // The pages in the window's order, each drawn with the image obtained for it and let go.
    auto step = [run](const std::shared_ptr<MOVersion>& version,
                      const std::shared_ptr<MOImage>& image) -> Expected<void> {
        if (run->over)
            return fail(Error::cancelled());
        if (!run->begun) {
            if (auto begun = run->view->begin(*run->device); !begun)
                return begun;
            run->begun = true;
        }
        return run->view->printPage(version, image);
    };
    auto end = [run, weak, path = run->file ? run->file->fileName() : QString()](Expected<void> outcome) {
        if (!outcome || run->over || !run->begun) {
            run->abort();
            return;
        }
        run->over = true;
        Expected<void> ended = run->view->end();
        run->writer.reset();
        if (ended && run->file && !run->file->commit())
            ended = fail(Error::cocoa(Error::fileWriteUnknown,
                                      tr("The PDF file “%1” could not be written.").arg(path),
                                      run->file->errorString()));
        else if (!ended && run->file)
            run->file->cancelWriting(); // a file already there stays as it was
        if (!ended)
            if (const auto library = weak.lock())
                library->presentError(ended.error());
    };
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (const QString& uuid : uuids)
        if (auto version = MOVersion::versionWithUUID(uuid, library->managedObjectContext()))
            versions.push_back(std::move(version));
    app::versionImageSequenceProgressSheet(request, std::move(versions), title, std::move(step),
                                           std::move(end));
}

} // namespace nl::exporting
