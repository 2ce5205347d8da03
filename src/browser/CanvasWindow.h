#pragma once

// The separate canvas window: a top-level window whose content view takes the gallery's canvas
// view while it is open. It never closes by itself: its close button sends "openCanvasWindow"
// through the library window's action routing (the gallery answers by docking the canvas and
// closing this window) and refuses the close. It carries the library window's actions, so their
// shortcuts work while it is the active window. Main thread only.

#include <QPointer>
#include <QWidget>

namespace nl {
class WindowController;
}

namespace nl::browser {

class CanvasWindow : public QWidget {
    Q_OBJECT
public:
    // `owner`: the library window's controller, which routes the close button's action.
    explicit CanvasWindow(WindowController* owner);
    ~CanvasWindow() override;

    // The view that holds the canvas view while the window is open.
    QWidget* contentView() const { return m_content; }
    // Titles the window "title — subtitle" (the title alone without a subtitle).
    void setTitle(const QString& title, const QString& subtitle = {});
    QString title() const { return m_title; }
    QString subtitle() const { return m_subtitle; }
    // Hides the window for good (no close request is sent); the caller deletes it.
    void dismiss();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QPointer<WindowController> m_owner;
    QWidget* m_content = nullptr;
    QString m_title;
    QString m_subtitle;
    bool m_dismissed = false;
};

} // namespace nl::browser
