#pragma once

// One cell of the browser's grid and strip: a version's thumbnail, an overlay of white badges
// over it (the stack symbol and size top left, the colour label top right, the version's badges
// in rows from the bottom right), the title (the version's name, editable in place) and one
// subtitle line of the browser's subtitle columns; selection, drop target and focus drawn
// around it.
//
// Thumbnails and drawn overlays live in one cache for the whole program (ThumbnailCache, 1000
// entries by version UUID), so scrolling reads no file and draws no badge twice. A thumbnail is
// asked of a ThumbnailSource (the render engine's thumbnail reader: read on a utility queue,
// delivered on the main queue) and a placeholder of the version's canvas proportions paints
// until it arrives; it is scaled to the cell once per cell size. The overlay is drawn with the
// model badges and the note and master-file badges last told at once, and drawn again when the
// note and master-file badges asked then arrive different; that late result always goes into its
// own version's cache entry, and repaints only a cell that still shows that version.
//
// Main thread, but for the cache, which any thread may use.

#include "browser/BadgeService.h"
#include "foundation/containers/NLFLRUCache.h"

#include <cstdint>
#include <functional>
#include <memory>

#include <QFont>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSet>
#include <QStyledItemDelegate>

class QAbstractItemView;
class QPainter;

namespace nl {
class MOVersion;
}

namespace nl::browser {

class BrowserController;

// Geometry and texts of a cell, as pure functions.
namespace gridcell {
inline constexpr int BadgeSize = 16;
inline constexpr int MinOverlaySize = 48;
inline constexpr int TitleHeight = 14;
// The height a grid cell adds to its width.
inline constexpr int TextHeight = 28;

// Where a thumbnail may lie in a cell of the size (top-left origin): inside the cell's frame with
// a margin, and above the title and subtitle with a gap, so that no picture covers its caption.
QRect imageArea(QSize cell);
// The overlay (and scaled thumbnail) of a thumbnail of the size in a cell of the size: the
// thumbnail scaled to fit the image area, at least 48 by 48 (which the area of the smallest grid
// cell, 64 points wide, holds). A thumbnail without area counts as the placeholder size, 256 by
// 256.
QSize overlaySize(QSize cell, QSize thumbnail);
// How many badges fit in a row of the overlay width; at least 1.
int badgesPerRow(int overlayWidth);
// The square of badge `index` in an overlay of the size (top-left origin): the first in the
// bottom-right corner, the next ones to its left, every `perRow` badges a new row above.
QRect badgeRect(int index, int perRow, QSize overlay);
// The version's name, or "Untitled Object".
QString imageTitle(const MOVersion& version);
// The texts of the subtitle columns, the empty ones left out, joined by "; ".
QString imageSubtitle(const MOVersion& version, const QStringList& columnIdentifiers);
// The first `rating` stars of five (the rating brought into 0 to 5).
QString ratingStars(int rating);
// The overlay image: stack badge and size, colour label and badges, all white but the label.
QImage drawOverlay(QSize overlay, const MOVersion& version, const BadgeList& badges);
// The picture in the format a window's backing blits as it is: opaque pictures as RGB32, the
// others premultiplied (a picture of another format is converted at every draw).
QImage blitReady(QImage picture);

// The antialiased pieces of a cell's frame, drawn in this order: the focused cell's shadow (2
// points lower than the cell), the selection's fill and the selection's or drop target's border
// (3 points wide), the two inside the cell's rounded outline.
enum class FramePiece : std::uint8_t { Shadow, Fill, Border };
// Draws the piece for the cell rectangle in the colour.
void drawFramePiece(QPainter& painter, FramePiece piece, const QRectF& cell, const QColor& color);
// The piece for a cell of the size drawn on a transparent picture of `scale` pixels a point (the
// cell and the shadow's 2 points below it). Drawn unsmoothed at the cell's top-left corner by a
// painter of that scale (pixelAlignedScale), it gives the pixels the piece drawn there gives.
QImage framePicture(FramePiece piece, QSize cell, const QColor& color, int scale);
// The whole factor (1 or 2) by which the painter maps points to device pixels when a picture of
// that many pixels a point, drawn at a whole point, lands pixel on pixel on the device; 0 when no
// picture does (a rotation, another or fractional scale, a fractional offset, opacity, another
// composition).
int pixelAlignedScale(const QPainter& painter);
// Draws the badges into the image (over what it holds).
void drawBadges(QImage& overlay, const BadgeList& badges);
// What an overlay shows of its version besides the late badges: the model badges, the stack's
// size (-1: not a stack version), the colour label and the font of the size. Equal inputs draw
// equal overlays of a size.
struct OverlayInputs {
    BadgeList badges;
    qsizetype stackSize = -1;
    int label = 0;
    QFont font;
    friend bool operator==(const OverlayInputs&, const OverlayInputs&) = default;
};
OverlayInputs overlayInputs(const MOVersion& version, BadgeList modelBadges);
} // namespace gridcell

// What the cell cache keeps of one version.
struct ThumbnailCacheEntry {
    QImage thumbnail;      // as read
    QImage scaled;         // the thumbnail at `overlay` size
    QImage overlay;        // null until drawn
    QSize cellSize;        // the cell size `scaled` and `overlay` were made for
    bool extended = false; // the overlay holds the note and master-file badges
    // The note and master-file badges last told for the version. An overlay drawn again (new
    // badges, another size) draws them at once, so that the answer asked then repaints the cell
    // only when they changed.
    BadgeList lateBadges;
    // What `overlay` was drawn from, and whether a reload made it unsure: an unsure overlay is
    // kept when its version gives the same inputs, else drawn again.
    gridcell::OverlayInputs drawnFrom;
    bool unsure = false;
};

class ThumbnailCache {
public:
    static constexpr qsizetype CountLimit = 1000;
    // The cache every grid and strip share.
    static ThumbnailCache& shared();

