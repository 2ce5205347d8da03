#include "astrometry/NLWPlateSolverService.h"

#include "analysis/CentroidFinder.h"
#include "analysis/FitData.h"
#include "analysis/PeakFinder.h"
#include "astrometry/NLCPlateSolver.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cmath>
#include <map>
#include <numbers>
#include <tuple>

namespace nl {

namespace {

constexpr double kDegree = std::numbers::pi / 180;
constexpr double kCatalogMagnitudeLimit = 20;
// How far from the frame centre a hint may be, as a share of the frame's half-diagonal.
constexpr double kHintUncertainty = 0.3;
// The most catalog stars a field takes, in units of "maxPoints".
constexpr double kMaximumCatalogShare = 4;
// Distance in pixels within which a detected star counts as seen in the catalog.
constexpr double kConfirmRadius = 2.5;
constexpr std::uint64_t kMinimumConfirmed = 5;
// Distance in pixels within which a detected star pairs with a catalog star for the refit: wider
// than the confirming radius, as the bright stars of a photographic plate can sit two pixels
// from a linear fit and are the ones at the edges that fix the scale.
constexpr double kPairRadius = 4;
// The refit from confirmed pairs: at most this many passes, and an affine mapping only from this
// many pairs on.
constexpr int kRefitPasses = 5;
constexpr std::size_t kAffinePairs = 8;
// The peak finder's background factor of the detection the final refit uses.
constexpr double kRefitSensitivity = 5;

const QString kKeys[8] = {
    QStringLiteral("annulusRadius"), QStringLiteral("sensitivity"), QStringLiteral("frameFactor"),
    QStringLiteral("maxPoints"),     QStringLiteral("pixelScale"),  QStringLiteral("tolerance"),
    QStringLiteral("nneighbors"),    QStringLiteral("iwindow"),
};

std::array<double*, 8> fields(PlateSolverOptions& o) {
    return {&o.annulusRadius, &o.sensitivity, &o.frameFactor, &o.maxPoints,
            &o.pixelScale,    &o.tolerance,   &o.nneighbors,  &o.iwindow};
}

QString recentKey() {
    return QString::fromLatin1(NLWPlateSolverService::kRecentSolutionsKey);
}

std::vector<Point> pointVector(const Points& points) {
    return {points.points(), points.points() + points.count()};
}

// The share of the frame's width and height in which the peak finder searches (its frame
// factor; the whole frame when it is not positive).
double searchedShare(const PlateSolverOptions& v) {
    return v.frameFactor > 0 ? std::min(v.frameFactor, 1.0) : 1.0;
}

// (centroid index, catalog star index) of every detected star with a catalog star projected
// within `radius`, the nearest one; a catalog star claimed by several detected stars (a star
// split in two) keeps the nearest of them.
std::vector<IndexPair> starPairs(const WCS& wcs, const Points& centroids, const Points& catalogStars,
                                 double radius) {
    const std::vector<Point> world = pointVector(catalogStars);
    std::vector<Point> pixels(world.size());
    wcs.worldToPixels(world, pixels);
    // Catalog star → (distance, centroid).
    std::map<std::uint64_t, std::pair<double, std::uint64_t>> nearestTo;
    for (std::uint64_t i = 0; i < centroids.count(); ++i) {
        const Point c = centroids.points()[i];
        double best = radius;
        std::optional<std::uint64_t> nearest;
        for (std::size_t j = 0; j < pixels.size(); ++j) {
            const double d = std::hypot(pixels[j].x - c.x, pixels[j].y - c.y);
            if (d <= best) {
                best = d;
                nearest = j;
            }
        }
        if (!nearest)
            continue;
        const auto [it, inserted] = nearestTo.try_emplace(*nearest, best, i);
        if (!inserted && best < it->second.first)
            it->second = {best, i};
    }
    std::vector<IndexPair> pairs;
    for (const auto& [star, claim] : nearestTo)
        pairs.push_back({claim.second, star});
    std::sort(pairs.begin(), pairs.end(),
              [](const IndexPair& a, const IndexPair& b) { return a.first < b.first; });
    return pairs;
}

// The least-squares mapping of pixel positions onto the standard coordinates of their catalog
// stars. Below kAffinePairs pairs it is a similarity (scale, rotation and offset, mirrored or not,
// whichever fits better): a camera's pixels are square, and an affine mapping would spend two of
// its six unknowns on the position errors of a handful of stars. From kAffinePairs pairs on it is
// affine. None when the pixels do not span the plane.
std::optional<PointFit> fitPairs(std::span<const Point> pixels, std::span<const Point> standard) {
    const std::size_t n = pixels.size();
    if (n < 2 || standard.size() != n)
        return std::nullopt;
    Point pm{0, 0}, sm{0, 0};
    for (std::size_t k = 0; k < n; ++k) {
        pm = {pm.x + pixels[k].x / double(n), pm.y + pixels[k].y / double(n)};
        sm = {sm.x + standard[k].x / double(n), sm.y + standard[k].y / double(n)};
    }
    if (n < kAffinePairs) {
        // X = c + a·x − b·s·y, Y = c' + b·x + a·s·y with the parity s; the sum of squared
        // residuals is what is left of the targets' spread once the fit takes its share.
        std::optional<PointFit> best;
        double bestResidual = INFINITY;
        for (const double s : {1.0, -1.0}) {
            double norm = 0, pa = 0, pb = 0, spread = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const double u = pixels[k].x - pm.x, v = s * (pixels[k].y - pm.y);
                const double U = standard[k].x - sm.x, V = standard[k].y - sm.y;
                norm += u * u + v * v;
                pa += u * U + v * V;
                pb += u * V - v * U;
                spread += U * U + V * V;
            }
            if (!(norm > 0))
                return std::nullopt;
            const double a = pa / norm, b = pb / norm;
            const double residual = spread - (pa * pa + pb * pb) / norm;
            if (residual < bestResidual) {
                bestResidual = residual;
                best = PointFit::initWithType(PointFit::affine, {sm.x - a * pm.x + b * s * pm.y, a, -b * s},
                                              {sm.y - b * pm.x - a * s * pm.y, b, a * s});
            }
        }
        return best;
    }
    double suu = 0, suv = 0, svv = 0, suX = 0, svX = 0, suY = 0, svY = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double u = pixels[k].x - pm.x, v = pixels[k].y - pm.y;
        const double X = standard[k].x - sm.x, Y = standard[k].y - sm.y;
        suu += u * u;
        suv += u * v;
        svv += v * v;
        suX += u * X;
        svX += v * X;
        suY += u * Y;
        svY += v * Y;
    }
    const double det = suu * svv - suv * suv;
    if (!(det > 1e-9 * (suu * svv)))
        return std::nullopt;
    const double a1 = (svv * suX - suv * svX) / det, a2 = (suu * svX - suv * suX) / det;
    const double b1 = (svv * suY - suv * svY) / det, b2 = (suu * svY - suv * suY) / det;
    return PointFit::initWithType(PointFit::affine, {sm.x - a1 * pm.x - a2 * pm.y, a1, a2},
                                  {sm.y - b1 * pm.x - b2 * pm.y, b1, b2});
}

} // namespace

