#pragma once

// Window restoration: the open library windows (package path, window geometry and the window's
// state dictionary) kept in the property list "Saved State.plist" in the application's data
// folder. Every invalidation (a window opened, closed, moved or resized, a state change) rewrites
// the file one second later through a QSaveFile, so a crash restores too. While
// "NSQuitAlwaysKeepsWindows" is off the file holds no windows.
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
    // Writes now (quitting); false when the file could not be written.
    bool writeNow();
    // The windows the file holds (an unreadable or malformed file holds none).
    QList<Window> savedWindows() const;
    // Opens the saved windows' libraries; their geometry and state are applied once open.
    void restoreWindows();

private:
    QVariantList currentWindows() const;

    LibraryDocumentController* m_controller;
    QString m_filePath;
    QTimer m_timer;
};

} // namespace nl::app
