// The grid and strip: the cell's geometry and texts, its cache and late badges, renaming from
// the title, and the controller's selection mirror and zoom.

#include "BrowserTestSupport.h"
#include "browser/BrowserCollectionViewItem.h"
#include "browser/ImageBrowserController.h"
#include "browser/VersionDragModel.h"
#include "browser/VersionListModel.h"
#include "browser/commands/FolderCommands.h"
#include "document/DocumentNotifications.h"
#include "model/MOStack.h"
#include "model/NoteManager.h"
#include "platform/UndoManager.h"
#include "widgets/Badges.h"
#include "widgets/WindowController.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

namespace nl::browser::test {
namespace {

namespace n = document::notifications;
using namespace gridcell;

// Thumbnails of a fixed size, delivered on the next turn of the main queue; counts the reads.
class FixedThumbnails : public ThumbnailSource {
public:
    explicit FixedThumbnails(QSize size) : m_size(size) {}
    void requestThumbnail(const std::shared_ptr<MOVersion>&, std::function<void(QImage)> deliver) override {
        ++reads;
        QImage image(m_size, QImage::Format_RGB32);
        image.fill(Qt::darkBlue);
        QTimer::singleShot(0, [deliver = std::move(deliver), image] { deliver(image); });
    }
    int reads = 0;

private:
    QSize m_size;
};

TEST(BrowserCollectionViewItemTest, OverlaySizesAndBadgeSquares) {
    struct SizeCase {
        const char* what;
        QSize cell;
        QSize thumbnail;
        QSize overlay;
    };
    const SizeCase sizes[] = {
        {"landscape in the default cell", {128, 156}, {256, 171}, {116, 77}},
        {"portrait limited by the height", {128, 156}, {171, 256}, {75, 113}},
        {"a tiny thumbnail still gets 48 by 48", {64, 92}, {256, 16}, {52, 48}},
        {"a cell with no room", {20, 20}, {256, 256}, {48, 48}},
        {"a 0 by 0 thumbnail takes the placeholder size", {128, 156}, {0, 0}, {113, 113}},
    };
    for (const SizeCase& c : sizes)
        EXPECT_EQ(overlaySize(c.cell, c.thumbnail), c.overlay) << c.what;

    // Whatever its shape, a thumbnail stays inside its cell's frame and clear of the title and
    // subtitle, in every grid zoom and in the strip.
    const QSize cells[] = {{64, 92}, {100, 128}, {128, 156}, {201, 229}, {256, 284}, {112, 140}};
    const QSize thumbnails[] = {{256, 171}, {256, 256}, {171, 256}, {16, 256}, {256, 16}, {0, 0}};
    for (const QSize& size : cells)
        for (const QSize& thumbnail : thumbnails) {
            SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height() << " cell, "
                                            << thumbnail.width() << "x" << thumbnail.height());
            const QRect cell(QPoint(30, 500), size);
            const QRect image =
                BrowserCollectionViewItem::imageRectOfCell(cell, overlaySize(size, thumbnail));
            const QRect title = BrowserCollectionViewItem::titleRectOfCell(cell);
            const QRect subtitle = title.translated(0, TitleHeight);
            EXPECT_FALSE(image.intersects(title)) << "title";
            EXPECT_FALSE(image.intersects(subtitle)) << "subtitle";
            EXPECT_LT(image.bottom(), title.top() - 1) << "a gap above the title";
            EXPECT_TRUE(cell.adjusted(2, 2, -2, -2).contains(image)) << "inside the frame";
        }

    struct BadgeCase {
        int index;
        int perRow;
        QRect square;
    };
    const QSize overlay(120, 80);
    const BadgeCase badges[] = {
        {0, 7, {104, 64, 16, 16}}, // bottom-right corner
        {1, 7, {88, 64, 16, 16}},  // to its left
        {6, 7, {8, 64, 16, 16}},   // last of the row
        {7, 7, {104, 48, 16, 16}}, // a new row above, from the right
        {2, 0, {104, 32, 16, 16}}, // at least one per row
    };
    for (const BadgeCase& c : badges)
        EXPECT_EQ(badgeRect(c.index, c.perRow, overlay), c.square) << c.index << " of " << c.perRow;
    EXPECT_EQ(badgesPerRow(120), 7);
    EXPECT_EQ(badgesPerRow(10), 1);

    // Drawn: a white badge in the bottom-right square, nothing elsewhere.
    QImage image(overlay, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    drawBadges(image, {&badges::lockBadgeImage()});
    int white = 0;
    int outside = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 0)
                continue;
            if (QRect(104, 64, 16, 16).contains(x, y))
                white += c.alpha() > 200 && c.red() > 240 && c.green() > 240 && c.blue() > 240;
            else
                ++outside;
        }
    EXPECT_GT(white, 10);
    EXPECT_EQ(outside, 0);
}

// A background of every shade and opacity, so that any difference in a blend's rounding shows.
QImage speckled(QSize size, QImage::Format format, int scale) {
    QImage image(size * scale, format);
    image.setDevicePixelRatio(scale);
    quint32 state = 2463534242u;
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int alpha = format == QImage::Format_RGB32 ? 255 : int(state >> 24);
            line[x] = qPremultiply(
                qRgba(int(state & 0xff), int((state >> 8) & 0xff), int((state >> 16) & 0xff), alpha));
        }
    }
    return image;
}

