/*
 * Simulated star fields are rendered once, searched by our finder and by sep, and both answers are
 * scored against the generated star positions. measureQuality() drives it all: it takes the shared
 * fields, hands the whole set to one Python run, then searches each field itself and matches
 * detections to truth through a grid of cells. Results travel by index, so the order of fields, of
 * truth and of the per-star vectors must stay aligned from generation to scoring. When sep cannot
 * run, nothing is searched or printed and the summary says it was not measured.
 */
#pragma once

// How well the star search finds and centres stars, beside sep on the same generated fields with
// known truth. The fields (1024 × 1024, sky 600 ADU, read noise 5 ADU, gain 1: about 25 ADU of
// noise):
//   isolated sharp stars (FWHM 2.5 px, 800 a field, 300 hot pixels, six fields) and isolated wider
//   ones (FWHM 3.5 and 4.5 px, two fields each), scored per band of noise-free peak height in
//   noise units (stars with no other within 4 FWHM, 20 px inside the edges);
//   sky with 1000 hot pixels and no star, and sky alone: every detection is false;
//   a crowded field (5000 sharp stars, 300 hot pixels): its isolated stars from 10σ;
//   equal pairs (FWHM 3.5 px, peaks 30σ–1000σ) 4 to 10 px apart, each member scored on its own;
//   saturated stars (FWHM 3.5 px, 1.5 to 30 times the saturation level at the peak): one
//   detection each, near the truth.
// A star counts as found when a centroid lies within 1.5 px of it (within 1 px for the pairs);
// a centroid within 1.5 px of no generated star is a false detection. Centre scatter is the RMS
// per axis over the stars both programs find. sep runs as the star peer tests run it: its own
// background, then extract at 5 × its global RMS (default filter and deblending).

#include "PythonPeer.h"
#include "analysis/CentroidFinder.h"
#include "analysis/PeakFinder.h"
#include "image/PixelBuffer.h"
#include "support/sky/SkyGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace nl::bench::stars {

namespace sky = nl::test::sky;

// The kind picks the scoring branch in measureQuality(). Isolated and Empty fields also feed the
// summary's false-detection totals; the other kinds have their false detections printed but not
// summed.
enum class FieldKind { Isolated, Empty, Crowded, Pairs, Saturated };

// truth, peakSigma and, for Pairs, separation are parallel vectors: index k means the same star in
// each, so none may be sorted or filtered alone.
struct QualityField {
    std::string name;
    FieldKind kind = FieldKind::Isolated;
    double fwhm = 0;
    std::int64_t width = 1024, height = 1024;
    std::shared_ptr<PixelBuffer> plane;
    std::vector<sky::StarTruth> truth;
    std::vector<double> peakSigma; // per star: its noise-free peak over the noise
    std::vector<int> separation;   // Pairs: per star, the distance to its companion (px, rounded)
    // In ADU, measured on the rendered frame rather than computed from the sensor's settings.
    double noise = 0;
};

