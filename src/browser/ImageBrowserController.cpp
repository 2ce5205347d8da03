#include "browser/ImageBrowserController.h"

#include "app/QuickLook.h"
#include "browser/BrowserCollectionViewItem.h"
#include "browser/BrowserController.h"
#include "browser/VersionDragModel.h"
#include "browser/VersionListModel.h"
#include "document/LibraryDocument.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "render/engine/RenderEngine.h"
#include "render/previews/RenderPreviews.h"
#include "widgets/OutlineState.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>
#include <vector>

#include <QCursor>
#include <QDrag>
#include <QDragMoveEvent>
#include <QHash>
#include <QItemSelection>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>

namespace nl::browser {

namespace {

constexpr QSize StripCellSize(112, 112 + ImageBrowserController::GridTextHeight);
// One step of the busy indicators' turn.
constexpr int BusyStepMs = 80;

// The model of the grid and the strip: the browser's drag proxy, whose titles are editable while
// the version and the library allow it.
class GridItemModel : public VersionDragModel {
public:
    GridItemModel(BrowserController* browser, VersionListModel* source, QObject* parent)
        : VersionDragModel(browser, source, parent), m_browser(browser) {}
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags flags = VersionDragModel::flags(index);
        const auto v = version(index);
        const auto document = m_browser ? m_browser->document() : nullptr;
        if (v && document && isTitleEditable(*v, document->isLocked()))
            flags |= Qt::ItemIsEditable;
        return flags;
    }

private:
    QPointer<BrowserController> m_browser;
};

// The collection view: the title is edited by a click on the title of a selected item (or the
// edit key); a double click goes to the browser; a drag over an item marks it as drop target.
class GridView : public NLACollectionView {
public:
    using NLACollectionView::NLACollectionView;
    BrowserCollectionViewItem* cell = nullptr;
    ImageBrowserController* controller = nullptr;

