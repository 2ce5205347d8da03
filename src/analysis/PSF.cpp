/*
 * Measures one star from the buffer, mask and background figures of a PixelBufferPSFStatistics.
 * The constructor does all the measuring: after the centroid it either takes centre, widths, angle
 * and peak from the surface that gaussianFit fits, or derives flux and signal-to-noise from
 * aperture and annulus. The other members work on those stored results alone, value by evaluating
 * the fitted Gaussian again.
 */
#include "analysis/PSF.h"

#include "analysis/PixelBufferPSFStatistics.h"
#include "image/SampleValues.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nl {

PSF::PSF(std::int64_t type, PixelBufferPSFStatistics& statistics) : m_type(type) {
    // Reports the centroid only; neither a failed fit nor an incomplete aperture changes it below.
    m_error = !statistics.centroid(&m_centroid);
    if (type == gaussian) {
        // A failed fit leaves every value 0.
        const std::optional<SurfaceFit> fit = gaussianFit(statistics);
        if (fit) {
            const std::vector<double> p = fit->solution();
            // The indices follow the order of the start array in gaussianFit: two widths, angle,
            // amplitude, centre x and y.
            m_center = {p[4], p[5]};
            m_fwhm = {kWidthToFWHM * p[0], kWidthToFWHM * p[1]};
            m_angle = p[2];
            m_peak = p[3];
        }
    } else if (type == aperture) {
        const auto& a = statistics.aperture();
        const auto& b = statistics.annulus();
        const double npix = a->npix();
        if (statistics.apertureComplete()) {
            // A sum of 5000 over 100 pixels with an annulus median of 10 gives 5000 − 1000 = 4000.
            // The noise of a sum grows with the root of its pixel count, so a mediansigma of 2
            // makes the ratio 4000 / (10 · 2) = 200.
            m_flux = static_cast<double>(a->sum()) - static_cast<double>(b->median()) * npix;
            m_snr = m_flux / (std::sqrt(npix) * static_cast<double>(b->mediansigma()));
        } else {
            // Samples of the aperture are missing: its sum says nothing sure about the star.
            m_flux = m_snr = std::numeric_limits<double>::quiet_NaN();
        }
    }
}

std::optional<SurfaceFit> PSF::gaussianFit(PixelBufferPSFStatistics& statistics) {
    Point c;
    if (!statistics.centroid(&c))
        return std::nullopt;
    const auto& pb = statistics.pb();
    const auto& mask = statistics.aperture()->mask();
    if (!pb || !mask)
        return std::nullopt;
    const double bkg = statistics.annulus()->median();
    const PixelBuffer::ReadLock lock(*pb);
    const PixelBuffer::ReadLock maskLock(*mask);
    if (!lock.ok() || !maskLock.ok())
        return std::nullopt;

    // The sample under the centroid starts the amplitude; widths 2, no rotation.
    double amplitude = 0;
    // floor, not a plain cast, which would round −0.5 up to column 0 instead of down to −1. The
    // range test must pass before data() is asked for the sample; otherwise the amplitude starts
    // at 0.
    const auto fx = static_cast<std::int64_t>(std::floor(c.x));
    const auto fy = static_cast<std::int64_t>(std::floor(c.y));
    if (fx >= pb->x0() && fy >= pb->y0() && fx < pb->x0() + static_cast<std::int64_t>(pb->width()) &&
        fy < pb->y0() + static_cast<std::int64_t>(pb->height())) {
        const float v = *pb->data(fx, fy);
        if (isValidSample(v))
            amplitude = v;
    }
    const double start[6] = {2, 2, 0, amplitude, c.x, c.y};
    SurfaceFit fit = SurfaceFit::initWithType(SurfaceFit::gaussian, start);

    // The first pass only counts, because SurfaceFitData gets its size up front. Its condition
    // must stay the same as in the second pass, or k would miss or overrun that size.
    std::uint64_t count = 0;
    PixelBuffer::enumerateRowPairs(
        mask.get(), pb.get(),
        [&](std::int64_t, std::int64_t, const float* m, const float* v, std::uint64_t n) {
            for (std::uint64_t i = 0; i < n; ++i)
                count += (m[i] > 0 && isValidSample(v[i])) ? 1 : 0;
        });
    if (count == 0)
        return std::nullopt;
    SurfaceFitData data(count, true);
    std::uint64_t k = 0;
    PixelBuffer::enumerateRowPairs(
        mask.get(), pb.get(),
        [&](std::int64_t x, std::int64_t y, const float* m, const float* v, std::uint64_t n) {
            for (std::uint64_t i = 0; i < n; ++i) {
                if (!(m[i] > 0 && isValidSample(v[i])))
                    continue;
                data.x()[k] = static_cast<double>(x + static_cast<std::int64_t>(i));
                data.y()[k] = static_cast<double>(y);
                // The model has no constant term and falls to 0 far from the star, so the
                // background goes out first; the fitted peak is a height above it.
                data.v()[k] = static_cast<double>(v[i]) - bkg;
                data.w()[k] = m[i];
                ++k;
            }
        });
    if (!fit.fit(data))
        return std::nullopt;
    return fit;
}

// Rebuilds the quadratic form of the rotated Gaussian: ((c·dx − s·dy) / w1)² + ((s·dx + c·dy) /
// w2)², multiplied out into a, b and d. A width is the distance at which the value drops to peak /
// e: with angle 0, w1 = 2, dx = 2 and dy = 0, a is 1/4 and the exponent −1.
float PSF::value(Point point) const {
    if (m_type != gaussian)
        return noDataSample();
    const double w1 = m_fwhm.width / kWidthToFWHM;
    const double w2 = m_fwhm.height / kWidthToFWHM;
    const double c = std::cos(m_angle);
    const double s = std::sin(m_angle);
    const double s2 = std::sin(2 * m_angle);
    const double dx = point.x - m_center.x;
    const double dy = point.y - m_center.y;
    const double a = (c / w1) * (c / w1) + (s / w2) * (s / w2);
    const double b = s2 / (w2 * w2) - s2 / (w1 * w1);
    const double d = (s / w1) * (s / w1) + (c / w2) * (c / w2);
    return static_cast<float>(m_peak * std::exp(-(a * dx * dx + b * dx * dy + d * dy * dy)));
}

std::vector<Point> PSF::psfArrayToPointArray(const std::vector<std::shared_ptr<PSF>>& psfs) {
    std::vector<Point> points;
    points.reserve(psfs.size());
    // A null entry becomes a default Point rather than being dropped, so both arrays keep the same
    // indices.
    for (const auto& psf : psfs)
        points.push_back(psf ? psf->center() : Point{});
    return points;
}

// Larger over smaller, whichever axis that is: 6 and 4 give 1.5, and an ellipticity of 1 − 4/6 ≈
// 0.33. While both widths are 0 the two functions return NaN.
double PSF::fwhm_ratio() const {
    return std::max(m_fwhm.width, m_fwhm.height) / std::min(m_fwhm.width, m_fwhm.height);
}

double PSF::fwhm_ellipticity() const {
    return 1.0 - std::min(m_fwhm.width, m_fwhm.height) / std::max(m_fwhm.width, m_fwhm.height);
}

} // namespace nl
