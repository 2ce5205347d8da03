#pragma once

// The browser's thumbnail grid and its image strip: two instances of one controller, each an
// NLACollectionView (a QListView; Space with one item selected asks for Quick Look) over the
// browser's version list, drawn by BrowserCollectionViewItem (BrowserCollectionViewItem.h).
//
// - The grid lays its items out in IconMode on a grid of (w, w + 28), w the zoom slider's value;
//   the strip in ListMode, left to right, without wrapping, at a size of its own.
// - A selection the user makes becomes a request to the document ("WillSelectVersions") when it
//   differs from the document's selection; the view's selection follows the document's
//   (reloadSelection) without scrolling and without posting. Rows the model removes leave the
//   selection without a request (the browser asks for what it still shows), and a hidden
//   instance never asks. Focus is drawn as the document says.
// - A hidden instance ignores reloads and selection changes; it catches up when shown.
// - A new thumbnail or render progress redraws only that version's item; a full reload draws
//   the badges again but keeps the read thumbnails; zooming keeps the cache.
// - The master files of the items on screen are watched through the browser (watchVersions).
// - Drags and drops go through the browser (VersionDragModel.h); drops land on items only.
//
// Main thread.

#include "widgets/SharedViews.h"
#include "widgets/ViewController.h"

#include <memory>
#include <unordered_set>

#include <QPointer>
#include <QSet>
#include <QString>

class QItemSelection;
class QTimer;

namespace nl {
class MOVersion;
}

namespace nl::browser {

class BrowserCollectionViewItem;
class BrowserController;
class ThumbnailSource;
class VersionDragModel;

class ImageBrowserController : public ViewController {
    Q_OBJECT
public:
    using Versions = std::unordered_set<std::shared_ptr<MOVersion>>;
    static constexpr int GridTextHeight = 28;

    ImageBrowserController(BrowserController* browser, bool imageStrip, QObject* parent = nullptr);
    ~ImageBrowserController() override;

    bool imageStrip() const { return m_imageStrip; }
    NLACollectionView* collectionView() const { return m_view; }
    BrowserCollectionViewItem* itemDelegate() const { return m_delegate; }
    VersionDragModel* model() const { return m_model; }
    BrowserController* browserController() const { return m_browser; }
    // The thumbnails' source (the render engine's reader by default; a test's pictures).
    void setThumbnailSource(std::shared_ptr<ThumbnailSource> source);
    // Whether this instance is shown: its view and every ancestor below the window not hidden.
    bool isShown() const;

    void reloadData();
    // The browser's versions took another order (BrowserController::reordered).
    void reorderData();
    void reloadDataForVersions(const Versions& versions);
    // The badges of these versions may have changed (BrowserController::versionBadgesChanged):
    // their overlays are drawn again where they differ; the thumbnails stay.
    void redrawBadges(const QSet<QString>& uuids);
    void reloadSelection();
    void focusVersion(const std::shared_ptr<MOVersion>& version);
    // The grid's item size from the zoom slider's value; the cache stays.
    void zoomSliderChanged(double value);
    // The master files of the shown items become the watched ones.
    void watchVisibleVersions();

    // The rows of the index paths / the index paths of the versions.
    std::vector<int> rowsOfVersions(const Versions& versions) const;
    Versions versionsOfRows(const std::vector<int>& rows) const;
    // The first and last row on screen (-1, -1 when none).
    std::pair<int, int> visibleRows() const;
    // Of the cells on screen, how many have their thumbnail (not the placeholder), and how many
    // there are.
    std::pair<int, int> thumbnailsOnScreen() const;

    // Showing: reload, take the selection and scroll to the top (library persona only);
    // then the collection view becomes the focus.
    void viewWillAppear();
    void viewDidAppear();
    // Whether busy indicators are turning (some shown version is being rendered).
    bool isAnimatingBusy() const;
    // One step of the busy indicators (the animation timer's tick).
    void advanceBusyIndicators();

signals:
    // The user double-clicked an item.
    void itemDoubleClicked(const QString& uuid);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void collectionViewSelectionDidChange();
    void sendQuickLook(QObject* sender);
    void updateBusyAnimation();
    void modelDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                          const QList<int>& roles);
    void cellChanged(const QString& uuid);
    void scheduleWatch();
    void refreshSubtitles();

    QPointer<BrowserController> m_browser;
    bool m_imageStrip = false;
    NLACollectionView* m_view = nullptr;
    VersionDragModel* m_model = nullptr;
    BrowserCollectionViewItem* m_delegate = nullptr;
    QTimer* m_watchTimer = nullptr;
    QTimer* m_busyTimer = nullptr;
    bool m_mirroring = false;   // reloadSelection is changing the view's selection
    bool m_rowsLeaving = false; // the model is removing rows
};

// The thumbnails of the library's render engine; a placeholder when the library has none.
std::shared_ptr<ThumbnailSource> renderEngineThumbnails(BrowserController* browser);

} // namespace nl::browser
