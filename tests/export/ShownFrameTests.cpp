// One pixel frame for a version as it is shown, whatever its geometry and whether it is aligned to
// its stack's pick: a member of a synthetic star field is rendered by the real adjustment chain,
// its exported FITS file (read by astropy) puts every star of the true sky where the file's own
// pixels show it (a crop written as the crop, wherever the render put it), and the WCS inspector's centre and
// field of view are those of the part of the canvas that the picture covers.

#include "astrometry/SolutionFrame.h"
#include "astrometry/WCS.h"
#include "attributes/owners/WCSAttributes.h"
#include "export/ExportDriver.h"
#include "export/ExportGeometry.h"
#include "image/ImageDocument.h"
#include "image/ImageTestSupport.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/SampleValues.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "model/MOStack.h"
#include "model/MOVersion.h"
#include "model/support/LibraryBuilder.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/LayerPreprocessor.h"
#include "support/PythonPeer.h"
#include "support/sky/SkyGenerator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kScale = 2.0 / 3600; // degrees per pixel of the reference frame

QString card(const QString& name, const QString& value) {
    return (name.leftJustified(8) + QStringLiteral("= ") + value.rightJustified(20)).leftJustified(80);
}

// The true sky of the reference frame (the pick's): gnomonic, 2″ per pixel, north turned 20° from
// up, its reference pixel off the centre.
std::shared_ptr<const WCS> referenceSky() {
    const double turn = 20 * std::numbers::pi / 180, c = std::cos(turn), s = std::sin(turn);
    const auto number = [](double v) { return QString::number(v, 'e', 14); };
    const QString text = card("SIMPLE", "T") + card("BITPIX", "-32") + card("NAXIS", "2") +
                         card("NAXIS1", "320") + card("NAXIS2", "240") + card("CTYPE1", "'RA---TAN'") +
                         card("CTYPE2", "'DEC--TAN'") + card("CRPIX1", "140.5") + card("CRPIX2", "130.25") +
                         card("CRVAL1", "56.75") + card("CRVAL2", "24.116") +
                         card("CD1_1", number(-kScale * c)) + card("CD1_2", number(kScale * s)) +
                         card("CD2_1", number(kScale * s)) + card("CD2_2", number(kScale * c)) +
                         QStringLiteral("END").leftJustified(80);
    return WCS::initWithString(text);
}

test::sky::SkyGenerator starSky() {
    test::sky::Sensor sensor;
    sensor.width = kWidth;
    sensor.height = kHeight;
    sensor.readNoise = 3;
    test::sky::Scene scene;
    scene.skyLevel = 5;
    scene.stars = test::sky::Scene::randomStars(7, 70, kWidth, kHeight, 300, 3000, 3.0, 14, 12);
    return test::sky::SkyGenerator(sensor, scene, 11);
}

std::shared_ptr<MOImage> frameImage(const test::sky::SkyGenerator& sky, const test::sky::FrameTransform& t) {
    test::sky::FrameSpec frame = test::sky::frameSpec(test::sky::FrameKind::Light, 60);
    frame.transform = t;
    const std::vector<float> values = sky.expected(frame);
    auto plane = std::make_shared<PixelBuffer>(std::uint64_t(kWidth), std::uint64_t(kHeight));
    std::size_t i = 0;
    plane->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* p) { *p = values[i++]; });
    return MOImage::initGrayImage(plane);
}

// The samples of the rendered image's only layer, NaN where it holds no value.
struct Samples {
    int width = 0, height = 0;
    std::vector<float> values;
    float at(int x, int y) const {
        return x >= 0 && y >= 0 && x < width && y < height ? values[std::size_t(y) * std::size_t(width) + x]
                                                           : std::numeric_limits<float>::quiet_NaN();
    }
};

Samples samplesOf(const MOImage& image) {
    Samples s;
    const auto buffer = image.layers().front()->channels().front()->pixelBuffer();
    s.width = int(buffer->width());
    s.height = int(buffer->height());
    PixelBuffer::ReadLock lock(*buffer);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const float v = *buffer->data(x, y);
            s.values.push_back(isValidSample(v) ? v : std::numeric_limits<float>::quiet_NaN());
        }
    return s;
}