// Renders one exposure of the scene and derives what scoring needs from noise-free images of the
// same exposure. The scene is taken by value because its sky level is overwritten here, whatever
// the caller set.
inline QualityField makeQualityField(std::string name, FieldKind kind, double fwhm, sky::Scene scene,
                                     int hotPixels, std::uint64_t seed) {
    QualityField field;
    field.name = std::move(name);
    field.kind = kind;
    field.fwhm = fwhm;
    sky::Sensor sensor;
    sensor.width = field.width;
    sensor.height = field.height;
    sensor.readNoise = 5;
    sensor.hotPixels = hotPixels;
    // A rate: over the 60 s exposure below it gives the 600 ADU of sky.
    scene.skyLevel = 10;
    // Copied after the sky level is set, so that the two generators differ in their star list and
    // nothing else. Subtracting their expected images then leaves the stars' light alone.
    sky::Scene empty = scene;
    empty.stars.clear();
    const sky::SkyGenerator generator(sensor, scene, seed);
    const sky::SkyGenerator background(sensor, empty, seed);
    const sky::FrameSpec spec = sky::frameSpec(sky::FrameKind::Light, 60);
    const sky::Frame frame = generator.generate(spec);
    const std::vector<float> expected = generator.expected(spec);
    const std::vector<float> skyOnly = background.expected(spec);
    field.plane = std::make_shared<PixelBuffer>(static_cast<std::uint64_t>(field.width),
                                                static_cast<std::uint64_t>(field.height));
    // The running index relies on the block being called in the same pixel order as frame.counts.
    std::size_t i = 0;
    field.plane->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* p) { *p = frame.counts[i++]; });
    // What remains after taking the noise-free image from the frame is noise, with the stars
    // already gone, so bright stars do not inflate the estimate.
    std::vector<float> residual(expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k)
        residual[k] = static_cast<float>(frame.counts[k]) - expected[k];
    // The iterator marks a position, not a value, so it serves both nth_element passes: first for
    // the median, then, once the values are replaced by their distances from it, for the median of
    // those distances.
    const auto middle = residual.begin() + static_cast<std::ptrdiff_t>(residual.size() / 2);
    std::nth_element(residual.begin(), middle, residual.end());
    const float median = *middle;
    for (float& r : residual)
        r = std::fabs(r - median);
    std::nth_element(residual.begin(), middle, residual.end());
    // 1.4826 turns a median absolute deviation into the standard deviation of normal noise: a
    // deviation of 16.9 ADU gives about 25. Outlying pixels hardly move it, unlike an ordinary
    // RMS.
    field.noise = 1.4826 * *middle;
    field.truth = generator.stars(spec);
    for (const sky::StarTruth& star : field.truth) {
        const auto cx = static_cast<std::int64_t>(std::lround(star.x));
        const auto cy = static_cast<std::int64_t>(std::lround(star.y));
        double peak = 0;
        // A star's sub-pixel place can put its brightest pixel beside the rounded one, hence the
        // largest of 3 × 3. The bounds keep the indices inside the plane; a star well outside
        // leaves the loop empty and its peak 0.
        for (std::int64_t y = std::max<std::int64_t>(0, cy - 1); y <= std::min(field.height - 1, cy + 1); ++y)
            for (std::int64_t x = std::max<std::int64_t>(0, cx - 1); x <= std::min(field.width - 1, cx + 1);
                 ++x) {
                const auto k = static_cast<std::size_t>(y * field.width + x);
                // The difference holds the light of all stars, so in a crowded field a neighbour's
                // wing raises this star's peak too.
                peak = std::max(peak, static_cast<double>(expected[k] - skyOnly[k]));
            }
        field.peakSigma.push_back(peak / field.noise);
    }
    return field;
}

// Equal pairs 4 to 10 px apart (60 of each), one pair to a 48-px cell, at random angles and
// sub-pixel places, with peaks from 30σ to 1000σ.
inline sky::Scene pairScene(std::uint64_t seed, double fwhm, std::vector<double>& separations) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    sky::Scene scene;
    // The part of a Gaussian's light that falls on its central pixel, 1 / (2πσ²) with σ = FWHM /
    // 2.3548. For 3.5 px, σ is 1.486 and the share about 0.072.
    const double peakShare = 1.0 / (2 * 3.14159265358979 * std::pow(fwhm / 2.3548, 2)); // of the flux
    // Counts pairs, not stars. 420 is 60 pairs for each of the 7 distances, which fills the first
    // 20 rows of 21 cells.
    int n = 0;
    for (int cy = 0; cy < 21; ++cy) {
        for (int cx = 0; cx < 21 && n < 420; ++cx, ++n) {
            // Cycles through 4, 5, … 10 px, so the distances are spread evenly over the plane and
            // over the peaks.
            const double d = 4 + n % 7;
            // Half a turn covers every orientation, because the two members lie symmetrically
            // about the centre.
            const double angle = unit(random) * 3.14159265358979;
            // The last column starts at 40 + 20 × 45.5 = 950 and shifts by less than 4 px, well
            // inside the 1024. Members of different pairs stay at least 31 px apart, so a
            // detection cannot be matched to the wrong pair.
            const double x = 40 + cx * 45.5 + unit(random) * 4;
            const double y = 40 + cy * 45.5 + unit(random) * 4;
            // Evenly spread in the logarithm, so faint and bright pairs are equally common: a draw
            // of 0.5 gives about 173σ, or 4330 ADU. The 25 is the nominal noise; the scored peaks
            // use the measured one.
            const double peak = 30 * std::pow(1000.0 / 30.0, unit(random)) * 25; // ADU
            // The generator takes light per second: dividing by the central share gives the star's
            // total, and by 60 the rate for the exposure makeQualityField() renders. 750 ADU at
            // the peak needs about 174 a second.
            const double rate = peak / peakShare / 60;
            for (const double side : {-0.5, 0.5}) {
                sky::Star star;
                star.x = x + side * d * std::cos(angle);
                star.y = y + side * d * std::sin(angle);
                star.flux = rate;
                star.fwhm = fwhm;
                scene.stars.push_back(star);
                // Pushed once per star, not per pair, to match the order of scene.stars.
                separations.push_back(d);
            }
        }
    }
    return scene;
}

