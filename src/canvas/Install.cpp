#include "canvas/Install.h"

#include "browser/ResizeSheet.h"
#include "canvas/CanvasViewController.h"
#include "canvas/OverlayViewController.h"
#include "canvas/ResizeCanvasController.h"
#include "canvas/STFViewController.h"
#include "canvas/panes/ChannelViewController.h"
#include "canvas/panes/LayerViewController.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "platform/UserDefaults.h"

namespace nl::canvas {

void installPanes(app::PaneRegistry& registry) {
    registry.install(app::Pane::Canvas, [](const std::shared_ptr<document::LibraryDocument>& document) {
        const auto defaults = UserDefaults::standard();
        CanvasViewController::Settings settings;
        settings.display = NLCDisplaySettings::fromDefaults(*defaults);
        settings.photometry = PhotometrySettings::fromDefaults(*defaults);
        settings.canvas = CanvasSettings::fromDefaults(*defaults);
        return new CanvasViewController(document, settings);
    });
    registry.install(app::Pane::TransferFunction,
                     [](const std::shared_ptr<document::LibraryDocument>& document) {
                         return new STFViewController(document);
                     });
    registry.install(app::Pane::Overlay, [](const std::shared_ptr<document::LibraryDocument>& document) {
        return new OverlayViewController(document);
    });
    browser::installResizeSheetFactory(
        [](const std::shared_ptr<document::LibraryDocument>& document,
           const std::vector<std::shared_ptr<MOVersion>>& versions,
           QWidget* parent) { return std::make_unique<ResizeCanvasController>(document, versions, parent); });
    registry.install(app::Pane::Channels, [](const std::shared_ptr<document::LibraryDocument>& document) {
        return new ChannelViewController(document);
    });
    registry.install(app::Pane::Layers, [](const std::shared_ptr<document::LibraryDocument>& document) {
        auto analytics =
            document && document->analytics() ? document->analytics() : NLFAnalytics::analytics();
        return new LayerViewController(document, std::move(analytics));
    });
}

} // namespace nl::canvas