TEST(BrowserCollectionViewItemTest, FramePicturesGiveThePixelsOfTheFrameDrawnInPlace) {
    struct Device {
        QImage::Format format;
        int scale;
        QRect cell;
    };
    const Device devices[] = {
        {QImage::Format_RGB32, 1, {0, 0, 124, 152}},
        {QImage::Format_RGB32, 1, {37, 11, 57, 85}},
        {QImage::Format_ARGB32_Premultiplied, 1, {5, 3, 124, 152}},
        {QImage::Format_RGB32, 2, {9, 4, 124, 152}},
    };
    using Piece = std::pair<FramePiece, QColor>;
    const QColor accent(48, 140, 198);
    const QColor translucent(200, 80, 20, 180);
    const std::vector<std::vector<Piece>> frames = {
        {{FramePiece::Shadow, QColor(0, 0, 0, 51)}},
        {{FramePiece::Fill, QColor(48, 140, 198, 64)}, {FramePiece::Border, accent}},
        {{FramePiece::Border, accent}},
        {{FramePiece::Fill, QColor(48, 140, 198, 26)}},
        {{FramePiece::Shadow, QColor(0, 0, 0, 51)},
         {FramePiece::Fill, QColor(200, 80, 20, 45)},
         {FramePiece::Border, translucent}},
    };
    for (const Device& d : devices)
        for (std::size_t f = 0; f < frames.size(); ++f) {
            SCOPED_TRACE(::testing::Message()
                         << "format " << int(d.format) << " scale " << d.scale << " cell " << d.cell.x()
                         << "," << d.cell.y() << " frame " << f);
            const QSize size(d.cell.right() + 8, d.cell.bottom() + 8);
            QImage inPlace = speckled(size, d.format, d.scale);
            QImage pictured = inPlace;
            {
                QPainter painter(&inPlace);
                painter.setRenderHint(QPainter::Antialiasing);
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                for (const auto& [piece, color] : frames[f])
                    drawFramePiece(painter, piece, QRectF(d.cell), color);
            }
            {
                QPainter painter(&pictured);
                painter.setRenderHint(QPainter::Antialiasing);
                ASSERT_EQ(pixelAlignedScale(painter), d.scale);
                for (const auto& [piece, color] : frames[f])
                    painter.drawImage(d.cell.topLeft(), framePicture(piece, d.cell.size(), color, d.scale));
            }
            ASSERT_NE(inPlace, speckled(size, d.format, d.scale)); // the frame drew something
            EXPECT_EQ(inPlace, pictured);
        }

    // The cell's thumbnail and overlay drawn pixel on pixel unsmoothed (copied) give the pixels
    // they give smoothed (drawn span by span).
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied})
        for (const QImage::Format picture : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
            QImage smoothed = speckled({140, 120}, format, 1);
            QImage copied = smoothed;
            const QImage thumbnail = speckled({120, 80}, picture, 1);
            for (QImage* device : {&smoothed, &copied}) {
                QPainter painter(device);
                painter.setRenderHint(QPainter::SmoothPixmapTransform, device == &smoothed);
                painter.drawImage(QRect(QPoint(9, 17), thumbnail.size()), thumbnail);
            }
            EXPECT_EQ(smoothed, copied) << int(format) << " " << int(picture);
        }
}

TEST(BrowserCollectionViewItemTest, PicturesLandPixelOnPixelOnlyForWholeOffsetsAndScales) {
    struct Case {
        const char* what;
        std::function<void(QPainter&)> setUp;
        int scale;
    };
    const Case cases[] = {
        {"untransformed", [](QPainter&) {}, 1},
        {"moved by whole points", [](QPainter& p) { p.translate(7, -3); }, 1},
        {"moved by half a point", [](QPainter& p) { p.translate(0.5, 0); }, 0},
        {"twice the pixels", [](QPainter& p) { p.scale(2, 2); }, 2},
        {"twice the pixels moved by whole points", [](QPainter& p) { p.scale(2, 2), p.translate(3, 1); }, 2},
        {"one and a half times", [](QPainter& p) { p.scale(1.5, 1.5); }, 0},
        {"three times", [](QPainter& p) { p.scale(3, 3); }, 0},
        {"stretched", [](QPainter& p) { p.scale(2, 1); }, 0},
        {"rotated", [](QPainter& p) { p.rotate(90); }, 0},
        {"half opaque", [](QPainter& p) { p.setOpacity(0.5); }, 0},
        {"another composition", [](QPainter& p) { p.setCompositionMode(QPainter::CompositionMode_Source); },
         0},
    };
    for (const Case& c : cases) {
        QImage device(32, 32, QImage::Format_RGB32);
        QPainter painter(&device);
        c.setUp(painter);
        EXPECT_EQ(pixelAlignedScale(painter), c.scale) << c.what;
    }
}

TEST(BrowserCollectionViewItemTest, PicturesAreKeptInFormatsBlittedAsTheyAre) {
    struct Case {
        const char* what;
        QImage::Format given;
        bool alpha;
        QImage::Format kept;
    };
    const Case cases[] = {
        {"opaque", QImage::Format_RGB32, false, QImage::Format_RGB32},
        {"premultiplied", QImage::Format_ARGB32_Premultiplied, true, QImage::Format_ARGB32_Premultiplied},
        {"straight alpha", QImage::Format_ARGB32, true, QImage::Format_ARGB32_Premultiplied},
        {"24-bit", QImage::Format_RGB888, false, QImage::Format_RGB32},
        {"grey", QImage::Format_Grayscale8, false, QImage::Format_RGB32},
        {"16-bit grey", QImage::Format_Grayscale16, false, QImage::Format_RGB32},
        {"byte order with alpha", QImage::Format_RGBA8888, true, QImage::Format_ARGB32_Premultiplied},
    };
    for (const Case& c : cases) {
        QImage given(5, 3, c.given);
        given.fill(c.alpha ? QColor(200, 100, 50, 128) : QColor(90, 90, 90));
        const QImage kept = blitReady(given);
        EXPECT_EQ(kept.format(), c.kept) << c.what;
        EXPECT_EQ(kept.size(), given.size()) << c.what;
        // The same colour (premultiplied, straight alpha's colour is kept within 1 in 255).
        const QColor was = given.pixelColor(4, 2);
        const QColor is = kept.pixelColor(4, 2);
        EXPECT_LE(std::max({std::abs(is.red() - was.red()), std::abs(is.green() - was.green()),
                            std::abs(is.blue() - was.blue()), std::abs(is.alpha() - was.alpha())}),
                  1)
            << c.what;
    }
    EXPECT_TRUE(blitReady(QImage()).isNull());
}

