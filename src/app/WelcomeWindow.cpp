#include "app/WelcomeWindow.h"

#include "app/ApplicationDefaults.h"
#include "app/LibraryDocumentController.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "platform/ApplicationInfo.h"
#include "platform/UserDefaults.h"
#include "widgets/SharedViews.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace nl::app {

WelcomeWindow::WelcomeWindow(LibraryDocumentController* documents, QWidget* parent)
    : QWidget(parent, Qt::Window), m_documents(documents) {
    setObjectName(QStringLiteral("WelcomeWindow"));
    setWindowTitle(tr("Welcome to Nightloom"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 20);
    layout->setSpacing(12);

    auto* title = new QLabel(tr("Welcome to Nightloom"));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.8);
    big.setBold(true);
    title->setFont(big);
    layout->addWidget(title);
    auto* version = new QLabel(tr("Version %1").arg(ApplicationInfo::shortVersion()));
    version->setObjectName(QStringLiteral("version"));
    layout->addWidget(version);
    auto* blurb = new QLabel(tr("Keep your astronomical images in libraries: import frames, calibrate, stack, "
                                "plate-solve and measure them, without ever changing the originals."));
    blurb->setWordWrap(true);
    layout->addWidget(blurb);

    auto* buttons = new QHBoxLayout;
    m_new = new QPushButton(tr("New Library"));
    m_open = new QPushButton(tr("Open…"));
    m_recent = new QComboBox;
    m_recent->setObjectName(QStringLiteral("recentPopUpButton"));
    m_recent->setMinimumWidth(180);
    buttons->addWidget(m_new);
    buttons->addWidget(m_open);
    buttons->addWidget(m_recent, 1);
    layout->addLayout(buttons);

    m_analyticsLabel = new QLabel(tr("Help improve Nightloom by sending anonymous usage statistics. "
                                     "Nothing is sent unless you agree."));
    m_analyticsLabel->setWordWrap(true);
    auto* analyticsRow = new QHBoxLayout;
    m_analytics = new QCheckBox(tr("Send anonymous usage statistics"));
    m_privacy = new QPushButton(tr("Privacy…"));
    analyticsRow->addWidget(m_analytics);
    analyticsRow->addStretch(1);
    analyticsRow->addWidget(m_privacy);
    layout->addWidget(m_analyticsLabel);
    layout->addLayout(analyticsRow);

    layout->addStretch(1);
    auto* bottom = new QHBoxLayout;
    m_showAtLaunch = new QCheckBox(tr("Show this window when Nightloom starts"));
    m_quit = new QPushButton(tr("Quit"));
    bottom->addWidget(m_showAtLaunch);
    bottom->addStretch(1);
    bottom->addWidget(m_quit);
    layout->addLayout(bottom);

    connect(m_new, &QPushButton::clicked, this, [this] {
        if (m_documents)
            m_documents->newDocument({});
    });
    connect(m_open, &QPushButton::clicked, this, [this] {
        if (m_documents)
            m_documents->openDocumentPanel({});
    });
    connect(m_quit, &QPushButton::clicked, this, &WelcomeWindow::quitRequested);
    connect(m_recent, &QComboBox::activated, this, &WelcomeWindow::openRecentDocument);
    connect(m_analytics, &QCheckBox::toggled, this, &WelcomeWindow::toggleAnalytics);
    connect(m_showAtLaunch, &QCheckBox::toggled, this,
            [](bool on) { UserDefaults::standard()->setBool(on, defaults::showWelcomeAtLaunchKey); });
    connect(this, &WelcomeWindow::openFailed, this, [this](const QString&, const QString& message) {
        auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), message, QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    // Close Window closes it, and so does Escape, as for any panel. Closing never quits by
    // itself: the application decides what follows (closed()).
    setAttribute(Qt::WA_QuitOnClose, false);
    closeOnWindowKeys(this);
    resize(560, 340);
    reload();
}

void WelcomeWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted())
        emit closed();
}

void WelcomeWindow::reload() {
    const QSignalBlocker blockRecent(m_recent);
    m_recent->clear();
    m_recent->addItem(tr("Open Recent"));
    m_recent->insertSeparator(1);
    if (m_documents)
        for (const QString& path : m_documents->recentDocumentPaths())
            m_recent->addItem(QFileInfo(path).completeBaseName(), path);
    m_recent->setCurrentIndex(0);

    const auto store = UserDefaults::standard();
    // Unset counts as YES: the question is asked once.
    const QVariant offer = store->objectForKey(defaults::showWelcomeAnalyticsKey);
    const bool ask = !offer.isValid() || store->boolForKey(defaults::showWelcomeAnalyticsKey);
    m_analyticsLabel->setVisible(ask);
    m_analytics->setVisible(ask);
    m_privacy->setVisible(ask);
    if (ask) {
        const QSignalBlocker blockAnalytics(m_analytics);
        const auto& analytics = NLFAnalytics::analytics();
        m_analytics->setChecked(analytics->enabled() && !analytics->paused());
        store->setBool(false, defaults::showWelcomeAnalyticsKey);
    }
    const QSignalBlocker blockLaunch(m_showAtLaunch);
    m_showAtLaunch->setChecked(store->boolForKey(defaults::showWelcomeAtLaunchKey));
}

void WelcomeWindow::openRecentDocument(int index) {
    if (index < 2) {
        m_recent->setCurrentIndex(0);
        return;
    }
    const QString path = m_recent->itemData(index).toString();
    m_recent->setCurrentIndex(0);
    if (!m_documents || path.isEmpty())
        return;
    QPointer<WelcomeWindow> self(this);
    m_documents->openDocument(path, true, [self, path](Expected<LibraryDocumentController::Opened> opened) {
        if (self && !opened)
            emit self->openFailed(path, opened.error().localizedDescription());
    });
}

void WelcomeWindow::toggleAnalytics(bool on) {
    const auto& analytics = NLFAnalytics::analytics();
    analytics->setEnabled(on);
    analytics->setPaused(false);
}

} // namespace nl::app
