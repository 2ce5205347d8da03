#pragma once

// NLWPlateSolverService: solves the astrometry of one image plane locally. Given a plane and an
// estimated sky position it detects the stars, fetches the catalog stars around the position,
// projects them onto the tangent plane, matches both with the quad solver (NLCPlateSolver) and
// turns the fit into a WCS. Detection and matching depend on settings that suit some images and
// not others, so a request tries a list of option variations in turn, the ones that succeeded
// recently first, and stops at the first solution the catalog confirms.
//
// A solution is accepted only when enough detected stars have a catalog star at their fitted
// position, many more than chance would give (verifySolution); a request that finds nothing
// returns no solution rather than a doubtful one.
//
// Threads: each service runs its requests one at a time on its own serial queue; progress
// handlers and completions are called there. The remembered option sets (user default
// "plateSolverRecentSolutions", newest first, at most 100) are read and written on one
// process-wide serial queue. Tasks may be cancelled from any thread through their progress.

#include "analysis/Points.h"
#include "astrometry/NLCPlateSolver.h"
#include "astrometry/WCS.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/CatalogObject.h"
#include "foundation/math/Geometry.h"
#include "foundation/containers/NLFIndexPairs.h"
#include "image/PixelBuffer.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Progress.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <QVariantMap>

namespace nl {

// One variation: every setting of one attempt.
struct PlateSolverOptions {
    double annulusRadius = 6; // pixels around each peak in which its centroid is measured
    double sensitivity = 50;  // background factor of the peak finder
    double frameFactor = 1;   // part of the plane the peak finder searches
    double maxPoints = 100;   // largest number of detected and of catalog stars
    double pixelScale = 1;    // arcseconds per pixel
    double tolerance = 0.005; // matching tolerance of the quad solver
    double nneighbors = 3;    // neighbours per quad anchor
    double iwindow = 10;      // index window of quad neighbours

    friend bool operator==(const PlateSolverOptions&, const PlateSolverOptions&) = default;

    // The property-list form: the eight keys, numbers.
    QVariantMap propertyList() const;
    // None unless the value is a dictionary holding all eight keys as finite numbers.
    static std::optional<PlateSolverOptions> fromPropertyList(const QVariant& value);
};

// What a request fixes; unset values are varied (or take their defaults).
struct PlateSolverRequestOptions {
    std::optional<double> annulusRadius = {};
    std::optional<double> maxPoints = {};
    std::optional<double> tolerance = {};
    std::optional<double> sensitivity = {};
    std::optional<double> frameFactor = {};
    std::optional<double> nneighbors = {};
    std::optional<double> iwindow = {};
    std::optional<double> pixelScale = {};
    std::optional<double> pixelScaleFromImage = {}; // tried first among the scales
};

struct PlateSolution {
    PlateSolverOptions options;
    std::shared_ptr<const WCS> wcs;
    Points centroids;                // detected stars, pixels
    Points catalogStars;             // right ascension, declination, degrees
    NLFMutableIndexPairs indexPairs; // (centroid index, catalog star index)
    double duration = 0;             // seconds since the request started running
};

// How a request ended. Both parts are given together because a cancellation that comes after the
// first match still hands on that (unrefined) solution beside the cancellation error; otherwise
// there is a solution and no error, an error and no solution, or neither when every variation
// failed without a detection error.
struct PlateSolverOutcome {
    std::optional<PlateSolution> solution;
    std::optional<Error> error;
};

class NLWPlateSolverTask {
public:
    explicit NLWPlateSolverTask(std::int64_t variations) : m_progress(Progress::makeDiscrete(variations)) {}
    const std::shared_ptr<Progress>& progress() const { return m_progress; }

private:
    std::shared_ptr<Progress> m_progress;
};

class NLWPlateSolverService : public std::enable_shared_from_this<NLWPlateSolverService> {
public:
    using ProgressHandler = std::function<void(const std::shared_ptr<Progress>&)>;
    using Completion = std::function<void(PlateSolverOutcome)>;

    static constexpr const char* kRecentSolutionsKey = "plateSolverRecentSolutions";
    static constexpr std::size_t kMaximumRecentSolutions = 100;

    // Catalogs default to the process-wide list.
    static std::shared_ptr<NLWPlateSolverService>
    make(std::optional<CatalogContainer::ContainerList> catalogs = std::nullopt);

    std::shared_ptr<NLWPlateSolverTask> solve(std::shared_ptr<PixelBuffer> plane, Point estimatedCenter,
                                              const PlateSolverRequestOptions& options,
                                              ProgressHandler progressHandler, Completion completion);

    bool hasActiveTasks() const;
    void cancelTasks();
    const std::shared_ptr<dispatch::Queue>& queue() const { return m_queue; }

