#pragma once

// Step statistics: the per-channel measurements several adjustment steps need (the mean of a flat
// master, the medians of the image, the medians and MADs of the image and of the pick image),
// measured through the statistics consumers and kept in the step's options under a key prefix
// ("%@mins.", "%@maxs.", "%@means.", "%@isints.", "%@counts.", "%@medians.", "%@mads."; arrays of
// lanes 0, 1 and 2), so that the next render with unchanged inputs reads them back.
//
// Units: minima, maxima, means and medians are in the data's own units. The histogram MAD
// ("%@mads.") is a fraction of the measured range (max − min), as the screen stretch wants it;
// it cannot compare the spread of two textures, whose ranges are set by their brightest pixels.
// Levels in the data's units ("%@dataMedians.", "%@dataMads.": the median and 1.4826 × the MAD
// of every valid sample) are measured on the CPU over the texture's memory in place, for the
// steps that match one texture's levels to another's.
//
// Stamps: a group of computed results is stored with the stamp "<prefix>stamp." that the chain
// makes for it (ChainStepCall::stamp). When a stamp is given and the stored one differs (or is
// missing while the group is present), the group reads as absent and is measured again; an equal
// stamp keeps it. An empty stamp leaves the cache as it is (the arrays alone decide).
//
// Plain functions over the caller's private options; synchronous on the calling thread.

#include "compute/NLCContext.h"
#include "compute/NLCTextureProvider.h"
#include "compute/TextureTransfer.h"
#include "platform/device/ComputeTypes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace nl::render::stepstatistics {

// "<prefix>stamp.".
QString stampKey(const QString& prefix);
// When `stamp` is not empty and differs from the stored one, removes `keys` and the stamp;
// answers whether they were removed.
bool dropIfStale(QVariantMap& options, const QString& prefix, const QStringList& keys, const QString& stamp);
// Records the stamp of the group (nothing for an empty stamp).
void markCurrent(QVariantMap& options, const QString& prefix, const QString& stamp);

// Minimum, maximum, mean, integer flags and count; each out-parameter may be null. Measures (and
// stores all five) unless every requested array is stored.
void statistics(const std::shared_ptr<NLCContext>& context, const NLCTextureProviderPtr& provider,
                device::float4* min, device::float4* max, device::float4* mean, device::int4* isint,
                device::float4* count, const QString& keyPrefix, QVariantMap& options,
                const QString& stamp = {});
device::float4 mean(const std::shared_ptr<NLCContext>& context, const NLCTextureProviderPtr& provider,
                    const QString& keyPrefix, QVariantMap& options, const QString& stamp = {});
// Histogram median and MAD over [min, max]; measures when a requested one is not stored, always
// rewriting the medians and the MADs only when asked for.
void median(const std::shared_ptr<NLCContext>& context, const NLCTextureProviderPtr& provider,
            device::float4 min, device::float4 max, bool isint, device::float4* median, device::float4* mad,
            const QString& keyPrefix, QVariantMap& options, const QString& stamp = {});
// The median and 1.4826 × the MAD of every valid sample of each channel, in the data's own units;
// measures (and stores both) unless both are stored. Each value present stands for the cell
// halfway to its neighbours (levelsOf), so that two textures of whole numbers compare to a
// fraction of a unit rather than to the nearest half. A channel without a valid sample, or a
// texture that cannot be read back, gives NaN in its lanes (nothing stored). A one-plane
// texture's lanes 1 and 2 repeat lane 0.
void dataLevels(const std::shared_ptr<NLCContext>& context, const NLCTextureProviderPtr& provider,
                device::float4* median, device::float4* mad, const QString& keyPrefix, QVariantMap& options,
                const QString& stamp = {});

// Levels in the data's units measured elsewhere (over a part of a texture, say): those stored under
// the prefix with the stamp, or none (a stale group is dropped); stored only when finite.
std::optional<std::pair<device::float4, device::float4>>
storedDataLevels(QVariantMap& options, const QString& keyPrefix, const QString& stamp);
void storeDataLevels(QVariantMap& options, const QString& keyPrefix, device::float4 median,
                     device::float4 mad, const QString& stamp);

// The median and 1.4826 × the MAD of the valid samples (NaN for none), as dataLevels measures one
// channel: the samples' distribution with each value present spread evenly over its cell, which
// reaches halfway to the next value present on either side; a single value has MAD 0.
struct Levels {
    double median = 0;
    double mad = 0;
};
// Over one lane of rows where they lie, in linear time and parallel bands: histograms, one cell
// per value for whole numbers and narrowed coarse to fine otherwise, find the few samples next to
// the median and to median ± MAD, and only those are sorted. Reads the rows, never copies them.
Levels levelsOf(const texturetransfer::LaneRows& lane);
// The samples [begin, end) of one row.
struct RowSpan {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};
// The same over a part of the lane: of row y only the samples of rows[y] (rows past the spans'
// count are left out).
Levels levelsOf(const texturetransfer::LaneRows& lane, std::span<const RowSpan> rows);
// Of each row of the lane, the span from its first valid sample to its last.
std::vector<RowSpan> validSpans(const texturetransfer::LaneRows& lane);
// The same over a vector (left as it is).
Levels levelsOf(std::vector<float>& samples);
// The same by sorting every sample (dropping the invalid ones): the definition, for checking the
// measure above.
Levels sortedLevelsOf(std::vector<float>& samples);

// The median through the basic statistics (integer when lanes 0 to 2 all are).
device::float4 median(const std::shared_ptr<NLCContext>& context, const NLCTextureProviderPtr& provider,
                      const QString& keyPrefix, QVariantMap& options, const QString& stamp = {});

} // namespace nl::render::stepstatistics
