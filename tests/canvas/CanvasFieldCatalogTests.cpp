// The catalog objects of a solved frame's field, loaded off the GUI thread: which catalogs are
// asked over which rectangle, the star stop after a Gaia file, the solar-system bodies only with
// a date, one load at a time (a superseded or orphaned load delivers nothing), and the reticle of
// a chosen object with its sound. Catalogs are real container files written into a temporary
// folder; delays are put into the loader's query seam.

#include "CanvasViewControllerTestSupport.h"
#include "KcatWriter.h"
#include "TanHeaders.h"
#include "canvas/CanvasView.h"
#include "canvas/PrintCanvas.h"
#include "canvas/ViewGeometry.h"
#include "canvas/overlays/CanvasFieldCatalog.h"
#include "canvas/overlays/OverlayLabel.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/CatalogObject.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "model/ShellServices.h"
#include "support/Screenshots.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

constexpr std::uint64_t kAbsolutePosition = 3ull << 32;
constexpr std::uint64_t kType = 1ull << 39;
constexpr std::uint64_t kName = 1ull << 29;
constexpr std::uint64_t kGaiaId = 1ull << 7;
constexpr std::uint64_t kPackedV = 1ull << 45;

// A 1000 × 750 frame of 1″ per pixel centred on (10°, 20°).
constexpr double kWidth = 1000, kHeight = 750;
std::shared_ptr<const WCS> frameWCS(double ra = 10) {
    return nl::test::tanWCS(ra, 20, false, 500.5, 375.5);
}

Point worldAt(const WCS& wcs, Point image) {
    return *wcs.pixelToWorld(centredFromImage(image));
}

// Catalog files in list order, each of rows placed at image positions of the frame.
struct Placed {
    Point image;
    int type;
    double v = 10;
    std::optional<double> asize = std::nullopt; // degrees
    std::optional<double> bsize = std::nullopt;
};
struct CatalogFile {
    QString name;
    std::uint64_t ptype;
    std::int16_t mag0;
    std::vector<Placed> rows;
    bool sized = false; // with major and minor axes
};

class FieldCatalogFiles {
public:
    explicit FieldCatalogFiles(const std::vector<CatalogFile>& files, const WCS& wcs) {
        int id = 1;
        for (const CatalogFile& file : files) {
            kcat::CatalogSpec layout;
            layout.ptype = file.ptype;
            layout.mag0 = file.mag0;
            layout.otype = 18;
            layout.fields = kAbsolutePosition | kType | kPackedV | (file.ptype == 128 ? kGaiaId : kName) |
                            (file.sized ? 3ull << 40 : 0);
            std::vector<kcat::Row> rows;
            for (const Placed& placed : file.rows) {
                kcat::Row row;
                const Point world = worldAt(wcs, placed.image);
                row.ra = world.x;
                row.dec = world.y;
                row.type = placed.type;
                row.vmag = placed.v;
                row.asize = placed.asize;
                row.bsize = placed.bsize;
                if (file.ptype == 128)
                    row.codes[7] = id++;
                else
                    row.names[29] = QStringLiteral("N%1").arg(id++);
                rows.push_back(row);
            }
            auto chunk = kcat::catalogChunk(layout, rows);
            EXPECT_TRUE(chunk);
            const QString path = dir_.filePath(file.name + QStringLiteral(".kcat"));
            EXPECT_TRUE(kcat::writeFile(path, *chunk));
            auto container = CatalogContainer::open(path);
            EXPECT_TRUE(container);
            containers_.push_back(*container);
        }
    }
    FieldCatalogSource source() const { return FieldCatalogSource::fromContainers(containers_); }

private:
    QTemporaryDir dir_;
    std::vector<std::shared_ptr<CatalogContainer>> containers_;
};

// The image positions (rounded) of the objects of one type.
std::set<std::pair<int, int>> positions(const CatalogObjectMap& objects, std::int64_t type, const WCS& wcs) {
    std::set<std::pair<int, int>> found;
    const auto it = objects.find(type);
    if (it == objects.end())
        return found;
    for (const CatalogObject& object : it->second) {
        const Point p = imageFromCentred(*wcs.worldToPixel({object.ra(), object.dec()}));
        found.insert({int(std::lround(p.x)), int(std::lround(p.y))});
    }
    return found;
}