    // The whole viewport is drawn again on the next paint. A layout due (rows came or went) is
    // done first: the scroll bar that comes or goes with it resizes the viewport now, not during
    // the paint, which would then be followed by another paint of every cell.
    void updateWholeViewport() {
        executeDelayedItemsLayout();
        m_wholeViewportDue = true;
        viewport()->update();
    }
    void reset() override {
        updateWholeViewportLater();
        NLACollectionView::reset();
    }

protected:
    // While the whole viewport is due to be drawn (rows came or went: the items are laid out and
    // drawn again), a selection change adds nothing to draw: the region of each of thousands of
    // selected rows is not worked out.
    QRegion visualRegionForSelection(const QItemSelection& selection) const override {
        if (m_wholeViewportDue)
            return QRegion(viewport()->rect());
        return NLACollectionView::visualRegionForSelection(selection);
    }
    void rowsInserted(const QModelIndex& parent, int start, int end) override {
        updateWholeViewportLater();
        NLACollectionView::rowsInserted(parent, start, end);
    }
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override {
        updateWholeViewportLater();
        NLACollectionView::rowsAboutToBeRemoved(parent, start, end);
    }
    void paintEvent(QPaintEvent* event) override {
        m_wholeViewportDue = false;
        NLACollectionView::paintEvent(event);
    }
    // The items are laid out for a new width (a scroll bar came or went) now, not when the next
    // paint begins: a layout begun by the paint asks for the viewport again, a second paint of
    // every cell.
    void resizeEvent(QResizeEvent* event) override {
        NLACollectionView::resizeEvent(event);
        executeDelayedItemsLayout();
    }
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override {
        if (trigger == SelectedClicked) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (!BrowserCollectionViewItem::titleRectOfCell(visualRect(index))
                     .contains(mouse->position().toPoint()))
                return false;
        }
        return NLACollectionView::edit(index, trigger, event);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        NLACollectionView::mouseDoubleClickEvent(event);
        const QModelIndex index = indexAt(event->position().toPoint());
        if (index.isValid() && controller)
            emit controller->itemDoubleClicked(index.data(outline::UuidRole).toString());
    }
    // Drags and drops of versions are the browser's, through the model (VersionDragModel.h), and
    // land on an item only. The list view's own handling is bypassed: without a drop indicator it
    // takes drops on its background only, and in icon mode a drag from the view itself moves the
    // items' positions or, after a move, clears the dragged rows.
    void startDrag(Qt::DropActions supportedActions) override {
        QModelIndexList indexes;
        for (const QModelIndex& index : selectedIndexes())
            if (model()->flags(index) & Qt::ItemIsDragEnabled)
                indexes << index;
        if (indexes.isEmpty())
            return;
        QMimeData* data = model()->mimeData(indexes); // null: the browser refuses the drag
        if (!data)
            return;
        auto* drag = new QDrag(this);
        drag->setMimeData(data);
        const QModelIndex shown = indexes.contains(currentIndex()) ? currentIndex() : indexes.first();
        const QRect rect = visualRect(shown).intersected(viewport()->rect());
        if (!rect.isEmpty()) {
            drag->setPixmap(viewport()->grab(rect));
            drag->setHotSpot(viewport()->mapFromGlobal(QCursor::pos()) - rect.topLeft());
        }
        drag->exec(supportedActions, defaultDropAction());
        setDropTarget(-1);
    }
    void dragEnterEvent(QDragEnterEvent* event) override {
        // Entering is taken on the type alone; each move decides on the item under the pointer.
        if (hasVersionType(event))
            event->acceptProposedAction();
        else
            event->ignore();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        const QPoint position = event->position().toPoint();
        const QModelIndex index = dropIndexAt(position);
        const bool can = index.isValid() && hasVersionType(event) &&
                         model()->canDropMimeData(event->mimeData(), event->dropAction(), -1, -1, index);
        if (can)
            event->acceptProposedAction();
        else
            event->ignore();
        setDropTarget(can ? index.row() : -1);
        if (hasAutoScroll() &&
            !viewport()
                 ->rect()
                 .adjusted(autoScrollMargin(), autoScrollMargin(), -autoScrollMargin(), -autoScrollMargin())
                 .contains(position))
            startAutoScroll();
    }
    void dragLeaveEvent(QDragLeaveEvent* event) override {
        stopAutoScroll();
        setDropTarget(-1);
        event->accept();
    }
    void dropEvent(QDropEvent* event) override {
        stopAutoScroll();
        setDropTarget(-1);
        const QModelIndex index = dropIndexAt(event->position().toPoint());
        if (index.isValid() && hasVersionType(event) &&
            model()->dropMimeData(event->mimeData(), event->dropAction(), -1, -1, index))
            event->acceptProposedAction();
        else
            event->ignore();
    }

private:
    bool hasVersionType(const QDropEvent* event) const {
        const QMimeData* data = event->mimeData();
        if (!data || !model())
            return false;
        const QStringList types = model()->mimeTypes();
        return std::ranges::any_of(types, [data](const QString& type) { return data->hasFormat(type); });
    }
    // The item under the point; in the spacing between two items, the next one (the one to the
    // right or below), as a drop between items lands on the item after them. Nothing after the last.
    QModelIndex dropIndexAt(QPoint position) const {
        QModelIndex index = indexAt(position);
        const int gap = spacing() + 1;
        for (const QPoint step : {QPoint(gap, 0), QPoint(0, gap), QPoint(gap, gap)}) {
            if (index.isValid())
                break;
            index = indexAt(position + step);
        }
        return index;
    }
    void setDropTarget(int row) {
        if (cell)
            cell->setDropTargetRow(row);
        viewport()->update();
    }

    // The rows change: the layout they need draws the whole viewport, asked for here too.
    void updateWholeViewportLater() {
        m_wholeViewportDue = true;
        viewport()->update();
    }

    bool m_wholeViewportDue = false;
};

