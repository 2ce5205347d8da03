/*
 * Measures one star on a pixel plane: its centroid, background, flux, fitted Gaussian shape and
 * magnitude against a reference star. The constructor lays an aperture and an annulus mask, finds
 * the centroid and, when asked to recenter, repeats both until the position settles; m_error
 * records whether that failed. The remaining values wait until a getter first needs them, when
 * initStatistics fills them together from the masks and the two cached PSFs. The getters return
 * false for a failed star or a NaN value, so callers must check the result before using the
 * output.
 */
#include "analysis/PixelBufferPSFStatistics.h"

#include "analysis/CentroidFinder.h"
#include "analysis/PixelMasks.h"
#include "foundation/math/MathFunctions.h"
#include "platform/VectorState.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace nl {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes the output only on success, so a failing getter leaves the caller's variable as it was. A
// null out just asks whether the value exists.
template <typename T>
bool answer(bool ok, T* out, const T& value) {
    if (!ok)
        return false;
    if (out)
        *out = value;
    return true;
}

bool finite(double v) {
    return !std::isnan(v);
}

// Whether every sample the disc of radius r1 around `center` covers (weight above 0 were it
// valid) lies in the plane and is valid. The disc's weights without the samples come from the
// same mask over a plane of ones that reaches over the whole disc.
bool discIsComplete(const PixelBuffer& plane, const PixelBuffer& aperture, Point center, double r1) {
    // One pixel of margin on each side keeps the disc's edge inside the plane of ones. For
    // center.x 10.5 and r1 6, half is 7, x1 is 3 and the width is 18 - 3 = 15.
    const double half = r1 + 1.0;
    const double x1 = std::floor(center.x - half);
    const double y1 = std::floor(center.y - half);
    PixelBuffer ones(Rect::make(x1, y1, std::ceil(center.x + half) - x1, std::ceil(center.y + half) - y1));
    ones.mutableDataUsingBlock([](std::int64_t, std::int64_t, float* v) { *v = 1; });
    const auto shape = pixel_masks::initMaskWithPixelBuffer(ones, center, 0, r1);
    const Rect& frame = plane.frame();
    bool complete = true;
    PixelBuffer::ReadLock apertureLock(aperture);
    shape->dataUsingBlock([&](std::int64_t x, std::int64_t y, const float* w) {
        if (!(*w > 0) || !complete)
            return;
        const auto px = static_cast<double>(x), py = static_cast<double>(y);
        // The maximum edges are exclusive: in a frame from 0 to 100 the last column is 99.
        if (px < frame.minX() || py < frame.minY() || px >= frame.maxX() || py >= frame.maxY()) {
            complete = false;
            return;
        }
        const float* a = aperture.data(x, y);
        complete = a && *a > 0;
    });
    return complete;
}

} // namespace

std::shared_ptr<PixelBufferStatistics>
PixelBufferPSFStatistics::maskStatistics(const std::shared_ptr<PixelBuffer>& pb, Point center, double r0,
                                         double r1, bool subpixels) {
    return std::make_shared<PixelBufferStatistics>(
        pb, pixel_masks::initMaskWithPixelBuffer(*pb, center, r0, r1, subpixels));
}

PixelBufferPSFStatistics::PixelBufferPSFStatistics(std::shared_ptr<PixelBuffer> pb, Point center, double r1,
                                                   double r2, double r3, bool recenter, double fbkg,
                                                   double egain, const PhotometrySettings& settings)
    : m_pb(std::move(pb)), m_center(center), m_r1(r1), m_r2(r2), m_r3(r3), m_recenter(recenter),
      m_egain(egain), m_settings(settings), m_error(recenter), m_centroid(center), m_centroid_err{kNaN, kNaN} {
    clearUpperVectorState();
    if (!m_pb) {
        m_error = true;
        m_aperture = std::make_shared<PixelBufferStatistics>();
        m_annulus = std::make_shared<PixelBufferStatistics>();
        return;
    }
    // The centroid search reads both masks, so they must be laid before it runs.
    layMasks(center);
    if (!recenter) {
        // The masks stay around the given center here, even though m_centroid moves to the
        // position found.
        m_error = !findCentroid(center, fbkg);
        return;
    }
    // m_error starts out true on this path, and only a step shorter than 0.05 pixel clears it. An
    // annulus of fewer than 50 pixels, a failed search or ten passes without settling leave it
    // set. On success the masks are not laid again, so they remain around the previous position,
    // less than 0.05 pixel from m_centroid.
    for (int pass = 0; pass < 10; ++pass) {
        if (m_annulus->npix() < 50)
            return;
        const Point previous = m_centroid;
        if (!findCentroid(m_centroid, fbkg))
            return;
        if (std::hypot(m_centroid.x - previous.x, m_centroid.y - previous.y) < 0.05) {
            m_error = false;
            return;
        }
        layMasks(m_centroid);
    }
}

