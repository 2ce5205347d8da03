#include "export/Install.h"

#include "export/ExportPreferencesViewController.h"
#include "export/ExportViewController.h"

#include <QCoreApplication>

namespace nl::exporting {

void installPanes(app::PaneRegistry& registry) {
    registry.install(app::Pane::Export, [](const auto&) { return new ExportViewController; });
    registry.addPreferencePane({QCoreApplication::translate("ExportPreferences", "Export"),
                                [] { return new ExportPreferencesViewController; }});
}

} // namespace nl::exporting
