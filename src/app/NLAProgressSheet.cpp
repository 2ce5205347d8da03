#include "app/NLAProgressSheet.h"

#include "model/ContextOperations.h"
#include "platform/graph/Context.h"

#include <cmath>

#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace nl::app {

namespace {

using namespace std::chrono_literals;

// The sheet's dialog: Escape and the window's close button act as Stop instead of closing it.
class SheetDialog final : public QDialog {
public:
    SheetDialog(QWidget* parent, std::function<void()> onStop) : QDialog(parent), m_onStop(std::move(onStop)) {}
    void reject() override {
        if (m_onStop)
            m_onStop();
    }
    void closeForGood() {
        m_onStop = nullptr;
        QDialog::done(QDialog::Rejected);
    }

private:
    std::function<void()> m_onStop;
};

} // namespace

void presentError(QWidget* window, const Error& error) {
    auto* box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->setIcon(QMessageBox::Warning);
    box->setText(error.localizedDescription());
    box->setInformativeText(error.localizedRecoverySuggestion());
    box->open();
}

std::shared_ptr<NLAProgressSheet> NLAProgressSheet::make(QWidget* window, std::shared_ptr<graph::Context> context,
                                                         std::shared_ptr<document::DocumentClock> clock) {
    return std::make_shared<NLAProgressSheet>(Token{}, window, std::move(context), std::move(clock));
}

NLAProgressSheet::NLAProgressSheet(Token, QWidget* window, std::shared_ptr<graph::Context> context,
                                   std::shared_ptr<document::DocumentClock> clock)
    : m_window(window), m_clock(clock ? std::move(clock) : document::DocumentClock::system()),
      m_queue(dispatch::Queue::serial(QStringLiteral("NLAProgressSheet"))), m_errorPresenter(presentError) {
    if (context)
        m_context = contextops::privateManagedObjectContext(context);
    m_barTimer.setInterval(100);
    QObject::connect(&m_barTimer, &QTimer::timeout, [this] { syncProgressIndicator(); });
}

NLAProgressSheet::~NLAProgressSheet() {
    if (m_timer)
        m_timer->cancel();
    endSheet();
}

bool NLAProgressSheet::isOpen() const { return m_dialog && m_dialog->isVisible(); }

void NLAProgressSheet::begin(const QString& title, const QString& subtitle, std::int64_t totalUnitCount,
                             WaitHandler wait, Handler handler, Completion completion) {
    if (m_self)
        return; // one job at a time
    m_wait = std::move(wait);
    m_handler = std::move(handler);
    m_completion = std::move(completion);
    m_progress = Progress::makeDiscrete(totalUnitCount);
    m_stop = false;
    m_waiting = true;

    endSheet();
    // The dialog and its button may outlive the sheet until their deletion comes round: they reach
    // it only while it is alive.
    std::weak_ptr<NLAProgressSheet> weak = weak_from_this();
    const auto stopIfAlive = [weak] {
        if (auto self = weak.lock())
            self->stop();
    };
    auto* dialog = new SheetDialog(m_window, stopIfAlive);
    m_dialog = dialog;
    dialog->setObjectName(QStringLiteral("progressSheet"));
    dialog->setWindowModality(m_window ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setWindowTitle(title);
    m_title = new QLabel(title);
    m_title->setObjectName(QStringLiteral("progressSheetTitle"));
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_subtitle = new QLabel(subtitle);
    m_subtitle->setObjectName(QStringLiteral("progressSheetSubtitle"));
    m_subtitle->setVisible(!subtitle.isEmpty());
    m_bar = new QProgressBar;
    m_bar->setObjectName(QStringLiteral("progressSheetBar"));
    m_bar->setFixedSize(200, 20);
    m_bar->setTextVisible(false);
    m_stopButton = new QPushButton(QObject::tr("Stop"));
    m_stopButton->setObjectName(QStringLiteral("progressSheetStop"));
    m_stopButton->setDefault(true);
    QObject::connect(m_stopButton, &QPushButton::clicked, dialog, stopIfAlive);

    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(m_title);
    layout->addWidget(m_subtitle);
    layout->addWidget(m_bar);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_stopButton);
    layout->addLayout(buttons);

    m_self = shared_from_this();
    syncProgressIndicator();
    dialog->open();
    m_barTimer.start();
    scheduleTick();
}

