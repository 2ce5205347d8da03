#include "browser/CanvasWindow.h"

#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "document/NotificationCenter.h"
#include "model/MOVersion.h"
#include "widgets/WindowController.h"

#include <QAction>
#include <QCloseEvent>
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
    // Closing and minimizing act on the window the keys are pressed in: the library window's items
    // would close or minimize the library window (and closing it ends the library). This window
    // takes their keys for itself instead, so its close request puts the canvas back.
    for (QAction* action : library->actions()) {
        const QByteArray name = action->property(WindowController::ActionNameProperty).toByteArray();
        if (name != "performClose" && name != "performMiniaturize") {
            addAction(action);
            continue;
        }
        auto* own = new QAction(action->text(), this);
        own->setObjectName(QString::fromLatin1(name));
        own->setShortcuts(action->shortcuts());
        if (name == "performClose")
            connect(own, &QAction::triggered, this, &QWidget::close);
        else
            connect(own, &QAction::triggered, this, &QWidget::showMinimized);
        addAction(own);
    }
}

CanvasWindow::~CanvasWindow() {
    document::NotificationCenter::defaultCenter().removeObserver(this);
}

void CanvasWindow::setLibraryDocument(const std::shared_ptr<document::LibraryDocument>& document) {
    auto& center = document::NotificationCenter::defaultCenter();
    center.removeObserver(this);
    m_document = document;
    if (document && !m_dismissed)
        document::subscribe<document::events::DidFocusVersion>(
            this, m_document,
            [this](const document::events::DidFocusVersion& event) { didFocusVersion(event.uuid); });
}

void CanvasWindow::didFocusVersion(const QString& versionUUID) {
    const auto document = m_document.lock();
    if (!document)
        return;
    const auto version = document::lookUpVersion(document, versionUUID);
    setTitle(m_title, version ? version->name() : QString());
}

void CanvasWindow::setTitle(const QString& title, const QString& subtitle) {
    m_title = title;
    m_subtitle = subtitle;
    setWindowTitle(subtitle.isEmpty() ? title : tr("%1 — %2").arg(title, subtitle));
}

void CanvasWindow::dismiss() {
    m_dismissed = true;
    document::NotificationCenter::defaultCenter().removeObserver(this);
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
