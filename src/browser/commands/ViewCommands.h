#pragma once

// The browser's view commands: what the browser shows, never the library: columns and subtitles,
// sort and direction, the image-type and status filters, focusing a stack and leaving it,
// selections inside the focused stack, the Edit menu's Select All and Delete, the double-click on
// a shown version and the zoom slider. Senders carry their tag in data() (menu items made by
// WindowController::makeAction) or are the tag themselves; a sender without the tag a command needs
// changes nothing. Selection, focus and folder changes are posted as Will notifications through
// the document. Usage events go to the document's analytics().
//
// Unlike the other units these act on the browser's own view state (its columns, sort, filters,
// views and focus bar), so they are handed the browser itself and use only its public face.
// Owned by the browser, which registers actions() as its action handlers. Main thread only.

#include "browser/BrowserActionValidator.h"
#include "browser/BrowserQuery.h"
#include "browser/commands/UnitActions.h"
#include "model/MOObject.h"

#include <memory>
#include <span>

#include <QString>
#include <QVariant>

namespace nl::browser {

class BrowserController;

class ViewCommands {
public:
    explicit ViewCommands(BrowserController& browser) : m_browser(browser) {}

    // Tag: the column type. Weight and date always stay; columns toggle only while the list shows.
    void toggleBrowserColumn(const QVariant& sender);
    bool canToggleBrowserColumn(int columnType) const;
    // Tag: the column type; while the grid or the strip shows.
    void toggleBrowserSubtitle(const QVariant& sender);
    bool canToggleBrowserSubtitle() const;
    // Tag: the column type.
    void sortBrowserByColumn(const QVariant& sender);
    // Tag 0 ascending, any other descending.
    void selectBrowserSortDirection(const QVariant& sender);
    void toggleSortDirection(const QVariant& sender);
    // Tag: the filter type 0 to 5.
    void filterBrowserByImageType(const QVariant& sender);
    // Each flips its flag; the usage event's value is the flag before the flip.
    void showMatchedVersions(const QVariant& sender);
    void showUnmatchedVersions(const QVariant& sender);
    void showAcceptedVersions(const QVariant& sender);
    void showRejectedVersions(const QVariant& sender);
    // Focuses the stack of a stack version, selecting its album (or the inbox, for a stack in no
    // album) first; any other version changes nothing.
    void focusBrowser(const std::shared_ptr<MOVersion>& version);
    // The action "focusBrowser": focuses the stack of the browser's focused version.
    void focusFocusedStack(const QVariant& sender);
    // Leaves the focused stack (back to its folder with the stack's version selected), or goes
    // to the parent of the shown folder; nothing without either.
    void unfocusBrowser(const QVariant& sender);
    void selectPickVersion(const QVariant& sender);
    // The focused stack's members with a weight above 0.
    void selectAllStackVersions(const QVariant& sender);
    void selectStackMasterVersion(const QVariant& sender);
    // Every shown version selected (while the keyboard is in the grid, list or strip).
    void selectAll(const QVariant& sender);
    // Sender: the UUID of the double-clicked version (a grid or strip cell, a list row). A stack
    // version focuses its stack; another version selects its album when no stack is focused
    // and, with no canvas window open, switches the window to the canvas persona.
    void browserItemDoubleClick(const QVariant& sender);
    // Sender: the zoom slider or a value; the grid takes its item size from it.
    void zoomSliderChanged(const QVariant& sender);

    static std::span<const BrowserActionValidator::Row> validationRows();

    // The routed actions this unit answers (UnitActions.h).

    static std::span<const UnitAction<ViewCommands>> actions();

private:
    void flipStatusFilter(bool BrowserQueryState::*flag, const QString& action);
    void postSelection(const VersionSet& versions);

    BrowserController& m_browser;
};

} // namespace nl::browser
