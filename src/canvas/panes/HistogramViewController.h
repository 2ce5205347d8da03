#pragma once

// The histogram pane of the inspector column: the histograms of the focused version's active
// layer (HistogramView.h) with a read-out of the value under the pointer and a marker line, a
// placeholder while no version has the focus and a spinner while the focused image loads.
//
// Nobody calls into the pane: it follows the document's notifications while its view is visible
// (the view and its ancestors shown) and ignores them otherwise, and reloads whenever its view is
// shown. It reads images only from the render engine, without waiting (imageIfDone), and never
// changes them. The spinner waits 0.5 s on the DocumentClock handed in (the document's when
// null), so an image that loads quicker never shows it.
//
// Main thread only.

#include "app/Panes.h"
#include "document/DocumentClock.h"

#include <memory>

class QFrame;
class QLabel;
class QProgressBar;

namespace nl {
class MOVersion;
class NoSelection;
class VersionRenderer;
namespace document {
class LibraryDocument;
struct Notification;
} // namespace document
} // namespace nl

namespace nl::canvas {

class HistogramView;

class HistogramViewController : public app::DocumentPane {
    Q_OBJECT
public:
    explicit HistogramViewController(const app::PaneContext& context,
                                     std::shared_ptr<document::DocumentClock> clock = {},
                                     QObject* parent = nullptr);
    ~HistogramViewController() override;

    std::shared_ptr<MOVersion> focusedVersion() const;
    std::shared_ptr<VersionRenderer> renderEngine() const;

    // The placeholder without a focused version; else the histograms of the focused image when
    // the render engine has it (nothing changes while it has not).
    Q_INVOKABLE void reloadData();
    void updateHistogram();
    // The read-out for a bin of the histogram view: below 1 (the first bin, or none) hides the
    // line and the text; otherwise the lower edge of the bin, "%.0f", or "%.3f" when the bins are
    // narrower than one unit, and the line at the bin's offset.
    void info(qint64 bin);

    void removeObservers() override;

    // ---- Views (for tests) ----
    HistogramView* histogramView() const { return m_histogramView; }
    QLabel* infoTextField() const { return m_info; }
    QFrame* line() const { return m_line; }
    // The marker line's x offset inside the histogram view.
    int linePosition() const;
    NoSelection* noSelection() const { return m_noSelection; }
    QFrame* progressIndicatorContainer() const { return m_progressBox; }
    QProgressBar* progressIndicator() const { return m_progress; }
    QFrame* errorContainer() const { return m_errorBox; }
    // The view and its ancestors are shown.
    bool isPaneVisible() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildView();
    void observe();
    void willReadImage();
    void didReadImage(const QString& versionUUID);
    void delayedShowProgressIndicator();
    bool isFocused(const QString& versionUUID) const;

    std::weak_ptr<document::LibraryDocument> m_document;
    std::shared_ptr<document::DocumentClock> m_clock;
    std::shared_ptr<document::ScheduledBlock> m_delayedProgress;

    HistogramView* m_histogramView = nullptr;
    QLabel* m_info = nullptr;
    QFrame* m_line = nullptr;
    NoSelection* m_noSelection = nullptr;
    QFrame* m_progressBox = nullptr;
    QProgressBar* m_progress = nullptr;
    QFrame* m_errorBox = nullptr;
};

} // namespace nl::canvas