FieldCatalogRequest request(std::shared_ptr<const WCS> wcs) {
    FieldCatalogRequest r;
    r.wcs = std::move(wcs);
    r.canvasSize = {kWidth, kHeight};
    return r;
}

bool never() {
    return false;
}

const std::vector<CatalogFile> kField = {
    {QStringLiteral("dso"), kName, 0, {{{500, 375}, 4}, {{-10, 375}, 4}, {{1600, 375}, 4}}},
    {QStringLiteral("gdr2_shallow"), 128, 0, {{{-10, 300}, 18}, {{200, 200}, 18}}},
    {QStringLiteral("gdr2_deep"), 128, 1400, {{{-10, 200}, 18, 15}, {{300, 300}, 18, 15}}},
    {QStringLiteral("late"), kName, 0, {{{700, 500}, 12}}},
};

TEST(FieldCatalogLoad, GrownRectangleForEveryCatalogButTheDeepGaiaFiles) {
    const auto wcs = frameWCS();
    FieldCatalogFiles files(kField, *wcs);
    const auto objects = loadFieldCatalogObjects(request(wcs), files.source(), never);
    ASSERT_TRUE(objects);
    // 10 pixels left of the image is inside the grown rectangle (500 pixels out) for all but the
    // deep Gaia file; 1600 is beyond it.
    using Set = std::set<std::pair<int, int>>;
    EXPECT_EQ(positions(*objects, 4, *wcs), (Set{{500, 375}, {-10, 375}}));
    EXPECT_EQ(positions(*objects, 18, *wcs), (Set{{-10, 300}, {200, 200}, {300, 300}}));
    EXPECT_EQ(positions(*objects, 12, *wcs), (Set{{700, 500}}));
    // Stars keep the catalogs' order: the shallow file's before the deep file's.
    EXPECT_EQ(objects->at(18).size(), 3u);
    EXPECT_GT(objects->at(18).back().vmag(), 14);
}

// A load places its overlay objects on the worker; the view takes them over without converting
// them again, and converts only when they were placed through another WCS or for another size.
TEST(FieldCatalogLoad, TheViewTakesOverTheObjectsTheLoadPlaced) {
    namespace T = OverlayObjectType;
    const auto wcs = frameWCS();
    FieldCatalogFiles files(kField, *wcs);
    const std::shared_ptr<const FieldCatalogObjects> loaded =
        loadFieldCatalog(request(wcs), files.source(), never);
    ASSERT_TRUE(loaded);
    const std::vector<OverlayObject>* placed = loaded->overlays.objects(T::Star);
    ASSERT_TRUE(placed);
    ASSERT_EQ(placed->size(), 3u);

    CanvasView view;
    view.setOverlayObjectType(T::Stars);
    view.reloadCatalogObjects(wcs, {kWidth, kHeight}, loaded);
    EXPECT_EQ(view.overlayObjects().objects(T::Star), placed); // the same list, not a copy
    // Switching kinds on converts nothing: the load placed every kind.
    view.setOverlayObjectType(T::Stars | T::DeepSky);
    EXPECT_EQ(view.overlayObjects().objects(T::Star), placed);
    const std::uint64_t revision = view.overlayObjects().revision();
    view.reloadCatalogObjects(wcs, {kWidth, kHeight}, loaded); // as every reload of the frame does
    EXPECT_EQ(view.overlayObjects().revision(), revision);

    // An object added to the view is its own: the load's list stays as it was.
    OverlayObject extra = placed->front();
    view.addOverlayObject(extra);
    EXPECT_EQ(placed->size(), 3u);
    EXPECT_EQ(view.overlayObjects().objects(T::Star)->size(), 4u);
    view.reloadCatalogObjects(wcs, {kWidth, kHeight}, loaded);
    EXPECT_EQ(view.overlayObjects().objects(T::Star), placed);

    // Another solution of the frame (moved by 100 pixels) places the same objects anew.
    const auto moved = frameWCS(10 + 100.0 / 3600 / std::cos(20 * std::numbers::pi / 180));
    view.reloadCatalogObjects(moved, {kWidth, kHeight}, loaded);
    const std::vector<OverlayObject>* converted = view.overlayObjects().objects(T::Star);
    ASSERT_TRUE(converted);
    EXPECT_NE(converted, placed);
    ASSERT_EQ(converted->size(), placed->size());
    EXPECT_NEAR(std::abs(converted->front().point.x - placed->front().point.x), 100, 0.5);
}