QVariantMap PlateSolverOptions::propertyList() const {
    PlateSolverOptions copy = *this;
    const auto values = fields(copy);
    QVariantMap map;
    for (std::size_t i = 0; i < values.size(); ++i)
        map.insert(kKeys[i], *values[i]);
    return map;
}

std::optional<PlateSolverOptions> PlateSolverOptions::fromPropertyList(const QVariant& value) {
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = value.toMap();
    PlateSolverOptions options;
    const auto values = fields(options);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const QVariant v = map.value(kKeys[i]);
        const int type = v.typeId();
        const bool numeric = type == QMetaType::Double || type == QMetaType::Float ||
                             type == QMetaType::Int || type == QMetaType::LongLong ||
                             type == QMetaType::UInt || type == QMetaType::ULongLong;
        if (!numeric || !std::isfinite(v.toDouble()))
            return std::nullopt;
        *values[i] = v.toDouble();
    }
    return options;
}

NLWPlateSolverService::NLWPlateSolverService(std::optional<CatalogContainer::ContainerList> catalogs)
    : m_queue(dispatch::Queue::serial(QStringLiteral("NLWPlateSolverService"))),
      m_catalogs(std::move(catalogs)) {}

std::shared_ptr<NLWPlateSolverService>
NLWPlateSolverService::make(std::optional<CatalogContainer::ContainerList> catalogs) {
    return std::shared_ptr<NLWPlateSolverService>(new NLWPlateSolverService(std::move(catalogs)));
}

