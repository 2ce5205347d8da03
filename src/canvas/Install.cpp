#include "canvas/Install.h"

#include "app/Preferences.h"
#include "browser/ResizeSheet.h"
#include "canvas/CanvasViewController.h"
#include "canvas/panes/ChannelViewController.h"
#include "canvas/panes/HistogramViewController.h"
#include "canvas/panes/LayerViewController.h"
#include "canvas/panes/MagnifierViewController.h"
#include "canvas/popovers/OverlayViewController.h"
#include "canvas/popovers/ResizeCanvasController.h"
#include "canvas/popovers/STFViewController.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "platform/UserDefaults.h"

#include <type_traits>

namespace nl::canvas {

namespace {

// The settings as the preferences hold them now; without preferences, those of unset ones.
CanvasViewController::Settings canvasSettings(const app::Preferences* preferences) {
    CanvasViewController::Settings settings;
    if (!preferences)
        return settings;
    const UserDefaults& store = *preferences->store();
    settings.display = NLCDisplaySettings::fromDefaults(store);
    settings.photometry = PhotometrySettings::fromDefaults(store);
    settings.canvas = CanvasSettings::fromDefaults(store);
    return settings;
}

// Whether a change of these keys changes the settings.
bool changesSettings(const QStringList& keys) {
    using app::Preference;
    for (const Preference preference :
         {Preference::STFType, Preference::CanvasAnimationDisabled, Preference::DisablePhotometrySubpixels,
          Preference::PhotometryVMagnitudeErrorMethod, Preference::IgnoreAperturePixelCount})
        if (app::Preferences::contains(keys, preference))
            return true;
    return false;
}

// Hands the pane its settings again after every change of them in the preferences, while it lives.
template <class P>
void followPreferences(const app::PaneContext& context, P* pane) {
    const app::Preferences* preferences = context.preferences;
    if (!preferences)
        return;
    QObject::connect(preferences, &app::Preferences::changed, pane, [pane, preferences](const QStringList& keys) {
        if (!changesSettings(keys))
            return;
        if constexpr (std::is_same_v<P, MagnifierViewController>)
            pane->setSettings(canvasSettings(preferences).photometry);
        else
            pane->setSettings(canvasSettings(preferences));
    });
}

} // namespace

void installPanes(app::PaneRegistry& registry) {
    registry.install(app::Pane::Canvas, [](const app::PaneContext& context) {
        auto* canvas = new CanvasViewController(context, canvasSettings(context.preferences));
        followPreferences(context, canvas);
        return canvas;
    });
    registry.install(app::Pane::TransferFunction,
                     [](const app::PaneContext& context) { return new STFViewController(context); });
    registry.install(app::Pane::Overlay,
                     [](const app::PaneContext& context) { return new OverlayViewController(context); });
    registry.installService<browser::ResizeSheetFactory>(
        [](const std::shared_ptr<document::LibraryDocument>& document,
           const std::vector<std::shared_ptr<MOVersion>>& versions,
           QWidget* parent) { return std::make_unique<ResizeCanvasController>(document, versions, parent); });
    registry.install(app::Pane::Channels,
                     [](const app::PaneContext& context) { return new ChannelViewController(context); });
    registry.install(app::Pane::Layers, [](const app::PaneContext& context) {
        const auto& document = context.document;
        auto analytics =
            document && document->analytics() ? document->analytics() : NLFAnalytics::analytics();
        return new LayerViewController(context, std::move(analytics));
    });
    registry.install(app::Pane::Histogram,
                     [](const app::PaneContext& context) { return new HistogramViewController(context); });
    registry.install(app::Pane::Magnifier, [](const app::PaneContext& context) {
        auto* magnifier =
            new MagnifierViewController(context, canvasSettings(context.preferences).photometry);
        followPreferences(context, magnifier);
        return magnifier;
    });
}

} // namespace nl::canvas
