#include "navigators/Install.h"

#include "navigators/LibraryNavigatorViewController.h"

namespace nl::navigators {

void installPanes(app::PaneRegistry& registry) {
    registry.install(app::Pane::Sidebar, [](const std::shared_ptr<document::LibraryDocument>& document) {
        return new LibraryNavigatorViewController(document);
    });
}

} // namespace nl::navigators
