#include "solversheets/Install.h"

#include "app/Panes.h"
#include "model/MOVersion.h"
#include "solversheets/PlateSolverWindowController.h"
#include "solversheets/RemotePlateSolverWindowController.h"

namespace nl::solversheets {

void installSheets(app::PaneRegistry& registry) {
    registry.installSolverSheetFactory(
        [](const app::SolverSheetRequest& request) { openSolverSheet(request); });
}

QDialog* openSolverSheet(const app::SolverSheetRequest& request) {
    if (!request.document)
        return nullptr;
    auto* window = app::libraryWindowOf(request.document);
    if (!window)
        return nullptr;
    QStringList uuids;
    for (const auto& version : request.versions)
        if (version)
            uuids << version->uuid();
    if (request.blind)
        return openRemotePlateSolverSheet(*window, uuids, request.apiKey, request.useMasterVersion,
                                          request.preferences);
    return openPlateSolverSheet(*window, uuids, request.useMasterVersion, request.preferences);
}

QDialog* openPlateSolverSheet(app::LibraryWindow& window, const QStringList& versionUUIDs,
                              bool useMasterVersion, const app::Preferences* preferences) {
    auto* sheet = new PlateSolverWindowController(SheetEnvironment::ofWindow(window, preferences),
                                                  versionUUIDs, useMasterVersion);
    sheet->open();
    return sheet;
}

QDialog* openRemotePlateSolverSheet(app::LibraryWindow& window, const QStringList& versionUUIDs,
                                    const QString& apiKey, bool useMasterVersion,
                                    const app::Preferences* preferences) {
    auto* sheet = new RemotePlateSolverWindowController(SheetEnvironment::ofWindow(window, preferences),
                                                        versionUUIDs, apiKey, useMasterVersion);
    sheet->open();
    return sheet;
}

} // namespace nl::solversheets