void PixelBufferPSFStatistics::layMasks(Point around) {
    m_annulus = maskStatistics(m_pb, around, m_r2, m_r3, m_settings.subpixels);
    m_aperture = maskStatistics(m_pb, around, 0, m_r1, m_settings.subpixels);
    m_apertureComplete = m_aperture->mask() && discIsComplete(*m_pb, *m_aperture->mask(), around, m_r1);
}

bool PixelBufferPSFStatistics::findCentroid(Point, double fbkg) {
    const double median = m_annulus->median();
    // fbkg counts MADs above the background: a median of 100, a mad of 4 and an fbkg of 3 give a
    // threshold of 112.
    const auto threshold = static_cast<float>(static_cast<double>(m_annulus->mad()) * fbkg + median);
    const auto mask = m_aperture->mask();
    if (!mask)
        return false;
    const auto found = CentroidFinder::findCentroid(*m_pb, *mask, static_cast<float>(median), threshold);
    if (!found)
        return false;
    m_centroid = found->first;
    m_centroid_err = found->second;
    return true;
}

const std::shared_ptr<PSF>& PixelBufferPSFStatistics::aperturePSF() {
    if (!m_aperturePSF)
        m_aperturePSF = std::make_shared<PSF>(PSF::aperture, *this);
    return m_aperturePSF;
}

std::shared_ptr<PSF> PixelBufferPSFStatistics::gaussianPSF() {
    if (m_error)
        return nullptr;
    if (!m_gaussianPSF)
        m_gaussianPSF = std::make_shared<PSF>(PSF::gaussian, *this);
    return m_gaussianPSF;
}

bool PixelBufferPSFStatistics::initStatistics(std::uint32_t sets) {
    if ((m_bitmask & sets) == sets)
        return true;
    const bool wantsBasic = (sets & BASIC) && !(m_bitmask & BASIC);
    // The bits are set before the work, so it is attempted once whether or not it succeeds. A
    // getter called while a PSF is being built from *this would also return at once instead of
    // starting over.
    m_bitmask |= sets;
    if (!wantsBasic)
        return true;
    // An empty annulus gives no background, and its pixel count is a divisor in the variance
    // below.
    if (!(m_annulus->npix() > 0) || m_error)
        return false;
    if (const auto g = gaussianPSF()) {
        m_gcenter = g->center();
        m_gfwhm = g->fwhm();
        m_gefwhm = g->fwhm_ellipticity();
        m_gangle = NormalizeAngle90(g->angle() * 180.0 / std::numbers::pi);
        m_gpeak = g->peak();
    }
    m_bkg = m_annulus->median();
    m_bkg_err = m_annulus->mediansigma();
    // An aperture with samples missing (not numbers, off the plane) holds an unknown part of the
    // star's light: it has no flux rather than a low one.
    m_flux = m_apertureComplete ? aperturePSF()->flux() : kNaN;
    // The CCD equation: the sky noise of the aperture's na pixels, the noise of the background
    // estimate from nb pixels spread over them, and the star's own photon noise (when the gain is
    // known).
    const double s = m_bkg_err;
    // With s 2, na 100 and nb 400 the sky part is 4 * (100 + 25) = 500. A flux of 10000 at a gain
    // of 2 adds 5000, for an error of about 74.2.
    const double na = m_aperture->npix();
    const double nb = m_annulus->npix();
    double variance = s * s * (na + na * na / nb);
    if (m_egain > 0)
        variance += m_flux / m_egain;
    m_flux_err = m_apertureComplete ? std::sqrt(variance) : kNaN;
    return true;
}