class BrowserGridTest : public BrowserFixture {
public:
    void SetUp() override {
        BrowserFixture::SetUp();
        album = build().album(QStringLiteral("Orion"));
        grid = browser->imageBrowserController();
        ASSERT_TRUE(grid);
        grid->setThumbnailSource(thumbnails);
        ThumbnailCache::shared().clear();
    }
    std::vector<std::shared_ptr<MOVersion>> loose(int count) {
        std::vector<std::shared_ptr<MOVersion>> made;
        for (int i = 0; i < count; ++i)
            made.push_back(named(QStringLiteral("M42 %1").arg(i + 1), album->implicitStack(),
                                 QStringLiteral("Light"), i));
        // The centre pane leaves the empty-library view for the gallery, as after an import.
        document->post(document::events::DidUpdateFolder{QString()}, nullptr);
        drain();
        return made;
    }
    void select(const VersionSet& versions) {
        document->post(document::events::WillSelectVersions{document::versionUUIDs(versions)}, nullptr);
        drain();
    }
    // The version's cell, prepared with a thumbnail ready in the cache, as a shown cell is.
    ::testing::AssertionResult prepareWithThumbnail(const std::shared_ptr<MOVersion>& version) {
        ThumbnailCacheEntry ready;
        ready.thumbnail = QImage(QSize(256, 171), QImage::Format_RGB32);
        ready.thumbnail.fill(Qt::darkBlue);
        ThumbnailCache::shared().setEntry(version->uuid(), ready);
        const bool prepared = document::test::runUntil([&] {
            grid->itemDelegate()->prepare(version);
            const auto done = ThumbnailCache::shared().entry(version->uuid());
            return done && done->extended;
        });
        drain();
        return prepared ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "not prepared";
    }
    // The first row's cell as the delegate paints it in the font, into a picture of the width.
    QImage paintCell(BrowserCollectionViewItem& delegate, const QFont& font, int width) {
        QImage image(QSize(width, grid->itemDelegate()->cellSize().height()), QImage::Format_RGB32);
        image.fill(Qt::gray); // the palette's text shows on it
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.font = font;
        option.palette = grid->collectionView()->palette();
        delegate.paint(&painter, option, grid->model()->index(0, 0));
        return image;
    }
    std::vector<int> selectedRows() const {
        std::vector<int> rows;
        for (const QModelIndex& index : grid->collectionView()->selectionModel()->selectedIndexes())
            rows.push_back(index.row());
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    std::vector<document::Notification> fromGrid(const BusRecorder& bus) const {
        auto all = bus.named(n::WillSelectVersionsNotification);
        std::erase_if(all, [this](const auto& x) { return x.object != grid; });
        return all;
    }
    std::shared_ptr<FixedThumbnails> thumbnails = std::make_shared<FixedThumbnails>(QSize(256, 171));
    std::shared_ptr<MOAlbum> album;
    ImageBrowserController* grid = nullptr;
};

TEST_F(BrowserGridTest, SubtitlesAndTitles) {
    auto version = named(QStringLiteral("M42"), album->implicitStack());
    version->setRating(3);
    version->setExposureDuration(-999);
    version->setBinningWidth(2);
    version->setBinningHeight(2);
    version->setFilterName(QStringLiteral("Ha"));
    version->setWeight(0.5);
    struct Case {
        const char* what;
        QStringList columns;
        QString subtitle;
    };
    const Case cases[] = {
        {"nothing to show", {QStringLiteral("exposureDuration"), QStringLiteral("name")}, QString()},
        {"three stars", {QStringLiteral("rating")}, QStringLiteral("★★★")},
        {"pieces joined, empty ones left out",
         {QStringLiteral("binning"), QStringLiteral("exposureDuration"), QStringLiteral("filterName")},
         QStringLiteral("2 x 2; Ha")},
        {"no weight in the album's loose versions", {QStringLiteral("weight")}, QString()},
        {"the date in UTC", {QStringLiteral("exposureDate")}, QStringLiteral("2023-11-14 22:13:20")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(imageSubtitle(*version, c.columns), c.subtitle) << c.what;
    auto member = build().explicitStack(album, 1)->versions().front();
    member->setWeight(0.5);
    EXPECT_EQ(imageSubtitle(*member, {QStringLiteral("weight")}), QStringLiteral("50%"));
    EXPECT_EQ(ratingStars(9), QStringLiteral("★★★★★"));
    EXPECT_EQ(ratingStars(-2), QString());

    version->setName(QString());
    EXPECT_EQ(imageTitle(*version), QStringLiteral("Untitled Object"));
}

TEST_F(BrowserGridTest, RenamingFromTheTitle) {
    auto version = named(QStringLiteral("M42"), album->implicitStack());
    const QString uuid = version->uuid();
    BusRecorder bus;
    struct Case {
        const char* what;
        QString text;
        RenameResult result;
        QString name;
    };
    const Case cases[] = {
        {"the same text", QStringLiteral("M42"), RenameResult::Unchanged, QStringLiteral("M42")},
        {"blanks only", QStringLiteral("   "), RenameResult::Refused, QStringLiteral("M42")},
        {"blanks kept around a name", QStringLiteral(" Orion "), RenameResult::Renamed,
         QStringLiteral(" Orion ")},
    };
    for (const Case& c : cases) {
        bus.received.clear();
        EXPECT_EQ(renameVersion(*browser, uuid, c.text), c.result) << c.what;
        EXPECT_EQ(version->name(), c.name) << c.what;
        drain();
        EXPECT_EQ(bus.named(n::WillUpdateVersionsNotification).size(),
                  c.result == RenameResult::Renamed ? 1u : 0u)
            << c.what;
    }
    // The placeholder of a version without name, left as it was, names nothing.
    version->setName(QString());
    EXPECT_EQ(renameVersion(*browser, uuid, QStringLiteral("Untitled Object")), RenameResult::Unchanged);
    EXPECT_TRUE(version->name().isNull());

    // Locked versions and locked libraries keep their names and their titles are not editable.
    auto* model = grid->model();
    selectFolder(album);
    const QModelIndex index = model->index(browser->versionModel()->rowOfUuid(uuid), 0);
    EXPECT_TRUE(model->flags(index) & Qt::ItemIsEditable);
    version->setLocked(true);
    EXPECT_FALSE(model->flags(index) & Qt::ItemIsEditable);
    EXPECT_EQ(renameVersion(*browser, uuid, QStringLiteral("Locked")), RenameResult::Refused);
    version->setLocked(false);
    bool locked = false;
    document->lockDocument([&](Expected<void> done) { locked = done.has_value(); });
    ASSERT_TRUE(document::test::runUntil([&] { return locked; }));
    ASSERT_TRUE(document->isLocked());
    EXPECT_FALSE(model->flags(index) & Qt::ItemIsEditable);
    EXPECT_EQ(renameVersion(*browser, uuid, QStringLiteral("Locked library")), RenameResult::Refused);
    EXPECT_TRUE(version->name().isNull());
}

TEST_F(BrowserGridTest, CacheKeepsThumbnailsAndLateBadgesGoToTheirOwnEntry) {
    auto* cell = grid->itemDelegate();
    QSignalSpy changed(cell, &BrowserCollectionViewItem::cellChanged);
    const auto versions = loose(3);
    selectFolder(album);
    const auto first = versions[0];
    const QString uuid = first->uuid();

    // Nothing cached: the thumbnail is asked for once per version however often a cell is
    // drawn or prepared, and the cell is drawn again when it comes.
    cell->prepare(first);
    cell->prepare(first);
    ASSERT_TRUE(document::test::runUntil([&] { return cell->prepare(first) != nullptr; }));
    drain();
    EXPECT_LE(thumbnails->reads, 3);
    const int reads = thumbnails->reads;
    EXPECT_TRUE(document::test::runUntil([&] {
        for (const auto& args : changed)
            if (args.at(0).toString() == uuid)
                return true;
        return false;
    }));
    const auto entry = cell->prepare(first);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->overlay.size(), overlaySize(cell->cellSize(), QSize(256, 171)));
    // The version has no master file: the missing badge arrives later.
    ASSERT_TRUE(document::test::runUntil([&] {
        const auto e = ThumbnailCache::shared().entry(uuid);
        return e && e->extended;
    }));

    // Zoom: the same thumbnail, a new overlay; nothing read again.
    browser->zoomSlider()->setValue(200);
    const auto zoomed = cell->prepare(first);
    ASSERT_TRUE(zoomed);
    EXPECT_EQ(zoomed->cellSize, QSize(200, 228));
    EXPECT_EQ(zoomed->overlay.size(), overlaySize(QSize(200, 228), QSize(256, 171)));
    drain();
    EXPECT_EQ(thumbnails->reads, reads);

    // A zoom while the full badges are on their way: they come again for the new size.
    const auto third = versions[2];
    ThumbnailCacheEntry thumbnailOnly;
    thumbnailOnly.thumbnail = QImage(QSize(256, 171), QImage::Format_RGB32);
    ThumbnailCache::shared().setEntry(third->uuid(), thumbnailOnly);
    ASSERT_TRUE(cell->prepare(third));
    browser->zoomSlider()->setValue(150);
    ASSERT_TRUE(cell->prepare(third));
    EXPECT_TRUE(document::test::runUntil([&] {
        cell->prepare(third); // as the view draws it
        const auto e = ThumbnailCache::shared().entry(third->uuid());
        return e && e->extended && e->cellSize == QSize(150, 178);
    }));

    // A late result for a version no longer shown: stored for it, no cell drawn again.
    const auto other = versions[1];
    ThumbnailCacheEntry ready;
    ready.thumbnail = QImage(QSize(256, 171), QImage::Format_RGB32);
    ThumbnailCache::shared().setEntry(other->uuid(), ready);
    ASSERT_TRUE(cell->prepare(other)); // quick overlay drawn, full badges asked
    browser->setViewType(1);           // the grid hidden keeps its cache through the reload
    auto elsewhere = build().album(QStringLiteral("Elsewhere"));
    named(QStringLiteral("Another"), elsewhere->implicitStack());
    selectFolder(elsewhere);
    ASSERT_FALSE(browser->versionModel()->contains(other->uuid()));
    changed.clear();
    ASSERT_TRUE(document::test::runUntil([&] {
        const auto e = ThumbnailCache::shared().entry(other->uuid());
        return e && e->extended;
    }));
    drain();
    for (const auto& args : changed)
        EXPECT_NE(args.at(0).toString(), other->uuid());
}

// After a change the overlays are drawn again: the note and master-file badges last told are
// drawn at once, and their answer repaints the cell only when it differs.
TEST_F(BrowserGridTest, LateBadgesLastToldAreDrawnAtOnceAndRepaintOnlyWhenTheyChange) {
    auto* cell = grid->itemDelegate();
    const auto versions = loose(1);
    selectFolder(album);
    const auto version = versions[0];
    const QString uuid = version->uuid();
    ThumbnailCacheEntry ready;
    ready.thumbnail = QImage(QSize(256, 171), QImage::Format_RGB32);
    ThumbnailCache::shared().setEntry(uuid, ready);
    auto extendedEntry = [&] {
        std::shared_ptr<const ThumbnailCacheEntry> done;
        EXPECT_TRUE(document::test::runUntil([&] {
            cell->prepare(version); // as the view draws it
            done = ThumbnailCache::shared().entry(uuid);
            return done && done->extended;
        }));
        drain();
        return done;
    };
    // No master file: the missing badge comes late, over the overlay drawn without it.
    ASSERT_TRUE(cell->prepare(version));
    const auto first = extendedEntry();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->lateBadges, BadgeList{&badges::missingMasterBadgeImage()});

    struct Step {
        const char* what;
        bool note;
        BadgeList late;
        bool repainted;
    };
    const Step steps[] = {
        {"the same badges: drawn at once, no repaint", false, {&badges::missingMasterBadgeImage()}, false},
        {"a note written: the cell is drawn again with it",
         true,
         {&badges::noteBadgeImage(), &badges::missingMasterBadgeImage()},
         true},
        {"the note removed: drawn again without it", false, {&badges::missingMasterBadgeImage()}, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // An empty note removes the file.
        ASSERT_TRUE(document->noteManager()->writeNote(
            AttributedString(step.note ? QStringLiteral("note") : QString()), uuid));
        QSignalSpy changed(cell, &BrowserCollectionViewItem::cellChanged);
        ThumbnailCache::shared().clearOverlays(); // as a reload of the browser does
        const auto drawnAtOnce = cell->prepare(version);
        ASSERT_TRUE(drawnAtOnce);
        const auto done = extendedEntry();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->lateBadges, step.late);
        EXPECT_EQ(changed.count(), step.repainted ? 1 : 0);
        if (!step.repainted) {
            EXPECT_EQ(done->overlay.cacheKey(), drawnAtOnce->overlay.cacheKey()) << "drawn once";
        }
        // The overlay is the one the late badges give when drawn at once.
        ThumbnailCache::shared().clearOverlays();
        const auto again = cell->prepare(version);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->overlay, done->overlay);
        extendedEntry();
    }
}

