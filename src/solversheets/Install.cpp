#include "solversheets/Install.h"

#include "app/LibraryWindowController.h"
#include "solversheets/PlateSolverSheet.h"
#include "solversheets/RemotePlateSolverSheet.h"

namespace nl::solversheets {

void installSheets(app::PaneRegistry& registry) {
    registry.installSolverSheetFactory([](app::SolverSheet sheet, app::LibraryWindowController& window,
                                          const QStringList& versionUUIDs, bool useMasterVersion,
                                          const QString& apiKey) -> QDialog* {
        if (sheet == app::SolverSheet::Remote)
            return openRemotePlateSolverSheet(window, versionUUIDs, apiKey, useMasterVersion);
        return openPlateSolverSheet(window, versionUUIDs, useMasterVersion);
    });
}

QDialog* openPlateSolverSheet(app::LibraryWindowController& window, const QStringList& versionUUIDs,
                              bool useMasterVersion) {
    auto* sheet = new PlateSolverSheet(SheetEnvironment::ofWindow(window), versionUUIDs, useMasterVersion);
    sheet->open();
    return sheet;
}

QDialog* openRemotePlateSolverSheet(app::LibraryWindowController& window, const QStringList& versionUUIDs,
                                    const QString& apiKey, bool useMasterVersion) {
    auto* sheet = new RemotePlateSolverSheet(SheetEnvironment::ofWindow(window), versionUUIDs, apiKey,
                                             useMasterVersion);
    sheet->open();
    return sheet;
}

} // namespace nl::solversheets
