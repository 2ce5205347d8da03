#include "measure/ProbeAttributesDataSource.h"

#include "analysis/HalfFluxDiameter.h"
#include "analysis/PixelBufferPSFStatistics.h"
#include "analysis/PixelBufferStatistics.h"
#include "app/LibraryWindowController.h"
#include "astrometry/WCS.h"
#include "canvas/ViewGeometry.h"
#include "compute/NLCContext.h"
#include "compute/NLCLayerTextureProvider.h"
#include "compute/NLCPixelBufferTextureConsumer.h"
#include "compute/NLCPointTextureFilters.h"
#include "foundation/math/MathFunctions.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/RectOperations.h"
#include "image/SampleValues.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"

#include <bit>
#include <cmath>

#include <QCoreApplication>

namespace nl {

namespace {

namespace k {
const QString point = QStringLiteral("point");
const QString value = QStringLiteral("value");
const QString rightAscension = QStringLiteral("rightAscension");
const QString declination = QStringLiteral("declination");
const QString centroid = QStringLiteral("centroid");
const QString hfd = QStringLiteral("hfd");
const QString fwhm = QStringLiteral("fwhm");
const QString median = QStringLiteral("median");
const QString bounds = QStringLiteral("bounds");
const QString npix = QStringLiteral("npix");
const QString min = QStringLiteral("min");
const QString max = QStringLiteral("max");
const QString mean = QStringLiteral("mean");
const QString imgmedian = QStringLiteral("imgmedian");
const QString imghfd = QStringLiteral("imghfd");
} // namespace k

const QString kShowMeasurements = QStringLiteral("delayedShowMeasurements");

// The star measurement of the cursor: recentring, background factor 5, electron gain 1.
constexpr double kBackgroundFactor = 5;
constexpr double kGain = 1;

const QStringList& rowKeys() {
    static const QStringList keys{k::point,          k::value,       k::median, k::centroid, k::hfd, k::fwhm,
                                  k::rightAscension, k::declination, k::bounds, k::npix,     k::min, k::max,
                                  k::mean,           k::imgmedian,   k::imghfd};
    return keys;
}

QString sampleText(float sample) {
    const auto bits = std::bit_cast<std::uint32_t>(sample);
    if (bits == kNoDataPattern)
        return QStringLiteral("-");
    if (bits == kMarkedPattern)
        return QStringLiteral("!");
    return MeasureAttributesDataSource::stringFromValue(sample);
}

QString pairText(const QString& a, const QString& b) {
    return QString::asprintf("%s (%s)", qUtf8Printable(a), qUtf8Printable(b));
}

QString value(double v) {
    return MeasureAttributesDataSource::stringFromValue(v);
}

} // namespace

CursorValues cursorValues(const MOImage& image, Point point) {
    const auto layer = image.activeLayer();
    if (!layer)
        return {};
    const Rect frame = layer->frame();
    if (!(point.x >= frame.minX() && point.x < frame.maxX() && point.y >= frame.minY() &&
          point.y < frame.maxY()))
        return {};
    CursorValues values;
    const Point q{point.x - frame.origin.x, point.y - frame.origin.y};
    values.point = q;
    const auto column = static_cast<std::uint64_t>(std::floor(q.x));
    const auto row = static_cast<std::uint64_t>(std::floor(q.y));
    for (const auto& channel : layer->visibleChannels()) {
        const auto buffer = channel ? channel->pixelBuffer() : nullptr;
        if (!buffer)
            continue;
        if (!values.value.isEmpty())
            values.value += QStringLiteral(", ");
        PixelBuffer::ReadLock lock(*buffer);
        const float* data = buffer->data();
        // A plane smaller than its layer has nothing to show there.
        values.value += data && column < buffer->width() && row < buffer->height()
                            ? sampleText(data[row * buffer->rowStride() + column])
                            : QStringLiteral("-");
    }
    return values;
}

StarMeasurement starMeasurement(const MOLayer* layer, Point point, const PhotometryProbe& probe,
                                const WCS* wcs, const PhotometrySettings& settings) {
    StarMeasurement result;
    if (wcs)
        result.sky = wcs->pixelToWorld(ViewGeometry::centredFromImage(point));
    const Point origin = layer ? layer->frame().origin : Point{};
    const Point q{point.x - origin.x, point.y - origin.y};

    Point centroidSum, fwhmSum;
    double hfdSum = 0, medianSum = 0;
    int centroids = 0, hfds = 0, medians = 0, fwhms = 0;
    if (layer) {
        for (const auto& channel : layer->visibleChannels()) {
            const auto buffer = channel ? channel->pixelBuffer() : nullptr;
            if (!buffer)
                continue;
            PixelBuffer::ReadLock lock(*buffer);
            if (!lock.ok())
                continue;
            // The statistics take positions in the plane's frame; q is in the plane's own pixels.
            const Point b0 = buffer->frame().origin;
            PixelBufferPSFStatistics star(buffer, ViewGeometry::centredFromImage({b0.x + q.x, b0.y + q.y}),
                                          probe.r1(), probe.r2(), probe.r3(), true, kBackgroundFactor, kGain,
                                          settings);
            Point c;
            if (star.centroid(&c)) {
                const Point layerPoint = ViewGeometry::imageFromCentred({c.x - b0.x, c.y - b0.y});
                centroidSum.x += layerPoint.x;
                centroidSum.y += layerPoint.y;
                ++centroids;
                HalfFluxMeasurement hfd;
                if (MeasureHalfFluxDiameter(static_cast<std::int64_t>(std::floor(layerPoint.x)),
                                            static_cast<std::int64_t>(std::floor(layerPoint.y)),
                                            buffer->data(), buffer->width(), buffer->height(),
                                            buffer->rowStride(), hfd)) {
                    hfdSum += hfd.hfd;
                    ++hfds;
                }
            }
            const auto& annulus = star.annulus();
            const bool annulusUsed = annulus && annulus->npix() > 0;
            if (annulusUsed) {
                medianSum += annulus->median();
                ++medians;
            }
            Size fwhm;
            const auto& aperture = star.aperture();
            if (star.gfwhm(&fwhm) && annulusUsed && aperture && aperture->npix() > 0) {
                fwhmSum.x += fwhm.width;
                fwhmSum.y += fwhm.height;
                ++fwhms;
            }
        }
    }
    const QString none = QStringLiteral("-");
    result.centroid =
        centroids ? QString::asprintf("%.1f, %.1f", centroidSum.x / centroids, centroidSum.y / centroids)
                  : none;
    result.hfd = hfds ? QString::asprintf("%.1f px", hfdSum / hfds) : none;
    result.fwhm = fwhms ? QString::asprintf("%.1f px x %.1f px", fwhmSum.x / fwhms, fwhmSum.y / fwhms) : none;
    result.median = medians ? value(medianSum / medians) : none;
    return result;
}

std::shared_ptr<PixelBuffer> statisticsPlane(const MOLayer& layer,
                                             const std::shared_ptr<NLCContext>& context) {
    const auto channels = layer.channels();
    if (layer.layerType() == 1)
        return !channels.empty() && channels.front() ? channels.front()->pixelBuffer() : nullptr;
    if (layer.layerType() != 2)
        return nullptr;
    const auto ctx = context ? context : NLCContext::sharedContext();
    if (!ctx)
        return nullptr;
    // The layer's samples are read in place: the image handed out by the renderer is not
    // changed while it is measured.
    auto provider = std::make_shared<NLCLayerTextureProvider>(ctx, layer, true);
    if (!provider->texture())
        return nullptr;
    auto gray = NLCGrayscaleTextureFilter::initWithContext(ctx);
    gray->setProvider(provider);
    NLCPixelBufferTextureConsumer consumer(ctx, 0);
    consumer.setProvider(gray);
    auto plane = consumer.pixelBuffer();
    return gray->error() ? nullptr : plane;
}

SelectionStatistics selectionStatistics(const std::shared_ptr<PixelBuffer>& plane, std::optional<Rect> bounds,
                                        float saturation,
                                        const std::function<void(const SelectionStatistics&)>& basicReady) {
    if (!plane)
        return {};
    const auto width = static_cast<double>(plane->width());
    const auto height = static_cast<double>(plane->height());
    double total = width * height;
    std::unique_ptr<PixelBufferStatistics> statistics;
    if (bounds) {
        const double x0 = std::floor(bounds->minX()), y0 = std::floor(bounds->minY());
        const Rect integral =
            Rect::make(x0, y0, std::ceil(bounds->maxX()) - x0, std::ceil(bounds->maxY()) - y0);
        const Rect cut = RectIntersection(integral, Rect::make(0, 0, width, height));
        if (RectIsEmpty(cut))
            return {};
        total = cut.size.width * cut.size.height;
        // Plane coordinates are image pixels here; the statistics take the plane's frame.
        const Point origin = plane->frame().origin;
        statistics = std::make_unique<PixelBufferStatistics>(
            plane,
            Rect::make(cut.origin.x + origin.x, cut.origin.y + origin.y, cut.size.width, cut.size.height),
            saturation);
    } else {
        statistics = std::make_unique<PixelBufferStatistics>(plane);
    }
    const double n = statistics->npix();
    if (!(n > 0))
        return {};
    SelectionStatistics result;
    result.npix =
        QString::asprintf("%s (%s %%)", qUtf8Printable(value(n)), qUtf8Printable(value(n * 100 / total)));
    result.min = value(statistics->min());
    result.max = value(statistics->max());
    result.mean = pairText(value(statistics->mean()), value(statistics->stdev()));
    result.imgmedian = pairText(value(statistics->hmedian()), value(statistics->hmad()));
    if (basicReady)
        basicReady(result);
    const double hfd = statistics->hfd();
    if (hfd != 0) {
        const int stars = statistics->nhfd();
        const QString word = stars == 1 ? QCoreApplication::translate("ProbeAttributesDataSource", "star")
                                        : QCoreApplication::translate("ProbeAttributesDataSource", "stars");
        result.imghfd =
            QString::asprintf("%s px (using %d %s)", qUtf8Printable(value(hfd)), stars, qUtf8Printable(word));
    }
    return result;
}

// ---- The source.

ProbeAttributesDataSource::ProbeAttributesDataSource(std::shared_ptr<document::DocumentClock> clock,
                                                     QObject* parent)
    : MeasureAttributesDataSource(parent), m_delayed(std::move(clock)),
      m_queue(dispatch::Queue::serial(QStringLiteral("ProbeAttributesDataSource"), dispatch::QoS::Utility)) {}

ProbeAttributesDataSource::~ProbeAttributesDataSource() {
    if (m_progress)
        m_progress->cancel();
}

QList<RowDescriptor> ProbeAttributesDataSource::attributes() const {
    const auto row = [this](const QString& key, RowKind kind, const QString& label,
                            bool hideWhenNone = false) {
        RowDescriptor d;
        d.key = key;
        d.type = static_cast<int>(kind);
        d.label = label;
        d.readonly = true;
        d.hidden = hideWhenNone && !value(key).isValid();
        return d;
    };
    return {
        row(k::point, RowKind::Point, tr("Position")),
        row(k::value, RowKind::Text, tr("Value")),
        row(k::median, RowKind::Text, tr("Annulus median")),
        row(k::centroid, RowKind::Text, tr("Centroid")),
        row(k::hfd, RowKind::Text, tr("HFD")),
        row(k::fwhm, RowKind::Text, tr("FWHM")),
        row(k::rightAscension, RowKind::Text, tr("RA"), true),
        row(k::declination, RowKind::Text, tr("Dec"), true),
        row(k::bounds, RowKind::Rectangle, tr("Selection"), true),
        row(k::npix, RowKind::Text, tr("Pixels")),
        row(k::min, RowKind::Text, tr("Minimum")),
        row(k::max, RowKind::Text, tr("Maximum")),
        row(k::mean, RowKind::Text, tr("Mean (σ)")),
        row(k::imgmedian, RowKind::Text, tr("Median (MAD)")),
        row(k::imghfd, RowKind::Text, tr("HFD")),
    };
}

QVariantMap ProbeAttributesDataSource::dictionary() const {
    QVariantMap dictionary;
    for (const QString& key : rowKeys())
        dictionary.insert(key, value(key));
    return dictionary;
}

void ProbeAttributesDataSource::setDictionary(const QVariantMap& dictionary) {
    QVariantMap values = this->values();
    for (const QString& key : rowKeys()) {
        const QVariant v = dictionary.value(key);
        if (v.isValid())
            values.insert(key, v);
        else
            values.remove(key);
    }
    adoptValues(std::move(values));
}

void ProbeAttributesDataSource::resetAttributes() {
    for (const QString* key : {&k::point, &k::value, &k::rightAscension, &k::declination, &k::centroid,
                               &k::hfd, &k::fwhm, &k::median})
        setValue(*key, QVariant());
}

void ProbeAttributesDataSource::computeCursorStatistics(const std::shared_ptr<MOVersion>& version,
                                                        const std::shared_ptr<MOImage>& image, Point point) {
    computeCursorStatistics(version && version->isMatch() ? version->wcs() : QString(), image, point);
}

void ProbeAttributesDataSource::computeCursorStatistics(const QString& wcsText,
                                                        const std::shared_ptr<MOImage>& image, Point point) {
    for (const QString* key :
         {&k::rightAscension, &k::declination, &k::centroid, &k::hfd, &k::fwhm, &k::median})
        setValue(*key, QVariant());
    // A measurement still waiting belongs to where the pointer was.
    m_delayed.cancel(kShowMeasurements, this);
    const CursorValues values = image ? cursorValues(*image, point) : CursorValues{};
    if (!values.point) {
        setValue(k::point, QVariant());
        setValue(k::value, QVariant());
        return;
    }
    setValue(k::point, DictionaryFromPoint(*values.point));
    setValue(k::value, values.value);
    std::shared_ptr<MOLayer> layer = image->activeLayer();
    m_delayed.perform(kShowMeasurements, this, kRestDelay,
                      [this, wcsText, layer, point] { showMeasurements(wcsText, layer, point); });
}

bool ProbeAttributesDataSource::hasPendingMeasurement() const {
    return m_delayed.isPending(kShowMeasurements, this);
}

void ProbeAttributesDataSource::cancelPendingMeasurement() {
    m_delayed.cancel(kShowMeasurements, this);
}

void ProbeAttributesDataSource::showMeasurements(const QString& wcsText,
                                                 const std::shared_ptr<MOLayer>& layer, Point point) {
    const auto wcs = wcsText.isEmpty() ? nullptr : m_wcs.wcs(QString(), wcsText);
    const StarMeasurement m = starMeasurement(layer.get(), point, probe(), wcs.get(), m_settings);
    setValue(k::rightAscension, m.sky ? QVariant(m.sky->x) : QVariant());
    setValue(k::declination, m.sky ? QVariant(m.sky->y) : QVariant());
    setValue(k::centroid, m.centroid);
    setValue(k::hfd, m.hfd);
    setValue(k::fwhm, m.fwhm);
    setValue(k::median, m.median);
}

PhotometryProbe ProbeAttributesDataSource::probe() const {
    return m_wc ? PhotometryProbe::fromMap(m_wc->probe()) : PhotometryProbe();
}

std::optional<Rect> ProbeAttributesDataSource::bounds() const {
    const QVariant v = value(k::bounds);
    if (v.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return RectFromDictionary(v.toMap());
}

void ProbeAttributesDataSource::setBounds(std::optional<Rect> bounds) {
    setValue(k::bounds, bounds ? QVariant(DictionaryFromRect(*bounds)) : QVariant());
}

void ProbeAttributesDataSource::computeImageStatistics(const std::shared_ptr<MOImage>& image,
                                                       std::function<void()> handler) {
    if (m_progress)
        m_progress->cancel();
    auto progress = Progress::makeDiscrete(1);
    m_progress = progress;
    for (const QString* key : {&k::npix, &k::min, &k::max, &k::mean, &k::imgmedian, &k::imghfd})
        setValue(*key, QVariant());
    auto layer = image ? image->activeLayer() : nullptr;
    if (!layer) {
        if (handler)
            handler();
        return;
    }
    // The request keeps the selection it was made for.
    const std::optional<Rect> bounds = this->bounds();
    const float saturation = image->saturation();
    QPointer<ProbeAttributesDataSource> self(this);
    m_queue->async([self, progress, image, layer, bounds, saturation, context = m_context,
                    handler = std::move(handler)] {
        if (progress->isCancelled())
            return;
        const auto plane = statisticsPlane(*layer, context);
        const SelectionStatistics statistics =
            selectionStatistics(plane, bounds, saturation, [self](const SelectionStatistics& basic) {
                dispatch::Queue::main()->async([self, basic] {
                    if (self)
                        self->showStatistics(basic, false);
                });
            });
        dispatch::Queue::main()->async([self, statistics, handler] {
            if (self && !statistics.isEmpty())
                self->showStatistics(statistics, true);
            if (handler)
                handler();
        });
        progress->setCompletedUnitCount(1);
    });
}

void ProbeAttributesDataSource::showStatistics(const SelectionStatistics& statistics, bool withHFD) {
    const auto text = [](const QString& s) { return s.isEmpty() ? QVariant() : QVariant(s); };
    setValue(k::npix, text(statistics.npix));
    setValue(k::min, text(statistics.min));
    setValue(k::max, text(statistics.max));
    setValue(k::mean, text(statistics.mean));
    setValue(k::imgmedian, text(statistics.imgmedian));
    if (withHFD)
        setValue(k::imghfd, text(statistics.imghfd));
}

} // namespace nl
