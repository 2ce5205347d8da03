#pragma once

// PSF: the image of one star, described either by aperture photometry (flux and signal-to-noise
// ratio from an aperture and a background annulus) or by an elliptical Gaussian fitted to the
// samples of the aperture (centre, full widths at half maximum along two axes, rotation, peak).
// Made from the measurements of one star by PixelBufferPSFStatistics, which keeps one of each.
//
// The Gaussian is SurfaceFit type 3: widths p0, p1 (no ½ in the exponent), rotation p2
// (radians), amplitude p3 above the background, centre (p4, p5) in canvas coordinates.
// kWidthToFWHM turns a width into a full width at half maximum.
//
// A value once made; any thread may read it.

#include "analysis/SurfaceFit.h"
#include "foundation/math/Geometry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace nl {

class PixelBufferPSFStatistics;

class PSF {
public:
    enum Type : std::int64_t { aperture = 0, gaussian = 1 };

    static constexpr double kWidthToFWHM = 1.6650950483380822;

    // Computes the description of the given type from the statistics. A Gaussian whose fit fails
    // has centre, widths, angle and peak all 0.
    PSF(std::int64_t type, PixelBufferPSFStatistics& statistics);
    // A description with the given values and nothing computed (tests and stored values).
    PSF() = default;

    // The Gaussian fitted to the aperture's samples less the annulus median, weighted by the
    // aperture mask; nothing without a centroid, without samples or when the fit fails.
    static std::optional<SurfaceFit> gaussianFit(PixelBufferPSFStatistics& statistics);

    // The Gaussian model at a canvas point; the no-data pattern value for other types.
    float value(Point point) const;

    // The centres of the descriptions.
    static std::vector<Point> psfArrayToPointArray(const std::vector<std::shared_ptr<PSF>>& psfs);

    std::int64_t type() const { return m_type; }
    bool error() const { return m_error; }
    Point centroid() const { return m_centroid; }
    Point center() const { return m_center; }
    Size fwhm() const { return m_fwhm; }
    double angle() const { return m_angle; }
    double peak() const { return m_peak; }
    double flux() const { return m_flux; }
    double snr() const { return m_snr; }
    Size sigma() const { return m_sigma; }
    double hfd() const { return m_hfd; }

    void setType(std::int64_t type) { m_type = type; }
    void setCenter(Point center) { m_center = center; }
    void setFwhm(Size fwhm) { m_fwhm = fwhm; }
    void setAngle(double angle) { m_angle = angle; }
    void setPeak(double peak) { m_peak = peak; }

    // Larger FWHM / smaller FWHM, and 1 − smaller / larger.
    double fwhm_ratio() const;
    double fwhm_ellipticity() const;

private:
    std::int64_t m_type = aperture;
    bool m_error = false;
    Point m_centroid;
    Point m_center;
    Size m_fwhm;
    double m_angle = 0;
    double m_peak = 0;
    double m_flux = 0;
    double m_snr = 0;
    Size m_sigma;
    double m_hfd = 0;
};

} // namespace nl