// The samples of a file read back. The export writes the image's minimum where the picture held
// no value: where the rendered picture had such samples (`filled`), the minimum is taken as no
// value again.
Samples writtenSamples(const MOImage& image, bool filled) {
    Samples s = samplesOf(image);
    if (!filled)
        return s;
    float least = std::numeric_limits<float>::infinity();
    for (const float v : s.values)
        if (!std::isnan(v))
            least = std::min(least, v);
    std::ranges::replace(s.values, least, std::numeric_limits<float>::quiet_NaN());
    return s;
}

// Where the picture shows a star near `near` (0-based, centres on integers): the centroid of a
// 9 × 9 window above its border's median, none where the window leaves the picture or holds no
// star.
std::optional<Point> starNear(const Samples& s, Point near) {
    const int cx = int(std::lround(near.x)), cy = int(std::lround(near.y));
    std::vector<float> border;
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx) {
            const float v = s.at(cx + dx, cy + dy);
            if (std::isnan(v))
                return std::nullopt;
            if (std::abs(dx) == 4 || std::abs(dy) == 4)
                border.push_back(v);
        }
    std::nth_element(border.begin(), border.begin() + std::ptrdiff_t(border.size() / 2), border.end());
    const double floor = border[border.size() / 2];
    double sum = 0, sx = 0, sy = 0, peak = 0;
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
            const double v = std::max(0.0, double(s.at(cx + dx, cy + dy)) - floor);
            sum += v;
            sx += v * (cx + dx);
            sy += v * (cy + dy);
            peak = std::max(peak, v);
        }
    if (!(peak > 300))
        return std::nullopt;
    return Point{sx / sum, sy / sum};
}

// The bounds of the samples that hold a value (the layer lies at the canvas's origin: a cropped one
// is shown as far as it reaches).
QRect pictureBounds(const Samples& s) {
    int x0 = s.width, y0 = s.height, x1 = -1, y1 = -1;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            if (!std::isnan(s.at(x, y))) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
    return x1 < 0 ? QRect() : QRect(QPoint(x0, y0), QPoint(x1, y1));
}

struct Written {
    QString label;
    QString path;
    Samples picture;
    QRect bounds;                     // of the picture on the canvas
    std::optional<SkyView> inspector; // what the WCS inspector shows
    QVariantMap shown;                // its dictionary
    double scale = 1;                 // a rendered pixel in reference pixels
};

