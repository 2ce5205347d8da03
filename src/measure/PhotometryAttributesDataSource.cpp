#include "measure/PhotometryAttributesDataSource.h"

#include "analysis/PixelBufferPSFStatistics.h"
#include "foundation/math/Geometry.h"
#include "foundation/math/MathFunctions.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"

namespace nl {

namespace {

namespace k {
const QString point = QStringLiteral("point");
const QString cpoint = QStringLiteral("cpoint");
const QString kpoint = QStringLiteral("kpoint");
const QString centroid = QStringLiteral("centroid");
const QString gcenter = QStringLiteral("gcenter");
const QString fwhm = QStringLiteral("fwhm");
const QString efwhm = QStringLiteral("efwhm");
const QString angle = QStringLiteral("angle");
const QString peak = QStringLiteral("peak");
const QString vnpix = QStringLiteral("vnpix");
const QString cnpix = QStringLiteral("cnpix");
const QString vbkg = QStringLiteral("vbkg");
const QString cbkg = QStringLiteral("cbkg");
const QString vflux = QStringLiteral("vflux");
const QString cflux = QStringLiteral("cflux");
const QString kflux = QStringLiteral("kflux");
const QString mag = QStringLiteral("mag");
const QString cmag = QStringLiteral("cmag");
const QString kmag = QStringLiteral("kmag");
const QString egain = QStringLiteral("egain");
} // namespace k

const QString kPrefix = QStringLiteral("PhotometryAttributesDataSource");

// Both stars are measured with the background factor 3 and without recentring.
constexpr double kBackgroundFactor = 3;

QString pair(double a, double b) {
    return QString::asprintf("%.2f (%.2f)", a, b);
}

// The aperture and annulus pixel counts of a star; its background and flux with their errors
// when both exist.
void starTexts(PixelBufferPSFStatistics& star, std::optional<QString>* npix, std::optional<QString>* bkg,
               std::optional<QString>* flux) {
    const double aperture = star.aperture() ? star.aperture()->npix() : 0;
    const double annulus = star.annulus() ? star.annulus()->npix() : 0;
    *npix = pair(aperture, annulus);
    double a = 0, b = 0;
    if (star.bkg(&a) && star.bkg_err(&b))
        *bkg = pair(a, b);
    if (star.flux(&a) && star.flux_err(&b))
        *flux = pair(a, b);
}

bool measured(PixelBufferPSFStatistics& star) {
    Point c;
    return star.annulus() && star.annulus()->npix() > 0 && star.centroid(&c);
}

} // namespace

const QStringList& PhotometryAttributesDataSource::observedKeys() {
    static const QStringList keys{k::point, k::cpoint, k::kpoint, k::centroid, k::gcenter, k::fwhm, k::efwhm,
                                  k::angle, k::peak,   k::vnpix,  k::cnpix,    k::vbkg,    k::cbkg, k::vflux,
                                  k::cflux, k::kflux,  k::mag,    k::cmag,     k::kmag,    k::egain};
    return keys;
}

QList<RowDescriptor> PhotometryAttributesDataSource::attributes() const {
    const auto row = [](const QString& key, RowKind kind, const QString& label, int digits = -1) {
        RowDescriptor d;
        d.key = key;
        d.kind = kind;
        d.label = label;
        d.readonly = true;
        if (digits >= 0)
            d.maxFractionDigits = digits;
        return d;
    };
    RowDescriptor fwhm = row(k::fwhm, RowKind::Size, tr("FWHM"), 1);
    fwhm.suffix = QStringLiteral(" px");
    RowDescriptor cmag = row(k::cmag, RowKind::Point, tr("C mag"), 3);
    cmag.secondaryLabelName = QStringLiteral("±");
    cmag.readonly = false;
    RowDescriptor egain = row(k::egain, RowKind::Number, tr("E gain"), 3);
    egain.readonly = false;
    return {
        row(k::point, RowKind::Point, tr("V")),
        row(k::cpoint, RowKind::Point, tr("C")),
        row(k::centroid, RowKind::Point, tr("Centroid"), 1),
        row(k::gcenter, RowKind::Point, tr("Gaussian center"), 1),
        fwhm,
        row(k::efwhm, RowKind::Number, tr("Flattening")),
        row(k::angle, RowKind::Text, tr("FWHM angle"), 1),
        row(k::peak, RowKind::Number, tr("Gaussian peak"), 1),
        row(k::vnpix, RowKind::Text, tr("V pixels (ann.)")),
        row(k::cnpix, RowKind::Text, tr("C pixels (ann.)")),
        row(k::vbkg, RowKind::Text, tr("V backgr. (σ)")),
        row(k::cbkg, RowKind::Text, tr("C backgr. (σ)")),
        row(k::vflux, RowKind::Text, tr("V flux (σ)")),
        row(k::cflux, RowKind::Text, tr("C flux (σ)")),
        cmag,
        egain,
        row(k::mag, RowKind::Text, tr("V mag")),
    };
}

QList<QVariantMap> PhotometryAttributesDataSource::editorAttributes() const {
    return {{{"editorType", 0}, {"point", k::point}, {"editorAttributeDisplayName", QStringLiteral("V")}},
            {{"editorType", 0}, {"point", k::cpoint}, {"editorAttributeDisplayName", QStringLiteral("C")}}};
}

QVariantMap PhotometryAttributesDataSource::dictionary() const {
    return prefixedDictionary(kPrefix, observedKeys());
}

void PhotometryAttributesDataSource::setDictionary(const QVariantMap& dictionary) {
    setPrefixedDictionary(kPrefix, observedKeys(), dictionary);
}

QStringList PhotometryAttributesDataSource::markerLabels() const {
    return {QStringLiteral("V"), QStringLiteral("C")};
}

QStringList PhotometryAttributesDataSource::markerKeys() const {
    return {k::point, k::cpoint};
}

void PhotometryAttributesDataSource::clearMeasurement() {
    // The pixel counts and the comparison magnitude stay until a measurement overwrites them.
    for (const QString* key : {&k::centroid, &k::gcenter, &k::fwhm, &k::efwhm, &k::angle, &k::peak, &k::vbkg,
                               &k::cbkg, &k::vflux, &k::cflux, &k::kflux, &k::mag})
        setValue(*key, QVariant());
}

bool PhotometryAttributesDataSource::applyVersion(const std::shared_ptr<MOVersion>&,
                                                  const std::shared_ptr<MOImage>& image,
                                                  const PhotometryProbe& probe) {
    if (image)
        return apply(*image, probe);
    clearMeasurement();
    return false;
}

bool PhotometryAttributesDataSource::apply(const MOImage& image, const PhotometryProbe& probe) {
    clearMeasurement();
    bool gainOk = false;
    const double storedGain = value(k::egain).toDouble(&gainOk);
    if (!gainOk || !(storedGain > 0))
        setValue(k::egain, 1.0);
    const double gain = gainOk && storedGain > 0 ? storedGain : 1.0;

    const auto v = pointValue(k::point);
    if (!v)
        return false;
    const auto c = pointValue(k::cpoint);
    const QVariantMap cmag = mapValue(k::cmag);

    bool result = false;
    const auto layer = image.activeLayer();
    if (!layer)
        return false;
    for (const auto& channel : layer->visibleChannels()) {
        const auto buffer = channel ? channel->pixelBuffer() : nullptr;
        if (!buffer)
            continue;
        PixelBufferPSFStatistics vstar(buffer, centredFromImage(*v), probe.r1(), probe.r2(), probe.r3(),
                                       kBackgroundFactor, gain, m_settings);
        if (!measured(vstar))
            continue;
        Point p;
        vstar.centroid(&p);
        setValue(k::centroid, DictionaryFromPoint(imageFromCentred(p)));
        if (vstar.gcenter(&p))
            setValue(k::gcenter, DictionaryFromPoint(imageFromCentred(p)));
        Size size;
        if (vstar.gfwhm(&size))
            setValue(k::fwhm, DictionaryFromSize(size));
        double x = 0;
        if (vstar.gefwhm(&x))
            setValue(k::efwhm, x);
        if (vstar.gangle(&x))
            setValue(k::angle, NormalizeAngle90(x));
        if (vstar.gpeak(&x))
            setValue(k::peak, x);
        std::optional<QString> npix, bkg, flux;
        starTexts(vstar, &npix, &bkg, &flux);
        setValue(k::vnpix, *npix);
        if (bkg)
            setValue(k::vbkg, *bkg);
        if (flux)
            setValue(k::vflux, *flux);

        if (c) {
            PixelBufferPSFStatistics cstar(buffer, centredFromImage(*c), probe.r1(), probe.r2(), probe.r3(),
                                           kBackgroundFactor, gain, m_settings);
            cstar.setMag(cmag.value(QStringLiteral("x")).toDouble());
            cstar.setMagErr(cmag.value(QStringLiteral("y")).toDouble());
            if (measured(cstar)) {
                std::optional<QString> cnpix, cbkg, cflux;
                starTexts(cstar, &cnpix, &cbkg, &cflux);
                if (cbkg)
                    setValue(k::cbkg, *cbkg);
                if (cflux)
                    setValue(k::cflux, *cflux);
                setValue(k::cnpix, *cnpix);
                double magnitude = 0, error = 0;
                if (vstar.mag(&magnitude, &error, cstar))
                    setValue(k::mag, error >= 0 ? QString::asprintf("%.3f ± %.3f", magnitude, error)
                                                : QString::asprintf("%.3f", magnitude));
                else
                    setValue(k::mag, QVariant());
            }
        }
        result = true;
    }
    return result;
}

} // namespace nl
