#pragma once

// The centre pane of a library without versions: a title, a hint to drop or import images, and
// indicators that run while the import or download service works (a 1 s timer; tests call
// tick()). Owned by the library window controller, shown by the centre pane. Main thread only.

#include "widgets/ViewController.h"

#include <memory>

#include <QTimer>

class QProgressBar;

namespace nl::document {
class BackgroundService;
}

namespace nl::app {

class EmptyLibraryViewController : public ViewController {
    Q_OBJECT
public:
    EmptyLibraryViewController();
    // The services it watches (null: idle).
    void setServices(std::shared_ptr<document::BackgroundService> import,
                     std::shared_ptr<document::BackgroundService> download);
    void viewWillAppear();
    void viewWillDisappear();
    // One timer step.
    void tick();
    bool isRunning() const { return m_running; }
    bool timerActive() const { return m_timer.isActive(); }
    QProgressBar* bar() const { return m_bar; }
    QProgressBar* spinner() const { return m_spinner; }

private:
    void stopIndicators();
    QTimer m_timer;
    bool m_running = false;
    QProgressBar* m_spinner = nullptr;
    QProgressBar* m_bar = nullptr;
    std::shared_ptr<document::BackgroundService> m_import;
    std::shared_ptr<document::BackgroundService> m_download;
};

} // namespace nl::app