    // Test hook: called on the service's queue after each quad match of a request, with the
    // tangent point of the catalog field matched (the estimated centre, or the sky of the image
    // centre when a request solves again around it) and whether the match gave a confirmed
    // solution. Set it before the first request.
    using MatchHook = std::function<void(Point tangentPoint, bool solved)>;
    void setMatchHookForTesting(MatchHook hook) { m_matchHook = std::move(hook); }

    // Forgets the remembered option sets (asynchronously on the defaults queue).
    static void reset();
    // The process-wide queue of the remembered option sets.
    static const std::shared_ptr<dispatch::Queue>& defaultsQueue();

    static std::vector<PlateSolverOptions> expandOptions(const PlateSolverRequestOptions& options);
    // The remembered option sets first, then the rest; with one fixed scale, the variations of
    // that scale move to the front.
    static std::vector<PlateSolverOptions> optimizeVariations(std::vector<PlateSolverOptions> variations);
    // Remembers a success at the front (asynchronously), without duplicates, at most 100.
    static void addSolutionOptions(const PlateSolverOptions& options);
    // The remembered option sets; entries that are not dictionaries of the eight numeric keys
    // are skipped.
    static std::vector<PlateSolverOptions> recentSolutions();

    // Building blocks.
    [[nodiscard]] static Expected<Points> centroids(const std::shared_ptr<PixelBuffer>& plane, double r1,
                                                    double localRejectionMADFactor, double fframe,
                                                    std::uint64_t limit);
    // Stars of the Gaia DR2, Tycho and HR catalogs of the list within r of the centre, at most
    // `limit`, brightest first: the brightest of each catalog within r (catalogs in list order
    // until `limit` are collected). Fails only when a query does (cancellation included).
    [[nodiscard]] static Expected<std::vector<CatalogObject>>
    catalogStarsAround(const CatalogContainer::ContainerList& catalogs, Point center, double r,
                       double magnitudeLimit, std::uint64_t limit);
    static Points catalogObjects2Points(const std::vector<CatalogObject>& objects);
    // Gnomonic standard coordinates in pixels (scale in degrees per pixel). Stars on or beyond
    // the horizon of the tangent point (cos c ≤ 0) have no projection; `kept` receives the
    // indices of the stars that do, and only those are returned.
    static Points projectCatalogStars(const Points& stars, Point center, double pixelScale,
                                      std::vector<std::size_t>* kept = nullptr);
    // Matches and fits; none when there is no fit, no valid WCS or the catalog does not confirm
    // the solution. A confirmed fit is refined from the same centroids.
    static std::optional<PlateSolution> solve(const Points& centroids, const Points& catalogStars,
                                              const Points& projectedCatalogStars, Point center,
                                              const PlateSolverOptions& options, Size imageSize);
    // The same with a solver over the centroids, whose quads stay built for later calls: a
    // request keeps one per detection, neighbours and window across the scales it tries.
    static std::optional<PlateSolution> solve(NLCPlateSolver& solver, const Points& catalogStars,
                                              const Points& projectedCatalogStars, Point center,
                                              const PlateSolverOptions& options, Size imageSize);
    // The quad centres fix a solution only roughly. Fits it again from the detected `stars` (the
    // solution's centroids or a deeper detection of the same plane) that have one of
    // `catalogStars` (right ascension, declination; the solution's or a wider field's) within 4
    // pixels, with the tangent point moved to the sky of the image centre, until those pairs no
    // longer change and the reference pixel is the image centre (at most five fits): a similarity (scale,
    // rotation, offset, mirrored or not) below eight pairs, an affine mapping from eight on. Each refit must
    // still pass verifySolution with the solution's centroids and `catalogStars`, else the last good one
    // stays. When a refit is kept, the solution takes `stars`, `catalogStars` and the confirmed pairs.
    static PlateSolution refine(PlateSolution solution, const Points& stars, const Points& catalogStars,
                                Size imageSize);
    // True when at least 5 detected stars, far more than chance would give and at least half of
    // the smaller of the detected and the in-frame catalog stars, lie within 2.5 pixels of a
    // catalog star projected through the WCS.
    static bool verifySolution(const WCS& wcs, const Points& centroids, const Points& catalogStars,
                               Size imageSize);

private:
    explicit NLWPlateSolverService(std::optional<CatalogContainer::ContainerList> catalogs);
    void run(const std::shared_ptr<NLWPlateSolverTask>& task, const std::shared_ptr<PixelBuffer>& plane,
             Point center, const std::vector<PlateSolverOptions>& variations,
             const ProgressHandler& progressHandler, const Completion& completion);
    const CatalogContainer::ContainerList& catalogs() const;

    std::shared_ptr<dispatch::Queue> m_queue;
    std::optional<CatalogContainer::ContainerList> m_catalogs;
    mutable std::mutex m_lock;
    std::set<std::shared_ptr<NLWPlateSolverTask>> m_activeTasks;
    MatchHook m_matchHook;
};

} // namespace nl
