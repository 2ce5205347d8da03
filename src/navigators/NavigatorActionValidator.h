#pragma once

// Which of the library navigator's folder commands are enabled, as one table: for each routed
// action the conditions it needs. Three recur: the library is not locked, the library navigator
// is the one shown in the sidebar, and the window shows more than the canvas. "Editable" is
// MOFolder::isEditableFolder, "locked in any way" isLockedOrHasLockedAncestor; both treat a
// system folder as locked. An action without a row is enabled.
//
// The lock toggle needs an unlocked library and a folder that is neither a system folder nor
// inside a locked one (a locked folder can still be unlocked). Empty Trash and Delete Rejected
// Masters ask the store whether anything qualifies, each with one fetch of at most one object.
// Main thread only.

#include "app/WindowModes.h"
#include "model/MOObject.h"

#include <memory>
#include <span>

#include <QByteArray>

namespace nl {
class MOFolder;
namespace graph {
class Context;
}
} // namespace nl

namespace nl::navigators {

// What one validation reads of the window and the library.
struct NavigatorValidationInput {
    bool unlocked = true;                                           // the library is not locked
    app::NavigatorType navigatorType = app::NavigatorType::Library; // the navigator shown
    Persona persona = Persona::Library;
    bool filtered = false;            // the sidebar's filter is set
    std::shared_ptr<MOFolder> folder; // the command's folder (null: "All Images" or no row)
    std::shared_ptr<graph::Context> context;
};

class NavigatorActionValidator {
public:
    // Which window conditions a row needs besides its own test: the unlocked library alone, or
    // also the library navigator shown outside the canvas-only persona.
    enum class Needs { Nothing, Unlocked, Navigator };
    struct Row {
        const char* action;
        Needs needs;
        bool (*enabled)(const NavigatorValidationInput& input);
    };

    static std::span<const Row> rows();
    static const Row* rowFor(const QByteArray& action);
    static bool validate(const QByteArray& action, const NavigatorValidationInput& input);

    // The tests some rows share with the commands.
    static bool canEditNoteForFolder(const MOFolder* folder, bool unlocked);
    static bool canToggleFolderLock(const MOFolder* folder, bool unlocked);
    // Whether some folder or version is trashed; whether some version is rejected (weight 0).
    static bool hasTrashedObjects(const std::shared_ptr<graph::Context>& context);
    static bool hasRejectedVersions(const std::shared_ptr<graph::Context>& context);
};

} // namespace nl::navigators
