#include "browser/Install.h"

#include "browser/GalleryViewController.h"
#include "browser/InspectorsStandIn.h"

namespace nl::browser {

void installPanes(app::PaneRegistry& registry) {
    registry.install(app::Pane::Gallery,
                     [](const app::PaneContext& context) { return new GalleryViewController(context); });
    // Until the inspectors' library installs the column.
    registry.installStandIn(app::Pane::Inspectors, [](const app::PaneContext& context) {
        return new InspectorsStandIn(context.document);
    });
}

} // namespace nl::browser
