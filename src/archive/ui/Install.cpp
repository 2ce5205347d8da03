#include "archive/ui/Install.h"

#include "archive/ArchiveImport.h"
#include "archive/ESOSearch.h"
#include "archive/FinderChartSources.h"
#include "archive/GOASearch.h"
#include "archive/IPACSources.h"
#include "archive/NLVLocalSearch.h"
#include "archive/SIASources.h"

#include <QPointer>

namespace nl::archive_ui {

namespace {

// The import of one pane, living as long as the pane (a child of it).
class PaneImport final : public QObject {
public:
    using QObject::QObject;
    std::shared_ptr<archive::ArchiveImport> import;
};

// Downloads and imports the rows through the pane's image search and the library's download
// service; the pane hears of the batch's end.
void importThroughArchiveImport(archive::VOSearchViewController& pane,
                                archive::ArchiveImportRequest request) {
    const QString name = QStringLiteral("archiveImport");
    auto* holder = static_cast<PaneImport*>(pane.findChild<QObject*>(name, Qt::FindDirectChildrenOnly));
    QPointer<archive::VOSearchViewController> weakPane(&pane);
    if (!holder) {
        holder = new PaneImport(&pane);
        holder->setObjectName(name);
        holder->import = archive::ArchiveImport::make(
            pane.libraryDocument(), [weakPane](const archive::ArchiveRow& row,
                                               archive::ImageSearchDataSource::RequestCompletion completion) {
                archive::ImageSearch* search = weakPane ? weakPane->imageSearch() : nullptr;
                if (!search)
                    return completion(fail(Error::cancelled()));
                search->imageDownloadRequest(row, std::move(completion));
            });
    }
    holder->import->importImages({.rows = std::move(request.rows),
                                  .searchText = request.searchText,
                                  .albumUUID = request.albumUUID,
                                  .folderUUID = request.folderUUID,
                                  .finished = [weakPane] {
                                      if (weakPane)
                                          weakPane->importFinished();
                                  }});
}

} // namespace

std::unique_ptr<archive::ImageSearch> makeImageSearch(const graph::ContextPtr& context) {
    using namespace archive;
    std::vector<std::shared_ptr<ImageSearchDataSource>> sources = {std::make_shared<NLVLocalSearch>(context),
                                                                   std::make_shared<DSSSearch>(),
                                                                   std::make_shared<SDSSSearch>(),
                                                                   std::make_shared<HSTSearch>(),
                                                                   std::make_shared<HLASearch>(),
                                                                   std::make_shared<ESOSearch>(),
                                                                   std::make_shared<MASSSearch>(),
                                                                   std::make_shared<KOASearch>(),
                                                                   std::make_shared<WISESearch>(),
                                                                   std::make_shared<SHASearch>(),
                                                                   std::make_shared<PTFSearch>(),
                                                                   std::make_shared<GOASearch>(),
                                                                   std::make_shared<SMSSSSearch>(),
                                                                   std::make_shared<ZTFSearch>()};
    return std::make_unique<ImageSearch>(std::move(sources));
}

void installPanes(app::PaneRegistry& registry, archive::VOSearchOptions options) {
    if (!options.makeImageSearch)
        options.makeImageSearch = &makeImageSearch;
    if (!options.importImages)
        options.importImages = &importThroughArchiveImport;
    registry.install(app::Pane::ArchiveSearch, [options](const app::PaneContext& context) {
        return new archive::VOSearchViewController(context, options);
    });
}

} // namespace nl::archive_ui
