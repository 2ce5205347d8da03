// WCS against other programs on the same headers and the same points:
// - astropy's all_pix2world / all_world2pix on astropy's own test headers (every projection of
//   the 1904-66 maps, two SIP headers, three SIP headers with stray PV cards, a DSS plate
//   solution), with origin 0 on our 0-based
//   positions and with origin 1 on the positions plus 1: agreement within 1e-8°. astropy runs
//   WCSLIB too, so this pins our wrapper and the pixel convention rather than the projections.
// - astrometry.net's wcs-xy2rd and wcs-rd2xy, an independent TAN and SIP implementation that
//   counts pixels from 1: agreement within 1e-6°.
// - WCSLIB's own wcsware -x, fed FITS pixel positions (printed to 6 decimals).
// Each peer is skipped when it is not installed.

#include "WCSTestSupport.h"
#include "astrometry/WCS.h"
#include "astrometry/WCSHeaderCards.h"
#include "foundation/math/MathFunctions.h"
#include "image/fits/FITSKeyword.h"
#include "support/ExpectedAssertions.h"
#include "support/PythonPeer.h"
#include "support/TestPaths.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <vector>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Stands for a coordinate that could not be converted; JSON has no NaN, so it travels as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Fixture {
    QString name;
    QString header;
    // Used to choose the sample points; it is given by hand and not read from the header.
    Size size; // pixels
};

// Asks the interpreter itself where astropy lives, so the headers belong to the same installation
// that does the comparison. Gives nothing when Python does not start, when the import fails
// (nonzero exit) or when the data folder was not installed.
std::optional<QString> astropyDataDir(const QString& python) {
    const test::PythonRun run = test::runPython(
        python,
        QStringLiteral("import os, astropy.wcs; print(os.path.join(os.path.dirname(astropy.wcs.__file__), "
                       "'tests', 'data'))"));
    if (!run.started || run.exitCode != 0)
        return std::nullopt;
    // `print` ends the path with a newline, which would make the folder lookup fail.
    const QString dir = QString::fromUtf8(run.output).trimmed();
    if (!QDir(dir).exists())
        return std::nullopt;
    return dir;
}

QString readText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Latin-1 turns each byte into exactly one character, so offsets counted in 80-column cards
    // stay valid whatever bytes the header holds.
    return QString::fromLatin1(file.readAll());
}

// A grid over the frame and its margin, and random positions inside it.
std::vector<Point> samplePixels(Size size, std::uint64_t seed) {
    std::vector<Point> pixels;
    // Seven by seven positions from edge to edge. Pixel centres are at whole numbers from 0, so a
    // 192-pixel width spans −0.5 to 191.5. Rows are the outer loop: the first seven points share
    // the lowest y.
    for (int j = 0; j <= 6; ++j)
        for (int i = 0; i <= 6; ++i)
            pixels.push_back({-0.5 + (size.width) * i / 6.0, -0.5 + (size.height) * j / 6.0});
    // A given seed repeats the same points on each run. Inside the braces x is drawn before y.
    // With the 49 grid points this makes 79 positions.
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> ux(0, size.width - 1), uy(0, size.height - 1);
    for (int k = 0; k < 30; ++k)
        pixels.push_back({ux(random), uy(random)});
    return pixels;
}

// Keeps order and length, because the results are matched with the points by index. A coordinate
// that is not finite becomes null.
QJsonArray jsonPoints(const std::vector<Point>& points) {
    QJsonArray array;
    for (const Point p : points)
        array.append(QJsonArray{std::isfinite(p.x) ? QJsonValue(p.x) : QJsonValue(),
                                std::isfinite(p.y) ? QJsonValue(p.y) : QJsonValue()});
    return array;
}

// Reverses `jsonPoints`: anything that is not a number, including a missing element, becomes NaN
// and thus counts as a failed conversion.
std::vector<Point> pointsFromJson(const QJsonArray& array) {
    std::vector<Point> points;
    for (const QJsonValue& value : array) {
        const QJsonArray pair = value.toArray();
        points.push_back(
            {pair[0].isDouble() ? pair[0].toDouble() : kNaN, pair[1].isDouble() ? pair[1].toDouble() : kNaN});
    }
    return points;
}

