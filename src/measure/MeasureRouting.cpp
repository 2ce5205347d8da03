#include "measure/MeasureRouting.h"

#include "attributes/AttributesDataSource.h"
#include "document/DocumentNotifications.h"

#include <cmath>

namespace nl::measure_routing {

namespace n = document::notifications;

Action route(const QString& name, const Conditions& c) {
    if (!c.ownDocument)
        return Action::Ignore;
    // Not even while hidden: crosses survive only while a marker tool is selected.
    if (name == n::DidCanvasViewMarkerNotification)
        return Action::MarkerCleanUp;
    if (name == n::WillReadImageNotification)
        return Action::ShowProgressLater;
    if (name == n::DidReadImageNotification)
        return Action::ImageRead;
    if (!c.shown)
        return Action::Ignore;
    if (name == n::DidUpdateFolderNotification)
        return c.fromInspector ? Action::Ignore : Action::ReloadData;
    if (name == n::DidUpdateImageNotification)
        return c.aboutFocused ? Action::ReloadData : Action::Ignore;
    if (name == n::DidFocusVersionNotification)
        return Action::ReloadData;
    if (name == n::DidUpdatePhotometryProbeNotification)
        return Action::SchedulePhotometry;
    if (name == n::DidCanvasViewMouseExitedNotification)
        return Action::ResetProbe;
    if (name == n::DidCanvasViewMouseMovedNotification)
        return c.aboutFocused && c.focusedImageReady ? Action::CursorStatistics : Action::ResetProbe;
    if (name == n::DidCanvasViewMarqueeNotification)
        return c.aboutFocused ? Action::Marquee : Action::Ignore;
    if (name == n::DidSelectToolNotification)
        return Action::ToolSelection;
    return Action::Ignore;
}

bool keepsCrosses(int tool) {
    return tool == AttributesDataSource::ProbeSettingsTool || tool == AttributesDataSource::PhotometryTool ||
           tool == AttributesDataSource::AstrometryTool;
}

std::optional<Rect> toggledBounds(std::optional<Rect> bounds, Size canvas) {
    if (!bounds || *bounds == Rect::make(0, 0, canvas.width, canvas.height))
        return Rect::make((canvas.width - 100) / 2, (canvas.height - 100) / 2, 100, 100);
    return std::nullopt;
}

std::optional<Rect> boundsFromMarquee(Rect marquee) {
    if (!(marquee.size.width > 0) || !(marquee.size.height > 0))
        return std::nullopt;
    return marquee;
}

Point pointedPixelCentre(Point posted) {
    return imageFromCentred({std::floor(posted.x), std::floor(posted.y)});
}

} // namespace nl::measure_routing
