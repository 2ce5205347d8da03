#include "browser/CanvasWindow.h"

#include "widgets/WindowController.h"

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
        addActions(owner->window()->actions());
}

CanvasWindow::~CanvasWindow() = default;

void CanvasWindow::setTitle(const QString& title, const QString& subtitle) {
    m_title = title;
    m_subtitle = subtitle;
    setWindowTitle(subtitle.isEmpty() ? title : tr("%1 — %2").arg(title, subtitle));
}

void CanvasWindow::dismiss() {
    m_dismissed = true;
    hide();
}

void CanvasWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (m_dismissed)
        return;
    if (m_owner)
        m_owner->sendAction("openCanvasWindow", QVariant::fromValue(static_cast<QObject*>(this)));
}

} // namespace nl::browser
