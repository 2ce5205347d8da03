#pragma once

// WCS: the world coordinate system of one image over WCSLIB, the mapping between pixel positions
// and sky positions (right ascension, declination in degrees). Made from FITS header text (the
// form in which solutions are stored), from the point fit of the plate solver, or from the
// astrometric-solution properties of an XISF image; written back as header text. Every
// astrometric feature goes through it.
//
// Pixel positions: every position this class takes or returns is a 0-based buffer position with
// pixel centres on integers, as peaks, centroids and fits give them (buffer row 0 is FITS row 1):
// the centre of the first pixel is (0, 0). WCSLIB and FITS count from 1, so the class adds 1
// before handing a position to WCSLIB and subtracts 1 from what it gets back. Header text keeps
// FITS values (CRPIX as written in the file); fiducialPixelPoint() reports the 0-based point,
// CRPIX − 1.
//
// Batch conversions take n points in one WCSLIB call; the single-point forms wrap them. Points
// that cannot be converted come back as (NaN, NaN). The batch forms are what a pixel ↔ sky
// projection interface of the catalogs needs. The common descriptions (TAN and SIN with a linear
// transformation, optionally with SIP polynomials) convert through WCSFastPath instead, which
// agrees with WCSLIB to rounding and takes no lock.
//
// Ownership and threads: the object owns its WCSLIB descriptions (released with wcsvfree) and
// never changes after construction, so it is shared as std::shared_ptr<const WCS> and any number
// of threads may convert through one object at once. WCSLIB's conversions are reentrant after
// wcsset as long as its error recording (wcserr_enable) stays off, which this program never
// turns on — except that a description with distortions (SIP, DSS, TPV) works in scratch memory
// inside the description, so conversions through WCSLIB on such an object take a lock of the
// object (WCSFastPath's conversions of SIP descriptions need none).
// Parsing and writing headers run under one process-wide lock.

#include "analysis/PointFit.h"
#include "catalogs/SkyProjection.h"
#include "foundation/math/Geometry.h"
#include "foundation/values/VariantProperty.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <QList>
#include <QString>

struct wcsprm;

namespace nl {

class WCSFastPath;

class WCS final : public SkyProjection {
public:
    ~WCS() override;
    WCS(const WCS&) = delete;
    WCS& operator=(const WCS&) = delete;

    // From FITS header text of 80-column cards without line breaks (a trailing partial card is
    // ignored). Null when the text holds the logical "SIMPLE  = 'T'" written as a string, when
    // WCSLIB finds no description, when the first description has no celestial axes, an axis
    // type "PIXEL…" or the reference sky position exactly (0, 0), or when isValidWCS() is false.
    // A header without celestial axes (an image without a plate solution) is no error line.
    // The capture-program adjusters of WCSHeaderCards.h run first.
    static std::shared_ptr<const WCS> initWithString(const QString& header);

    // From a point fit that maps 0-based pixel positions to standard coordinates of the tangent
    // plane in pixels (xi = x0 + x1·x + x2·y, eta = y0 + y1·x + y2·y), the tangent point (right
    // ascension, declination, degrees) and the pixel scale in degrees per pixel: a gnomonic
    // description with CD = scale × [[x1, x2], [y1, y2]] whose reference pixel is the pixel that
    // maps to the tangent point. Null when the two axes' scales differ by more than 10 %, the
    // matrix is singular, WCSLIB refuses the description or isValidWCS() is false. The tangent
    // point's right ascension is folded into [0, 360), and LONPOLE is 180 (north up in the
    // tangent plane, as the standard coordinates have it; WCSLIB's default turns a description
    // whose tangent point is a pole by half a turn).
    static std::shared_ptr<const WCS> initWithFit(const PointFit& fit, Point fiducialWorldPoint,
                                                  double scale);

    // From the astrometric-solution properties of an XISF image ("Observation:…" and
    // "PCL:AstrometricSolution:…"). The reference image coordinates are taken as FITS CRPIX values
    // (first pixel centre at 1), as the header form of the same solution writes them, so
    // fiducialPixelPoint() reports them minus 1. Null unless the reference system is "ICRS", the
    // projection "Gnomonic" or "Orthographic" (built as gnomonic in both cases), a matrix and all
    // four reference coordinates are present, and isValidWCS() holds.
    static std::shared_ptr<const WCS>
    initWithVariantProperties(const QList<std::shared_ptr<VariantProperty>>& properties);

