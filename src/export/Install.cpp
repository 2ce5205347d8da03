#include "export/Install.h"

#include "export/ExportPreferencesViewController.h"
#include "export/ExportViewController.h"
#include "export/ReportViewController.h"

#include <QCoreApplication>

namespace nl::exporting {

void installPanes(app::PaneRegistry& registry) {
    registry.install(app::Pane::Export,
                     [](const app::PaneContext& context) { return new ExportViewController(context); });
    registry.install(app::Pane::Report,
                     [](const app::PaneContext& context) { return new ReportViewController(context); });
    registry.addPreferencePane(
        {QCoreApplication::translate("ExportPreferences", "Export"), [](const app::Preferences* preferences) {
             return new ExportPreferencesViewController(preferences);
         }});
}

} // namespace nl::exporting