TEST(ShownFrameTest, EveryGeometryAlignedOrNotExportsAndDescribesThePictureShown) {
    const auto python = test::pythonWithModules({"astropy"});
    if (!python)
        GTEST_SKIP() << "astropy is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto document = test::TestLibraryDocument::make(dir.filePath("library"));
    ASSERT_TRUE(document);
    auto engine = std::make_shared<test::TestRenderEngine>();
    document->m_renderEngine = engine;
    test::LibraryBuilder build(document->context());

    const auto truth = referenceSky();
    ASSERT_TRUE(truth);
    const test::sky::SkyGenerator sky = starSky();
    // The member lies 6.2 px right, 2.9 px up and 1.5° turned from the pick.
    test::sky::FrameTransform dither;
    dither.shiftX = 6.2;
    dither.shiftY = -2.9;
    dither.rotation = 1.5;
    const auto pick = frameImage(sky, {});
    const auto member = frameImage(sky, dither);
    const test::sky::Affine a = dither.affine(kWidth, kHeight);
    // The member's own solution: its pixel a(p) shows what the reference's pixel p shows.
    const auto memberSky = transformedWCS(truth, PixelTransform{a.xa, a.xb, a.ya, a.yb, a.xc, a.yc});
    ASSERT_TRUE(memberSky);

    const QVariantMap crop{{"Crop.enable", true}, {"Crop.size", "{200, 150}"}};
    const QVariantMap quarter{{"Rotate.enable", true}, {"Rotate.angle", 90.0}};
    const QVariantMap mirror{{"Mirror.enable", true}};
    const auto with = [](QVariantMap a, const QVariantMap& b) {
        a.insert(b);
        return a;
    };
    const struct {
        const char* name;
        QVariantMap options;
        double scale = 1;
    } geometries[] = {
        {"none", {}},
        {"crop", crop},
        {"rotate 90°", quarter},
        {"crop and rotate 90°", with(crop, quarter)},
        {"mirror", mirror},
        {"crop and mirror", with(crop, mirror)},
        {"binning 2 × 2", {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}}, 2},
        {"rotate 30°", {{"Rotate.enable", true}, {"Rotate.angle", 30.0}}},
    };
    const auto chain = render::AdjustmentChain::standard();
    std::vector<Written> files;
    for (const bool aligned : {false, true})
        for (const auto& g : geometries) {
            const QString label = QStringLiteral("%1, Align %2").arg(g.name, aligned ? "on" : "off");
            SCOPED_TRACE(label.toStdString());
            // A stack of the pick and the member, its solution stored as a solve stores it.
            const auto stack = build.explicitStack(build.album(label), 2);
            const auto version = stack->versions().back();
            ASSERT_NE(version, stack->pickVersion());
            for (const auto& v : stack->versions())
                v->setCanvasSize(QSizeF(kWidth, kHeight));
            version->setWcs(masterFrameText(*memberSky));

            QVariantMap options = g.options;
            options.insert("Align.enable", aligned);
            // A member is aligned to its pick as the pick renders; the star match takes the two at
            // one scale, so a binned member's pick is binned too.
            std::shared_ptr<MOImage> shownPick = pick;
            if (aligned && g.scale != 1) {
                render::LayerPreprocessRequest pickRequest;
                pickRequest.image = pick;
                pickRequest.options = g.options;
                pickRequest.canvasWidth = kWidth;
                pickRequest.canvasHeight = kHeight;
                pickRequest.sources.image = QStringLiteral("binned pick");
                const auto binned = render::preprocessLayers(*chain, pickRequest);
                ASSERT_TRUE(binned) << binned.error().localizedDescription().toStdString();
                shownPick = *binned;
            }
            render::LayerPreprocessRequest request;
            request.image = member;
            request.pick = shownPick;
            request.options = options;
            request.canvasWidth = kWidth;
            request.canvasHeight = kHeight;
            request.sources.image = label;
            request.sources.pick = shownPick == pick ? QStringLiteral("pick") : QStringLiteral("binned pick");
            const auto rendered = render::preprocessLayers(*chain, request);
            ASSERT_TRUE(rendered) << rendered.error().localizedDescription().toStdString();
            engine->sync(version, (*rendered)->renderOptions().value_or(QVariantMap{}));

            Written file{label, dir.filePath(QStringLiteral("%1.fits").arg(files.size()))};
            file.scale = g.scale;
            file.inspector = versionSkyView(version);
            file.shown = owners::wcsDictionary({version});
            ExportFormat format;
            format.format = ExportFormat::Fits32;
            ASSERT_TRUE(
                writeExportImage(**rendered, format, file.path, {solvedGeometry(version, *engine), {}, {}}));
            // The file's own pixels, as our reader reads them back.
            const auto read =
                ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(file.path), NLITypeIdentifierFITS);
            ASSERT_TRUE(read && (*read)->image());
            const Samples canvas = samplesOf(**rendered);
            // Whether the part of the canvas the file holds had samples without a value.
            const QRect part = exportedPicturePart(solvedGeometry(version, *engine), QSize(kWidth, kHeight));
            const QRect held = part.isEmpty() ? QRect(0, 0, canvas.width, canvas.height) : part;
            bool filled = false;
            for (int y = held.top(); y <= held.bottom() && !filled; ++y)
                for (int x = held.left(); x <= held.right() && !filled; ++x)
                    filled = std::isnan(canvas.at(x, y));
            file.picture = writtenSamples(*(*read)->image(), filled);
            file.bounds = pictureBounds(file.picture);
            // A crop is written as the crop, wherever the render put it on the canvas (an aligned
            // member's where its fit puts it on the pick's frame), and so is a binned picture that
            // is not aligned (centred on the canvas); other geometries as the canvas.
            const QRect shown = pictureBounds(canvas);
            if (g.scale != 1 && !aligned) {
                EXPECT_EQ(QSize(file.picture.width, file.picture.height), shown.size())
                    << "the binned picture";
            } else if (g.options.contains("Crop.enable")) {
                EXPECT_NEAR(file.picture.width, shown.width(), 2) << "the crop's width";
                EXPECT_NEAR(file.picture.height, shown.height(), 2) << "the crop's height";
                EXPECT_GE(file.bounds.width(), shown.width() - 1) << "all of the crop";
                EXPECT_GE(file.bounds.height(), shown.height() - 1) << "all of the crop";
            } else {
                EXPECT_EQ(file.picture.width, int((*rendered)->canvasWidth()));
                EXPECT_EQ(file.picture.height, int((*rendered)->canvasHeight()));
            }
            files.push_back(std::move(file));
        }

    // Every star of the true sky, through each file's solution, and the sky of each picture's
    // centre.
    QJsonArray stars;
    for (const auto& star : sky.scene().stars) {
        const auto world = truth->pixelToWorld({star.x, star.y});
        ASSERT_TRUE(world);
        stars.append(QJsonArray{world->x, world->y});
    }
    QJsonArray request;
    for (const Written& file : files) {
        const QPointF centre = QRectF(file.bounds).center() - QPointF(0.5, 0.5);
        request.append(QJsonArray{file.path, centre.x(), centre.y()});
    }
    const auto run = test::runPython(
        *python, QStringLiteral(R"(
import json, sys, warnings
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter('ignore')
request = json.loads(sys.stdin.read())
for path, cx, cy in request['files']:
    header = fits.getheader(path)
    if 'CTYPE1' not in header:
        print('none')
        continue
    w = WCS(header)
    out = ['%.8f %.8f' % tuple(w.all_pix2world(cx, cy, 0))]
    out += ['%.6f %.6f' % tuple(w.all_world2pix(ra, dec, 0)) for ra, dec in request['stars']]
    print(' '.join(out))
)"),
        {}, QJsonDocument(QJsonObject{{"files", request}, {"stars", stars}}).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    const QStringList lines = QString::fromUtf8(run.output).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), qsizetype(files.size())) << run.output.toStdString();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Written& file = files[i];
        SCOPED_TRACE(file.label.toStdString());
        const QStringList numbers = lines[qsizetype(i)].split(u' ');
        ASSERT_EQ(numbers.size(), 2 * (stars.size() + 1)) << "the file has a plate solution";
        // Each star the picture shows whole is where the file's solution puts it.
        int found = 0;
        for (qsizetype s = 0; s < stars.size(); ++s) {
            const Point predicted{numbers[2 * s + 2].toDouble(), numbers[2 * s + 3].toDouble()};
            if (predicted.x < 5 || predicted.y < 5 || predicted.x > file.picture.width - 6 ||
                predicted.y > file.picture.height - 6)
                continue;
            bool whole = true;
            for (int dy = -4; dy <= 4 && whole; ++dy)
                for (int dx = -4; dx <= 4 && whole; ++dx)
                    whole = !std::isnan(file.picture.at(int(std::lround(predicted.x)) + dx,
                                                        int(std::lround(predicted.y)) + dy));
            if (!whole)
                continue;
            const std::optional<Point> star = starNear(file.picture, predicted);
            ASSERT_TRUE(star) << "no star where the file's solution puts star " << s << " (" << predicted.x
                              << ", " << predicted.y << ")";
            EXPECT_LT(std::hypot(star->x - predicted.x, star->y - predicted.y), 1.0) << "star " << s;
            ++found;
        }
        EXPECT_GE(found, 10) << "stars checked";

        // The inspector: the centre and field of the part of the canvas the picture covers.
        ASSERT_TRUE(file.inspector);
        const Point centre{numbers[0].toDouble(), numbers[1].toDouble()};
        const double apart = WCS::distanceFromWorld(file.inspector->centre, centre) / kScale;
        EXPECT_LT(apart, 1.0) << "the centre, in reference pixels";
        EXPECT_NEAR(file.shown.value("rightAscension").toDouble(), file.inspector->centre.x, 1e-9);
        const QVariantMap fov = file.shown.value("fov").toMap();
        const double pixel = file.scale * kScale * 60; // arc minutes
        EXPECT_NEAR(fov.value("width").toDouble(), file.bounds.width() * pixel, 2 * pixel);
        EXPECT_NEAR(fov.value("height").toDouble(), file.bounds.height() * pixel, 2 * pixel);
    }
}

} // namespace
} // namespace nl::exporting
