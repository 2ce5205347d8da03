// The catalog objects over the sample's lights, as the canvas shows them once a light is solved:
// the field's load from the bundle's catalogs finds the target (M 31, NGC 224, in the light solved
// at import; M 45 and M 42 in the lights solved from the window), places it where the frame shows
// it, and the drawing pass hands it and the field's stars to the overlay layer, which paints them.
// Needs the bundle's catalogs (target catalog_data) and skips without them.

#include "SampleLibrary.h"
#include "astrometry/WCS.h"
#include "canvas/ViewGeometry.h"
#include "canvas/overlays/CanvasFieldCatalog.h"
#include "canvas/overlays/CatalogMarkers.h"
#include "canvas/overlays/OverlayLayer.h"
#include "catalogs/CatalogObject.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "platform/UserDefaults.h"
#include "support/TestPaths.h"

#include <cmath>

#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::samplelibrary::test {
namespace {

using canvas::CatalogKind;
namespace OT = canvas::OverlayObjectType;

bool hasDesignation(const CatalogObject& object, const QString& name) {
    for (const CatalogObjectIdentifier& id : object.identifiers())
        if (id.name() == name)
            return true;
    return false;
}

// The frame's pixels, as a view of magnification 1 shows them: layer y up from the image's bottom.
Point toLayer(Point image, double height) {
    return {image.x, height - image.y};
}

TEST(SampleFieldObjects, EachLightShowsItsTargetAndItsStarsOnceSolved) {
    if (!QFileInfo::exists(NL_TEST_PATH(NL_CATALOG_DATA_DIR, "/dso.kcat")) ||
        !QFileInfo::exists(NL_TEST_PATH(NL_CATALOG_DATA_DIR, "/stars.kcat")))
        GTEST_SKIP() << "the bundle catalogs have not been built (target catalog_data)";
    UserDefaults::setStandard(UserDefaults::makeInMemory());
    const CatalogContainer::ContainerList catalogs =
        CatalogContainer::openCatalogList(NL_TEST_PATH(NL_CATALOG_DATA_DIR), QString());
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    auto frames = writeSampleFrames(folder.filePath(QStringLiteral("frames")), catalogs, 1);
    ASSERT_TRUE(frames) << frames.error().debugDescription().toStdString();

    struct Case {
        QString object;      // the light's OBJECT
        QStringList names;   // designations the target carries
        std::uint64_t kind;  // the overlay kind it is drawn as
        CatalogKind drawnAs; // the layer's list
    };
    const Case cases[] = {
        {QStringLiteral("M 31"),
         {QStringLiteral("M 31"), QStringLiteral("NGC 224")},
         OT::Galaxy,
         CatalogKind::Galaxy},
        {QStringLiteral("M 45"), {QStringLiteral("M 45")}, OT::BrightNebula, CatalogKind::BrightNebula},
        {QStringLiteral("M 42"),
         {QStringLiteral("M 42"), QStringLiteral("NGC 1976")},
         OT::BrightNebula,
         CatalogKind::BrightNebula},
    };
    int seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object.toStdString());
        const auto frame = std::find_if(frames->begin(), frames->end(), [&](const SampleFrame& f) {
            return f.object == c.object && f.imageType == QStringLiteral("Light");
        });
        ASSERT_NE(frame, frames->end());
        EXPECT_EQ(frame->solvedInHeader, c.object == QStringLiteral("M 31"));
        const std::shared_ptr<const WCS> wcs = WCS::initWithString(frame->wcsHeader);
        ASSERT_TRUE(wcs);
        const Size canvasSize{1024, 768};
        const std::optional<Point> centre = wcs->worldToPixel(wcs->fiducialWorldPoint());
        ASSERT_TRUE(centre);

        canvas::FieldCatalogRequest request;
        request.wcs = wcs;
        request.canvasSize = canvasSize;
        const auto loaded = canvas::loadFieldCatalog(
            request, canvas::FieldCatalogSource::fromContainers(catalogs), [] { return false; });
        ASSERT_TRUE(loaded);

