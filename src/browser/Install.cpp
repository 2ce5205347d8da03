#include "browser/Install.h"

#include "browser/GalleryViewController.h"
#include "browser/InspectorsStandIn.h"

namespace nl::browser {

void installPanes(app::PaneRegistry& registry) {
    registry.install(app::Pane::Gallery,
                     [&registry](const std::shared_ptr<document::LibraryDocument>& document) {
                         return new GalleryViewController(document, registry);
                     });
    // The inspectors' library, when it is installed after this, replaces the stand-in.
    registry.install(app::Pane::Inspectors, [](const std::shared_ptr<document::LibraryDocument>& document) {
        return new InspectorsStandIn(document);
    });
}

} // namespace nl::browser