const CatalogContainer::ContainerList& NLWPlateSolverService::catalogs() const {
    return m_catalogs ? *m_catalogs : CatalogContainer::catalogList();
}

const std::shared_ptr<dispatch::Queue>& NLWPlateSolverService::defaultsQueue() {
    static const auto queue =
        dispatch::Queue::serial(QStringLiteral("NLWPlateSolverService_defaults"), dispatch::QoS::Background);
    return queue;
}

void NLWPlateSolverService::reset() {
    defaultsQueue()->async([] { UserDefaults::standard()->removeObjectForKey(recentKey()); });
}

std::vector<PlateSolverOptions> NLWPlateSolverService::recentSolutions() {
    QVariantList list;
    defaultsQueue()->sync([&list] { list = UserDefaults::standard()->arrayForKey(recentKey()); });
    std::vector<PlateSolverOptions> recent;
    for (const QVariant& entry : list) {
        // The defaults file can be edited by hand: take only well-formed entries.
        if (auto options = PlateSolverOptions::fromPropertyList(entry);
            options && std::find(recent.begin(), recent.end(), *options) == recent.end())
            recent.push_back(*options);
    }
    return recent;
}

void NLWPlateSolverService::addSolutionOptions(const PlateSolverOptions& options) {
    defaultsQueue()->async([options] {
        const auto defaults = UserDefaults::standard();
        QVariantList list;
        for (const QVariant& entry : defaults->arrayForKey(recentKey()))
            if (PlateSolverOptions::fromPropertyList(entry))
                list.append(entry);
        for (const QVariant& entry : list)
            if (PlateSolverOptions::fromPropertyList(entry) == options)
                return;
        list.prepend(options.propertyList());
        while (qsizetype(list.size()) > qsizetype(kMaximumRecentSolutions))
            list.removeLast();
        defaults->setObject(list, recentKey());
    });
}

std::vector<PlateSolverOptions> NLWPlateSolverService::expandOptions(const PlateSolverRequestOptions& o) {
    const double annulusRadius = o.annulusRadius.value_or(6);
    const double maxPoints = o.maxPoints.value_or(100);
    const double tolerance = o.tolerance.value_or(0.005);
    const auto listOf = [](const std::optional<double>& value, std::vector<double> defaults) {
        return value ? std::vector<double>{*value} : defaults;
    };
    const std::vector<double> sensitivities = listOf(o.sensitivity, {50, 10, 5});
    const std::vector<double> frameFactors = listOf(o.frameFactor, {1, 0.75, 0.5, 0.25});
    const std::vector<double> neighbours = listOf(o.nneighbors, {3, 5, 7, 9});
    std::vector<double> windows = listOf(o.iwindow, {10, 20, 30, 50, 100, 250, 500, 1000});
    if (!o.iwindow) {
        const auto reach =
            std::find_if(windows.begin(), windows.end(), [&](double w) { return w >= maxPoints; });
        if (reach != windows.end())
            windows.erase(reach + 1, windows.end());
    }
    std::vector<double> scales = {1, 2, 4, 8, 16, 32, 64};
    if (o.pixelScaleFromImage &&
        std::find(scales.begin(), scales.end(), *o.pixelScaleFromImage) == scales.end())
        scales.insert(scales.begin(), *o.pixelScaleFromImage);
    if (o.pixelScale)
        scales = {*o.pixelScale};

    std::vector<PlateSolverOptions> variations;
    variations.reserve(sensitivities.size() * frameFactors.size() * scales.size() * neighbours.size() *
                       windows.size());
    for (double sensitivity : sensitivities)
        for (double frameFactor : frameFactors)
            for (double scale : scales)
                for (double n : neighbours)
                    for (double window : windows)
                        variations.push_back({annulusRadius, sensitivity, frameFactor, maxPoints, scale,
                                              tolerance, n, window});
    return variations;
}

