#pragma once

// NLAProgressSheet: one piece of long window work behind a window-modal sheet (a QDialog with a
// title, a subtitle, a progress bar and a Stop button).
//
// The work may first wait for a condition: the wait handler is polled once a second on the main
// thread (on the sheet's clock; tests hand one they advance by hand), the first time one second
// after the sheet opens. When it answers true the handler runs on the sheet's serial queue, or on
// the queue of a private child context whose changes are saved into its parent when the handler
// succeeds and the work was not cancelled. The completion runs on the main thread, once, after
// the sheet has closed. Stop while waiting ends the sheet at the next tick without work or
// completion; Stop while working cancels the progress, which the handler checks.
//
// The sheet keeps itself alive from begin() until it has closed, so a caller may drop it at once.
// One sheet runs one job at a time. Main thread only, except setSubtitle() and the progress.

#include "document/DocumentClock.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Progress.h"

#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTimer>

class QWidget;

namespace nl::graph {
class Context;
}

namespace nl::app {

class NLAProgressSheet : public std::enable_shared_from_this<NLAProgressSheet> {
    struct Token {};

public:
    // True when the work may start. Main thread.
    using WaitHandler = std::function<bool()>;
    // The work: true on success, false for a silent failure, an error for a failure to report.
    // Runs on the work queue (or the private context's); reports through progress() and checks
    // its cancellation.
    using Handler = std::function<Expected<bool>()>;
    // The outcome of the work: nothing on success, the error it reported, or Error::cancelled()
    // when Stop ended it (whatever the work answered then). Main thread.
    using Completion = std::function<void(Expected<void> outcome)>;
    // Shows an error the work reported; the default is a window-modal message box.
    using ErrorPresenter = std::function<void(QWidget* window, const Error& error)>;

    // `context`: when given, the work runs in a new private child of it. `clock`: null for the
    // main queue's timers.
    static std::shared_ptr<NLAProgressSheet> make(QWidget* window,
                                                  std::shared_ptr<graph::Context> context = nullptr,
                                                  std::shared_ptr<document::DocumentClock> clock = nullptr);
    NLAProgressSheet(Token, QWidget* window, std::shared_ptr<graph::Context> context,
                     std::shared_ptr<document::DocumentClock> clock);
    ~NLAProgressSheet();
    NLAProgressSheet(const NLAProgressSheet&) = delete;
    NLAProgressSheet& operator=(const NLAProgressSheet&) = delete;

    // Opens the sheet and starts the polling; returns at once. A negative total keeps the bar
    // indeterminate.
    void begin(const QString& title, const QString& subtitle, std::int64_t totalUnitCount, WaitHandler wait,
               Handler handler, Completion completion);
    // Replaces the subtitle; any thread.
    void setSubtitle(const QString& subtitle);
    // What the Stop button does.
    void stop();
    // Brings the bar up to the progress now (also done every 100 ms while the sheet is open).
    void syncProgressIndicator();

    void setErrorPresenter(ErrorPresenter presenter) { m_errorPresenter = std::move(presenter); }

    QWidget* window() const { return m_window; }
    // The private context of the work; null without one.
    const std::shared_ptr<graph::Context>& managedObjectContext() const { return m_context; }
    const std::shared_ptr<Progress>& progress() const { return m_progress; }
    const dispatch::QueuePtr& queue() const { return m_queue; }
    bool isWaiting() const { return m_waiting; }
    bool isStopRequested() const { return m_stop; }
    bool isOpen() const;
    QDialog* dialog() const { return m_dialog; }
    QProgressBar* progressIndicator() const { return m_bar; }
    QPushButton* stopButton() const { return m_stopButton; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }

private:
    void scheduleTick();
    void tick();
    void startWork();
    void finish(Expected<void> outcome);
    void endSheet();

    QPointer<QWidget> m_window;
    std::shared_ptr<graph::Context> m_context;
    std::shared_ptr<document::DocumentClock> m_clock;
    dispatch::QueuePtr m_queue;
    std::shared_ptr<Progress> m_progress;
    std::shared_ptr<document::ScheduledBlock> m_timer;
    WaitHandler m_wait;
    Handler m_handler;
    Completion m_completion;
    ErrorPresenter m_errorPresenter;
    QPointer<QDialog> m_dialog;
    // The dialog's; null once it is gone (with its window when that went first).
    QPointer<QLabel> m_title;
    QPointer<QLabel> m_subtitle;
    QPointer<QProgressBar> m_bar;
    QPointer<QPushButton> m_stopButton;
    QTimer m_barTimer;
    bool m_waiting = false;
    bool m_stop = false;
    std::shared_ptr<NLAProgressSheet> m_self; // alive from begin() until the sheet has closed
};

// The application's standard error alert: a window-modal message box opened with open().
void presentError(QWidget* window, const Error& error);

} // namespace nl::app
