#include "widgets/ViewController.h"

#include "document/LibraryDocumentWindowController.h"
#include "model/LibraryOwner.h"
#include "platform/Dispatch.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"
#include "widgets/WindowController.h"

#include <QMetaMethod>

namespace nl {
namespace {

constexpr const char* ControllerProperty = "nlViewController";

QByteArray signatureOf(const QByteArray& name) { return name + "(QVariant)"; }

const ViewController::ActionHandler* handlerOf(const QObject* target, const QByteArray& name) {
    const auto* controller = qobject_cast<const ViewController*>(target);
    return controller ? controller->actionHandler(name) : nullptr;
}

} // namespace

bool respondsToAction(const QObject* target, const QByteArray& name) {
    if (!target || name.isEmpty())
        return false;
    return target->metaObject()->indexOfMethod(signatureOf(name).constData()) >= 0 || handlerOf(target, name);
}

bool performAction(QObject* target, const QByteArray& name, const QVariant& sender) {
    if (!target || name.isEmpty())
        return false;
    if (const int index = target->metaObject()->indexOfMethod(signatureOf(name).constData()); index >= 0)
        return target->metaObject()->method(index).invoke(target, Qt::DirectConnection,
                                                          Q_ARG(QVariant, sender));
    const ViewController::ActionHandler* handler = handlerOf(target, name);
    if (!handler)
        return false;
    // A copy: the handler may replace the controller's handlers while it runs.
    const ViewController::ActionHandler run = *handler;
    run(sender);
    return true;
}

ViewController::ViewController(QWidget* view, QObject* parent) : QObject(parent) { setView(view); }

ViewController::~ViewController() {
    removeAllChildViewControllers();
    removeFromParentViewController();
    if (m_view)
        m_view->setProperty(ControllerProperty, QVariant());
}

void ViewController::setView(QWidget* view) {
    if (m_view)
        m_view->setProperty(ControllerProperty, QVariant());
    m_view = view;
    if (view)
        view->setProperty(ControllerProperty, QVariant::fromValue(static_cast<QObject*>(this)));
}

ViewController* ViewController::controllerOfView(const QWidget* widget) {
    if (!widget)
        return nullptr;
    return qobject_cast<ViewController*>(widget->property(ControllerProperty).value<QObject*>());
}

ViewController* ViewController::controllerForWidget(const QWidget* widget) {
    for (; widget; widget = widget->parentWidget())
        if (auto* controller = controllerOfView(widget))
            return controller;
    return nullptr;
}

void ViewController::addChildViewController(ViewController* child) {
    if (!child || child == this)
        return;
    child->removeFromParentViewController();
    child->m_parent = this;
    m_children.push_back(child);
}

void ViewController::removeChildViewController(ViewController* child) {
    if (child && child->m_parent == this)
        child->removeFromParentViewController();
}

void ViewController::removeFromParentViewController() {
    if (!m_parent)
        return;
    std::erase(m_parent->m_children, this);
    m_parent = nullptr;
}

void ViewController::removeAllChildViewControllers() {
    const auto children = m_children;
    for (auto* child : children)
        child->removeAllChildViewControllers();
    for (auto* child : children)
        child->removeFromParentViewController();
}

ViewController* ViewController::rootController() {
    ViewController* controller = this;
    while (controller->m_parent)
        controller = controller->m_parent;
    return controller;
}

std::vector<ViewController*> ViewController::descendants() const {
    std::vector<ViewController*> result;
    for (auto* child : m_children) {
        result.push_back(child);
        if (!child->m_children.empty()) {
            auto below = child->descendants();
            result.insert(result.end(), below.begin(), below.end());
        }
    }
    return result;
}

qsizetype ViewController::indexOfViewController(const ViewController* child) const {
    const auto it = std::find(m_children.begin(), m_children.end(), child);
    return it == m_children.end() ? -1 : qsizetype(it - m_children.begin());
}

ViewController* ViewController::viewControllerWithDescendant(const QWidget* widget) const {
    if (!widget)
        return nullptr;
    for (auto* child : m_children) {
        const QWidget* view = child->view();
        if (view && (view == widget || view->isAncestorOf(widget)))
            return child;
    }
    return nullptr;
}

void ViewController::enumerateViewControllers(const std::function<bool(ViewController*, qsizetype)>& block) const {
    const auto children = m_children;
    for (qsizetype i = 0; i < qsizetype(children.size()); ++i)
        if (!block(children[size_t(i)], i))
            return;
}

std::shared_ptr<LibraryOwner> ViewController::document() {
    return rootController()->m_representedObject;
}

WindowController* ViewController::windowController() {
    if (m_view) {
        if (auto* controller = WindowController::controllerOfWindow(m_view->window()))
            return controller;
    }
    const auto doc = document();
    if (!doc)
        return nullptr;
    return dynamic_cast<WindowController*>(doc->mainWindowController().get());
}

std::shared_ptr<graph::Context> ViewController::managedObjectContext() {
    const auto doc = document();
    return doc ? doc->managedObjectContext() : nullptr;
}

std::shared_ptr<UndoManager> ViewController::undoManager() {
    const auto context = managedObjectContext();
    return context ? context->undoManager() : nullptr;
}

QObject* ViewController::supplementalTargetForAction(const QByteArray& name) {
    for (auto* child : std::vector<ViewController*>(m_children)) {
        if (respondsToAction(child, name))
            return child;
        if (QObject* below = child->supplementalTargetForAction(name))
            return below;
    }
    return nullptr;
}

bool ViewController::validateAction(const QByteArray& name, QObject*) { return respondsToAction(this, name); }

void ViewController::addActionHandler(const QByteArray& name, ActionHandler handler) {
    if (name.isEmpty())
        return;
    if (handler)
        m_actionHandlers.insert(name, std::move(handler));
    else
        m_actionHandlers.remove(name);
}

const ViewController::ActionHandler* ViewController::actionHandler(const QByteArray& name) const {
    const auto found = m_actionHandlers.constFind(name);
    return found == m_actionHandlers.constEnd() ? nullptr : &found.value();
}

void ViewController::undoableAction(const QByteArray& name, const QVariant& sender, const QString& actionName,
                                    std::uint64_t flags, const std::function<void()>& reload,
                                    const std::function<bool()>& change) {
    const auto manager = undoManager();
    auto runReload = [&](bool skip, bool later) {
        if (skip || !reload)
            return;
        if (later)
            dispatch::Queue::main()->async([self = QPointer<ViewController>(this), reload] {
                if (self)
                    reload();
            });
        else
            reload();
    };
    auto registerCall = [&] {
        manager->registerUndo(this, [self = QPointer<ViewController>(this), name, sender] {
            if (self)
                performAction(self, name, sender);
        });
    };
    if (manager && manager->isUndoing()) {
        runReload(flags & NoReloadOnUndo, flags & ReloadLaterOnUndo);
        registerCall();
        return;
    }
    if (manager && manager->isRedoing()) {
        runReload(flags & NoReloadOnRedo, flags & ReloadLaterOnRedo);
        registerCall();
        return;
    }
    if (!change || !change())
        return;
    runReload(flags & NoReloadOnFirstRun, false);
    if (!manager)
        return;
    registerCall();
    manager->setActionName(actionName);
}

void ViewController::removeObservers() {
    for (auto* child : std::vector<ViewController*>(m_children))
        child->removeObservers();
}

void ViewController::encodeRestorableState(QVariantMap& coder) const {
    for (auto* child : m_children)
        child->encodeRestorableState(coder);
    encodeOwnState(coder);
}

void ViewController::restoreState(const QVariantMap& coder) {
    for (auto* child : std::vector<ViewController*>(m_children))
        child->restoreState(coder);
    restoreOwnState(coder);
}

} // namespace nl