// A reload keeps an overlay its version would draw the same, and draws again one whose model
// badges or colour label changed; kept or drawn, it is the overlay drawn from the start.
TEST_F(BrowserGridTest, AReloadKeepsTheOverlaysThatWouldBeDrawnTheSame) {
    auto* cell = grid->itemDelegate();
    const auto versions = loose(1);
    selectFolder(album);
    const auto version = versions[0];
    const QString uuid = version->uuid();
    ThumbnailCacheEntry ready;
    ready.thumbnail = QImage(QSize(256, 171), QImage::Format_RGB32);
    ready.thumbnail.fill(Qt::darkBlue);
    ThumbnailCache::shared().setEntry(uuid, ready);
    auto settle = [&] {
        EXPECT_TRUE(document::test::runUntil([&] {
            cell->prepare(version); // as the view draws it
            const auto done = ThumbnailCache::shared().entry(uuid);
            return done && done->extended;
        }));
        drain();
    };
    settle();
    struct Step {
        const char* what;
        std::function<void()> change;
        bool drawnAgain;
    };
    const Step steps[] = {
        {"nothing changed", [] {}, false},
        {"locked: one model badge more", [&] { version->setLocked(true); }, true},
        {"a colour label", [&] { version->setColorLabel(3); }, true},
        {"the same label again", [&] { version->setColorLabel(3); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const auto before = ThumbnailCache::shared().entry(uuid);
        ASSERT_TRUE(before);
        step.change();
        ThumbnailCache::shared().clearOverlays(); // as a reload of the browser does
        const auto after = cell->prepare(version);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->overlay.cacheKey() != before->overlay.cacheKey(), step.drawnAgain);
        BadgeList all = browser->badges(version);
        all.insert(all.end(), after->lateBadges.begin(), after->lateBadges.end());
        EXPECT_EQ(after->overlay, drawOverlay(after->overlay.size(), *version, all));
        settle();
    }
}

// Titles and subtitles are elided once per text, width and font: a cell drawn in another font or
// width shows what a cell drawn only so shows.
TEST_F(BrowserGridTest, ElidedTitlesFollowTheFontAndWidthOfThePaint) {
    auto* cell = grid->itemDelegate();
    const auto versions = loose(1);
    selectFolder(album);
    const auto version = versions[0];
    version->setName(QStringLiteral("M42 and the Running Man nebula, a very long night of frames"));
    grid->itemDelegate()->setSubtitleColumns(
        {QStringLiteral("binning"), QStringLiteral("weight"), QStringLiteral("filterName")});
    ASSERT_TRUE(prepareWithThumbnail(version));
    QFont small = QApplication::font();
    small.setPointSizeF(9);
    QFont large = small;
    large.setPointSizeF(14);
    const int width = cell->cellSize().width();
    struct Case {
        const char* what;
        QFont font;
        int width;
    };
    const Case cases[] = {{"small", small, width},
                          {"large", large, width},
                          {"small again", small, width},
                          {"narrower", small, width - 40}};
    for (const Case& c : cases) {
        const QImage drawn = paintCell(*cell, c.font, c.width);
        BrowserCollectionViewItem fresh(browser, grid->collectionView());
        fresh.setCellSize(cell->cellSize());
        fresh.setSubtitleColumns(
            {QStringLiteral("binning"), QStringLiteral("weight"), QStringLiteral("filterName")});
        EXPECT_EQ(drawn, paintCell(fresh, c.font, c.width)) << c.what;
    }
    EXPECT_NE(paintCell(*cell, small, width), paintCell(*cell, large, width));
}

// A name holding a newline is drawn on the title's one line with the list's mark for it, exactly
// as the name written with the mark is.
TEST_F(BrowserGridTest, ATitleHoldingANewlineIsDrawnOnOneLineWithItsMark) {
    auto* cell = grid->itemDelegate();
    const auto versions = loose(1);
    selectFolder(album);
    const auto version = versions[0];
    grid->itemDelegate()->setSubtitleColumns({});
    ASSERT_TRUE(prepareWithThumbnail(version));
    const auto painted = [&] { return paintCell(*cell, QApplication::font(), cell->cellSize().width()); };
    version->setName(QStringLiteral("M42\nsecond line.fits"));
    const QImage withNewline = painted();
    version->setName(QStringLiteral("M42↵second line.fits"));
    const QImage withMark = painted();
    version->setName(QStringLiteral("M42 second line.fits"));
    EXPECT_EQ(withNewline, withMark);
    EXPECT_NE(withMark, painted()) << "the mark is drawn";
}

// A busy machine: the placeholder read before a background render finished arrives after the
// render dropped the entry. It must not stay as the cell's picture; the cell asks again.
TEST_F(BrowserGridTest, AThumbnailReadBeforeItsEntryWasDroppedIsAskedForAgain) {
    auto* cell = grid->itemDelegate();
    const auto versions = loose(1);
    selectFolder(album);
    const QString uuid = versions[0]->uuid();
    ThumbnailCache::shared().remove(uuid);
    const int before = thumbnails->reads;
    ASSERT_EQ(cell->prepare(versions[0]), nullptr); // asked for: the delivery is on its way
    ASSERT_EQ(thumbnails->reads, before + 1);
    ThumbnailCache::shared().remove(uuid); // the render finished meanwhile
    EXPECT_EQ(cell->prepare(versions[0]), nullptr) << "one read at a time";
    EXPECT_EQ(thumbnails->reads, before + 1);
    drain();
    ASSERT_TRUE(document::test::runUntil([&] { return cell->prepare(versions[0]) != nullptr; }));
    EXPECT_EQ(thumbnails->reads, before + 2) << "the stale picture was kept instead of read again";
}

TEST_F(BrowserGridTest, SelectionMirrorsTheDocument) {
    const auto versions = loose(5);
    selectFolder(album);
    ASSERT_EQ(browser->shownVersions().size(), 5u);
    auto rowOf = [&](const std::shared_ptr<MOVersion>& v) {
        return browser->versionModel()->rowOfUuid(v->uuid());
    };
    BusRecorder bus;

    // The document's selection shows in the grid; the grid asks for nothing.
    select({versions[1], versions[3]});
    std::vector<int> expected{rowOf(versions[1]), rowOf(versions[3])};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(selectedRows(), expected);
    EXPECT_TRUE(fromGrid(bus).empty());

    // A selected version the grid does not show is left out.
    auto hidden = named(QStringLiteral("elsewhere"), build().album(QStringLiteral("Other"))->implicitStack());
    select({versions[0], hidden});
    EXPECT_EQ(selectedRows(), std::vector<int>{rowOf(versions[0])});
    EXPECT_TRUE(fromGrid(bus).empty());

    // The user selects: one request with the versions, answered by the document.
    auto* selection = grid->collectionView()->selectionModel();
    selection->select(grid->model()->index(rowOf(versions[2]), 0), QItemSelectionModel::ClearAndSelect);
    drain();
    ASSERT_EQ(fromGrid(bus).size(), 1u);
    EXPECT_EQ(document->selectedVersions(), VersionSet{versions[2]});
    EXPECT_EQ(selectedRows(), std::vector<int>{rowOf(versions[2])});

    // Select all posts every shown version.
    bus.received.clear();
    grid->collectionView()->selectAll();
    drain();
    ASSERT_EQ(fromGrid(bus).size(), 1u);
    EXPECT_EQ(document->selectedVersions(), nl::test::setOf(versions));

    // A change of the view that ends at the document's selection posts nothing.
    bus.received.clear();
    {
        const QSignalBlocker quiet(selection);
        selection->clearSelection();
    }
    grid->collectionView()->selectAll();
    drain();
    EXPECT_TRUE(fromGrid(bus).empty());
    EXPECT_EQ(document->selectedVersions(), nl::test::setOf(versions));

    // Rows outside the list are skipped, not an end.
    EXPECT_EQ(grid->versionsOfRows({99, rowOf(versions[4]), -1, rowOf(versions[0])}),
              (ImageBrowserController::Versions{versions[4], versions[0]}));

    // The hidden strip keeps its selection as it was until shown.
    EXPECT_FALSE(browser->imageStripBrowserController()->isShown());
    EXPECT_TRUE(browser->imageStripBrowserController()
                    ->collectionView()
                    ->selectionModel()
                    ->selectedIndexes()
                    .isEmpty());
    browser->setViewType(2);
    EXPECT_EQ(
        browser->imageStripBrowserController()->collectionView()->selectionModel()->selectedIndexes().size(),
        5);
}

} // namespace
} // namespace nl::browser::test

