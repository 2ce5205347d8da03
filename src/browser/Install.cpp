#include "browser/Install.h"

#include "browser/GalleryViewController.h"

namespace nl::browser {

void installPanes(app::PaneRegistry& registry) {
    registry.install(app::Pane::Gallery,
                     [](const app::PaneContext& context) { return new GalleryViewController(context); });
}

} // namespace nl::browser
