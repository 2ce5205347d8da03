#include "measure/ProbeAttributesDataSource.h"

#include "analysis/HalfFluxDiameter.h"
#include "analysis/PixelBufferPSFStatistics.h"
#include "analysis/PixelBufferStatistics.h"
#include "app/Panes.h"
#include "astrometry/WCS.h"
#include "foundation/math/Geometry.h"
#include "foundation/math/MathFunctions.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/RectOperations.h"
#include "image/SampleValues.h"
#include "measure/MeasureRows.h"
#include "model/MOVersion.h"
#include "model/VersionSolution.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"

#include <bit>
#include <cmath>
#include <utility>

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
const QString kFrameEnd = QStringLiteral("cursorFrameEnd");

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
        result.sky = wcs->pixelToWorld(centredFromImage(point));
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
            PixelBufferPSFStatistics star(buffer, centredFromImage({b0.x + q.x, b0.y + q.y}), probe.r1(),
                                          probe.r2(), probe.r3(), true, kBackgroundFactor, kGain, settings);
            Point c;
            if (star.centroid(&c)) {
                const Point layerPoint = imageFromCentred({c.x - b0.x, c.y - b0.y});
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

namespace {

// A rectangle made integral outward, cut to `whole`.
Rect integralCut(const Rect& r, const Rect& whole) {
    const double x0 = std::floor(r.minX()), y0 = std::floor(r.minY());
    return RectIntersection(Rect::make(x0, y0, std::ceil(r.maxX()) - x0, std::ceil(r.maxY()) - y0), whole);
}

} // namespace

std::shared_ptr<PixelBuffer> statisticsPlane(const MOLayer& layer, std::optional<Rect> region) {
    const auto channels = layer.channels();
    const auto bufferOf = [&](std::size_t i) {
        return i < channels.size() && channels[i] ? channels[i]->pixelBuffer() : nullptr;
    };
    const auto red = bufferOf(0);
    if (!red || (layer.layerType() != 1 && layer.layerType() != 2))
        return nullptr;
    if (layer.layerType() == 1)
        return red;
    const auto green = bufferOf(1), blue = bufferOf(2);
    if (!green || !blue)
        return nullptr;
    const Rect whole = Rect::make(0, 0, double(red->width()), double(red->height()));
    const Rect cut = region ? integralCut(*region, whole) : whole;
    if (RectIsEmpty(cut))
        return nullptr;
    const auto left = static_cast<std::uint64_t>(cut.origin.x),
               top = static_cast<std::uint64_t>(cut.origin.y);
    const auto width = static_cast<std::uint64_t>(cut.size.width),
               height = static_cast<std::uint64_t>(cut.size.height);
    auto storage = PixelBuffer::makeStorage(width, height);
    if (!storage)
        return nullptr;
    float* rows = reinterpret_cast<float*>(storage->bytes().data());

    // The mean of red, green and blue (hidden channels count 0) as the colour combination and
    // the grayscale filter of the compute library give it, over the cut only: the no-data
    // pattern where a channel that counts is not a valid sample; outside a smaller channel's
    // plane that channel reads 0.
    const std::shared_ptr<PixelBuffer> inputs[3] = {red, green, blue};
    float factor[3];
    for (std::size_t c = 0; c < 3; ++c)
        factor[c] = channels[c]->isVisible() ? 1.0f : 0.0f;
    PixelBuffer::ReadLock lockR(*red), lockG(*green), lockB(*blue);
    if (!lockR.ok() || !lockG.ok() || !lockB.ok())
        return nullptr;
    constexpr std::uint64_t kBandRows = 64;
    dispatch::concurrentPerform((height + kBandRows - 1) / kBandRows, [&](std::size_t band) {
        const std::uint64_t yEnd = std::min(height, (band + 1) * kBandRows);
        for (std::uint64_t y = band * kBandRows; y < yEnd; ++y) {
            float* d = rows + y * width;
            const float* source[3];
            std::uint64_t span[3];
            for (std::size_t c = 0; c < 3; ++c) {
                const auto& input = *inputs[c];
                const bool rowInside = top + y < input.height() && left < input.width();
                source[c] = rowInside ? input.data() + (top + y) * input.rowStride() + left : nullptr;
                span[c] = rowInside ? std::min(width, input.width() - left) : 0;
            }
            if (span[0] == width && span[1] == width && span[2] == width) {
                for (std::uint64_t x = 0; x < width; ++x) {
                    const float r = source[0][x] * factor[0], g = source[1][x] * factor[1],
                                b = source[2][x] * factor[2];
                    const bool valid = isValidSample(r) & isValidSample(g) & isValidSample(b);
                    d[x] = valid ? (r + g + b) * (1.0f / 3.0f) : noDataSample();
                }
                continue;
            }
            for (std::uint64_t x = 0; x < width; ++x) {
                float v[3];
                for (std::size_t c = 0; c < 3; ++c)
                    v[c] = x < span[c] ? source[c][x] * factor[c] : 0.0f;
                const bool valid = isValidSample(v[0]) & isValidSample(v[1]) & isValidSample(v[2]);
                d[x] = valid ? (v[0] + v[1] + v[2]) * (1.0f / 3.0f) : noDataSample();
            }
        }
    });
    auto plane = PixelBuffer::initWithStorage(std::move(*storage));
    const Point origin = red->frame().origin;
    plane->setFrame(
        Rect::make(origin.x + cut.origin.x, origin.y + cut.origin.y, cut.size.width, cut.size.height));
    return plane;
}

SelectionStatistics selectionStatistics(const MOLayer& layer, std::optional<Rect> bounds, float saturation,
                                        const std::function<void(const SelectionStatistics&)>& basicReady,
                                        const std::function<bool()>& cancelled) {
    const auto channels = layer.channels();
    const auto first = !channels.empty() && channels.front() ? channels.front()->pixelBuffer() : nullptr;
    if (!first)
        return {};
    const Rect whole = Rect::make(0, 0, double(first->width()), double(first->height()));
    const Rect cut = bounds ? integralCut(*bounds, whole) : whole;
    if (RectIsEmpty(cut))
        return {};
    const double total = cut.size.width * cut.size.height;
    // A colour layer is reduced around the selection only, with a margin so that a star near
    // the selection's edge is found and measured whole (the half-flux box is 37 × 37).
    constexpr double kStarMargin = 24;
    std::optional<Rect> region;
    if (bounds)
        region =
            RectIntersection(Rect::make(cut.minX() - kStarMargin, cut.minY() - kStarMargin,
                                        cut.size.width + 2 * kStarMargin, cut.size.height + 2 * kStarMargin),
                             whole);
    const auto plane = statisticsPlane(layer, region);
    if (!plane)
        return {};
    // Image pixels are the first channel's plane indices; the statistics take canvas coordinates.
    const Point origin = first->frame().origin;
    const Rect selection =
        Rect::make(cut.origin.x + origin.x, cut.origin.y + origin.y, cut.size.width, cut.size.height);
    const auto statistics = bounds ? std::make_unique<PixelBufferStatistics>(plane, selection, saturation)
                                   : std::make_unique<PixelBufferStatistics>(plane);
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
    if (cancelled && cancelled())
        return result;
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
      m_queue(dispatch::Queue::serial(QStringLiteral("ProbeAttributesDataSource"), dispatch::QoS::Utility)) {
    // The declination row comes and goes with the right ascension's value.
    rebuildRowsWhenValuesComeOrGo(*this, {k::rightAscension, k::bounds});
}

ProbeAttributesDataSource::~ProbeAttributesDataSource() {
    if (m_progress)
        m_progress->cancel();
}

QList<RowDescriptor> ProbeAttributesDataSource::attributes() const {
    const auto row = [this](const QString& key, RowKind kind, const QString& label,
                            bool hiddenWhenNone = false, const QString& hiddenWithKey = QString()) {
        return measureRow(*this, key, kind, label, hiddenWhenNone, hiddenWithKey);
    };
    return {
        row(k::point, RowKind::Point, tr("Position")),
        row(k::value, RowKind::Text, tr("Value")),
        row(k::median, RowKind::Text, tr("Annulus median")),
        row(k::centroid, RowKind::Text, tr("Centroid")),
        row(k::hfd, RowKind::Text, tr("HFD")),
        row(k::fwhm, RowKind::Text, tr("FWHM")),
        row(k::rightAscension, RowKind::Text, tr("RA"), true),
        row(k::declination, RowKind::Text, tr("Dec"), true, k::rightAscension),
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
    // Nothing of where the pointer was shows later: neither a move kept for the frame's end nor
    // the measurement of a rest.
    m_waitingMove.reset();
    m_delayed.cancel(kShowMeasurements, this);
    for (const QString* key : {&k::point, &k::value, &k::rightAscension, &k::declination, &k::centroid,
                               &k::hfd, &k::fwhm, &k::median})
        setValue(*key, QVariant());
}

void ProbeAttributesDataSource::computeCursorStatistics(const std::shared_ptr<MOVersion>& version,
                                                        const std::shared_ptr<MOImage>& image, Point point) {
    std::shared_ptr<const WCS> wcs;
    if (version && version->isMatch()) {
        // The stored solution carried to the canvas of the image under the pointer.
        QSize canvas;
        if (image && image->canvasWidth() > 0 && image->canvasHeight() > 0)
            canvas = QSize(int(image->canvasWidth()), int(image->canvasHeight()));
        const VersionSolutionFrame frame = versionSolutionFrame(version, canvas);
        wcs = m_wcs.wcs(frame.key(), [&frame] { return canvasWCS(frame); });
    }
    computeCursorStatistics(std::move(wcs), image, point);
}

void ProbeAttributesDataSource::computeCursorStatistics(std::shared_ptr<const WCS> wcs,
                                                        const std::shared_ptr<MOImage>& image, Point point) {
    // The first move of a frame shows at once; later ones only replace the one kept for the
    // frame's end, so a fast pointer costs one update of the rows a frame.
    if (m_delayed.isPending(kFrameEnd, this)) {
        m_waitingMove = CursorMove{std::move(wcs), image, point};
        return;
    }
    showCursor(std::move(wcs), image, point);
    m_delayed.perform(kFrameEnd, this, kFrameInterval, [this] { endFrame(); });
}

void ProbeAttributesDataSource::endFrame() {
    auto move = std::exchange(m_waitingMove, std::nullopt);
    if (!move)
        return;
    showCursor(std::move(move->wcs), move->image, move->point);
    m_delayed.perform(kFrameEnd, this, kFrameInterval, [this] { endFrame(); });
}

void ProbeAttributesDataSource::showCursor(std::shared_ptr<const WCS> wcs,
                                           const std::shared_ptr<MOImage>& image, Point point) {
    for (const QString* key :
         {&k::rightAscension, &k::declination, &k::centroid, &k::hfd, &k::fwhm, &k::median})
        if (value(*key).isValid())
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
                      [this, wcs = std::move(wcs), layer, point] { showMeasurements(wcs, layer, point); });
}

bool ProbeAttributesDataSource::hasPendingMeasurement() const {
    return m_delayed.isPending(kShowMeasurements, this);
}

void ProbeAttributesDataSource::cancelPendingMeasurement() {
    m_delayed.cancel(kShowMeasurements, this);
}

void ProbeAttributesDataSource::showMeasurements(const std::shared_ptr<const WCS>& wcs,
                                                 const std::shared_ptr<MOLayer>& layer, Point point) {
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

void ProbeAttributesDataSource::clearImageStatistics() {
    if (m_progress)
        m_progress->cancel();
    m_progress.reset();
    for (const QString* key : {&k::npix, &k::min, &k::max, &k::mean, &k::imgmedian, &k::imghfd})
        setValue(*key, QVariant());
}

void ProbeAttributesDataSource::computeImageStatistics(const std::shared_ptr<MOImage>& image,
                                                       std::function<void()> handler) {
    clearImageStatistics();
    auto progress = Progress::makeDiscrete(1);
    m_progress = progress;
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
    m_queue->async([self, progress, image, layer, bounds, saturation, handler = std::move(handler)] {
        if (progress->isCancelled())
            return;
        // The star search of a request cancelled by then is skipped.
        const SelectionStatistics statistics = selectionStatistics(
            *layer, bounds, saturation,
            [self, progress](const SelectionStatistics& basic) {
                dispatch::Queue::main()->async([self, progress, basic] {
                    if (self && !progress->isCancelled())
                        self->showStatistics(basic, false);
                });
            },
            [progress] { return progress->isCancelled(); });
        // A request cancelled while it ran is another image's or selection's: its numbers never show.
        dispatch::Queue::main()->async([self, progress, statistics, handler] {
            if (self && !progress->isCancelled() && !statistics.isEmpty())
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
