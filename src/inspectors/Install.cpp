#include "inspectors/Install.h"

#include "inspectors/FolderInspectorViewController.h"
#include "inspectors/InspectorsViewController.h"
#include "inspectors/MeasureInspectorViewController.h"
#include "inspectors/OverviewInspectorViewController.h"
#include "inspectors/VersionInspectorViewController.h"

namespace nl::inspectors {

void installPanes(app::PaneRegistry& registry) {
    InspectorsViewController::registerInspector(
        app::inspector_tags::Overview, [](const std::shared_ptr<document::LibraryDocument>& document) {
            return new OverviewInspectorViewController(document);
        });
    InspectorsViewController::registerInspector(
        app::inspector_tags::Folder, [](const std::shared_ptr<document::LibraryDocument>& document) {
            return new FolderInspectorViewController(document);
        });
    InspectorsViewController::registerInspector(
        app::inspector_tags::Version, [](const std::shared_ptr<document::LibraryDocument>& document) {
            return new VersionInspectorViewController(document);
        });
    InspectorsViewController::registerInspector(
        app::inspector_tags::Measure, [](const std::shared_ptr<document::LibraryDocument>& document) {
            return new MeasureInspectorViewController(document);
        });
    registry.install(app::Pane::Inspectors,
                     [&registry](const std::shared_ptr<document::LibraryDocument>& document) {
                         return new InspectorsViewController(document, registry);
                     });
}

} // namespace nl::inspectors