// Stars on an 80-px grid whose peaks would reach 1.5 to 30 times the saturation level.
inline sky::Scene saturatedScene(std::uint64_t seed, double fwhm) {
    // The 144 stars stand at least 74 px apart, so the 8 px search around one in measureQuality()
    // does not reach another's centre.
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    sky::Scene scene;
    const double peakShare = 1.0 / (2 * 3.14159265358979 * std::pow(fwhm / 2.3548, 2));
    for (int cy = 0; cy < 12; ++cy) {
        for (int cx = 0; cx < 12; ++cx) {
            sky::Star star;
            star.x = 70 + cx * 80 + unit(random) * 6;
            star.y = 70 + cy * 80 + unit(random) * 6;
            // 1.5 · 20^u runs from 1.5 to 30 times the level of 65535, evenly in the logarithm; a
            // draw of 0.5 asks for a peak of about 6.7 times, or 440000 ADU. The divisions turn
            // the peak into a rate as in pairScene().
            star.flux = 1.5 * std::pow(20.0, unit(random)) * 65535 / peakShare / 60;
            star.fwhm = fwhm;
            scene.stars.push_back(star);
        }
    }
    return scene;
}

// Rendered on the first call and kept for the life of the program; later calls answer the same
// vector. Its order is the order of the printed rows and of the lists sepStars() returns.
inline const std::vector<QualityField>& qualityFields() {
    static const std::vector<QualityField> fields = [] {
        std::vector<QualityField> made;
        for (const std::uint64_t seed : {51, 52, 54, 55, 56, 57}) {
            sky::Scene scene;
            scene.stars = sky::Scene::randomStars(seed, 800, 1024, 1024, 20, 600, 2.5, 12, 10);
            made.push_back(makeQualityField("sharp " + std::to_string(seed), FieldKind::Isolated, 2.5, scene,
                                            300, seed));
        }
        for (const double fwhm : {3.5, 4.5}) {
            // A wider star spreads its light over an area growing with the square of its width, so
            // the light must grow alike to keep the peak. The factor is 1.96 for 3.5 px and 3.24
            // for 4.5 px.
            const double scale = (fwhm / 2.5) * (fwhm / 2.5);
            for (const std::uint64_t seed : {71, 72}) {
                sky::Scene scene;
                scene.stars =
                    sky::Scene::randomStars(seed, 800, 1024, 1024, 20 * scale, 3000 * scale, fwhm, 12, 10);
                char name[32];
                std::snprintf(name, sizeof name, "FWHM %.1f %d", fwhm, static_cast<int>(seed));
                made.push_back(makeQualityField(name, FieldKind::Isolated, fwhm, scene, 0, seed));
            }
        }
        // With no stars the truth is empty, so each centroid counts as false. The width still
        // matters: ourStars() sizes its centroid search from it.
        made.push_back(makeQualityField("1000 hot pixels", FieldKind::Empty, 2.5, sky::Scene{}, 1000, 53));
        made.push_back(makeQualityField("sky alone", FieldKind::Empty, 2.5, sky::Scene{}, 0, 59));
        {
            sky::Scene scene;
            scene.stars = sky::Scene::randomStars(81, 5000, 1024, 1024, 20, 3000, 2.5, 12, 0);
            made.push_back(makeQualityField("crowded", FieldKind::Crowded, 2.5, scene, 300, 81));
        }
        {
            // Filled by pairScene() star by star and copied once the field exists; this needs the
            // generator to list its stars in the scene's order.
            std::vector<double> separations;
            const sky::Scene scene = pairScene(91, 3.5, separations);
            QualityField pairs = makeQualityField("pairs", FieldKind::Pairs, 3.5, scene, 0, 91);
            // Rounded to an int so that it can serve as an exact key for the per-distance tallies.
            for (const double d : separations)
                pairs.separation.push_back(static_cast<int>(std::lround(d)));
            made.push_back(std::move(pairs));
        }
        made.push_back(
            makeQualityField("saturated", FieldKind::Saturated, 3.5, saturatedScene(95, 3.5), 0, 95));
        return made;
    }();
    return fields;
}