namespace nl::browser::test {
namespace {

// Records the routed "quickLook" action and its sender.
class QuickLookRecorder : public ViewController {
    Q_OBJECT
public:
    Q_INVOKABLE void quickLook(QVariant sender) { senders.push_back(sender.value<QObject*>()); }
    std::vector<QObject*> senders;
};

class ShownGridTest : public BrowserGridTest {
public:
    void SetUp() override {
        BrowserGridTest::SetUp();
        versions = loose(60);
        selectFolder(album);
        window->mainWindow()->resize(900, 600);
        window->mainWindow()->show();
        drain();
        ASSERT_TRUE(grid->isShown());
    }
    QScrollBar* scrollBar() const { return grid->collectionView()->verticalScrollBar(); }
    int rowOf(const std::shared_ptr<MOVersion>& v) const {
        return browser->versionModel()->rowOfUuid(v->uuid());
    }
    std::vector<std::shared_ptr<MOVersion>> versions;
};

TEST_F(ShownGridTest, ShowingScrollsToTopTakesSelectionAndFocusInTheLibraryOnly) {
    ASSERT_GT(scrollBar()->maximum(), 0);
    // Shown again after another view: reloaded with the document's selection, at the top, focused.
    browser->setViewType(1);
    drain();
    select({versions[40]});
    scrollBar()->setValue(scrollBar()->maximum());
    browser->setViewType(0);
    drain();
    EXPECT_EQ(scrollBar()->value(), 0);
    EXPECT_EQ(selectedRows(), std::vector<int>{rowOf(versions[40])});
    EXPECT_EQ(window->mainWindow()->focusWidget(), grid->collectionView());

    // Selection changes never scroll; only showing does, and only in the library persona.
    struct Case {
        Persona persona;
        bool scrolls;
    };
    for (const Case c :
         {Case{Persona::ImageSearch, false}, Case{Persona::Canvas, false}, Case{Persona::Library, true}}) {
        SCOPED_TRACE(int(c.persona));
        window->setPersona(c.persona);
        drain();
        scrollBar()->setValue(scrollBar()->maximum() / 2);
        const int before = scrollBar()->value();
        ASSERT_GT(before, 0);
        select({versions[1]});
        EXPECT_EQ(scrollBar()->value(), before);
        grid->viewWillAppear();
        EXPECT_EQ(scrollBar()->value(), c.scrolls ? 0 : before);
    }
}

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        paints += event->type() == QEvent::Paint;
        return QObject::eventFilter(watched, event);
    }
};

