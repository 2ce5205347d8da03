// The WCS inspector in a library window over a real library: the plate-solution section, the
// click radius, picking on the canvas (the solar system first, only while the overview or WCS
// inspector is shown), the look-up of a tag's name with the reticle, and the Object section's
// links. Catalogs are real container files written into a temporary folder.

#include "../canvas/TanHeaders.h"
#include "InspectorsTestSupport.h"
#include "KcatWriter.h"
#include "attributes/MultiValue.h"
#include "canvas/CanvasView.h"
#include "canvas/CanvasViewController.h"
#include "canvas/ViewGeometry.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "foundation/math/MathFunctions.h"
#include "inspectors/WCSInspectorViewController.h"
#include "model/MOTag.h"
#include "model/MOVersionTag.h"
#include "model/VersionSolution.h"

#include <cmath>

#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

namespace tags = app::inspector_tags;

constexpr std::uint64_t kAbsolutePosition = 3ull << 32;
constexpr std::uint64_t kType = 1ull << 39;
constexpr std::uint64_t kName = 1ull << 29;
constexpr std::uint64_t kPackedV = 1ull << 45;
constexpr int kStarType = 18;
constexpr int kPlanetType = 22;
constexpr int kGalaxyType = 1;

// A 1000 × 750 frame of 1″ per pixel centred on (10°, 20°), as stored in a version.
QString frameHeader() {
    using nl::test::card;
    const double scale = 1.0 / 3600;
    return card("SIMPLE", "T") + card("BITPIX", "16") + card("NAXIS", "2") + card("NAXIS1", "1000") +
           card("NAXIS2", "750") + card("CTYPE1", "'RA---TAN'") + card("CTYPE2", "'DEC--TAN'") +
           card("CRPIX1", "500.5") + card("CRPIX2", "375.5") + card("CRVAL1", "10.0") +
           card("CRVAL2", "20.0") + card("CD1_1", QString::number(-scale, 'e', 12)) + card("CD1_2", "0.0") +
           card("CD2_1", "0.0") + card("CD2_2", QString::number(scale, 'e', 12)) +
           QStringLiteral("END").leftJustified(80);
}

struct Named {
    QString name;
    int type;
    Point image; // where the frame shows it
    double v = 9;
};

class WCSInspectorTest : public InspectorsFixture {
protected:
    void SetUp() override {
        InspectorsFixture::SetUp();
        wcs = WCS::initWithString(frameHeader());
        ASSERT_TRUE(wcs);
        stars =
            container("stars", {{"Near Star", kStarType, {502, 376}}, {"Far Star", kStarType, {900, 700}}});
        galaxies = container("galaxies", {{"A&B #1/2", kGalaxyType, {700, 300}, 11}});
        planets = container("planets", {{"Testplanet", kPlanetType, {508, 376}, 2}});
        press(tags::WCS);
        inspector = qobject_cast<WCSInspectorViewController*>(pane->viewControllerWithTag(tags::WCS));
        ASSERT_TRUE(inspector);
        canvas::FieldCatalogSource source = canvas::FieldCatalogSource::fromContainers({stars, galaxies});
        source.solarSystem = [this](const QDateTime&, Point, double,
                                    double) -> std::shared_ptr<const Catalog> {
            std::shared_ptr<const Catalog> first;
            CatalogContainer::enumerateCatalogs({planets},
                                                [&](const std::shared_ptr<Catalog>& catalog, bool& stop) {
                                                    first = catalog;
                                                    stop = true;
                                                });
            return first;
        };
        inspector->setFieldCatalogSource(source);
        canvas = qobject_cast<canvas::CanvasViewController*>(window->canvasViewController());
        ASSERT_TRUE(canvas);
        canvas->setSolarSystemMagnitudeLimit(15);
        canvas->setStarMagnitudeLimit(15);
        canvas->setDeepSkyMagnitudeLimit(15);
    }

    std::shared_ptr<CatalogContainer> container(const QString& name, const std::vector<Named>& rows) {
        kcat::CatalogSpec layout;
        layout.ptype = kName;
        layout.otype = kStarType;
        layout.fields = kAbsolutePosition | kType | kPackedV | kName;
        layout.indexes = {kName};
        std::vector<kcat::Row> written;
        for (const Named& named : rows) {
            kcat::Row row;
            const Point world = *wcs->pixelToWorld(centredFromImage(named.image));
            row.ra = world.x;
            row.dec = world.y;
            row.type = named.type;
            row.vmag = named.v;
            row.names[29] = named.name;
            written.push_back(row);
        }
        auto chunk = kcat::catalogChunk(layout, written);
        EXPECT_TRUE(chunk);
        const QString path = dir.filePath(name + QStringLiteral(".kcat"));
        EXPECT_TRUE(kcat::writeFile(path, *chunk));
        auto opened = CatalogContainer::open(path);
        EXPECT_TRUE(opened);
        return opened ? *opened : nullptr;
    }

