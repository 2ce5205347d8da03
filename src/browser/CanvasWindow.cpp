#include "browser/CanvasWindow.h"

#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "document/NotificationCenter.h"
#include "model/MOVersion.h"
#include "platform/graph/Changeset.h"
#include "platform/graph/Context.h"
#include "widgets/WindowController.h"

#include <QAction>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace nl::browser {

CanvasWindow::CanvasWindow(WindowController* owner) : QWidget(nullptr, Qt::Window), m_owner(owner) {
    setObjectName(QStringLiteral("canvasWindow"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("canvasWindowContentView"));
    auto* contentLayout = new QVBoxLayout(m_content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_content);
    resize(900, 700);
    if (owner && owner->window())
        carryActionsOf(owner->window());
}

void CanvasWindow::carryActionsOf(const QWidget* library) {
    for (QAction* action : library->actions()) {
        const QByteArray name = action->property(WindowController::ActionNameProperty).toByteArray();
        if (name == "performClose")
            m_closeKeys = action->shortcuts();
        else if (name == "performMiniaturize")
            m_minimizeKeys = action->shortcuts();
        else
            addAction(action);
    }
}

CanvasWindow::WindowKey CanvasWindow::windowKey(const QKeyEvent* event) const {
    const QKeySequence pressed(event->keyCombination());
    if (m_closeKeys.contains(pressed))
        return WindowKey::Close;
    if (m_minimizeKeys.contains(pressed))
        return WindowKey::Minimize;
    return WindowKey::None;
}

bool CanvasWindow::event(QEvent* event) {
    // Close Window's and Minimize's keys pressed here act on this window, whichever window the
    // application takes for the active one (without a window manager the keys follow the pointer
    // while the library window stays active): no shortcut of the library window gets them, and
    // they arrive as key presses below.
    if (event->type() == QEvent::ShortcutOverride &&
        windowKey(static_cast<QKeyEvent*>(event)) != WindowKey::None) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void CanvasWindow::keyPressEvent(QKeyEvent* event) {
    switch (windowKey(event)) {
    case WindowKey::Close:
        close(); // a close request: the canvas goes back into the library window
        return;
    case WindowKey::Minimize:
        showMinimized();
        return;
    case WindowKey::None:
        QWidget::keyPressEvent(event);
        return;
    }
}

CanvasWindow::~CanvasWindow() {
    stopObserving();
}

void CanvasWindow::stopObserving() {
    document::NotificationCenter::defaultCenter().removeObserver(this);
    if (const auto context = m_observedContext.lock(); context && m_changeObserver >= 0)
        context->removeObserver(m_changeObserver);
    m_observedContext.reset();
    m_changeObserver = -1;
}

void CanvasWindow::setLibraryDocument(const std::shared_ptr<document::LibraryDocument>& document) {
    stopObserving();
    m_document = document;
    if (!document || m_dismissed)
        return;
    document::subscribe<document::events::DidFocusVersion>(
        this, m_document,
        [this](const document::events::DidFocusVersion& event) { didFocusVersion(event.uuid); });
    // A rename reaches the store through the context whichever view made it, and so do its undo
    // and redo, which post no notification of their own. The main context calls back on the main
    // thread.
    if (const auto context = document->managedObjectContext()) {
        m_observedContext = context;
        m_changeObserver =
            context->addObserver(graph::ContextEvent::ObjectsDidChange,
                                 [self = QPointer<CanvasWindow>(this)](const graph::Changeset& changes) {
                                     if (self)
                                         self->objectsDidChange(changes);
                                 });
    }
}

void CanvasWindow::didFocusVersion(const QString& versionUUID) {
    const auto document = m_document.lock();
    if (!document)
        return;
    const auto version = document::lookUpVersion(document, versionUUID);
    setTitle(m_title, version ? version->name() : QString());
}

void CanvasWindow::objectsDidChange(const graph::Changeset& changes) {
    const auto document = m_document.lock();
    const auto version = document && !m_dismissed ? document->focusedVersion() : nullptr;
    if (!version)
        return;
    const graph::ObjectChange* change = changes.find(version->objectID());
    if (change && change->keys.contains(MOVersion::Key::name.name()))
        setTitle(m_title, version->name());
}

void CanvasWindow::setTitle(const QString& title, const QString& subtitle) {
    m_title = title;
    m_subtitle = subtitle;
    setWindowTitle(subtitle.isEmpty() ? title : tr("%1 — %2").arg(title, subtitle));
}

void CanvasWindow::dismiss() {
    m_dismissed = true;
    stopObserving();
    hide();
}

void CanvasWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (m_dismissed)
        return;
    const bool answered =
        m_owner && m_owner->sendAction("openCanvasWindow", QVariant::fromValue(static_cast<QObject*>(this)));
    if (answered || m_dismissed)
        return;
    // Nobody docks the canvas: the gallery that made the window takes it back, and without one
    // the window at least goes away.
    if (m_handBack)
        m_handBack();
    if (!m_dismissed)
        dismiss();
}

} // namespace nl::browser
