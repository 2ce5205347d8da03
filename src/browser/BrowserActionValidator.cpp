/*
 * Decides how a browser action appears (enabled, state, title, tool tip) by looking its name up in
 * one table of rows. The table joins the rows defined here with those of the command units and is
 * built on first use. validate finds the row and calls its callbacks with the browser and the
 * input.
 */
#include "browser/BrowserActionValidator.h"

#include "browser/BrowserController.h"
#include "browser/SelectionAnswers.h"
#include "browser/commands/EditCommands.h"
#include "browser/commands/FolderCommands.h"
#include "browser/commands/MasterFileCommands.h"
#include "browser/commands/PlateSolveCommands.h"
#include "browser/commands/StackCommands.h"
#include "browser/commands/VersionCommands.h"
#include "browser/commands/ViewCommands.h"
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

const std::array validationTable{
    BrowserActionValidator::Row{"gotoSearchField", P::Library, yes},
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

// The vector is never changed after it is built, so the span and the row pointers from rowFor stay
// valid for later calls.
std::span<const BrowserActionValidator::Row> BrowserActionValidator::rows() {
    // The browser's own rows, then those of each command unit.
    static const std::vector<Row> all = [] {
        std::vector<Row> rows(validationTable.begin(), validationTable.end());
        // A command unit has to be listed here, or its actions find no row and validate returns
        // the default answer for them.
        for (const auto unit : {ViewCommands::validationRows(), FolderCommands::validationRows(),
                                StackCommands::validationRows(), EditCommands::validationRows(),
                                VersionCommands::validationRows(), PlateSolveCommands::validationRows(),
                                MasterFileCommands::validationRows()})
            rows.insert(rows.end(), unit.begin(), unit.end());
        return rows;
    }();
    return all;
}

// The first match wins, so if two rows share a name, the one from the earlier unit hides the
// later.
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
    // The state is computed even when the action ends up disabled.
    if (row->state)
        answer.state = row->state(browser, input);
    // The persona first: the tests behind it may be costly.
    answer.enabled = personaAllows(row->persona, input.persona) && row->enabled(browser, input);
    // Title and tool tip are given the final enabled value, so they must come after it. These
    // callbacks and state are optional; enabled is called without a test, so a row must supply it.
    if (row->title)
        answer.title = row->title(browser, answer.enabled);
    if (row->toolTip)
        answer.toolTip = row->toolTip(browser, answer.enabled);
    return answer;
}

} // namespace nl::browser
