/*
 * Routes named actions to whichever object answers them and keeps the enabled state of the
 * matching QActions current. The window and its controller are linked through a dynamic property
 * on the window, which lets an application-wide event filter get from a key press to the right
 * controller. Sending and validating both resolve their target with targetForAction, so an item is
 * judged by the object that would receive its action. The registered view controllers are the last
 * stop of that search, and closing, saving and restoring state also run over them.
 */
#include "widgets/WindowController.h"

#include <algorithm>

#include <QApplication>
#include <QKeyEvent>
#include <QMetaMethod>

namespace nl {
namespace {
constexpr const char* WindowProperty = "nlWindowController";

// Sees every key press before the application's shortcuts are matched (the shortcut override
// each press sends to its focus widget first) and has the window's controller validate the
// routed actions of that key, so their enabled state is current when the shortcut map reads it.
class ShortcutValidator : public QObject {
public:
    using QObject::QObject;

    // One filter serves all windows, so repeated calls do nothing. The application owns it, and
    // the QPointer turns null when the filter is destroyed, which lets a later application install
    // a new one.
    static void install() {
        static QPointer<ShortcutValidator> installed;
        if (installed || !qApp)
            return;
        installed = new ShortcutValidator(qApp);
        qApp->installEventFilter(installed);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The override reaches the window first, then its focus widget: only the widget's copy.
        if (event->type() == QEvent::ShortcutOverride && watched->isWidgetType()) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (WindowController* controller =
                    WindowController::controllerOfWindow(static_cast<QWidget*>(watched)->window()))
                controller->validateShortcutsOfKey(key->key());
        }
        // False lets the event travel on to the widget, which may still claim the key for itself.
        return false;
    }
};
} // namespace

WindowController::WindowController(QObject* parent) : QObject(parent) {}

WindowController::~WindowController() {
    // The property holds a plain pointer, so it must be cleared before this object goes; m_window
    // is already null if the window was destroyed first.
    if (m_window)
        m_window->setProperty(WindowProperty, QVariant());
}

void WindowController::setWindow(QWidget* window) {
    if (m_window)
        m_window->setProperty(WindowProperty, QVariant());
    m_window = window;
    if (window) {
        window->setProperty(WindowProperty, QVariant::fromValue(static_cast<QObject*>(this)));
        ShortcutValidator::install();
    }
}

WindowController* WindowController::controllerOfWindow(const QWidget* window) {
    if (!window)
        return nullptr;
    // A window without the property yields an invalid QVariant, which reads as a null QObject and
    // so gives null here.
    return qobject_cast<WindowController*>(window->property(WindowProperty).value<QObject*>());
}

void WindowController::addViewController(ViewController* controller) {
    if (controller)
        m_viewControllers.push_back(controller);
}

void WindowController::insertViewController(ViewController* controller, qsizetype index) {
    if (!controller)
        return;
    // With three controllers registered, index -1 becomes 0 and index 9 becomes 3, which appends.
    index = std::clamp<qsizetype>(index, 0, qsizetype(m_viewControllers.size()));
    m_viewControllers.insert(m_viewControllers.begin() + index, controller);
}

void WindowController::removeViewController(ViewController* controller) {
    std::erase(m_viewControllers, controller);
}

void WindowController::removeAllViewControllers() {
    // Both loops walk a copy, so calls that change the registered list cannot invalidate them.
    // Every subtree is emptied before the first root is detached.
    const auto controllers = m_viewControllers;
    for (auto* controller : controllers)
        controller->removeAllChildViewControllers();
    for (auto* controller : controllers)
        controller->removeFromParentViewController();
    m_viewControllers.clear();
}

void WindowController::windowWillClose() {
    for (auto* controller : std::vector<ViewController*>(m_viewControllers))
        controller->removeObservers();
}

QObject* WindowController::supplementalTargetForAction(const QByteArray& name) {
    for (auto* controller : std::vector<ViewController*>(m_viewControllers)) {
        if (respondsToAction(controller, name))
            return controller;
        if (QObject* below = controller->supplementalTargetForAction(name))
            return below;
    }
    return nullptr;
}

