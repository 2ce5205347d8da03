#pragma once

// The navigator of one type in a library window's sidebar (LibraryWindowFixture.h opens the
// window). Main thread only.

#include "app/LibraryWindowController.h"
#include "navigators/SidebarViewController.h"

namespace nl::bench {

// Null without a window, a sidebar, or a navigator of that type and class.
template <typename Navigator>
Navigator* navigatorPane(const app::LibraryWindowController* window, app::NavigatorType type) {
    auto* sidebar =
        window ? qobject_cast<navigators::SidebarViewController*>(window->sidebarViewController()) : nullptr;
    return sidebar ? qobject_cast<Navigator*>(sidebar->viewControllerWithNavigatorType(type)) : nullptr;
}

} // namespace nl::bench
