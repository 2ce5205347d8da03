// The marker tools: probe settings, photometry and astrometry.

#include "MeasureTestSupport.h"
#include "analysis/PixelBufferPSFStatistics.h"
#include "astrometry/WCS.h"
#include "foundation/math/MathFunctions.h"
#include "image/MOLayer.h"
#include "measure/AstrometryAttributesDataSource.h"
#include "measure/PhotometryAttributesDataSource.h"
#include "measure/ProbeSettingsAttributesDataSource.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace nl::test;

// Crosses of the canvas, handed over as a provider does.
class Crosses final : public document::MarkerProvider {
public:
    explicit Crosses(QList<Point> points) : m_points(std::move(points)) {}
    void enumerateMarkers(const MarkerBlock& block) const override {
        for (qsizetype i = 0; i < m_points.size(); ++i)
            block(i, QPointF(m_points[i].x, m_points[i].y), QString());
    }

private:
    QList<Point> m_points;
};

struct Marker {
    Point point;
    QString label;
};
std::vector<Marker> markersOf(const document::MarkerProvider& provider) {
    std::vector<Marker> markers;
    provider.enumerateMarkers([&](qsizetype, const QPointF& p, const QString& label) {
        markers.push_back({{p.x(), p.y()}, label});
    });
    return markers;
}

constexpr double kSigmaPerFWHM = 1 / (2 * 1.1774100225154747); // σ = FWHM / (2 √(2 ln 2))

// ---- Probe settings.

TEST(ProbeSettings, SizesTheProbeFromTheStarsUnderTheCrosses) {
    // Two stars of FWHM 3 and one too sharp to count (FWHM 0.6), each under a cross at the
    // image position of its centre pixel.
    auto plane = flatPlane(120, 80, 100);
    addNoise(*plane, 1);
    addGaussian(*plane, 30, 40, 40000, 3.0 * kSigmaPerFWHM);
    addGaussian(*plane, 70, 40, 40000, 3.0 * kSigmaPerFWHM);
    const auto image = grayImageOf(plane);
    ProbeSettingsAttributesDataSource settings;
    EXPECT_EQ(settings.probe(), PhotometryProbe()) << "a new source shows the defaults";
    settings.updateMarkers(Crosses({{30.5, 40.5}, {70.5, 40.5}}), image);
    EXPECT_NEAR(settings.probe().apertureRadius(), 3.0, 0.15);
    EXPECT_DOUBLE_EQ(settings.probe().annulusGap(), settings.probe().apertureRadius());
    EXPECT_DOUBLE_EQ(settings.probe().annulusWidth(), 2 * settings.probe().apertureRadius());
    const double sized = settings.probe().apertureRadius();

    addGaussian(*plane, 100, 40, 40000, 0.6 * kSigmaPerFWHM);
    settings.resetAttributes(); // the same radii as the first time
    settings.updateMarkers(Crosses({{30.5, 40.5}, {70.5, 40.5}, {100.5, 40.5}}), image);
    EXPECT_NEAR(settings.probe().apertureRadius(), sized, 1e-9) << "the sharp star is left out";
    ASSERT_EQ(markersOf(settings).size(), 3u);
    EXPECT_TRUE(markersOf(settings)[0].label.isEmpty()) << "the settings' markers have no labels";

    // Crosses on empty sky put the defaults back.
    settings.updateMarkers(Crosses({{10.5, 10.5}}), grayImageOf(flatPlane(120, 80, 100)));
    EXPECT_EQ(settings.probe(), PhotometryProbe());
}

TEST(ProbeSettings, AColourLayerCountsTheStarOncePerVisibleChannelAndHiddenChannelsNotAtAll) {
    auto red = starPlane(80, 80, 40, 40, 4.0 * kSigmaPerFWHM);
    auto green = starPlane(80, 80, 40, 40, 2.0 * kSigmaPerFWHM);
    const auto image = rgbImageOf(red, green, flatPlane(80, 80, 100));
    const auto both = meanStarFWHM(*image, {{40.5, 40.5}}, {});
    ASSERT_TRUE(both);
    EXPECT_NEAR(*both, 3.0, 0.2) << "the mean of 4 and 2";
    image->activeLayer()->channels()[1]->setVisible(false);
    const auto redOnly = meanStarFWHM(*image, {{40.5, 40.5}}, {});
    ASSERT_TRUE(redOnly);
    EXPECT_NEAR(*redOnly, 4.0, 0.2);
}

TEST(ProbeSettings, LoadsAProbeQuietlyAndEditsNotifyPerKey) {
    ProbeSettingsAttributesDataSource settings;
    QStringList changed;
    QObject::connect(&settings, &AttributesDataSource::valueChanged,
                     [&](const QString& key, const QVariant&, const QVariant&) { changed << key; });
    // The window's map form, as the magnifier reads it too.
    const QVariantMap window{{"apertureRadius", 8.0}, {"annulusGap", 2.0}, {"annulusWidth", 5.0}};
    settings.loadProbe(PhotometryProbe::fromMap(window));
    EXPECT_TRUE(changed.isEmpty());
    EXPECT_EQ(settings.probe().r3(), 15);
    EXPECT_EQ(settings.probe().toMap(), window);

    settings.resetAttributes();
    EXPECT_EQ(changed, (QStringList{"apertureRadius", "annulusGap", "annulusWidth"}));
    EXPECT_EQ(settings.probe(), PhotometryProbe());
}