    std::shared_ptr<const ThumbnailCacheEntry> entry(const QString& uuid);
    void setEntry(const QString& uuid, ThumbnailCacheEntry entry);
    void remove(const QString& uuid);
    // Changes whenever the version's entry is removed or the cache cleared: a thumbnail asked for
    // before the change is out of date when it arrives.
    std::uint64_t generation(const QString& uuid) const;
    // Makes every overlay unsure (a reload: the badges may have changed): an overlay is drawn
    // again when what it shows of its version changed, and its late badges are asked again.
    void clearOverlays();
    // The same for the overlay of one version (its review, pick or stack changed).
    void clearOverlay(const QString& uuid);
    void clear();
    qsizetype count() const;

private:
    ThumbnailCache();
    NLFLRUCache<QString, const ThumbnailCacheEntry> m_cache;
    QHash<QString, std::uint64_t> m_removals;
    std::uint64_t m_clears = 0;
};

// Where thumbnails come from: the render engine's reader, or a test's pictures.
class ThumbnailSource {
public:
    virtual ~ThumbnailSource() = default;
    // Hands the version's thumbnail (or its placeholder) to `deliver` on the main queue later.
    virtual void requestThumbnail(const std::shared_ptr<MOVersion>& version,
                                  std::function<void(QImage)> deliver) = 0;
    // The versions whose cells are on screen now: work for others that has not begun is dropped.
    virtual void keepOnly(const QSet<QString>& uuids) { (void)uuids; }
    // The version's thumbnail was written or removed (DidUpdateThumbnailNotification).
    virtual void thumbnailChanged(const QString& uuid) { (void)uuid; }
    // Thumbnails being made or waiting to be.
    virtual std::size_t waitingRenders() const { return 0; }
    // Thumbnails asked for whose reading has not begun yet.
    virtual std::size_t waitingReads() const { return 0; }
};

// The item delegate of the grid and the strip. The view's model is the browser's
// VersionListModel (or a proxy of it).
class BrowserCollectionViewItem : public QStyledItemDelegate {
    Q_OBJECT
public:
    BrowserCollectionViewItem(BrowserController* browser, QAbstractItemView* view);
    ~BrowserCollectionViewItem() override;

    void setThumbnailSource(std::shared_ptr<ThumbnailSource> source) { m_source = std::move(source); }
    const std::shared_ptr<ThumbnailSource>& thumbnailSource() const { return m_source; }
    // The size of every cell.
    void setCellSize(QSize size) { m_cellSize = size; }
    QSize cellSize() const { return m_cellSize; }
    // The focused version's UUID (drawn with a shadow; empty: none).
    void setFocusedUuid(const QString& uuid) { m_focusedUuid = uuid; }
    const QString& focusedUuid() const { return m_focusedUuid; }
    // The subtitle columns' identifiers (the browser's, for the current filter).
    void setSubtitleColumns(QStringList identifiers) { m_subtitleColumns = std::move(identifiers); }
    // Where the title (and its editor) sits in a cell.
    static QRect titleRectOfCell(const QRect& cell);
    // Where the thumbnail and its overlay of the size sit in a cell.
    static QRect imageRectOfCell(const QRect& cell, QSize overlay);
    // The row drawn as drop target (-1: none).
    void setDropTargetRow(int row) { m_dropTargetRow = row; }
    int dropTargetRow() const { return m_dropTargetRow; }
    // The step of the busy indicators' turn (0 to BusySteps - 1); the arc starts a step further
    // round at each.
    static constexpr int BusySteps = 12;
    void setBusyPhase(int phase) { m_busyPhase = ((phase % BusySteps) + BusySteps) % BusySteps; }
    int busyPhase() const { return m_busyPhase; }

