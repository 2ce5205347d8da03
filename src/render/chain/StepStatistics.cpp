#include "render/chain/StepStatistics.h"

#include "compute/NLCPixelBufferTextureConsumer.h"
#include "compute/NLCStatisticsBasicTextureConsumer.h"
#include "compute/NLCStatisticsHistogramMedianTextureConsumer.h"
#include "image/SampleValues.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <QVariantList>

namespace nl::render::stepstatistics {

namespace {

QString keyFor(const char* format, const QString& prefix) {
    return prefix + QString::fromLatin1(format);
}

QStringList groupKeys(const QString& prefix) {
    QStringList keys;
    for (const char* field :
         {"mins.", "maxs.", "means.", "isints.", "counts.", "medians.", "mads.", "dataMedians.", "dataMads."})
        keys << keyFor(field, prefix);
    return keys;
}

std::optional<device::float4> readVector(const QVariantMap& options, const QString& key) {
    const QVariant value = options.value(key);
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = value.toList();
    if (list.size() < 3)
        return std::nullopt;
    device::float4 vector = {0, 0, 0, 0};
    for (int k = 0; k < 3; ++k)
        vector[k] = list.at(k).toFloat();
    return vector;
}

std::optional<device::int4> readFlags(const QVariantMap& options, const QString& key) {
    const auto vector = readVector(options, key);
    if (!vector)
        return std::nullopt;
    return device::int4{std::int32_t((*vector)[0]), std::int32_t((*vector)[1]), std::int32_t((*vector)[2]),
                        0};
}

QVariantList reals(device::float4 vector) {
    return {double(vector[0]), double(vector[1]), double(vector[2])};
}

QVariantList integers(device::int4 vector) {
    return {int(vector[0]), int(vector[1]), int(vector[2])};
}

// As the histogram's MAD: 1.4826 × MAD is the standard deviation of normal noise.
constexpr double kMadToSigma = 1.4826;

// The share of sorted samples below t, each value present spread evenly over its cell, which
// reaches halfway to the next value present on either side (a unit for whole numbers in a row;
// wider where a scaling of whole numbers leaves some out; next to nothing for real data), and
// the outermost cells as wide on the outside as on the inside. The share is then continuous and
// piecewise linear, so that the median and the MAD of two textures of the same noise compare to a
// small fraction of their sample spacing, not to the nearest half of it.
double shareBelow(const std::vector<float>& sorted, double t) {
    const auto n = std::ptrdiff_t(sorted.size());
    const auto at = [&](std::ptrdiff_t i) { return double(sorted[std::size_t(i)]); };
    // The run of the value v: [first, last), and the edges of its cell.
    struct Cell {
        std::ptrdiff_t first, last;
        double lower, upper;
    };
    const auto cellOf = [&](std::ptrdiff_t index) {
        const float v = sorted[std::size_t(index)];
        Cell cell;
        cell.first = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
        cell.last = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
        const bool below = cell.first > 0, above = cell.last < n;
        const double lowerHalf = below ? 0.5 * (double(v) - at(cell.first - 1)) : 0;
        const double upperHalf = above ? 0.5 * (at(cell.last) - double(v)) : 0;
        const double outer = below || above ? std::max(lowerHalf, upperHalf) : 0.5;
        cell.lower = double(v) - (below ? lowerHalf : outer);
        cell.upper = double(v) + (above ? upperHalf : outer);
        return cell;
    };
    const std::ptrdiff_t p = std::upper_bound(sorted.begin(), sorted.end(), float(t)) - sorted.begin();
    // t lies in the cell of the largest value not above it or of the smallest above it.
    Cell cell = cellOf(p > 0 ? p - 1 : 0);
    if (p > 0 && p < n && t >= cell.upper)
        cell = cellOf(p);
    if (t <= cell.lower)
        return double(cell.first) / double(n);
    if (t >= cell.upper)
        return double(cell.last) / double(n);
    return (double(cell.first) +
            (t - cell.lower) / (cell.upper - cell.lower) * double(cell.last - cell.first)) /
           double(n);
}

// The smallest x in [low, high] where a non-decreasing f reaches ½, to a fraction of the span.
template <typename F>
double whereHalf(F f, double low, double high) {
    const double tolerance = 1e-9 * std::max({1.0, std::fabs(low), std::fabs(high)});
    for (int step = 0; step < 200 && high - low > tolerance; ++step) {
        const double middle = 0.5 * (low + high);
        (f(middle) < 0.5 ? low : high) = middle;
    }
    return 0.5 * (low + high);
}

} // namespace

QString stampKey(const QString& prefix) {
    return prefix + QStringLiteral("stamp.");
}

bool dropIfStale(QVariantMap& options, const QString& prefix, const QStringList& keys, const QString& stamp) {
    if (stamp.isEmpty())
        return false;
    const QString key = stampKey(prefix);
    if (options.value(key).toString() == stamp)
        return false;
    bool removed = options.remove(key) > 0;
    for (const QString& k : keys)
        removed = options.remove(k) > 0 || removed;
    return removed;
}

void markCurrent(QVariantMap& options, const QString& prefix, const QString& stamp) {
    if (!stamp.isEmpty())
        options.insert(stampKey(prefix), stamp);
}

void statistics(const std::shared_ptr<NLCContext>& context, const NLCTextureProviderPtr& provider,
                device::float4* min, device::float4* max, device::float4* mean, device::int4* isint,
                device::float4* count, const QString& keyPrefix, QVariantMap& options, const QString& stamp) {
    dropIfStale(options, keyPrefix, groupKeys(keyPrefix), stamp);
    const QString minsKey = keyFor("mins.", keyPrefix);
    const QString maxsKey = keyFor("maxs.", keyPrefix);
    const QString meansKey = keyFor("means.", keyPrefix);
    const QString isintsKey = keyFor("isints.", keyPrefix);
    const QString countsKey = keyFor("counts.", keyPrefix);
    auto storedMin = readVector(options, minsKey);
    auto storedMax = readVector(options, maxsKey);
    auto storedMean = readVector(options, meansKey);
    auto storedIsint = readFlags(options, isintsKey);
    auto storedCount = readVector(options, countsKey);
    const bool complete = (!min || storedMin) && (!max || storedMax) && (!mean || storedMean) &&
                          (!isint || storedIsint) && (!count || storedCount);
    if (!complete) {
        auto consumer = NLCStatisticsBasicTextureConsumer::initWithContext(context);
        if (consumer) {
            consumer->setProvider(provider);
            storedMin = consumer->min();
            storedMax = consumer->max();
            storedMean = consumer->mean();
            storedIsint = consumer->isint();
            storedCount = consumer->count();
            options.insert(minsKey, reals(*storedMin));
            options.insert(maxsKey, reals(*storedMax));
            options.insert(meansKey, reals(*storedMean));
            options.insert(isintsKey, integers(*storedIsint));
            options.insert(countsKey, reals(*storedCount));
            markCurrent(options, keyPrefix, stamp);
        }
    }
    const device::float4 zero = {0, 0, 0, 0};
    if (min)
        *min = storedMin.value_or(zero);
    if (max)
        *max = storedMax.value_or(zero);
    if (mean)
        *mean = storedMean.value_or(zero);
    if (isint)
        *isint = storedIsint.value_or(device::int4{0, 0, 0, 0});
    if (count)
        *count = storedCount.value_or(zero);
}

device::float4 mean(const std::shared_ptr<NLCContext>& context, const NLCTextureProviderPtr& provider,
                    const QString& keyPrefix, QVariantMap& options, const QString& stamp) {
    device::float4 result = {0, 0, 0, 0};
    statistics(context, provider, nullptr, nullptr, &result, nullptr, nullptr, keyPrefix, options, stamp);
    return result;
}

void median(const std::shared_ptr<NLCContext>& context, const NLCTextureProviderPtr& provider,
            device::float4 min, device::float4 max, bool isint, device::float4* median, device::float4* mad,
            const QString& keyPrefix, QVariantMap& options, const QString& stamp) {
    dropIfStale(options, keyPrefix, groupKeys(keyPrefix), stamp);
    const QString mediansKey = keyFor("medians.", keyPrefix);
    const QString madsKey = keyFor("mads.", keyPrefix);
    auto storedMedian = readVector(options, mediansKey);
    auto storedMad = readVector(options, madsKey);
    if ((median && !storedMedian) || (mad && !storedMad)) {
        auto consumer =
            NLCStatisticsHistogramMedianTextureConsumer::initWithContext(context, min, max, isint);
        if (consumer) {
            consumer->setProvider(provider);
            storedMedian = consumer->hmedian();
            options.insert(mediansKey, reals(*storedMedian));
            if (mad) {
                storedMad = consumer->hmad();
                options.insert(madsKey, reals(*storedMad));
            }
            markCurrent(options, keyPrefix, stamp);
        }
    }
    const device::float4 zero = {0, 0, 0, 0};
    if (median)
        *median = storedMedian.value_or(zero);
    if (mad)
        *mad = storedMad.value_or(zero);
}

Levels levelsOf(std::vector<float>& samples) {
    const auto invalid = std::ranges::remove_if(samples, [](float v) { return !isValidSample(v); });
    samples.erase(invalid.begin(), invalid.end());
    if (samples.empty())
        return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    std::ranges::sort(samples);
    const double lo = double(samples.front()), hi = double(samples.back());
    if (lo == hi)
        return {lo, 0}; // no spread to measure
    const double span = hi - lo + 1;
    const double median = whereHalf([&](double t) { return shareBelow(samples, t); }, lo - span, hi + span);
    const double mad =
        whereHalf([&](double d) { return shareBelow(samples, median + d) - shareBelow(samples, median - d); },
                  0, 2 * span);
    return {median, kMadToSigma * mad};
}

void dataLevels(const std::shared_ptr<NLCContext>& context, const NLCTextureProviderPtr& provider,
                device::float4* median, device::float4* mad, const QString& keyPrefix, QVariantMap& options,
                const QString& stamp) {
    dropIfStale(options, keyPrefix, groupKeys(keyPrefix), stamp);
    const QString mediansKey = keyFor("dataMedians.", keyPrefix);
    const QString madsKey = keyFor("dataMads.", keyPrefix);
    auto storedMedian = readVector(options, mediansKey);
    auto storedMad = readVector(options, madsKey);
    if ((median && !storedMedian) || (mad && !storedMad)) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        device::float4 medians = {nan, nan, nan, 0};
        device::float4 mads = {nan, nan, nan, 0};
        const device::TexturePtr texture = provider ? provider->texture() : nullptr;
        const int lanes = texture && texture->pixelFormat() == device::PixelFormat::RGBA32Float ? 3 : 1;
        bool measured = texture != nullptr;
        for (int lane = 0; lane < lanes && measured; ++lane) {
            NLCPixelBufferTextureConsumer consumer(context, std::uint64_t(lane));
            consumer.setProvider(provider);
            const auto plane = consumer.pixelBuffer();
            if (!plane) {
                measured = false;
                break;
            }
            std::vector<float> samples;
            samples.reserve(std::size_t(plane->width() * plane->height()));
            {
                PixelBuffer::ReadLock lock(*plane);
                const float* data = plane->data();
                if (!data) {
                    measured = false;
                    break;
                }
                for (std::uint64_t y = 0; y < plane->height(); ++y)
                    samples.insert(samples.end(), data + y * plane->rowStride(),
                                   data + y * plane->rowStride() + plane->width());
            }
            const Levels levels = levelsOf(samples);
            medians[lane] = float(levels.median);
            mads[lane] = float(levels.mad);
        }
        for (int lane = lanes; lane < 3; ++lane) {
            medians[lane] = medians[0];
            mads[lane] = mads[0];
        }
        const bool finite = std::isfinite(medians[0]) && std::isfinite(medians[1]) &&
                            std::isfinite(medians[2]) && std::isfinite(mads[0]) && std::isfinite(mads[1]) &&
                            std::isfinite(mads[2]);
        if (measured && finite) {
            options.insert(mediansKey, reals(medians));
            options.insert(madsKey, reals(mads));
            markCurrent(options, keyPrefix, stamp);
        }
        storedMedian = medians;
        storedMad = mads;
    }
    if (median)
        *median = *storedMedian;
    if (mad)
        *mad = *storedMad;
}

device::float4 median(const std::shared_ptr<NLCContext>& context, const NLCTextureProviderPtr& provider,
                      const QString& keyPrefix, QVariantMap& options, const QString& stamp) {
    device::float4 min = {0, 0, 0, 0};
    device::float4 max = {0, 0, 0, 0};
    device::int4 isint = {0, 0, 0, 0};
    statistics(context, provider, &min, &max, nullptr, &isint, nullptr, keyPrefix, options, stamp);
    const bool integer = isint[0] < 0 && isint[1] < 0 && isint[2] < 0;
    device::float4 result = {0, 0, 0, 0};
    median(context, provider, min, max, integer, &result, nullptr, keyPrefix, options, stamp);
    return result;
}

} // namespace nl::render::stepstatistics