    std::shared_ptr<MOVersion> solved(const QDateTime& date = {}) {
        auto made = version();
        made->setWcs(frameHeader());
        made->setCanvasWidth(1000);
        made->setCanvasHeight(750);
        made->setPixelScaleWidth(1.0 / 3600);
        made->setPixelScaleHeight(1.0 / 3600);
        if (date.isValid())
            made->setExposureDate(date);
        return made;
    }

    // A click on the canvas at an image point, as the canvas reports it.
    void click(const std::shared_ptr<MOVersion>& shown, Point image) {
        auto* view = canvas->canvasView();
        view->removeAllCrosses();
        view->addCross(image);
        document->post(document::events::DidCanvasViewMarker{document::canvasUUID(shown)}, canvas);
        drain();
    }
    QString pickedName() const {
        const auto& object = inspector->catalogObject();
        return object && object->identifier() ? object->identifier()->name().value_or(QString()) : QString();
    }

    QTemporaryDir dir;
    std::shared_ptr<const WCS> wcs;
    std::shared_ptr<CatalogContainer> stars, galaxies, planets;
    WCSInspectorViewController* inspector = nullptr;
    canvas::CanvasViewController* canvas = nullptr;
};

TEST_F(WCSInspectorTest, TheWCSSectionShowsTheFieldOfTheSelectionAndItsDifferences) {
    auto a = version();
    a->setCanvasWidth(6000);
    a->setCanvasHeight(4000);
    a->setPixelScaleWidth(0.0005);
    a->setPixelScaleHeight(0.0005);
    a->setRightAscension(83.8);
    select({a});
    EXPECT_TRUE(inspector->noSelection()->isHidden());
    const QVariantMap fov = inspector->wcsAttributesDataSource()->value("fov").toMap();
    EXPECT_DOUBLE_EQ(fov.value("width").toDouble(), 180);
    EXPECT_DOUBLE_EQ(fov.value("height").toDouble(), 120);
    EXPECT_FALSE(inspector->wcsAttributesDataSource()->value("declination").isValid()); // -999: unset

    auto b = version();
    b->setCanvasWidth(6000);
    b->setCanvasHeight(4000);
    b->setPixelScaleWidth(0.0004);
    b->setPixelScaleHeight(0.0005);
    b->setRightAscension(10.7);
    select({a, b});
    for (const char* key : {"rightAscension", "pixelScaleSize", "fov"})
        EXPECT_TRUE(MultiValue::isMultiValue(inspector->wcsAttributesDataSource()->value(key))) << key;
}

TEST_F(WCSInspectorTest, TheClickRadiusIsEightViewPointsOfSky) {
    const double diagonal = 0.0007;
    const Size scale{diagonal / std::sqrt(2.0), diagonal / std::sqrt(2.0)};
    struct Case {
        double pointsPerPixel;
        double radius;
    };
    for (const Case c : {Case{2, 0.0028}, Case{1, 0.0056}, Case{0.5, 0.0112}, Case{0, 0}})
        EXPECT_NEAR(clickRadius(scale, c.pointsPerPixel), c.radius, 1e-12) << c.pointsPerPixel;
}

