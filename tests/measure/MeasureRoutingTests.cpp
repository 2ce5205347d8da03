#include "document/DocumentNotifications.h"
#include "measure/MeasureRouting.h"

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace measure_routing;
namespace n = document::notifications;

TEST(MeasureRouting, TheNotificationTable) {
    Conditions shown;
    shown.ownDocument = true;
    shown.shown = true;
    shown.viewHidden = false;
    shown.aboutFocused = true;
    shown.focusedImageReady = true;
    Conditions hidden = shown;
    hidden.shown = false;
    hidden.viewHidden = true;
    Conditions otherVersion = shown;
    otherVersion.aboutFocused = false;
    Conditions notReady = shown;
    notReady.focusedImageReady = false;
    Conditions ownPost = shown;
    ownPost.fromInspector = true;
    Conditions otherDocument = shown;
    otherDocument.ownDocument = false;

    struct Case {
        const QString& name;
        Conditions conditions;
        Action action;
    };
    const Case cases[] = {
        {n::DidUpdateFolderNotification, shown, Action::ReloadData},
        {n::DidUpdateFolderNotification, ownPost, Action::Ignore},
        {n::DidUpdateFolderNotification, hidden, Action::Ignore},
        {n::DidUpdateImageNotification, shown, Action::ReloadData},
        {n::DidUpdateImageNotification, otherVersion, Action::Ignore},
        {n::DidFocusVersionNotification, shown, Action::ReloadData},
        {n::DidFocusVersionNotification, hidden, Action::Ignore},
        {n::WillReadImageNotification, hidden, Action::ShowProgressLater},
        {n::DidReadImageNotification, hidden, Action::ImageRead},
        {n::DidUpdatePhotometryProbeNotification, shown, Action::SchedulePhotometry},
        {n::DidUpdatePhotometryProbeNotification, hidden, Action::Ignore},
        {n::DidCanvasViewMouseExitedNotification, shown, Action::ResetProbe},
        {n::DidCanvasViewMouseMovedNotification, shown, Action::CursorStatistics},
        {n::DidCanvasViewMouseMovedNotification, otherVersion, Action::ResetProbe},
        {n::DidCanvasViewMouseMovedNotification, notReady, Action::ResetProbe},
        {n::DidCanvasViewMouseMovedNotification, hidden, Action::Ignore},
        {n::DidCanvasViewMarqueeNotification, shown, Action::Marquee},
        {n::DidCanvasViewMarqueeNotification, otherVersion, Action::Ignore},
        {n::DidCanvasViewMarkerNotification, hidden, Action::MarkerCleanUp},
        {n::DidSelectToolNotification, shown, Action::ToolSelection},
        {n::DidSelectToolNotification, hidden, Action::Ignore},
        {n::DidCanvasViewMarkerNotification, otherDocument, Action::Ignore},
        {n::DidReadImageNotification, otherDocument, Action::Ignore},
        {n::DidSelectVersionsNotification, shown, Action::Ignore},
    };
    for (const Case& c : cases)
        EXPECT_EQ(route(c.name, c.conditions), c.action)
            << c.name.toStdString() << " shown " << c.conditions.shown;
}

TEST(MeasureRouting, OnlyTheMarkerToolsKeepCrosses) {
    for (int tool = 0; tool <= 5; ++tool)
        EXPECT_EQ(keepsCrosses(tool), tool >= 2 && tool <= 4) << tool;
}

TEST(MeasureRouting, ResetTogglesBetweenTheCentredBoxAndTheWholeImage) {
    const Size canvas{1000, 800};
    const Rect box = Rect::make(450, 350, 100, 100);
    EXPECT_EQ(toggledBounds(std::nullopt, canvas), box);
    EXPECT_EQ(toggledBounds(Rect::make(0, 0, 1000, 800), canvas), box);
    EXPECT_EQ(toggledBounds(box, canvas), std::nullopt);
    EXPECT_EQ(toggledBounds(Rect::make(3, 4, 5, 6), canvas), std::nullopt);

    EXPECT_EQ(boundsFromMarquee(Rect::make(10, 10, 0, 30)), std::nullopt);
    EXPECT_EQ(boundsFromMarquee(Rect::make(10, 10, 20, 30)), Rect::make(10, 10, 20, 30));
}

} // namespace
} // namespace nl