std::vector<PlateSolverOptions>
NLWPlateSolverService::optimizeVariations(std::vector<PlateSolverOptions> variations) {
    if (variations.empty())
        return variations;
    const bool fixedScale =
        std::all_of(variations.begin(), variations.end(), [&](const PlateSolverOptions& v) {
            return v.pixelScale == variations.front().pixelScale;
        });
    const double scale = variations.front().pixelScale;
    std::vector<PlateSolverOptions> list = recentSolutions();
    if (list.empty())
        return variations;
    const std::size_t recentCount = list.size();
    for (const PlateSolverOptions& v : variations)
        if (std::find(list.begin(), list.begin() + std::ptrdiff_t(recentCount), v) ==
            list.begin() + std::ptrdiff_t(recentCount))
            list.push_back(v);
    // A scale the user fixed goes before every remembered set of another scale.
    if (fixedScale)
        std::stable_partition(list.begin(), list.end(),
                              [scale](const PlateSolverOptions& v) { return v.pixelScale == scale; });
    return list;
}

Expected<Points> NLWPlateSolverService::centroids(const std::shared_ptr<PixelBuffer>& plane, double r1,
                                                  double localRejectionMADFactor, double fframe,
                                                  std::uint64_t limit) {
    if (!plane)
        return Points();
    PeakFinder finder(plane);
    finder.setFbkgd(localRejectionMADFactor);
    finder.setLimit(limit);
    finder.setFframe(fframe);
    auto found = CentroidFinder::findCentroidsWithPeakFinder(finder, r1);
    if (!found)
        return std::unexpected(found.error());
    return found->value_or(Points());
}

Expected<std::vector<CatalogObject>>
NLWPlateSolverService::catalogStarsAround(const CatalogContainer::ContainerList& catalogs, Point center,
                                          double r, double magnitudeLimit, std::uint64_t limit) {
    // The brightest stars of the whole cap, not the first ones a query meets (a query walks its
    // zones from south to north, and a wide cap holds thousands of stars): each catalog is asked
    // with growing magnitude limits until it has enough, which also bounds what a dense catalog
    // (Gaia) hands back for a wide field, and what it gives is cut to the brightest.
    constexpr double kStepLimits[] = {10, 13, 16};
    std::vector<CatalogObject> stars;
    std::optional<Error> failure;
    const auto brighter = [](const CatalogObject& a, const CatalogObject& b) { return a.vmag() < b.vmag(); };
    CatalogContainer::enumerateCatalogs(catalogs, [&](const std::shared_ptr<Catalog>& catalog, bool& stop) {
        if (stars.size() >= limit) {
            stop = true;
            return;
        }
        const std::uint64_t type = catalog->primaryFieldType();
        const bool gaia = type == 1ull << CatalogObjectIdentifier::GaiaDR2;
        const bool tycho = type == 1ull << CatalogObjectIdentifier::Tycho;
        const bool hr = type == 1ull << CatalogObjectIdentifier::HR;
        if (!gaia && !tycho && !hr)
            return;
        const std::size_t wanted = std::size_t(limit - stars.size());
        std::vector<CatalogObject> taken;
        for (std::size_t step = 0; step <= std::size(kStepLimits); ++step) {
            const bool last = step == std::size(kStepLimits) || kStepLimits[step] >= magnitudeLimit;
            auto objects =
                catalog->catalogObjectsAround(center, r, last ? magnitudeLimit : kStepLimits[step]);
            if (!objects) {
                failure = objects.error();
                stop = true;
                return;
            }
            taken.clear();
            for (CatalogObject& object : *objects) {
                const bool hasGaia = object.identifierWithType(CatalogObjectIdentifier::GaiaDR2);
                const bool hasTycho = object.identifierWithType(CatalogObjectIdentifier::Tycho);
                if (gaia || (tycho && !hasGaia) || (hr && !hasGaia && !hasTycho))
                    taken.push_back(std::move(object));
            }
            if (last || taken.size() >= wanted)
                break;
        }
        std::stable_sort(taken.begin(), taken.end(), brighter);
        if (taken.size() > wanted)
            taken.resize(wanted);
        std::move(taken.begin(), taken.end(), std::back_inserter(stars));
    });
    if (failure)
        return std::unexpected(*failure);
    std::stable_sort(stars.begin(), stars.end(), brighter);
    return stars;
}