// ---- Photometry.

class Photometry : public ::testing::Test {
protected:
    void SetUp() override {
        // V at plane index (100, 100) with a tenth of C's flux; C at (160, 100).
        plane = flatPlane(240, 200, 100);
        addNoise(*plane, 2);
        addGaussian(*plane, 100, 100, 5000, 1.5);
        addGaussian(*plane, 160, 100, 50000, 1.5);
        image = grayImageOf(plane);
        source.updateMarkers(Crosses({{100.5, 100.5}, {160.5, 100.5}}), image);
        source.setValue("cmag", DictionaryFromPoint({10.0, 0.02}));
    }
    std::shared_ptr<PixelBuffer> plane;
    std::shared_ptr<MOImage> image;
    PhotometryAttributesDataSource source;
};

TEST_F(Photometry, TheVariableIsMeasuredAgainstTheComparisonStar) {
    ASSERT_TRUE(source.apply(*image, {}));
    const QString mag = source.stringValue("mag");
    ASSERT_TRUE(mag.contains(QStringLiteral(" ± "))) << mag.toStdString();
    EXPECT_NEAR(mag.section(QStringLiteral(" "), 0, 0).toDouble(), 12.5, 0.01);
    EXPECT_GT(mag.section(QStringLiteral(" "), 2, 2).toDouble(), 0.02);
    for (const char* key : {"vnpix", "cnpix", "vbkg", "cbkg", "vflux", "cflux"})
        EXPECT_TRUE(QRegularExpression("^-?[0-9]+\\.[0-9]{2} \\(-?[0-9]+\\.[0-9]{2}\\)$")
                        .match(source.stringValue(key))
                        .hasMatch())
            << key << " " << source.stringValue(key).toStdString();
    const Point centroid = PointFromDictionary(source.mapValue("centroid"));
    EXPECT_NEAR(centroid.x, 100.5, 0.05);
    EXPECT_NEAR(centroid.y, 100.5, 0.05);
    const Size fwhm{source.mapValue("fwhm").value("width").toDouble(),
                    source.mapValue("fwhm").value("height").toDouble()};
    EXPECT_NEAR(fwhm.width, 1.5 / kSigmaPerFWHM, 0.2);
}

TEST_F(Photometry, TheCrossesImagePositionIsThePixelCentreOfTheMeasuringCode) {
    // A small aperture on a wide star: half a pixel off changes the flux.
    plane = flatPlane(240, 200, 100);
    addGaussian(*plane, 100, 100, 50000, 3);
    image = grayImageOf(plane);
    PhotometryProbe small;
    small.setApertureRadius(2);
    ASSERT_TRUE(source.apply(*image, small));
    PixelBufferPSFStatistics onCentre(plane, {100, 100}, small.r1(), small.r2(), small.r3(), 3, 1);
    double flux = 0, error = 0;
    ASSERT_TRUE(onCentre.flux(&flux) && onCentre.flux_err(&error));
    EXPECT_EQ(source.stringValue("vflux"), QString::asprintf("%.2f (%.2f)", flux, error));
}

TEST_F(Photometry, AGainOfZeroOrLessBecomesOne) {
    for (const QVariant& gain : {QVariant(0.0), QVariant(-3.0), QVariant()}) {
        source.setValue("egain", gain);
        source.apply(*image, {});
        EXPECT_EQ(source.doubleValue("egain"), 1.0);
    }
    source.setValue("egain", 2.5);
    source.apply(*image, {});
    EXPECT_EQ(source.doubleValue("egain"), 2.5);
}

TEST_F(Photometry, MissingStarsLeaveTheirValuesEmpty) {
    // C off the image: V is measured, the magnitude and C's values are not.
    source.updateMarkers(Crosses({{100.5, 100.5}, {-40, -40}}), image);
    ASSERT_TRUE(source.apply(*image, {}));
    EXPECT_TRUE(source.value("vflux").isValid());
    EXPECT_FALSE(source.value("mag").isValid());
    EXPECT_FALSE(source.value("cflux").isValid());

    // V off the image: nothing is measured and the previous values are gone.
    source.updateMarkers(Crosses({{-40, -40}, {160.5, 100.5}}), image);
    EXPECT_FALSE(source.apply(*image, {}));
    EXPECT_FALSE(source.value("vflux").isValid());
    EXPECT_FALSE(source.value("centroid").isValid());
    EXPECT_TRUE(source.value("vnpix").isValid()) << "the pixel counts stay until overwritten";
}

