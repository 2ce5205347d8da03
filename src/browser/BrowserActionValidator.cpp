#include "browser/BrowserActionValidator.h"

#include "browser/BrowserController.h"
#include "browser/SelectionAnswers.h"
#include "browser/commands/EditCommands.h"
#include "browser/commands/FolderCommands.h"
#include "browser/commands/MasterFileCommands.h"
#include "browser/commands/PlateSolveCommands.h"
#include "browser/commands/StackCommands.h"
#include "browser/commands/VersionCommands.h"
#include "model/MOAlbum.h"
#include "model/MOStack.h"
#include "model/MOVersion.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <QCoreApplication>

namespace nl::browser {

namespace {

using B = BrowserController;
using In = ValidationInput;
using P = BrowserActionValidator::PersonaRule;

bool yes(B&, const In&) {
    return true;
}

std::optional<int> onWhen(bool on) {
    return on ? 1 : 0;
}

// The two items of a filter pair: one that is on may be turned off only while the other stays on.
bool canToggle(bool self, bool other) {
    return !self || other;
}

const BrowserQueryState& query(B& b) {
    return b.queryState();
}

bool focusesStackVersion(B& b) {
    const auto focused = b.focusedVersion();
    return focused && focused->isStackMasterVersion();
}

const std::array validationTable{
    BrowserActionValidator::Row{"gotoSearchField", P::Library, yes},
    BrowserActionValidator::Row{"filterBrowserByImageType", P::Library, yes,
                                [](B& b, const In& in) { return onWhen(in.tag == b.filterType()); }},
    BrowserActionValidator::Row{
        "toggleBrowserColumn", P::Any, [](B& b, const In& in) { return b.canToggleBrowserColumn(in.tag); },
        [](B& b, const In& in) { return onWhen(b.columnStates().isVisibleColumn(in.tag)); }},
    BrowserActionValidator::Row{
        "toggleBrowserSubtitle", P::Library, [](B& b, const In&) { return b.canToggleBrowserSubtitle(); },
        [](B& b, const In& in) { return onWhen(b.columnStates().isSubtitleColumn(in.tag)); }},
    BrowserActionValidator::Row{"sortBrowserByColumn", P::Library, yes,
                                [](B& b, const In& in) { return onWhen(in.tag == b.sortColumnType()); }},
    BrowserActionValidator::Row{"selectBrowserSortDirection", P::Library, yes,
                                [](B& b, const In& in) {
                                    return onWhen((in.tag == 0 && b.sortDirection()) ||
                                                  (in.tag == 1 && !b.sortDirection()));
                                }},
    BrowserActionValidator::Row{
        "showMatchedVersions", P::Library,
        [](B& b, const In&) { return canToggle(query(b).showMatched, query(b).showUnmatched); },
        [](B& b, const In&) { return onWhen(query(b).showMatched); }},
    BrowserActionValidator::Row{
        "showUnmatchedVersions", P::Library,
        [](B& b, const In&) { return canToggle(query(b).showUnmatched, query(b).showMatched); },
        [](B& b, const In&) { return onWhen(query(b).showUnmatched); }},
    BrowserActionValidator::Row{
        "showAcceptedVersions", P::Library,
        [](B& b, const In&) { return canToggle(query(b).showAccepted, query(b).showRejected); },
        [](B& b, const In&) { return onWhen(query(b).showAccepted); }},
    BrowserActionValidator::Row{
        "showRejectedVersions", P::Library,
        [](B& b, const In&) { return canToggle(query(b).showRejected, query(b).showAccepted); },
        [](B& b, const In&) { return onWhen(query(b).showRejected); }},
    BrowserActionValidator::Row{"focusBrowser", P::Library,
                                [](B& b, const In&) { return !b.stack() && focusesStackVersion(b); }},
    BrowserActionValidator::Row{"unfocusBrowser", P::Library,
                                [](B& b, const In&) { return b.folder() != nullptr; }},
    BrowserActionValidator::Row{"selectPickVersion", P::NotSearch,
                                [](B& b, const In&) {
                                    const auto stack = b.stack();
                                    if (!stack)
                                        return false;
                                    const auto answers = b.selectionAnswers();
                                    const VersionSet& c = answers->versions();
                                    const auto pick = stack->pickVersion();
                                    return !(pick && c.size() == 1 && c.contains(pick));
                                }},
    BrowserActionValidator::Row{"selectAllStackVersions", P::Library,
                                [](B& b, const In&) {
                                    const auto stack = b.stack();
                                    if (!stack)
                                        return false;
                                    VersionSet weighted;
                                    for (const auto& member : stack->versions())
                                        if (member->weight() > 0)
                                            weighted.insert(member);
                                    return !weighted.empty() && weighted != b.selectionAnswers()->versions();
                                }},
    BrowserActionValidator::Row{"selectStackMasterVersion", P::NotSearch,
                                [](B& b, const In&) { return b.stack() && !focusesStackVersion(b); }},
    // The Edit menu's items act on the versions only while the keyboard is in the browser's views.
    BrowserActionValidator::Row{
        "selectAll", P::NotSearch,
        [](B& b, const In&) { return b.hasKeyboardFocus() && !b.shownVersions().empty(); }},
    BrowserActionValidator::Row{
        "deleteSelection", P::Library,
        [](B& b, const In&) { return b.hasKeyboardFocus() && b.folderCommands().canMoveVersionsToTrash(); }},
    // Sharing needs versions.
    BrowserActionValidator::Row{"shareVersions", P::Any,
                                [](B& b, const In&) { return b.canShareVersions(); }},
};

bool personaAllows(P rule, Persona persona) {
    switch (rule) {
    case P::Any:
        return true;
    case P::NotSearch:
        return persona != Persona::ImageSearch;
    case P::Library:
        return persona == Persona::Library;
    }
    return false;
}

} // namespace

std::span<const BrowserActionValidator::Row> BrowserActionValidator::rows() {
    // The browser's own rows, then those of each command unit.
    static const std::vector<Row> all = [] {
        std::vector<Row> rows(validationTable.begin(), validationTable.end());
        for (const auto unit : {FolderCommands::validationRows(), StackCommands::validationRows(),
                                EditCommands::validationRows(), VersionCommands::validationRows(),
                                PlateSolveCommands::validationRows(), MasterFileCommands::validationRows()})
            rows.insert(rows.end(), unit.begin(), unit.end());
        return rows;
    }();
    return all;
}

const BrowserActionValidator::Row* BrowserActionValidator::rowFor(const QByteArray& action) {
    const auto table = rows();
    const auto found = std::ranges::find_if(table, [&](const Row& row) { return action == row.action; });
    return found == table.end() ? nullptr : &*found;
}

BrowserValidation BrowserActionValidator::validate(BrowserController& browser, const ValidationInput& input) {
    BrowserValidation answer;
    const Row* row = rowFor(input.action);
    if (!row)
        return answer;
    if (row->state)
        answer.state = row->state(browser, input);
    // The persona first: the tests behind it may be costly.
    answer.enabled = personaAllows(row->persona, input.persona) && row->enabled(browser, input);
    if (row->title)
        answer.title = row->title(browser, answer.enabled);
    return answer;
}

} // namespace nl::browser