// Labels made on a worker measure as those made on the GUI thread and draw the same pixels there.
TEST(FieldCatalogLoad, LabelsMadeOnAWorkerDrawAsThoseMadeHere) {
    const QString text = QStringLiteral("M 42\nOrion Nebula");
    const OverlayLabel here = OverlayLabel::styled(text, Qt::yellow, 10);
    OverlayLabel there;
    std::thread worker([&] { there = OverlayLabel::styled(text, Qt::yellow, 10); });
    worker.join();
    EXPECT_EQ(there.size(), here.size());
    auto drawn = [](const OverlayLabel& label) {
        QImage image(120, 40, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        label.draw(painter, {2, 2});
        painter.end();
        return image;
    };
    const QImage a = drawn(here);
    EXPECT_EQ(a, drawn(there));
    EXPECT_NE(a, drawn(OverlayLabel()));
}

TEST(FieldCatalogLoad, MoreThan100000StarsAfterAGaiaFileEndTheEnumeration) {
    const auto wcs = frameWCS();
    FieldCatalogFiles files(kField, *wcs);
    struct Case {
        std::size_t shallowStars;
        bool laterAsked;
    };
    // 99999 shallow stars and the deep file's one make exactly 100000: the late file is still
    // asked. 100001 stop the enumeration right after the shallow file.
    for (const Case c : {Case{99999, true}, Case{100001, false}}) {
        SCOPED_TRACE(c.shallowStars);
        FieldCatalogSource source = files.source();
        std::vector<std::uint64_t> asked;
        // The shallow Gaia file answers with its stars repeated to the count.
        source.query = [&, real = source.query](const Catalog& catalog, Rect bounds, const SkyProjection& p) {
            asked.push_back(catalog.primaryFieldType());
            auto found = real(catalog, bounds, p);
            if (found && catalog.primaryFieldType() == 128 && catalog.mag0() < 14)
                found->resize(c.shallowStars, found->front());
            return found;
        };
        const auto objects = loadFieldCatalogObjects(request(wcs), source, never);
        ASSERT_TRUE(objects);
        EXPECT_EQ(asked.size(), c.laterAsked ? 4u : 2u);
        EXPECT_EQ(objects->count(12), c.laterAsked ? 1u : 0u);
    }
}

TEST(FieldCatalogLoad, SolarSystemBodiesOnlyWithADateAroundTheFieldCentre) {
    const auto wcs = frameWCS();
    FieldCatalogSource source;
    struct Asked {
        Point centre;
        double r;
        double limit;
    };
    std::vector<Asked> asked;
    source.solarSystem = [&](const QDateTime&, Point centre, double r,
                             double limit) -> std::shared_ptr<const Catalog> {
        asked.push_back({centre, r, limit});
        return nullptr;
    };
    source.query = [](const Catalog&, Rect, const SkyProjection&) -> Expected<std::vector<CatalogObject>> {
        return std::vector<CatalogObject>{};
    };
    FieldCatalogRequest r = request(wcs);
    r.solarSystemMagnitudeLimit = 12.5;
    ASSERT_TRUE(loadFieldCatalogObjects(r, source, never));
    EXPECT_TRUE(asked.empty());
    r.date = QDateTime(QDate(2024, 3, 1), QTime(22, 0), QTimeZone::utc());
    ASSERT_TRUE(loadFieldCatalogObjects(r, source, never));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NEAR(asked[0].centre.x, 10, 1e-9);
    EXPECT_NEAR(asked[0].centre.y, 20, 1e-9);
    // hypot of the pixel scale (degrees) times the canvas diagonal (pixels).
    EXPECT_NEAR(asked[0].r, std::hypot(1.0, 1.0) / 3600 * std::hypot(kWidth, kHeight), 1e-6);
    EXPECT_EQ(asked[0].limit, 12.5);

    // A load cancelled by then queries nothing more.
    asked.clear();
    int queries = 0;
    source.enumerate = [&](const FieldCatalogSource::CatalogBlock&) { ++queries; };
    EXPECT_FALSE(loadFieldCatalogObjects(r, source, [] { return true; }));
    EXPECT_EQ(queries, 0);
}

// A gate the test opens: queries of the field at `blockedRA` wait for it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::atomic<int> waiting{0};
    void wait() {
        ++waiting;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

FieldCatalogSource gated(FieldCatalogSource source, const std::shared_ptr<Gate>& gate, double blockedRA) {
    source.query = [real = source.query, gate, blockedRA](const Catalog& catalog, Rect bounds,
                                                          const SkyProjection& projection) {
        const auto centre = projection.pixelToWorld({0, 0});
        if (centre && std::abs(centre->x - blockedRA) < 1)
            gate->wait();
        return real(catalog, bounds, projection);
    };
    return source;
}

TEST(FieldCatalogLoad, OnlyTheLatestLoadDeliversAndNoWCSStartsNoWorker) {
    const auto a = frameWCS(10);
    const auto b = frameWCS(100);
    FieldCatalogFiles filesA(kField, *a);
    auto gate = std::make_shared<Gate>();
    std::atomic<int> enumerations{0};
    FieldCatalogSource source = gated(filesA.source(), gate, 10);
    source.enumerate = [&, real = source.enumerate](const FieldCatalogSource::CatalogBlock& block) {
        ++enumerations;
        real(block);
    };

    CanvasFieldCatalog loader;
    loader.setSource(source);
    std::vector<std::shared_ptr<const FieldCatalogObjects>> delivered;
    auto progressA = loader.load(request(a), [&](auto objects) { delivered.push_back(objects); });
    ASSERT_TRUE(progressA);
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->waiting > 0; }, 5000)); // A is in its queries
    auto progressB = loader.load(request(b), [&](auto objects) { delivered.push_back(objects); });
    EXPECT_TRUE(progressA->isCancelled());
    EXPECT_EQ(loader.progress(), progressB);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delivered.empty(); }, 5000));
    gate->release();
    QTest::qWait(100);
    // B's field (the catalogs were placed around A) holds none of A's objects.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0]->objects.empty());
    EXPECT_EQ(loader.progress(), nullptr);

    // Without a WCS nothing runs and nothing is delivered.
    const int before = enumerations;
    EXPECT_EQ(loader.load(request(nullptr), [&](auto objects) { delivered.push_back(objects); }), nullptr);
    EXPECT_EQ(loader.progress(), nullptr);
    QTest::qWait(50);
    EXPECT_EQ(enumerations, before);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST(FieldCatalogLoad, DestroyingTheLoaderMidLoadCancelsItAndDeliversNothing) {
    const auto wcs = frameWCS();
    FieldCatalogFiles files(kField, *wcs);
    auto gate = std::make_shared<Gate>();
    std::atomic<int> delivered{0};
    std::shared_ptr<Progress> progress;
    {
        CanvasFieldCatalog loader;
        loader.setSource(gated(files.source(), gate, 10));
        progress = loader.load(request(wcs), [&](auto) { ++delivered; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return gate->waiting > 0; }, 5000));
    }
    EXPECT_TRUE(progress->isCancelled());
    gate->release();
    QTest::qWait(200);
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered, 0);
}

