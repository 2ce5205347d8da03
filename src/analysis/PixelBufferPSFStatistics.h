#pragma once

// PixelBufferPSFStatistics: aperture photometry of one star of a plane. A circular aperture of
// radius r1 and a background annulus between r2 and r3 (sub-pixel masks, PixelMasks) are laid
// at the given position and, with recentring, moved onto the star's centroid until it moves
// less than 0.05 px (at most 10 passes). From them come the background and its noise, the
// background-subtracted flux with its error (the CCD equation), the Gaussian shape of the star
// (PSF) and the magnitude relative to a comparison star measured the same way.
//
// The BASIC set is computed on first read of one of its values and kept. The flag getters
// answer false when the star is unusable (`error`) or the value is NaN.
//
// The settings (PhotometrySettings.h: sub-pixel masks, the magnitude error method, ignoring the
// apertures' pixel counts) are handed in with each measurement; the defaults are those of unset
// user defaults.
//
// One thread at a time.

#include "analysis/PSF.h"
#include "analysis/PhotometrySettings.h"
#include "analysis/PixelBufferStatistics.h"
#include "foundation/math/Geometry.h"
#include "image/PixelBuffer.h"

#include <cstdint>
#include <memory>

namespace nl {

class PixelBufferPSFStatistics {
public:
    enum Set : std::uint32_t { BASIC = 2 };

    PixelBufferPSFStatistics(std::shared_ptr<PixelBuffer> pb, Point center, double r1, double r2, double r3,
                             bool recenter, double fbkg, double egain, const PhotometrySettings& settings = {});
    PixelBufferPSFStatistics(std::shared_ptr<PixelBuffer> pb, Point center, double r1, double r2, double r3,
                             double fbkg, double egain, const PhotometrySettings& settings = {})
        : PixelBufferPSFStatistics(std::move(pb), center, r1, r2, r3, false, fbkg, egain, settings) {}

    const std::shared_ptr<PixelBuffer>& pb() const { return m_pb; }
    Point center() const { return m_center; }
    double r1() const { return m_r1; }
    double r2() const { return m_r2; }
    double r3() const { return m_r3; }
    bool recenter() const { return m_recenter; }
    const PhotometrySettings& settings() const { return m_settings; }
    double egain() const { return m_egain; }
    const std::shared_ptr<PixelBufferStatistics>& aperture() const { return m_aperture; }
    const std::shared_ptr<PixelBufferStatistics>& annulus() const { return m_annulus; }
    bool error() const { return m_error; }
    std::uint32_t bitmask() const { return m_bitmask; }
    // Whether every sample the aperture covers lies in the plane and is valid. Without it the
    // star has no flux (nor flux error, nor magnitude).
    bool apertureComplete() const { return m_apertureComplete; }

    // Made once; the Gaussian is null while `error` is set.
    const std::shared_ptr<PSF>& aperturePSF();
    std::shared_ptr<PSF> gaussianPSF();

    // No computation.
    bool centroid(Point* value) const;
    bool centroid_err(Point* value) const;
    // These compute the BASIC set first.
    bool gcenter(Point* value);
    // False as well for a fit that failed to a width that is not positive.
    bool gfwhm(Size* value);
    bool gefwhm(double* value);
    bool gangle(double* value); // degrees, in (−90, 90]
    bool gpeak(double* value);
    bool bkg(double* value);
    bool bkg_err(double* value);
    bool flux(double* value);
    bool flux_err(double* value);

    // The magnitude of this star against a comparison star whose catalog magnitude (and its
    // error) the caller set with setMag(). False when either star is unusable or either flux is
    // not positive. The error is −1 when it cannot be formed (no gain, no flux errors).
    bool mag(double* magnitude, double* magnitudeError, PixelBufferPSFStatistics& ref);

    double magValue() const { return m_mag; }
    double magErrValue() const { return m_mag_err; }
    void setMag(double mag) { m_mag = mag; }
    void setMagErr(double err) { m_mag_err = err; }

    // True when the set was computed in this call or before; the request is recorded even when
    // it cannot run.
    bool initStatistics(std::uint32_t sets);

    // The statistics of a circular mask around `center` on the plane.
    static std::shared_ptr<PixelBufferStatistics> maskStatistics(const std::shared_ptr<PixelBuffer>& pb,
                                                                 Point center, double r0, double r1,
                                                                 bool subpixels = true);

private:
    // The centroid of the aperture's samples above the annulus background; false when none.
    bool findCentroid(Point around, double fbkg);
    void layMasks(Point around);

    std::shared_ptr<PixelBuffer> m_pb;
    Point m_center;
    double m_r1 = 0, m_r2 = 0, m_r3 = 0;
    bool m_recenter = false;
    double m_egain = 0;
    PhotometrySettings m_settings;
    std::shared_ptr<PixelBufferStatistics> m_aperture;
    std::shared_ptr<PixelBufferStatistics> m_annulus;
    bool m_apertureComplete = false;
    bool m_error = false;
    Point m_centroid;
    Point m_centroid_err;
    std::shared_ptr<PSF> m_aperturePSF;
    std::shared_ptr<PSF> m_gaussianPSF;
    bool m_gaussianMade = false;
    std::uint32_t m_bitmask = 0;

    Point m_gcenter;
    Size m_gfwhm;
    double m_gefwhm = 0;
    double m_gangle = 0;
    double m_gpeak = 0;
    double m_bkg = 0;
    double m_bkg_err = 0;
    double m_flux = 0;
    double m_flux_err = 0;
    double m_mag = 0;
    double m_mag_err = 0;
};

} // namespace nl