Points NLWPlateSolverService::catalogObjects2Points(const std::vector<CatalogObject>& objects) {
    std::vector<Point> points;
    points.reserve(objects.size());
    for (const CatalogObject& object : objects)
        points.push_back({object.ra(), object.dec()});
    return Points(std::move(points));
}

Points NLWPlateSolverService::projectCatalogStars(const Points& stars, Point center, double pixelScale,
                                                  std::vector<std::size_t>* kept) {
    const double a0 = center.x * kDegree, d0 = center.y * kDegree, s = pixelScale * kDegree;
    const double sind0 = std::sin(d0), cosd0 = std::cos(d0);
    std::vector<Point> projected;
    if (kept)
        kept->clear();
    for (std::uint64_t i = 0; i < stars.count(); ++i) {
        const double a = stars.points()[i].x * kDegree, d = stars.points()[i].y * kDegree;
        const double cosd = std::cos(d), sind = std::sin(d), cosda = std::cos(a - a0);
        const double cosc = sind0 * sind + cosd0 * cosd * cosda;
        // At or beyond 90° from the tangent point a star has no gnomonic image.
        if (!(cosc > 0))
            continue;
        projected.push_back(
            {cosd * std::sin(a - a0) / (cosc * s), (cosd0 * sind - sind0 * cosd * cosda) / (cosc * s)});
        if (kept)
            kept->push_back(std::size_t(i));
    }
    return Points(std::move(projected));
}

bool NLWPlateSolverService::verifySolution(const WCS& wcs, const Points& centroids,
                                           const Points& catalogStars, Size imageSize) {
    const std::vector<Point> world = pointVector(catalogStars);
    std::vector<Point> pixels(world.size());
    wcs.worldToPixels(world, pixels);
    std::vector<Point> inside;
    for (const Point& p : pixels)
        if (std::isfinite(p.x) && std::isfinite(p.y) && p.x >= -0.5 && p.y >= -0.5 &&
            p.x < imageSize.width - 0.5 && p.y < imageSize.height - 0.5)
            inside.push_back(p);
    std::uint64_t confirmed = 0;
    for (std::uint64_t i = 0; i < centroids.count(); ++i) {
        const Point c = centroids.points()[i];
        for (const Point& p : inside)
            if (std::hypot(p.x - c.x, p.y - c.y) <= kConfirmRadius) {
                ++confirmed;
                break;
            }
    }
    // Matches that stars thrown at random would give: every centroid has the chance of one
    // confirming disc per catalog star in the frame.
    const double area = std::max(1.0, imageSize.width * imageSize.height);
    const double chance = double(centroids.count()) * double(inside.size()) * std::numbers::pi *
                          kConfirmRadius * kConfirmRadius / area;
    // The stars of the matched quads confirm themselves, so in a frame with many catalog stars a
    // coincidental match shows as a small share of them confirmed.
    const double expected = double(std::min<std::uint64_t>(centroids.count(), inside.size()));
    return confirmed >= kMinimumConfirmed && double(confirmed) >= chance + 5 * std::sqrt(chance) + 3 &&
           double(confirmed) >= 0.5 * expected;
}

std::optional<PlateSolution> NLWPlateSolverService::solve(const Points& centroids, const Points& catalogStars,
                                                          const Points& projectedCatalogStars, Point center,
                                                          const PlateSolverOptions& options, Size imageSize) {
    NLCPlateSolver solver(centroids);
    return solve(solver, catalogStars, projectedCatalogStars, center, options, imageSize);
}

