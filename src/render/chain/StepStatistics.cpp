/*
 * Measures per-channel statistics of a texture and caches them as three-element lists in a
 * caller-owned QVariantMap, so that repeated calls can skip the measurement. The measuring
 * functions first drop entries recorded under a different stamp, then look for the values they
 * need, and on a miss compute them, store them and record the new stamp. Basic statistics and
 * histogram medians come from consumers built on the context, while the data levels are computed
 * from the texture's rows. All these groups share one stamp per key prefix, so they become stale
 * together.
 */
#include "render/chain/StepStatistics.h"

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

// Lists the value keys of all the groups, because one stamp vouches for them all. A field stored
// under the prefix but left out here would survive a stamp change and then pass as current.
QStringList groupKeys(const QString& prefix) {
    QStringList keys;
    for (const char* field :
         {"mins.", "maxs.", "means.", "isints.", "counts.", "medians.", "mads.", "dataMedians.", "dataMads."})
        keys << keyFor(field, prefix);
    return keys;
}

// Gives nullopt for a missing key, a value that is not a QVariantList, or a list shorter than
// three, so callers treat malformed entries as a cache miss. Elements past the third are ignored
// and the fourth lane is 0.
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

// Reads the flags through float, which is exact for small integers: a stored -1 becomes -1.0f and
// then -1 again.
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

} // namespace

QString stampKey(const QString& prefix) {
    return prefix + QStringLiteral("stamp.");
}

// Returns true only if something was actually removed. An empty stamp switches the check off, so
// stored values are accepted as they are. With a non-empty stamp, values that have no stamp entry
// count as stale, since the missing entry reads as an empty string and differs.
bool dropIfStale(QVariantMap& options, const QString& prefix, const QStringList& keys, const QString& stamp) {
    if (stamp.isEmpty())
        return false;
    const QString key = stampKey(prefix);
    if (options.value(key).toString() == stamp)
        return false;
    bool removed = options.remove(key) > 0;
    // The remove call must stay on the left of the ||: with the operands swapped, short-circuiting
    // would skip the remaining keys after the first successful removal.
    for (const QString& k : keys)
        removed = options.remove(k) > 0 || removed;
    return removed;
}

void markCurrent(QVariantMap& options, const QString& prefix, const QString& stamp) {
    if (!stamp.isEmpty())
        options.insert(stampKey(prefix), stamp);
}

// Null output pointers mark values the caller does not want, and they do not count towards a miss.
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
    // One missing requested value refreshes all five, so a call that wants only the mean also
    // fills the cache for a later call that wants the range.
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
    // Without a consumer nothing is stored, so the next call tries again. Values found in the
    // cache are still returned, and the missing ones come back as zero.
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

// The range and isint only configure the consumer and are not part of the key. A median already
// stored under this prefix and stamp is returned whatever range is passed.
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
            // The mad is computed only on request. After a call for the median alone, a later call
            // that wants the mad misses and runs the consumer again, rewriting the median too.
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