TEST_F(WCSInspectorTest, AClickPicksThePlanetBeforeACloserStarAndOnlyWhileAReticleInspectorIsShown) {
    const auto dated = solved(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
    const auto undated = solved();
    // The measure inspector, which drops crosses unless one of its marker tools is chosen, hears
    // the canvas first: the crosses stay the WCS inspector's while it is shown.
    press(tags::Measure);
    press(tags::WCS);
    select({dated});
    canvas->setVersion(dated);
    ASSERT_GT(clickRadius(wcs->pixelScaleSize(), canvas->canvasView()->convertSizeFromImage({1, 1}).width),
              9.0 / 3600); // the planet lies within reach

    click(dated, {500, 376});
    EXPECT_EQ(canvas->canvasView()->crosses().size(), 1u);
    EXPECT_EQ(pickedName(), QStringLiteral("Testplanet"));
    EXPECT_TRUE(canvas->canvasView()->reticle().has_value());
    EXPECT_EQ(inspector->objectAttributesDataSource()->value("identifier"), QVariant("Testplanet"));
    EXPECT_TRUE(analytics->texts().contains(QStringLiteral("View/Select Object")));

    // Without a date there is no solar system: the star.
    canvas->setVersion(undated);
    click(undated, {500, 376});
    EXPECT_EQ(pickedName(), QStringLiteral("Near Star"));

    // Empty sky clears the object and the reticle.
    click(undated, {100, 100});
    EXPECT_FALSE(inspector->catalogObject().has_value());
    EXPECT_FALSE(canvas->canvasView()->reticle().has_value());

    // With the version inspector shown the click picks nothing.
    press(tags::Version);
    ASSERT_FALSE(window->inspectorType() & app::inspector_bits::ReticleInspectors);
    click(undated, {500, 376});
    EXPECT_FALSE(inspector->catalogObject().has_value());

    // A version without a plate solution picks nothing either.
    press(tags::WCS);
    auto unsolved = version();
    click(unsolved, {500, 376});
    EXPECT_FALSE(inspector->catalogObject().has_value());
}

// A turned version is described and picked on as it is shown: its position angle turns with it,
// a click where its canvas shows a star picks that star; where the solution cannot reach the
// canvas the section shows no sky values and says why.
TEST_F(WCSInspectorTest, TheSectionAndAClickFollowTheVersionAsItIsShown) {
    const auto turned = solved();
    engine->synced[turned->uuid()] = {{"Rotate.enable", true}, {"Rotate.angle", 90.0}};
    select({turned});
    auto* source = inspector->wcsAttributesDataSource();
    const double angle = source->value("positionAngle").toDouble();
    const auto straight = solved();
    select({straight});
    const double straightAngle = source->value("positionAngle").toDouble();
    EXPECT_NEAR(std::abs(std::remainder(angle - straightAngle, 360.0)), 90, 0.01);
    EXPECT_NEAR(source->value("rightAscension").toDouble(), 10, 1e-6) << "a turn keeps the centre";

    // The galaxy (master pixel 700, 300) where the turned canvas shows it.
    select({turned});
    canvas->setVersion(turned);
    const auto onCanvas = versionCanvasWCS(turned);
    ASSERT_TRUE(onCanvas);
    const auto galaxy = onCanvas->worldToPixel(*wcs->pixelToWorld(centredFromImage({700, 300})));
    ASSERT_TRUE(galaxy);
    EXPECT_GT(std::hypot(galaxy->x - 699.5, galaxy->y - 299.5), 100) << "the turn moves it";
    click(turned, imageFromCentred(*galaxy));
    EXPECT_EQ(pickedName(), QStringLiteral("A&B #1/2"));
    click(turned, {700, 300});
    EXPECT_FALSE(inspector->catalogObject().has_value()) << "the master's pixel shows empty sky";

    // A crop shows its own part of the sky: a centred crop keeps the centre, its field is the crop's.
    const auto cropped = solved();
    engine->synced[cropped->uuid()] = {{"Crop.enable", true}, {"Crop.size", "{500, 376}"}};
    select({cropped});
    EXPECT_NEAR(source->value("rightAscension").toDouble(), 10, 1e-6);
    EXPECT_NEAR(source->value("declination").toDouble(), 20, 1e-6);
    const QVariantMap fov = source->value("fov").toMap();
    EXPECT_NEAR(fov.value("width").toDouble(), 500.0 / 60, 1e-6);
    EXPECT_NEAR(fov.value("height").toDouble(), 376.0 / 60, 1e-6);

    // A binned picture is centred on the unchanged canvas: its field is the straight one's, not
    // twice as wide.
    select({straight});
    const QVariantMap straightField = source->value("fov").toMap();
    const auto binned = solved();
    engine->synced[binned->uuid()] = {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};
    select({binned});
    EXPECT_NEAR(source->value("fov").toMap().value("width").toDouble(),
                straightField.value("width").toDouble(), 1e-6);
    EXPECT_NEAR(source->value("fov").toMap().value("height").toDouble(),
                straightField.value("height").toDouble(), 1e-6);

    // Geometry that cannot be retraced: no sky values, and why.
    const auto untraceable = solved();
    engine->synced[untraceable->uuid()] = {{"Binning.enable", true}, {"Binning.x", 0.0}, {"Binning.y", 0.0}};
    select({untraceable});
    EXPECT_FALSE(source->value("rightAscension").isValid());
    EXPECT_FALSE(source->value("fov").isValid());
    EXPECT_TRUE(source->value("solution").toString().contains(QLatin1String("geometry")))
        << source->value("solution").toString().toStdString();
    select({straight});
    EXPECT_FALSE(source->value("solution").isValid());
}

// Each version shows the object picked on it, never another version's; a version whose solution
// was taken back (Unmatch) reads as not solved: no centre, position angle, scale, field or object.
TEST_F(WCSInspectorTest, EachVersionShowsItsOwnPickAndAnUnmatchedOneReadsAsNotSolved) {
    const auto galaxyField = solved();
    const auto starField = solved();
    auto* object = inspector->objectAttributesDataSource();
    auto* section = inspector->wcsAttributesDataSource();
    select({galaxyField});
    canvas->setVersion(galaxyField);
    click(galaxyField, {700, 300});
    ASSERT_EQ(pickedName(), QStringLiteral("A&B #1/2"));
    EXPECT_EQ(object->value("identifier"), QVariant("A&B #1/2"));

    select({starField});
    EXPECT_FALSE(object->value("identifier").isValid()) << "the other version's pick";
    canvas->setVersion(starField);
    click(starField, {502, 376});
    EXPECT_EQ(object->value("identifier"), QVariant("Near Star"));
    select({galaxyField});
    EXPECT_EQ(object->value("identifier"), QVariant("A&B #1/2")) << "each keeps its own";
    select({galaxyField, starField});
    EXPECT_FALSE(object->value("identifier").isValid()) << "two picks";

    // Stored as a solve stores it, then taken back.
    const MOVersion::CatalogList noCatalogs;
    galaxyField->updateWCSAttributes(*wcs, Rect::make(0, 0, 1000, 750), 17, &noCatalogs);
    select({galaxyField});
    for (const char* key : {"rightAscension", "declination", "positionAngle", "pixelScaleSize", "fov"})
        ASSERT_TRUE(section->value(key).isValid()) << key;
    galaxyField->removeWCS();
    select({starField});
    select({galaxyField});
    for (const char* key :
         {"rightAscension", "declination", "positionAngle", "constellation", "pixelScaleSize", "fov"})
        EXPECT_FALSE(section->value(key).isValid()) << key;
    EXPECT_FALSE(object->value("identifier").isValid()) << "no object under a solution that is gone";
}

TEST_F(WCSInspectorTest, ATagNamesTheObjectFollowedFromVersionToVersionWithItsEscapedLinks) {
    const auto first = solved();
    const auto second = solved();
    document->setSelectedVersions({first});
    document->setFocusedVersion(first);
    canvas->setVersion(first);
    select({first});

    // The versions carry the tag: the browser shows them once the tag is chosen.
    const auto versionTag = MOVersionTag::tagWithNames({"A&B #1/2"}, context, 0)[0];
    first->addToTags(versionTag);
    second->addToTags(versionTag);
    auto tag = std::static_pointer_cast<MOTag>(versionTag);
    window->selectTag(tag, nullptr);
    drain();
    EXPECT_EQ(inspector->currentTagName(), QStringLiteral("A&B #1/2"));
    ASSERT_EQ(pickedName(), QStringLiteral("A&B #1/2"));
    EXPECT_TRUE(canvas->canvasView()->reticle().has_value());

    // The Object section's link rows carry the builder's addresses.
    const QVariantMap links = objectLinks(QStringLiteral("A&B #1/2"), kGalaxyType, inspector->linkOptions());
    ASSERT_TRUE(links.contains("linkSIMBAD"));
    QStringList hrefs;
    for (auto* label : inspector->sections()[1]->view()->findChildren<QLabel*>())
        if (label->isVisibleTo(inspector->view()) && label->text().startsWith(QLatin1String("<a href=")))
            hrefs << label->text();
    for (const char* key : {"linkCDS", "linkSIMBAD", "linkNED", "linkStellarium"}) {
        const QString encoded = QString::fromUtf8(links.value(key).toUrl().toEncoded());
        EXPECT_FALSE(encoded.contains('#')) << key;
        EXPECT_TRUE(
            std::ranges::any_of(hrefs, [&](const QString& h) { return h.contains(encoded.toHtmlEscaped()); }))
            << key << " " << encoded.toStdString();
    }

    // The reticle follows the tag's object to the next focused version; an unknown name changes
    // nothing.
    canvas->canvasView()->removeReticle();
    canvas->setVersion(second);
    document->setFocusedVersion(second);
    document->post(document::events::DidFocusVersion{document::uuidOf(second)}, nullptr);
    drain();
    EXPECT_TRUE(canvas->canvasView()->reticle().has_value());
    auto unknown = std::static_pointer_cast<MOTag>(MOVersionTag::tagWithNames({"Nowhere 1"}, context, 0)[0]);
    window->selectTag(unknown, nullptr);
    drain();
    EXPECT_EQ(pickedName(), QStringLiteral("A&B #1/2"));
}

} // namespace
} // namespace nl::inspectors::test
