// The export controller's print and PDF commands.

#include "document/LibraryDocument.h"
#include "export/ExportViewController.h"
#include "export/PrintView.h"
#include "foundation/analytics/NLFAnalytics.h"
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

QStringList uuidsOfPairs(const std::vector<app::VersionImagePair>& pairs) {
    QStringList uuids;
    for (const auto& [version, image] : pairs)
        uuids << version->uuid();
    return uuids;
}

} // namespace

QPrinter& ExportViewController::printer() {
    if (!m_printer)
        m_printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    return *m_printer;
}

void ExportViewController::printDocument(QVariant) {
    auto* window = libraryWindow();
    if (!window || m_panel || m_printPanel)
        return;
    NLFAnalytics::analytics()->track(QStringLiteral("File"), QStringLiteral("Print"));
    QPointer<ExportViewController> self(this);
    // The pairs come in the window's order: the pages follow it.
    app::versionImagePairProgressSheet(*window, selectedVersions(), tr("Print"),
                                       [self](const std::vector<app::VersionImagePair>& pairs) {
                                           if (self && !pairs.empty())
                                               self->openPrintPanel(uuidsOfPairs(pairs));
                                       });
}

void ExportViewController::saveDocumentToPDF(QVariant) {
    auto* window = libraryWindow();
    if (!window || m_panel || m_printPanel)
        return;
    NLFAnalytics::analytics()->track(QStringLiteral("File"), QStringLiteral("Export PDF"));
    QPointer<ExportViewController> self(this);
    app::versionImagePairProgressSheet(*window, selectedVersions(), tr("Export as PDF"),
                                       [self](const std::vector<app::VersionImagePair>& pairs) {
                                           if (self && !pairs.empty())
                                               self->openPDFPanel(uuidsOfPairs(pairs));
                                       });
}

void ExportViewController::openPrintPanel(const QStringList& uuids) {
    auto* panel = new QPrintDialog(&printer(), windowWidget());
    panel->setObjectName(QStringLiteral("printPanel"));
    panel->setWindowModality(Qt::WindowModal);
    m_printPanel = panel;
    connect(panel, &QDialog::finished, this, [this, panel, uuids](int result) {
        panel->deleteLater();
        m_printPanel = nullptr;
        if (result == QDialog::Accepted)
            printVersions(printer(), uuids);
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
        QSaveFile file(chosen.first());
        if (!file.open(QIODevice::WriteOnly)) {
            if (library)
                library->presentError(Error::cocoa(
                    Error::fileWriteNoPermission,
                    tr("The PDF file “%1” could not be written.").arg(chosen.first()), file.errorString()));
            return;
        }
        bool printed = false;
        {
            QPdfWriter writer(&file);
            writer.setPageLayout(printer().pageLayout());
            writer.setResolution(300);
            writer.setCreator(QStringLiteral("Nightloom"));
            printed = printVersions(writer, uuids);
        }
        if (!printed) {
            file.cancelWriting(); // a file already there stays as it was
            return;
        }
        if (!file.commit() && library)
            library->presentError(Error::cocoa(
                Error::fileWriteUnknown, tr("The PDF file “%1” could not be written.").arg(chosen.first()),
                file.errorString()));
    });
    panel->open();
}

bool ExportViewController::printVersions(QPagedPaintDevice& device, const QStringList& uuids) {
    const auto library = std::dynamic_pointer_cast<document::LibraryDocument>(document());
    if (!library)
        return false;
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (const QString& uuid : uuids)
        if (auto version = MOVersion::versionWithUUID(uuid, library->managedObjectContext()))
            versions.push_back(std::move(version));
    const auto* window = libraryWindow();
    PrintView view(library, window ? window->canvasViewController() : nullptr, std::move(versions));
    if (Expected<void> printed = view.print(device); !printed) {
        library->presentError(printed.error());
        return false;
    }
    return true;
}

} // namespace nl::exporting
