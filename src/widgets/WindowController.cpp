#include "widgets/WindowController.h"

#include <QApplication>
#include <QMetaMethod>

namespace nl {
namespace {
constexpr const char* WindowProperty = "nlWindowController";
}

WindowController::WindowController(QObject* parent) : QObject(parent) {}

WindowController::~WindowController() {
    if (m_window)
        m_window->setProperty(WindowProperty, QVariant());
}

void WindowController::setWindow(QWidget* window) {
    if (m_window)
        m_window->setProperty(WindowProperty, QVariant());
    m_window = window;
    if (window)
        window->setProperty(WindowProperty, QVariant::fromValue(static_cast<QObject*>(this)));
}

WindowController* WindowController::controllerOfWindow(const QWidget* window) {
    if (!window)
        return nullptr;
    return qobject_cast<WindowController*>(window->property(WindowProperty).value<QObject*>());
}

void WindowController::addViewController(ViewController* controller) {
    if (controller)
        m_viewControllers.push_back(controller);
}

void WindowController::insertViewController(ViewController* controller, qsizetype index) {
    if (!controller)
        return;
    index = std::clamp<qsizetype>(index, 0, qsizetype(m_viewControllers.size()));
    m_viewControllers.insert(m_viewControllers.begin() + index, controller);
}

void WindowController::removeViewController(ViewController* controller) { std::erase(m_viewControllers, controller); }

void WindowController::removeAllViewControllers() {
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

bool WindowController::validateAction(const QByteArray& name, QObject*) { return respondsToAction(this, name); }

bool WindowController::validate(const QByteArray& name, QObject* item) {
    QObject* target = targetForAction(name);
    if (!target)
        return false;
    if (target == this)
        return validateAction(name, item);
    if (auto* controller = qobject_cast<ViewController*>(target))
        return controller->validateAction(name, item);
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
    connect(action, &QAction::triggered, this, [this, action, name] {
        sendAction(name, QVariant::fromValue(static_cast<QObject*>(action)));
    });
    return action;
}

void WindowController::attachMenu(QMenu* menu) {
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { validateActions(menu->actions()); });
}

void WindowController::validateActions(const QList<QAction*>& actions) {
    for (QAction* action : actions) {
        const QByteArray name = action->property(ActionNameProperty).toByteArray();
        if (!name.isEmpty())
            action->setEnabled(validate(name, action));
    }
}

void WindowController::encodeRestorableState(QVariantMap& coder) const {
    for (auto* controller : m_viewControllers)
        controller->encodeRestorableState(coder);
    encodeOwnState(coder);
}

void WindowController::restoreState(const QVariantMap& coder) {
    for (auto* controller : std::vector<ViewController*>(m_viewControllers))
        controller->restoreState(coder);
    restoreOwnState(coder);
}

} // namespace nl