// Centroids and peaks of our search.
struct Found {
    std::vector<Point> centroids;
    // Kept beside the centroids so that score() can tell a star the search missed from one it
    // found but centred badly.
    std::vector<Point> peaks;
};

// A search that fails leaves its vector empty, so its stars count as missed instead of stopping
// the benchmark.
inline Found ourStars(const QualityField& field) {
    Found found;
    PeakFinder finder(field.plane);
    // Far above the 5000 stars and 300 hot pixels of the crowded field.
    finder.setLimit(100000);
    if (auto peaks = finder.peaks())
        found.peaks = peaks->allObjects();
    // The size follows the field's star width: 5 for stars of 2.5 px, 9 for those of 4.5 px.
    auto centroids = CentroidFinder::findCentroidsWithPeakFinder(finder, 2 * field.fwhm);
    // Both the result and the pointer it holds are tested before the double dereference.
    if (centroids && *centroids)
        found.centroids = (**centroids).allObjects();
    return found;
}

// sep's objects on every field, or nothing when python3 with numpy and sep cannot run.
inline std::optional<std::vector<std::vector<Point>>> sepStars(const std::vector<QualityField>& fields) {
    // Deletes the field files when the function returns; runPython() waits for the program to end,
    // so they last as long as they are read.
    QTemporaryDir dir;
    QJsonArray list;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        const QString path = dir.filePath(QStringLiteral("field%1.f32").arg(k));
        // Declared inside the loop so that it is flushed and closed at the end of each turn,
        // before Python opens it.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return std::nullopt;
        PixelBuffer::ReadLock lock(*fields[k].plane);
        // Written row by row because a row's stride may exceed its width: the script reshapes the
        // file to h × w and fails on any padding. A field is 1024 × 1024 × 4 = 4194304 bytes.
        for (std::uint64_t y = 0; y < fields[k].plane->height(); ++y)
            file.write(reinterpret_cast<const char*>(fields[k].plane->data(0, static_cast<std::int64_t>(y))),
                       static_cast<qint64>(fields[k].plane->width() * 4));
        list.append(
            QJsonObject{{"path", path}, {"w", qint64(fields[k].width)}, {"h", qint64(fields[k].height)}});
    }
    // The stack of pixels is raised above the 1048576 pixels of a field, because sep gives up on
    // an image whose detections overflow it. The objects come out in the order of the input list,
    // one for each field.
    const QString script = QStringLiteral(
        "import json, sys\n"
        "import numpy as np, sep\n"
        "sep.set_extract_pixstack(5000000)\n"
        "out = []\n"
        "for f in json.load(sys.stdin):\n"
        "    data = np.fromfile(f['path'], dtype=np.float32).reshape(f['h'], f['w']).astype(np.float64)\n"
        "    bkg = sep.Background(data)\n"
        "    o = sep.extract(data - bkg, 5.0, err=bkg.globalrms)\n"
        "    out.append({'x': o['x'].tolist(), 'y': o['y'].tolist()})\n"
        "json.dump(out, sys.stdout)\n");
    // Passing the script with -c leaves standard input free for the list of fields. A parser that
    // answers nothing makes runPython() try the next interpreter.
    return runPython(
        {QStringLiteral("-c"), script},
        [&](const QByteArray& output) -> std::optional<std::vector<std::vector<Point>>> {
            const QJsonArray all = QJsonDocument::fromJson(output).array();
            // Output that is not JSON parses to an empty array and is refused here as well, so a
            // result that is accepted can be indexed by field.
            if (all.size() != static_cast<qsizetype>(fields.size()))
                return std::nullopt;
            std::vector<std::vector<Point>> found;
            for (const auto& value : all) {
                const QJsonArray xs = value.toObject().value("x").toArray();
                const QJsonArray ys = value.toObject().value("y").toArray();
                std::vector<Point> points;
                for (qsizetype i = 0; i < xs.size(); ++i)
                    points.push_back({xs[i].toDouble(), ys[i].toDouble()});
                found.push_back(std::move(points));
            }
            return found;
        },
        QJsonDocument(list).toJson(QJsonDocument::Compact));
}