// Thumbnails from the render folders; a version without one is rendered in the background (the
// render writes its pictures and the Did notification brings the thumbnail), a few at a time in
// the order the cells asked, and a request not yet begun is dropped when its cell is no longer
// on screen.
class RenderEngineThumbnails : public ThumbnailSource,
                               public std::enable_shared_from_this<RenderEngineThumbnails> {
public:
    // Renders running at once: the engine's use width keeps what they hold small.
    static constexpr qsizetype RendersAtOnce = 2;

    explicit RenderEngineThumbnails(BrowserController* browser) : m_browser(browser) {}
    void requestThumbnail(const std::shared_ptr<MOVersion>& version,
                          std::function<void(QImage)> deliver) override {
        if (this->engine()) {
            // Asked while the cells paint: the reads begin on the main queue's next turn, once
            // the paint is handed over, so that the paint does not share the processors with
            // the workers it would wake. Held until then: every ask is answered, as before,
            // also when the grid has taken another source meanwhile.
            m_asked.emplace_back(version, std::move(deliver));
            if (m_asked.size() == 1)
                dispatch::Queue::main()->async([self = shared_from_this()] { self->startReads(); });
            return;
        }
        // No engine (a stand-in document): the placeholder, on the main queue like a thumbnail.
        const QSize canvas(version->canvasWidth(), version->canvasHeight());
        QTimer::singleShot(0, [deliver = std::move(deliver), canvas] {
            deliver(render::RenderPictures::templateImageThumbnail(canvas,
                                                                   render::RenderPreviews::kThumbnailSize));
        });
    }
    void keepOnly(const QSet<QString>& uuids) override {
        std::erase_if(m_waiting, [&](const auto& waiting) {
            if (uuids.contains(waiting.first))
                return false;
            // Its placeholder is forgotten, so that the cell asks again when it shows.
            ThumbnailCache::shared().remove(waiting.first);
            return true;
        });
    }
    std::size_t waitingRenders() const override { return m_waiting.size() + m_running.size(); }
    void thumbnailChanged(const QString& uuid) override {
        // Written, or removed by a newer change of settings after it was written: the version's
        // pictures can be written, and a render it needs now is not held back, also when the
        // notification comes before the render's answer.
        written(uuid);
        if (m_running.contains(uuid))
            m_writtenWhileRunning.insert(uuid);
    }
    std::size_t waitingReads() const override { return m_asked.size(); }

private:
    void startReads() {
        auto asked = std::exchange(m_asked, {});
        const auto engine = this->engine();
        for (auto& [version, deliver] : asked) {
            if (!engine) {
                // The library's engine went meanwhile: the placeholder, as without one.
                deliver(render::RenderPictures::templateImageThumbnail(
                    QSize(version->canvasWidth(), version->canvasHeight()),
                    render::RenderPreviews::kThumbnailSize));
                continue;
            }
            std::weak_ptr<RenderEngineThumbnails> weak = weak_from_this();
            render::RenderPictures::requestImageThumbnail(
                engine, version, [weak, version, deliver = std::move(deliver)](QImage image, bool written) {
                    deliver(std::move(image));
                    const auto self = weak.lock();
                    if (!self)
                        return;
                    if (written)
                        self->written(version->uuid());
                    else
                        self->render(version);
                });
        }
    }
    std::shared_ptr<render::RenderEngine> engine() const {
        const auto document = m_browser ? m_browser->document() : nullptr;
        return document ? render::RenderPictures::engineOf(*document) : nullptr;
    }
    void render(const std::shared_ptr<MOVersion>& version) {
        const QString uuid = version->uuid();
        // A version whose render failed once is not tried again from here: its placeholder stays.
        // One whose render wrote no thumbnail, or ran out of time, waits until its retry is due.
        if (uuid.isEmpty() || m_failed.contains(uuid) || m_running.contains(uuid) ||
            (m_unwritten.contains(uuid) && m_unwritten[uuid].retry) ||
            std::ranges::any_of(m_waiting, [&](const auto& waiting) { return waiting.first == uuid; }))
            return;
        m_waiting.emplace_back(uuid, version);
        startRenders();
    }
    void startRenders() {
        const auto engine = this->engine();
        while (engine && m_running.size() < RendersAtOnce && !m_waiting.empty()) {
            auto [uuid, version] = std::move(m_waiting.front());
            m_waiting.pop_front();
            m_running.insert(uuid);
            std::weak_ptr<RenderEngineThumbnails> weak = weak_from_this();
            // The task writes the pictures it lacks when its render ends, before this handler.
            // A render that a newer change of settings cancels is answered by the render of that
            // change (the engine waits for it); a cancellation that comes here is the user's Stop.
            engine->renderForUse(version, [weak, uuid](Expected<std::shared_ptr<MOImage>> image) {
                Outcome outcome = image && *image ? Outcome::Rendered : Outcome::Failed;
                if (!image && image.error().isCancelled())
                    outcome = Outcome::Cancelled;
                else if (!image && image.error().is(Error::urlDomain, Error::timedOut))
                    outcome = Outcome::TimedOut;
                dispatch::Queue::main()->async([weak, uuid, outcome] {
                    if (auto self = weak.lock())
                        self->rendered(uuid, outcome);
                });
            });
        }
    }
    enum class Outcome { Rendered, Failed, Cancelled, TimedOut };
    void rendered(const QString& uuid, Outcome outcome) {
        m_running.remove(uuid);
        const bool wroteThumbnail = m_writtenWhileRunning.remove(uuid);
        if (outcome == Outcome::Failed) {
            m_failed.insert(uuid);
        } else if (outcome == Outcome::TimedOut) {
            // What it waited for was busy: tried again after the delay, as a render that wrote
            // nothing.
            holdBack(uuid);
        } else if (outcome == Outcome::Cancelled) {
            // Stopped: nothing more now; the cell asks again when it is read again (a change of
            // the version's settings, a reload).
        } else {
            if (!wroteThumbnail)
                holdBack(uuid);
            // The cell reads its thumbnail again, also when it is not listed now (another album
            // shown): the render wrote none when another had written it while the placeholder
            // was read, and then no notification comes.
            ThumbnailCache::shared().remove(uuid);
            if (m_browser)
                m_browser->versionModel()->versionChanged(uuid);
        }
        startRenders();
    }

    // A render that wrote no thumbnail (the disk is full, the library is locked) is not repeated
    // at once: the version is rendered again from here only after a delay, the first
    // RenderPreviews::kFirstRetryDelay, doubling with each render that again wrote none up to
    // kLongestRetryDelay, on the document's clock. The delay ends once its thumbnail is read.
    void holdBack(const QString& uuid) {
        const auto document = m_browser ? m_browser->libraryDocument() : nullptr;
        if (!document)
            return;
        Unwritten& entry = m_unwritten[uuid];
        entry.delay = entry.delay == std::chrono::milliseconds{}
                          ? std::chrono::milliseconds(render::RenderPreviews::kFirstRetryDelay)
                          : std::min<std::chrono::milliseconds>(2 * entry.delay,
                                                                render::RenderPreviews::kLongestRetryDelay);
        if (entry.retry)
            entry.retry->cancel();
        std::weak_ptr<RenderEngineThumbnails> weak = weak_from_this();
        entry.retry = document->options().clock->schedule(entry.delay, [weak, uuid] {
            const auto self = weak.lock();
            if (!self || !self->m_unwritten.contains(uuid))
                return;
            self->m_unwritten[uuid].retry.reset();
            // The cell, if it is still shown, reads again and asks for a render when there is
            // still no thumbnail.
            ThumbnailCache::shared().remove(uuid);
            if (self->m_browser)
                self->m_browser->versionModel()->versionChanged(uuid);
        });
    }

    void written(const QString& uuid) {
        const auto found = m_unwritten.find(uuid);
        if (found == m_unwritten.end())
            return;
        if (found->retry)
            found->retry->cancel();
        m_unwritten.erase(found);
    }

    struct Unwritten {
        std::chrono::milliseconds delay{};
        std::shared_ptr<document::ScheduledBlock> retry; // set while the delay runs
    };

    QPointer<BrowserController> m_browser;
    QHash<QString, Unwritten> m_unwritten;
    std::vector<std::pair<std::shared_ptr<MOVersion>, std::function<void(QImage)>>> m_asked;
    std::deque<std::pair<QString, std::shared_ptr<MOVersion>>> m_waiting;
    QSet<QString> m_running;
    QSet<QString> m_writtenWhileRunning; // a thumbnail notification came while it rendered
    QSet<QString> m_failed;
};

} // namespace