void NLAProgressSheet::setSubtitle(const QString& subtitle) {
    std::weak_ptr<NLAProgressSheet> weak = weak_from_this();
    dispatch::Queue::main()->async([weak, subtitle] {
        auto self = weak.lock();
        if (!self || !self->m_subtitle)
            return;
        self->m_subtitle->setText(subtitle);
        self->m_subtitle->setVisible(!subtitle.isEmpty());
    });
}

void NLAProgressSheet::stop() {
    if (m_waiting) {
        m_stop = true; // the next tick ends the sheet
    } else if (m_progress && m_self) {
        m_progress->cancel();
    } else {
        return;
    }
    if (m_stopButton)
        m_stopButton->setEnabled(false);
}

void NLAProgressSheet::syncProgressIndicator() {
    if (!m_bar || !m_progress)
        return;
    if (m_progress->totalUnitCount() < 0 || m_progress->completedUnitCount() < 0) {
        m_bar->setRange(0, 0); // indeterminate
        return;
    }
    m_bar->setRange(0, 1000);
    m_bar->setValue(int(std::lround(m_progress->fractionCompleted() * 1000.0)));
}

void NLAProgressSheet::scheduleTick() {
    std::weak_ptr<NLAProgressSheet> weak = weak_from_this();
    m_timer = m_clock->schedule(1s, [weak] {
        if (auto self = weak.lock())
            self->tick();
    });
}

void NLAProgressSheet::tick() {
    if (!m_waiting)
        return;
    const bool ready = !m_stop && (!m_wait || m_wait());
    syncProgressIndicator();
    if (!ready && !m_stop) {
        scheduleTick();
        return;
    }
    m_timer.reset();
    m_waiting = false;
    if (m_stop) {
        // Stopped while waiting: no work, no completion.
        auto keep = std::move(m_self);
        m_barTimer.stop();
        endSheet();
        return;
    }
    startWork();
}

void NLAProgressSheet::startWork() {
    auto self = shared_from_this();
    m_queue->async([self] {
        Expected<void> outcome;
        auto run = [&] {
            const Expected<bool> done = self->m_handler ? self->m_handler() : Expected<bool>(true);
            if (!done) {
                outcome = fail(done.error());
                return;
            }
            if (*done && self->m_context && !self->m_progress->isCancelled())
                outcome = self->m_context->save();
        };
        if (self->m_context)
            self->m_context->performAndWait(run);
        else
            run();
        dispatch::Queue::main()->sync([self, outcome] { self->finish(outcome); });
    });
}

void NLAProgressSheet::finish(Expected<void> outcome) {
    auto keep = std::move(m_self); // this object lives until the end of this call
    m_barTimer.stop();
    syncProgressIndicator();
    endSheet();
    const bool cancelled = m_progress->isCancelled();
    const std::optional<Error> failure = outcome ? std::nullopt : std::optional<Error>(outcome.error());
    if (auto completion = std::move(m_completion))
        completion(cancelled ? Expected<void>(fail(Error::cancelled())) : std::move(outcome));
    if (failure && !cancelled && m_errorPresenter)
        m_errorPresenter(m_window, *failure);
}

void NLAProgressSheet::endSheet() {
    if (m_bar)
        m_bar->setRange(0, 1000); // stops the busy animation
    // Never deleted here: the sheet may end inside one of the dialog's own handlers (its Stop
    // button's click), which goes on using the dialog once it returns.
    if (auto* dialog = static_cast<SheetDialog*>(m_dialog.data())) {
        dialog->closeForGood();
        dialog->deleteLater();
    }
    m_dialog = nullptr;
    m_title = m_subtitle = nullptr;
    m_bar = nullptr;
    m_stopButton = nullptr;
}

} // namespace nl::app