// The reticle: radius 12 without a size, and half the projected size (at least 8) plus 4.
TEST(CatalogReticle, RadiusFollowsTheProjectedSize) {
    const auto wcs = frameWCS();
    struct Case {
        const char* name;
        std::optional<double> sizeArcsec;
        double r;
    };
    const Case cases[] = {
        {"no size", std::nullopt, 12},
        {"projects to 6 pixels", 6, 12},
        {"projects to 60 pixels", 60, 34},
    };
    const Point world = worldAt(*wcs, {300.5, 200.5});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogObject object;
        object.setRa(world.x);
        object.setDec(world.y);
        if (c.sizeArcsec)
            object.setAsize(*c.sizeArcsec / 3600);
        object.setIdentifiers({*CatalogObjectIdentifier::withName(29, u"NGC 1")});
        const auto reticle = catalogObjectReticle(object, *wcs);
        ASSERT_TRUE(reticle);
        EXPECT_NEAR(reticle->r, c.r, 1e-3);
        EXPECT_NEAR(reticle->centre.x, 300.5, 1e-6);
        EXPECT_NEAR(reticle->centre.y, 200.5, 1e-6);
        EXPECT_EQ(reticle->label, QStringLiteral("NGC 1"));
    }
}

struct RecordingShell : ShellServices {
    QStringList sounds;
    void playSystemSound(const QString& name) override { sounds << name; }
    void postUserNotification(const QString&, const QString&, const QString&) override {}
};