std::shared_ptr<ThumbnailSource> renderEngineThumbnails(BrowserController* browser) {
    return std::make_shared<RenderEngineThumbnails>(browser);
}

ImageBrowserController::ImageBrowserController(BrowserController* browser, bool imageStrip, QObject* parent)
    : ViewController(nullptr, parent), m_browser(browser), m_imageStrip(imageStrip) {
    setObjectName(imageStrip ? QStringLiteral("imageStripBrowserController")
                             : QStringLiteral("imageBrowserController"));
    m_watchTimer = new QTimer(this);
    m_watchTimer->setSingleShot(true);
    m_watchTimer->setInterval(0);
    m_busyTimer = new QTimer(this);
    m_busyTimer->setInterval(BusyStepMs);
    auto* view = new GridView;
    m_view = view;
    m_view->setObjectName(imageStrip ? QStringLiteral("imageStripCollectionView")
                                     : QStringLiteral("imageCollectionView"));
    setView(m_view);
    m_model = new GridItemModel(browser, browser->versionModel(), this);
    m_delegate = new BrowserCollectionViewItem(browser, m_view);
    m_delegate->setThumbnailSource(renderEngineThumbnails(browser));
    view->cell = m_delegate;
    view->controller = this;
    // Before the view and its selection model follow the model: the selection that removed rows
    // take with them is no request of the user's (the browser asks for what it still shows).
    connect(m_model, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { m_rowsLeaving = true; });
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, [this] { m_rowsLeaving = false; });
    m_view->setModel(m_model);
    m_view->setItemDelegate(m_delegate);
    m_view->setUniformItemSizes(true);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    m_view->setDragEnabled(true);
    m_view->setAcceptDrops(true);
    m_view->setDropIndicatorShown(false);
    m_view->setDragDropOverwriteMode(true);
    m_view->setDragDropMode(QAbstractItemView::DragDrop);
    m_view->setDefaultDropAction(Qt::MoveAction);
    m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    if (imageStrip) {
        m_view->setViewMode(QListView::ListMode);
        m_view->setFlow(QListView::LeftToRight);
        m_view->setWrapping(false);
        m_view->setSpacing(2);
        m_delegate->setCellSize(StripCellSize);
        m_view->setFixedHeight(StripCellSize.height() + 24);
    } else {
        m_view->setViewMode(QListView::IconMode);
        m_view->setFlow(QListView::LeftToRight);
        m_view->setWrapping(true);
        m_view->setResizeMode(QListView::Adjust);
        m_view->setMovement(QListView::Static);
        zoomSliderChanged(browser->imageSize());
    }
    // The view mode and a static movement switch dragging and dropping off (and the viewport's
    // drops): on again, for the browser's drop question. The view never moves rows itself.
    m_view->setDragDropMode(QAbstractItemView::DragDrop);
    m_view->setDragEnabled(true);
    m_view->setAcceptDrops(true);
    m_view->viewport()->setAcceptDrops(true);

    m_view->installEventFilter(this);
    connect(m_watchTimer, &QTimer::timeout, this, &ImageBrowserController::watchVisibleVersions);
    connect(m_busyTimer, &QTimer::timeout, this, &ImageBrowserController::advanceBusyIndicators);
    connect(m_view, &NLACollectionView::quickLook, this, &ImageBrowserController::sendQuickLook);
    connect(m_model, &QAbstractItemModel::modelReset, this, &ImageBrowserController::updateBusyAnimation);
    connect(m_view->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &ImageBrowserController::scheduleWatch);
    connect(m_view->horizontalScrollBar(), &QScrollBar::valueChanged, this,
            &ImageBrowserController::scheduleWatch);
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ImageBrowserController::collectionViewSelectionDidChange);
    connect(m_model, &QAbstractItemModel::dataChanged, this, &ImageBrowserController::modelDataChanged);
    connect(m_delegate, &BrowserCollectionViewItem::cellChanged, this, &ImageBrowserController::cellChanged);
    connect(browser, &BrowserController::reloaded, this, &ImageBrowserController::reloadData);
    connect(browser, &BrowserController::reordered, this, &ImageBrowserController::reorderData);
    connect(browser, &BrowserController::selectionChanged, this, &ImageBrowserController::reloadSelection);
    connect(browser, &BrowserController::focusedVersionChanged, this, &ImageBrowserController::focusVersion);
    connect(browser, &BrowserController::stateChanged, this, &ImageBrowserController::refreshSubtitles);
    connect(browser, &BrowserController::versionBadgesChanged, this, &ImageBrowserController::redrawBadges);
    refreshSubtitles();
}

