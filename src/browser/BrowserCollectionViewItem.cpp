#include "browser/BrowserCollectionViewItem.h"

#include "browser/BrowserController.h"
#include "browser/ColumnTable.h"
#include "browser/VersionListModel.h"
#include "document/LibraryDocument.h"
#include "foundation/formatters/DurationFormatter.h"
#include "foundation/formatters/LengthFormatter.h"
#include "foundation/formatters/TemperatureFormatter.h"
#include "foundation/text/DateExtensions.h"
#include "foundation/text/StringExtensions.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "widgets/Badges.h"
#include "widgets/LabelIndicator.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QAbstractItemView>
#include <QAbstractProxyModel>
#include <QApplication>
#include <QLineEdit>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>

namespace nl::browser {

namespace gridcell {

namespace {

// The frame of a cell lies this far inside its rectangle in the view; the thumbnail this far
// inside the frame, and this far above the title.
constexpr int FrameInset = 2;
constexpr int ImageMargin = 4;
constexpr int TitleGap = 2;

QRect frameOfCell(const QRect& cell) {
    return cell.adjusted(FrameInset, FrameInset, -FrameInset, -FrameInset);
}

// The title's line in a cell's frame; the subtitle's is the next one down.
QRect titleRectOfFrame(const QRect& frame) {
    return QRect(frame.left() + 4, frame.bottom() - 4 - 2 * TitleHeight, frame.width() - 8, TitleHeight);
}

QRect imageAreaOfFrame(const QRect& frame) {
    const int bottom = titleRectOfFrame(frame).top() - TitleGap; // the first row it may not take
    return QRect(frame.left() + ImageMargin, frame.top() + ImageMargin, frame.width() - 2 * ImageMargin,
                 bottom - (frame.top() + ImageMargin));
}

} // namespace

namespace {
constexpr double MissingValue = -999;
const QSize PlaceholderSize(256, 256);
} // namespace

QRect imageArea(QSize cell) {
    return imageAreaOfFrame(frameOfCell(QRect(QPoint(0, 0), cell)));
}

QSize overlaySize(QSize cell, QSize thumbnail) {
    if (thumbnail.width() <= 0 || thumbnail.height() <= 0)
        thumbnail = PlaceholderSize;
    const QSize area = imageArea(cell).size();
    const double s =
        std::min(double(area.width()) / thumbnail.width(), double(area.height()) / thumbnail.height());
    const int w = s > 0 ? int(std::floor(thumbnail.width() * s)) : 0;
    const int h = s > 0 ? int(std::floor(thumbnail.height() * s)) : 0;
    return {std::max(MinOverlaySize, w), std::max(MinOverlaySize, h)};
}

int badgesPerRow(int overlayWidth) {
    return std::max(1, overlayWidth / BadgeSize);
}

QRect badgeRect(int index, int perRow, QSize overlay) {
    perRow = std::max(1, perRow);
    const int column = index % perRow;
    const int row = index / perRow;
    return {overlay.width() - (BadgeSize * column + BadgeSize), overlay.height() - BadgeSize * (row + 1),
            BadgeSize, BadgeSize};
}

QString imageTitle(const MOVersion& version) {
    const QString name = version.name();
    return name.isNull() ? QApplication::translate("BrowserCollectionViewItem", "Untitled Object") : name;
}

QString ratingStars(int rating) {
    return QStringLiteral("★★★★★").left(std::clamp(rating, 0, 5));
}

namespace {

QString measured(double value, QuantityFormatter&& formatter) {
    return value == MissingValue ? QString() : formatter.stringForObjectValue(value);
}

QString subtitlePiece(const MOVersion& version, int type) {
    switch (type) {
    case 3:
        return ratingStars(version.rating());
    case 4:
        return version.status();
    case 5: {
        const auto stack = version.stack();
        if (stack && stack->isImplicit())
            return {};
        return QString::asprintf("%.0f%%", version.weight() * 100);
    }
    case 6:
        return version.imageType();
    case 7:
        return version.exposureDate().isValid() ? astronomy::stringFromDateValue(version.exposureDate())
                                                : QString();
    case 8:
        return measured(version.exposureDuration(), DurationFormatter());
    case 9:
        return QStringLiteral("%1 x %2").arg(version.binningWidth()).arg(version.binningHeight());
    case 10:
        return QStringLiteral("%1 x %2").arg(version.canvasWidth()).arg(version.canvasHeight());
    case 11:
        return version.filterName();
    case 13:
        return measured(version.temperature(), TemperatureFormatter());
    case 20:
    case 21: {
        LengthFormatter formatter;
        formatter.setUnit(QStringLiteral("mm"));
        return measured(type == 20 ? version.focalLength() : version.apertureDiameter(),
                        std::move(formatter));
    }
    case 36:
        return version.objectName();
    default:
        return {};
    }
}

// A white silhouette of the badge in its square.
void drawBadge(QPainter& painter, const BadgeImage& badge, const QRect& square) {
    painter.drawImage(square, badge.image(square.size(), Qt::white));
}

} // namespace

QString imageSubtitle(const MOVersion& version, const QStringList& columnIdentifiers) {
    QStringList pieces;
    for (const QString& identifier : columnIdentifiers)
        if (QString piece = subtitlePiece(version, columnType(identifier)); !piece.isEmpty())
            pieces << piece;
    return pieces.join(QStringLiteral("; "));
}

void drawBadges(QImage& overlay, const BadgeList& badges) {
    if (badges.empty())
        return;
    QPainter painter(&overlay);
    const int perRow = badgesPerRow(overlay.width());
    for (int i = 0; i < int(badges.size()); ++i)
        if (badges[i])
            drawBadge(painter, *badges[i], badgeRect(i, perRow, overlay.size()));
}

namespace {
// The font of the stack's size.
QFont stackSizeFont() {
    QFont font = QApplication::font();
    font.setPointSizeF(std::max(6.0, font.pointSizeF() - 2));
    return font;
}
} // namespace

OverlayInputs overlayInputs(const MOVersion& version, BadgeList modelBadges) {
    OverlayInputs inputs;
    inputs.badges = std::move(modelBadges);
    if (version.isStackMasterVersion()) {
        const auto stack = static_cast<const MOStackVersion&>(version).versionStack();
        inputs.stackSize = stack ? qsizetype(stack->versions().size()) : 0;
        inputs.font = stackSizeFont();
    }
    inputs.label = version.colorLabel();
    return inputs;
}

QImage drawOverlay(QSize size, const MOVersion& version, const BadgeList& badges) {
    QImage overlay(size, QImage::Format_ARGB32_Premultiplied);
    overlay.fill(Qt::transparent);
    {
        QPainter painter(&overlay);
        if (version.isStackMasterVersion()) {
            drawBadge(painter, badges::stackBadgeImage(), QRect(0, 0, BadgeSize, BadgeSize));
            const auto stack = static_cast<const MOStackVersion&>(version).versionStack();
            const auto count = stack ? stack->versions().size() : 0;
            painter.setFont(stackSizeFont());
            painter.setPen(Qt::white);
            painter.drawText(QRect(BadgeSize + 2, 0, size.width() - BadgeSize - 2, BadgeSize),
                             Qt::AlignLeft | Qt::AlignVCenter, QString::number(count));
        }
        if (const int label = version.colorLabel(); label > 0)
            painter.drawImage(QPoint(size.width() - 18, 0), colorlabels::imageForLabel(label, true));
    }
    drawBadges(overlay, badges);
    return overlay;
}

QImage blitReady(QImage picture) {
    if (picture.isNull())
        return picture;
    const QImage::Format format =
        picture.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    return picture.format() == format ? picture : picture.convertToFormat(format);
}

void drawFramePiece(QPainter& painter, FramePiece piece, const QRectF& cell, const QColor& color) {
    QPainterPath path;
    switch (piece) {
    case FramePiece::Shadow:
        path.addRoundedRect(cell.translated(0, 2), 4, 4);
        painter.fillPath(path, color);
        return;
    case FramePiece::Fill:
        path.addRoundedRect(cell.adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
        painter.fillPath(path, color);
        return;
    case FramePiece::Border:
        path.addRoundedRect(cell.adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
        painter.strokePath(path, QPen(color, 3));
        return;
    }
}

QImage framePicture(FramePiece piece, QSize cell, const QColor& color, int scale) {
    scale = std::max(1, scale);
    QImage picture((cell + QSize(0, 2)) * scale, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(scale);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    drawFramePiece(painter, piece, QRectF(QPointF(0, 0), QSizeF(cell)), color);
    return picture;
}

int pixelAlignedScale(const QPainter& painter) {
    if (painter.opacity() != 1.0 || painter.compositionMode() != QPainter::CompositionMode_SourceOver)
        return 0;
    const QTransform device = painter.deviceTransform();
    if (device.type() > QTransform::TxScale || device.m11() != device.m22())
        return 0;
    const qreal scale = device.m11();
    if (scale != 1.0 && scale != 2.0)
        return 0;
    if (device.dx() != std::round(device.dx()) || device.dy() != std::round(device.dy()))
        return 0;
    return int(scale);
}

} // namespace gridcell

// ---- The cache ----

ThumbnailCache::ThumbnailCache() {
    m_cache.setName(QStringLiteral("BrowserCollectionViewItem"));
    m_cache.setCountLimit(CountLimit);
}

ThumbnailCache& ThumbnailCache::shared() {
    static ThumbnailCache cache;
    return cache;
}

std::shared_ptr<const ThumbnailCacheEntry> ThumbnailCache::entry(const QString& uuid) {
    return m_cache.objectForKey(uuid);
}

void ThumbnailCache::setEntry(const QString& uuid, ThumbnailCacheEntry entry) {
    m_cache.setObject(std::make_shared<const ThumbnailCacheEntry>(std::move(entry)), uuid);
}

void ThumbnailCache::remove(const QString& uuid) {
    m_cache.removeObjectForKey(uuid);
    ++m_removals[uuid];
}

std::uint64_t ThumbnailCache::generation(const QString& uuid) const {
    return (m_clears << 32) + m_removals.value(uuid);
}

void ThumbnailCache::clearOverlays() {
    for (const QString& uuid : m_cache.keys())
        clearOverlay(uuid);
}

void ThumbnailCache::clearOverlay(const QString& uuid) {
    if (const auto old = m_cache.objectForKey(uuid);
        old && !old->overlay.isNull() && (!old->unsure || old->extended)) {
        ThumbnailCacheEntry entry = *old;
        entry.unsure = true;
        entry.extended = false;
        setEntry(uuid, std::move(entry));
    }
}

void ThumbnailCache::clear() {
    m_cache.removeAllObjects();
    m_removals.clear();
    ++m_clears;
}

qsizetype ThumbnailCache::count() const {
    return qsizetype(m_cache.count());
}

// ---- The delegate ----

namespace {

VersionListModel* versionModel(const QModelIndex& index) {
    const QAbstractItemModel* model = index.model();
    while (const auto* proxy = qobject_cast<const QAbstractProxyModel*>(model))
        model = proxy->sourceModel();
    return qobject_cast<VersionListModel*>(const_cast<QAbstractItemModel*>(model));
}

// Where the overlay and the thumbnail sit in a cell's frame: centred in its image area.
QRect imageRect(const QRect& cell, QSize overlay) {
    const QRect area = gridcell::imageAreaOfFrame(cell);
    return QRect(cell.left() + (cell.width() - overlay.width()) / 2,
                 area.top() + std::max(0, (area.height() - overlay.height()) / 2), overlay.width(),
                 overlay.height());
}

QRect titleRect(const QRect& cell) {
    return gridcell::titleRectOfFrame(cell);
}

} // namespace

BrowserCollectionViewItem::BrowserCollectionViewItem(BrowserController* browser, QAbstractItemView* view)
    : QStyledItemDelegate(view), m_browser(browser), m_view(view) {}

BrowserCollectionViewItem::~BrowserCollectionViewItem() {
    *m_alive = false;
}

std::shared_ptr<const ThumbnailCacheEntry>
BrowserCollectionViewItem::prepare(const std::shared_ptr<MOVersion>& version) {
    if (!version)
        return nullptr;
    auto& cache = ThumbnailCache::shared();
    const QString uuid = version->uuid();
    auto entry = cache.entry(uuid);
    if (!entry || entry->thumbnail.isNull()) {
        if (m_source && !m_pendingThumbnails.contains(uuid)) {
            m_pendingThumbnails.insert(uuid);
            std::weak_ptr<bool> alive = m_alive;
            const std::uint64_t generation = cache.generation(uuid);
            m_source->requestThumbnail(version, [this, alive, uuid, generation](QImage image) {
                if (alive.lock())
                    thumbnailArrived(uuid, image, generation);
            });
        }
        return nullptr;
    }
    std::optional<BadgeList> quick;
    if (!entry->overlay.isNull() && entry->cellSize == m_cellSize) {
        if (!entry->unsure) {
            // Full badges that came for another size (or not at all yet) are asked again.
            if (!entry->extended && m_browser && !m_pendingBadges.contains(uuid))
                requestBadges(version, m_browser->badges(version));
            return entry;
        }
        // After a reload: the overlay is kept when it would be drawn the same; the late badges
        // are asked again either way.
        quick = m_browser ? m_browser->badges(version) : BadgeList();
        if (gridcell::overlayInputs(*version, *quick) == entry->drawnFrom) {
            ThumbnailCacheEntry kept = *entry;
            kept.unsure = false;
            cache.setEntry(uuid, std::move(kept));
            requestBadges(version, std::move(*quick));
            return cache.entry(uuid);
        }
    }
    // A new size, or badges to draw again: the scaled thumbnail and the overlay with the model's
    // badges and the late ones last told now, the late ones asked again.
    ThumbnailCacheEntry next;
    next.thumbnail = entry->thumbnail;
    next.cellSize = m_cellSize;
    next.lateBadges = entry->lateBadges;
    const QSize overlay = gridcell::overlaySize(m_cellSize, entry->thumbnail.size());
    next.scaled = entry->cellSize == m_cellSize && !entry->scaled.isNull()
                      ? entry->scaled
                      : gridcell::blitReady(entry->thumbnail.scaled(overlay, Qt::IgnoreAspectRatio,
                                                                    Qt::SmoothTransformation));
    if (!quick)
        quick = m_browser ? m_browser->badges(version) : BadgeList();
    BadgeList drawn = *quick;
    drawn.insert(drawn.end(), next.lateBadges.begin(), next.lateBadges.end());
    next.overlay = gridcell::drawOverlay(overlay, *version, drawn);
    next.drawnFrom = gridcell::overlayInputs(*version, *quick);
    cache.setEntry(uuid, std::move(next));
    requestBadges(version, std::move(*quick));
    return cache.entry(uuid);
}

void BrowserCollectionViewItem::requestBadges(const std::shared_ptr<MOVersion>& version, BadgeList quick) {
    const QString uuid = version->uuid();
    if (!m_browser || m_pendingBadges.contains(uuid))
        return;
    m_pendingBadges.insert(uuid);
    std::weak_ptr<bool> alive = m_alive;
    const QSize cellSize = m_cellSize;
    const std::size_t quickCount = quick.size();
    m_browser->extendBadges(std::move(quick), version,
                            [this, alive, uuid, cellSize, quickCount](BadgeList badges) {
                                if (alive.lock())
                                    badgesArrived(uuid, badges, quickCount, cellSize);
                            });
}

void BrowserCollectionViewItem::thumbnailArrived(const QString& uuid, const QImage& image,
                                                 std::uint64_t generation) {
    ThumbnailCacheEntry entry;
    entry.thumbnail = image.isNull() || image.width() <= 0 || image.height() <= 0
                          ? QImage(QSize(256, 256), QImage::Format_RGB32)
                          : image;
    if (image.isNull()) {
        entry.thumbnail.fill(Qt::darkGray);
        entry.thumbnail.setText(QStringLiteral("placeholder"), QStringLiteral("1"));
    }
    // The picture is scaled for the cells on a queue: the main thread only draws it. The cell
    // keeps its placeholder until then (a zoom meanwhile scales it again when drawn).
    entry.cellSize = m_cellSize;
    const QSize overlay = gridcell::overlaySize(m_cellSize, entry.thumbnail.size());
    std::weak_ptr<bool> alive = m_alive;
    dispatch::Queue::global(dispatch::QoS::UserInitiated)
        ->async([this, alive, uuid, overlay, generation, entry = std::move(entry)]() mutable {
            entry.scaled = gridcell::blitReady(
                entry.thumbnail.scaled(overlay, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            dispatch::Queue::main()->async(
                [this, alive, uuid, generation, entry = std::move(entry)]() mutable {
                    if (!alive.lock())
                        return;
                    m_pendingThumbnails.remove(uuid);
                    // A picture read before the entry was dropped (a render finished, the thumbnail was
                    // updated) is out of date: the cell asks again instead of keeping it for good.
                    if (ThumbnailCache::shared().generation(uuid) == generation)
                        ThumbnailCache::shared().setEntry(uuid, std::move(entry));
                    emit cellChanged(uuid);
                });
        });
}

void BrowserCollectionViewItem::badgesArrived(const QString& uuid, const BadgeList& badges,
                                              std::size_t quickCount, QSize cellSize) {
    m_pendingBadges.remove(uuid);
    auto& cache = ThumbnailCache::shared();
    const auto entry = cache.entry(uuid);
    if (!entry || entry->extended)
        return;
    // Drawn again at another size, or dropped, meanwhile: the cell asks again when drawn.
    if (entry->overlay.isNull() || entry->cellSize != cellSize) {
        if (m_browser && m_browser->versionModel()->contains(uuid))
            emit cellChanged(uuid);
        return;
    }
    ThumbnailCacheEntry next = *entry;
    next.extended = true;
    BadgeList late(badges.begin() + std::ptrdiff_t(std::min(quickCount, badges.size())), badges.end());
    // The overlay was drawn with the late badges last told: the same ones need no new drawing.
    const bool redraw = late != entry->lateBadges;
    if (redraw) {
        if (entry->lateBadges.empty()) {
            // None drawn: the new ones go over the overlay.
            next.overlay = next.overlay.copy();
            gridcell::drawBadges(next.overlay, badges);
        } else {
            // Others drawn: the overlay is drawn again from the start when the cell shows.
            next.overlay = QImage();
            next.extended = false;
        }
        next.lateBadges = std::move(late);
    }
    cache.setEntry(uuid, std::move(next));
    // Only a cell that still shows the version is drawn again.
    if (redraw && m_browser && m_browser->versionModel()->contains(uuid))
        emit cellChanged(uuid);
}

void BrowserCollectionViewItem::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const {
    const VersionListModel* model = versionModel(index);
    const auto version = model ? model->version(index.row()) : nullptr;
    if (!version)
        return;
    // The part of the device the paint exposes (device pixels; empty: all). A cell outside it draws
    // nothing; a cell of an exposed region of several rectangles is clipped to itself, so that it
    // mostly meets one rectangle: under a clip of several, the raster engine draws even a plain
    // picture span by span (and hands large batches to its thread pool) instead of copying it.
    const QPaintEngine* engine = painter->paintEngine();
    const QRegion exposed = engine ? engine->systemClip() : QRegion();
    if (!exposed.isEmpty()) {
        // Where the cell does not land on whole device pixels (a fractional ratio), its rounded
        // rectangle gets a pixel of margin.
        const int margin = gridcell::pixelAlignedScale(*painter) > 0 ? 0 : 1;
        if (!exposed.intersects(
                painter->deviceTransform().mapRect(option.rect).adjusted(-margin, -margin, margin, margin)))
            return;
    }
    painter->save();
    if (exposed.rectCount() > 1)
        painter->setClipRect(option.rect, Qt::IntersectClip);
    painter->setRenderHint(QPainter::Antialiasing);
    // A widget's painter smooths pictures, which also makes the raster engine draw a picture that
    // lands pixel on pixel span by span instead of copying it: off where every picture of the cell
    // lands so (where the device has more pixels a point, the thumbnail is still smoothed).
    if (gridcell::pixelAlignedScale(*painter) == 1)
        painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    const QRect cell = gridcell::frameOfCell(option.rect);
    const bool selected = option.state & QStyle::State_Selected;
    const bool dropTarget = index.row() == m_dropTargetRow;
    const QColor accent = option.palette.color(QPalette::Active, QPalette::Highlight);
    if (version->uuid() == m_focusedUuid)
        drawFrame(*painter, gridcell::FramePiece::Shadow, cell, QColor(0, 0, 0, 51));
    if (selected || dropTarget) {
        QColor fill = accent;
        fill.setAlphaF(selected && !dropTarget ? 0.25f : 0.1f);
        if (selected)
            drawFrame(*painter, gridcell::FramePiece::Fill, cell, fill);
        if (!(selected && dropTarget))
            drawFrame(*painter, gridcell::FramePiece::Border, cell, accent);
    }

    // The thumbnail with its overlay, or a placeholder of the canvas proportions.
    const auto entry = const_cast<BrowserCollectionViewItem*>(this)->prepare(version);
    QRect image;
    if (entry) {
        image = imageRect(cell, entry->overlay.size());
        painter->drawImage(image, entry->scaled);
        painter->drawImage(image, entry->overlay);
    } else {
        const QSize canvas(version->canvasWidth(), version->canvasHeight());
        image = imageRect(cell, gridcell::overlaySize(m_cellSize, canvas));
        // Two fills, not a stroked frame: a stroke goes through the antialiased path rasterizer,
        // which for a screenful of placeholders is most of the first paint.
        painter->fillRect(image, Qt::black);
        painter->fillRect(image.adjusted(1, 1, -1, -1), QColor(64, 64, 64));
    }
    if (index.data(VersionListModel::ProgressRole).toBool()) {
        const int d = std::min(24, std::min(image.width(), image.height()) / 2);
        const QRect ring(image.center() - QPoint(d / 2, d / 2), QSize(d, d));
        painter->setPen(QPen(QColor(255, 255, 255, 220), 3, Qt::SolidLine, Qt::RoundCap));
        painter->drawArc(ring, (90 - m_busyPhase * 360 / BusySteps) * 16, -270 * 16);
    }

    // Title and subtitle.
    QFont font = option.font;
    const QColor text = option.palette.color(QPalette::Text);
    painter->setPen(text);
    painter->setFont(font);
    const QRect title = titleRect(cell);
    if (font != m_elidedFont) {
        m_elided.clear();
        m_elidedFont = font;
    }
    painter->drawText(title, Qt::AlignHCenter | Qt::AlignVCenter,
                      elided(gridcell::imageTitle(*version), font, false, title.width()));
    font.setPointSizeF(std::max(6.0, font.pointSizeF() - 1.5));
    painter->setFont(font);
    QColor dim = text;
    dim.setAlphaF(0.6f);
    painter->setPen(dim);
    const QRect subtitle = title.translated(0, gridcell::TitleHeight);
    painter->drawText(
        subtitle, Qt::AlignHCenter | Qt::AlignVCenter,
        elided(gridcell::imageSubtitle(*version, m_subtitleColumns), font, true, subtitle.width()));
    painter->restore();
}

QString BrowserCollectionViewItem::elided(const QString& text, const QFont& font, bool subtitle,
                                          int width) const {
    const ElidedKey key{text, width, subtitle};
    if (const auto found = m_elided.constFind(key); found != m_elided.cend())
        return *found;
    if (m_elided.size() >= 4096)
        m_elided.clear();
    // One line, as the list shows it; a title loses its middle, a subtitle its end.
    QString result = QFontMetrics(font).elidedText(foundation::singleLineText(text),
                                                   subtitle ? Qt::ElideRight : Qt::ElideMiddle, width);
    m_elided.insert(key, result);
    return result;
}

void BrowserCollectionViewItem::drawFrame(QPainter& painter, gridcell::FramePiece piece, const QRect& cell,
                                          const QColor& color) const {
    const int scale = gridcell::pixelAlignedScale(painter);
    if (scale == 0) {
        gridcell::drawFramePiece(painter, piece, QRectF(cell), color);
        return;
    }
    const FrameKey key{cell.size(), quint64(color.rgba64()), piece, scale};
    auto found = m_framePictures.constFind(key);
    if (found == m_framePictures.cend()) {
        // Cell sizes change with the zoom: the pictures of sizes no longer shown go at times.
        if (m_framePictures.size() >= 32)
            m_framePictures.clear();
        found = m_framePictures.insert(key, gridcell::framePicture(piece, cell.size(), color, scale));
    }
    // Drawn pixel on pixel: unsmoothed, it is copied.
    const bool smooth = painter.testRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(cell.topLeft(), *found);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
}

QSize BrowserCollectionViewItem::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return m_cellSize;
}

QWidget* BrowserCollectionViewItem::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                                 const QModelIndex&) const {
    auto* editor = new QLineEdit(parent);
    editor->setObjectName(QStringLiteral("titleTextField"));
    editor->setAlignment(Qt::AlignCenter);
    return editor;
}

void BrowserCollectionViewItem::setEditorData(QWidget* editor, const QModelIndex& index) const {
    const VersionListModel* model = versionModel(index);
    const auto version = model ? model->version(index.row()) : nullptr;
    if (auto* line = qobject_cast<QLineEdit*>(editor); line && version)
        line->setText(gridcell::imageTitle(*version));
}

void BrowserCollectionViewItem::setModelData(QWidget* editor, QAbstractItemModel*,
                                             const QModelIndex& index) const {
    const VersionListModel* model = versionModel(index);
    const auto version = model ? model->version(index.row()) : nullptr;
    if (auto* line = qobject_cast<QLineEdit*>(editor); line && version && m_browser)
        renameVersion(*m_browser, version->uuid(), line->text());
}

void BrowserCollectionViewItem::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                     const QModelIndex&) const {
    editor->setGeometry(titleRect(gridcell::frameOfCell(option.rect)).adjusted(0, -3, 0, 3));
}

QRect BrowserCollectionViewItem::imageRectOfCell(const QRect& cell, QSize overlay) {
    return imageRect(gridcell::frameOfCell(cell), overlay);
}

QRect BrowserCollectionViewItem::titleRectOfCell(const QRect& cell) {
    return titleRect(gridcell::frameOfCell(cell));
}

// ---- Renaming ----

bool isTitleEditable(const MOVersion& version, bool libraryLocked) {
    return !libraryLocked && version.isEditableVersion();
}

RenameResult renameVersion(BrowserController& browser, const QString& uuid, const QString& text) {
    const auto document = browser.document();
    const auto context = document ? document->managedObjectContext() : nullptr;
    const auto version = context ? MOVersion::versionWithUUID(uuid, context) : nullptr;
    if (!version)
        return RenameResult::Refused;
    if (text == version->name() || (version->name().isNull() && text == gridcell::imageTitle(*version)))
        return RenameResult::Unchanged;
    if (text.trimmed().isEmpty()) {
        QApplication::beep();
        return RenameResult::Refused;
    }
    if (!isTitleEditable(*version, document->isLocked()))
        return RenameResult::Refused;
    version->setName(text);
    document->versionsWillUpdate(&browser, {version}, nullptr);
    return RenameResult::Renamed;
}

} // namespace nl::browser