class CanvasFieldObjects : public canvas::test::CanvasFixture {};

TEST_F(CanvasFieldObjects, ASolvedFrameGetsItsFieldObjectsAndMarksOneWithAReticleAndASound) {
    const auto wcs = frameWCS();
    FieldCatalogFiles files(kField, *wcs);
    controller->setFieldCatalogSource(files.source());
    auto shell = std::make_shared<RecordingShell>();
    ScopedShellServices scoped(shell);

    auto solved = version(QStringLiteral("solved"));
    solved->setWcs(wcs->stringValue());
    solved->setCanvasWidth(int(kWidth));
    solved->setCanvasHeight(int(kHeight));
    auto plain = version(QStringLiteral("plain"));
    for (const auto& v : {solved, plain})
        giveImage(
            v, canvas::test::grayImage(int(kWidth), int(kHeight), [](int x, int) { return float(x % 50); }));
    CanvasView* view = controller->canvasView();
    view->setOverlayObjectType(view->overlayObjectType() | OverlayObjectType::Galaxy |
                               OverlayObjectType::Star);

    focus(solved);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->catalogObjects() != nullptr; }, 5000));
    EXPECT_EQ(controller->catalogObjectsProgress(), nullptr);
    ASSERT_NE(view->overlayObjects().objects(OverlayObjectType::Galaxy), nullptr);
    EXPECT_EQ(view->overlayObjects().objects(OverlayObjectType::Galaxy)->size(), 2u);

    CatalogObject object = controller->catalogObjects()->at(4).front();
    controller->setReticleForCatalogObject(object);
    controller->setReticleForCatalogObject(object);
    ASSERT_TRUE(view->reticle());
    EXPECT_NEAR(view->reticle()->point.x, 500, 0.01);
    EXPECT_EQ(shell->sounds, QStringList({QStringLiteral("SelectObject"), QStringLiteral("SelectObject")}));

    // A frame without a solution: no objects, no load, no reticle, no sound.
    focus(plain);
    EXPECT_EQ(controller->catalogObjects(), nullptr);
    EXPECT_EQ(controller->catalogObjectsProgress(), nullptr);
    controller->setReticleForCatalogObject(object);
    EXPECT_EQ(shell->sounds.size(), 2);
    EXPECT_EQ(view->overlayObjects().size(), 0u);
}

// A printed page shows the catalog objects the screen loaded for the field, as they are: the
// print canvas looks nothing up again for the page's version, so the objects are there at once
// and the galaxies' green ellipses are drawn over the picture, inside it.
TEST_F(CanvasFieldObjects, APrintedPageDrawsTheCatalogObjectsTheScreenLoaded) {
    const auto wcs = frameWCS();
    FieldCatalogFiles files(kField, *wcs);
    controller->setFieldCatalogSource(files.source());
    auto solved = version(QStringLiteral("solved"));
    solved->setWcs(wcs->stringValue());
    solved->setCanvasWidth(int(kWidth));
    solved->setCanvasHeight(int(kHeight));
    giveImage(solved, canvas::test::grayImage(int(kWidth), int(kHeight), [](int, int) { return 0.0f; }));
    controller->setOverlayObjectType(controller->overlayObjectType() | OverlayObjectType::Galaxy);
    focus(solved);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->catalogObjects() != nullptr; }, 5000));

    PrintCanvas print(document, controller);
    const QRect picture(20, 10, 500, 375); // magnification 0.5
    QImage page(560, 420, QImage::Format_RGB32);
    page.fill(Qt::white);
    {
        QPainter painter(&page);
        print.draw(painter, solved, QRectF(picture));
    }
    EXPECT_EQ(print.controller().sharedCatalogObjects(), controller->sharedCatalogObjects())
        << "the screen's objects, not a load of its own";
    EXPECT_EQ(print.controller().catalogObjectsProgress(), nullptr);
    const auto* galaxies =
        print.controller().canvasView()->overlayObjects().objects(OverlayObjectType::Galaxy);
    ASSERT_NE(galaxies, nullptr);
    EXPECT_EQ(galaxies->size(), 2u);
    int green = 0;
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            if (const QRgb p = page.pixel(x, y); qGreen(p) > qRed(p) + 40 && qGreen(p) > qBlue(p) + 40) {
                EXPECT_TRUE(picture.contains(x, y)) << x << ", " << y;
                ++green;
            }
    EXPECT_GT(green, 10) << "the galaxy's ellipse on the page";
}