ImageBrowserController::~ImageBrowserController() = default;

void ImageBrowserController::setThumbnailSource(std::shared_ptr<ThumbnailSource> source) {
    m_delegate->setThumbnailSource(std::move(source));
}

bool ImageBrowserController::isShown() const {
    for (const QWidget* w = m_view; w && !w->isWindow(); w = w->parentWidget())
        if (w->isHidden())
            return false;
    return m_view != nullptr;
}

void ImageBrowserController::refreshSubtitles() {
    if (m_browser)
        m_delegate->setSubtitleColumns(m_browser->subtitleColumnIdentifiers());
}

void ImageBrowserController::reloadData() {
    if (!isShown())
        return;
    // The badges are drawn again; thumbnails change only with their notification.
    ThumbnailCache::shared().clearOverlays();
    refreshSubtitles();
    static_cast<GridView*>(m_view)->updateWholeViewport();
    reloadSelection();
    scheduleWatch();
    updateBusyAnimation();
}

void ImageBrowserController::reorderData() {
    if (!isShown())
        return;
    // The same versions: the drawn badges still hold.
    static_cast<GridView*>(m_view)->updateWholeViewport();
    reloadSelection();
    scheduleWatch();
}

void ImageBrowserController::reloadDataForVersions(const Versions& versions) {
    if (!isShown())
        return;
    for (const auto& version : versions)
        if (version)
            ThumbnailCache::shared().remove(version->uuid());
    for (const int row : rowsOfVersions(versions))
        m_view->update(m_model->index(row, 0));
}

