#pragma once

// Window restoration: the open library windows (package path, window geometry and the window's
// state dictionary) kept in the property list "Saved State.plist" in the application's data
// folder. Every invalidation rewrites the file one second after the last one through a QSaveFile,
// so a crash restores too; a file that would not change is not rewritten. Invalidations: a window
// opened, closed, moved or resized; a state change a library window controller announces
// (persona, view, navigator, selection, sort); and the end of any input gesture in a library
// window (a mouse button or key released, a wheel turned), which covers what the user changes by
// hand in its views (split widths, collapsed panes, columns). While "NSQuitAlwaysKeepsWindows" is
// off the file holds no windows.
//
// Main thread only.

#include <QObject>
#include <QRect>
#include <QTimer>
#include <QVariantList>

namespace nl::app {

class LibraryDocumentController;

class WindowRestoration : public QObject {
    Q_OBJECT
public:
    struct Window {
        QString path;
        QByteArray geometry; // QWidget::saveGeometry
        QVariantMap state;   // the window controller's restorable state
    };

    WindowRestoration(LibraryDocumentController* controller, QString filePath, QObject* parent = nullptr);

    // AppDataLocation/"Saved State.plist".
    static QString defaultFilePath();
    const QString& filePath() const { return m_filePath; }

    // Rewrites the file a second after the last call.
    void invalidate();
    bool isWritePending() const { return m_timer.isActive(); }
    // Writes now; false when the file could not be written.
    bool writeNow();
    // Quitting: writes the windows as they are now and ignores every change after (the windows
    // closing with their libraries are not forgotten).
    bool writeNowAndStop();
    // The windows the file holds (an unreadable or malformed file holds none).
    QList<Window> savedWindows() const;
    // Opens the saved windows' libraries; their geometry and state are applied once open.
    void restoreWindows();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QVariantList currentWindows() const;
    void observeWindowControllers();
    bool isInLibraryWindow(QObject* object) const;

    LibraryDocumentController* m_controller;
    QString m_filePath;
    QTimer m_timer;
    bool m_stopped = false;
    QByteArray m_lastWritten; // the bytes of the last write or of the file as found
};

} // namespace nl::app
