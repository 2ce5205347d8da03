#include "app/ToolbarItems.h"

#include <cmath>

#include <QCoreApplication>

namespace nl::app {

QString zoomLabel(float magnification) {
    const float percent = 100.0f * magnification;
    return QStringLiteral("%1%").arg(static_cast<long long>(std::roundf(percent)));
}

QString searchPlaceholder(int filter, const QString& filterTitle) {
    if (filter == 0 || filterTitle.isEmpty())
        return QCoreApplication::translate("ToolbarItems", "Search");
    return QCoreApplication::translate("ToolbarItems", "Search by %1").arg(filterTitle);
}

ToolbarValidation validateToolbarItem(ToolbarItem item, const ToolbarWindowState& s) {
    ToolbarValidation v;
    const bool canvasActive = s.canvasShowsVersion && s.canvasVisible();
    switch (item) {
    case ToolbarItem::Import:
        // Wherever the library is shown: the help and the empty library send the user here.
        v.enabled = !s.locked;
        break;
    case ToolbarItem::Folder:
        v.enabled = s.persona != Persona::Canvas;
        break;
    case ToolbarItem::Export:
    case ToolbarItem::Share:
        v.enabled = (s.persona == Persona::Canvas || s.persona == Persona::Library) && s.hasSelection;
        break;
    case ToolbarItem::Match:
        v.enabled = s.canMatch;
        break;
    case ToolbarItem::Persona:
        v.enabled = true;
        v.selectedSegment = static_cast<int>(s.persona);
        v.segmentEnabled = {!s.canvasWindowOpen && s.hasSelection, true, true};
        break;
    case ToolbarItem::View:
        v.enabled = s.persona == Persona::Library;
        v.selectedSegment = static_cast<int>(s.viewType);
        v.segmentEnabled = {true, true, !s.canvasWindowOpen};
        break;
    case ToolbarItem::Overlay:
        if (s.hasCanvas)
            v.enabled = s.canvasShowsVersion && !s.detachedOverlay && s.canvasVisible();
        break;
    case ToolbarItem::STF:
        if (s.hasCanvas)
            v.enabled = s.canvasShowsVersion && s.stfHasInput && !s.detachedSTF && s.canvasVisible();
        break;
    case ToolbarItem::Zoom:
        if (!s.hasCanvas)
            break;
        v.enabled = canvasActive;
        if (canvasActive) {
            v.label = zoomLabel(s.magnification);
            v.segmentEnabled = {s.magnification > MinimumMagnification, true,
                                s.magnification < MaximumMagnification};
        } else {
            v.label = QString();
        }
        break;
    case ToolbarItem::Inverse:
        if (s.hasCanvas) {
            v.enabled = canvasActive;
            v.on = canvasActive && s.inverted;
        }
        break;
    case ToolbarItem::CanvasWindow:
        if (s.hasCanvas) {
            v.enabled = s.persona == Persona::Library;
            v.on = s.canvasWindowOpen;
        }
        break;
    case ToolbarItem::Navigate:
        if (!s.hasCanvas)
            break;
        v.enabled = canvasActive;
        // In image search the segments keep their last state.
        if (s.canvasShowsVersion && s.persona != Persona::ImageSearch) {
            v.segmentEnabled = {s.canFocusBack, s.canFocusForward, s.canFocusBack || s.canFocusForward};
            v.showsPause = s.animating;
        }
        break;
    case ToolbarItem::StopTasks:
        v.enabled = s.documentLoading || s.serviceBusy;
        break;
    case ToolbarItem::Activity:
        v.enabled = !s.detachedActivity;
        v.showsProgress = s.serviceBusy;
        break;
    case ToolbarItem::Search:
        v.enabled = s.persona == Persona::Library;
        break;
    }
    return v;
}

} // namespace nl::app