void ImageBrowserController::redrawBadges(const QSet<QString>& uuids) {
    // Also while hidden: the cache is shared, and a view shown later draws from it.
    for (const QString& uuid : uuids)
        ThumbnailCache::shared().clearOverlay(uuid);
    if (isShown())
        for (const QString& uuid : uuids)
            cellChanged(uuid);
}

void ImageBrowserController::reloadSelection() {
    if (!isShown() || !m_browser)
        return;
    const auto* source = m_browser->versionModel();
    auto* selectionModel = m_view->selectionModel();
    // No rows: nothing to select, and removed rows left the view's selection with them.
    if (source->rowCount() == 0 && !selectionModel->hasSelection())
        return;
    const auto shared = m_browser->sharedSelectedVersions();
    const VersionSet& selected = *shared;
    std::vector<int> rows;
    if (selected.size() >= source->versions().size()) {
        // More selected than shown: the shown rows are asked, by object (the context keeps one
        // object per version, and the model and the selection hold the context's).
        const auto& shown = source->versions();
        for (int row = 0; row < int(shown.size()); ++row)
            if (selected.contains(shown[std::size_t(row)]))
                rows.push_back(row);
    } else {
        rows = rowsOfVersions(selected);
        std::sort(rows.begin(), rows.end());
    }
    std::vector<int> current;
    for (const QModelIndex& index : selectionModel->selectedIndexes())
        current.push_back(index.row());
    std::sort(current.begin(), current.end());
    if (rows == current)
        return;
    // Contiguous runs, so selecting thousands of rows is a few ranges; no scrolling.
    QItemSelection selection;
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        selection.select(m_model->index(rows[i], 0), m_model->index(rows[j], 0));
        i = j + 1;
    }
    m_mirroring = true;
    selectionModel->select(selection, QItemSelectionModel::ClearAndSelect);
    m_mirroring = false;
}

