#pragma once

// The view-controller tree of a window and its shared operations.
//
// - A ViewController is a QObject that owns one view (a QWidget) and has child controllers. The
//   document of every controller is the represented object of the root of its tree; the window
//   controller that registers a root sets it.
// - Actions are routed by name: an action method is a Q_INVOKABLE member `void name(QVariant)`
//   (the sender travels in the QVariant), or an action handler a controller was given for the
//   name (the commands of a unit it hands its actions to). ActionRouting (WindowController.h)
//   walks the chain.
// - undoableAction() turns a command into one named undo step on the undo manager of the
//   document's main context (see the flags below).
// - Restorable state: each controller writes its own part into the window's property-list
//   dictionary under its class name, children first.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>

namespace nl {

class LibraryOwner;
class UndoManager;
class WindowController;
namespace graph {
class Context;
}

// Flags of ViewController::undoableAction (a set of bits, not a time).
enum UndoReload : std::uint64_t {
    ReloadLaterOnUndo = 0x01,  // undoing: run the reload on the next main-queue turn
    ReloadLaterOnRedo = 0x02,  // redoing: the same
    NoReloadOnUndo = 0x04,     // undoing: do not reload
    NoReloadOnRedo = 0x08,     // redoing: do not reload
    NoReloadOnFirstRun = 0x10, // first run: do not reload
};

// True when `target` has an action method `name(QVariant)`, or is a view controller with an action
// handler for `name`.
bool respondsToAction(const QObject* target, const QByteArray& name);
// Calls the action method (else the controller's handler); false when the target has neither.
bool performAction(QObject* target, const QByteArray& name, const QVariant& sender);

class ViewController : public QObject {
    Q_OBJECT
public:
    // The view may be null and set later. The view belongs to the widget tree it is placed in
    // (the controller does not delete it); a view deleted first leaves view() null.
    explicit ViewController(QWidget* view = nullptr, QObject* parent = nullptr);
    ~ViewController() override;

    QWidget* view() const { return m_view; }
    void setView(QWidget* view);
    // The controller whose view is `widget` (null when none).
    static ViewController* controllerOfView(const QWidget* widget);
    // The controller of the widget or of its nearest ancestor that has one.
    static ViewController* controllerForWidget(const QWidget* widget);

    // Represented object (meaningful at a root).
    const std::shared_ptr<LibraryOwner>& representedObject() const { return m_representedObject; }
    void setRepresentedObject(std::shared_ptr<LibraryOwner> object) {
        m_representedObject = std::move(object);
    }

    // ---- Tree ----
    ViewController* parentViewController() const { return m_parent; }
    const std::vector<ViewController*>& childViewControllers() const { return m_children; }
    // Appends a child (detaching it from a former parent first). The parent does not own it.
    void addChildViewController(ViewController* child);
    void removeChildViewController(ViewController* child);
    void removeFromParentViewController();
    // Empties the subtree from the bottom.
    void removeAllChildViewControllers();
    ViewController* rootController();
    // Everything below, depth first in pre-order; not the controller itself.
    std::vector<ViewController*> descendants() const;
    // The position among the direct children, or -1.
    qsizetype indexOfViewController(const ViewController* child) const;
    // The first direct child whose view is `widget` or contains it.
    ViewController* viewControllerWithDescendant(const QWidget* widget) const;
    // Direct children only; the callback returns false to stop.
    void enumerateViewControllers(const std::function<bool(ViewController*, qsizetype)>& block) const;

    // ---- Reaching the document ----
    std::shared_ptr<LibraryOwner> document();
    // The window controller of the view's window, else the document's first one, else null.
    WindowController* windowController();
    std::shared_ptr<graph::Context> managedObjectContext();
    // The context's undo manager (overridable for windows without a document).
    virtual std::shared_ptr<UndoManager> undoManager();

    // ---- Actions ----
    // An action the controller answers with `handler` instead of a method of its own: the chain
    // finds the controller for `name`, validates it there (validateAction) and performAction runs
    // the handler, also for undo and redo. A method of the controller of that name comes first; a
    // later handler for a name replaces an earlier one.
    using ActionHandler = std::function<void(const QVariant& sender)>;
    void addActionHandler(const QByteArray& name, ActionHandler handler);
    // The handler for `name`, or null.
    const ActionHandler* actionHandler(const QByteArray& name) const;
    // The first controller below this one (depth first, a controller before its children) that
    // has the action, or null.
    QObject* supplementalTargetForAction(const QByteArray& name);
    // Whether the item for `name` is enabled; the default enables every action the controller has.
    virtual bool validateAction(const QByteArray& name, QObject* item);

    // Called at the start of the action method `name`. First run: runs `change`; when it
    // returned true, reloads (unless NoReloadOnFirstRun), registers a call of `name(sender)` with
    // the undo manager and names the step. Undoing or redoing: only reloads per the flags and
    // registers the opposite direction; `change` is not run and the name is not set again.
    void undoableAction(const QByteArray& name, const QVariant& sender, const QString& actionName,
                        std::uint64_t flags, const std::function<void()>& reload,
                        const std::function<bool()>& change);

    // ---- Lifecycle and state ----
    // Removes the controller's observers; overrides call the base, which tells the children.
    virtual void removeObservers();
    // Children first, then the controller's own part (encodeOwnState) under its class name.
    void encodeRestorableState(QVariantMap& coder) const;
    void restoreState(const QVariantMap& coder);
    QString restorationKey() const { return QString::fromLatin1(metaObject()->className()); }

protected:
    virtual void encodeOwnState(QVariantMap&) const {}
    virtual void restoreOwnState(const QVariantMap&) {}

private:
    QPointer<QWidget> m_view;
    std::shared_ptr<LibraryOwner> m_representedObject;
    ViewController* m_parent = nullptr;
    std::vector<ViewController*> m_children;
    QHash<QByteArray, ActionHandler> m_actionHandlers;
};

} // namespace nl
