/*
 * Builds the placeholder page and polls two background services to decide whether its progress
 * indicators show. viewWillAppear starts a one-second timer, each tick compares the services'
 * activity with m_running, and viewWillDisappear stops the timer. m_running records whether the
 * indicators are on, so every path that hides them also clears it.
 */
#include "app/EmptyLibraryViewController.h"

#include "document/BackgroundService.h"

#include <algorithm>
#include <cmath>

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace nl::app {

EmptyLibraryViewController::EmptyLibraryViewController() : ViewController(new QWidget) {
    setObjectName(QStringLiteral("EmptyLibraryViewController"));
    view()->setObjectName(QStringLiteral("emptyLibraryView"));
    view()->setAutoFillBackground(true);
    view()->setBackgroundRole(QPalette::Base);
    auto* layout = new QVBoxLayout(view());
    layout->addStretch();
    auto* title = new QLabel(tr("Your library is empty"));
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    title->setFont(font);
    auto* hint = new QLabel(tr("Drop images or folders here, or choose File ▸ Import."));
    hint->setAlignment(Qt::AlignCenter);
    // A disabled label is drawn in the palette's disabled text colour, which sets the hint off
    // from the title.
    hint->setEnabled(false);
    m_spinner = new QProgressBar;
    m_spinner->setObjectName(QStringLiteral("spinner"));
    // A range of 0 to 0 is how QProgressBar shows a busy state without a value.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedWidth(24);
    m_bar = new QProgressBar;
    m_bar->setObjectName(QStringLiteral("bar"));
    m_bar->setTextVisible(false);
    m_bar->setFixedWidth(240);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(m_spinner);
    row->addWidget(m_bar);
    row->addStretch();
    layout->addWidget(title);
    layout->addWidget(hint);
    layout->addLayout(row);
    layout->addStretch();
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &EmptyLibraryViewController::tick);
    // Only hides the indicators; the timer waits for viewWillAppear.
    stopIndicators();
}

void EmptyLibraryViewController::setServices(std::shared_ptr<document::BackgroundService> import,
                                             std::shared_ptr<document::BackgroundService> download) {
    m_import = std::move(import);
    m_download = std::move(download);
}

void EmptyLibraryViewController::stopIndicators() {
    m_spinner->setVisible(false);
    m_bar->setVisible(false);
    m_bar->setRange(0, 0); // indeterminate
}

void EmptyLibraryViewController::viewWillAppear() {
    stopIndicators();
    // Work already under way is picked up by the first tick, about a second later.
    m_running = false;
    m_timer.start();
}

void EmptyLibraryViewController::viewWillDisappear() {
    m_timer.stop();
    stopIndicators();
    m_running = false;
}

void EmptyLibraryViewController::tick() {
    const bool active =
        (m_import && m_import->hasActiveTasks()) || (m_download && m_download->hasActiveTasks());
    // Shown: neither hidden itself nor inside a hidden ancestor (isHidden, so that it works
    // before the window is on screen; a stacked widget hides the pages it does not show).
    bool shown = true;
    // The window itself is exempt, because a top-level widget counts as hidden until it is first
    // shown.
    for (QWidget* w = view(); w; w = w->parentWidget())
        if (w->isHidden() && !w->isWindow()) {
            shown = false;
            break;
        }
    // Starting needs a visible page, stopping does not: once on, the indicators stay on until the
    // work ends or the page is left.
    if (!m_running && active && shown) {
        m_spinner->setVisible(true);
        m_bar->setVisible(true);
        m_running = true;
    } else if (m_running && !active) {
        stopIndicators();
        m_running = false;
    }
    if (m_running) {
        // An idle import answers 1 ("nothing runs"): a download alone keeps the bar indeterminate.
        const double fraction = m_import && m_import->hasActiveTasks() ? m_import->fractionCompleted() : 0.0;
        if (fraction <= 0) {
            m_bar->setRange(0, 0);
        } else {
            // Leaving the 0 to 0 range ends the busy state. The bar counts in thousandths: 0.4567
            // becomes 457, and anything above 1 is held at 1000.
            m_bar->setRange(0, 1000);
            m_bar->setValue(int(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
        }
    }
}

} // namespace nl::app