    // A copy for the image resampled by `scale` (2 = twice as many pixels per axis): CRPIX times
    // the scale, the linear transformation divided by it. Null when WCSLIB cannot copy the
    // description.
    static std::shared_ptr<const WCS> initWithWCS(const WCS& other, double scale);
    // A copy for the image whose 0-based pixel (a·x + b·y + tx, c·x + d·y + ty) shows what the
    // solution's pixel (x, y) shows: CRPIX carried through the map, the linear transformation
    // composed with its inverse (CDELT kept). Null when the map is singular or not finite, when
    // the solution has distortions and the map is more than a shift (a shift moves the offsets
    // their polynomials start from along; any other map would change the polynomials), or when
    // WCSLIB cannot copy or set up the description.
    static std::shared_ptr<const WCS> initWithWCS(const WCS& other, double a, double b, double c, double d,
                                                  double tx, double ty);

    // The number of descriptions (1 unless the header held alternates).
    int nwcs() const { return m_nwcs; }

    // The first description as FITS header text (80-column cards, no line breaks), every
    // COMMENT card naming this program and its version; "" when WCSLIB cannot write it.
    QString stringValue() const;
    QString description() const { return stringValue(); }

    // Single points: none when WCSLIB cannot convert the position.
    std::optional<Point> pixelToWorld(Point pixel) const;
    std::optional<Point> worldToPixel(Point world) const;

    // Batch forms: converts pixels[i] into world[i] (or back) for i < min of the two sizes, and
    // returns how many of them could not be converted (those get NaN, NaN).
    std::size_t pixelsToWorld(std::span<const Point> pixels, std::span<Point> world) const;
    std::size_t worldToPixels(std::span<const Point> world, std::span<Point> pixels) const;

    // The catalogs' projection: the batch forms with a valid flag per point, right ascension
    // folded into [0, 360). False only when the spans differ in length.
    bool pixelsToWorld(std::span<const Point> pixels, std::span<Point> world,
                       std::span<std::uint8_t> valid) const override;
    bool worldToPixels(std::span<const Point> world, std::span<Point> pixels,
                       std::span<std::uint8_t> valid) const override;

    // Whether the description has distortion terms (SIP, DSS, TPV and the like).
    bool hasDistortions() const { return m_distorted; }

    // Whether the batch conversions take WCSFastPath rather than WCSLIB.
    bool hasFastPath() const { return m_fast != nullptr; }

    // The reference pixel (0-based, CRPIX − 1) and the reference sky position (CRVAL).
    Point fiducialPixelPoint() const;
    Point fiducialWorldPoint() const;

    // The angular size in degrees of one pixel step in x (width) and in y (height) at the
    // reference pixel; zero size when a conversion fails.
    Size pixelScaleSize() const;

    // Plausible: both scales positive, at most one arcminute per pixel, and within 10 % of each
    // other.
    bool isValidWCS() const;

    // Grid labels (WCSLIB wcsmix, 5 iterations): where the meridian of `lon` crosses the vertical
    // line at pixel x (…X) or the horizontal line at pixel y (…Y), solving for the latitude within
    // [minlat, maxlat] with the given step; likewise for the parallel of `lat`, solving for the
    // longitude within [minlon, maxlon]. None when WCSLIB finds no crossing.
    std::optional<Point> lonLabelPositionX(double lon, double minlat, double maxlat, double latstep,
                                           double x) const;
    std::optional<Point> lonLabelPositionY(double lon, double minlat, double maxlat, double latstep,
                                           double y) const;
    std::optional<Point> latLabelPositionX(double lat, double minlon, double maxlon, double lonstep,
                                           double x) const;
    std::optional<Point> latLabelPositionY(double lat, double minlon, double maxlon, double lonstep,
                                           double y) const;

    // Both coordinates folded into [−180, 180).
    static Point normalizeWorld(Point world);
    // A right ascension folded into [0, 360), the range of every solution and hint this program
    // makes.
    static double normalizeRightAscension(double degrees);
    // The angular distance in degrees between two sky positions, and the position angle in
    // degrees of the second seen from the first (WCSLIB sphdpa).
    static double distanceFromWorld(Point from, Point to);
    static double positionAngleFromWorld(Point from, Point to);

private:
    // Tests reach the first WCSLIB description through WCSTestAccess (tests/astrometry); nothing
    // else sees WCSLIB's types.
    friend struct WCSTestAccess;

    WCS(int nwcs, wcsprm* wcs);

    // Finishes a constructor: celestial axes present, wcsset run, distortions noted. Without
    // celestial axes it logs an error line, or only a debug line where they may be missing (header
    // text of an image that was never plate-solved).
    static std::shared_ptr<const WCS> make(int nwcs, wcsprm* wcs, bool mayLackCelestialAxes = false);

    std::optional<Point> labelPosition(int mixpix, int mixcel, double given, double min, double max,
                                       double step, double pixel) const;

    int m_nwcs = 0;
    wcsprm* m_wcs = nullptr;
    bool m_distorted = false;
    std::unique_ptr<const WCSFastPath> m_fast;
    int m_lng = 0;
    int m_lat = 1;
    // Held around conversions when the description has distortions, and around wcsmix.
    mutable std::mutex m_scratchLock;
};

} // namespace nl
