#include "inspectors/Install.h"

#include "inspectors/InspectorsViewController.h"
#include "inspectors/VersionInspectorViewController.h"

namespace nl::inspectors {

void installPanes(app::PaneRegistry& registry) {
    InspectorsViewController::registerInspector(registry, app::inspector_tags::Version,
                                                [](const app::PaneContext& context) {
                                                    return new VersionInspectorViewController(context);
                                                });
    registry.install(app::Pane::Inspectors,
                     [](const app::PaneContext& context) { return new InspectorsViewController(context); });
}

} // namespace nl::inspectors
