#pragma once

// Screenshots of windows for the tests that look at what a window draws (under xvfb-run), and
// keeping them as PNG files for a person to look at.

#include <chrono>

#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QWidget>
#include <QWindow>

namespace nl::test {

// The window as its screen shows it, in device pixels, as RGB32.
inline QImage screenshot(QWidget& window) {
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// Serves the event loop until the window is exposed and what the screen shows of it is the same
// in three grabs a frame apart: its layouts, paints and the window manager's work have ended, so a
// screenshot taken next shows the settled window. False when that does not happen in time.
inline bool waitUntilSettled(QWidget& window, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const QDeadlineTimer deadline(timeout);
    QImage last;
    int unchanged = 0;
    while (!deadline.hasExpired()) {
        const QDeadlineTimer frame(std::chrono::milliseconds(16));
        while (!frame.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const QWindow* handle = window.windowHandle();
        if (!window.isVisible() || !handle || !handle->isExposed()) {
            unchanged = 0;
            continue;
        }
        QImage shot = screenshot(window);
        unchanged = !last.isNull() && shot == last ? unchanged + 1 : 0;
        if (unchanged == 2)
            return true;
        last = std::move(shot);
    }
    return false;
}

// Pixels of the rectangle (in the grab's device pixels) that differ from the colour.
inline int inkIn(const QImage& shot, const QRect& rect, const QColor& background) {
    int ink = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ink += shot.pixelColor(x, y) != background;
    return ink;
}

// Where `widget` lies in a screenshot of `window`, one of its ancestors (device pixels).
inline QRect rectInShot(const QWidget& window, const QWidget& widget) {
    const qreal ratio = window.screen()->devicePixelRatio();
    return {widget.mapTo(&window, QPoint(0, 0)) * ratio, widget.size() * ratio};
}

// Writes a screenshot as the file `name` into NL_SCREENSHOT_DIR (the temporary folder when that is
// not set); whether it was written.
inline bool keepScreenshot(const QImage& shot, const QString& name) {
    const QString folder = qEnvironmentVariable("NL_SCREENSHOT_DIR", QDir::tempPath());
    QDir().mkpath(folder);
    return shot.save(QDir(folder).filePath(name));
}

} // namespace nl::test