// One coordinate that is not finite is enough to discard the pair.
bool failed(Point p) {
    return !std::isfinite(p.x) || !std::isfinite(p.y);
}

// The raw header text (80-column cards up to and with END) of HDU `index` of a FITS file whose
// HDUs before it carry no data (NAXIS = 0), as the test files read here do; empty when not found.
QString headerOfHDU(const QString& path, int index) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromLatin1(file.readAll());
    // Start of the current HDU, counted from the beginning of the file; `end` below is counted
    // from here.
    qsizetype start = 0;
    for (int hdu = 0; start < text.size(); ++hdu) {
        const qsizetype end = wcsheader::cardOffset(QStringView(text).mid(start), u"END     ");
        if (end < 0)
            return {};
        // Checked before NAXIS, because the wanted HDU may itself carry data; only the ones
        // skipped over must not.
        if (hdu == index)
            return text.mid(start, end + 80);
        // A missing NAXIS card reads as −1 and stops the search as well, since the start of the
        // next HDU would be unknown.
        if (wcsheader::scanDoubleValue(QStringView(text).mid(start, end), u"NAXIS   = ").value_or(-1) != 0)
            return {};
        // Rounds the header up to whole 2880-byte blocks. With END at 2800 the header is 2880 long
        // and the next HDU follows directly; with END at 2880 it is 2960 long and the next starts
        // at 5760.
        start += (end + 80 + 2879) / 2880 * 2880;
    }
    return {};
}

