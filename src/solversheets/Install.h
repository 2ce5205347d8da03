#pragma once

// Puts the plate-solver sheets into the pane registry's solver-sheet factory
// (app::PaneRegistry::solverSheetFactory), through which the browser's plate-solving commands open
// them. The program calls it once before its first window opens; tests call it in their fixtures.
// Main thread.
//
// The commands call the factory with the library window, the uuids of the clicked or selected
// versions, the master-version flag and, for the remote sheet, the API key read from
// RemoteAPIKeyStore (ask it with requestAPIKey: its blocking form must not run on this thread):
//
//     const auto& open = app::PaneRegistry::shared().solverSheetFactory();
//     if (open)
//         open(app::SolverSheet::Local, window, uuids, useMasterVersion, QString());
//
// The sheet is window-modal over the window, already open, and deletes itself when it ends.

#include "app/Panes.h"

class QDialog;

namespace nl::solversheets {

void installSheets(app::PaneRegistry& registry = app::PaneRegistry::shared());

// The same as the factory does.
QDialog* openPlateSolverSheet(app::LibraryWindowController& window, const QStringList& versionUUIDs,
                              bool useMasterVersion);
QDialog* openRemotePlateSolverSheet(app::LibraryWindowController& window, const QStringList& versionUUIDs,
                                    const QString& apiKey, bool useMasterVersion);

} // namespace nl::solversheets