void ImageBrowserController::focusVersion(const std::shared_ptr<MOVersion>& version) {
    if (!isShown())
        return;
    m_delegate->setFocusedUuid(version ? version->uuid() : QString());
    m_view->viewport()->update();
}

void ImageBrowserController::zoomSliderChanged(double value) {
    if (m_imageStrip)
        return;
    const int w = int(value);
    const QSize cell(w, w + GridTextHeight);
    m_delegate->setCellSize(cell);
    m_view->setGridSize(cell);
    m_view->viewport()->update();
    scheduleWatch();
}

void ImageBrowserController::collectionViewSelectionDidChange() {
    // A hidden instance keeps the selection it last showed: never a request.
    if (m_mirroring || m_rowsLeaving || !m_browser || !isShown())
        return;
    std::vector<int> rows;
    for (const QModelIndex& index : m_view->selectionModel()->selectedIndexes())
        rows.push_back(index.row());
    const Versions versions = versionsOfRows(rows);
    if (versions == *m_browser->sharedSelectedVersions())
        return;
    m_browser->askToSelect(VersionSet(versions.begin(), versions.end()), this);
}

void ImageBrowserController::modelDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                              const QList<int>& roles) {
    if (!isShown())
        return;
    const auto* source = m_browser ? m_browser->versionModel() : nullptr;
    // Progress alone redraws the item; anything else (a new thumbnail) drops its cache entry.
    const bool progressOnly = roles.size() == 1 && roles.front() == VersionListModel::ProgressRole;
    if (progressOnly)
        updateBusyAnimation();
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
        if (!progressOnly && source)
            if (const auto version = source->version(row))
                ThumbnailCache::shared().remove(version->uuid());
        m_view->update(m_model->index(row, 0));
    }
}

bool ImageBrowserController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view) {
        switch (event->type()) {
        case QEvent::Show:
            viewWillAppear();
            // Did appear: once the show has been laid out and painted.
            QTimer::singleShot(0, this, [this] {
                if (isShown())
                    viewDidAppear();
            });
            break;
        case QEvent::Hide:
            updateBusyAnimation();
            break;
        default:
            break;
        }
    }
    return ViewController::eventFilter(watched, event);
}

void ImageBrowserController::viewWillAppear() {
    if (!m_browser)
        return;
    if (const auto* window = m_browser->libraryWindow(); window && window->persona() != Persona::Library)
        return;
    if (!m_imageStrip)
        zoomSliderChanged(m_browser->imageSize());
    reloadData();
    m_view->horizontalScrollBar()->setValue(m_view->horizontalScrollBar()->minimum());
    m_view->verticalScrollBar()->setValue(m_view->verticalScrollBar()->minimum());
}

void ImageBrowserController::viewDidAppear() {
    m_view->setFocus(Qt::OtherFocusReason);
}

void ImageBrowserController::sendQuickLook(QObject* sender) {
    const QVariant from = QVariant::fromValue(sender ? sender : static_cast<QObject*>(m_view));
    if (auto* window = m_browser ? m_browser->windowController() : nullptr)
        window->sendAction("quickLook", from);
    else
        app::QuickLookPanel::shared()->quickLook(from.value<QObject*>());
}

bool ImageBrowserController::isAnimatingBusy() const {
    return m_busyTimer->isActive();
}

void ImageBrowserController::updateBusyAnimation() {
    const bool busy = m_browser && isShown() && !m_browser->versionModel()->progressShown().isEmpty();
    if (busy && !m_busyTimer->isActive())
        m_busyTimer->start();
    else if (!busy)
        m_busyTimer->stop();
}

