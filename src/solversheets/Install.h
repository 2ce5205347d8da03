#pragma once

// Puts the plate-solver sheets into the pane registry's solver-sheet factory
// (app::PaneRegistry::solverSheetFactory), through which the browser's plate-solving commands open
// them with an app::SolverSheetRequest (document, versions, master-version flag, blind or not and
// the blind solver's API key). The program calls it once before its first window opens; tests call
// it in their fixtures. Main thread.
//
// A sheet opens window-modal over the document's library window (none opens for a document
// without one), keeps the versions as uuids and deletes itself when it ends.

#include "app/Panes.h"

class QDialog;

namespace nl::solversheets {

void installSheets(app::PaneRegistry& registry = app::PaneRegistry::shared());

// What the factory does: the sheet of the request, open; null without a library window.
QDialog* openSolverSheet(const app::SolverSheetRequest& request);
// The sheets keep their settings in the store of `preferences` (null: the standard store).
QDialog* openPlateSolverSheet(app::LibraryWindow& window, const QStringList& versionUUIDs,
                              bool useMasterVersion, const app::Preferences* preferences = nullptr);
QDialog* openRemotePlateSolverSheet(app::LibraryWindow& window, const QStringList& versionUUIDs,
                                    const QString& apiKey, bool useMasterVersion,
                                    const app::Preferences* preferences = nullptr);

} // namespace nl::solversheets