// Rows that come back with the scroll bar (a Move to Trash undone) are laid out before the
// paint: the cells are drawn once, not again for the width the scroll bar leaves.
TEST_F(ShownGridTest, RowsThatComeBackWithTheScrollBarArePaintedOnce) {
    PaintCounter counter;
    grid->collectionView()->viewport()->installEventFilter(&counter);
    const auto undo = document->managedObjectContext()->undoManager();
    auto trashAndUndo = [&] {
        select(nl::test::setOf(versions));
        browser->folderCommands().moveVersionsToTrash({});
        drain();
        ASSERT_EQ(grid->model()->rowCount(), 0);
        ASSERT_FALSE(scrollBar()->isVisible());
        counter.paints = 0;
        undo->undo();
        drain();
        ASSERT_EQ(grid->model()->rowCount(), 60);
        ASSERT_TRUE(scrollBar()->isVisible());
    };
    trashAndUndo(); // the thumbnails and late badges of the cells on screen come once
    trashAndUndo();
    EXPECT_EQ(counter.paints, 1);
}

// A paint of two cells far apart draws those two, not the cells between them that its bounding
// rectangle holds: only the two ask for their thumbnails again.
TEST_F(ShownGridTest, APaintOfTwoCellsFarApartDrawsOnlyThoseTwo) {
    drain(); // the thumbnails of the cells on screen are in
    auto* view = grid->collectionView();
    const QRect first = view->visualRect(grid->model()->index(0, 0));
    QRect far;
    for (int row = 1; row < grid->model()->rowCount() && far.isNull(); ++row)
        if (const QRect r = view->visualRect(grid->model()->index(row, 0));
            r.top() > first.bottom() && r.left() > first.right() + first.width() &&
            view->viewport()->rect().contains(r))
            far = r;
    ASSERT_FALSE(far.isNull());
    ThumbnailCache::shared().clear();
    const int before = thumbnails->reads;
    view->viewport()->repaint(QRegion(first) + QRegion(far));
    EXPECT_EQ(thumbnails->reads - before, 2);
}

