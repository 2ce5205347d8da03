/*
 * Makes synthetic astronomical frames as FITS files and builds library packages from them. A
 * target and the star catalogs give a scene, a generator seeded per camera renders it, and the
 * writer saves each frame and records what the import needs to know about it. The import then
 * turns those records into versions in a new library, with one callback run per frame and one run
 * after the last, before the single save. Frames go to a temporary folder first, which must
 * outlive the import. The argument parser for the command line tool is here as well.
 */
#include "SampleLibrary.h"

#include "astrometry/NLWPlateSolverService.h"
#include "astrometry/WCS.h"
#include "document/LibraryDocument.h"
#include "image/fits/FITSKeyword.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "model/MOVersionTag.h"
#include "model/StackJoin.h"
#include "model/VersionRenderer.h"
#include "renderoptions/OptionKeys.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <cmath>
#include <numbers>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

namespace nl::samplelibrary {

namespace {

using namespace nl::test::sky;

// The frame size counts binned pixels, whereas kPixelSize is unbinned and has to be multiplied by
// kBinning wherever a scale or header value is derived.
constexpr std::int64_t kWidth = 1024;
constexpr std::int64_t kHeight = 768;
constexpr double kFocalLength = 200; // mm: a 200 mm f/4 lens, 7.8 arcseconds a binned pixel
constexpr double kPixelSize = 3.76;  // µm, unbinned
constexpr int kBinning = 2;
constexpr double kTemperature = -10;   // °C, the cooler's set point
constexpr double kMagnitudeLimit = 14; // the faintest catalog stars drawn

// A radian has 206265 arcseconds, and the factor is 206.265 because the pixel is in µm and the
// focal length in mm. Here 206.265 * 3.76 * 2 / 200 is 7.756 arcseconds, or 0.002154 degrees.
double pixelScaleDegrees() {
    return 206.265 * kPixelSize * kBinning / kFocalLength / 3600;
}

// A target: where it is, how the camera was turned, and the glow of the object itself (a few wide
// soft profiles over the stars), the brightest part first.
struct Target {
    QString object;
    QString album;
    double ra, dec;  // the frame centre, degrees
    double rotation; // degrees, east of north
    // Each entry holds x, y, flux, width and colour. The positions are frame pixels, so they do
    // not turn with `rotation`. sceneOf() adds them to the catalog stars.
    std::vector<Star> glow;
};

// The glow is left empty, so this field shows catalog stars alone.
Target pleiades() {
    return {QStringLiteral("M 45"), QStringLiteral("Pleiades"), 56.75, 24.12, 12, {}};
}

Target orionNebula() {
    // The centre in pixels counted from 0: (511.5, 383.5) for 1024 by 768. wcsCards() is given
    // FITS pixels, which count from 1, so its centre is (512.5, 384.5).
    const double cx = (kWidth - 1) / 2.0, cy = (kHeight - 1) / 2.0;
    return {QStringLiteral("M 42"),
            QStringLiteral("Orion Nebula"),
            83.82,
            -5.39,
            -4,
            {{cx, cy, 400000, 70, {1.4, 0.9, 1.0}},
             {cx - 40, cy - 30, 250000, 180, {1.3, 0.9, 1.1}},
             {cx + 60, cy - 170, 60000, 90, {0.9, 0.9, 1.3}}}};
}

Target andromeda() {
    // The two brighter parts share the frame centre, a narrow one for the core and a wide one
    // around it; the third is shifted and wider still.
    const double cx = (kWidth - 1) / 2.0, cy = (kHeight - 1) / 2.0;
    return {QStringLiteral("M 31"),
            QStringLiteral("Andromeda Galaxy"),
            10.68,
            41.27,
            -38,
            {{cx, cy, 150000, 26, {1.2, 1, 0.8}},
             {cx, cy, 500000, 140, {1.1, 1, 0.9}},
             {cx + 120, cy + 40, 300000, 260, {1, 1, 1}}}};
}

// The "NAME    = value / comment" card of 80 columns.
QString card(const QString& key, const QString& value, const QString& comment = {}) {
    // The name takes 8 columns, "= " two and the value 20, so a short value ends in column 30: the
    // gain "100" is preceded by 17 spaces. A longer value pushes the comment to the right.
    QString text = key.leftJustified(8) + QStringLiteral("= ") + value.rightJustified(20);
    if (!comment.isEmpty())
        text += QStringLiteral(" / ") + comment;
    // The last argument also cuts text that is too long. Each card must be exactly 80 columns
    // because headerText() joins them without separators, and one wrong length would shift all the
    // cards after it.
    return text.leftJustified(80, QLatin1Char(' '), true);
}
// FITS strings stand in single quotes, with a quote inside doubled, and are padded to at least 8
// characters: L becomes 'L       '.
QString text(const QString& value) {
    return QLatin1Char('\'') +
           QString(value).replace(QLatin1Char('\''), QStringLiteral("''")).leftJustified(8) +
           QLatin1Char('\'');
}
QString number(double value, int decimals = 6) {
    return QString::number(value, 'f', decimals);
}

// A gnomonic plate solution: the target at FITS pixel (crpix1, crpix2), north turned by the
// target's rotation, east to the left.
QStringList wcsCards(const Target& target, double crpix1, double crpix2) {
    // At rotation 0 the matrix is -s, 0, 0, s: right ascension falls as x grows, which puts east
    // on the left. For the Pleiades at 12 degrees, CD1_1 is -0.002107 and CD1_2 is 0.000448. The
    // elements are written with an exponent because number() would keep only a few of their
    // significant digits.
    const double s = pixelScaleDegrees();
    const double c = std::cos(target.rotation * std::numbers::pi / 180);
    const double n = std::sin(target.rotation * std::numbers::pi / 180);
    return {card(QStringLiteral("CTYPE1"), text(QStringLiteral("RA---TAN"))),
            card(QStringLiteral("CTYPE2"), text(QStringLiteral("DEC--TAN"))),
            card(QStringLiteral("EQUINOX"), number(2000.0, 1)),
            card(QStringLiteral("RADESYS"), text(QStringLiteral("ICRS"))),
            card(QStringLiteral("CRVAL1"), number(target.ra, 8)),
            card(QStringLiteral("CRVAL2"), number(target.dec, 8)),
            card(QStringLiteral("CRPIX1"), number(crpix1, 4)),
            card(QStringLiteral("CRPIX2"), number(crpix2, 4)),
            card(QStringLiteral("CD1_1"), QString::number(-s * c, 'E', 12)),
            card(QStringLiteral("CD1_2"), QString::number(s * n, 'E', 12)),
            card(QStringLiteral("CD2_1"), QString::number(s * n, 'E', 12)),
            card(QStringLiteral("CD2_2"), QString::number(s * c, 'E', 12))};
}

QString headerText(const QStringList& cards) {
    // FITS requires these keywords first and in this order. The result is header text for the WCS
    // parser and for the frame's record; it is not padded to a full FITS block.
    QString header = card(QStringLiteral("SIMPLE"), QStringLiteral("T")) +
                     card(QStringLiteral("BITPIX"), QStringLiteral("16")) +
                     card(QStringLiteral("NAXIS"), QStringLiteral("2")) +
                     card(QStringLiteral("NAXIS1"), QString::number(kWidth)) +
                     card(QStringLiteral("NAXIS2"), QString::number(kHeight));
    for (const QString& line : cards)
        header += line;
    return header + QStringLiteral("END").leftJustified(80);
}

// The camera: a cooled mono camera, or its colour twin with an RGGB filter array.
Sensor camera(CFAPattern cfa) {
    // The mono and colour cameras differ only in the filter array. masters() and series() must get
    // the same sensor from here, or the calibration frames would not fit the lights. writeFrames()
    // changes its own copy.
    Sensor sensor;
    sensor.width = kWidth;
    sensor.height = kHeight;
    sensor.gain = 1.0;
    sensor.biasLevel = 800;
    sensor.biasColumnSigma = 2;
    sensor.readNoise = 4;
    sensor.darkCurrent = 0.02;
    sensor.hotPixels = 14;
    sensor.hotRateMin = 5;
    sensor.hotRateMax = 60;
    sensor.prnu = 0.01;
    sensor.vignetting = 0.22;
    sensor.cfa = cfa;
    return sensor;
}

// The catalog stars of the target's field (and a margin) in the pixels of a frame pointed at it,
// with the glow of the object.
Expected<Scene> sceneOf(const Target& target, const CatalogContainer::ContainerList& catalogs) {
    // The solution is built from the same cards a solved frame carries, so the drawn stars agree
    // with the header by construction.
    auto truth = WCS::initWithString(headerText(wcsCards(target, (kWidth + 1) / 2.0, (kHeight + 1) / 2.0)));
    if (!truth)
        return fail(
            Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The sample's plate solution is invalid.")));
    // Half the diagonal is 640 pixels, or 1.379 degrees; with the margin the search reaches 1.429
    // degrees. The added 0.05 degrees is about 23 pixels.
    const double radius = std::hypot(kWidth, kHeight) / 2 * pixelScaleDegrees() + 0.05;
    auto objects = NLWPlateSolverService::catalogStarsAround(catalogs, {target.ra, target.dec}, radius,
                                                             kMagnitudeLimit, 20000);
    if (!objects)
        return fail(objects.error());
    Scene scene;
    scene.skyLevel = 4;
    scene.skyGradientX = 0.002;
    scene.skyGradientY = -0.001;
    scene.skyColour = {1.1, 1.0, 0.85};
    scene.flatLevel = 10000;
    for (const CatalogObject& object : *objects) {
        // Written as a negated comparison so that a magnitude that is not a number is skipped too;
        // `vmag() >= 30` would let it through.
        if (!(object.vmag() < 30))
            continue;
        const auto p = truth->worldToPixel({object.ra(), object.dec()});
        // Stars up to 20 pixels outside are kept because the dither can bring them into the frame.
        // Even in a series of 100 no shift exceeds about 12.2 pixels on either axis.
        if (!p || p->x < -20 || p->y < -20 || p->x > kWidth + 20 || p->y > kHeight + 20)
            continue;
        // Magnitude 6 gives 40,000 ADU a second; stars brighter than about 9 saturate in two minutes.
        const double flux = 40000 * std::pow(10.0, -0.4 * (object.vmag() - 6));
        // Five magnitudes are a factor of 100: magnitude 11 gives a flux of 400 against 40,000 at
        // magnitude 6. Every star gets the same width and a neutral colour.
        scene.stars.push_back({p->x, p->y, flux, 3.2, {1, 1, 1}});
    }
    // Counted before the glow is added, so the target's own profiles cannot hide an empty catalog.
    if (scene.stars.size() < 20)
        return fail(Error::cocoa(Error::fileReadUnknown,
                                 QStringLiteral("The star catalogs hold too few stars around %1: are the "
                                                "bundle's catalogs built (cmake --build build --target "
                                                "catalog_data)?")
                                     .arg(target.object)));
    scene.stars.insert(scene.stars.end(), target.glow.begin(), target.glow.end());
    return scene;
}

// An empty filter or an invalid start leaves the matching card out of the header.
struct Exposure {
    QString filter;
    double seconds;
    QDateTime start;
    int gain;
};

// One decimal is always written, for file names: 120 gives "120.0s", and temperature() gives
// "-10.0C".
QString seconds(double value) {
    return number(value, 1) + QLatin1Char('s');
}
QString temperature() {
    return number(kTemperature, 1) + QLatin1Char('C');
}

// What a capture program writes about the camera, the telescope and the exposure.
QStringList cameraCards(const QString& instrument, const Exposure& exposure) {
    QStringList cards = {
        card(QStringLiteral("INSTRUME"), text(instrument), QStringLiteral("camera")),
        card(QStringLiteral("TELESCOP"), text(QStringLiteral("200 mm f/4 lens")),
             QStringLiteral("telescope")),
        card(QStringLiteral("FOCALLEN"), number(kFocalLength, 1), QStringLiteral("focal length [mm]")),
        card(QStringLiteral("XPIXSZ"), number(kPixelSize * kBinning, 2),
             QStringLiteral("pixel width [um], binned")),
        card(QStringLiteral("YPIXSZ"), number(kPixelSize * kBinning, 2),
             QStringLiteral("pixel height [um], binned")),
        card(QStringLiteral("XBINNING"), QString::number(kBinning), QStringLiteral("binning")),
        card(QStringLiteral("YBINNING"), QString::number(kBinning), QStringLiteral("binning")),
        card(QStringLiteral("CCD-TEMP"), number(kTemperature, 1), QStringLiteral("sensor temperature [C]")),
        card(QStringLiteral("SET-TEMP"), number(kTemperature, 1), QStringLiteral("cooler set point [C]")),
        card(QStringLiteral("GAIN"), QString::number(exposure.gain), QStringLiteral("sensor gain")),
        card(QStringLiteral("SWCREATE"), text(QStringLiteral("Nightloom sample")),
             QStringLiteral("capture"))};
    // The start must be in UTC: Qt then ends the text with "Z", which chopped(1) removes, giving
    // 2024-11-03T21:35:12.000. With a local time without that suffix, a digit of the milliseconds
    // would be lost.
    if (exposure.start.isValid())
        cards << card(QStringLiteral("DATE-OBS"), text(exposure.start.toString(Qt::ISODateWithMs).chopped(1)),
                      QStringLiteral("start of the exposure (UTC)"));
    if (!exposure.filter.isEmpty())
        cards << card(QStringLiteral("FILTER"), text(exposure.filter), QStringLiteral("filter"));
    return cards;
}

QString stamp(const QDateTime& time) {
    return time.toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

// Writes frames into one folder and collects a SampleFrame for each, in the order written. The
// catalogs are held by reference and must outlive the writer. The folder must exist already, as
// the public functions below ensure.
class Writer {
public:
    Writer(QString folder, const CatalogContainer::ContainerList& catalogs)
        : m_folder(std::move(folder)), m_catalogs(catalogs) {}

    // The dithered lights of the Pleiades: the mount moves a few pixels between exposures.
    Expected<void> series(int count) {
        static constexpr double dithers[][2] = {{0, 0},       {5.3, -3.1}, {-4.2, 6.0},  {7.7, 2.4},
                                                {-6.5, -5.2}, {2.1, 7.9},  {-1.3, -7.4}, {6.4, -0.8}};
        const Target target = pleiades();
        auto scene = sceneOf(target, m_catalogs);
        if (!scene)
            return fail(scene.error());
        // The seed 45 stands for this camera and is repeated in masters(). Changing one without
        // the other gives the master dark other hot pixels than the lights.
        const SkyGenerator generator(camera(CFAPattern::None), std::move(*scene), 45);
        const QDateTime first(QDate(2024, 11, 3), QTime(21, 35, 12), Qt::UTC);
        for (int i = 0; i < count; ++i) {
            FrameSpec spec = frameSpec(FrameKind::Light, 120, std::uint64_t(i));
            const double* dither = dithers[i % 8];
            // The eight offsets repeat, and each further round adds a small drift so that no
            // position returns exactly. Frame i = 9 uses the second offset plus one step: 5.3 +
            // 0.37 = 5.67 and -3.1 - 0.29 = -3.39.
            spec.transform.shiftX = dither[0] + 0.37 * (i / 8);
            spec.transform.shiftY = dither[1] - 0.29 * (i / 8);
            // Cycles through 1, 0.98 and 0.96, so neighbouring frames differ slightly in
            // brightness.
            spec.transparency = 1 - 0.02 * (i % 3);
            // Starts are 124 seconds apart: the 120 of the exposure and a gap of 4. A long series
            // passes midnight, and the date in both the header and the file name follows.
            const Exposure exposure{QStringLiteral("L"), 120, first.addSecs(qint64(i) * 124), 100};
            // The first frame is named
            // Light_M45_120.0s_Bin2_L_-10.0C_gain100_20241103-213512_0001.fits.
            const QString name = QStringLiteral("Light_M45_%1_Bin%2_L_%3_gain100_%4_%5.fits")
                                     .arg(seconds(120))
                                     .arg(kBinning)
                                     .arg(temperature(), stamp(exposure.start))
                                     .arg(i + 1, 4, 10, QLatin1Char('0'));
            QStringList cards = cameraCards(QStringLiteral("Mono CMOS camera"), exposure) << pointing(target);
            // The note is longer than one card can hold, and card() would cut it, so FITSKeyword
            // makes the card images here.
            if (i == 0)
                cards << FITSKeyword(QStringLiteral("NOTES"),
                                     QStringLiteral("First light of the night. Seeing about 2.5 arcsec, "
                                                    "a little high cloud after 22:00."))
                             .cardImages();
            // With `solved` false the plate solution stays out of the file and is kept only in the
            // frame's record.
            auto written = light(generator, spec, target, name, cards, false);
            if (!written)
                return fail(written.error());
            // light() has just appended this frame's record, so back() is the right one only after
            // it has succeeded.
            m_frames.back().inSeries = true;
        }
        return {};
    }

    // One light of a target: solved in its header or not, mono or colour.
    Expected<void> single(const Target& target, CFAPattern cfa, bool solved, std::uint64_t seed) {
        auto scene = sceneOf(target, m_catalogs);
        if (!scene)
            return fail(scene.error());
        const SkyGenerator generator(camera(cfa), std::move(*scene), seed);
        // The filter array decides the rest of the exposure: a colour frame has no filter name, 60
        // seconds and gain 120, a mono frame has "L", 180 seconds and gain 100.
        const bool colour = cfa != CFAPattern::None;
        const double duration = colour ? 60 : 180;
        const Exposure exposure{colour ? QString() : QStringLiteral("L"), duration,
                                colour ? QDateTime(QDate(2024, 12, 1), QTime(23, 12, 40), Qt::UTC)
                                       : QDateTime(QDate(2024, 10, 12), QTime(22, 4, 18), Qt::UTC),
                                colour ? 120 : 100};
        const QString objectFile = QString(target.object).remove(QLatin1Char(' '));
        // A colour frame leaves out the "L_" part. Andromeda becomes
        // Light_M31_180.0s_Bin2_L_-10.0C_gain100_20241012-220418_0001.fits, while Orion goes from
        // Bin2_ straight to -10.0C.
        const QString name = QStringLiteral("Light_%1_%2_Bin%3_%4%5_gain%6_%7_0001.fits")
                                 .arg(objectFile, seconds(duration))
                                 .arg(kBinning)
                                 .arg(colour ? QString() : QStringLiteral("L_"), temperature())
                                 .arg(exposure.gain)
                                 .arg(stamp(exposure.start));
        QStringList cards =
            cameraCards(colour ? QStringLiteral("Colour CMOS camera") : QStringLiteral("Mono CMOS camera"),
                        exposure)
            << pointing(target);
        return light(generator, frameSpec(FrameKind::Light, duration, 0), target, name, cards, solved);
    }

    // The master bias, dark and flat of the mono camera: the generator's expected frames (a
    // master is the mean of many, so nearly free of noise), its hot pixels in the dark.
    Expected<void> masters() {
        // The seed of the series: the same camera, so the same hot pixels and column pattern.
        const SkyGenerator generator(camera(CFAPattern::None), Scene{}, 45);
        // `type` is the wording written to the IMAGETYP card, `imageType` the value that the
        // import later sets on the version.
        struct Master {
            FrameKind kind;
            double exposure;
            const char* type;
            const char* imageType;
            QString name;
        } const masters[] = {
            {FrameKind::Bias, 0, "Master Bias", "MasterBias",
             QStringLiteral("MasterBias_Bin%1_%2_gain100.fits").arg(kBinning).arg(temperature())},
            {FrameKind::Dark, 120, "Master Dark", "MasterDark",
             QStringLiteral("MasterDark_%1_Bin%2_%3_gain100.fits")
                 .arg(seconds(120))
                 .arg(kBinning)
                 .arg(temperature())},
            {FrameKind::Flat, 2, "Master Flat", "MasterFlat",
             QStringLiteral("MasterFlat_%1_Bin%2_L_gain100.fits").arg(seconds(2)).arg(kBinning)},
        };
        for (const Master& master : masters) {
            const FrameSpec spec = frameSpec(master.kind, master.exposure);
            // Only the flat depends on a filter; the bias and the dark are taken without one and
            // so carry no FILTER card.
            const Exposure exposure{master.kind == FrameKind::Flat ? QStringLiteral("L") : QString(),
                                    master.exposure, QDateTime(QDate(2024, 11, 2), QTime(16, 20, 0), Qt::UTC),
                                    100};
            QStringList cards = cameraCards(QStringLiteral("Mono CMOS camera"), exposure);
            cards << card(QStringLiteral("IMAGETYP"), text(QString::fromLatin1(master.type)),
                          QStringLiteral("type of frame"));
            if (auto written = writeFITS(generator.expected(spec), kWidth, kHeight, spec, CFAPattern::None,
                                         path(master.name), cards);
                !written)
                return fail(written.error());
            // Masters have no target and no plate solution. createSampleLibrary() recognises them
            // by the "Master" at the start of the image type.
            m_frames.push_back({master.name, QString(), QString::fromLatin1(master.imageType),
                                QStringLiteral("Masters"), QString(), false, false});
        }
        return {};
    }

    // Can only be called on an expiring writer, as std::move(writer).frames(), because it gives
    // the list away instead of copying it.
    std::vector<SampleFrame> frames() && { return std::move(m_frames); }

private:
    QString path(const QString& name) const { return QDir(m_folder).filePath(name); }

    // Where the mount says it points (a few arcminutes off the true centre) and what at.
    static QStringList pointing(const Target& target) {
        // The header position is deliberately not the one in the plate solution: for the Pleiades
        // it reads 56.781 and 24.096 against 56.75 and 24.12.
        return {card(QStringLiteral("OBJECT"), text(target.object), QStringLiteral("target")),
                card(QStringLiteral("RA"), number(target.ra + 0.031, 5),
                     QStringLiteral("mount right ascension [deg]")),
                card(QStringLiteral("DEC"), number(target.dec - 0.024, 5),
                     QStringLiteral("mount declination [deg]"))};
    }

    Expected<void> light(const SkyGenerator& generator, const FrameSpec& spec, const Target& target,
                         const QString& name, QStringList cards, bool solved) {
        // Frame pixels are reference pixels moved by the dither.
        const QStringList wcs = wcsCards(target, (kWidth + 1) / 2.0 + spec.transform.shiftX,
                                         (kHeight + 1) / 2.0 + spec.transform.shiftY);
        // The solution is computed for each light but enters the file only when asked for. The
        // record below gets it in either case. A shift of (5.3, -3.1) moves the reference pixel
        // from (512.5, 384.5) to (517.8, 381.4).
        if (solved)
            cards << wcs;
        if (auto written = writeFITS(generator.generate(spec), path(name), cards); !written)
            return fail(written.error());
        m_frames.push_back(
            {name, target.object, QStringLiteral("Light"), target.album, headerText(wcs), solved, false});
        return {};
    }

    QString m_folder;
    const CatalogContainer::ContainerList& m_catalogs;
    std::vector<SampleFrame> m_frames;
};

Error writeError(const QString& what) {
    return Error::cocoa(Error::fileWriteUnknown, what);
}

} // namespace

const CatalogContainer::ContainerList& bundleCatalogs() {
    return CatalogContainer::catalogList();
}

Expected<std::vector<SampleFrame>> writeLights(const QString& folder,
                                               const CatalogContainer::ContainerList& catalogs, int count) {
    // Tested before the folder is made, so a wrong count leaves nothing on disk.
    if (count < 1 || count > 100)
        return fail(writeError(QStringLiteral("A series holds 1 to 100 lights.")));
    if (!QDir().mkpath(folder))
        return fail(writeError(QStringLiteral("The folder '%1' could not be made.").arg(folder)));
    Writer writer(folder, catalogs);
    if (auto written = writer.series(count); !written)
        return fail(written.error());
    return std::move(writer).frames();
}

Expected<std::vector<SampleFrame>>
writeSampleFrames(const QString& folder, const CatalogContainer::ContainerList& catalogs, int seriesCount) {
    if (seriesCount < 1 || seriesCount > 100)
        return fail(writeError(QStringLiteral("A series holds 1 to 100 lights.")));
    if (!QDir().mkpath(folder))
        return fail(writeError(QStringLiteral("The folder '%1' could not be made.").arg(folder)));
    Writer writer(folder, catalogs);
    // The lambdas have different types, so each is wrapped in std::function to share one list. The
    // steps run in the order listed and the first failure ends the loop; files written by then
    // stay in the folder. The order also becomes the order of the records and thus of the import.
    for (auto step : {std::function<Expected<void>()>([&] { return writer.series(seriesCount); }),
                      std::function<Expected<void>()>(
                          [&] { return writer.single(andromeda(), CFAPattern::None, true, 31); }),
                      std::function<Expected<void>()>(
                          [&] { return writer.single(orionNebula(), CFAPattern::RGGB, false, 42); }),
                      std::function<Expected<void>()>([&] { return writer.masters(); })})
        if (auto done = step(); !done)
            return fail(done.error());
    return std::move(writer).frames();
}

// Needs no star catalogs: the stars are made up and the size is free within 16 to 4096 pixels a
// side. Returns the paths in frame order.
Expected<QStringList> writeFrames(const QString& folder, int count, int width, int height) {
    if (count < 1 || width < 16 || height < 16 || width > 4096 || height > 4096)
        return fail(writeError(QStringLiteral("Unsupported sample frame size.")));
    if (!QDir().mkpath(folder))
        return fail(writeError(QStringLiteral("The folder '%1' could not be made.").arg(folder)));
    Sensor sensor = camera(CFAPattern::None);
    sensor.width = width;
    sensor.height = height;
    // The hot pixels of the sample camera are switched off for these plain frames.
    sensor.hotPixels = 0;
    Scene scene;
    // The number of stars follows the area, with at least 20: 1024 by 768 gives 314, while 16 by
    // 16 would give 0 and gets 20. The last argument shrinks with the frame too, from 10 down to 4
    // at 16 pixels.
    scene.stars = Scene::randomStars(20240613, std::max(20, width * height / 2500), width, height, 50, 20000,
                                     3.2, std::min(10, std::min(width, height) / 4));
    const SkyGenerator generator(sensor, std::move(scene), 1000);
    QStringList paths;
    for (int frame = 0; frame < count; ++frame) {
        // The mount drifts a little from frame to frame.
        FrameSpec spec = frameSpec(FrameKind::Light, 60, std::uint64_t(frame));
        spec.transform.shiftX = 1.5 * frame;
        spec.transform.shiftY = -0.75 * frame;
        // The number is padded to three digits, so sorting by name keeps the frame order up to
        // Light_999.fits.
        const QString path =
            QDir(folder).filePath(QStringLiteral("Light_%1.fits").arg(frame + 1, 3, 10, QLatin1Char('0')));
        if (auto written = writeFITS(generator.generate(spec, 1), path); !written)
            return fail(written.error());
        paths << path;
    }
    return paths;
}

namespace {

// Imports the frames of the folder into a new library at `path` as managed masters, their visible
// versions named after their files; `organise` then sees each (frame, version) pair. On failure
// nothing is left at `path`.
Expected<void> importIntoNewLibrary(const QString& path, const QString& folder,
                                    const std::vector<SampleFrame>& frames,
                                    const CatalogContainer::ContainerList& catalogs,
                                    const std::function<void(const graph::ContextPtr&, const SampleFrame&,
                                                             const std::shared_ptr<MOVersion>&)>& organise,
                                    const std::function<void(const document::LibraryDocument&)>& finish) {
    document::LibraryDocument::Options options;
    options.trackMemoryPressure = false;
    auto made = document::LibraryDocument::newDocument(path, options);
    if (!made)
        return fail(made.error());
    const auto document = *made;
    const auto context = document->managedObjectContext();
    // The document is closed before its folder is deleted, so that nothing is still open or being
    // written there. This deletes whatever is at `path`, which is why both callers refuse a path
    // that exists.
    const auto removeAll = [&] {
        document->closeAndWait();
        QDir(path).removeRecursively();
    };
    for (const SampleFrame& frame : frames) {
        // The file moves into the package.
        auto imported = MOVersion::masterFromURL(QUrl::fromLocalFile(QDir(folder).filePath(frame.file)),
                                                 context, &catalogs);
        if (!imported) {
            removeAll();
            return fail(imported.error());
        }
        const auto version = imported->firstObject();
        // completeBaseName() removes only the last suffix. The names contain dots, and baseName()
        // would cut "Light_M45_120.0s_Bin2…" down to "Light_M45_120".
        version->setName(QFileInfo(frame.file).completeBaseName());
        // Both callbacks may be empty, as they are for createLibraryOfFrames(); calling an empty
        // std::function would throw.
        if (organise)
            organise(context, frame, version);
    }
    // Runs when all frames are in but before the save, so what it changes is stored by the same
    // save.
    if (finish)
        finish(*document);
    document->updateChangeCount(LibraryOwner::ChangeType::Done);
    if (auto saved = document->save(); !saved) {
        removeAll();
        return fail(saved.error());
    }
    document->closeAndWait();
    return {};
}

} // namespace

Expected<void> createLibraryOfFrames(const QString& path, int count, int width, int height) {
    // Has to come before any work: a failed import removes the whole folder at `path`, and an
    // existing library must not be lost that way.
    if (QFileInfo::exists(path))
        return fail(writeError(QStringLiteral("'%1' exists already.").arg(path)));
    // Deletes itself and any files left in it when this function returns, which is after the
    // import has finished with them.
    QTemporaryDir folder;
    if (!folder.isValid())
        return fail(writeError(QStringLiteral("No temporary folder for the frames.")));
    auto written = writeFrames(folder.path(), count, width, height);
    if (!written)
        return fail(written.error());
    // Only the file name and the image type are filled in. Without an album or an organise
    // callback, the versions stay where the import puts them.
    std::vector<SampleFrame> frames;
    for (const QString& file : *written)
        frames.push_back({QFileInfo(file).fileName(), {}, QStringLiteral("Light"), {}, {}, false, false});
    return importIntoNewLibrary(path, folder.path(), frames, {}, {}, {});
}

Expected<void> createSampleLibrary(const QString& path, const CatalogContainer::ContainerList& catalogs,
                                   int seriesCount) {
    if (QFileInfo::exists(path))
        return fail(writeError(QStringLiteral("'%1' exists already.").arg(path)));
    QTemporaryDir folder;
    if (!folder.isValid())
        return fail(writeError(QStringLiteral("No temporary folder for the frames.")));
    auto frames = writeSampleFrames(folder.path(), catalogs, seriesCount);
    if (!frames)
        return fail(frames.error());
    // These locals are shared by the two callbacks through references: organise fills them frame
    // by frame and finish reads them. Both run inside importIntoNewLibrary(), while the locals
    // still exist.
    std::map<QString, std::shared_ptr<MOAlbum>> albums;
    std::shared_ptr<MOStack> series;
    std::shared_ptr<MOVersion> best;
    const auto organise = [&](const graph::ContextPtr& context, const SampleFrame& frame,
                              const std::shared_ptr<MOVersion>& version) {
        // The type is set only where the import arrived at a different one.
        if (frame.imageType != version->imageType())
            version->setImageType(frame.imageType);
        // The reference points into the map, and a name seen for the first time gives a null
        // entry. Assigning to it below stores the album, so later frames with the same name reuse
        // it.
        auto& album = albums[frame.album];
        if (!album) {
            // The masters' album lives in the Calibration area, the others at the top.
            const auto calibration = frame.imageType.startsWith(QStringLiteral("Master"))
                                         ? MOFolder::systemFolder(0, context)
                                         : nullptr;
            // If there is no such system folder, the masters get an ordinary album by path, like
            // the lights.
            if (calibration) {
                album = MOAlbum::albumWithManagedObjectContext(context);
                album->setName(frame.album);
                album->setFolderState(1);
                album->setParent(calibration);
            } else {
                album = MOAlbum::albumWithPath(frame.album, context);
            }
        }
        // Single lights and masters go to the album's implicit stack; only the dithered series
        // gets a stack of its own.
        if (!frame.inSeries) {
            if (album)
                version->setStack(album->implicitStack());
            return;
        }
        // Made at the first frame of the series, so the stack takes that frame's album, which all
        // the series' frames share.
        if (!series) {
            series = contextops::newObject<MOStack>(context);
            series->setAlbum(album);
        }
        // Must come before the count below, which includes this version. The count is 3 just once,
        // as the third light joins; a series of one or two lights leaves `best` null and nothing
        // is tagged.
        version->setStack(series);
        // The sharpest of the night, say: the third.
        if (series->versions().size() == 3)
            best = version;
    };
    const auto finish = [&](const document::LibraryDocument& document) {
        const auto context = document.managedObjectContext();
        if (series) {
            // The stack version needs the complete series, so it is made here and not in organise.
            MOStackVersion::stackVersionWithStack(series);
            // Stacked as an automatic stack of lights is: each frame aligned to and normalized
            // against the pick, or every star of the dithered series shows once a frame.
            const auto members = series->versions();
            // Without a render engine the join is skipped, and the library is still completed with
            // its stack.
            if (const auto engine = document.renderEngine())
                stack_join::joinStack(*engine, series, VersionSet(members.begin(), members.end()),
                                      renderoptions::defaultStackType);
        }
        if (best)
            for (const auto& tag :
                 MOVersionTag::tagWithNames({QStringLiteral("Best of the night")}, context, 0))
                best->addToTags(tag);
    };
    return importIntoNewLibrary(path, folder.path(), *frames, catalogs, organise, finish);
}

QString toolUsage() {
    return QStringLiteral("usage: nl-sample-library [--frames] PATH [COUNT]\n"
                          "  PATH         a new library package (it must not exist); with --frames, a\n"
                          "               folder that gets only the lights, as FITS files\n"
                          "  COUNT        lights in the series, 1 to 100 (8)\n"
                          "  --frames     write only the lights of the series\n"
                          "  -h, --help   show this text\n");
}

// Returns with one of three outcomes set: help, an error text, or the arguments. The first problem
// found ends the parsing.
ParsedToolArguments parseToolArguments(const QStringList& arguments) {
    ParsedToolArguments parsed;
    ToolArguments wanted;
    QStringList positional;
    bool optionsEnded = false;
    for (const QString& argument : arguments) {
        // A lone "-" counts as a path, and after "--" everything does. So "--frames -- -out 12"
        // means the folder "-out" and 12 lights.
        if (optionsEnded || !argument.startsWith(u'-') || argument == QStringLiteral("-")) {
            positional << argument;
        } else if (argument == QStringLiteral("--")) {
            optionsEnded = true;
        } else if (argument == QStringLiteral("--help") || argument == QStringLiteral("-h")) {
            // Help wins over whatever follows it, but not over an error in an argument before it.
            parsed.help = true;
            return parsed;
        } else if (argument == QStringLiteral("--frames")) {
            if (!positional.isEmpty()) {
                parsed.error = QStringLiteral("--frames must come before PATH");
                return parsed;
            }
            wanted.framesOnly = true;
        } else {
            parsed.error = QStringLiteral("unknown option “%1”").arg(argument);
            return parsed;
        }
    }
    if (positional.isEmpty() || positional.size() > 2) {
        parsed.error =
            positional.isEmpty() ? QStringLiteral("no PATH given") : QStringLiteral("too many arguments");
        return parsed;
    }
    wanted.path = positional.at(0);
    if (positional.size() == 2) {
        bool ok = false;
        // toInt() rejects text such as "8x" as a whole and reports it through `ok`. When COUNT is
        // absent, the default of ToolArguments stays.
        wanted.count = positional.at(1).toInt(&ok);
        if (!ok || wanted.count < 1 || wanted.count > 100) {
            parsed.error = QStringLiteral("COUNT must be a whole number from 1 to 100");
            return parsed;
        }
    }
    // Set only after all the checks, so a caller that finds arguments here can rely on a path
    // being given and an explicit COUNT being from 1 to 100.
    parsed.arguments = wanted;
    return parsed;
}

} // namespace nl::samplelibrary