bool PixelBufferPSFStatistics::centroid(Point* value) const {
    return answer(!m_error && finite(m_centroid.x) && finite(m_centroid.y), value, m_centroid);
}

bool PixelBufferPSFStatistics::centroid_err(Point* value) const {
    return answer(!m_error && finite(m_centroid_err.x) && finite(m_centroid_err.y), value, m_centroid_err);
}

bool PixelBufferPSFStatistics::gcenter(Point* value) {
    initStatistics(BASIC);
    return answer(!m_error && finite(m_gcenter.x) && finite(m_gcenter.y), value, m_gcenter);
}

bool PixelBufferPSFStatistics::gfwhm(Size* value) {
    initStatistics(BASIC);
    // A width of zero or less (a fit that ran away at an edge) is no measurement.
    const bool measured =
        finite(m_gfwhm.width) && finite(m_gfwhm.height) && m_gfwhm.width > 0 && m_gfwhm.height > 0;
    return answer(!m_error && measured, value, m_gfwhm);
}

// Each getter starts the shared computation, then judges only its own value, so a NaN flux does
// not keep bkg from being returned.
#define NL_PSF_GETTER(name, member)                                                                          \
    bool PixelBufferPSFStatistics::name(double* value) {                                                     \
        initStatistics(BASIC);                                                                               \
        return answer(!m_error && finite(member), value, member);                                            \
    }
NL_PSF_GETTER(gefwhm, m_gefwhm)
NL_PSF_GETTER(gangle, m_gangle)
NL_PSF_GETTER(gpeak, m_gpeak)
NL_PSF_GETTER(bkg, m_bkg)
NL_PSF_GETTER(bkg_err, m_bkg_err)
NL_PSF_GETTER(flux, m_flux)
NL_PSF_GETTER(flux_err, m_flux_err)
#undef NL_PSF_GETTER

bool PixelBufferPSFStatistics::mag(double* magnitude, double* magnitudeError, PixelBufferPSFStatistics& ref) {
    if (!(m_annulus->npix() > 0) || !(ref.m_annulus->npix() > 0) || m_error || ref.m_error)
        return false;
    double f = 0, fc = 0;
    // Besides fetching the fluxes, these calls run initStatistics on both stars, which fills the
    // m_bkg_err members read directly further down.
    if (!flux(&f) || !ref.flux(&fc))
        return false;
    // A flux at or below the background has no magnitude.
    if (!(f > 0) || !(fc > 0))
        return false;
    const PhotometrySettings& settings = m_settings;
    if (magnitude) {
        const double na = m_aperture->npix();
        const double nc = ref.m_aperture->npix();
        // Pixel counts less than 1 apart are taken as equal and total fluxes compared; otherwise
        // flux per pixel is. With equal counts, f 1000, fc 100 and a reference magnitude of 12
        // give -2.5 + 12 = 9.5.
        const double ratio =
            settings.ignorePixelCount || std::fabs(na - nc) < 1 ? f / fc : (f / na) / (fc / nc);
        *magnitude = -2.5 * std::log10(ratio) + ref.m_mag;
    }
    // The error stays -1 when the gain is not positive or either flux error is unavailable; the
    // method still returns true, since the magnitude does not depend on it.
    if (magnitudeError) {
        *magnitudeError = -1;
        double ef = 0, efc = 0;
        const double g = m_egain;
        if (g > 0 && flux_err(&ef) && ref.flux_err(&efc)) {
            const double e = ref.m_mag_err;
            // The factor 1.0857 is 2.5 / ln 10, which turns a relative flux error into magnitudes:
            // 1% on each star adds about 0.0217 to the reference's own error.
            if (settings.linearErrors) {
                *magnitudeError = e + (ef / f + efc / fc) * 1.0857362047581294;
            } else {
                // Here the background and photon terms of both stars are summed as squares
                // relative to their fluxes, with this star's gain used for both photon terms.
                const double tb = m_bkg_err / f;
                const double cb = ref.m_bkg_err / fc;
                const double m =
                    2.5 * std::log10(1 + std::sqrt(tb * tb + cb * cb + 1 / (f * g) + 1 / (fc * g)));
                *magnitudeError = std::sqrt(e * e + m * m);
            }
        }
    }
    return true;
}

} // namespace nl