QObject* WindowController::targetForAction(const QByteArray& name) {
    if (name.isEmpty())
        return nullptr;
    QWidget* focus = QApplication::focusWidget();
    // The focused widget counts only if it belongs to this window; isAncestorOf covers an m_window
    // that is embedded in another top-level window.
    if (focus && m_window && (focus->window() == m_window || m_window->isAncestorOf(focus))) {
        for (auto* controller = ViewController::controllerForWidget(focus); controller;
             controller = controller->parentViewController())
            if (respondsToAction(controller, name))
                return controller;
    }
    if (respondsToAction(this, name))
        return this;
    if (respondsToAction(m_documentTarget, name))
        return m_documentTarget;
    if (respondsToAction(qApp, name))
        return qApp;
    return supplementalTargetForAction(name);
}

bool WindowController::sendAction(const QByteArray& name, const QVariant& sender) {
    return performAction(targetForAction(name), name, sender);
}

bool WindowController::validateAction(const QByteArray& name, QObject*) {
    return respondsToAction(this, name);
}

bool WindowController::validate(const QByteArray& name, QObject* item) {
    QObject* target = targetForAction(name);
    if (!target)
        return false;
    if (target == this)
        return validateAction(name, item);
    if (auto* controller = qobject_cast<ViewController*>(target))
        return controller->validateAction(name, item);
    // Stays true when the target declares no such invokable method: having the action is then
    // enough. The direct call fills the result before invoke returns.
    bool enabled = true;
    const int index = target->metaObject()->indexOfMethod("validateAction(QByteArray,QObject*)");
    if (index >= 0)
        target->metaObject()->method(index).invoke(target, Qt::DirectConnection, Q_RETURN_ARG(bool, enabled),
                                                   Q_ARG(QByteArray, name), Q_ARG(QObject*, item));
    return enabled;
}

QAction* WindowController::makeAction(const QString& text, const QByteArray& name, QObject* parent) {
    auto* action = new QAction(text, parent ? parent : this);
    action->setProperty(ActionNameProperty, name);
    // Drops entries of deleted actions, so the list does not grow with every menu that is rebuilt.
    std::erase_if(m_routedActions, [](const QPointer<QAction>& made) { return made.isNull(); });
    m_routedActions.emplace_back(action);
    // The name is captured here, while validation reads the property: changing the property later
    // does not change what is sent.
    connect(action, &QAction::triggered, this,
            [this, action, name] { sendAction(name, QVariant::fromValue(static_cast<QObject*>(action))); });
    return action;
}

void WindowController::attachMenu(QMenu* menu) {
    // The actions are read at each showing, so later additions are included; those inside a
    // submenu need their own attachMenu.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { validateActions(menu->actions()); });
}

void WindowController::validateActions(const QList<QAction*>& actions) {
    for (QAction* action : actions) {
        const QByteArray name = action->property(ActionNameProperty).toByteArray();
        if (!name.isEmpty())
            action->setEnabled(validate(name, action));
    }
}

void WindowController::validateShortcutsOfKey(int key) {
    if (key == 0 || key == Qt::Key_unknown)
        return;
    // Collected first, so validation runs once the walk over m_routedActions has ended and may add
    // actions to it.
    QList<QAction*> matching;
    for (const QPointer<QAction>& action : m_routedActions) {
        if (!action)
            continue;
        const QList<QKeySequence> shortcuts = action->shortcuts();
        if (std::ranges::any_of(shortcuts, [key](const QKeySequence& shortcut) {
                // Modifiers are ignored: Key_S matches both Ctrl+S and Ctrl+Shift+S.
                return !shortcut.isEmpty() && shortcut[0].key() == Qt::Key(key);
            }))
            matching << action.data();
    }
    validateActions(matching);
}

void WindowController::encodeRestorableState(QVariantMap& coder) const {
    for (auto* controller : m_viewControllers)
        controller->encodeRestorableState(coder);
    encodeOwnState(coder);
}

void WindowController::restoreState(const QVariantMap& coder) {
    // Controllers registered while this copy is walked are not restored by it.
    for (auto* controller : std::vector<ViewController*>(m_viewControllers))
        controller->restoreState(coder);
    restoreOwnState(coder);
}

} // namespace nl