    // Makes sure the version's cache entry is ready for the current cell size: asks for the
    // thumbnail when there is none, draws the overlay when it has none of this size. Answers the
    // entry (null while the thumbnail is on its way).
    std::shared_ptr<const ThumbnailCacheEntry> prepare(const std::shared_ptr<MOVersion>& version);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

signals:
    // A cell showing the version must be drawn again (its thumbnail or badges arrived).
    void cellChanged(const QString& uuid);

private:
    void thumbnailArrived(const QString& uuid, const QImage& image, std::uint64_t generation);
    // Asks the browser for the version's full badges unless a request is out.
    void requestBadges(const std::shared_ptr<MOVersion>& version, BadgeList quick);
    void badgesArrived(const QString& uuid, const BadgeList& badges, std::size_t quickCount, QSize cellSize);
    // Draws a piece of the cell's frame. Antialiased translucent fills of a cell's height go
    // through the raster engine's span fills, which hand every large batch to its thread pool;
    // a picture of the piece drawn once per size, colour and scale is blitted instead, the same
    // pixels. Painters the picture does not align with draw the piece itself.
    void drawFrame(QPainter& painter, gridcell::FramePiece piece, const QRect& cell,
                   const QColor& color) const;

    // The text as the title (or subtitle) of the width shows it in the font (the subtitle's font
    // for a subtitle), on one line (foundation::singleLineText, as the list shows names): elided
    // once per text, width and the view's font.
    QString elided(const QString& text, const QFont& font, bool subtitle, int width) const;

    struct ElidedKey {
        QString text;
        int width = 0;
        bool subtitle = false;
        friend bool operator==(const ElidedKey&, const ElidedKey&) = default;
        friend size_t qHash(const ElidedKey& key, size_t seed = 0) {
            return qHashMulti(seed, key.text, key.width, key.subtitle);
        }
    };
    struct FrameKey {
        QSize size;
        quint64 color = 0; // QRgba64: the colour as the painter takes it
        gridcell::FramePiece piece = gridcell::FramePiece::Shadow;
        int scale = 1;
        friend bool operator==(const FrameKey&, const FrameKey&) = default;
        friend size_t qHash(const FrameKey& key, size_t seed = 0) {
            return qHashMulti(seed, key.size.width(), key.size.height(), key.color, int(key.piece),
                              key.scale);
        }
    };

    QPointer<BrowserController> m_browser;
    QPointer<QAbstractItemView> m_view;
    std::shared_ptr<ThumbnailSource> m_source;
    QSize m_cellSize{128, 128};
    QString m_focusedUuid;
    QStringList m_subtitleColumns;
    int m_dropTargetRow = -1;
    int m_busyPhase = 0;
    QSet<QString> m_pendingThumbnails;
    QSet<QString> m_pendingBadges;
    // The frame pieces drawn for the cell sizes and colours in use (a few; emptied when it grows).
    mutable QHash<FrameKey, QImage> m_framePictures;
    // Elided titles and subtitles for the view's font `m_elidedFont` (emptied when it changes or
    // the texts grow many).
    mutable QFont m_elidedFont;
    mutable QHash<ElidedKey, QString> m_elided;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Renaming from the cell's title editor.
enum class RenameResult { Renamed, Unchanged, Refused };
// Whether the version's title can be edited now: an editable version of an unlocked library.
bool isTitleEditable(const MOVersion& version, bool libraryLocked);
// Ends an edit of the title with `text`: the same text, or the "Untitled Object" shown for a
// version without name, changes nothing; blanks only beep and change nothing; anything else
// becomes the name as typed (one undoable change of the document's main context) and is posted.
RenameResult renameVersion(BrowserController& browser, const QString& uuid, const QString& text);

} // namespace nl::browser
