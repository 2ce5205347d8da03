#include "browser/Install.h"

#include "browser/ColumnTable.h"
#include "browser/GalleryViewController.h"

namespace nl::browser {

namespace {

// The View menu's column submenus: every column by type, the subtitles in their default order,
// the columns that can be sorted by type.
app::BrowserColumnMenus columnMenus() {
    app::BrowserColumnMenus menus;
    for (int type = 0; type < ColumnCount; ++type) {
        menus.columns.push_back({type, columnName(type)});
        if (columnTable()[type].sortable)
            menus.sortKeys.push_back({type, columnName(type)});
    }
    for (int type : defaultSubtitleOrder())
        menus.subtitles.push_back({type, columnName(type)});
    return menus;
}

} // namespace

void installPanes(app::PaneRegistry& registry) {
    registry.install(app::Pane::Gallery,
                     [](const app::PaneContext& context) { return new GalleryViewController(context); });
    registry.installService(columnMenus());
}

} // namespace nl::browser