void ImageBrowserController::advanceBusyIndicators() {
    updateBusyAnimation();
    if (!m_busyTimer->isActive())
        return;
    m_delegate->setBusyPhase(m_delegate->busyPhase() + 1);
    const auto* source = m_browser->versionModel();
    for (const QString& uuid : source->progressShown())
        if (const int row = source->rowOfUuid(uuid); row >= 0)
            m_view->update(m_model->index(row, 0));
}

void ImageBrowserController::cellChanged(const QString& uuid) {
    const int row = m_browser ? m_browser->versionModel()->rowOfUuid(uuid) : -1;
    if (row >= 0)
        m_view->update(m_model->index(row, 0));
}

void ImageBrowserController::scheduleWatch() {
    if (!m_watchTimer->isActive())
        m_watchTimer->start();
}

std::pair<int, int> ImageBrowserController::visibleRows() const {
    const QRect area = m_view->viewport()->rect();
    if (area.isEmpty() || m_model->rowCount() == 0)
        return {-1, -1};
    const QSize cell = m_delegate->cellSize();
    const int stepX = std::max(8, cell.width() / 2);
    const int stepY = std::max(8, cell.height() / 2);
    int first = -1;
    int last = -1;
    // The items are laid out in row order: the first found scanning from the top, the last from
    // the bottom.
    for (int y = area.top(); y <= area.bottom() && first < 0; y += stepY)
        for (int x = area.left(); x <= area.right(); x += stepX)
            if (const QModelIndex index = m_view->indexAt(QPoint(x, y)); index.isValid()) {
                first = first < 0 ? index.row() : std::min(first, index.row());
            }
    for (int y = area.bottom(); y >= area.top() && last < 0; y -= stepY)
        for (int x = area.right(); x >= area.left(); x -= stepX)
            if (const QModelIndex index = m_view->indexAt(QPoint(x, y)); index.isValid())
                last = std::max(last, index.row());
    if (first < 0 || last < 0)
        return {-1, -1};
    return {first, last};
}

std::pair<int, int> ImageBrowserController::thumbnailsOnScreen() const {
    if (!m_browser)
        return {0, 0};
    const auto [first, last] = visibleRows();
    int ready = 0, shown = 0;
    for (int row = first; row >= 0 && row <= last; ++row)
        if (const auto version = m_browser->versionModel()->version(row)) {
            ++shown;
            const auto entry = ThumbnailCache::shared().entry(version->uuid());
            ready += entry && !render::RenderPictures::isPlaceholder(entry->thumbnail);
        }
    return {ready, shown};
}

void ImageBrowserController::watchVisibleVersions() {
    if (!m_browser || !isShown())
        return;
    const auto [first, last] = visibleRows();
    VersionSet versions;
    const auto* source = m_browser->versionModel();
    for (int row = first; row >= 0 && row <= last; ++row)
        if (const auto version = source->version(row))
            versions.insert(version);
    m_browser->watchVersions(versions);
    // Thumbnails still to render for cells that scrolled away are not made.
    if (const auto& thumbnails = m_delegate->thumbnailSource()) {
        QSet<QString> uuids;
        for (const auto& version : versions)
            uuids.insert(version->uuid());
        thumbnails->keepOnly(uuids);
    }
}

std::vector<int> ImageBrowserController::rowsOfVersions(const Versions& versions) const {
    std::vector<int> rows;
    if (!m_browser)
        return rows;
    const auto* source = m_browser->versionModel();
    for (const auto& version : versions)
        if (version)
            if (const int row = source->rowOfUuid(version->uuid()); row >= 0)
                rows.push_back(row);
    return rows;
}

ImageBrowserController::Versions ImageBrowserController::versionsOfRows(const std::vector<int>& rows) const {
    Versions versions;
    if (!m_browser)
        return versions;
    const auto* source = m_browser->versionModel();
    // Rows outside the list are skipped.
    for (const int row : rows)
        if (const auto version = source->version(row))
            versions.insert(version);
    return versions;
}

} // namespace nl::browser
