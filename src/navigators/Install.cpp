/*
 * Registers the factories for the sidebar and the smart-album editor, and installs the folder
 * pictures. No controller is made here: each is built when its factory is called, from the context
 * passed then.
 */
#include "navigators/Install.h"

#include "navigators/FolderSymbols.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "navigators/SidebarViewController.h"
#include "navigators/SmartAlbumViewController.h"
#include "navigators/SourceFolderNavigatorViewController.h"
#include "navigators/TagNavigatorViewController.h"

namespace nl::navigators {

void installPanes(app::PaneRegistry& registry) {
    // The folder pictures of the model's folders (the library and source-folder rows).
    installFolderSymbols();
    // Each call makes its own three navigators, so two sidebars do not share one.
    registry.install(app::Pane::Sidebar, [](const app::PaneContext& context) {
        return new SidebarViewController(context, new LibraryNavigatorViewController(context),
                                         new TagNavigatorViewController(context),
                                         new SourceFolderNavigatorViewController(context));
    });
    registry.install(app::Pane::SmartAlbumEditor,
                     [](const app::PaneContext& context) { return new SmartAlbumViewController(context); });
}

} // namespace nl::navigators
