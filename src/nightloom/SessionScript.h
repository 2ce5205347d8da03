#pragma once

// A scripted session for the start–use–quit check (scripts/session-check.sh): with
// NIGHTLOOM_SESSION_SCRIPT set, the program drives itself through what a new user does, one step
// at a time, each step waiting on a condition (never a fixed pause) with a deadline of its own.
// Every step reached prints one line "session: <step>" on the standard output (a menu item, also
// "session: choosing <menu> ▸ <item>" before it is chosen); a step whose
// condition does not come true in time prints "session: timed out: <step>" and ends the program
// with status 3. The check reads the lines to know when to hand a folder over from a second start.
//
// Scripts:
// - "library": the first library window shows; the browser follows the navigator to Favorites and
//   All Images, and every cell of the grid on screen gets its thumbnail; the first version is
//   selected, the Canvas persona chosen on the toolbar and the brightest spot of its frame clicked
//   until the canvas shows a cross, then the Library persona chosen again; a light without a plate
//   solution (of NIGHTLOOM_SESSION_SOLVE_OBJECT, "M 42", when there is one) is selected and solved
//   through Image ▸ Match: the position hint NIGHTLOOM_SESSION_SOLVE_HINT ("05 35 17 -05 23 24")
//   typed into the sheet and Match All clicked; its solution is stored and, on the canvas with
//   the overlay's grid switched on, the grid is drawn; Edit ▸ Preferences… opens and shows each of its
//   panes; Window ▸ Console opens; View ▸ Show Activity opens the Activity popover; then
//   "session: waiting for an import" and a wait (NIGHTLOOM_SESSION_IMPORT versions, 3 by default)
//   for a second library, made by a folder handed over from a second start, to hold them with its
//   import finished ("session: imported N versions into PATH"); then File ▸ Quit Nightloom through
//   the open File menu: the menu is popped up, Quit made its active item, and Return pressed in it.
// - "welcome": the welcome window shows (a start without paths); its Quit button is clicked.
// - "note": the first version shown is selected, Image ▸ Edit Note… chosen and the text
//   NIGHTLOOM_SESSION_NOTE (a sentence by default) typed into the note sheet key by key; then the
//   program waits with the sheet open until it is ended from outside (a termination signal).
//
// Only the nightloom program links this; main thread only.

#include <QString>

namespace nl::app {

class ApplicationDelegate;

// Starts the script named `name` on the delegate's event loop; false when there is no such script.
bool startSessionScript(const QString& name, ApplicationDelegate& delegate);

} // namespace nl::app
