/*
 * Fills a pane registry with the means to build the inspector column and what goes into it. It
 * first files one factory per inspector tag, then the services for notes, attachments and headers,
 * and last the factory of the column itself. Nothing is built here: each lambda constructs its
 * controller when it is called, from the context passed to it then.
 */
#include "inspectors/Install.h"

#include "inspectors/AdjustmentsInspectorViewController.h"
#include "inspectors/AttachmentSheet.h"
#include "inspectors/AttachmentViewController.h"
#include "inspectors/FolderInspectorViewController.h"
#include "inspectors/HeaderController.h"
#include "inspectors/InspectorsViewController.h"
#include "inspectors/MeasureInspectorViewController.h"
#include "inspectors/NoteController.h"
#include "inspectors/OverviewInspectorViewController.h"
#include "inspectors/VOInspectorViewController.h"
#include "inspectors/VersionInspectorViewController.h"
#include "inspectors/WCSInspectorViewController.h"

namespace nl::inspectors {

// The lambdas capture nothing, so they hold no reference to the registry or to a window and stay
// valid after this call returns. Factories are filed in a map by tag, so the order of the
// inspector registrations has no effect, but two registrations under one tag would leave just the
// later one.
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
    InspectorsViewController::registerInspector(
        registry, app::inspector_tags::Adjustments,
        [](const PaneContext& context) { return new AdjustmentsInspectorViewController(context); });
    // The crop and stack inspectors have no header of their own in the include list; one of the
    // headers included above declares them.
    InspectorsViewController::registerInspector(
        registry, app::inspector_tags::Crop,
        [](const PaneContext& context) { return new CropInspectorViewController(context); });
    InspectorsViewController::registerInspector(
        registry, app::inspector_tags::Stack,
        [](const PaneContext& context) { return new StackInspectorViewController(context); });
    InspectorsViewController::registerInspector(
        registry, app::inspector_tags::WCS,
        [](const PaneContext& context) { return new WCSInspectorViewController(context); });
    InspectorsViewController::registerInspector(
        registry, app::inspector_tags::Attachments,
        [](const PaneContext& context) { return new AttachmentViewController(context); });
    InspectorsViewController::registerInspector(
        registry, app::inspector_tags::ArchiveImage,
        [](const PaneContext& context) { return new VOInspectorViewController(context); });
    // The type in angle brackets says which service is installed, so the function's signature has
    // to fit that type, which belongs to the browser's namespace.
    registry.installService<browser::NoteSheetFactory>(&makeNoteSheet);
    registry.installService<browser::AttachmentSheetRunner>(&runAttachmentSheet);
    registry.installHeaderSheetFactory(
        [](const std::shared_ptr<document::LibraryDocument>& document,
           const std::shared_ptr<MOVersion>& version) { openHeaderSheet(document, version); });
    registry.install(app::Pane::Inspectors,
                     [](const app::PaneContext& context) { return new InspectorsViewController(context); });
}

} // namespace nl::inspectors