// Points by 8-pixel cell, for the nearest point within a few pixels.
class NearGrid {
public:
    // Keeps a reference to the points and stores indices into them, so the vector must outlive the
    // grid and stay unchanged.
    explicit NearGrid(const std::vector<Point>& points) : m_points(points) {
        for (std::size_t i = 0; i < points.size(); ++i)
            m_cells[key(cell(points[i].x), cell(points[i].y))].push_back(i);
    }
    // The index of the nearest point within `radius` (at most 8 px), or −1.
    std::int64_t nearest(double x, double y, double radius) const {
        std::int64_t best = -1;
        // Starting from the radius makes the limit strict: a point exactly that far away is not
        // matched.
        double bestDistance = radius;
        forNear(x, y, [&](std::size_t k, double d) {
            if (d < bestDistance) {
                bestDistance = d;
                best = static_cast<std::int64_t>(k);
            }
        });
        return best;
    }
    // How many points lie within `radius` (at most 8 px).
    int countWithin(double x, double y, double radius) const {
        int n = 0;
        forNear(x, y, [&](std::size_t, double d) { n += d < radius ? 1 : 0; });
        return n;
    }

private:
    // Visits the points of the 3 × 3 cells around the place, with their distances. This is why
    // radii stop at 8 px: for x = 17, in cell 2, cells 1 to 3 cover 8 up to 32, hence all within 8
    // px on either side. Points farther off are visited too, and the callers filter them.
    template <class Visit>
    void forNear(double x, double y, Visit visit) const {
        for (std::int64_t j = cell(y) - 1; j <= cell(y) + 1; ++j)
            for (std::int64_t i = cell(x) - 1; i <= cell(x) + 1; ++i) {
                const auto found = m_cells.find(key(i, j));
                if (found == m_cells.end())
                    continue;
                for (const std::size_t k : found->second)
                    visit(k, std::hypot(m_points[k].x - x, m_points[k].y - y));
            }
    }
    // Floor rather than truncation: −0.5 belongs to cell −1, while a plain cast would fold it into
    // cell 0.
    static std::int64_t cell(double v) { return static_cast<std::int64_t>(std::floor(v / 8)); }
    // Distinct while columns stay far below 1000003, as they do here with about 128 to a field.
    // Cell (3, 2) becomes 2000009.
    static std::int64_t key(std::int64_t i, std::int64_t j) { return j * 1000003 + i; }
    const std::vector<Point>& m_points;
    std::map<std::int64_t, std::vector<std::size_t>> m_cells;
};

// The detections within 1.5 px of no generated star.
inline int falseDetections(const QualityField& field, const std::vector<Point>& found) {
    // All generated stars count as truth, including those too faint, crowded or near the edge to
    // be scored, so finding one of them is not held against either program. A centroid on a hot
    // pixel is false unless a star happens to be near.
    std::vector<Point> truth;
    for (const auto& star : field.truth)
        truth.push_back({star.x, star.y});
    const NearGrid grid(truth);
    int n = 0;
    for (const Point& p : found)
        n += grid.nearest(p.x, p.y, 1.5) < 0 ? 1 : 0;
    return n;
}

// The distance grows with the width: 10 px at FWHM 2.5, 14 at 3.5 and 18 at 4.5. Neighbours of any
// brightness disqualify a star. On a 1024 px field, x and y must lie from 20 to 1003.
inline bool isolatedStar(const QualityField& field, std::size_t k) {
    const auto& star = field.truth[k];
    if (star.x < 20 || star.y < 20 || star.x > static_cast<double>(field.width) - 21 ||
        star.y > static_cast<double>(field.height) - 21)
        return false;
    for (std::size_t j = 0; j < field.truth.size(); ++j)
        if (j != k && std::hypot(field.truth[j].x - star.x, field.truth[j].y - star.y) < 4 * field.fwhm)
            return false;
    return true;
}

// One band's tally.
struct Tally {
    int stars = 0, ours = 0, theirs = 0, both = 0;
    int off = 0; // found by our search's peaks, but no centroid within 1 px
    // Sums of dx² + dy² over the stars counted in `both`, kept unrooted so that add() can pool
    // bands exactly.
    double oursSquared = 0, theirsSquared = 0;
    void add(const Tally& t) {
        stars += t.stars, ours += t.ours, theirs += t.theirs, both += t.both, off += t.off;
        oursSquared += t.oursSquared, theirsSquared += t.theirsSquared;
    }
    double share(int n) const { return stars ? static_cast<double>(n) / stars : 0; }
    // Halved because each star contributes two axes: a single star off by (0.3, 0.4) sums to 0.25
    // and gives √0.125 ≈ 0.354 px. Without common stars the answer is 0.
    double oursRMS() const { return both ? std::sqrt(oursSquared / (2.0 * both)) : 0; }
    double theirsRMS() const { return both ? std::sqrt(theirsSquared / (2.0 * both)) : 0; }
};

