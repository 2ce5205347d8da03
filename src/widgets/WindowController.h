#pragma once

// The controller of one window: its registered view controllers (the roots of the window's tree)
// and the routing of actions by name.
//
// An action `name` is sent to the first of: the controller of the focused widget and its
// ancestors, the window controller, the document target, the application; then the registered
// roots and their children depth first (a controller before its children, earlier before later).
// Menus validate along the same road when they are about to show (attachMenu), the toolbar when
// it is asked (validateActions), and a routed action's shortcut just before its key is matched,
// so a shortcut acts whenever its item would be enabled, whether or not its menu was opened since.

#include "widgets/ViewController.h"

#include <QAction>
#include <QMenu>

namespace nl {

class WindowController : public QObject {
    Q_OBJECT
public:
    // The property naming an action's routed name on a QAction ("nlAction").
    static constexpr const char* ActionNameProperty = "nlAction";

    explicit WindowController(QObject* parent = nullptr);
    ~WindowController() override;

    QWidget* window() const { return m_window; }
    // Links the window to this controller (ViewController::windowController finds it).
    void setWindow(QWidget* window);
    static WindowController* controllerOfWindow(const QWidget* window);

    // ---- Registered view controllers ----
    const std::vector<ViewController*>& viewControllers() const { return m_viewControllers; }
    void addViewController(ViewController* controller);
    void removeViewController(ViewController* controller);
    void insertViewController(ViewController* controller, qsizetype index);
    // Empties every subtree, detaches the roots and empties the list (no removeObservers).
    void removeAllViewControllers();
    // Tells every registered controller to remove its observers; subclasses call it when closing.
    virtual void windowWillClose();

    // ---- Action routing ----
    // An object outside the tree asked after the window controller (the document's commands).
    void setDocumentTarget(QObject* target) { m_documentTarget = target; }
    QObject* supplementalTargetForAction(const QByteArray& name);
    // The target the chain gives for `name` (null when nobody has it).
    QObject* targetForAction(const QByteArray& name);
    // Sends the action; false when nobody has it.
    bool sendAction(const QByteArray& name, const QVariant& sender);
    // Whether an item for `name` is enabled: a target exists and validates it.
    bool validate(const QByteArray& name, QObject* item);
    virtual bool validateAction(const QByteArray& name, QObject* item);

    // Makes an action routed by name: triggering sends it through the chain.
    QAction* makeAction(const QString& text, const QByteArray& name, QObject* parent = nullptr);
    // Validates the menu's routed actions each time it is about to show.
    void attachMenu(QMenu* menu);
    // Sets the enabled state of every routed action in the list.
    void validateActions(const QList<QAction*>& actions);
    // Validates the routed actions made by makeAction whose shortcuts start with the key (any
    // modifiers): what a key press in the window is about to trigger.
    void validateShortcutsOfKey(int key);

    // The window's restorable state: every registered tree, then the controller's own part.
    void encodeRestorableState(QVariantMap& coder) const;
    void restoreState(const QVariantMap& coder);

protected:
    virtual void encodeOwnState(QVariantMap&) const {}
    virtual void restoreOwnState(const QVariantMap&) {}

private:
    QPointer<QWidget> m_window;
    QPointer<QObject> m_documentTarget;
    std::vector<ViewController*> m_viewControllers;
    std::vector<QPointer<QAction>> m_routedActions;
};

} // namespace nl
