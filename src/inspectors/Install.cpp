#include "inspectors/Install.h"

#include "inspectors/FolderInspectorViewController.h"
#include "inspectors/InspectorsViewController.h"
#include "inspectors/MeasureInspectorViewController.h"
#include "inspectors/OverviewInspectorViewController.h"
#include "inspectors/VersionInspectorViewController.h"

namespace nl::inspectors {

void installPanes(app::PaneRegistry& registry) {
    using app::PaneContext;
    InspectorsViewController::registerInspector(
        registry, app::inspector_tags::Overview,
        [](const PaneContext& context) { return new OverviewInspectorViewController(context); });
    InspectorsViewController::registerInspector(
        registry, app::inspector_tags::Folder,
        [](const PaneContext& context) { return new FolderInspectorViewController(context); });
    InspectorsViewController::registerInspector(
        registry, app::inspector_tags::Version,
        [](const PaneContext& context) { return new VersionInspectorViewController(context); });
    InspectorsViewController::registerInspector(
        registry, app::inspector_tags::Measure,
        [](const PaneContext& context) { return new MeasureInspectorViewController(context); });
    registry.install(app::Pane::Inspectors,
                     [](const app::PaneContext& context) { return new InspectorsViewController(context); });
}

} // namespace nl::inspectors
