#pragma once

// How the document shows an alert: the texts, the buttons (the first is the default), an
// optional suppression box, and the window it is attached to (window-modal, never a nested
// event loop). The window frame presents real alerts; tests script the answers; without a
// presenter the first button answers at once. Main thread only.

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>

namespace nl {
class LibraryDocumentWindowController;
}

namespace nl::document {

struct Alert {
    QString messageText;
    QString informativeText;
    QStringList buttons;
    bool showsSuppressionButton = false;
    // The box's title (empty: "Do not show this message again") and whether it starts checked.
    QString suppressionButtonTitle;
    bool suppressionButtonOn = false;
};

struct AlertResponse {
    int button = 0; // index into the buttons
    bool suppressed = false;
};

class AlertPresenter {
public:
    using Completion = std::function<void(AlertResponse)>;
    virtual ~AlertPresenter() = default;
    // Shows the alert attached to the controller's window (application-modal without one) and
    // calls the completion once, on the main thread, when a button ends it.
    virtual void present(const Alert& alert, LibraryDocumentWindowController* window, Completion completion) = 0;
};

// Answers every alert with its first button, on the main queue.
std::shared_ptr<AlertPresenter> defaultAlertPresenter();

} // namespace nl::document