TEST_F(ShownGridTest, BusyIndicatorTurnsWhileAShownVersionRenders) {
    auto* model = browser->versionModel();
    EXPECT_FALSE(grid->isAnimatingBusy());
    model->setProgressShown(versions[0]->uuid(), true);
    EXPECT_TRUE(grid->isAnimatingBusy());

    // Each step draws the arc further round.
    auto* cell = grid->itemDelegate();
    const QModelIndex index = grid->model()->index(rowOf(versions[0]), 0);
    auto paintCell = [&] {
        QImage image(cell->cellSize(), QImage::Format_RGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.palette = grid->collectionView()->palette();
        cell->paint(&painter, option, index);
        return image;
    };
    drain(); // the thumbnail arrives
    const QImage first = paintCell();
    const int phase = cell->busyPhase();
    grid->advanceBusyIndicators();
    EXPECT_EQ(cell->busyPhase(), (phase + 1) % BrowserCollectionViewItem::BusySteps);
    EXPECT_NE(paintCell(), first);
    for (int i = 1; i < BrowserCollectionViewItem::BusySteps; ++i)
        grid->advanceBusyIndicators();
    EXPECT_EQ(paintCell(), first);

    // A hidden grid stops; shown again it turns while the render lasts, then stops.
    browser->setViewType(2);
    EXPECT_FALSE(grid->isAnimatingBusy());
    EXPECT_TRUE(browser->imageStripBrowserController()->isAnimatingBusy());
    browser->setViewType(0);
    EXPECT_TRUE(grid->isAnimatingBusy());
    model->setProgressShown(versions[0]->uuid(), false);
    EXPECT_FALSE(grid->isAnimatingBusy());
    const QImage still = paintCell();
    EXPECT_NE(still, first);
    grid->advanceBusyIndicators();
    EXPECT_EQ(paintCell(), still);
}

TEST_F(ShownGridTest, SpaceWithOneItemSelectedSendsQuickLook) {
    QuickLookRecorder recorder;
    window->addViewController(&recorder);
    auto* view = grid->collectionView();
    auto space = [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QApplication::sendEvent(view, &press);
    };
    select({versions[2], versions[3]});
    space();
    EXPECT_TRUE(recorder.senders.empty());
    select({versions[2]});
    space();
    ASSERT_EQ(recorder.senders.size(), 1u);
    EXPECT_EQ(recorder.senders.front(), view);
    window->removeViewController(&recorder);
}

// Ctrl+A selects every shown version while the keyboard is in the browser, also when a menu closed
// with Escape left it with the menu bar (in keyboard navigation, as the menu bar takes it then),
// and while it is in the sidebar, where an album was just chosen, but not in a text field there;
// not when the keyboard was elsewhere.
TEST_F(ShownGridTest, SelectAllFollowsTheKeyboardThroughTheMenuBar) {
    QMainWindow* main = window->mainWindow();
    QPushButton elsewhere(QStringLiteral("Elsewhere"), main);
    elsewhere.setFocusPolicy(Qt::StrongFocus);
    elsewhere.show();
    QWidget* sidebar = window->sidebarView();
    ASSERT_TRUE(sidebar);
    auto* albums = new QTreeView(sidebar);
    auto* rename = new QLineEdit(sidebar);
    albums->show();
    rename->move(0, 200);
    rename->show();

    struct Case {
        const char* what;
        QWidget* keyboard;
        bool menuBar;
        bool selectsAll;
    };
    const Case cases[] = {
        {"in the grid", grid->collectionView(), false, true},
        {"in the grid, then with the menu bar", grid->collectionView(), true, true},
        {"elsewhere", &elsewhere, false, false},
        {"elsewhere, then with the menu bar", &elsewhere, true, false},
        {"in the sidebar", albums, false, true},
        {"in the sidebar, then with the menu bar", albums, true, true},
        {"in a text field of the sidebar", rename, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        main->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(main));
        select({versions[0]});
        c.keyboard->setFocus(Qt::OtherFocusReason);
        if (c.menuBar)
            main->menuBar()->setFocus(Qt::MenuBarFocusReason);
        drain();
        QWidget* focus = QApplication::focusWidget();
        ASSERT_EQ(focus, c.menuBar ? main->menuBar() : c.keyboard);
        QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier);
        drain();
        EXPECT_EQ(browser->selectedVersions().size(), c.selectsAll ? versions.size() : 1u);
    }
}

