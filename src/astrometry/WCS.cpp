#include "astrometry/WCS.h"

#include "astrometry/WCSHeaderCards.h"
#include "astrometry/internal/WCSFastPath.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/math/NLFMatrix.h"
#include "foundation/math/NLFVector.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dis.h>
#include <limits>
#include <sph.h>
#include <wcs.h>
#include <wcserr.h>
#include <wcshdr.h>
#include <wcsutil.h>

namespace nl {

namespace {

constexpr const char* kCategory = "WCS";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Points per WCSLIB call in the batch conversions: the work arrays stay on the stack and in L1.
constexpr std::size_t kChunk = 256;

// wcspih, wcshdo and wcssub keep parser state or touch WCSLIB's global settings: one at a time.
std::mutex& headerLock() {
    static std::mutex lock;
    return lock;
}

void logError(const QString& message) {
    devlog::error(devlog::Subsystem::WCS, kCategory, message);
}

// One zero-filled description of two axes, made by wcsini; null when WCSLIB refuses.
wcsprm* newDescription() {
    auto* wcs = static_cast<wcsprm*>(std::calloc(1, sizeof(wcsprm)));
    if (!wcs)
        return nullptr;
    wcs->flag = -1;
    if (wcsini(1, 2, wcs) != 0) {
        wcsfree(wcs);
        std::free(wcs);
        return nullptr;
    }
    return wcs;
}

// The gnomonic description of a fit or of XISF properties. `crpix` is in FITS counting. The
// reference right ascension is folded into [0, 360): WCSLIB hands back longitudes on the side of
// the reference value's sign. LONPOLE is set to 180, the native longitude of the celestial pole
// under which the tangent plane's y axis points north: WCSLIB's default is 180 too, except when
// the reference point is itself a pole, where it takes 0 and turns the plane by half a turn.
void fillGnomonic(wcsprm* wcs, const std::array<double, 4>& cd, Point crpix, Point crval, double equinox) {
    std::copy(cd.begin(), cd.end(), wcs->cd);
    wcs->altlin |= 2;
    wcs->crpix[0] = crpix.x;
    wcs->crpix[1] = crpix.y;
    wcs->crval[0] = WCS::normalizeRightAscension(crval.x);
    wcs->crval[1] = crval.y;
    wcs->lonpole = 180;
    std::strcpy(wcs->cunit[0], "deg");
    std::strcpy(wcs->cunit[1], "deg");
    std::strcpy(wcs->ctype[0], "RA---TAN");
    std::strcpy(wcs->ctype[1], "DEC--TAN");
    std::strcpy(wcs->cname[0], "RA");
    std::strcpy(wcs->cname[1], "DEC");
    std::strcpy(wcs->radesys, "ICRS");
    wcs->equinox = equinox;
}

void freeDescriptions(int nwcs, wcsprm* wcs) {
    if (wcs)
        wcsvfree(&nwcs, &wcs);
}

// A copy of a description to edit (wcssub of all its axes); null, logged, when WCSLIB cannot
// make it. `scratch` is the lock of the object that owns `from`.
// Moves the prior distortions of a copied description (SIP and the like: polynomials of the pixel
// offsets from "OFFSET.n") with its pixels moved by (tx, ty): each offset moves by the same amount,
// so the polynomials see the same offsets as before. Sequent distortions (TPV) work on intermediate
// coordinates, which a move of the pixels leaves alone. False when a prior distortion takes a
// variable from another axis (an "AXIS.n" record naming another) or lacks an offset to move.
bool shiftPriorDistortions(wcsprm& wcs, double tx, double ty) {
    disprm* dis = wcs.lin.dispre;
    if (!dis)
        return true;
    const double shift[2] = {tx, ty};
    int offsets[2][2] = {{0, 0}, {0, 0}}; // per axis, per variable: records found
    for (int k = 0; k < dis->ndp; ++k) {
        dpkey& key = dis->dp[k];
        const QByteArray field(key.field);
        const qsizetype dot = field.indexOf('.');
        const QByteArray name = dot < 0 ? QByteArray() : field.mid(dot + 1);
        if (name.startsWith("AXIS.")) {
            // Only each variable taken from its own axis (as a copy spells out) keeps the shift
            // of a variable the shift of its axis.
            bool ok = false;
            const int variable = name.mid(5).toInt(&ok);
            const int axis = key.type == 0 ? key.value.i : int(key.value.f);
            if (!ok || variable != axis)
                return false;
            continue;
        }
        if (!name.startsWith("OFFSET."))
            continue;
        bool ok = false;
        const int variable = name.mid(7).toInt(&ok);
        if (!ok || variable < 1 || variable > 2 || key.j < 1 || key.j > 2)
            return false;
        if (key.type == 0) {
            key.type = 1;
            key.value.f = key.value.i;
        }
        key.value.f += shift[variable - 1];
        ++offsets[key.j - 1][variable - 1];
    }
    for (int j = 0; j < 2 && j < dis->naxis; ++j)
        if (dis->dtype[j][0] != '\0' && (offsets[j][0] != 1 || offsets[j][1] != 1))
            return false;
    dis->flag = 0;
    return true;
}

wcsprm* copyDescription(const wcsprm& from, std::mutex& scratch) {
    auto* wcs = static_cast<wcsprm*>(std::calloc(1, sizeof(wcsprm)));
    if (!wcs)
        return nullptr;
    wcs->flag = -1;
    int status = 0;
    {
        std::lock_guard lock(headerLock());
        std::lock_guard scratchLock(scratch);
        status = wcssub(1, &from, nullptr, nullptr, wcs);
    }
    if (status != 0) {
        wcsfree(wcs);
        std::free(wcs);
        logError(QStringLiteral("WCSLIB could not copy the WCS description"));
        return nullptr;
    }
    return wcs;
}

// Runs a WCSLIB batch conversion over `from` into `to` (as many points as both hold), kChunk points
// per call. `load(point, pair)` writes a point's two input coordinates, `convert(n, in, out, stat)`
// runs WCSLIB on n pairs and answers whether its status leaves the results usable, and
// `store(pair)` makes a point of an output pair. A point WCSLIB refuses or leaves not finite
// becomes (NaN, NaN); answers how many did.
template <class Load, class Convert, class Store>
std::size_t convertInChunks(std::span<const Point> from, std::span<Point> to, Load load, Convert convert,
                            Store store) {
    const std::size_t count = std::min(from.size(), to.size());
    std::array<double, 2 * kChunk> in;
    std::array<double, 2 * kChunk> out;
    std::array<int, kChunk> stat;
    std::size_t failures = 0;
    for (std::size_t start = 0; start < count; start += kChunk) {
        const std::size_t n = std::min(kChunk, count - start);
        for (std::size_t k = 0; k < n; ++k)
            load(from[start + k], &in[2 * k]);
        const bool usable = convert(n, in.data(), out.data(), stat.data());
        for (std::size_t k = 0; k < n; ++k) {
            Point p = store(&out[2 * k]);
            if (!usable || stat[k] != 0 || !std::isfinite(p.x) || !std::isfinite(p.y)) {
                p = {kNaN, kNaN};
                ++failures;
            }
            to[start + k] = p;
        }
    }
    return failures;
}

} // namespace

WCS::WCS(int nwcs, wcsprm* wcs) : m_nwcs(nwcs), m_wcs(wcs) {}

WCS::~WCS() {
    // wcsvfree frees each description and the array, and clears count and pointer.
    freeDescriptions(m_nwcs, m_wcs);
}

std::shared_ptr<const WCS> WCS::make(int nwcs, wcsprm* wcs, bool mayLackCelestialAxes) {
    // Most image headers carry no plate solution: there, a description without celestial axes
    // is an expected absence and goes to the log at debug level only.
    auto noCelestialAxes = [mayLackCelestialAxes](const QString& message) {
        if (mayLackCelestialAxes)
            devlog::debug(devlog::Subsystem::WCS, kCategory, message);
        else
            logError(message);
    };
    if (nwcs < 1 || !wcs) {
        freeDescriptions(nwcs, wcs);
        return nullptr;
    }
    // A description of more than two axes (a colour cube, a spectral axis) is cut down to its
    // celestial pair, which is all the class converts.
    if (wcs[0].naxis != 2) {
        std::lock_guard lock(headerLock());
        wcsprm sub{};
        sub.flag = -1;
        int nsub = 2;
        int axes[2] = {WCSSUB_LONGITUDE, WCSSUB_LATITUDE};
        if (wcssub(1, &wcs[0], &nsub, axes, &sub) != 0 || nsub != 2) {
            wcsfree(&sub);
            freeDescriptions(nwcs, wcs);
            noCelestialAxes(QStringLiteral("WCS description has no celestial axis pair"));
            return nullptr;
        }
        wcsfree(&wcs[0]);
        wcs[0] = sub;
    }
    if (wcsset(&wcs[0]) != 0) {
        freeDescriptions(nwcs, wcs);
        logError(QStringLiteral("WCSLIB could not set up the WCS description"));
        return nullptr;
    }
    if (wcs[0].lng < 0 || wcs[0].lat < 0) {
        freeDescriptions(nwcs, wcs);
        noCelestialAxes(QStringLiteral("WCS description has no celestial axes"));
        return nullptr;
    }
    auto result = std::shared_ptr<WCS>(new WCS(nwcs, wcs));
    result->m_lng = wcs[0].lng;
    result->m_lat = wcs[0].lat;
    result->m_distorted = wcs[0].lin.dispre != nullptr || wcs[0].lin.disseq != nullptr;
    result->m_fast = WCSFastPath::make(wcs[0]);
    return result;
}

std::shared_ptr<const WCS> WCS::initWithString(const QString& header) {
    if (wcsheader::hasCard(header, u"SIMPLE  = 'T'"))
        return nullptr;
    QString text = wcsheader::adjustSGPHeader(header);
    text = wcsheader::adjustZWOASIAIRHeader(text);
    text = wcsheader::adjustPIXINSIGHTHeader(text);
    text = wcsheader::adjustSCAMPHeader(text);

    QByteArray bytes = text.toLatin1();
    const qsizetype cards = bytes.size() / wcsheader::kCardLength;
    if (cards < 1 || cards > std::numeric_limits<int>::max())
        return nullptr;
    int nreject = 0;
    int nwcs = 0;
    wcsprm* wcs = nullptr;
    {
        std::lock_guard lock(headerLock());
        wcspih(bytes.data(), int(cards), WCSHDR_all, 0, &nreject, &nwcs, &wcs);
    }
    if (nwcs < 1 || !wcs) {
        freeDescriptions(nwcs, wcs);
        return nullptr;
    }
    for (int i = 0; i < wcs[0].naxis; ++i) {
        if (std::strncmp(wcs[0].ctype[i], "PIXEL", 5) == 0) {
            freeDescriptions(nwcs, wcs);
            return nullptr;
        }
    }
    std::shared_ptr<const WCS> result = make(nwcs, wcs, true);
    if (!result)
        return nullptr;
    const Point crval = result->fiducialWorldPoint();
    if (crval.x == 0 && crval.y == 0)
        return nullptr;
    if (!result->isValidWCS()) {
        logError(QStringLiteral("WCS from header text is not plausible"));
        return nullptr;
    }
    return result;
}

std::shared_ptr<const WCS> WCS::initWithFit(const PointFit& fit, Point fiducialWorldPoint, double scale) {
    const std::optional<PointFitSolution> xs = fit.xsolution();
    const std::optional<PointFitSolution> ys = fit.ysolution();
    if (!xs || !ys)
        return nullptr;
    const auto [x0, x1, x2] = *xs;
    const auto [y0, y1, y2] = *ys;
    const double ratio = (x1 * x1 + x2 * x2) / (y1 * y1 + y2 * y2 + 1e-8);
    if (!(ratio >= 0.9) || !(1 / ratio >= 0.9))
        return nullptr;
    const std::array<double, 4> cd = {scale * x1, scale * x2, scale * y1, scale * y2};
    // The reference pixel maps to the tangent point: CD · crpix = −scale · (x0, y0).
    double inverse[4] = {cd[0], cd[2], cd[1], cd[3]}; // column-major
    if (InvertMatrix(2, inverse) != 0) {
        logError(QStringLiteral("WCS from a point fit: the linear transformation is singular"));
        return nullptr;
    }
    const Point crpix =
        LinearCombination(inverse[0], inverse[2], inverse[1], inverse[3], -scale * x0, -scale * y0);

    wcsprm* wcs = newDescription();
    if (!wcs)
        return nullptr;
    fillGnomonic(wcs, cd, {crpix.x + 1, crpix.y + 1}, fiducialWorldPoint, 2000.0);
    std::shared_ptr<const WCS> result = make(1, wcs);
    if (!result || !result->isValidWCS())
        return nullptr;
    return result;
}

std::shared_ptr<const WCS>
WCS::initWithVariantProperties(const QList<std::shared_ptr<VariantProperty>>& properties) {
    double equinox = 2000.0;
    std::optional<NLFMatrix> matrix;
    Point crval{kNaN, kNaN};
    Point crpix{kNaN, kNaN};
    for (const std::shared_ptr<VariantProperty>& property : properties) {
        if (!property)
            continue;
        const QString name = property->name();
        const std::shared_ptr<Variant> variant = property->variant();
        if (!variant)
            continue;
        if (name == QLatin1String("Observation:CelestialReferenceSystem")) {
            if (variant->stringValue() != QLatin1String("ICRS"))
                return nullptr;
        } else if (name == QLatin1String("Observation:Equinox")) {
            equinox = variant->doubleValue();
        } else if (name == QLatin1String("PCL:AstrometricSolution:ProjectionSystem")) {
            const QString projection = variant->stringValue();
            if (projection != QLatin1String("Gnomonic") && projection != QLatin1String("Orthographic"))
                return nullptr;
        } else if (name == QLatin1String("PCL:AstrometricSolution:LinearTransformationMatrix")) {
            matrix = variant->matrixValue();
        } else if (name == QLatin1String("PCL:AstrometricSolution:ReferenceCelestialCoordinates")) {
            const NLFVector vector = variant->vectorValue();
            crval = {vector.doubleValue(0).value_or(kNaN), vector.doubleValue(1).value_or(kNaN)};
        } else if (name == QLatin1String("PCL:AstrometricSolution:ReferenceImageCoordinates")) {
            const NLFVector vector = variant->vectorValue();
            crpix = {vector.doubleValue(0).value_or(kNaN), vector.doubleValue(1).value_or(kNaN)};
        }
    }
    if (!matrix || std::isnan(crval.x) || std::isnan(crval.y) || std::isnan(crpix.x) || std::isnan(crpix.y))
        return nullptr;
    std::array<double, 4> cd{};
    for (int k = 0; k < 4; ++k) {
        const std::optional<double> element = matrix->doubleValue(std::uint64_t(k / 2), std::uint64_t(k % 2));
        if (!element)
            return nullptr;
        cd[std::size_t(k)] = *element;
    }
    wcsprm* wcs = newDescription();
    if (!wcs)
        return nullptr;
    fillGnomonic(wcs, cd, crpix, crval, equinox);
    std::shared_ptr<const WCS> result = make(1, wcs);
    if (!result || !result->isValidWCS())
        return nullptr;
    return result;
}

std::shared_ptr<const WCS> WCS::initWithWCS(const WCS& other, double scale) {
    wcsprm* wcs = copyDescription(*other.m_wcs, other.m_scratchLock);
    if (!wcs)
        return nullptr;
    for (int i = 0; i < wcs->naxis; ++i)
        wcs->crpix[i] *= scale;
    // After wcsset a CD matrix lives on in `cd` (and is copied into `pc` with unit `cdelt` again
    // by the next wcsset); otherwise the transformation is CDELT · PC and only CDELT is scaled.
    if (wcs->altlin & 2) {
        for (int k = 0; k < wcs->naxis * wcs->naxis; ++k)
            wcs->cd[k] /= scale;
    } else {
        for (int i = 0; i < wcs->naxis; ++i)
            wcs->cdelt[i] /= scale;
    }
    wcs->flag = 0;
    return make(1, wcs);
}

std::shared_ptr<const WCS> WCS::initWithWCS(const WCS& other, double a, double b, double c, double d,
                                            double tx, double ty) {
    const double det = a * d - b * c;
    const bool translation = a == 1 && b == 0 && c == 0 && d == 1;
    if ((other.m_distorted && !translation) || !std::isfinite(det) || det == 0 || !std::isfinite(tx) ||
        !std::isfinite(ty))
        return nullptr;
    wcsprm* wcs = copyDescription(*other.m_wcs, other.m_scratchLock);
    if (!wcs)
        return nullptr;
    if (other.m_distorted && !shiftPriorDistortions(*wcs, tx, ty)) {
        wcsfree(wcs);
        std::free(wcs);
        return nullptr;
    }
    // The reference pixel, 0-based, goes through the map.
    const double x = wcs->crpix[0] - 1, y = wcs->crpix[1] - 1;
    wcs->crpix[0] = a * x + b * y + tx + 1;
    wcs->crpix[1] = c * x + d * y + ty + 1;
    // The matrix wcsset reads is composed with the inverse map: CD when the header gave it alone,
    // else PC (which after wcsset also holds what CROTA gave; marked present so that CROTA does
    // not replace it again). CDELT stays.
    const double inverse[2][2] = {{d / det, -b / det}, {-c / det, a / det}};
    const bool cd = (wcs->altlin & 2) && !(wcs->altlin & 1);
    double* matrix = cd ? wcs->cd : wcs->pc;
    for (int i = 0; i < 2; ++i) {
        const double m0 = matrix[2 * i], m1 = matrix[2 * i + 1];
        matrix[2 * i] = m0 * inverse[0][0] + m1 * inverse[1][0];
        matrix[2 * i + 1] = m0 * inverse[0][1] + m1 * inverse[1][1];
    }
    if (!cd)
        wcs->altlin |= 1;
    wcs->flag = 0;
    return make(1, wcs);
}

QString WCS::stringValue() const {
    int nkeyrec = 0;
    char* header = nullptr;
    int status = 0;
    {
        std::lock_guard lock(headerLock());
        std::lock_guard scratch(m_scratchLock);
        status = wcshdo(WCSHDO_none, m_wcs, &nkeyrec, &header);
    }
    if (status != 0 || !header) {
        if (header)
            wcsdealloc(header);
        logError(QStringLiteral("WCSLIB could not write the WCS header"));
        return {};
    }
    QString text = QString::fromLatin1(header, qsizetype(nkeyrec) * wcsheader::kCardLength);
    wcsdealloc(header);

    QString comment = QStringLiteral("COMMENT  WCS header keyrecords produced by %1 %2")
                          .arg(ApplicationInfo::bundleName(), ApplicationInfo::shortVersion())
                          .leftJustified(wcsheader::kCardLength, QLatin1Char(' '), true);
    for (qsizetype offset = 0; offset + wcsheader::kCardLength <= text.size();
         offset += wcsheader::kCardLength) {
        if (QStringView(text).mid(offset, 9) == QLatin1String("COMMENT  "))
            text.replace(offset, wcsheader::kCardLength, comment);
    }
    return text;
}

std::size_t WCS::pixelsToWorld(std::span<const Point> pixels, std::span<Point> world) const {
    if (m_fast)
        return m_fast->pixelsToWorld(pixels, world);
    std::unique_lock lock(m_scratchLock, std::defer_lock);
    if (m_distorted)
        lock.lock();
    std::array<double, 2 * kChunk> img;
    std::array<double, kChunk> phi;
    std::array<double, kChunk> theta;
    return convertInChunks(
        pixels, world,
        [](const Point& pixel, double* pix) {
            pix[0] = pixel.x + 1;
            pix[1] = pixel.y + 1;
        },
        [&](std::size_t n, const double* pix, double* out, int* stat) {
            const int status = wcsp2s(m_wcs, int(n), 2, pix, img.data(), phi.data(), theta.data(), out, stat);
            return status == 0 || status == WCSERR_BAD_PIX;
        },
        [this](const double* out) {
            return Point{out[m_lng], out[m_lat]};
        });
}

std::size_t WCS::worldToPixels(std::span<const Point> world, std::span<Point> pixels) const {
    if (m_fast)
        return m_fast->worldToPixels(world, pixels);
    std::unique_lock lock(m_scratchLock, std::defer_lock);
    if (m_distorted)
        lock.lock();
    std::array<double, 2 * kChunk> img;
    std::array<double, kChunk> phi;
    std::array<double, kChunk> theta;
    return convertInChunks(
        world, pixels,
        [this](const Point& point, double* in) {
            in[m_lng] = point.x;
            in[m_lat] = point.y;
        },
        [&](std::size_t n, const double* in, double* pix, int* stat) {
            const int status = wcss2p(m_wcs, int(n), 2, in, phi.data(), theta.data(), img.data(), pix, stat);
            return status == 0 || status == WCSERR_BAD_WORLD;
        },
        [](const double* pix) {
            return Point{pix[0] - 1, pix[1] - 1};
        });
}

bool WCS::pixelsToWorld(std::span<const Point> pixels, std::span<Point> world,
                        std::span<std::uint8_t> valid) const {
    if (world.size() != pixels.size() || valid.size() != pixels.size())
        return false;
    pixelsToWorld(pixels, world);
    for (std::size_t i = 0; i < world.size(); ++i) {
        valid[i] = std::isfinite(world[i].x) && std::isfinite(world[i].y) ? 1 : 0;
        if (valid[i]) {
            world[i].x = std::fmod(world[i].x, 360.0);
            if (world[i].x < 0)
                world[i].x += 360.0;
            if (world[i].x >= 360.0)
                world[i].x = 0;
        }
    }
    return true;
}

bool WCS::worldToPixels(std::span<const Point> world, std::span<Point> pixels,
                        std::span<std::uint8_t> valid) const {
    if (world.size() != pixels.size() || valid.size() != pixels.size())
        return false;
    worldToPixels(world, pixels);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        valid[i] = std::isfinite(pixels[i].x) && std::isfinite(pixels[i].y) ? 1 : 0;
    return true;
}

std::optional<Point> WCS::pixelToWorld(Point pixel) const {
    Point world;
    if (pixelsToWorld({&pixel, 1}, {&world, 1}) != 0)
        return std::nullopt;
    return world;
}

std::optional<Point> WCS::worldToPixel(Point world) const {
    Point pixel;
    if (worldToPixels({&world, 1}, {&pixel, 1}) != 0)
        return std::nullopt;
    return pixel;
}

Point WCS::fiducialPixelPoint() const {
    return {m_wcs->crpix[0] - 1, m_wcs->crpix[1] - 1};
}

Point WCS::fiducialWorldPoint() const {
    return {m_wcs->crval[m_lng], m_wcs->crval[m_lat]};
}

Size WCS::pixelScaleSize() const {
    const Point p0 = fiducialPixelPoint();
    const Point w0 = fiducialWorldPoint();
    const Point steps[2] = {{p0.x + 1, p0.y}, {p0.x, p0.y + 1}};
    Point worlds[2];
    if (pixelsToWorld(steps, worlds) != 0)
        return {};
    return {distanceFromWorld(w0, worlds[0]), distanceFromWorld(w0, worlds[1])};
}

bool WCS::isValidWCS() const {
    const Size s = pixelScaleSize();
    return s.width > 0 && s.height > 0 && s.width / s.height >= 0.9 && s.height / s.width >= 0.9 &&
           s.width <= 1.0 / 60.0 && s.height <= 1.0 / 60.0;
}

std::optional<Point> WCS::labelPosition(int mixpix, int mixcel, double given, double min, double max,
                                        double step, double pixel) const {
    double world[2] = {0, 0};
    world[mixcel == 1 ? m_lng : m_lat] = given;
    double pix[2] = {0, 0};
    pix[mixpix] = pixel + 1;
    double vspan[2] = {min, max};
    double img[2] = {0, 0};
    double phi = 0;
    double theta = 0;
    int status = 0;
    {
        // wcsmix may hand its error record back to the description; keep it to one caller.
        std::lock_guard lock(m_scratchLock);
        status = wcsmix(m_wcs, mixpix, mixcel, vspan, step, 5, world, &phi, &theta, img, pix);
    }
    if (status != 0)
        return std::nullopt;
    return Point{pix[0] - 1, pix[1] - 1};
}

std::optional<Point> WCS::lonLabelPositionX(double lon, double minlat, double maxlat, double latstep,
                                            double x) const {
    return labelPosition(0, 1, lon, minlat, maxlat, latstep, x);
}

std::optional<Point> WCS::lonLabelPositionY(double lon, double minlat, double maxlat, double latstep,
                                            double y) const {
    return labelPosition(1, 1, lon, minlat, maxlat, latstep, y);
}

std::optional<Point> WCS::latLabelPositionX(double lat, double minlon, double maxlon, double lonstep,
                                            double x) const {
    return labelPosition(0, 2, lat, minlon, maxlon, lonstep, x);
}

std::optional<Point> WCS::latLabelPositionY(double lat, double minlon, double maxlon, double lonstep,
                                            double y) const {
    return labelPosition(1, 2, lat, minlon, maxlon, lonstep, y);
}

Point WCS::normalizeWorld(Point world) {
    return {NormalizeAngle180(world.x), NormalizeAngle180(world.y)};
}

double WCS::normalizeRightAscension(double degrees) {
    double r = std::fmod(degrees, 360.0);
    if (r < 0)
        r += 360.0;
    // A tiny negative remainder rounds up to 360 itself.
    return r >= 360.0 ? 0.0 : r;
}

double WCS::distanceFromWorld(Point from, Point to) {
    double dist = 0;
    double pa = 0;
    sphdpa(1, from.x, from.y, &to.x, &to.y, &dist, &pa);
    return dist;
}

double WCS::positionAngleFromWorld(Point from, Point to) {
    double dist = 0;
    double pa = 0;
    sphdpa(1, from.x, from.y, &to.x, &to.y, &dist, &pa);
    return pa;
}

} // namespace nl
