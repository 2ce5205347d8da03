#include "canvas/panes/HistogramViewController.h"

#include "canvas/panes/DocumentPane.h"
#include "canvas/panes/HistogramView.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "image/MOImage.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"
#include "widgets/SharedViews.h"

#include <chrono>
#include <cmath>

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

namespace nl::canvas {

using document::NotificationCenter;

namespace {
constexpr auto kHistogramProgressDelay = std::chrono::milliseconds(500);
}

HistogramViewController::HistogramViewController(const app::PaneContext& context,
                                                 std::shared_ptr<document::DocumentClock> clock,
                                                 QObject* parent)
    : DocumentPane(context, new QWidget, parent), m_document(context.document), m_clock(std::move(clock)) {
    const auto& document = context.document;
    setObjectName(QStringLiteral("HistogramViewController"));
    if (!m_clock)
        m_clock = document && document->options().clock ? document->options().clock
                                                        : document::DocumentClock::system();
    buildView();
    m_noSelection->show();
    m_progressBox->hide();
    m_errorBox->hide();
    observe();
}

HistogramViewController::~HistogramViewController() {
    NotificationCenter::defaultCenter().removeObserver(this);
    if (m_delayedProgress)
        m_delayedProgress->cancel();
}

void HistogramViewController::buildView() {
    QWidget* root = view();
    root->setObjectName(QStringLiteral("histogramViewControllerView"));
    root->installEventFilter(this);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(6, 4, 6, 6);
    layout->setSpacing(3);

    m_info = new QLabel;
    m_info->setObjectName(QStringLiteral("infoTextField"));
    m_info->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_info->setMinimumWidth(1);
    m_info->hide();
    auto* infoRow = new QWidget;
    auto* infoLayout = new QHBoxLayout(infoRow);
    infoLayout->setContentsMargins(0, 0, 0, 0);
    infoLayout->addStretch(1);
    infoLayout->addWidget(m_info);
    infoRow->setFixedHeight(m_info->sizeHint().height());
    layout->addWidget(infoRow);

    // The histogram, with the placeholder, the progress box and the error box over it.
    auto* area = new QWidget;
    auto* grid = new QGridLayout(area);
    grid->setContentsMargins(0, 0, 0, 0);
    m_histogramView = new HistogramView;
    m_histogramView->setMinimumSize(64, 64);
    grid->addWidget(m_histogramView, 0, 0);
    m_line = new QFrame(m_histogramView);
    m_line->setObjectName(QStringLiteral("line"));
    m_line->setFrameShape(QFrame::VLine);
    m_line->setFixedWidth(1);
    m_line->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_line->hide();
    m_noSelection = new NoSelection;
    m_noSelection->setTitle(tr("No Image"));
    grid->addWidget(m_noSelection, 0, 0);
    m_progressBox = new QFrame;
    m_progressBox->setObjectName(QStringLiteral("progressIndicatorContainer"));
    auto* progressLayout = new QVBoxLayout(m_progressBox);
    m_progress = new QProgressBar;
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumWidth(120);
    progressLayout->addWidget(m_progress, 0, Qt::AlignCenter);
    grid->addWidget(m_progressBox, 0, 0);
    m_errorBox = new QFrame;
    m_errorBox->setObjectName(QStringLiteral("errorContainer"));
    grid->addWidget(m_errorBox, 0, 0);
    layout->addWidget(area, 1);

    connect(m_histogramView, &HistogramView::info, this, &HistogramViewController::info);
}

void HistogramViewController::observe() {
    namespace events = document::events;
    const auto reloadWhenVisible = [this](const auto&) {
        if (isPaneVisible())
            reloadData();
    };
    subscribe<events::DidFocusVersion>(reloadWhenVisible);
    subscribe<events::DidUpdateImage>([this](const events::DidUpdateImage& event) {
        if (isPaneVisible() && isFocused(event.versionUUID))
            reloadData();
    });
    subscribe<events::DidReadImage>([this](const events::DidReadImage& event) { didReadImage(event.uuid); });
    subscribe<events::DidUpdateFolder>(reloadWhenVisible);
    subscribe<events::WillReadImage>([this](const auto&) {
        if (isPaneVisible())
            willReadImage();
    });
    subscribe<events::DidChangeDocumentLock>(reloadWhenVisible);
}

void HistogramViewController::removeObservers() {
    DocumentPane::removeObservers();
    if (m_delayedProgress)
        m_delayedProgress->cancel();
    NotificationCenter::defaultCenter().removeObserver(this);
}

bool HistogramViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view() && event->type() == QEvent::Show)
        reloadData();
    return ViewController::eventFilter(watched, event);
}

bool HistogramViewController::isPaneVisible() const {
    return view() && view()->isVisible();
}

std::shared_ptr<MOVersion> HistogramViewController::focusedVersion() const {
    return canvas::focusedVersionOf(m_document);
}

std::shared_ptr<VersionRenderer> HistogramViewController::renderEngine() const {
    return canvas::renderEngineOf(m_document);
}

bool HistogramViewController::isFocused(const QString& versionUUID) const {
    return canvas::isAboutVersion(m_document, versionUUID, focusedVersion());
}

void HistogramViewController::reloadData() {
    m_errorBox->hide();
    if (!focusedVersion()) {
        m_noSelection->show();
        return;
    }
    m_noSelection->hide();
    updateHistogram();
}

void HistogramViewController::updateHistogram() {
    const auto version = focusedVersion();
    const auto engine = renderEngine();
    if (!version || !engine)
        return;
    const auto image = engine->imageIfDone(version);
    if (!image || !*image)
        return; // shown again when the image has been read or updated
    m_histogramView->displayLayerHistograms((*image)->activeLayer());
}

void HistogramViewController::info(qint64 bin) {
    const std::uint64_t bins = m_histogramView->bins();
    if (bin < 1 || bins == 0) {
        m_line->hide();
        m_info->hide();
        return;
    }
    const float low = m_histogramView->low();
    const float range = m_histogramView->high() - low;
    const float value = low + float(bin) * range / float(bins);
    const bool narrow = float(bins) > range;
    m_info->setText(QString::asprintf(narrow ? "%.3f" : "%.0f", double(value)));
    const int x = int(std::lround(double(m_histogramView->width()) * double(bin) / double(bins)));
    m_line->setGeometry(x, 0, 1, m_histogramView->height());
    m_line->show();
    m_line->raise();
    m_info->show();
}

int HistogramViewController::linePosition() const {
    return m_line->x();
}

void HistogramViewController::willReadImage() {
    if (m_delayedProgress)
        m_delayedProgress->cancel();
    QPointer<HistogramViewController> self(this);
    m_delayedProgress = m_clock->schedule(kHistogramProgressDelay, [self] {
        if (self)
            self->delayedShowProgressIndicator();
    });
}

void HistogramViewController::delayedShowProgressIndicator() {
    m_progressBox->show();
    m_progressBox->raise();
    m_errorBox->hide();
}

void HistogramViewController::didReadImage(const QString& versionUUID) {
    if (m_delayedProgress) {
        m_delayedProgress->cancel();
        m_delayedProgress.reset();
    }
    m_progressBox->hide();
    if (isPaneVisible() && isFocused(versionUUID))
        reloadData();
}

} // namespace nl::canvas