        // The target, with every designation, near the frame's centre where the frame shows it.
        const CatalogObject* target = nullptr;
        for (const auto& [type, list] : loaded->objects)
            for (const CatalogObject& object : list)
                if (!target && hasDesignation(object, c.names.front()))
                    target = &object;
        ASSERT_TRUE(target) << "the field's load misses the target";
        for (const QString& name : c.names)
            EXPECT_TRUE(hasDesignation(*target, name)) << name.toStdString();
        const std::optional<Point> at = wcs->worldToPixel({target->ra(), target->dec()});
        ASSERT_TRUE(at);
        EXPECT_LT(std::hypot(at->x - centre->x, at->y - centre->y), 120) << "the frame points at it";
        const Point image = imageFromCentred(*at);

        // Its overlay object of its kind, placed there; and the stars of the field.
        const std::vector<canvas::OverlayObject>* placed = loaded->overlays.objects(c.kind);
        ASSERT_TRUE(placed);
        const auto overlay =
            std::find_if(placed->begin(), placed->end(), [&](const canvas::OverlayObject& o) {
                return std::hypot(o.point.x - image.x, o.point.y - image.y) < 0.5;
            });
        ASSERT_NE(overlay, placed->end());
        const std::vector<canvas::OverlayObject>* stars = loaded->overlays.objects(OT::Star);
        ASSERT_TRUE(stars);
        EXPECT_GT(stars->size(), 20u);

        // The pass as the canvas runs it at magnification 1 with the deep-sky and star switches
        // on: the target's symbol and label and the stars reach the layer.
        canvas::OverlayLayer layer;
        layer.setSize(canvasSize);
        layer.setSymbolMask(OT::DeepSky | OT::Stars);
        layer.setLabelMask(OT::DeepSky);
        canvas::CatalogMarkerPass pass;
        pass.layerSize = canvasSize;
        pass.toLayer = [&](Point p) { return toLayer(p, canvasSize.height); };
        pass.overlayObjectType = OT::DeepSky | OT::Stars;
        canvas::drawCatalogMarkers(layer, loaded->overlays, pass);
        const Point mark = toLayer(image, canvasSize.height);
        const auto& markers = layer.catalogObjects(c.drawnAs);
        const auto marker = std::find_if(markers.begin(), markers.end(), [&](const canvas::CatalogMarker& m) {
            return std::hypot(m.point.x - mark.x, m.point.y - mark.y) < 0.5;
        });
        ASSERT_NE(marker, markers.end()) << "the target's symbol is not drawn";
        EXPECT_GT(layer.catalogObjects(CatalogKind::Star).size(), 20u);

        // Painted: around the target, the layer paints otherwise with the target's kind shown
        // than without it.
        const auto painted = [&](std::uint64_t symbols) {
            layer.setSymbolMask(symbols);
            QImage picture(int(canvasSize.width), int(canvasSize.height),
                           QImage::Format_ARGB32_Premultiplied);
            picture.fill(Qt::black);
            QPainter painter(&picture);
            layer.paint(painter);
            return picture;
        };
        const QImage with = painted(OT::DeepSky | OT::Stars);
        const QImage without = painted((OT::DeepSky | OT::Stars) & ~c.kind);
        const Rect reach = marker->symbolBounds;
        int differing = 0;
        for (int y = std::max(0, int(canvasSize.height - reach.maxY()) - 2);
             y < std::min(with.height(), int(canvasSize.height - reach.minY()) + 2); ++y)
            for (int x = std::max(0, int(reach.minX()) - 2);
                 x < std::min(with.width(), int(reach.maxX()) + 2); ++x)
                differing += with.pixel(x, y) != without.pixel(x, y);
        EXPECT_GT(differing, 10) << "the target's symbol paints nothing";
        ++seen;
    }
    EXPECT_EQ(seen, 3);
}

} // namespace
} // namespace nl::samplelibrary::test