// Tallies star k for both programs. `ours` must be built on `oursAt` and `theirs` on `theirsAt`,
// since the grids answer indices into those vectors.
inline void score(const QualityField& field, std::size_t k, const NearGrid& ours,
                  const std::vector<Point>& oursAt, const NearGrid& peaks, const NearGrid& theirs,
                  const std::vector<Point>& theirsAt, double radius, Tally& t) {
    const auto& star = field.truth[k];
    ++t.stars;
    const std::int64_t o = ours.nearest(star.x, star.y, radius);
    const std::int64_t s = theirs.nearest(star.x, star.y, radius);
    t.ours += o >= 0 ? 1 : 0;
    t.theirs += s >= 0 ? 1 : 0;
    // These limits do not follow `radius`: with 1.5 px, a centroid 1.2 px away counts as found and
    // as off centre at once.
    if (peaks.nearest(star.x, star.y, 1.5) >= 0 && ours.nearest(star.x, star.y, 1.0) < 0)
        ++t.off;
    // Scatter is taken over common stars, so a program is not penalised for the difficult faint
    // ones that it alone finds.
    if (o >= 0 && s >= 0) {
        ++t.both;
        const Point p = oursAt[static_cast<std::size_t>(o)];
        const Point q = theirsAt[static_cast<std::size_t>(s)];
        t.oursSquared += (p.x - star.x) * (p.x - star.x) + (p.y - star.y) * (p.y - star.y);
        t.theirsSquared += (q.x - star.x) * (q.x - star.x) + (q.y - star.y) * (q.y - star.y);
    }
}

// What the aims ask, as measured.
struct QualitySummary {
    // While this is false the other members hold their starting values and mean nothing.
    bool measured = false;
    // The huge start lets the first band's ratio replace it through std::min.
    double worstFaintShare = 1e9; // ours / sep's completeness, worst band of 10σ–15σ, any width
    double brightShare = 1e9;     // ours / sep's at 15σ–20σ, the worst width
    double worstRMSRatio = 0; // ours / sep's centre scatter, worst of 10σ–15σ and 15σ–20σ, any width
    int off = 0;              // stars of 10σ–20σ found but not centred within 1 px
    int oursFalse = 0, sepFalse = 0; // on the isolated, hot-pixel and sky fields
};