// A drag of versions over the grid and the strip, as the window system delivers it to the view's
// viewport: entering, one move to the point, then the drop there when the move was taken.
class GridDropTest : public BrowserGridTest {
public:
    void SetUp() override {
        BrowserGridTest::SetUp();
        versions = loose(3);
        stack = build().explicitStack(album, 2);
        stack->stackVersion()->setName(QStringLiteral("Orion stack"));
        selectFolder(album);
        window->mainWindow()->resize(1000, 700);
        window->mainWindow()->show();
        drain();
        alerts->answer = 1; // Cancel: each case leaves the library as it was
    }
    void TearDown() override {
        window->mainWindow()->hide();
        BrowserGridTest::TearDown();
    }
    struct Outcome {
        bool entered = false;
        bool moved = false;
        bool dropped = false;
        int marked = -1; // the row the move marked as drop target
    };
    static Outcome dragTo(ImageBrowserController* view, const QMimeData& data, QPoint at) {
        QWidget* port = view->collectionView()->viewport();
        const Qt::DropActions actions = Qt::MoveAction | Qt::CopyAction;
        Outcome outcome;
        QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(port, &enter);
        outcome.entered = enter.isAccepted();
        if (!outcome.entered)
            return outcome;
        QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(port, &move);
        outcome.moved = move.isAccepted();
        outcome.marked = view->itemDelegate()->dropTargetRow();
        if (!outcome.moved) {
            QDragLeaveEvent leave;
            QCoreApplication::sendEvent(port, &leave);
            return outcome;
        }
        QDropEvent drop(QPointF(at), actions, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(port, &drop);
        outcome.dropped = drop.isAccepted();
        EXPECT_EQ(view->itemDelegate()->dropTargetRow(), -1) << "the mark goes with the drop";
        return outcome;
    }
    QPoint centreOf(ImageBrowserController* view, const std::shared_ptr<MOVersion>& version) const {
        const QModelIndex index =
            view->model()->index(browser->versionModel()->rowOfUuid(version->uuid()), 0);
        return view->collectionView()->visualRect(index).center();
    }
    std::vector<std::shared_ptr<MOVersion>> versions;
    std::shared_ptr<MOStack> stack;
};

TEST_F(GridDropTest, TheGridAndTheStripTakeDropsOnACellAndAskTheQuestion) {
    QMimeData one;
    ASSERT_TRUE(browser->writeVersions({versions[0]}, one));
    QMimeData foreign;
    foreign.setText(QStringLiteral("M42"));
    const struct {
        const char* what;
        const QMimeData* data;
        std::shared_ptr<MOVersion> target; // none: after the last cell
        bool taken;
        QString question;
    } cases[] = {
        {"onto a stack", &one, stack->stackVersion(), true,
         QStringLiteral("Move this image to stack “Orion stack”?")},
        {"onto a loose light", &one, versions[1], true, QStringLiteral("Stack these 2 images?")},
        {"onto itself", &one, versions[0], false, {}},
        {"after the last cell", &one, nullptr, false, {}},
        {"another type", &foreign, versions[1], false, {}},
    };
    for (const int viewType : {0, 2}) {
        browser->setViewType(viewType);
        drain();
        ImageBrowserController* view =
            viewType == 0 ? browser->imageBrowserController() : browser->imageStripBrowserController();
        ASSERT_TRUE(view->isShown());
        QListView* collection = view->collectionView();
        // The window system offers a drag only to a viewport that takes drops.
        EXPECT_TRUE(collection->viewport()->acceptDrops()) << viewType;
        EXPECT_TRUE(collection->dragEnabled()) << viewType;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " in view type " << viewType);
            alerts->alerts.clear();
            QPoint at;
            if (c.target) {
                at = centreOf(view, c.target);
            } else {
                const QModelIndex last = view->model()->index(view->model()->rowCount() - 1, 0);
                const QRect rect = collection->visualRect(last);
                at = viewType == 0 ? QPoint(rect.center().x(), rect.bottom() + 40)
                                   : QPoint(rect.right() + 40, rect.center().y());
            }
            ASSERT_TRUE(collection->viewport()->rect().contains(at));
            const Outcome outcome = dragTo(view, *c.data, at);
            EXPECT_EQ(outcome.moved, c.taken);
            EXPECT_EQ(outcome.dropped, c.taken);
            EXPECT_EQ(outcome.marked, c.taken ? browser->versionModel()->rowOfUuid(c.target->uuid()) : -1);
            drain();
            if (c.taken) {
                ASSERT_EQ(alerts->alerts.size(), 1u);
                EXPECT_EQ(alerts->alerts[0].messageText, c.question);
            } else {
                EXPECT_TRUE(alerts->alerts.empty());
            }
        }
    }
    EXPECT_FALSE(versions[0]->isSubVersion()) << "Cancel stacks nothing";

    // "Stack" moves the light into the stack.
    browser->setViewType(0);
    drain();
    alerts->answer = 0;
    const Outcome outcome = dragTo(grid, one, centreOf(grid, stack->stackVersion()));
    EXPECT_TRUE(outcome.dropped);
    ASSERT_TRUE(document::test::runUntil([&] { return versions[0]->isSubVersion(); }));
    EXPECT_EQ(versions[0]->stack()->versions().size(), 3u);
}

} // namespace
} // namespace nl::browser::test

#include "BrowserGridTests.moc"
