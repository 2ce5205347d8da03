#include "navigators/Install.h"

#include "navigators/LibraryNavigatorViewController.h"
#include "navigators/SidebarViewController.h"
#include "navigators/SmartAlbumViewController.h"
#include "navigators/SourceFolderNavigatorViewController.h"
#include "navigators/TagNavigatorViewController.h"

namespace nl::navigators {

void installPanes(app::PaneRegistry& registry) {
    registry.install(app::Pane::Sidebar, [](const std::shared_ptr<document::LibraryDocument>& document) {
        return new SidebarViewController(document, new LibraryNavigatorViewController(document),
                                         new TagNavigatorViewController(document),
                                         new SourceFolderNavigatorViewController(document));
    });
    registry.install(app::Pane::SmartAlbumEditor,
                     [](const std::shared_ptr<document::LibraryDocument>& document) {
                         return new SmartAlbumViewController(document);
                     });
}

} // namespace nl::navigators
