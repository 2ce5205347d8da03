#include "canvas/Install.h"

#include "browser/ResizeSheet.h"
#include "canvas/CanvasViewController.h"
#include "canvas/OverlayViewController.h"
#include "canvas/ResizeCanvasController.h"
#include "canvas/STFViewController.h"
#include "canvas/panes/ChannelViewController.h"
#include "canvas/panes/HistogramViewController.h"
#include "canvas/panes/LayerViewController.h"
#include "canvas/panes/MagnifierViewController.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "platform/UserDefaults.h"

namespace nl::canvas {

void installPanes(app::PaneRegistry& registry) {
    registry.install(app::Pane::Canvas, [](const app::PaneContext& context) {
        const auto defaults = UserDefaults::standard();
        CanvasViewController::Settings settings;
        settings.display = NLCDisplaySettings::fromDefaults(*defaults);
        settings.photometry = PhotometrySettings::fromDefaults(*defaults);
        settings.canvas = CanvasSettings::fromDefaults(*defaults);
        return new CanvasViewController(context, settings);
    });
    registry.install(app::Pane::TransferFunction,
                     [](const app::PaneContext& context) { return new STFViewController(context); });
    registry.install(app::Pane::Overlay,
                     [](const app::PaneContext& context) { return new OverlayViewController(context); });
    registry.installService<browser::ResizeSheetFactory>(
        [](const std::shared_ptr<document::LibraryDocument>& document,
           const std::vector<std::shared_ptr<MOVersion>>& versions,
           QWidget* parent) { return std::make_unique<ResizeCanvasController>(document, versions, parent); });
    registry.install(app::Pane::Channels, [](const app::PaneContext& context) {
        return new ChannelViewController(context.document);
    });
    registry.install(app::Pane::Layers, [](const app::PaneContext& context) {
        const auto& document = context.document;
        auto analytics =
            document && document->analytics() ? document->analytics() : NLFAnalytics::analytics();
        return new LayerViewController(document, std::move(analytics));
    });
    registry.install(app::Pane::Histogram,
                     [](const app::PaneContext& context) { return new HistogramViewController(context); });
    registry.install(app::Pane::Magnifier, [](const app::PaneContext& context) {
        return new MagnifierViewController(context,
                                           PhotometrySettings::fromDefaults(*UserDefaults::standard()));
    });
}

} // namespace nl::canvas