using ScreenshotCanvasFieldObjects = canvas::test::CanvasFixture;

// A solved frame on a virtual display with a galaxy and two stars of its field: the galaxy's
// ellipse shows green and the stars' discs blue.
TEST_F(ScreenshotCanvasFieldObjects, ASolvedFrameShowsAGreenGalaxyAndBlueStars) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the canvas_screenshots test)";
    }
    const auto wcs = nl::test::tanWCS(10, 20, false, 200.5, 150.5);
    const std::vector<CatalogFile> field = {
        {QStringLiteral("dso"), kName, 0, {{{200, 150}, 4, 10, 80.0 / 3600, 40.0 / 3600}}, true},
        {QStringLiteral("gdr2_shallow"), 128, 0, {{{80, 70}, 18, 6}, {{320, 230}, 18, 6}}},
    };
    FieldCatalogFiles files(field, *wcs);
    controller->setFieldCatalogSource(files.source());
    CanvasView* view = controller->canvasView();
    view->setOverlayObjectType(view->overlayObjectType() | OverlayObjectType::Galaxy |
                               OverlayObjectType::Star);
    view->setSymbolMask(view->symbolMask() | OverlayObjectType::Star);

    auto v = version(QStringLiteral("Solved field"));
    v->setWcs(wcs->stringValue());
    v->setCanvasWidth(400);
    v->setCanvasHeight(300);
    giveImage(v, canvas::test::grayImage(400, 300, [](int x, int y) { return float(20 + (x + y) % 7); }));
    select({v});
    document->post(document::events::DidUpdateFolder{QString()}, nullptr);
    document::test::drain();
    focus(v);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->catalogObjects() != nullptr; }, 5000));
    QMainWindow* main = window->mainWindow();
    ASSERT_TRUE(main);
    main->resize(900, 640);
    main->show();
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));
    const QImage shot = nl::test::screenshot(*main);
    nl::test::keepScreenshot(shot, QStringLiteral("canvas-field-objects.png"));

    const auto onScreen = [&](double x, double y) {
        const ViewGeometry& g = view->viewGeometry();
        const Point p = g.toWidget(g.pointFromImage({x, y}));
        const QPoint widget = view->viewport()->mapTo(main, QPoint(int(p.x), int(p.y)));
        const double s = double(shot.width()) / double(main->width());
        return QPoint(int(widget.x() * s), int(widget.y() * s));
    };
    // Any pixel within `radius` screen pixels of an image point that passes the test.
    const auto anyNear = [&](double x, double y, int radius, auto test) {
        const QPoint c = onScreen(x, y);
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx) {
                const QPoint p = c + QPoint(dx, dy);
                if (shot.rect().contains(p) && test(shot.pixelColor(p)))
                    return true;
            }
        return false;
    };
    const auto green = [](QColor c) { return c.green() > c.red() + 60 && c.green() > c.blue() + 30; };
    const auto blue = [](QColor c) { return c.blue() > c.red() + 50 && c.blue() > c.green() + 20; };
    const double k = view->viewGeometry().sizeFromImage({1, 1}).width * shot.width() / main->width();
    EXPECT_TRUE(anyNear(200.5, 150.5, int(50 * k) + 4, green));
    EXPECT_FALSE(anyNear(200.5, 150.5, 2, green)); // an outline, not a filled ellipse
    EXPECT_TRUE(anyNear(80.5, 70.5, 6, blue));
    EXPECT_TRUE(anyNear(320.5, 230.5, 6, blue));
    EXPECT_FALSE(anyNear(30.5, 250.5, 6, blue)); // nothing where the field has nothing
}

} // namespace
} // namespace nl::canvas