// Converts the sample points with our WCS first, sends headers and points to a single Python
// process, then compares the answers by index. Header, pixels and world positions are the same on
// both sides, so a difference comes from the conversion.
TEST(WCSPeerTest, AgreesWithAstropyWithOriginZeroAndOne) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("astropy")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy and astropy is not installed";
    const std::optional<QString> data = astropyDataDir(*python);
    if (!data)
        GTEST_SKIP() << "astropy's WCS test headers are not installed";

    std::vector<Fixture> fixtures;
    const QStringList maps =
        QDir(*data + QStringLiteral("/maps")).entryList({QStringLiteral("1904-66_*.hdr")}, QDir::Files);
    // Keeps the test from passing on an empty or incomplete folder.
    ASSERT_GE(maps.size(), 25) << "the projection maps";
    for (const QString& map : maps) {
        // 4′ per pixel is more than a plausible image has; a fifth of it keeps every projection.
        QString header = readText(*data + QStringLiteral("/maps/") + map);
        ASSERT_TRUE(wcsheader::scanAndMultiplyDoubleValue(header, u"CDELT1  = ", 0.2)) << map.toStdString();
        ASSERT_TRUE(wcsheader::scanAndMultiplyDoubleValue(header, u"CDELT2  = ", 0.2)) << map.toStdString();
        fixtures.push_back({map, header, {192, 192}});
    }
    fixtures.push_back(
        {QStringLiteral("irac_sip.hdr"), readText(*data + QStringLiteral("/irac_sip.hdr")), {256, 256}});
    // These two are real FITS files, one of them compressed, so they go through our FITS reader;
    // the .hdr files are plain text.
    for (const auto& [file, size] :
         {std::pair{QStringLiteral("sip.fits"), Size{256, 256}},
          std::pair{QStringLiteral("dss.14.29.56-62.41.05.fits.gz"), Size{100, 100}}}) {
        const Expected<QString> header = FITSKeyword::fitsKeywordsStringWithContentsOfURL(*data + "/" + file);
        ASSERT_OK(header) << file.toStdString();
        fixtures.push_back({file, *header, size});
    }
    // TAN-SIP solutions of a 2048 × 4096 chip that also carry the PV cards of the distortion
    // polynomial their SIP terms were made from; astropy drops those cards, and so do we.
    fixtures.push_back({QStringLiteral("too_many_pv.hdr"), readText(*data + QStringLiteral("/too_many_pv.hdr")),
                        {2048, 4096}});
    fixtures.push_back({QStringLiteral("header_newlines.fits"),
                        headerOfHDU(*data + QStringLiteral("/header_newlines.fits"), 0), {2048, 4096}});
    fixtures.push_back(
        {QStringLiteral("validate.fits[1]"), headerOfHDU(*data + QStringLiteral("/validate.fits"), 1), {2048, 4096}});
    // Covers the three fixtures pushed last, so new ones have to be added before them. It also
    // catches a file that could not be read, since an empty header has no PV1_5 card.
    for (std::size_t k = fixtures.size() - 3; k < fixtures.size(); ++k)
        ASSERT_TRUE(wcsheader::hasCard(fixtures[k].header, u"PV1_5   =")) << fixtures[k].name.toStdString();

    struct Job {
        std::string name;
        std::shared_ptr<const WCS> wcs;
        std::vector<Point> pixels;
        std::vector<Point> world; // the positions our conversion found, to be converted back
        // Our pixels for `world`, with the same length and order.
        std::vector<Point> back;
    };
    std::vector<Job> jobs;
    QJsonArray requests;
    QStringList implausible;
    for (std::size_t f = 0; f < fixtures.size(); ++f) {
        Job job;
        job.name = fixtures[f].name.toStdString();
        job.wcs = WCS::initWithString(fixtures[f].header);
        // A refused header enters neither `jobs` nor `requests`. The two lists grow together,
        // which is why results[f] belongs to jobs[f] later on, while fixture numbers may run
        // ahead.
        if (!job.wcs) {
            implausible << fixtures[f].name;
            continue;
        }
        job.pixels = samplePixels(fixtures[f].size, f + 1);
        std::vector<Point> world(job.pixels.size());
        job.wcs->pixelsToWorld(job.pixels, world);
        // Positions without a conversion are dropped, so `world` can be shorter than `pixels` and
        // its indexes do not refer to the same points.
        for (const Point w : world)
            if (!failed(w))
                job.world.push_back(w);
        job.back.resize(job.world.size());
        job.wcs->worldToPixels(job.world, job.back);
        requests.append(QJsonObject{{"header", fixtures[f].header},
                                    {"pixels", jsonPoints(job.pixels)},
                                    {"world", jsonPoints(job.world)}});
        jobs.push_back(std::move(job));
    }
    // Maps whose two pixel scales differ by more than 10 % at their reference point (the south
    // pole) are no plausible image solution and are refused; the other 19 projections and every
    // image header must be accepted.
    const QStringList anisotropic = {"1904-66_AZP.hdr", "1904-66_COE.hdr", "1904-66_CYP.hdr",
                                     "1904-66_HPX.hdr", "1904-66_MOL.hdr", "1904-66_PCO.hdr",
                                     "1904-66_TSC.hdr", "1904-66_ZPN.hdr"};
    for (const QString& name : implausible) {
        std::cout << "not plausible as an image solution: " << name.toStdString() << "\n";
        // A refusal is accepted for the listed maps alone. A listed map that our parser takes
        // after all is simply compared like the others.
        EXPECT_TRUE(anisotropic.contains(name)) << name.toStdString();
    }
    EXPECT_TRUE(std::none_of(implausible.begin(), implausible.end(),
                             [](const QString& n) { return !n.startsWith("1904"); }));
    const test::PythonRun run =
        test::runPython(*python, NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/astrometry/peers/astropy_wcs_peer.py"),
                        {}, QJsonDocument(QJsonObject{{"jobs", requests}}).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    const QJsonArray results = QJsonDocument::fromJson(run.output).object().value("results").toArray();
    // Unreadable output or a missing "results" entry gives an empty array, which fails here before
    // anything is indexed.
    ASSERT_EQ(results.size(), qsizetype(jobs.size()));

    for (std::size_t f = 0; f < jobs.size(); ++f) {
        const Job& job = jobs[f];
        const QJsonObject result = results[qsizetype(f)].toObject();
        const std::string& name = job.name;
        // Converted again because `job.world` has lost the failed positions, and the comparison
        // needs one entry per pixel.
        std::vector<Point> ours(job.pixels.size());
        job.wcs->pixelsToWorld(job.pixels, ours);
        int compared = 0;
        // Both answers are held against the same `ours`: one was asked with origin 0, the other
        // with origin 1 on positions shifted by 1, and the two must agree.
        for (const char* key : {"p2w0", "p2w1"}) {
            const std::vector<Point> theirs = pointsFromJson(result.value(key).toArray());
            ASSERT_EQ(theirs.size(), ours.size());
            for (std::size_t k = 0; k < ours.size(); ++k) {
                // Both sides must fail at the same pixels. A corner of an all-sky map that lies
                // off the sphere is fine if neither converts it.
                ASSERT_EQ(failed(ours[k]), failed(theirs[k]))
                    << name << " " << key << " at (" << job.pixels[k].x << ", " << job.pixels[k].y << ")";
                if (failed(ours[k]))
                    continue;
                ++compared;
                // Measured as an angle on the sky, so right ascensions of 359.9999999 and
                // 0.0000001 count as close, and differences near a pole are not exaggerated.
                EXPECT_LE(AngularSeparation(ours[k].x, ours[k].y, theirs[k].x, theirs[k].y), 1e-8)
                    << name << " " << key << " at (" << job.pixels[k].x << ", " << job.pixels[k].y << ")";
            }
        }
        // Counts both passes, at most 158 for 79 pixels; without it a map where nearly nothing
        // converts would pass unnoticed.
        EXPECT_GT(compared, 20) << name;
        // World → pixel: the pixel difference, expressed on the sky at the local scale.
        const double scale = std::max(job.wcs->pixelScaleSize().width, job.wcs->pixelScaleSize().height);
        for (const char* key : {"w2p0", "w2p1"}) {
            const std::vector<Point> theirs = pointsFromJson(result.value(key).toArray());
            ASSERT_EQ(theirs.size(), job.back.size());
            for (std::size_t k = 0; k < job.back.size(); ++k) {
                // These positions came from our own forward conversion, so failing to convert back
                // is an error on either side. The loop goes on to report the remaining points.
                if (failed(job.back[k]) || failed(theirs[k])) {
                    ADD_FAILURE() << name << " " << key << ": only one side converted (" << job.world[k].x
                                  << ", " << job.world[k].y << ")";
                    continue;
                }
                // Pixels times degrees per pixel. At 1″ per pixel, 1e-8° allows a difference of
                // 3.6e-5 pixel.
                EXPECT_LE(SafeHypot(job.back[k].x - theirs[k].x, job.back[k].y - theirs[k].y) * scale, 1e-8)
                    << name << " " << key << " at (" << job.world[k].x << ", " << job.world[k].y << ")";
            }
        }
    }
}