TEST_F(Photometry, MarkersAreVThenCAndFurtherOnesUnlabelled) {
    source.updateMarkers(Crosses({{1, 2}, {3, 4}, {5, 6}}), image);
    EXPECT_EQ(PointFromDictionary(source.mapValue("point")), (Point{1, 2}));
    EXPECT_EQ(PointFromDictionary(source.mapValue("cpoint")), (Point{3, 4}));
    const auto markers = markersOf(source);
    ASSERT_EQ(markers.size(), 3u);
    EXPECT_EQ(markers[0].label, "V");
    EXPECT_EQ(markers[1].label, "C");
    EXPECT_TRUE(markers[2].label.isEmpty());
    EXPECT_EQ(markers[2].point, (Point{5, 6}));
    // One cross moves V and leaves C where it was.
    source.updateMarkers(Crosses({{7, 8}}), image);
    EXPECT_EQ(PointFromDictionary(source.mapValue("point")), (Point{7, 8}));
    EXPECT_EQ(PointFromDictionary(source.mapValue("cpoint")), (Point{3, 4}));

    // The stored form names every kept key under the class's prefix and reads back.
    const QVariantMap stored = source.dictionary();
    EXPECT_TRUE(stored.contains("PhotometryAttributesDataSource.cmag"));
    PhotometryAttributesDataSource copy;
    copy.setDictionary(stored);
    EXPECT_EQ(copy.dictionary(), stored);
}

// ---- Astrometry.

TEST(Astrometry, PixelDistanceAndPlanarAngle) {
    struct Case {
        Point a, b;
        double distance, angle;
    };
    const Case cases[] = {
        {{0, 0}, {3, 4}, 5, 53.13},
        {{3, 4}, {0, 0}, 5, -126.87},
        {{7, 7}, {7, 7}, 0, 0},
    };
    for (const Case& c : cases) {
        const auto r = twoPointAstrometry(c.a, c.b, nullptr);
        ASSERT_TRUE(r.pixelDistance && r.planarAngle);
        EXPECT_NEAR(*r.pixelDistance, c.distance, 1e-12);
        EXPECT_NEAR(*r.planarAngle, c.angle, 0.005);
        EXPECT_FALSE(r.sky1 || r.angularDistance);
    }
    EXPECT_FALSE(twoPointAstrometry(Point{1, 1}, std::nullopt, nullptr).pixelDistance);
}

TEST(Astrometry, SkyRowsFollowTheWcsPointByPoint) {
    // An orthographic projection fails beyond the hemisphere: about 212,000 pixels out at 1″.
    auto entries = tanEntries();
    for (auto& [name, value] : entries) {
        if (name == "CTYPE1")
            value = "'RA---SIN'";
        if (name == "CTYPE2")
            value = "'DEC--SIN'";
    }
    const auto wcs = WCS::initWithString(withEnd(cards(entries)));
    ASSERT_TRUE(wcs);
    AstrometryAttributesDataSource source;
    AttributesViewController section;
    section.setDataSource(&source);
    // A on the reference pixel (image position (3000, 2000)), B 1000 pixels up.
    source.updateMarkers(Crosses({{3000, 2000}, {3000, 3000}}), nullptr);
    ASSERT_TRUE(source.apply(wcs.get()));
    EXPECT_NEAR(source.doubleValue("rightAscension1"), 150, 1e-9);
    EXPECT_NEAR(source.doubleValue("declination1"), 30, 1e-9);
    EXPECT_NEAR(source.doubleValue("angularDistance"), 1000 * std::hypot(2.7e-4, 1.5e-6), 1e-4);
    EXPECT_NEAR(source.doubleValue("pixelDistance"), 1000, 1e-12);
    const auto rows = source.attributes();
    const auto hidden = [&](const QString& key) {
        for (const RowDescriptor& row : rows)
            if (row.key == key)
                return row.hidden;
        ADD_FAILURE() << key.toStdString();
        return false;
    };
    EXPECT_FALSE(hidden("rightAscension2"));
    for (const char* key : {"rightAscension1", "declination1", "rightAscension2", "declination2"})
        EXPECT_TRUE(rowShown(section, key)) << key;

    source.updateMarkers(Crosses({{3000, 2000}, {400000, 2000}}), nullptr);
    ASSERT_TRUE(source.apply(wcs.get()));
    EXPECT_TRUE(source.value("rightAscension1").isValid());
    EXPECT_FALSE(source.value("rightAscension2").isValid());
    EXPECT_FALSE(source.value("angularDistance").isValid());
    EXPECT_FALSE(source.value("positionAngle").isValid());
    EXPECT_NEAR(source.doubleValue("pixelDistance"), 397000, 1e-6);
    const auto after = source.attributes();
    for (const RowDescriptor& row : after) {
        if (row.key == "rightAscension2" || row.key == "declination2")
            EXPECT_TRUE(row.hidden) << row.key.toStdString();
        if (row.key == "rightAscension1" || row.key == "angularDistance")
            EXPECT_FALSE(row.hidden) << row.key.toStdString();
    }
    EXPECT_TRUE(rowShown(section, "rightAscension1"));
    EXPECT_FALSE(rowShown(section, "rightAscension2"));
    EXPECT_FALSE(rowShown(section, "declination2"));
    EXPECT_EQ(markersOf(source)[0].label, "A");
    EXPECT_EQ(markersOf(source)[1].label, "B");
}

} // namespace
} // namespace nl
