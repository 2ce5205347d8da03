#pragma once

// What the browser's command units (the *Commands.h files beside this one) need of the browser:
// the document and its context, the versions a command acts on, the selection's answers, usage
// events, undo steps and a reload. The browser controller implements it; a unit never sees the
// controller's views, models or state. Main thread only.

#include "model/MOObject.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariant>

class QWidget;

namespace nl {
class UndoManager;
namespace graph {
class Context;
}
namespace app {
class LibraryWindow;
class PaneRegistry;
class Preferences;
} // namespace app
namespace document {
class DocumentClock;
class LibraryDocument;
} // namespace document
} // namespace nl

namespace nl::browser {

class SelectionAnswers;

class CommandHost {
public:
    virtual ~CommandHost() = default;

    // The browser: the sender of the commands' notifications, the owner of their undo steps and
    // of their sheets' connections.
    virtual QObject* browserObject() = 0;
    virtual std::shared_ptr<document::LibraryDocument> libraryDocument() const = 0;
    // The document's main context (null without a document).
    virtual std::shared_ptr<graph::Context> context() const = 0;
    // No document, or a locked library.
    virtual bool isLibraryLocked() const = 0;

    // In the list, the clicked version when it lies outside the selection; else the selection.
    virtual VersionSet clickedOrSelection() const = 0;
    // clickedOrSelection() with stack versions standing for their members.
    virtual VersionSet expandedSelection() const = 0;
    // What the tests know about clickedOrSelection(), kept while it holds.
    virtual std::shared_ptr<SelectionAnswers> selectionAnswers() const = 0;
    // The kept answers are found again at the next ask (what they were found with changed).
    virtual void forgetSelectionAnswers() = 0;
    // The folder and the focused stack shown.
    virtual std::shared_ptr<MOFolder> folder() const = 0;
    virtual std::shared_ptr<MOStack> stack() const = 0;

    // A usage event to the document's analytics.
    virtual void track(const QString& category, const QString& action, std::optional<std::int64_t> value = {},
                       const QString& name = {}) const = 0;
    // One named undo step (ViewController::undoableAction): undo and redo call the browser's
    // action `name` again with `sender`, which the browser hands back to the unit.
    virtual void undoableAction(const QByteArray& name, const QVariant& sender, const QString& actionName,
                                std::uint64_t flags, const std::function<void()>& reload,
                                const std::function<bool()>& change) = 0;
    virtual std::shared_ptr<UndoManager> undoManager() = 0;
    // Rebuilds the shown list now.
    virtual void reloadData() = 0;

    virtual app::LibraryWindow* libraryWindow() const = 0;
    virtual const app::PaneRegistry* paneRegistry() const = 0;
    virtual const app::Preferences* preferences() const = 0;
    virtual std::shared_ptr<document::DocumentClock> clock() const = 0;
    virtual Qt::KeyboardModifiers keyboardModifiers() const = 0;
    // Ends any text editing in the browser's views (the rename of a cell).
    virtual void endTextEditing() = 0;
    // The window sheets open on (null: none).
    virtual QWidget* sheetParent() = 0;
};

} // namespace nl::browser