std::optional<PlateSolution> NLWPlateSolverService::solve(NLCPlateSolver& solver, const Points& catalogStars,
                                                          const Points& projectedCatalogStars, Point center,
                                                          const PlateSolverOptions& options, Size imageSize) {
    const Points& centroids = solver.points();
    solver.setTolerance(options.tolerance);
    solver.setNneighbors(std::uint64_t(std::max(0.0, options.nneighbors)));
    solver.setIwindow(std::uint64_t(std::max(0.0, options.iwindow)));
    NLFMutableIndexPairs pairs;
    const auto fit = solver.solve(projectedCatalogStars, 3, &pairs);
    if (!fit)
        return std::nullopt;
    const double scale = options.pixelScale / 3600;
    auto wcs = WCS::initWithFit(*fit, center, scale);
    if (!wcs || !verifySolution(*wcs, centroids, catalogStars, imageSize))
        return std::nullopt;
    return refine({options, std::move(wcs), centroids, catalogStars, std::move(pairs), 0}, centroids,
                  catalogStars, imageSize);
}

PlateSolution NLWPlateSolverService::refine(PlateSolution solution, const Points& stars,
                                            const Points& catalogStars, Size imageSize) {
    const double scale = solution.options.pixelScale / 3600;
    const Point middle{(imageSize.width - 1) / 2, (imageSize.height - 1) / 2};
    std::vector<IndexPair> previous;
    for (int pass = 0; pass < kRefitPasses && solution.wcs; ++pass) {
        const std::vector<IndexPair> confirmed = starPairs(*solution.wcs, stars, catalogStars, kPairRadius);
        const Point reference = solution.wcs->fiducialPixelPoint();
        if (confirmed.size() < kMinimumConfirmed ||
            (confirmed == previous && std::hypot(reference.x - middle.x, reference.y - middle.y) < 0.01))
            break;
        const auto tangent = solution.wcs->pixelToWorld(middle);
        if (!tangent)
            break;
        std::vector<Point> pixels, catalog;
        for (const IndexPair& pair : confirmed) {
            pixels.push_back(stars.points()[pair.first]);
            catalog.push_back(catalogStars.points()[pair.second]);
        }
        const Points projected = projectCatalogStars(Points(std::move(catalog)), *tangent, scale);
        if (projected.count() != pixels.size())
            break;
        const auto refitted = fitPairs(pixels, {projected.points(), projected.count()});
        if (!refitted)
            break;
        auto better = WCS::initWithFit(*refitted, *tangent, scale);
        if (!better || !verifySolution(*better, solution.centroids, catalogStars, imageSize))
            break;
        solution.wcs = std::move(better);
        solution.indexPairs = NLFMutableIndexPairs(confirmed.data(), confirmed.size());
        previous = confirmed;
    }
    if (!previous.empty()) {
        solution.centroids = stars;
        solution.catalogStars = catalogStars;
    }
    return solution;
}

std::shared_ptr<NLWPlateSolverTask> NLWPlateSolverService::solve(std::shared_ptr<PixelBuffer> plane,
                                                                 Point estimatedCenter,
                                                                 const PlateSolverRequestOptions& options,
                                                                 ProgressHandler progressHandler,
                                                                 Completion completion) {
    // Hints come from many places; solutions are made around them in [0, 360).
    estimatedCenter.x = WCS::normalizeRightAscension(estimatedCenter.x);
    auto variations = optimizeVariations(expandOptions(options));
    auto task = std::make_shared<NLWPlateSolverTask>(std::int64_t(variations.size()));
    {
        std::lock_guard guard(m_lock);
        m_activeTasks.insert(task);
    }
    auto self = shared_from_this();
    m_queue->async([self, task, plane = std::move(plane), estimatedCenter, variations = std::move(variations),
                    progressHandler = std::move(progressHandler), completion = std::move(completion)] {
        self->run(task, plane, estimatedCenter, variations, progressHandler, completion);
    });
    return task;
}

