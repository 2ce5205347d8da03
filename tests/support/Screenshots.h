#pragma once

// Screenshots of windows for the tests that look at what a window draws (under xvfb-run), and
// keeping them as PNG files for a person to look at.

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QWidget>

namespace nl::test {

// The window as its screen shows it, in device pixels, as RGB32.
inline QImage screenshot(QWidget& window) {
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// Writes a screenshot as the file `name` into NL_SCREENSHOT_DIR (the temporary folder when that is
// not set); whether it was written.
inline bool keepScreenshot(const QImage& shot, const QString& name) {
    const QString folder = qEnvironmentVariable("NL_SCREENSHOT_DIR", QDir::tempPath());
    QDir().mkpath(folder);
    return shot.save(QDir(folder).filePath(name));
}

} // namespace nl::test
