#include "archive/ui/Install.h"

#include "archive/ESOSearch.h"
#include "archive/FinderChartSources.h"
#include "archive/GOASearch.h"
#include "archive/IPACSources.h"
#include "archive/NLVLocalSearch.h"
#include "archive/SIASources.h"

namespace nl::archive_ui {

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
    // The download and import of the selected rows hooks in here: options.importImages receives
    // the pane, the rows in table order, the search text and the target album's UUID, and calls
    // pane.importFinished() on the main queue when its batch ends.
    registry.install(app::Pane::ArchiveSearch, [options](const app::PaneContext& context) {
        return new archive::VOSearchViewController(context, options);
    });
}

} // namespace nl::archive_ui