// The levels are measured on the CPU over the texture's memory: the context is not needed.
void dataLevels(const std::shared_ptr<NLCContext>& /*context*/, const NLCTextureProviderPtr& provider,
                device::float4* median, device::float4* mad, const QString& keyPrefix, QVariantMap& options,
                const QString& stamp) {
    dropIfStale(options, keyPrefix, groupKeys(keyPrefix), stamp);
    const QString mediansKey = keyFor("dataMedians.", keyPrefix);
    const QString madsKey = keyFor("dataMads.", keyPrefix);
    auto storedMedian = readVector(options, mediansKey);
    auto storedMad = readVector(options, madsKey);
    if ((median && !storedMedian) || (mad && !storedMad)) {
        // NaN marks a lane that was not measured, so failure differs from a true level of 0. The
        // fourth lane stays 0 and takes no part in the finite check.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        device::float4 medians = {nan, nan, nan, 0};
        device::float4 mads = {nan, nan, nan, 0};
        const device::TexturePtr texture = provider ? provider->texture() : nullptr;
        // RGBA32Float is measured in three lanes, any other format in lane 0 only. A null texture
        // also gives 1, but the loop is then skipped because measured is false.
        const int lanes = texture && texture->pixelFormat() == device::PixelFormat::RGBA32Float ? 3 : 1;
        bool measured = texture != nullptr;
        for (int lane = 0; lane < lanes && measured; ++lane) {
            const auto rows = texturetransfer::laneRows(*texture, std::uint64_t(lane));
            if (!rows) {
                measured = false;
                break;
            }
            const Levels levels = levelsOf(*rows);
            medians[lane] = float(levels.median);
            mads[lane] = float(levels.mad);
        }
        // Spreads a single measured lane over all three: a median of 0.2 becomes {0.2, 0.2, 0.2,
        // 0}. With three lanes this loop does nothing.
        for (int lane = lanes; lane < 3; ++lane) {
            medians[lane] = medians[0];
            mads[lane] = mads[0];
        }
        const bool finite = std::isfinite(medians[0]) && std::isfinite(medians[1]) &&
                            std::isfinite(medians[2]) && std::isfinite(mads[0]) && std::isfinite(mads[1]) &&
                            std::isfinite(mads[2]);
        // Only a complete, finite result is cached. After a failure the caller gets NaN in the
        // unmeasured lanes, and the next call measures again.
        if (measured && finite) {
            options.insert(mediansKey, reals(medians));
            options.insert(madsKey, reals(mads));
            markCurrent(options, keyPrefix, stamp);
        }
        storedMedian = medians;
        storedMad = mads;
    }
    // The dereference is valid because a requested value was either found in the cache or set by
    // the branch above.
    if (median)
        *median = *storedMedian;
    if (mad)
        *mad = *storedMad;
}

// Looks up the levels without measuring, and needs both median and mad to be present. It may still
// change options, since stale entries are dropped first.
std::optional<std::pair<device::float4, device::float4>>
storedDataLevels(QVariantMap& options, const QString& keyPrefix, const QString& stamp) {
    dropIfStale(options, keyPrefix, groupKeys(keyPrefix), stamp);
    const auto median = readVector(options, keyFor("dataMedians.", keyPrefix));
    const auto mad = readVector(options, keyFor("dataMads.", keyPrefix));
    if (!median || !mad)
        return std::nullopt;
    return std::pair{*median, *mad};
}

// Stores levels obtained elsewhere under the same keys that dataLevels reads. One non-finite value
// in the first three lanes rejects the whole pair and leaves the map and its stamp untouched.
void storeDataLevels(QVariantMap& options, const QString& keyPrefix, device::float4 median,
                     device::float4 mad, const QString& stamp) {
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(median[k]) || !std::isfinite(mad[k]))
            return;
    options.insert(keyFor("dataMedians.", keyPrefix), reals(median));
    options.insert(keyFor("dataMads.", keyPrefix), reals(mad));
    markCurrent(options, keyPrefix, stamp);
}

// Runs in two steps, because the histogram needs the range and integer flags that statistics
// supplies. Both steps use the same prefix and stamp, so the second keeps what the first has just
// stored.
device::float4 median(const std::shared_ptr<NLCContext>& context, const NLCTextureProviderPtr& provider,
                      const QString& keyPrefix, QVariantMap& options, const QString& stamp) {
    device::float4 min = {0, 0, 0, 0};
    device::float4 max = {0, 0, 0, 0};
    device::int4 isint = {0, 0, 0, 0};
    statistics(context, provider, &min, &max, nullptr, &isint, nullptr, keyPrefix, options, stamp);
    // A flag is set when negative, and all three channels must have it: {-1, -1, 0} gives false.
    // The zero flags left when no consumer could be made also give false.
    const bool integer = isint[0] < 0 && isint[1] < 0 && isint[2] < 0;
    device::float4 result = {0, 0, 0, 0};
    median(context, provider, min, max, integer, &result, nullptr, keyPrefix, options, stamp);
    return result;
}

} // namespace nl::render::stepstatistics