void NLWPlateSolverService::run(const std::shared_ptr<NLWPlateSolverTask>& task,
                                const std::shared_ptr<PixelBuffer>& plane, Point center,
                                const std::vector<PlateSolverOptions>& variations,
                                const ProgressHandler& progressHandler, const Completion& completion) {
    const auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<Progress>& progress = task->progress();
    // Star searches and catalog queries look at the thread's current progress for cancellation.
    ScopedCurrentProgress current(progress, 0);
    const Size imageSize = plane ? Size{double(plane->width()), double(plane->height())} : Size{};

    std::map<std::tuple<double, double, double, double>, Points> centroidCache;
    std::map<std::tuple<double, double, double, double, double, double>, NLCPlateSolver> solverCache;
    struct Field {
        Points catalog;
        Points projected;
    };
    std::map<std::tuple<double, double, double, double, double, double>, Field> fieldCache;
    // The catalog stars around a centre, projected; none when the query fails (cancellation).
    const auto field = [&](Point centre, double radius, const PlateSolverOptions& v) -> const Field* {
        const auto key = std::make_tuple(centre.x, centre.y, radius, v.maxPoints, v.pixelScale, searchedShare(v));
        if (auto it = fieldCache.find(key); it != fieldCache.end())
            return &it->second;
        // The brightest of them, as many as put about "maxPoints" in the searched part of the
        // frame: the cap's area over that part's, at most kMaximumCatalogShare times "maxPoints".
        const double side = v.pixelScale / 3600 * searchedShare(v);
        const double part = imageSize.width * side * imageSize.height * side;
        const double cap = 2 * std::numbers::pi * (1 - std::cos(std::min(radius, 180.0) * kDegree)) /
                           (kDegree * kDegree);
        const double share = part > 0 ? std::clamp(cap / part, 1.0, kMaximumCatalogShare) : 1.0;
        auto stars = catalogStarsAround(catalogs(), centre, radius, kCatalogMagnitudeLimit,
                                        std::uint64_t(std::max(0.0, v.maxPoints) * share));
        if (!stars)
            return nullptr;
        const Points all = catalogObjects2Points(*stars);
        std::vector<std::size_t> kept;
        Points projected = projectCatalogStars(all, centre, v.pixelScale / 3600, &kept);
        std::vector<Point> catalog;
        catalog.reserve(kept.size());
        for (std::size_t i : kept)
            catalog.push_back(all.points()[i]);
        return &fieldCache.emplace(key, Field{Points(std::move(catalog)), std::move(projected)})
                    .first->second;
    };

    std::optional<PlateSolution> solution;
    std::optional<Error> error;
    for (const PlateSolverOptions& v : variations) {
        if (progressHandler)
            progressHandler(progress);
        if (progress->isCancelled() || progress->isFinished())
            break;
        const double scale = v.pixelScale / 3600;

        const auto centroidKey = std::make_tuple(v.annulusRadius, v.sensitivity, v.frameFactor, v.maxPoints);
        auto cached = centroidCache.find(centroidKey);
        if (cached == centroidCache.end()) {
            auto found = centroids(plane, v.annulusRadius, v.sensitivity, v.frameFactor,
                                   std::uint64_t(std::max(0.0, v.maxPoints)));
            if (!found) {
                error = found.error();
                if (progress->isCancelled())
                    break;
                progress->setCompletedUnitCount(progress->completedUnitCount() + 1);
                continue;
            }
            cached = centroidCache.emplace(centroidKey, std::move(*found)).first;
            if (progress->isCancelled())
                break;
        }
        const Points& stars = cached->second;

        // The catalog stars that can fall in the part of the frame the detection searched: those
        // within its half-diagonal (at this variation's scale) of where the frame centre may be,
        // the hint give or take its uncertainty.
        const double halfDiagonal = scale * std::hypot(imageSize.width, imageSize.height) / 2;
        const double radius = halfDiagonal * (searchedShare(v) + kHintUncertainty);
        if (stars.count() < 2 || !(radius > 0)) {
            progress->setCompletedUnitCount(progress->completedUnitCount() + 1);
            continue;
        }
        const Field* catalog = field(center, radius, v);
        if (progress->isCancelled())
            break;
        if (!catalog) {
            progress->setCompletedUnitCount(progress->completedUnitCount() + 1);
            continue;
        }
        // The detected stars' quads depend only on them, the neighbours and the window: the
        // variations of other scales reuse them.
        const auto solverKey = std::tuple_cat(centroidKey, std::make_tuple(v.nneighbors, v.iwindow));
        auto cachedSolver = solverCache.find(solverKey);
        if (cachedSolver == solverCache.end())
            cachedSolver = solverCache.emplace(solverKey, NLCPlateSolver(stars)).first;
        solution = solve(cachedSolver->second, catalog->catalog, catalog->projected, center, v, imageSize);
        if (m_matchHook)
            m_matchHook(center, solution.has_value());
        if (!solution) {
            progress->setCompletedUnitCount(progress->completedUnitCount() + 1);
            continue;
        }
        addSolutionOptions(v);

        // A hint far from the image centre makes a poor tangent point: solve again around the
        // sky position of the image centre.
        const Point imageCentre{imageSize.width / 2, imageSize.height / 2};
        const auto p = solution->wcs->worldToPixel(center);
        const auto c = solution->wcs->pixelToWorld(imageCentre);
        if (p && c &&
            std::hypot(p->x - imageCentre.x, p->y - imageCentre.y) >
                std::min(imageSize.width, imageSize.height) / 10 &&
            !progress->isCancelled()) {
            const Field* recentred = field(*c, radius, v);
            if (recentred && !progress->isCancelled()) {
                auto better = solve(stars, recentred->catalog, recentred->projected, *c, v, imageSize);
                if (m_matchHook)
                    m_matchHook(*c, better.has_value());
                if (better)
                    solution = std::move(better);
            }
        }

        // The match needs only a few bright stars, and the catalog field of a variation whose
        // scale is off covers only part of the image; the fit is the better the more stars it
        // rests on. Refine it from the catalog stars over the whole image at the scale found and
        // from a detection down to the lowest sensitivity of the variations (unless the matched
        // detection already reached the largest number of stars: a deeper one finds the same).
        const double deepest = std::min(v.sensitivity, kRefitSensitivity);
        const Points* refitStars = &stars;
        if (deepest < v.sensitivity && double(stars.count()) < v.maxPoints && !progress->isCancelled()) {
            const auto deepKey = std::make_tuple(v.annulusRadius, deepest, v.frameFactor, v.maxPoints);
            auto deep = centroidCache.find(deepKey);
            if (deep == centroidCache.end())
                if (auto found = centroids(plane, v.annulusRadius, deepest, v.frameFactor,
                                           std::uint64_t(std::max(0.0, v.maxPoints))))
                    deep = centroidCache.emplace(deepKey, std::move(*found)).first;
            if (deep != centroidCache.end())
                refitStars = &deep->second;
        }
        const Point middle{(imageSize.width - 1) / 2, (imageSize.height - 1) / 2};
        const auto middleSky = solution->wcs->pixelToWorld(middle);
        const Size found = solution->wcs->pixelScaleSize();
        const double cover =
            1.05 * std::max(found.width, found.height) * std::hypot(imageSize.width, imageSize.height) / 2;
        const Field* whole =
            middleSky && cover > 0 && !progress->isCancelled() ? field(*middleSky, cover, v) : nullptr;
        if (!progress->isCancelled()) {
            Points catalogStars = whole ? whole->catalog : solution->catalogStars;
            solution = refine(std::move(*solution), *refitStars, catalogStars, imageSize);
        }
        break;
    }

    if (progress->isCancelled())
        error = Error::cocoa(Error::userCancelled, QStringLiteral("Plate solving has been cancelled"));
    else if (solution)
        error.reset();
    {
        std::lock_guard guard(m_lock);
        m_activeTasks.erase(task);
    }
    if (solution)
        solution->duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (completion)
        completion(PlateSolverOutcome{std::move(solution), std::move(error)});
}

bool NLWPlateSolverService::hasActiveTasks() const {
    std::lock_guard guard(m_lock);
    return !m_activeTasks.empty();
}

void NLWPlateSolverService::cancelTasks() {
    std::vector<std::shared_ptr<NLWPlateSolverTask>> tasks;
    {
        std::lock_guard guard(m_lock);
        tasks.assign(m_activeTasks.begin(), m_activeTasks.end());
    }
    for (const auto& task : tasks)
        task->progress()->cancel();
}

} // namespace nl