// Measures every field, prints the tables and answers the summary.
inline QualitySummary measureQuality() {
    QualitySummary summary;
    const auto& fields = qualityFields();
    const auto sep = sepStars(fields);
    if (!sep)
        return summary;
    summary.measured = true;
    struct Band {
        double from, to;
    };
    // The bands below 10σ show how far below the threshold the search reaches; no aim counts them.
    const Band bands[] = {{8, 9}, {9, 10}, {10, 11}, {11, 12}, {12, 13}, {13, 15}, {15, 20}, {20, 1e9}};
    // The widths are exact keys because they are copied unchanged from the literals in
    // qualityFields(); fields of one width share their tallies.
    std::map<double, std::vector<Tally>> isolated; // by FWHM, per band
    Tally crowdedFaint, crowdedBright;
    std::map<int, Tally> pairs;
    int saturatedStars = 0, oursOne = 0, sepOne = 0, oursSplit = 0, sepSplit = 0;
    double oursSatSquared = 0, sepSatSquared = 0;
    int oursSatCentred = 0, sepSatCentred = 0;
    std::printf("\nfalse detections (within 1.5 px of no generated star):\n%-18s %8s %8s\n", "field", "ours",
                "sep");
    for (std::size_t f = 0; f < fields.size(); ++f) {
        const QualityField& field = fields[f];
        const Found found = ourStars(field);
        const std::vector<Point>& theirs = (*sep)[f];
        // The grids refer to `found` and `theirs`, which both outlive them within this turn of the
        // loop.
        const NearGrid oursGrid(found.centroids), peakGrid(found.peaks), sepGrid(theirs);
        const int oursFalse = falseDetections(field, found.centroids);
        const int sepFalse = falseDetections(field, theirs);
        std::printf("%-18s %8d %8d\n", field.name.c_str(), oursFalse, sepFalse);
        if (field.kind == FieldKind::Isolated || field.kind == FieldKind::Empty) {
            summary.oursFalse += oursFalse;
            summary.sepFalse += sepFalse;
        }
        if (field.kind == FieldKind::Isolated) {
            auto& tallies = isolated[field.fwhm];
            // Sizes the vector for the first field of a width and leaves the counts alone for
            // later ones.
            tallies.resize(std::size(bands));
            for (std::size_t k = 0; k < field.truth.size(); ++k) {
                if (!isolatedStar(field, k))
                    continue;
                // Bands include their lower end and exclude the upper, so a star of exactly 10σ
                // goes to 10–11 and is counted once. Below 8σ it falls into none.
                for (std::size_t b = 0; b < std::size(bands); ++b)
                    if (field.peakSigma[k] >= bands[b].from && field.peakSigma[k] < bands[b].to)
                        score(field, k, oursGrid, found.centroids, peakGrid, sepGrid, theirs, 1.5,
                              tallies[b]);
            }
        } else if (field.kind == FieldKind::Crowded) {
            for (std::size_t k = 0; k < field.truth.size(); ++k)
                if (isolatedStar(field, k) && field.peakSigma[k] >= 10)
                    score(field, k, oursGrid, found.centroids, peakGrid, sepGrid, theirs, 1.5,
                          field.peakSigma[k] < 15 ? crowdedFaint : crowdedBright);
        } else if (field.kind == FieldKind::Pairs) {
            // No isolation test here: a companion at 4 to 10 px is nearer than the 14 px that
            // isolatedStar() demands. With a radius of 1 px, one merged detection midway between
            // members 4 px apart is 2 px from each and counts for neither.
            for (std::size_t k = 0; k < field.truth.size(); ++k)
                score(field, k, oursGrid, found.centroids, peakGrid, sepGrid, theirs, 1.0,
                      pairs[field.separation[k]]);
        } else if (field.kind == FieldKind::Saturated) {
            for (const auto& star : field.truth) {
                ++saturatedStars;
                // Exactly one detection is the good case, more than one a split star; none adds to
                // neither count and shows as the remainder.
                const int o = oursGrid.countWithin(star.x, star.y, 8);
                const int s = sepGrid.countWithin(star.x, star.y, 8);
                oursOne += o == 1 ? 1 : 0;
                sepOne += s == 1 ? 1 : 0;
                oursSplit += o > 1 ? 1 : 0;
                sepSplit += s > 1 ? 1 : 0;
                // Centring uses the nearest detection even when the star was split, and each
                // program is averaged over the stars it finds itself.
                if (const auto n = oursGrid.nearest(star.x, star.y, 8); n >= 0) {
                    const Point p = found.centroids[static_cast<std::size_t>(n)];
                    oursSatSquared += (p.x - star.x) * (p.x - star.x) + (p.y - star.y) * (p.y - star.y);
                    ++oursSatCentred;
                }
                if (const auto n = sepGrid.nearest(star.x, star.y, 8); n >= 0) {
                    const Point p = theirs[static_cast<std::size_t>(n)];
                    sepSatSquared += (p.x - star.x) * (p.x - star.x) + (p.y - star.y) * (p.y - star.y);
                    ++sepSatCentred;
                }
            }
        }
    }

    std::printf(
        "\nisolated stars by noise-free peak: completeness ours / sep (ratio), centre RMS per axis over "
        "stars both find ours / sep (ratio), stars found by the search but not centred within 1 px\n");
    std::printf("%-6s %-9s %6s %7s %7s %6s %8s %8s %6s %4s\n", "FWHM", "band", "stars", "ours", "sep",
                "ratio", "rms ours", "rms sep", "ratio", "off");
    for (const auto& [fwhm, tallies] : isolated) {
        for (std::size_t b = 0; b < std::size(bands); ++b) {
            const Tally& t = tallies[b];
            char band[16];
            if (bands[b].to > 1e8)
                std::snprintf(band, sizeof band, "%g+", bands[b].from);
            else
                std::snprintf(band, sizeof band, "%g-%g", bands[b].from, bands[b].to);
            // Zero also stands for a band in which sep finds no star.
            const double ratio = t.theirs ? static_cast<double>(t.ours) / t.theirs : 0;
            const double rmsRatio = t.theirsRMS() > 0 ? t.oursRMS() / t.theirsRMS() : 0;
            std::printf("%-6.1f %-9s %6d %7.3f %7.3f %6.3f %8.4f %8.4f %6.2f %4d\n", fwhm, band, t.stars,
                        t.share(t.ours), t.share(t.theirs), ratio, t.oursRMS(), t.theirsRMS(), rmsRatio,
                        t.off);
            if (bands[b].from < 10)
                continue;
            if (bands[b].to <= 20) {
                summary.off += t.off;
                // With fewer common stars the ratio of the two scatters would mostly reflect
                // chance.
                if (t.both >= 30)
                    summary.worstRMSRatio = std::max(summary.worstRMSRatio, rmsRatio);
            }
            if (bands[b].to <= 15)
                summary.worstFaintShare = std::min(summary.worstFaintShare, ratio);
            // Selects the 15–20 band, the one that starts there.
            if (bands[b].from == 15)
                summary.brightShare = std::min(summary.brightShare, ratio);
        }
    }
    // Centre scatter over the wider bands the aims name, 10σ–15σ and 15σ–20σ, per width.
    std::printf("\ncentre RMS per axis over stars both find, ours / sep:\n");
    // Pools the four bands from 10σ to 15σ by adding their sums, which weights each star equally;
    // averaging the bands' RMS values would not.
    for (const auto& [fwhm, tallies] : isolated) {
        Tally low, high;
        for (std::size_t b = 0; b < std::size(bands); ++b) {
            if (bands[b].from >= 10 && bands[b].to <= 15)
                low.add(tallies[b]);
            if (bands[b].from == 15)
                high.add(tallies[b]);
        }
        std::printf("FWHM %.1f  10-15σ %.4f / %.4f (%.2f × sep, %d)  15-20σ %.4f / %.4f (%.2f × sep, %d)\n",
                    fwhm, low.oursRMS(), low.theirsRMS(), low.oursRMS() / low.theirsRMS(), low.both,
                    high.oursRMS(), high.theirsRMS(), high.oursRMS() / high.theirsRMS(), high.both);
        // The summary's worst ratio thus covers the narrow bands as well as these pooled ones.
        summary.worstRMSRatio = std::max(
            {summary.worstRMSRatio, low.oursRMS() / low.theirsRMS(), high.oursRMS() / high.theirsRMS()});
    }
    std::printf(
        "\ncrowded field (5000 stars of FWHM 2.5 px), isolated stars: 10-15σ ours %.3f, sep %.3f of %d; "
        "15σ+ ours %.3f, sep %.3f of %d\n",
        crowdedFaint.share(crowdedFaint.ours), crowdedFaint.share(crowdedFaint.theirs), crowdedFaint.stars,
        crowdedBright.share(crowdedBright.ours), crowdedBright.share(crowdedBright.theirs),
        crowdedBright.stars);
    std::printf(
        "\nequal pairs (FWHM 3.5 px, 30σ-1000σ): members centred within 1 px, ours / sep, and their centre "
        "RMS per axis over members both find\n%-4s %6s %7s %7s %8s %8s\n",
        "d px", "stars", "ours", "sep", "rms ours", "rms sep");
    // The map prints the distances in rising order, 4 to 10 px, with 120 stars generated for each.
    for (const auto& [d, t] : pairs)
        std::printf("%-4d %6d %7.3f %7.3f %8.4f %8.4f\n", d, t.stars, t.share(t.ours), t.share(t.theirs),
                    t.oursRMS(), t.theirsRMS());
    // This RMS is of the whole distance from the truth, not per axis as in the tables above, so
    // the two are not directly comparable.
    std::printf("\nsaturated stars (%d, FWHM 3.5 px, 1.5-30 × saturation): one detection within 8 px ours "
                "%d, sep %d; "
                "more than one ours %d, sep %d; centre RMS ours %.3f px, sep %.3f px\n",
                saturatedStars, oursOne, sepOne, oursSplit, sepSplit,
                oursSatCentred ? std::sqrt(oursSatSquared / oursSatCentred) : 0.0,
                sepSatCentred ? std::sqrt(sepSatSquared / sepSatCentred) : 0.0);
    return summary;
}

} // namespace nl::bench::stars