// The header text as a FITS file: the cards, an END card, blanks to a whole block.
QString writeFitsHeader(const QTemporaryDir& dir, const QString& name, QString text) {
    // Cuts the text at its END card, since cards after END would not be read; a new END is added
    // below once the text is complete.
    const qsizetype end = wcsheader::cardOffset(text, u"END     ");
    if (end >= 0)
        text.truncate(end);
    // Drops an incomplete last card, for instance 165 characters become 160, so that what follows
    // starts on a card boundary.
    text.truncate(text.size() / 80 * 80);
    // The external programs read a file, and a FITS file has to begin with SIMPLE. The three cards
    // describe a primary HDU without data.
    if (!text.startsWith(QLatin1String("SIMPLE  =")))
        text = test::cards({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "0"}}) + text;
    text += QStringLiteral("END").leftJustified(80);
    // Blanks fill the last block: 29 cards and END take 2400 characters and are padded to 2880,
    // while an exact multiple stays as it is.
    text = text.leftJustified((text.size() + 2879) / 2880 * 2880);
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // The file is closed when `file` goes out of scope on return, so the text is on disk before a
    // tool opens the path.
    file.write(text.toLatin1());
    return path;
}

// Gives nothing when the program does not start within 10 s, does not finish within 60 s or
// crashes. The exit code is not examined, so callers judge by the output they can parse.
std::optional<QString> runTool(const QString& program, const QStringList& args,
                               const QByteArray& input = {}) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(10000))
        return std::nullopt;
    process.write(input);
    // Signals end of input; a program that reads points until the end of standard input would
    // otherwise keep waiting.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return QString::fromLatin1(process.readAllStandardOutput());
}

