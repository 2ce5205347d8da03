#pragma once

// Step statistics: the per-channel measurements several adjustment steps need (the mean of a flat
// master, the medians of the image, the medians and MADs of the image and of the pick image),
// measured through the statistics consumers and kept in the step's options under a key prefix
// ("%@mins.", "%@maxs.", "%@means.", "%@isints.", "%@counts.", "%@medians.", "%@mads."; arrays of
// lanes 0, 1 and 2), so that the next render with unchanged inputs reads them back.
//
// Stamps: a group of computed results is stored with the stamp "<prefix>stamp." that the chain
// makes for it (ChainStepCall::stamp). When a stamp is given and the stored one differs (or is
// missing while the group is present), the group reads as absent and is measured again; an equal
// stamp keeps it. An empty stamp leaves the cache as it is (the arrays alone decide).
//
// Plain functions over the caller's private options; synchronous on the calling thread.

#include "compute/NLCContext.h"
#include "compute/NLCTextureProvider.h"
#include "platform/device/ComputeTypes.h"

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
// The median through the basic statistics (integer when lanes 0 to 2 all are).
device::float4 median(const std::shared_ptr<NLCContext>& context, const NLCTextureProviderPtr& provider,
                      const QString& keyPrefix, QVariantMap& options, const QString& stamp = {});

} // namespace nl::render::stepstatistics
