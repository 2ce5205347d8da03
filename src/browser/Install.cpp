#include "browser/Install.h"

#include "browser/GalleryViewController.h"

namespace nl::browser {

void installPanes(app::PaneRegistry& registry) {
    registry.install(app::Pane::Gallery,
                     [&registry](const std::shared_ptr<document::LibraryDocument>& document) {
                         return new GalleryViewController(document, registry);
                     });
}

} // namespace nl::browser