// Two numbers after `label` "(": "Pixel (x, y) -> RA,Dec (ra, dec)".
std::optional<Point> pairAfter(const QString& text, const QString& label) {
    // The label is escaped so that it matches literally, and case counts. With "RA,Dec" the line
    // "Pixel (1, 1) -> RA,Dec (10.5, -3)" gives (10.5, −3); with "pixel" it gives nothing.
    const QRegularExpression pattern(QRegularExpression::escape(label) +
                                     QStringLiteral(R"(\s*\(\s*([-+0-9.eE]+),\s*([-+0-9.eE]+)\))"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return Point{match.captured(1).toDouble(), match.captured(2).toDouble()};
}

std::vector<Fixture> independentFixtures() {
    std::vector<Fixture> fixtures = {{QStringLiteral("TAN"), test::tanHeader(), {6000, 4000}}};
    // Entries 5 and 6 must remain the two axis-type cards, as they are replaced by position. The
    // terms are large enough to matter: A_2_0 alone shifts a point 3000 pixels from the reference
    // by 3.2e-7 · 3000² = 2.88 pixels, far beyond the tolerances used here.
    auto sip = test::tanEntries();
    sip[5].second = "'RA---TAN-SIP'";
    sip[6].second = "'DEC--TAN-SIP'";
    sip.insert(sip.end(), {{"A_ORDER", "2"},
                           {"A_0_2", "2.1E-7"},
                           {"A_1_1", "-1.3E-7"},
                           {"A_2_0", "3.2E-7"},
                           {"B_ORDER", "2"},
                           {"B_0_2", "-1.9E-7"},
                           {"B_1_1", "2.5E-7"},
                           {"B_2_0", "1.1E-7"}});
    fixtures.push_back({QStringLiteral("TAN-SIP"), test::withEnd(test::cards(sip)), {6000, 4000}});
    // A solution made from a fit and written by WCSLIB: the header our solver stores.
    const double t = 0.3;
    // The last two coefficients of the rows form a matrix of determinant −cos² t − sin² t = −1: a
    // turn by 0.3 rad, about 17°, with a mirror flip. Its columns have unit length, so the pixel
    // scale comes from the 1.5 / 3600 below alone.
    const PointFit fit =
        PointFit::initWithType(PointFit::affine, {2000 * std::cos(t), -std::cos(t), std::sin(t)},
                               {-1500 * std::cos(t), std::sin(t), std::cos(t)});
    const std::shared_ptr<const WCS> fitted = WCS::initWithFit(fit, {245.5, -12.25}, 1.5 / 3600);
    // If the fit gives no solution the list has two entries, which the astrometry.net test reports
    // through its size check.
    if (fitted)
        fixtures.push_back({QStringLiteral("from a fit"), fitted->stringValue(), {4000, 3000}});
    return fixtures;
}

TEST(WCSPeerTest, AgreesWithAstrometryNetCountingFromOne) {
    const QString xy2rd = QStandardPaths::findExecutable(QStringLiteral("wcs-xy2rd"));
    const QString rd2xy = QStandardPaths::findExecutable(QStringLiteral("wcs-rd2xy"));
    if (xy2rd.isEmpty() || rd2xy.isEmpty())
        GTEST_SKIP() << "astrometry.net's wcs-xy2rd and wcs-rd2xy are not installed";
    const std::vector<Fixture> fixtures = independentFixtures();
    // Fails when the header made from a fit is absent, so that case cannot drop out silently.
    ASSERT_EQ(fixtures.size(), 3u);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (std::size_t f = 0; f < fixtures.size(); ++f) {
        const Fixture& fixture = fixtures[f];
        const std::string name = fixture.name.toStdString();
        const std::shared_ptr<const WCS> wcs = WCS::initWithString(fixture.header);
        ASSERT_TRUE(wcs) << name;
        const QString path = writeFitsHeader(dir, QStringLiteral("wcs%1.fits").arg(f), fixture.header);
        const double scale = wcs->pixelScaleSize().width;
        std::vector<Point> pixels = samplePixels(fixture.size, 100 + f);
        // Keeps the first grid row and five points of the second. Every point starts one or two
        // processes, so the count is kept small; the reference pixel is added as the thirteenth.
        pixels.resize(12);
        pixels.push_back(wcs->fiducialPixelPoint());
        for (const Point p : pixels) {
            const Point world = *wcs->pixelToWorld(p);
            // Our pixel 0 is pixel 1 to the tool, hence the + 1. Seventeen significant digits
            // carry a double through text unchanged.
            const std::optional<QString> forward =
                runTool(xy2rd, {"-w", path, "-x", QString::number(p.x + 1, 'g', 17), "-y",
                                QString::number(p.y + 1, 'g', 17)});
            ASSERT_TRUE(forward) << name;
            const std::optional<Point> theirs = pairAfter(*forward, QStringLiteral("RA,Dec"));
            ASSERT_TRUE(theirs) << name << ": " << forward->toStdString();
            EXPECT_LE(AngularSeparation(world.x, world.y, theirs->x, theirs->y), 1e-6)
                << name << " at (" << p.x << ", " << p.y << ")";

            // Back: a SIP header's inverse polynomial is only an approximation, so only TAN.
            if (fixture.name == QLatin1String("TAN-SIP"))
                continue;
            // Starts from our own world position, so a correct answer is the pixel we began with.
            const std::optional<QString> backward =
                runTool(rd2xy, {"-w", path, "-r", QString::number(world.x, 'g', 17), "-d",
                                QString::number(world.y, 'g', 17)});
            ASSERT_TRUE(backward) << name;
            const std::optional<Point> pixel = pairAfter(*backward, QStringLiteral("pixel"));
            ASSERT_TRUE(pixel) << name << ": " << backward->toStdString();
            // Takes the 1 off again before comparing, then turns the pixel difference into degrees
            // as in the astropy test.
            EXPECT_LE(SafeHypot(pixel->x - 1 - p.x, pixel->y - 1 - p.y) * scale, 1e-6)
                << name << " at (" << p.x << ", " << p.y << ")";
        }
    }
}

// Unlike the astrometry.net test, this sends the full set of points through one process, one pair
// per line, and compares the forward direction only.
TEST(WCSPeerTest, AgreesWithWcswareOnFitsPixels) {
    const QString wcsware = QStandardPaths::findExecutable(QStringLiteral("wcsware"));
    if (wcsware.isEmpty())
        GTEST_SKIP() << "wcsware (wcslib-tools) is not installed";
    const std::vector<Fixture> fixtures = independentFixtures();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (std::size_t f = 0; f < fixtures.size(); ++f) {
        const Fixture& fixture = fixtures[f];
        const std::string name = fixture.name.toStdString();
        const std::shared_ptr<const WCS> wcs = WCS::initWithString(fixture.header);
        ASSERT_TRUE(wcs) << name;
        const QString path = writeFitsHeader(dir, QStringLiteral("ware%1.fits").arg(f), fixture.header);
        const std::vector<Point> pixels = samplePixels(fixture.size, 200 + f);
        // One line per pixel, counted from 1 as FITS does.
        QByteArray input;
        for (const Point p : pixels)
            input += QByteArray::number(p.x + 1, 'g', 17) + ' ' + QByteArray::number(p.y + 1, 'g', 17) + '\n';
        const std::optional<QString> output = runTool(wcsware, {"-x", path}, input);
        ASSERT_TRUE(output) << name;
        const QRegularExpression pattern(QStringLiteral(R"(World:\s*([-+0-9.eE]+),\s*([-+0-9.eE]+))"));
        std::vector<Point> theirs;
        // Collects the results in the order they are printed, which is their only link to the
        // input points.
        for (auto it = pattern.globalMatch(*output); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            theirs.push_back({match.captured(1).toDouble(), match.captured(2).toDouble()});
        }
        // Must hold before the loop: one line without a result would shift the later pairs against
        // their pixels.
        ASSERT_EQ(theirs.size(), pixels.size()) << name << ": " << output->toStdString();
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            // Rounding to 6 decimals alone can take up 5e-7 of the 1e-6 allowed, so about half of
            // it is left for a real difference.
            const Point ours = *wcs->pixelToWorld(pixels[k]);
            // Printed to 6 decimals; a pixel of 1″ to 1.5″ is 3e-4° to 4e-4°.
            EXPECT_NEAR(ours.x, theirs[k].x, 1e-6)
                << name << " at (" << pixels[k].x << ", " << pixels[k].y << ")";
            EXPECT_NEAR(ours.y, theirs[k].y, 1e-6)
                << name << " at (" << pixels[k].x << ", " << pixels[k].y << ")";
        }
    }
}

} // namespace
} // namespace nl
