#pragma once

// The separate canvas window: a top-level window whose content view takes the gallery's canvas
// view while it is open. It never closes by itself: its close button sends "openCanvasWindow"
// through the library window's action routing (the gallery answers by docking the canvas and
// closing this window) and refuses the close. When nothing answers that action (the library
// window is gone or its tree no longer holds the gallery), the window runs its hand-back instead,
// with which the gallery that made it takes the canvas back and closes it, so the window can
// always be closed. Its subtitle follows the focused version of its document and that version's
// renames (by any view, and by their undo and redo). It carries the
// library window's actions, so their shortcuts work while it is the active window, except Close
// Window and Minimize: their keys pressed here act on this window itself (Close Window's is a
// close request, as above), also while the library window is the active one. Main thread only.

#include <functional>
#include <memory>

#include <QKeySequence>
#include <QPointer>
#include <QWidget>

namespace nl {
class WindowController;
}
namespace nl::graph {
class Context;
struct Changeset;
} // namespace nl::graph
namespace nl::document {
class LibraryDocument;
struct Notification;
} // namespace nl::document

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
    // Hides the window for good (no close request is sent) and stops following the document;
    // the caller deletes it.
    void dismiss();

    // The document whose focused version names the window: its subtitle becomes the version's
    // name on each DidFocusVersionNotification of that document ("" without a focus), and its new
    // name whenever the library's processed changes rename it.
    void setLibraryDocument(const std::shared_ptr<document::LibraryDocument>& document);
    std::shared_ptr<document::LibraryDocument> libraryDocument() const { return m_document.lock(); }
    // What a close does when "openCanvasWindow" finds no receiver.
    void setHandBack(std::function<void()> handBack) { m_handBack = std::move(handBack); }

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum class WindowKey { None, Close, Minimize };
    // Carries the library window's actions but Close Window and Minimize, whose keys it keeps.
    void carryActionsOf(const QWidget* library);
    WindowKey windowKey(const QKeyEvent* event) const;
    void didFocusVersion(const QString& versionUUID);
    void objectsDidChange(const graph::Changeset& changes);
    void stopObserving();

    QPointer<WindowController> m_owner;
    std::weak_ptr<document::LibraryDocument> m_document;
    std::weak_ptr<graph::Context> m_observedContext;
    int m_changeObserver = -1;
    std::function<void()> m_handBack;
    QList<QKeySequence> m_closeKeys;
    QList<QKeySequence> m_minimizeKeys;
    QWidget* m_content = nullptr;
    QString m_title;
    QString m_subtitle;
    bool m_dismissed = false;
};

} // namespace nl::browser
